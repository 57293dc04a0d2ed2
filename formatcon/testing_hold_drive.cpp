// A second program for the tests: takes the drive's DriveLockMutex, says
// "held" and keeps it until its standard input ends.
#include <cstdio>

#include "drive_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CDriveLockMutex mutex;
  if (!mutex.Take(argv[1][0])) {
    std::puts("busy");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
