// Name translation, the SCSI command sizes and the sector cache's sizing.
#include <gtest/gtest.h>

#include <string>

#include "reader.h"
#include "sector_cache.h"
#include "tree_image.h"

namespace telvorax {
namespace {

// Widens each byte to one char16_t without decoding, so "\xE9" becomes the character 0xE9.
std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w.push_back(char16_t(c));
  return w;
}

// Formats NameCrc as the four upper-case hex digits the name forms append.
std::string Crc(const std::string& recorded) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", NameCrc(reinterpret_cast<const uint8_t*>(recorded.data()), uint32_t(recorded.size())));
  return buf;
}

// Each name is recorded as an 8-bit d-string (ID byte 8, then the bytes), so the expected CRC
// covers that ID byte too.
TEST(Names, LongAndShortForms) {
  struct Case {
    std::string Name;
    std::string Long;   // "#" marks where the CRC digits go
    std::string Short;
  } cases[] = {
      {"report.txt", "report.txt", "REPORT.TXT"},
      {"a:b", "a_b##", "A_B#"},
      {"archive.tar.gz", "archive.tar.gz", "ARCH#.GZ"},
      {std::string(300, 'x'), std::string(250, 'x') + "##", "XXXX#"},
      {"name. . ", "name##", "NAME#"},
      {"caf\xE9.doc", "caf_##.doc", "CAF_#.DOC"},
      {".profile", ".profile", "PROF#"},
  };
  for (const Case& c : cases) {
    std::string recorded = std::string(1, '\x08') + c.Name;
    std::u16string in = Wide(c.Name);
    uint16_t out[kMaxLongName];
    int n = LongForm(reinterpret_cast<const uint16_t*>(in.data()), int(in.size()),
                     reinterpret_cast<const uint8_t*>(recorded.data()), uint32_t(recorded.size()), out, nullptr);
    std::string expected = c.Long;
    // In the long form "##" becomes '#' plus the digits.
    if (size_t k = expected.find("##"); k != std::string::npos) expected.replace(k, 2, "#" + Crc(recorded));
    EXPECT_EQ(testing::Narrow(out, size_t(n)), expected) << c.Name;
    n = ShortForm(reinterpret_cast<const uint16_t*>(in.data()), int(in.size()),
                  reinterpret_cast<const uint8_t*>(recorded.data()), uint32_t(recorded.size()), out, nullptr);
    expected = c.Short;
    // In the short form a single '#' stands for the digits alone; no '#' sign is written there.
    if (size_t k = expected.find('#'); k != std::string::npos) expected.replace(k, 1, Crc(recorded));
    EXPECT_EQ(testing::Narrow(out, size_t(n)), expected) << c.Name;
  }
}

// Six bytes under ID 16 decode to two characters with the lone last byte dropped. ID 3 is refused,
// and case is ignored only when the lengths match.
TEST(Names, DStringsAndComparison) {
  uint16_t out[8];
  const uint8_t odd[] = {16, 0, 'A', 0, 'B', 0};  // a trailing half character
  EXPECT_EQ(DecodeDString(odd, 6, out, 8), 2);
  const uint8_t unknown[] = {3, 'A'};
  EXPECT_EQ(DecodeDString(unknown, 2, out, 8), -1);
  const uint16_t a[] = {'R', 'e', 'p'}, b[] = {'r', 'E', 'P'};
  EXPECT_TRUE(NamesEqual(a, 3, b, 3));
  EXPECT_FALSE(NamesEqual(a, 3, b, 2));
  EXPECT_TRUE(NamesEqual(a, 0, b, 0));
}

// The table pins the sectors per command that SectorsPerCommand derives from each
// DCB_max_xfer_len.
TEST(ScsiRequests, CommandSizesAndSenseCodes) {
  struct Case {
    uint32_t MaxTransfer;
    uint32_t Sectors;
  } cases[] = {{64 * 1024, 32}, {600 * 1024, 44}, {512 * 1024, 255}, {1024, 1}};
  for (const Case& c : cases) {
    DCB dcb{};
    dcb.DCB_max_xfer_len = c.MaxTransfer;
    EXPECT_EQ(SectorsPerCommand(&dcb), c.Sectors) << c.MaxTransfer;
  }
  // NOT READY with the length flag stays NOT READY (key 2).
  uint8_t sense[18] = {0x70, 0, 0x22, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};
  // SenseCode is expected to put the sense key in bits 16 to 19, and the bytes at offsets 12 and
  // 13 (0x04, 0x01) in the low 16 bits.
  int code = SenseCode(sense);
  EXPECT_EQ((code >> 16) & 0x0F, 2);
  EXPECT_EQ(code & 0xFFFF, 0x0401);
}

TEST(SectorCache, SizingByFreePages) {
  vxd::testing::ResetVmm();
  vxd::testing::SetFreePageCount(3000);
  // With 3000 free pages the cache gets 62 blocks; with 71 pages BuildCache gives nothing.
  SectorCache* c = BuildCache(kCacheBlocksWanted, kCacheBlockSize);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->BlockCount, 62u);
  FreeCache(c);
  vxd::testing::SetFreePageCount(71);
  EXPECT_EQ(BuildCache(kCacheBlocksWanted, kCacheBlockSize), nullptr);
  // The data area halves until it can be had; below 24 blocks there is none.
  vxd::testing::SetFreePageCount(65536);
  vxd::testing::FailPagesAfter(1);  // the control area, then one refusal for ever
  EXPECT_EQ(BuildCache(kCacheBlocksWanted, kCacheBlockSize), nullptr);
  // The control area taken before the refusal must be given back, leaving no page blocks in use.
  EXPECT_EQ(vxd::testing::PageBlocksInUse(), 0u);
  // Resetting leaves later tests a fresh VMM with no page limits.
  vxd::testing::ResetVmm();
}

}  // namespace
}  // namespace telvorax
