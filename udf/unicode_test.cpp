#include "unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "image.h"

namespace udf {
namespace {

std::vector<uint8_t> Encode(const std::string& label, size_t n, uint32_t flags) {
  std::vector<uint8_t> field(n, 0xAA);
  EncodeLabelDstring(field.data(), label.c_str(), n, flags);
  return field;
}

TEST(LabelDstring, EightBitLabels) {
  auto f = Encode("DATA", 32, UDF_FLAG_LABEL_8BIT);
  EXPECT_EQ(f[0], 8);
  EXPECT_EQ(std::string(f.begin() + 1, f.begin() + 5), "DATA");
  EXPECT_EQ(f[5], 0);
  EXPECT_EQ(f[31], 5);

  f = Encode(std::string(30, 'A'), 32, UDF_FLAG_LABEL_8BIT);  // fills the field exactly
  EXPECT_EQ(f[31], 31);
  f = Encode(std::string(31, 'A'), 32, UDF_FLAG_LABEL_8BIT);  // cut to what fits
  EXPECT_EQ(f[31], 31);
  EXPECT_EQ(f[30], 'A');
  f = Encode(std::string(127, 'A'), 128, UDF_FLAG_LABEL_8BIT);
  EXPECT_EQ(f[127], 127);
  f = Encode("\xC4\x80", 32, UDF_FLAG_LABEL_8BIT);  // U+0100 needs 16-bit CS0
  EXPECT_EQ(f[0], 16);
  EXPECT_EQ(f[1], 0x01);
  EXPECT_EQ(f[2], 0x00);
  EXPECT_EQ(f[31], 3);
  f = Encode("\xC4", 32, UDF_FLAG_LABEL_8BIT);  // broken sequence
  EXPECT_EQ(f[31], 0);
}

// An empty label is a d-string of no characters: its compression ID and a
// length byte of 1.
TEST(LabelDstring, EmptyLabelKeepsItsCompressionIdAndLengthOne) {
  for (auto [n, flags, id] : {std::tuple{size_t{32}, UDF_FLAG_LABEL_8BIT, 8}, std::tuple{size_t{128}, UDF_FLAG_LABEL_ANSI16, 16}}) {
    std::vector<uint8_t> expected(n, 0);
    expected[0] = static_cast<uint8_t>(id);
    expected[n - 1] = 1;
    EXPECT_EQ(Encode("", n, flags), expected) << id;
  }
}

// Labels with bytes above 0x7F are text in the locale's character set (a
// program's arguments and a dialog's text come so): UTF-8 here, or Latin-1.
class LocaleLabel : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) setenv("LC_ALL", saved_->c_str(), 1);
    else unsetenv("LC_ALL");
  }
  void Use(const char* locale) {
    if (const char* now = std::getenv("LC_ALL"); now != nullptr && !saved_) saved_ = now;
    setenv("LC_ALL", locale, 1);
  }
  std::optional<std::string> saved_;
};

std::vector<uint8_t> Units(std::initializer_list<uint16_t> units) {
  std::vector<uint8_t> out;
  for (uint16_t u : units) out.push_back(uint8_t(u >> 8)), out.push_back(uint8_t(u));
  return out;
}

TEST_F(LocaleLabel, BecomesSixteenBitCs0FromTheLocalesCharacterSet) {
  Use("C.UTF-8");
  const std::string label = "Donn\xC3\xA9" "es \xE6\x97\xA5\xE6\x9C\xAC";  // "Données 日本"
  EXPECT_TRUE(LabelHasHighBytes(label.c_str()));
  auto f = Encode(label, 32, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[0], 16);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1, f.begin() + 21),
            Units({'D', 'o', 'n', 'n', 0xE9, 'e', 's', ' ', 0x65E5, 0x672C}));
  EXPECT_EQ(f[31], 21);
  // A character outside the basic plane is a surrogate pair, never cut in two.
  f = Encode(std::string(14, 'a') + "\xF0\x9F\x93\x80", 32, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[31], 1 + 2 * 14);
  f = Encode(std::string(13, 'a') + "\xF0\x9F\x93\x80", 32, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[31], 1 + 2 * 15);
  f = Encode("\xE9t\xE9", 32, UDF_FLAG_LABEL_ANSI16);  // not UTF-8: nothing recorded
  EXPECT_EQ(f[31], 0);
}

// A locale of plain ASCII cannot say what the other bytes mean: they are
// taken as UTF-8, as a terminal and the windows give them.
TEST_F(LocaleLabel, AnAsciiLocaleTakesTheLabelAsUtf8) {
  Use("C");
  const std::string label = "Caf\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80";  // "Café€中😀"
  auto f = Encode(label, 128, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[0], 16);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1, f.begin() + 17), Units({'C', 'a', 'f', 0xE9, 0x20AC, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(f[127], 17);
  EXPECT_EQ(CheckLabel(label.c_str()), LabelFault::None);
}

TEST_F(LocaleLabel, WhatCannotBeRecordedWholeIsNamed) {
  struct Case {
    const char* Locale;
    std::string Label;
    LabelFault Fault;
  };
  const Case cases[] = {
      {"C", "\xE9t\xE9", LabelFault::NotText},  // Latin-1 bytes are no UTF-8
      {"C.UTF-8", "\xE9t\xE9", LabelFault::NotText},
      {"C", "\xED\xA0\xBD", LabelFault::NotText},  // a lone surrogate
      {"C", std::string(126, 'A'), LabelFault::None},
      {"C", std::string(127, 'A'), LabelFault::TooLong},
      {"C.UTF-8", [] { std::string s; for (int i = 0; i < 63; ++i) s += "\xC3\xA9"; return s; }(), LabelFault::None},
      {"C.UTF-8", [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }(), LabelFault::TooLong},
      {"C", "", LabelFault::None},
  };
  for (const Case& c : cases) {
    Use(c.Locale);
    EXPECT_EQ(CheckLabel(c.Label.c_str()), c.Fault) << c.Locale << " " << c.Label.size();
  }
}

TEST_F(LocaleLabel, IsCutToTheField) {
  Use("C.UTF-8");
  std::string label;
  for (int i = 0; i < 70; ++i) label += "\xC3\xA9";
  auto f = Encode(label, 32, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[31], 1 + 2 * 15);  // 15 characters fit a 32-byte field
  f = Encode(label, 128, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[127], 1 + 2 * 63);
}

}  // namespace
}  // namespace udf
