// CRegistryKey: one open registry key and the outcome of its last call, and
// the suite key with the install folder.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char kSuiteKeyPath[] = "SOFTWARE\\Tolvane\\Ostrel Disc";
inline constexpr const char kInstallFolderValue[] = "Directory";

class CRegistryKey {
 public:
  static constexpr DWORD kStringLimit = 200;
  static constexpr DWORD kBinaryLimit = 4096;

  explicit CRegistryKey(HKEY root = HKEY_LOCAL_MACHINE);
  virtual ~CRegistryKey();
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Every operation records the Windows result, the value type and size, and
  // returns true when the call succeeded.
  bool Open(HKEY root, const std::string& path, REGSAM access = KEY_READ);
  bool OpenSubKey(const std::string& path);
  bool KeyExists(HKEY root, const std::string& path);
  bool CreateKey(HKEY root, const std::string& path);
  void Close();
  bool ValueExists(const std::string& name);
  bool ReadString(const std::string& name, std::string& out);
  bool ReadDword(const std::string& name, DWORD& out);
  bool WriteDword(const std::string& name, DWORD value);
  bool WriteString(const std::string& name, const std::string& text);
  bool DeleteValue(const std::string& name);
  bool DeleteKey(HKEY root, const std::string& path);
  bool WriteStringList(const std::string& name, const std::vector<std::string>& strings);
  bool ReadStringList(const std::string& name, std::vector<std::string>& strings);

  // Collections stored as REG_BINARY in the suite's own archive layout.
  bool WriteArchived(const std::string& name, const std::vector<std::string>& strings);
  bool WriteArchived(const std::string& name, const std::vector<uint8_t>& bytes);
  bool WriteArchived(const std::string& name, const std::vector<uint16_t>& words);
  bool WriteArchived(const std::string& name, const std::vector<uint32_t>& dwords);
  bool WriteArchived(const std::string& name, const std::array<int32_t, 4>& record);
  bool ReadArchived(const std::string& name, std::vector<std::string>& strings);
  bool ReadArchived(const std::string& name, std::vector<uint8_t>& bytes);
  bool ReadArchived(const std::string& name, std::vector<uint16_t>& words);
  bool ReadArchived(const std::string& name, std::vector<uint32_t>& dwords);
  bool ReadArchived(const std::string& name, std::array<int32_t, 4>& record);

  LONG LastError() const { return lastError_; }
  DWORD ValueType() const { return valueType_; }
  DWORD ValueSize() const { return valueSize_; }
  HKEY Key() const { return key_; }
  const std::string& Path() const { return path_; }

 private:
  bool Record(LONG result, DWORD type, DWORD size);
  bool WriteBinary(const std::string& name, const std::string& archive);
  bool ReadBinary(const std::string& name, std::string& archive);
  bool IsRoot(HKEY key) const;

  LONG lastError_ = 0;
  DWORD valueType_ = 0;
  DWORD valueSize_ = 0;
  HKEY key_;
  std::string path_;
};

// The install folder (ending in a backslash) from the suite key; "" when the
// key or its value cannot be read.
std::string ReadInstallFolder();
