/*
 * Serves Win32-style resource lookups from text catalogs rather than executable images: a catalog
 * starts with the "OSTREL-RESOURCES 1" header and holds STRINGTABLE entries and typed blocks ended
 * by END. The program's catalog is registered as text. LoadLibraryExA reads a catalog file and
 * hands out a made-up handle that keys it in a shared map, and FreeLibrary drops it. Every lookup
 * resolves a handle to its catalog under one mutex.
 */
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "ostrel/stateroot.h"
#include "ostrel/win32_process.h"
#include "ostrel/win32_resources.h"
#if __has_include("ostrel/registry.h")
#include "ostrel/registry.h"
#define OSTREL_HAVE_REGISTRY 1
#endif

namespace ostrel {
namespace {

struct Catalog {
  std::map<UINT, std::string> strings;
  std::map<std::pair<std::string, UINT>, std::string> blobs;
};

// Parses one quoted string with C escapes (\n, \t, \\, \").
bool ParseQuoted(const std::string& s, size_t pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  out->clear();
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return true;
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      *out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      *out += c;
    }
  }
  return false;
}

std::unique_ptr<Catalog> ParseCatalog(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  // Text without the header on its first line, such as a binary file, is rejected whole.
  if (!std::getline(in, line) || line.rfind("OSTREL-RESOURCES 1", 0) != 0) return nullptr;
  auto catalog = std::make_unique<Catalog>();
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    std::string type;
    head >> type;
    if (type == "STRINGTABLE") {
      // Table lines with no whitespace after the id are skipped; one badly quoted text rejects the
      // whole catalog.
      while (std::getline(in, line) && line != "END") {
        size_t idEnd = line.find_first_of(" \t");
        if (idEnd == std::string::npos) continue;
        std::string value;
        size_t quote = line.find('"', idEnd);
        if (quote == std::string::npos || !ParseQuoted(line, quote, &value)) return nullptr;
        // Base 0 also accepts ids written in hex, so "0x65" and "101" name the same string.
        catalog->strings[static_cast<UINT>(std::strtoul(line.c_str(), nullptr, 0))] = value;
      }
      continue;
    }
    // Every other block needs a numeric id after its type; each line up to END is kept with a
    // newline, so "CAPTION x" gives "CAPTION x\n", and an unclosed block runs to the end.
    UINT id = 0;
    if (!(head >> id)) return nullptr;
    std::string body;
    while (std::getline(in, line) && line != "END") body += line + "\n";
    catalog->blobs[{type, id}] = body;
  }
  return catalog;
}

std::mutex g_mu;
Catalog g_builtin;
std::map<HMODULE, std::unique_ptr<Catalog>>& Loaded() {
  static auto* loaded = new std::map<HMODULE, std::unique_ptr<Catalog>>();
  return *loaded;
}
// Each load advances this by 0x10000, so a handle is never handed out twice in a process.
uintptr_t g_nextModule = 0x10000000;
const HMODULE kProgram = reinterpret_cast<HMODULE>(0x00400000);  // the program's own image

// Callers hold g_mu. A null handle and kProgram both mean the built-in catalog; an unknown handle
// gives nullptr.
const Catalog* CatalogOf(HMODULE module) {
  if (!module || module == kProgram) return &g_builtin;
  auto it = Loaded().find(module);
  return it == Loaded().end() ? nullptr : it->second.get();
}

std::string ProgramFolder() {
  char path[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

void RegisterBuiltinResources(const char* catalogText) {
  // Parsing runs outside the lock; text that fails to parse leaves the earlier built-in catalog in
  // place.
  auto catalog = ParseCatalog(catalogText);
  std::lock_guard<std::mutex> g(g_mu);
  if (catalog) g_builtin = std::move(*catalog);
}

void RegisterModuleResources(HMODULE module, const char* catalogText) {
  auto catalog = ParseCatalog(catalogText);
  std::lock_guard<std::mutex> g(g_mu);
  // The program's own handles are skipped so they keep meaning the built-in catalog; registering a
  // handle again replaces its catalog.
  if (catalog && module && module != kProgram) Loaded()[module] = std::move(catalog);
}

void UnregisterModuleResources(HMODULE module) {
  std::lock_guard<std::mutex> g(g_mu);
  Loaded().erase(module);
}

bool FindResourceText(HMODULE module, const std::string& type, UINT id, std::string* text) {
  std::lock_guard<std::mutex> g(g_mu);
  const Catalog* c = CatalogOf(module);
  if (!c) return false;
  auto it = c->blobs.find({type, id});
  if (it == c->blobs.end()) return false;
  *text = it->second;
  return true;
}

bool FindResourceString(HMODULE module, UINT id, std::string* text) {
  std::lock_guard<std::mutex> g(g_mu);
  const Catalog* c = CatalogOf(module);
  if (!c) return false;
  auto it = c->strings.find(id);
  if (it == c->strings.end()) return false;
  *text = it->second;
  return true;
}

}  // namespace ostrel

using namespace ostrel;

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE, DWORD) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = fileName;
  // Backslashes become slashes; a name with no slash is taken from the program's folder, and any
  // other relative path fails the check below.
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.find('/') == std::string::npos) path = ProgramFolder() + path;  // never a search path
  if (path[0] != '/') {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string text;
  if (!ReadWholeFile(path, text)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto catalog = ParseCatalog(text);
  if (!catalog) {
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_mu);
  HMODULE module = reinterpret_cast<HMODULE>(g_nextModule);
  g_nextModule += 0x10000;
  Loaded()[module] = std::move(catalog);
  return module;
}

HMODULE LoadLibraryA(LPCSTR fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard<std::mutex> g(g_mu);
  // erase returns how many entries it removed, so freeing a handle twice, or freeing kProgram,
  // fails.
  if (!Loaded().erase(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return kProgram;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferLength) {
  std::string text;
  if (!buffer || bufferLength <= 0 || !FindResourceString(instance, id, &text)) {
    if (buffer && bufferLength > 0) buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Copies at most bufferLength - 1 bytes and always terminates: a 19-byte string into a 5-byte
  // buffer gives n = 4. Returns the count without the terminator.
  size_t n = std::min(text.size(), static_cast<size_t>(bufferLength - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

LANGID GetSystemDefaultLangID() {
#ifdef OSTREL_HAVE_REGISTRY
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    char value[16] = {};
    DWORD size = sizeof value - 1, type = 0;
    LONG rc = RegQueryValueExA(key, "Default", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ) {
      char* end = nullptr;
      // Read as hex, so "040C" gives 0x040C; no digits, zero or anything above 0xFFFF falls
      // through to the next source.
      unsigned long id = std::strtoul(value, &end, 16);
      if (end != value && id > 0 && id <= 0xFFFF) return static_cast<LANGID>(id);
    }
  }
#endif
  if (const char* env = std::getenv("OSTREL_LANGID")) {
    char* end = nullptr;
    unsigned long id = std::strtoul(env, &end, 16);
    if (end != env && id > 0 && id <= 0xFFFF) return static_cast<LANGID>(id);
  }
  return 0x0409;
}

LANGID GetUserDefaultLangID() { return GetSystemDefaultLangID(); }
