// Loading in-process servers by full path, and finding them through their
// class registration.
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "ostrel/com/server_library.h"

namespace ostrel::com {

namespace {
// DllMain runs at the first load of a library and at its last unload, as the
// Windows loader calls it, however often the library is loaded.
std::mutex g_loadMu;
// Maps each dlopen handle to how often LoadServerLibrary handed it out, guarded by g_loadMu. The
// map is never destroyed, so a call made during static teardown still finds it.
std::map<void*, int>& LoadCounts() {
  static auto* counts = new std::map<void*, int>();
  return *counts;
}
}  // namespace

HMODULE LoadServerLibrary(const std::string& path) {
  // Only a full path: a bare or relative name would be looked up along the
  // loader's search path, where a planted library could stand.
  if (path.empty() || path[0] != '/') {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW resolves every symbol here, so a missing one fails the load instead of a later call;
  // RTLD_LOCAL keeps its symbols from resolving other libraries' references.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE module = reinterpret_cast<HMODULE>(handle);
  std::lock_guard<std::mutex> g(g_loadMu);
  // dlopen returns the same handle for a path already loaded, so only the first count runs the
  // attach. Each later load still raises dlopen's own count, which the dlclose in
  // FreeServerLibrary balances.
  if (LoadCounts()[handle]++ > 0) return module;
  if (auto main = reinterpret_cast<LPFNDLLMAIN>(dlsym(handle, "DllMain"))) {
    if (!main(module, DLL_PROCESS_ATTACH, nullptr)) {
      // A refused attach undoes both the count and the dlopen, so the next load calls DllMain
      // again.
      LoadCounts().erase(handle);
      dlclose(handle);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  return module;
}

void* GetServerProc(HMODULE module, const char* name) {
  return module && name ? dlsym(reinterpret_cast<void*>(module), name) : nullptr;
}

BOOL FreeServerLibrary(HMODULE module) {
  if (!module) return FALSE;
  std::lock_guard<std::mutex> g(g_loadMu);
  auto it = LoadCounts().find(reinterpret_cast<void*>(module));
  // A module not loaded here, or already freed as often as loaded, gives FALSE without a dlclose.
  if (it == LoadCounts().end()) return FALSE;
  if (--it->second == 0) {
    LoadCounts().erase(it);
    // Detach runs before dlclose, while the library's code is still mapped.
    if (auto main = reinterpret_cast<LPFNDLLMAIN>(GetServerProc(module, "DllMain")))
      main(module, DLL_PROCESS_DETACH, nullptr);
  }
  return dlclose(reinterpret_cast<void*>(module)) == 0;
}

std::string GuidText(REFGUID g) {
  char text[40];
  // 32 hex digits, four dashes and two braces make 38 characters, which with the terminator fit
  // the 40-byte buffer.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool ParseGuid(const std::string& text, GUID* guid) {
  unsigned a, b, c, d[8];
  char end = 0;
  // Needs exactly 38 characters and 11 fields. The trailing %c matches only if text follows the
  // closing brace, which makes 12 and is refused.
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &a, &b, &c, &d[0], &d[1], &d[2], &d[3],
                  &d[4], &d[5], &d[6], &d[7], &end) != 11)
    return false;
  guid->Data1 = a;
  guid->Data2 = static_cast<uint16_t>(b);
  guid->Data3 = static_cast<uint16_t>(c);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(d[i]);
  return true;
}

std::vector<CLSID> DriveHandlers(const std::string& kind) {
  std::vector<CLSID> out;
  HKEY handlers;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ("Drive\\shellex\\" + kind).c_str(), 0, KEY_READ, &handlers) != ERROR_SUCCESS)
    return out;
  // The first failing index ends the loop, both at the end of the subkeys and on any error.
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(handlers, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY handler;
    if (RegOpenKeyExA(handlers, name, 0, KEY_READ, &handler) != ERROR_SUCCESS) continue;
    char value[64] = {};
    // One byte less than the buffer leaves a final zero, so a value stored without a terminator is
    // still a string. A longer value fails the query and that handler is skipped.
    DWORD size = sizeof value - 1, type = 0;
    CLSID clsid;
    // A subkey whose default value is not a REG_SZ GUID in braces is skipped.
    if (RegQueryValueExA(handler, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ && ParseGuid(value, &clsid))
      out.push_back(clsid);
    RegCloseKey(handler);
  }
  RegCloseKey(handlers);
  return out;
}

bool RegisterDriveHandler(const std::string& kind, const std::string& name, REFCLSID clsid) {
  HKEY key;
  const std::string path = "Drive\\shellex\\" + kind + "\\" + name;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  const std::string text = GuidText(clsid);
  // The size includes the terminating zero.
  const LONG rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

namespace {
std::string ServerKey(REFCLSID clsid) { return "CLSID\\" + GuidText(clsid) + "\\InprocServer32"; }
}  // namespace

HRESULT GetServerClassObject(REFCLSID clsid, REFIID iid, void** out, HMODULE* module) {
  // Both outputs are cleared first, so they stay null on every failure.
  if (module) *module = nullptr;
  if (!out) return E_POINTER;
  *out = nullptr;
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ServerKey(clsid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return CLASS_E_CLASSNOTAVAILABLE;
  char path[MAX_PATH + 1] = {};
  DWORD size = MAX_PATH, type = 0;
  const LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return CLASS_E_CLASSNOTAVAILABLE;
  // Terminates the path even when the stored value filled all MAX_PATH bytes.
  path[MAX_PATH] = 0;
  HMODULE library = LoadServerLibrary(path);
  if (!library) return CLASS_E_CLASSNOTAVAILABLE;
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetServerProc(library, "DllGetClassObject"));
  const HRESULT hr = get ? get(clsid, iid, out) : CLASS_E_CLASSNOTAVAILABLE;
  // On failure the load is undone, so no load of the library is left behind.
  if (FAILED(hr)) {
    FreeServerLibrary(library);
    return hr;
  }
  // On success the caller owns one load and must pass the module to FreeServerLibrary.
  if (module) *module = library;
  return hr;
}

bool RegisterInprocServer(REFCLSID clsid, const std::string& libraryPath) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, ServerKey(clsid).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(libraryPath.c_str()),
                                 static_cast<DWORD>(libraryPath.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

}  // namespace ostrel::com
