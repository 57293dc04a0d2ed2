// Plimsett volume [/L:label] [/V:version] [/F] [/Q] [/M]
#include <cstdio>

#include "plimsett.h"

int main(int argc, char** argv) {
  plimsett::CConsole console(stdin, stdout, stderr);
  return plimsett::RunPlimsett(argc - 1, argv + 1, console);
}
