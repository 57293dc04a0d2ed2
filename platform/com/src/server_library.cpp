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
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE module = reinterpret_cast<HMODULE>(handle);
  std::lock_guard<std::mutex> g(g_loadMu);
  if (LoadCounts()[handle]++ > 0) return module;
  if (auto main = reinterpret_cast<LPFNDLLMAIN>(dlsym(handle, "DllMain"))) {
    if (!main(module, DLL_PROCESS_ATTACH, nullptr)) {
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
  auto it = LoadCounts().find(module);
  if (it == LoadCounts().end()) return FALSE;
  if (--it->second == 0) {
    LoadCounts().erase(it);
    if (auto main = reinterpret_cast<LPFNDLLMAIN>(GetServerProc(module, "DllMain")))
      main(module, DLL_PROCESS_DETACH, nullptr);
  }
  return dlclose(reinterpret_cast<void*>(module)) == 0;
}

std::string GuidText(REFGUID g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {
std::string ServerKey(REFCLSID clsid) { return "CLSID\\" + GuidText(clsid) + "\\InprocServer32"; }
}  // namespace

HRESULT GetServerClassObject(REFCLSID clsid, REFIID iid, void** out, HMODULE* module) {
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
  path[MAX_PATH] = 0;
  HMODULE library = LoadServerLibrary(path);
  if (!library) return CLASS_E_CLASSNOTAVAILABLE;
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetServerProc(library, "DllGetClassObject"));
  const HRESULT hr = get ? get(clsid, iid, out) : CLASS_E_CLASSNOTAVAILABLE;
  if (FAILED(hr)) {
    FreeServerLibrary(library);
    return hr;
  }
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
