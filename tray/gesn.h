// GET EVENT STATUS NOTIFICATION, polled, media class: whether the drive's
// tray is open.
#pragma once

#include "SCSIDrv.h"

// True only when the command succeeded and the media status says the tray
// is open.
bool TrayIsOpen(CScsiDrv& drive);
