// Plimsett's arguments: a volume (drive letter) and the switches /L:, /V:,
// /F, /Q, /M and /H, /h, /?.
#pragma once

#include <string>

#include "format_options.h"
#include "plimsett_console.h"

namespace plimsett {

// The option globals of the program with their values at start.
struct PlimsettOptions {
  PlimsettOptions() {
    Format.MountRainier = true;
    Format.WriteOnce = true;
    Format.LayerJump = true;
    Format.Verify = true;
    Format.Bridge = true;
    Format.PseudoOverwrite = false;
  }
  std::string Volume;  // drive letter and ":"
  FormatOptions Format;
  char Letter() const { return Volume.empty() ? '\0' : Volume[0]; }
};

void PrintUsage(CConsole& console);
// True when every argument was taken; false after printing the usage or an
// error. `args` excludes the program name.
bool ParseFormatArguments(int count, const char* const* args, PlimsettOptions& options, CConsole& console);

}  // namespace plimsett
