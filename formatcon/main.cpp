// Plimsett volume [/L:label] [/V:version] [/F] [/Q] [/M]
#include <csignal>
#include <cstdio>

#include "plimsett.h"

int main(int argc, char** argv) {
  // Output to a pipe whose reader has gone (`Plimsett E: | head -3`) fails
  // quietly: the format goes on to its end instead of the program ending with
  // the drive locked.
  std::signal(SIGPIPE, SIG_IGN);
  plimsett::CConsole console(stdin, stdout, stderr);
  return plimsett::RunPlimsett(argc - 1, argv + 1, console);
}
