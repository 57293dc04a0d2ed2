// The registry key helper and the suite key.
#include "registry_key.h"

#include <gtest/gtest.h>

namespace {

// SetUp creates this key through CreateKey, so a newly made key is volatile and does not outlast a
// restart.
constexpr const char kTestKey[] = "SOFTWARE\\Tolvane\\Test";

class RegistryKeyTest : public ::testing::Test {
 protected:
  // Each test starts with key holding the test key open with all access; ASSERT stops the test if
  // it cannot be created.
  void SetUp() override { ASSERT_TRUE(key.CreateKey(HKEY_LOCAL_MACHINE, kTestKey)); }
  CRegistryKey key;
};

TEST_F(RegistryKeyTest, NumbersAndStringsRoundTrip) {
  EXPECT_TRUE(key.WriteDword("Count", 0xA1B2C3D4));
  EXPECT_EQ(key.ValueType(), static_cast<DWORD>(REG_DWORD));
  DWORD n = 0;
  EXPECT_TRUE(key.ReadDword("Count", n));
  EXPECT_EQ(n, 0xA1B2C3D4u);
  EXPECT_TRUE(key.WriteString("Name", "Ostrel"));
  // Six characters plus the terminator that WriteString counts.
  EXPECT_EQ(key.ValueSize(), 7u);
  std::string s;
  EXPECT_TRUE(key.ReadString("Name", s));
  EXPECT_EQ(s, "Ostrel");
  EXPECT_TRUE(key.ValueExists("Name"));
  EXPECT_TRUE(key.DeleteValue("Name"));
  EXPECT_FALSE(key.ValueExists("Name"));
  // The failed query in ValueExists is recorded, so LastError shows why the value was not found.
  EXPECT_EQ(key.LastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryKeyTest, StringsFitTwoHundredBytesWithTheirTerminator) {
  for (size_t length : {198u, 199u, 200u, 201u}) {
    const std::string text(length, 'x');
    ASSERT_TRUE(key.WriteString("Long", text));
    std::string out = "old";
    // With kStringLimit 200, lengths 198 and 199 fit, while 200 and 201 need 201 and 202 bytes,
    // fail, and leave out as "old".
    const bool fits = length + 1 <= CRegistryKey::kStringLimit;
    EXPECT_EQ(key.ReadString("Long", out), fits) << length;
    if (fits) EXPECT_EQ(out, text);
    else EXPECT_EQ(out, "old");
  }
  // A value stored without its terminator is read no further than it goes.
  HKEY raw = key.Key();
  const char unterminated[CRegistryKey::kStringLimit] = {'a', 'b', 'c'};
  std::string text(unterminated, sizeof(unterminated));
  // Replaces every zero byte, so the 200 bytes hold "abc" followed by 197 'z' characters and no
  // terminator.
  for (auto& c : text) if (c == 0) c = 'z';
  ASSERT_EQ(RegSetValueExA(raw, "Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()), 200), ERROR_SUCCESS);
  std::string out;
  EXPECT_TRUE(key.ReadString("Raw", out));
  // strnlen stops at the 200 bytes returned, so all of them are kept.
  EXPECT_EQ(out.size(), 200u);
}

TEST_F(RegistryKeyTest, StringListsAndTheirLimit) {
  std::vector<std::string> filters = {"OstrelHLP", "imapi", "redbook"};
  EXPECT_TRUE(key.WriteStringList("LowerFilters", filters));
  EXPECT_EQ(key.ValueType(), static_cast<DWORD>(REG_MULTI_SZ));
  std::vector<std::string> out;
  EXPECT_TRUE(key.ReadStringList("LowerFilters", out));
  EXPECT_EQ(out, filters);
  key.WriteString("Single", "OstrelHLP");
  EXPECT_TRUE(key.ReadStringList("Single", out));
  EXPECT_EQ(out, std::vector<std::string>{"OstrelHLP"});
  // Five 900-byte names take 5 × 901 + 1 = 4506 bytes, which is over kBinaryLimit, so nothing is
  // written.
  std::vector<std::string> huge(5, std::string(900, 'f'));
  EXPECT_FALSE(key.WriteStringList("Huge", huge));
  EXPECT_FALSE(key.ValueExists("Huge"));
}

TEST_F(RegistryKeyTest, ArchivedCollectionsRoundTrip) {
  const std::vector<std::string> strings = {"a", "", "third string"};
  const std::vector<uint8_t> bytes = {1, 2, 255};
  const std::vector<uint16_t> words = {0, 0xBEEF};
  const std::vector<uint32_t> dwords = {7, 0xFFFFFFFF};
  const std::array<int32_t, 4> rect = {-1, 2, 300, -400};
  ASSERT_TRUE(key.WriteArchived("S", strings));
  ASSERT_TRUE(key.WriteArchived("B", bytes));
  ASSERT_TRUE(key.WriteArchived("W", words));
  ASSERT_TRUE(key.WriteArchived("D", dwords));
  ASSERT_TRUE(key.WriteArchived("R", rect));
  EXPECT_EQ(key.ValueType(), static_cast<DWORD>(REG_BINARY));
  std::vector<std::string> s;
  std::vector<uint8_t> b;
  std::vector<uint16_t> w;
  std::vector<uint32_t> d;
  std::array<int32_t, 4> r{};
  EXPECT_TRUE(key.ReadArchived("S", s));
  EXPECT_TRUE(key.ReadArchived("B", b));
  EXPECT_TRUE(key.ReadArchived("W", w));
  EXPECT_TRUE(key.ReadArchived("D", d));
  EXPECT_TRUE(key.ReadArchived("R", r));
  EXPECT_EQ(s, strings);
  EXPECT_EQ(b, bytes);
  EXPECT_EQ(w, words);
  EXPECT_EQ(d, dwords);
  EXPECT_EQ(r, rect);
  EXPECT_FALSE(key.WriteArchived("Big", std::vector<uint8_t>(4096, 1)));  // with its count: over 4096
  // 4092 bytes plus the 4-byte count make exactly 4096, the limit.
  EXPECT_TRUE(key.WriteArchived("Fits", std::vector<uint8_t>(4092, 1)));
  // A damaged archive leaves the collection alone.
  key.WriteDword("NotBinary", 3);
  d = {9};
  // The DWORD value is not REG_BINARY, so ReadBinary refuses it before any parsing.
  EXPECT_FALSE(key.ReadArchived("NotBinary", d));
  EXPECT_EQ(d, std::vector<uint32_t>{9});
}

TEST(SuiteKey, InstallFolderFromDirectory) {
  // Expects the suite key not to exist yet; the next check shows that the key without its value
  // still yields "".
  EXPECT_EQ(ReadInstallFolder(), "");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSuiteKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadInstallFolder(), "");
  const char folder[] = "C:\\Program Files\\Ostrel Disc\\";
  ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof(folder)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(ReadInstallFolder(), folder);
  CRegistryKey probe;
  EXPECT_TRUE(probe.KeyExists(HKEY_LOCAL_MACHINE, kSuiteKeyPath));
  EXPECT_FALSE(probe.KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Nothing"));
}

}  // namespace
