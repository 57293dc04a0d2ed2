// A second process for the registry tests. Usage:
//   registry_test_helper write-types ROOT PATH    writes every typed test value
//   registry_test_helper check-types ROOT PATH    exits 0 when all read back exactly
//   registry_test_helper writer PATH TAG COUNT    sets COUNT values TAG-i, one call each
//   registry_test_helper churn PATH SIZE [STEP]   rewrites value "Big" forever; with
//                                                 STEP, stops inside the second write
//                                                 at that step of the atomic file write
//   registry_test_helper open ROOT PATH           prints the result of opening PATH
//   registry_test_helper set ROOT PATH NAME TEXT  creates PATH and sets a REG_SZ value
//   registry_test_helper get ROOT PATH NAME       prints the result and the text
// ROOT is HKLM, HKCU, HKU or HKCR. OSTREL_TEST_BOOT_ID, when set, stands in for
// the machine's boot id.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ostrel/registry.h"
#include "ostrel/stateroot.h"
#include "registry_test_values.h"

namespace {

HKEY RootKey(const std::string& name) {
  if (name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKCU") return HKEY_CURRENT_USER;
  if (name == "HKU") return HKEY_USERS;
  if (name == "HKCR") return HKEY_CLASSES_ROOT;
  std::fprintf(stderr, "unknown root %s\n", name.c_str());
  std::exit(2);
}

int WriteTypes(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) return 1;
  for (const auto& v : ostrel::regtest::TypedValues()) {
    if (RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                       static_cast<DWORD>(v.data.size())) != ERROR_SUCCESS) {
      return 1;
    }
  }
  return RegCloseKey(key) == ERROR_SUCCESS ? 0 : 1;
}

int CheckTypes(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 1;
  int bad = 0;
  for (const auto& v : ostrel::regtest::TypedValues()) {
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, v.name.c_str(), nullptr, &type, nullptr, &size);
    std::string data(size, '\0');
    if (rc == ERROR_SUCCESS) {
      rc = RegQueryValueExA(key, v.name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
    }
    if (rc != ERROR_SUCCESS || type != v.type || data != v.data) {
      std::fprintf(stderr, "value \"%s\": rc %d type %u size %u\n", v.name.c_str(), static_cast<int>(rc), type, size);
      bad = 1;
    }
  }
  RegCloseKey(key);
  return bad;
}

int Writer(const char* path, const char* tag, int count) {
  for (int i = 0; i < count; ++i) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)) return 1;
    std::string name = std::string(tag) + "-" + std::to_string(i);
    DWORD value = static_cast<DWORD>(i);
    LONG rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return 1;
  }
  return 0;
}

const char* g_stopAt = nullptr;

// Says where it stopped and waits to be killed.
void StopAtNamedStep(ostrel::AtomicWriteStep step) {
  if (std::strcmp(ostrel::AtomicWriteStepName(step), g_stopAt) != 0) return;
  std::printf("%s\n", g_stopAt);
  std::fflush(stdout);
  for (;;) pause();
}

int Churn(const char* path, size_t size, const char* stopAt) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)) return 1;
  for (unsigned round = 1;; ++round) {
    if (round == 2 && stopAt) {
      g_stopAt = stopAt;
      ostrel::SetAtomicWriteHookForTests(StopAtNamedStep);
    }
    std::string data = ostrel::regtest::RoundValue(size, round);
    if (RegSetValueExA(key, "Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
      return 1;
    }
    if (round == 1) {
      // Tells the test that one round is complete.
      std::printf("written\n");
      std::fflush(stdout);
    }
  }
}

int Open(HKEY root, const char* path) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, path, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  std::printf("%d\n", static_cast<int>(rc));
  return 0;
}

int Set(HKEY root, const char* path, const char* name, const char* text) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
    RegCloseKey(key);
  }
  std::printf("%d\n", static_cast<int>(rc));
  return 0;
}

int Get(HKEY root, const char* path, const char* name) {
  char text[256] = {};
  LONG size = sizeof text - 1;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, path, 0, KEY_QUERY_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    DWORD cb = static_cast<DWORD>(size);
    rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &cb);
    RegCloseKey(key);
  }
  std::printf("%d %s\n", static_cast<int>(rc), rc == ERROR_SUCCESS ? text : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* boot = std::getenv("OSTREL_TEST_BOOT_ID")) ostrel::RegSetBootIdForTests(boot);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "write-types" && argc == 4) return WriteTypes(RootKey(argv[2]), argv[3]);
  if (cmd == "check-types" && argc == 4) return CheckTypes(RootKey(argv[2]), argv[3]);
  if (cmd == "writer" && argc == 5) return Writer(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "churn" && (argc == 4 || argc == 5)) {
    return Churn(argv[2], std::strtoul(argv[3], nullptr, 10), argc == 5 ? argv[4] : nullptr);
  }
  if (cmd == "open" && argc == 4) return Open(RootKey(argv[2]), argv[3]);
  if (cmd == "set" && argc == 6) return Set(RootKey(argv[2]), argv[3], argv[4], argv[5]);
  if (cmd == "get" && argc == 5) return Get(RootKey(argv[2]), argv[3], argv[4]);
  std::fprintf(stderr, "usage: see the top of registry_test_helper.cpp\n");
  return 2;
}
