// ostrel-setup: prepares the state root for the suite's programs. It creates
// the state root and writes the suite key "SOFTWARE\Tolvane\Ostrel Disc" under
// HKEY_LOCAL_MACHINE with its value "Directory": the install folder (the
// folder of this program, where the suite's programs are built), ending in a
// slash. When the shell extension is built there, it registers it as the
// suite's installer does: its class with the library's full path, and its
// context-menu and property-sheet handlers for drives.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "ostrel/stateroot.h"
#include "shell/provane_class.h"

namespace {

LONG SetDefaultValue(const std::string& path, const std::string& value) {
  HKEY key;
  LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
  return rc;
}

LONG RegisterShellExtension(const std::string& folder) {
  const std::string library = folder + kProvaneLibraryName;
  if (access(library.c_str(), R_OK) != 0) return ERROR_SUCCESS;
  const std::string clsid = kProvaneClassText;
  LONG rc = SetDefaultValue("CLSID\\" + clsid + "\\InprocServer32", library);
  for (const char* kind : {"ContextMenuHandlers", "PropertySheetHandlers"})
    if (rc == ERROR_SUCCESS)
      rc = SetDefaultValue(std::string("Drive\\shellex\\") + kind + "\\" + kProvaneHandlerName, clsid);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::printf(
        "usage: ostrel-setup\n"
        "Creates the state root (OSTREL_ROOT, or ~/.local/state/ostrel) and records the\n"
        "install folder (the folder of this program) as the suite key's \"Directory\".\n");
    return 0;
  }
  char self[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) {
    std::fprintf(stderr, "ostrel-setup: cannot find its own folder\n");
    return 1;
  }
  std::string folder(self, length);
  folder = folder.substr(0, folder.rfind('/') + 1);

  HKEY key;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                        static_cast<DWORD>(folder.size() + 1));
    RegFlushKey(key);
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS) rc = RegisterShellExtension(folder);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "ostrel-setup: cannot write the suite key (error %ld)\n", static_cast<long>(rc));
    return 1;
  }
  std::printf("state root: %s\ninstall folder: %s\n", ostrel::StateRoot().c_str(), folder.c_str());
  return 0;
}
