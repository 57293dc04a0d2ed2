// A second process for the Win32 layer's tests. Each command prints one line
// per step, so a test can follow it.
//   hold-mutex NAME         create NAME owned, print "created" or "existed", then wait
//   wait-event NAME MS      open NAME, wait, print the wait result in hex
//   set-event NAME          open NAME, set it, print "set"
//   exit-with CODE          print the working folder and each argument, exit CODE
//   listen-broadcast app|drv N   print "ready", then each of N messages as
//                           "<message> <wParam> <record hex>", then "dropped <count>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ostrel/win32_messages.h"
#include "ostrel/win32_sync.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return 2;
  if (std::getenv("PROBE_OUTPUT")) freopen(std::getenv("PROBE_OUTPUT"), "w", stdout);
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
  if (command == "set-event") {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    std::printf(event && SetEvent(event) ? "set\n" : "error\n");
    return 0;
  }
  if (command == "exit-with") {
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int i = 3; i < argc; ++i) std::printf("arg %s\n", argv[i]);
    return std::atoi(argv[2]);
  }
  if (command == "listen-broadcast" && argc >= 4) {
    ostrel::BroadcastEndpoint endpoint(std::string(argv[2]) == "drv"
                                           ? ostrel::BroadcastEndpoint::Kind::InstallableDriver
                                           : ostrel::BroadcastEndpoint::Kind::Application);
    std::printf("ready\n");
    int wanted = std::atoi(argv[3]);
    ostrel::BroadcastMessage m;
    for (int i = 0; i < wanted && endpoint.Receive(&m, 10000); ++i) {
      std::printf("%x %lx ", m.message, static_cast<unsigned long>(m.wParam));
      for (uint8_t b : m.record) std::printf("%02x", b);
      std::printf("\n");
    }
    std::printf("dropped %u\n", endpoint.Dropped());
    return 0;
  }
  return 2;
}
