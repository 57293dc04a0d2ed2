/*
 * Tests the string class's formatting, slicing, searching, trimming and buffer access. It also
 * tests resource string loading: a language library's strings take precedence, missing ids fall
 * back to the built-in English table, and unknown ids fail without changing the string.
 */
#include "ostrel/ui/cstring.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "ostrel/ui/cwinapp.h"

namespace {

TEST(CString, FormatsTrimsAndCutsLikeTheClassLibrary) {
  CString s;
  s.Format("%s %02d:%02d:%02d", "Elapsed Time", 1, 2, 5);
  EXPECT_STREQ(s, "Elapsed Time 01:02:05");
  s.AppendFormat("|%c: %s", 'E', "Writer");
  EXPECT_STREQ(s, "Elapsed Time 01:02:05|E: Writer");
  // "Elapsed Time 01:02:05" is 21 characters long, so '|' sits at index 21.
  EXPECT_EQ(s.ReverseFind('|'), 21);
  EXPECT_STREQ(s.Mid(22, 1), "E");
  EXPECT_STREQ(s.Mid(40), "");
  EXPECT_STREQ(s.Left(99), s);
  EXPECT_STREQ(s.Right(6), "Writer");

  CString args("  e:  \t");
  args.Trim().MakeUpper();
  EXPECT_STREQ(args, "E:");
  EXPECT_EQ(CString("C:\\Program Files\\Ostrel\\x.exe").ReverseFind('\\'), 23);
  EXPECT_EQ(CString("abc").Find("c", 5), -1);

  CString big;
  // Produces 300 zero-padded digits, exercising FormatV's measure-then-write path.
  big.Format("%0300d", 7);  // longer than any fixed buffer
  EXPECT_EQ(big.GetLength(), 300);

  char* buffer = s.GetBuffer(64);
  std::snprintf(buffer, 64, "%s", "short");
  s.ReleaseBuffer();
  EXPECT_STREQ(s, "short");
}

TEST(CString, LoadsFromTheLanguageLibraryWithTheProgramsEnglishAsFallback) {
  ostrel::RegisterBuiltinResources("OSTREL-RESOURCES 1\nSTRINGTABLE\n171 \"Format completed successfully.\"\n"
                                   "172 \"Success\"\nEND\n");
  // The test needs OSTREL_ROOT to name a writable directory for the library file.
  std::string dir = std::getenv("OSTREL_ROOT");
  std::string path = dir + "/GeRes.dll";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("OSTREL-RESOURCES 1\nSTRINGTABLE\n171 \"Formatierung erfolgreich.\"\nEND\n", f);
  std::fclose(f);
  HMODULE german = LoadLibraryA(path.c_str());
  ASSERT_NE(german, nullptr);
  AfxSetResourceHandle(german);
  CString s;
  EXPECT_TRUE(s.LoadString(171));
  EXPECT_STREQ(s, "Formatierung erfolgreich.");
  // Id 172 exists only in the built-in table, so loading it exercises the fallback.
  EXPECT_TRUE(s.LoadString(172));  // missing in the library
  EXPECT_STREQ(s, "Success");
  // A failed load leaves the previous text in place.
  EXPECT_FALSE(s.LoadString(999));
  EXPECT_STREQ(s, "Success");
  // Resetting the handle to null returns lookups to the program's own strings.
  AfxSetResourceHandle(nullptr);
  EXPECT_TRUE(s.LoadString(171));
  EXPECT_STREQ(s, "Format completed successfully.");
  FreeLibrary(german);
}

}  // namespace
