/*
 * Checks the resource catalogs end to end: the built-in catalog through LoadStringA and
 * FindResourceText, satellite catalogs loaded from files by full path only, and the language id
 * taken from the registry before OSTREL_LANGID.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ostrel/stateroot.h"
#include "ostrel/win32_resources.h"
#include "ostrel/win32_process.h"
#include "ostrel/registry.h"

namespace {

// Escapes are undone twice, first by C++ and then by the catalog parser, so string 102 reads back
// as 19 characters with a real newline and plain quotes.
const char* kEnglish =
    "OSTREL-RESOURCES 1\n"
    "STRINGTABLE\n"
    "101 \"Format\"\n"
    "102 \"Line one\\nLine \\\"two\\\"\"\n"
    "END\n"
    "DIALOG 200\n"
    "CAPTION \"Format CD/DVD/BD\"\n"
    "END\n";

// Writes inside the state root, which StateRoot creates private on first use.
std::string WriteCatalog(const std::string& name, const std::string& text) {
  std::string path = ostrel::StateRoot() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Resources, BuiltInCatalogGivesStringsAndTemplates) {
  ostrel::RegisterBuiltinResources(kEnglish);
  char buffer[64];
  EXPECT_EQ(LoadStringA(nullptr, 101, buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "Format");
  EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 102, buffer, sizeof buffer), 19);
  EXPECT_STREQ(buffer, "Line one\nLine \"two\"");
  EXPECT_EQ(LoadStringA(nullptr, 102, buffer, 5), 4);  // truncated, terminated
  EXPECT_STREQ(buffer, "Line");
  EXPECT_EQ(LoadStringA(nullptr, 999, buffer, sizeof buffer), 0);
  std::string dialog;
  ASSERT_TRUE(ostrel::FindResourceText(nullptr, "DIALOG", 200, &dialog));
  EXPECT_EQ(dialog, "CAPTION \"Format CD/DVD/BD\"\n");
}

TEST(Resources, SatelliteLoadsByFullPathOnlyAndIsNeverCode) {
  std::string german = WriteCatalog("GeRes.dll", "OSTREL-RESOURCES 1\nSTRINGTABLE\n101 \"Formatieren\"\nEND\n");
  HMODULE module = LoadLibraryA(german.c_str());
  ASSERT_NE(module, nullptr);
  char buffer[64];
  EXPECT_GT(LoadStringA(reinterpret_cast<HINSTANCE>(module), 101, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Formatieren");
  // A freed handle leaves the map, so freeing it again fails.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));

  // A bare name is looked for beside the program only, not in the working folder.
  ASSERT_EQ(chdir(ostrel::StateRoot().c_str()), 0);
  EXPECT_EQ(LoadLibraryA("GeRes.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Anything that is not a catalog is refused, whatever it is.
  std::string binary = WriteCatalog("FrRes.dll", "\x7f" "ELF\x02\x01\x01");
  EXPECT_EQ(LoadLibraryA(binary.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
}

TEST(Resources, SystemLanguageComesFromTheSetting) {
  unsetenv("OSTREL_LANGID");
  // Expects the fixed default, which holds only while no Nls value is readable from the registry
  // at this point.
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  setenv("OSTREL_LANGID", "0407", 1);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0407);
  EXPECT_EQ(PRIMARYLANGID(GetSystemDefaultLangID()), 0x07);
  setenv("OSTREL_LANGID", "garbage", 1);
  // strtoul finds no hex digit at the start of "garbage", so the variable is ignored.
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  unsetenv("OSTREL_LANGID");

  // The registry's setting, as Windows keeps it, comes first.
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char french[] = "040C";
  // sizeof counts the terminating zero, so the stored REG_SZ value ends in zero.
  RegSetValueExA(key, "Default", 0, REG_SZ, reinterpret_cast<const BYTE*>(french), sizeof french);
  RegCloseKey(key);
  // Set again so the check shows that the registry value wins over the variable.
  setenv("OSTREL_LANGID", "0407", 1);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x040C);
  unsetenv("OSTREL_LANGID");
}

}  // namespace
