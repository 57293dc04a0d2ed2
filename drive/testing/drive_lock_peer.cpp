// A second program for the programs' tests, standing in for another program
// of the suite at work on a drive: "take" creates the drive's DriveLockMutex
// (with "notice", also posts the taken notice), "release" closes it (with
// "notice", posts the released notices). Answers each line with "ok" or
// "refused"; ends with its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "drive_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char letter = argv[1][0];
  CDriveLockMutex mutex;
  std::string line;
  while (std::getline(std::cin, line)) {
    const bool notice = line.find("notice") != std::string::npos;
    bool ok = true;
    if (line.rfind("take", 0) == 0) {
      ok = mutex.Take(letter);
      if (ok && notice) SendDriveLockNotices(letter, true);
    } else if (line.rfind("release", 0) == 0) {
      mutex.Release();
      if (notice) SendDriveLockNotices(letter, false);
    }
    std::printf("%s\n", ok ? "ok" : "refused");
    std::fflush(stdout);
  }
  return 0;
}
