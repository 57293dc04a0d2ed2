// The texts for the outcome of a run.
#include "format_messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostrel_format_app.h"

namespace {

// Each test starts with the program's built-in English catalog registered, so the texts match the
// expected English strings below.
class FormatMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ostrel::RegisterBuiltinResources(kOstrelFormatCatalog); }
  // Sets the resource handle back to nullptr after every test, as the translated-catalog test also
  // does itself before freeing its module.
  void TearDown() override { AfxSetResourceHandle(nullptr); }
};

TEST_F(FormatMessagesTest, ErrorTextTable) {
  // One failure code and the exact text DriveErrorText must give for it.
  struct Row {
    DWORD code;
    const char* text;
  } rows[] = {
      // Drive failures: the text of sense byte 2 and the three sense values.
      {0x2A030C00, "Medium error.\n SK=0x03 ASC=0x0C ASCQ=0x00 "},
      {0x04020401, "Not ready.\n SK=0x02 ASC=0x04 ASCQ=0x01 "},
      {0x28031100, "Medium error.\n SK=0x03 ASC=0x11 ASCQ=0x00 "},
      {0x00000000 | 0x011805, "Recover error.\n SK=0x01 ASC=0x18 ASCQ=0x05 "},
      {0x5B052400, "Illegal reguest.\n SK=0x05 ASC=0x24 ASCQ=0x00 "},
      {0x00062800, "Unit attention.\n SK=0x06 ASC=0x28 ASCQ=0x00 "},
      {0x00040000, "Hardware error.\n SK=0x04 ASC=0x00 ASCQ=0x00 "},
      {0x00080000, "Blank check.\n SK=0x08 ASC=0x00 ASCQ=0x00 "},
      {0x00090000, "Vendor specific.\n SK=0x09 ASC=0x00 ASCQ=0x00 "},
      {0x000B0000, "Aborted command.\n SK=0x0B ASC=0x00 ASCQ=0x00 "},
      {0x000D0000, "Volume overflow.\n SK=0x0D ASC=0x00 ASCQ=0x00 "},
      {0x000E1D00, "Miscompare.\n SK=0x0E ASC=0x1D ASCQ=0x00 "},
      {0x00E00000, "Format cancelled by user.\n SK=0xE0 ASC=0x00 ASCQ=0x00 "},
      {0x00000006, "No sense code returned.\n SK=0x00 ASC=0x00 ASCQ=0x06 "},
      // A sense byte without a text of its own.
      {0x00070000, "\n SK=0x07 ASC=0x00 ASCQ=0x00 "},
      {0x00230000, "\n SK=0x23 ASC=0x00 ASCQ=0x00 "},
      // Internal failures: "Medium error." with module and line.
      {0x80050D45, "Medium error. 00050d45"},
      {0x800506A4, "Medium error. 000506a4"},
      {0x80091234, "Medium error. 00091234"},
  };
  // Worked case: 0x2A030C00 takes 0x03 from bits 16 to 23 as the sense byte (string 162), 0x0C as
  // ASC and 0x00 as ASCQ.
  for (const Row& r : rows) {
    // Prints the row's code in hex with any failure, so the failing row can be found.
    SCOPED_TRACE(testing::Message() << std::hex << r.code);
    EXPECT_EQ(DriveErrorText(r.code), r.text);
  }
}

// Only a read failure is formatted with its block and code; any other kind gives the unknown-error
// string.
TEST_F(FormatMessagesTest, VerifyErrorText) {
  // The fields are Kind, Block and Code, in that order: block 5025 fills the %d and 0x28031100 the
  // 0x%08lx.
  VerifyError read{VerifyError::kReadFailure, 5025, 0x28031100};
  EXPECT_EQ(VerifyErrorText(read),
            "The Disc has an error found at 5025\n verification will be terminated\nThe error code is:0x28031100");
  // Kind 3 is not kReadFailure, so block and code are ignored.
  EXPECT_EQ(VerifyErrorText(VerifyError{3, 1, 2}), "Unkown error.");
}

// A translated catalog is outside input: a format that asks printf for
// anything but the conversions the program passes is not used.
TEST_F(FormatMessagesTest, TranslatedFormatsAreCheckedBeforeUse) {
  const std::string path = std::string(std::getenv("OSTREL_ROOT")) + "/GeRes.dll";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // String 162 is a plain text with no conversions; 173 asks for "sssn" instead of the expected
  // "sXXX" and so must be refused; 178 asks for "dx" (the l is skipped) and so is accepted.
  std::fputs(
      "OSTREL-RESOURCES 1\nSTRINGTABLE\n"
      "162 \"Datentraegerfehler.\"\n"
      "173 \"%s %s %s %n\"\n"
      "178 \"Fehler bei Block %d, Code 0x%08lx\"\n"
      "END\n",
      f);
  std::fclose(f);
  // The text file written above is loaded as a module so it can serve as a catalog.
  HMODULE german = LoadLibraryA(path.c_str());
  ASSERT_NE(german, nullptr);
  // From here LoadText reads strings from the written catalog.
  AfxSetResourceHandle(german);
  // The translated 162 text is kept, but the refused 173 format gives way to the built-in one with
  // its SK, ASC and ASCQ fields.
  EXPECT_EQ(DriveErrorText(0x2A030C00), "Datentraegerfehler.\n SK=0x03 ASC=0x0C ASCQ=0x00 ")
      << "the bad format gives way to the program's own";
  // The accepted 178 format is used: block 7 and code 0x10 padded to eight hex digits.
  EXPECT_EQ(VerifyErrorText(VerifyError{VerifyError::kReadFailure, 7, 0x10}), "Fehler bei Block 7, Code 0x00000010");
  AfxSetResourceHandle(nullptr);
  // Freed only after the handle is reset, so no text is read from a freed module.
  FreeLibrary(german);
}

}  // namespace
