/*
 * Wraps one Windows registry key handle together with the outcome of the last call made through
 * it, and adds a helper that reads the install folder from the suite key. Each open, read, write
 * and delete passes its Windows result through Record, so after a false return LastError,
 * ValueType and ValueSize explain it. Open and CreateKey drop any held handle first, and Close
 * leaves null and the predefined roots unclosed. Scalars map to REG_DWORD and REG_SZ, and string
 * lists to REG_MULTI_SZ. Collections go to REG_BINARY in a count-prefixed little-endian archive
 * built by PutU32 and ArchiveNumbers and parsed by Reader and LoadNumbers; string lists and
 * archives are refused on write above kBinaryLimit bytes.
 */
#include "registry_key.h"

#include <cstring>

namespace {

// Close relies on this, through IsRoot, to leave the four predefined roots open.
bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

// The archive: a 4-byte little-endian element count, then the elements
// (numbers little-endian, strings as a 4-byte length and their bytes).
void PutU32(std::string& a, uint32_t v) {
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<char>(v >> (8 * i)));
}

class Reader {
 public:
  explicit Reader(const std::string& a) : a_(a) {}
  bool U32(uint32_t& v) {
    // at_ never passes the size, so the subtraction cannot wrap; a short tail fails without moving
    // at_.
    if (a_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(a_[at_ + i])) << (8 * i);
    at_ += 4;
    return true;
  }
  // Copies n bytes and advances past them; when fewer remain, it fails and leaves the position
  // unchanged.
  bool Bytes(size_t n, std::string& out) {
    if (a_.size() - at_ < n) return false;
    out = a_.substr(at_, n);
    at_ += n;
    return true;
  }
  // LoadNumbers uses this to reject bytes left over after the last element.
  bool Done() const { return at_ == a_.size(); }

 private:
  const std::string& a_;
  size_t at_ = 0;
};

template <typename T>
std::string ArchiveNumbers(const std::vector<T>& v) {
  std::string a;
  PutU32(a, static_cast<uint32_t>(v.size()));
  for (T x : v)
    for (size_t i = 0; i < sizeof(T); ++i) a.push_back(static_cast<char>(static_cast<uint64_t>(x) >> (8 * i)));
  return a;
}

template <typename T>
bool LoadNumbers(const std::string& a, std::vector<T>& out) {
  Reader r(a);
  uint32_t count = 0;
  // Every element needs at least one byte, so a count above the archive's length cannot fit and is
  // rejected before the loop runs.
  if (!r.U32(count) || count > a.size()) return false;
  std::vector<T> v;
  for (uint32_t n = 0; n < count; ++n) {
    std::string b;
    if (!r.Bytes(sizeof(T), b)) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    v.push_back(static_cast<T>(x));
  }
  // out is replaced only after the whole archive parsed with nothing left over, so a damaged value
  // leaves the caller's vector as it was.
  if (!r.Done()) return false;
  out = std::move(v);
  return true;
}

}  // namespace

// The root itself is held as key_, so values can be read and written directly under it, and Close
// later just forgets it.
CRegistryKey::CRegistryKey(HKEY root) : key_(root) {}

CRegistryKey::~CRegistryKey() { Close(); }

bool CRegistryKey::IsRoot(HKEY key) const { return key == nullptr || IsPredefined(key); }

// Each recorded call overwrites all three fields, so they always describe the most recent recorded
// call, whether it failed or not.
bool CRegistryKey::Record(LONG result, DWORD type, DWORD size) {
  lastError_ = result;
  valueType_ = type;
  valueSize_ = size;
  return result == ERROR_SUCCESS;
}

bool CRegistryKey::Open(HKEY root, const std::string& path, REGSAM access) {
  // The old handle is released first, so a failed open leaves key_ null rather than the previous
  // key; path_ is set even when the open fails.
  Close();
  path_ = path;
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(root, path.c_str(), 0, access, &key);
  if (r == ERROR_SUCCESS) key_ = key;
  return Record(r, 0, 0);
}

// Opens relative to the current key with read access and replaces key_ only on success, so after a
// failed open the parent is still usable.
bool CRegistryKey::OpenSubKey(const std::string& path) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(key_, path.c_str(), 0, KEY_READ, &key);
  if (r == ERROR_SUCCESS) {
    Close();
    key_ = key;
  }
  return Record(r, 0, 0);
}

