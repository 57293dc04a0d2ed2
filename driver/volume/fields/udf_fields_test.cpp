// UDF field primitives: identifiers, timestamps, rounding, tags and CRCs.
#include <gtest/gtest.h>

#include <array>

#include "udf_fields.h"

namespace {

class UdfFieldsTest : public ::testing::Test {
 protected:
  // The table is built once for the suite with the polynomial 0x1021, the same one the bit-by-bit
  // CRC in CrcsAndTagChecksums works with, so every test that checks a CRC relies on it.
  static void SetUpTestSuite() { UdfBuildCrcTable(0x1021); }
};

// Builds a 32-byte entity identifier. The identifier text starts at byte 1 with no terminator and
// the rest left zero. The revision is stored low byte first at 24 and 25, and the two bytes after
// it are set from b26 and b27.
std::array<UCHAR, 32> EntityId(const char* id, USHORT revision = 0, UCHAR b26 = 0, UCHAR b27 = 0) {
  std::array<UCHAR, 32> e{};
  e[0] = 0x55;  // flags are never compared
  std::memcpy(&e[1], id, std::strlen(id));
  e[24] = static_cast<UCHAR>(revision);
  e[25] = static_cast<UCHAR>(revision >> 8);
  e[26] = b26;
  e[27] = b27;
  return e;
}

TEST_F(UdfFieldsTest, EntityIdentifiersMatchWholeAndWithinTheRevisionRange) {
  STRING sparable = RTL_CONSTANT_STRING("*UDF Sparable Partition");
  // The revision range is inclusive at both ends: 0x0102 falls below 0x0150 and 0x0261 lies one
  // past 0x0260, so only the middle two identifiers match.
  EXPECT_FALSE(UdfMatchUdfEntityId(EntityId("*UDF Sparable Partition", 0x0102).data(), &sparable, 0x0150, 0x0260));
  EXPECT_TRUE(UdfMatchUdfEntityId(EntityId("*UDF Sparable Partition", 0x0150).data(), &sparable, 0x0150, 0x0260));
  EXPECT_TRUE(UdfMatchUdfEntityId(EntityId("*UDF Sparable Partition", 0x0260).data(), &sparable, 0x0150, 0x0260));
  EXPECT_FALSE(UdfMatchUdfEntityId(EntityId("*UDF Sparable Partition", 0x0261).data(), &sparable, 0x0150, 0x0260));
  STRING nsr = RTL_CONSTANT_STRING("+NSR02");
  EXPECT_TRUE(UdfMatchEntityId(EntityId("+NSR02").data(), &nsr));
  // The match covers the whole identifier: "+NSR023" shares the six bytes of "+NSR02" but has a
  // seventh non-zero byte, so it is refused.
  EXPECT_FALSE(UdfMatchEntityId(EntityId("+NSR023").data(), &nsr));
  EXPECT_FALSE(UdfMatchEntityId(EntityId("+NSR03").data(), &nsr));
  STRING vat = RTL_CONSTANT_STRING("*UDF Virtual Alloc Tbl");
  auto e = EntityId("*UDF Virtual Alloc Tbl", 0x0150, 6, 0);
  // Each of the last two arguments is compared with byte 26 or 27 unless it is 0xFF, which accepts
  // any value. So (6, 0) and (0xFF, 0xFF) match, while 5 fails on byte 26 and 1 fails on byte 27.
  EXPECT_TRUE(UdfMatchDomainEntityId(e.data(), &vat, 0x0150, 0x0150, 0xFF, 0xFF));
  EXPECT_TRUE(UdfMatchDomainEntityId(e.data(), &vat, 0x0150, 0x0150, 6, 0));
  EXPECT_FALSE(UdfMatchDomainEntityId(e.data(), &vat, 0x0150, 0x0150, 5, 0xFF));
  EXPECT_FALSE(UdfMatchDomainEntityId(e.data(), &vat, 0x0150, 0x0150, 0xFF, 1));
}

TEST_F(UdfFieldsTest, CharacterSetsMatchTypeAndLeadingInformation) {
  std::array<UCHAR, 64> cs{};
  std::memcpy(&cs[1], "OSTA Compressed Unicode", 23);
  cs[40] = 'x';  // bytes past the string are not looked at
  STRING osta = RTL_CONSTANT_STRING("OSTA Compressed Unicode");
  // Byte 0 holds the character set type, here zero, and the information string starts at byte 1. A
  // type of 1 fails even though the text matches.
  EXPECT_TRUE(UdfMatchCharspec(cs.data(), &osta, 0));
  EXPECT_FALSE(UdfMatchCharspec(cs.data(), &osta, 1));
}

// Turns calendar fields into an NT time in 100-nanosecond units. The last TIME_FIELDS member is
// the weekday, left at zero, and a date the conversion refuses fails the test.
LARGE_INTEGER Nt(CSHORT y, CSHORT mo, CSHORT d, CSHORT h, CSHORT mi, CSHORT s, CSHORT ms) {
  TIME_FIELDS f{y, mo, d, h, mi, s, ms, 0};
  LARGE_INTEGER t;
  EXPECT_TRUE(RtlTimeFieldsToTime(&f, &t));
  return t;
}

// Lays out the first seven bytes of a 12-byte timestamp: the type-and-zone word and the year, each
// low byte first, then month, day and hour. Minutes and finer fields stay zero.
std::array<UCHAR, 12> Stamp(USHORT typeAndZone, USHORT year, UCHAR month, UCHAR day, UCHAR hour) {
  return {static_cast<UCHAR>(typeAndZone), static_cast<UCHAR>(typeAndZone >> 8), static_cast<UCHAR>(year),
          static_cast<UCHAR>(year >> 8), month, day, hour, 0, 0, 0, 0, 0};
}

TEST_F(UdfFieldsTest, TimestampsConvertBothWays) {
  std::array<UCHAR, 12> ts;
  UdfMakeTimestamp(nullptr, Nt(2024, 2, 29, 23, 59, 58, 999), ts.data());
  // 2024 is 0x07E8, stored low byte first. The 999 ms split into 99 centiseconds, 90 hundreds of
  // microseconds and 0 microseconds, and reading them back gives the same NT time exactly.
  EXPECT_EQ((std::array<UCHAR, 12>{0x01, 0x08, 0xE8, 0x07, 2, 29, 23, 59, 58, 99, 90, 0}), ts);
  LARGE_INTEGER back;
  UdfTimestampToNt(nullptr, ts.data(), &back);
  EXPECT_EQ(Nt(2024, 2, 29, 23, 59, 58, 999).QuadPart, back.QuadPart);

  UdfMakeTimestamp(nullptr, MakeLargeInteger(0), ts.data());
  EXPECT_EQ((std::array<UCHAR, 12>{}), ts);
  UdfTimestampToNt(nullptr, ts.data(), &back);
  EXPECT_EQ(0, back.QuadPart) << "year 0 is refused";

  LARGE_INTEGER noon = Nt(2005, 6, 1, 12, 0, 0, 0);
  struct Row {
    USHORT TypeAndZone;
    LONGLONG Expected;
  };
  // The top four bits of the word are the type and the low twelve the zone in minutes. With type 1
  // and zone 60 (0x103C), 12:00 local is one hour earlier in UTC, which is 36,000,000,000 units of
  // 100 ns. Type 0 leaves the recorded time as it is. Type 2 and a zone of 1441 minutes are
  // refused and give zero.
  for (Row r : {Row{0x1801, noon.QuadPart}, Row{0x103C, noon.QuadPart - 36000000000LL},
                Row{0x003C, noon.QuadPart}, Row{0x2000, 0}, Row{0x1000 | 1441, 0}}) {
    auto s = Stamp(r.TypeAndZone, 2005, 6, 1, 12);
    UdfTimestampToNt(nullptr, s.data(), &back);
    EXPECT_EQ(r.Expected, back.QuadPart) << std::hex << r.TypeAndZone;
  }
}

TEST_F(UdfFieldsTest, RoundingLogarithmAndReversal) {
  VolumeControlBlock vcb{};
  for (ULONG sector : {512u, 2048u}) {
    vcb.SectorSize = sector;
    // The result rounds up to whole 4096-byte pages whatever the sector size: 512 fills one page
    // and 4097 needs two.
    EXPECT_EQ(4096u, UdfRoundToPages(&vcb, 512));
    EXPECT_EQ(8192u, UdfRoundToPages(&vcb, 4097));
  }
  EXPECT_EQ(11u, UdfLog2(2048));
  // The result is the floor of the base-2 logarithm, with 0 and 1 both giving 0, so 0x80000001
  // gives 31.
  EXPECT_EQ(0u, UdfLog2(0));
  EXPECT_EQ(0u, UdfLog2(1));
  EXPECT_EQ(31u, UdfLog2(0x80000001));
  UCHAR source[4] = {0x00, 0x01, 0x86, 0xA0};
  UCHAR destination[8];
  std::memset(destination, 0xEE, sizeof destination);
  // The four source bytes hold 100000 (0x000186A0) most significant first. They come out reversed,
  // and the other four destination bytes are zeroed, replacing the 0xEE fill.
  UdfCopyReversed(source, 4, destination, 8);
  EXPECT_EQ((std::array<UCHAR, 8>{0xA0, 0x86, 0x01, 0x00, 0, 0, 0, 0}),
            (std::array<UCHAR, 8>{destination[0], destination[1], destination[2], destination[3], destination[4],
                                  destination[5], destination[6], destination[7]}));
}

TEST_F(UdfFieldsTest, CrcsAndTagChecksums) {
  const char* check = "123456789";
  // With a starting value of zero, the nine ASCII digits give 0x31C3, the same result as the
  // bit-by-bit loop below.
  EXPECT_EQ(0x31C3, UdfCrc16(reinterpret_cast<const UCHAR*>(check), 9));
  // Every length up to a few blocks of eight, from every alignment, against
  // the CRC worked bit by bit.
  std::array<UCHAR, 80> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UCHAR>(i * 37 + 11);
  // Zero-length runs are included, and so are runs that start at each of the first eight offsets,
  // so a table-driven loop that works in blocks of eight is checked at every remainder and
  // alignment.
  for (ULONG from = 0; from < 8; ++from)
    for (ULONG count = 0; from + count <= bytes.size(); ++count) {
      ULONG crc = 0;
      for (ULONG i = 0; i < count; ++i) {
        crc ^= ULONG(bytes[from + i]) << 8;
        // The shift is most significant bit first. A set top bit shifts out and the polynomial is
        // XORed in, and USHORT(crc) drops the bits above 16.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
      }
      ASSERT_EQ(USHORT(crc), UdfCrc16(bytes.data() + from, count)) << from << "+" << count;
    }
  const WCHAR units[] = {u'1', u'2'};
  const UCHAR bigEndian[] = {0, '1', 0, '2'};
  // Each UTF-16 unit counts as two bytes, high byte first, so {'1','2'} has the CRC of the bytes
  // 0, '1', 0, '2'. No units gives 0.
  EXPECT_EQ(UdfCrc16(bigEndian, 4), UdfCrc16Unicode(units, 2));
  EXPECT_EQ(0, UdfCrc16Unicode(units, 0));

  std::array<UCHAR, 64> d{};
  d[0] = 1;     // identifier
  d[2] = 2;     // version
  d[10] = 48;   // CRC length: the 48 bytes after the tag
  d[12] = 0x20;  // location
  for (int i = 16; i < 64; ++i) d[i] = static_cast<UCHAR>(i);
  ASSERT_TRUE(UdfSetDescriptorCrc(d.data()));
  // The CRC of the 48 bytes after the 16-byte tag is stored at bytes 8 and 9, low byte first.
  EXPECT_EQ(UdfCrc16(d.data() + 16, 48), d[8] | d[9] << 8);
  UdfSetTagChecksum(d.data());
  // The checksum at byte 4 is the byte sum, modulo 256, of the other fifteen tag bytes, so it has
  // to be set after the CRC and every other tag field.
  UCHAR sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<UCHAR>(sum + d[i]);
  EXPECT_EQ(sum, d[4]);
  // 0x07F1 is 2033. The call returns FALSE and the comparison with before shows that no tag byte,
  // checksum or CRC changed.
  d[10] = 0xF1;  // 2033: too long, the tag is left alone
  d[11] = 0x07;
  auto before = d;
  EXPECT_FALSE(UdfSetDescriptorCrc(d.data()));
  EXPECT_EQ(before, d);
}

TEST_F(UdfFieldsTest, VolumeSerialIsTheLaneSumOfTheFileSetDescriptor) {
  std::array<UCHAR, 512> fsd;
  fsd.fill(1);
  UCHAR serial[4];
  // The 512 bytes are summed into four byte lanes by position modulo 4, so each lane adds 128
  // ones, which is 0x80.
  EXPECT_EQ(0x80808080u, UdfSetVolumeSerial(nullptr, serial, fsd.data()));
  fsd[1] = 3;
  fsd[510] = 0;
  // Byte 1 adds two more to lane 1, giving 0x82, and byte 510 (lane 2) loses one, giving 0x7F. The
  // serial is stored with lane 0 first, which is 0x807F8280 read low byte first.
  EXPECT_EQ(0x807F8280u, UdfSetVolumeSerial(nullptr, serial, fsd.data()));
  EXPECT_EQ((std::array<UCHAR, 4>{0x80, 0x82, 0x7F, 0x80}),
            (std::array<UCHAR, 4>{serial[0], serial[1], serial[2], serial[3]}));
}

}  // namespace
