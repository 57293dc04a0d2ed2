// A second process for the Win32 layer's tests. Each command prints one line
// per step, so a test can follow it.
//   hold-mutex NAME         create NAME owned, print "created" or "existed", then wait
//   wait-event NAME MS      open NAME, wait, print the wait result in hex
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ostrel/win32_sync.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return 2;
  std::string command = argv[1];
  if (command == "hold-mutex") {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, argv[2]);
    if (!mutex) {
      std::printf("error %u\n", GetLastError());
      return 1;
    }
    std::printf(GetLastError() == ERROR_ALREADY_EXISTS ? "existed\n" : "created\n");
    for (;;) pause();
  }
  if (command == "wait-event" && argc >= 4) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (!event) {
      std::printf("error %u\n", GetLastError());
      return 1;
    }
    std::printf("waiting\n");
    DWORD r = WaitForSingleObject(event, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)));
    std::printf("%x\n", r);
    return 0;
  }
  return 2;
}