// Only probes: the handle is closed at once and key_ is untouched, but the outcome is still
// recorded.
bool CRegistryKey::KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key);
  if (r == ERROR_SUCCESS) RegCloseKey(key);
  return Record(r, 0, 0);
}

bool CRegistryKey::CreateKey(HKEY root, const std::string& path) {
  Close();
  path_ = path;
  HKEY key = nullptr;
  DWORD disposition = 0;
  // REG_OPTION_VOLATILE keeps a newly created key in memory only, so the system drops it at
  // restart; an existing key is simply opened.
  LONG r = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                           &disposition);
  if (r == ERROR_SUCCESS) key_ = key;
  return Record(r, 0, 0);
}

void CRegistryKey::Close() {
  // Null and the predefined roots are never passed to RegCloseKey; key_ is reset either way, so a
  // second Close does nothing.
  if (!IsRoot(key_)) RegCloseKey(key_);
  key_ = nullptr;
}

bool CRegistryKey::ValueExists(const std::string& name) {
  DWORD type = 0, size = 0;
  // Only the type and size are requested, with no data buffer, so ValueSize then reports how large
  // the value is.
  LONG r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, nullptr, &size);
  return Record(r, type, size);
}

bool CRegistryKey::ReadString(const std::string& name, std::string& out) {
  char buffer[kStringLimit];
  DWORD type = 0, size = sizeof(buffer);
  // A value over kStringLimit bytes, terminator included, makes the query fail and leaves out
  // unchanged; example: 200 characters plus a terminator is 201 bytes and fails.
  LONG r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (!Record(r, type, size)) return false;
  // A value without its terminator is read only as far as it goes.
  out.assign(buffer, strnlen(buffer, std::min<DWORD>(size, sizeof(buffer))));
  return true;
}

bool CRegistryKey::ReadDword(const std::string& name, DWORD& out) {
  DWORD value = 0, type = 0, size = sizeof(value);
  LONG r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (!Record(r, type, size)) return false;
  out = value;
  return true;
}

bool CRegistryKey::WriteDword(const std::string& name, DWORD value) {
  LONG r = RegSetValueExA(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  return Record(r, REG_DWORD, sizeof(value));
}

bool CRegistryKey::WriteString(const std::string& name, const std::string& text) {
  // The size counts the terminator, so "abc" is stored as 4 bytes.
  const DWORD size = static_cast<DWORD>(text.size() + 1);
  LONG r = RegSetValueExA(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), size);
  return Record(r, REG_SZ, size);
}

bool CRegistryKey::DeleteValue(const std::string& name) { return Record(RegDeleteValueA(key_, name.c_str()), 0, 0); }

bool CRegistryKey::DeleteKey(HKEY root, const std::string& path) {
  return Record(RegDeleteKeyA(root, path.c_str()), 0, 0);
}

