#include "unicode.h"

#include <gtest/gtest.h>

#include <string>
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
  f = Encode(std::string(31, 'A'), 32, UDF_FLAG_LABEL_8BIT);  // does not fit
  EXPECT_EQ(f, std::vector<uint8_t>(32, 0));
  f = Encode("\xC4\x80", 32, UDF_FLAG_LABEL_8BIT);  // U+0100 needs 16-bit CS0
  EXPECT_EQ(f[0], 16);
  EXPECT_EQ(f[1], 0x01);
  EXPECT_EQ(f[2], 0x00);
  EXPECT_EQ(f[31], 3);
  f = Encode("\xC4", 32, UDF_FLAG_LABEL_8BIT);  // broken sequence
  EXPECT_EQ(f[31], 0);
}

TEST(LabelDstring, EmptyLabelIsAllZeroBytes) {
  EXPECT_EQ(Encode("", 32, UDF_FLAG_LABEL_8BIT), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(Encode("", 128, UDF_FLAG_LABEL_ANSI16), std::vector<uint8_t>(128, 0));
}

TEST(LabelDstring, AnsiLabelsBecomeSixteenBitCs0AndAreCut) {
  std::string label = "Caf\xE9\x80";  // e acute and the euro sign in the ANSI code page
  EXPECT_TRUE(LabelHasHighBytes(label.c_str()));
  auto f = Encode(label, 32, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[0], 16);
  EXPECT_EQ((std::vector<uint8_t>(f.begin() + 1, f.begin() + 11)),
            (std::vector<uint8_t>{0, 'C', 0, 'a', 0, 'f', 0, 0xE9, 0x20, 0xAC}));
  EXPECT_EQ(f[31], 11);
  f = Encode(std::string(20, '\xE9'), 32, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[31], 1 + 2 * 15);  // 15 characters fit a 32-byte field
  f = Encode(std::string(70, '\xE9'), 128, UDF_FLAG_LABEL_ANSI16);
  EXPECT_EQ(f[127], 1 + 2 * 63);
}

}  // namespace
}  // namespace udf
