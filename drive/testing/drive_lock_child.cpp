// A second program for the drive-lock tests: takes the DriveLockMutex of the
// letter given, says "taken" or "refused", and holds it until its input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "drive_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CDriveLockMutex mutex;
  std::printf("%s\n", mutex.Take(argv[1][0]) ? "taken" : "refused");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
