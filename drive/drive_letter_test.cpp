/*
 * Checks that CDriveLetter::FromText takes an upper-case letter from the first character of a
 * text, with or without a colon and backslash, and rejects digits, dashes and the characters just
 * outside A-Z and a-z, and that SameDrive matches letters of either case but never two
 * non-letters.
 */
#include "drive/drive_letter.h"

#include <gtest/gtest.h>

namespace {

struct LetterCase {
  const char* Text;
  char Expected;  // 0: no letter
};

class DriveLetterTest : public ::testing::TestWithParam<LetterCase> {};

TEST_P(DriveLetterTest, IsMadeOnceFromTheTextItComesIn) {
  const CDriveLetter letter = CDriveLetter::FromText(GetParam().Text);
  EXPECT_EQ(letter.Char(), GetParam().Expected);
  EXPECT_EQ(letter.IsValid(), GetParam().Expected != 0);
}

// '@', '[', '`' and '{' sit just before and after the letter ranges, and "\xC9" lies above ASCII.
INSTANTIATE_TEST_SUITE_P(Texts, DriveLetterTest,
                         ::testing::Values(LetterCase{"e", 'E'}, LetterCase{"E:", 'E'}, LetterCase{"z:\\", 'Z'},
                                           LetterCase{"a", 'A'}, LetterCase{"", 0}, LetterCase{"1", 0},
                                           LetterCase{"-s", 0}, LetterCase{"@", 0}, LetterCase{"[", 0},
                                           LetterCase{"`", 0}, LetterCase{"{", 0}, LetterCase{"\xC9", 0}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SameDriveTest, ComparesLettersOfEitherCaseAndNeverMatchesNonLetters) {
  EXPECT_TRUE(SameDrive('e', 'E'));
  EXPECT_TRUE(SameDrive('F', 'F'));
  EXPECT_FALSE(SameDrive('E', 'F'));
  // Two non-letters are not "the same drive": an unset letter (0) never
  // picks a writer from a list.
  EXPECT_FALSE(SameDrive(0, 0));
  EXPECT_FALSE(SameDrive('-', '-'));
}

}  // namespace
