/*
 * Text, path and file helpers for the engine: blank trimming, tokenising on separators, reading
 * and writing double-byte characters, and splitting file names. A small INI reader feeds the
 * version triple parser. RegisterServer loads a library just long enough to call its registration
 * entry, and RemoveDirectoryTree deletes a folder without following links. The functions share no
 * state; NextToken and ReadIniValue build on Trim.
 */
#include "Utils.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
constexpr const char* kBlanks = " \t\r\n";
constexpr size_t kIniValueLimit = 1000;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key of a section of an INI file, as GetPrivateProfileStringA reads it.
std::string ReadIniValue(const std::string& path, const std::string& section, const std::string& key) {
  // A file that cannot be opened reads as no lines, so the result is "". Lines starting with ';'
  // are skipped, section and key names match regardless of case, and the first matching key wins.
  std::ifstream in(path);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[') {
      // A header without a closing bracket leaves no section open, so the keys below it are
      // ignored; "[Ostrel]" matches "ostrel".
      inSection = t.back() == ']' && Lower(Trim(t.substr(1, t.size() - 2))) == Lower(section);
      continue;
    }
    const size_t eq = t.find('=');
    if (!inSection || eq == std::string::npos || Lower(Trim(t.substr(0, eq))) != Lower(key)) continue;
    // The value is trimmed and then cut to 1000 characters.
    return Trim(t.substr(eq + 1)).substr(0, kIniValueLimit);
  }
  return "";
}
}  // namespace

uint16_t ReadDbcsChar(const char*& cursor) {
  const uint8_t first = static_cast<uint8_t>(*cursor);
  if (first == 0) return 0;
  ++cursor;
  // A lead byte followed by the terminating NUL comes back alone, and the cursor stays on the NUL.
  if (!IsDbcsLeadByte(first) || *cursor == 0) return first;
  const uint8_t second = static_cast<uint8_t>(*cursor++);
  return static_cast<uint16_t>(first << 8 | second);
}

uint16_t PeekDbcsChar(const char* cursor) { return ReadDbcsChar(cursor); }

void PutDbcsChar(char*& cursor, uint16_t character) {
  // Only values above 0xFF write a lead byte: 0x8140 writes 0x81 then 0x40, while 'z' writes one
  // byte.
  if (character > 0xFF) *cursor++ = static_cast<char>(character >> 8);
  *cursor++ = static_cast<char>(character);
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

size_t NextToken(const std::string& text, size_t position, std::string& token, const char* separators) {
  if (position >= text.size()) {
    token.clear();
    return text.size();
  }
  // Separators are not collapsed: two blanks in a row give an empty token between them.
  const size_t end = text.find_first_of(separators, position);
  token = Trim(text.substr(position, end == std::string::npos ? std::string::npos : end - position));
  return end == std::string::npos ? text.size() : end + 1;
}

std::string FileExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string FileTitle(const std::string& path, bool withExtension) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!withExtension) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
  }
  return name;
}

std::string SystemFolder(const std::string& windowsFolder) {
  // The high bit of GetVersion is clear on the NT family.
  const bool nt = (GetVersion() & 0x80000000u) == 0;
  return windowsFolder + (nt ? "\\System32\\" : "\\System\\");
}

bool RegisterServer(const std::string& library, bool registerServer) {
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return false;
  using Entry = long (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, registerServer ? "DllRegisterServer" : "DllUnregisterServer"));
  // Success needs the entry point to exist and to return 0; the library is unloaded either way.
  const bool ok = entry != nullptr && entry() == 0;
  dlclose(module);
  return ok;
}

uint32_t ReadVersionTriple(const std::string& iniPath, const std::string& section, const std::string& key,
                           uint32_t fallback) {
  const std::string value = ReadIniValue(iniPath, section, key);
  if (value.empty()) return fallback;
  std::string token;
  uint32_t parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    while (at < value.size() && std::strchr(kBlanks, value[at])) ++at;
    at = NextToken(value, at, token, kBlanks);
    parts[i] = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 10)) & 0xFF;
  }
  return parts[2] << 16 | parts[1] << 8 | parts[0];
}

bool RemoveDirectoryTree(const std::string& folder) {
  std::error_code error;
  // remove_all removes a link itself and never walks into what it points to.
  std::filesystem::remove_all(folder, error);
  // symlink_status makes a link left at the path count as still there.
  return !error && !std::filesystem::exists(std::filesystem::symlink_status(folder));
}
