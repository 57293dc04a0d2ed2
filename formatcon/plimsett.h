// Plimsett: formats one disc from a command line and ends with an exit code.
#pragma once

#include <cstdio>

#include "SCSIDrv.h"
#include "plimsett_args.h"
#include "plimsett_console.h"

namespace plimsett {

// Exit codes.
inline constexpr int kExitSuccess = 0;      // also usage, an invalid argument and the answer N
inline constexpr int kExitNoRecorder = 1;   // no recorder, or the volume is not one
inline constexpr int kExitRefused = 2;      // the drive or the disc refused
inline constexpr int kExitFailed = 3;       // a failure after "Start formatting."

// 0 when the format may start, else the exit code after its message. Fixes
// the options the disc allows.
int AdmitDriveAndMedia(CScsiDrv& drive, PlimsettOptions& options, CConsole& console);

// Fills an empty label from the local time.
void MakeDefaultLabel(PlimsettOptions& options);

// The whole program: arguments (without the program name), admission,
// confirmation and the format run.
int RunPlimsett(int count, const char* const* args, CConsole& console);

}  // namespace plimsett
