// The helper filter OstrelHLP: its devices "\\.\OstrelHLP%d" and
// "\\.\Global\OstrelHLP%d", one per drive that a helper instance serves.
#pragma once

#include <string>

// Registers the device names (done by KsoAspi on first use).
void RegisterHelperDevices();
// The drive's eject button: hands the disc to the close watcher when one
// registered its event, else ejects unless removal is prevented.
bool PressEjectButton(char letter, std::string* error);
