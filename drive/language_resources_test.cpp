/*
 * Checks the language table entry by entry, including two IDs that fall back to English. It also
 * checks that the catalog is loaded only from the folder it is given and that ProgramFolder ends
 * in a slash.
 */
#include "language_resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(LanguageResources, LanguageTable) {
  struct Case {
    LANGID language;
    const char* library;
    const char* help;
  } cases[] = {
      {1028, "TCRes.dll", "OstrelDiscTC.chm"}, {1031, "GeRes.dll", "OstrelDiscGe.chm"},
      {1036, "FrRes.dll", "OstrelDiscFr.chm"}, {1040, "ItRes.dll", "OstrelDiscIt.chm"},
      {1041, "JaRes.dll", "OstrelDiscJa.chm"}, {1042, "KoRes.dll", "OstrelDiscKo.chm"},
      {1043, "DuRes.dll", "OstrelDiscDu.chm"}, {1049, "RuRes.dll", "OstrelDiscRu.chm"},
      {2052, "SCRes.dll", "OstrelDiscSC.chm"}, {2070, "PoRes.dll", "OstrelDiscPo.chm"},
      {3082, "SpRes.dll", "OstrelDiscSp.chm"}, {1033, nullptr, "OstrelDiscEn.chm"},
      {2055, nullptr, "OstrelDiscEn.chm"},  // Swiss German is not German of Germany
  };
  // Each case shows its language ID on failure. A null expected library means English, with no
  // catalog.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const LanguageChoice choice = LanguageFor(c.language);
    if (c.library)
      EXPECT_STREQ(choice.Library, c.library);
    else
      EXPECT_EQ(choice.Library, nullptr);
    EXPECT_STREQ(choice.HelpFile, c.help);
  }
}

TEST(LanguageResources, CatalogComesOnlyFromTheFolderGiven) {
  // A file named GeRes.dll is written into the OSTREL_ROOT folder. Loading from that folder must
  // succeed, and loading from a subfolder that lacks the file must return null.
  const std::string folder = std::string(std::getenv("OSTREL_ROOT")) + "/";
  FILE* f = std::fopen((folder + "GeRes.dll").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("OSTREL-RESOURCES 1\nSTRINGTABLE\n1 \"Ja\"\nEND\n", f);
  std::fclose(f);
  HMODULE german = LoadLanguageCatalog(LanguageFor(1031), folder);
  ASSERT_NE(german, nullptr);
  FreeLibrary(german);
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(1031), folder + "elsewhere/"), nullptr);
  // English returns null even with a valid folder, because it has no catalog.
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(1033), folder), nullptr);  // English: the program's own
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(1031), ""), nullptr);
  const std::string self = ProgramFolder();
  ASSERT_FALSE(self.empty());
  // The folder ends in a forward slash here. ProgramFolder accepts either slash as the separator.
  EXPECT_EQ(self.back(), '/');
}

}  // namespace
