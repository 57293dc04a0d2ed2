// The helper filter's registration kept in the CD-ROM class's filter list,
// and the switch-off of XP's own disc burning in the logged-on user's hive.
#include "lower_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/registry.h"

namespace {

using Bytes = std::string;
// Builds REG_MULTI_SZ bytes: each name followed by a NUL, then one more NUL that ends the list;
// {"a","b"} gives "a\0b\0\0", 5 bytes.
Bytes Multi(const std::vector<std::string>& names) {
  Bytes b;
  for (const auto& n : names) b += n + '\0';
  return b + '\0';
}

// Works on the real CD-ROM class key under HKEY_LOCAL_MACHINE, so SetUp first tries to delete it
// and then requires that creating it succeeds.
class LowerFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kCdromClassKey);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCdromClassKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Stores the raw bytes with the given type, so cases can hold lists that a list writer would not
  // produce, such as missing terminators or empty elements.
  static void Set(DWORD type, const Bytes& data) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCdromClassKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, kLowerFiltersValue, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The value as stored: its type and bytes; type 0 when it does not exist.
  static std::pair<DWORD, Bytes> Get() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCdromClassKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {0, ""};
    // 16384 bytes is enough for the largest case: six 800-character names make 6×801+1 = 4807
    // bytes.
    std::vector<char> buffer(16384);
    DWORD type = 0, size = static_cast<DWORD>(buffer.size());
    LONG r = RegQueryValueExA(key, kLowerFiltersValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    RegCloseKey(key);
    // Any failure, including a value that does not exist, comes back as type 0 with no bytes,
    // which matches the cases' "no value" type 0.
    if (r != ERROR_SUCCESS) return {0, ""};
    return {type, Bytes(buffer.data(), size)};
  }
};

TEST_F(LowerFilterTest, FilterIsPutBackOnlyWhereItIsMissing) {
  // Because the expected value is these same bytes, a list this long must be left unchanged even
  // though it lacks the filter name.
  const Bytes huge = Multi(std::vector<std::string>(6, std::string(800, 'f')));
  // Type 0 means Set is skipped, so no value exists beforehand. The cases expect a REG_SZ name to
  // become a two-name REG_MULTI_SZ, "a\0\0b\0\0" to lose its empty element, and "a\0bc" to read as
  // "a" and "bc".
  struct Case {
    const char* what;
    DWORD type;  // 0: no value
    Bytes before;
    DWORD typeAfter;
    Bytes after;
  } cases[] = {
      {"no value", 0, "", REG_MULTI_SZ, Multi({"OstrelHLP"})},
      {"another filter first", REG_MULTI_SZ, Multi({"redbook"}), REG_MULTI_SZ, Multi({"redbook", "OstrelHLP"})},
      {"one name as a string", REG_SZ, Bytes("imapi\0", 6), REG_MULTI_SZ, Multi({"imapi", "OstrelHLP"})},
      {"present", REG_MULTI_SZ, Multi({"imapi", "OstrelHLP"}), REG_MULTI_SZ, Multi({"imapi", "OstrelHLP"})},
      {"present in other letter case", REG_MULTI_SZ, Multi({"ostrelhlp"}), REG_MULTI_SZ, Multi({"ostrelhlp"})},
      {"empty element in the middle", REG_MULTI_SZ, Bytes("a\0\0b\0\0", 6), REG_MULTI_SZ,
       Multi({"a", "b", "OstrelHLP"})},
      {"no final terminators", REG_MULTI_SZ, Bytes("a\0bc", 4), REG_MULTI_SZ, Multi({"a", "bc", "OstrelHLP"})},
      {"binary data", REG_BINARY, Bytes("\x01\x02\x00\x03", 4), REG_BINARY, Bytes("\x01\x02\x00\x03", 4)},
      {"larger than 4096 bytes", REG_MULTI_SZ, huge, REG_MULTI_SZ, huge},
  };
  // SetUp runs again for each case because the fixture calls it only once per test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.type) Set(c.type, c.before);
    EnsureLowerFilter();
    auto [type, data] = Get();
    EXPECT_EQ(type, c.typeAfter);
    EXPECT_EQ(data, c.after);
  }
}

TEST_F(LowerFilterTest, NothingChangesWithoutWriteAccessOrClassKey) {
  // With no class key, EnsureLowerFilter must not create it; opening the key afterwards has to
  // fail.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kCdromClassKey), ERROR_SUCCESS);
  EnsureLowerFilter();
  HKEY key;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCdromClassKey, 0, KEY_READ, &key), ERROR_SUCCESS);

  SetUp();
  Set(REG_MULTI_SZ, Multi({"redbook"}));
  // Once the key is limited to KEY_READ, the KEY_ALL_ACCESS open inside EnsureLowerFilter fails,
  // so the list must stay just "redbook".
  ASSERT_EQ(ostrel::RegRestrictKey(HKEY_LOCAL_MACHINE, kCdromClassKey, KEY_READ), ERROR_SUCCESS);
  EnsureLowerFilter();
  EXPECT_EQ(Get().second, Multi({"redbook"}));
}

// HKEY_USERS with 0, 1 and 3 hives: only the logged-on user's is changed,
// whichever comes first in the enumeration.
TEST_F(LowerFilterTest, XpCdBurningIsSwitchedOffInTheLoggedOnUsersHiveOnly) {
  // The same hive name that DisableXpCdBurning builds its path from.
  const std::string me = ostrel::RegCurrentUserId();
  // Creates a user's XP burning key with DriveIndex 1 and the recorder "E:\\", which is 4 bytes
  // with its NUL.
  auto make = [](const std::string& user) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, (user + "\\" + kXpCdBurningKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD index = 1;
    RegSetValueExA(key, "DriveIndex", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), 4);
    RegSetValueExA(key, "CD Recorder Drive", 0, REG_SZ, reinterpret_cast<const BYTE*>("E:\\"), 4);
    RegCloseKey(key);
  };
  // What the user's key holds: whether "DriveIndex" exists, and the recorder.
  auto state = [](const std::string& user) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_USERS, (user + "\\" + kXpCdBurningKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::string("no key");
    char recorder[32] = {};
    DWORD size = sizeof recorder;
    const bool index = RegQueryValueExA(key, "DriveIndex", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegQueryValueExA(key, "CD Recorder Drive", nullptr, nullptr, reinterpret_cast<BYTE*>(recorder), &size);
    RegCloseKey(key);
    // Gives, for example, "index [E:\\]" before the switch-off, "[]" after it, and "no key" when
    // the key cannot be opened.
    return std::string(index ? "index " : "") + "[" + recorder + "]";
  };

  // No key exists for the logged-on user, and none may be created.
  DisableXpCdBurning();  // no hive at all
  EXPECT_EQ(state(me), "no key");

  // When the only hive belongs to another user, that hive must stay as it was rather than be taken
  // as the first one found.
  make("aaa-first");  // one hive, another user's
  DisableXpCdBurning();
  EXPECT_EQ(state("aaa-first"), "index [E:\\]");

  // Only the logged-on user's key should lose DriveIndex and get an empty recorder; both other
  // keys keep theirs.
  make(me);  // three hives, the logged-on user's between the others
  make("zzz-last");
  DisableXpCdBurning();
  EXPECT_EQ(state(me), "[]");
  EXPECT_EQ(state("aaa-first"), "index [E:\\]");
  EXPECT_EQ(state("zzz-last"), "index [E:\\]");
}

}  // namespace
