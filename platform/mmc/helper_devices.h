// The helper filter OstrelHLP: its devices "\\.\OstrelHLP%d" and
// "\\.\Global\OstrelHLP%d", one per drive that a helper instance serves.
#pragma once

#include <cstdint>
#include <string>

// Registers the device names (done by KsoAspi on first use).
void RegisterHelperDevices();
// The drive's eject button: hands the disc to the close watcher when one
// registered its event, else ejects unless removal is prevented.
bool PressEjectButton(char letter, std::string* error);
// The 24-byte IOCTL_HELPER_BLOCK_COMMAND request (byte 0: 1 block, 0 unblock;
// byte 1: the opcode), as the filter applies it on either stack: the user
// programs' helper device and the CD-ROM class device below the file system.
enum class HelperBlockResult { Done, Invalid, NoDrive };
HelperBlockResult HelperApplyBlockCommand(char letter, const void* in, uint32_t inLength);