bool CRegistryKey::WriteStringList(const std::string& name, const std::vector<std::string>& strings) {
  std::string data;
  for (const auto& s : strings) {
    data += s;
    data.push_back('\0');
  }
  // The extra NUL ends the list; example: {"a","bc"} becomes a\0bc\0\0, which is 6 bytes.
  data.push_back('\0');
  // A larger list is refused before any write and recorded as ERROR_MORE_DATA with size 0; it
  // would not fit ReadStringList's kBinaryLimit buffer.
  if (data.size() > kBinaryLimit) return Record(ERROR_MORE_DATA, REG_MULTI_SZ, 0);
  LONG r = RegSetValueExA(key_, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  return Record(r, REG_MULTI_SZ, static_cast<DWORD>(data.size()));
}

bool CRegistryKey::ReadStringList(const std::string& name, std::vector<std::string>& strings) {
  std::vector<char> buffer(kBinaryLimit, 0);
  DWORD type = 0, size = kBinaryLimit;
  LONG r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (!Record(r, type, size)) return false;
  const size_t end = std::min<size_t>(size, buffer.size());
  if (type == REG_MULTI_SZ) {
    strings.clear();
    size_t at = 0;
    // Every name up to the bytes returned: an empty element in the middle
    // (a list another program wrote badly) is skipped, not taken for the
    // end, so writing the list back keeps the names after it.
    while (at < end) {
      const size_t len = strnlen(buffer.data() + at, end - at);
      if (len != 0) strings.emplace_back(buffer.data() + at, len);
      // Steps past the element and its terminator; example: a\0bc\0\0 of size 6 visits offsets 0,
      // 2 and 5 and stops at 6, yielding "a" and "bc".
      at += len + 1;
    }
  } else if (type == REG_SZ) {
    // A plain string value comes back as a one-element list.
    strings.assign(1, std::string(buffer.data(), strnlen(buffer.data(), end)));
  } else if (type == REG_BINARY) {
    ReadArchived(name, strings);
    // ReadArchived overwrote the recorded fields, so this puts back the first query's result, type
    // and size.
    Record(r, type, size);
  }
  return true;
}

bool CRegistryKey::WriteBinary(const std::string& name, const std::string& archive) {
  if (archive.size() > kBinaryLimit) return Record(ERROR_MORE_DATA, REG_BINARY, 0);
  LONG r = RegSetValueExA(key_, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(archive.data()),
                          static_cast<DWORD>(archive.size()));
  return Record(r, REG_BINARY, static_cast<DWORD>(archive.size()));
}

bool CRegistryKey::ReadBinary(const std::string& name, std::string& archive) {
  std::vector<char> buffer(kBinaryLimit);
  DWORD type = 0, size = kBinaryLimit;
  LONG r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (!Record(r, type, size)) return false;
  // The recording happens before the type check, so after a refusal ValueType shows what was
  // actually found.
  if (type != REG_BINARY) return false;
  archive.assign(buffer.data(), std::min<size_t>(size, buffer.size()));
  return true;
}

bool CRegistryKey::WriteArchived(const std::string& name, const std::vector<std::string>& strings) {
  std::string a;
  // An empty string keeps its slot as a zero length, so {"a", ""} round-trips with both elements.
  PutU32(a, static_cast<uint32_t>(strings.size()));
  for (const auto& s : strings) {
    PutU32(a, static_cast<uint32_t>(s.size()));
    a += s;
  }
  return WriteBinary(name, a);
}
bool CRegistryKey::WriteArchived(const std::string& name, const std::vector<uint8_t>& v) {
  return WriteBinary(name, ArchiveNumbers(v));
}
bool CRegistryKey::WriteArchived(const std::string& name, const std::vector<uint16_t>& v) {
  return WriteBinary(name, ArchiveNumbers(v));
}
bool CRegistryKey::WriteArchived(const std::string& name, const std::vector<uint32_t>& v) {
  return WriteBinary(name, ArchiveNumbers(v));
}
bool CRegistryKey::WriteArchived(const std::string& name, const std::array<int32_t, 4>& record) {
  // Each int32_t is stored as its uint32_t bit pattern, so -1 is written as FF FF FF FF and comes
  // back as -1.
  std::vector<uint32_t> v(record.begin(), record.end());
  return WriteBinary(name, ArchiveNumbers(v));
}

bool CRegistryKey::ReadArchived(const std::string& name, std::vector<std::string>& strings) {
  std::string a;
  if (!ReadBinary(name, a)) return false;
  Reader r(a);
  uint32_t count = 0;
  if (!r.U32(count) || count > a.size()) return false;
  std::vector<std::string> v;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    std::string s;
    if (!r.U32(len) || !r.Bytes(len, s)) return false;
    v.push_back(std::move(s));
  }
  strings = std::move(v);
  return true;
}
bool CRegistryKey::ReadArchived(const std::string& name, std::vector<uint8_t>& v) {
  std::string a;
  return ReadBinary(name, a) && LoadNumbers(a, v);
}
bool CRegistryKey::ReadArchived(const std::string& name, std::vector<uint16_t>& v) {
  std::string a;
  return ReadBinary(name, a) && LoadNumbers(a, v);
}
bool CRegistryKey::ReadArchived(const std::string& name, std::vector<uint32_t>& v) {
  std::string a;
  return ReadBinary(name, a) && LoadNumbers(a, v);
}
bool CRegistryKey::ReadArchived(const std::string& name, std::array<int32_t, 4>& record) {
  std::string a;
  std::vector<uint32_t> v;
  // Anything other than exactly four numbers leaves record as it was.
  if (!ReadBinary(name, a) || !LoadNumbers(a, v) || v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) record[i] = static_cast<int32_t>(v[i]);
  return true;
}

std::string ReadInstallFolder() {
  CRegistryKey key(HKEY_LOCAL_MACHINE);
  std::string folder;
  // The local key is closed by its destructor; a failure to open the key or to read the value
  // gives an empty string.
  if (!key.Open(HKEY_LOCAL_MACHINE, kSuiteKeyPath) || !key.ReadString(kInstallFolderValue, folder)) return "";
  return folder;
}
