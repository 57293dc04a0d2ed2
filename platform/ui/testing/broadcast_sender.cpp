// A second process for the user-interface tests: posts one drive-lock notice
// (WM_DEVICECHANGE, event 0xFFFF) for a drive letter and says "sent".
#include <cstdio>
#include <cstdlib>

#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  DEV_BROADCAST_VOLUME record{};
  record.dbcv_size = sizeof record;
  record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  record.dbcv_unitmask = static_cast<DWORD>(argv[1][0]);
  record.dbcv_flags = static_cast<WORD>(std::atoi(argv[2]));
  DWORD to = BSM_APPLICATIONS;
  long r = BroadcastSystemMessageA(BSF_POSTMESSAGE, &to, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&record));
  std::printf(r > 0 ? "sent\n" : "failed\n");
  return r > 0 ? 0 : 1;
}
