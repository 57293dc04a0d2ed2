// Profile names, records and the tests derived from several answers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "SCSIDrv.h"
#include "fake_aspi.h"

using drive_test::Check;
using drive_test::FakeAspi;
using drive_test::Good;
using drive_test::Reply;
using drive_test::SentCommand;

namespace {

TEST(ProfileNames, TableAndMissingProfiles) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x08, "CD-ROM"},  {0x09, "CD-R"},       {0x0A, "CD-RW"},      {0x10, "DVD-ROM"},   {0x11, "DVD-R"},
      {0x12, "DVD-RAM"}, {0x13, "DVD-RW"},     {0x14, "DVD-RW"},     {0x15, "DVD-R DL"},  {0x16, "DVD-R DL"},
      {0x1A, "DVD+RW"},  {0x1B, "DVD+R"},      {0x2A, "DVD+RW DL"},  {0x2B, "DVD+R DL"},  {0x40, "BD-ROM"},
      {0x41, "BD-R"},    {0x42, "BD-R"},       {0x43, "BD-RE"},      {0x50, "HD DVD-ROM"}, {0x51, "HD DVD-R"},
      {0x52, "HD DVD-RAM"}, {0x00, ""},        {0x02, ""},           {0x20, ""},          {0x58, ""},
      {0xFF, ""},
  };
  // Unlisted codes must map to an empty string. The table holds 21 names, some shared, such as
  // 0x13 and 0x14 both being DVD-RW.
  for (const auto& c : cases) EXPECT_STREQ(GetProfileName(c.first), c.second) << std::hex << int(c.first);
  EXPECT_EQ(kProfileNameCount, 21u);
}

TEST(Records, DiscAndTrackFieldsSplitAsMmcPlacesThem) {
  DiscInfo d;
  // 0x1E splits as disc status 2 in the low two bits, session state 3 in bits 2 and 3, and
  // erasable in bit 4.
  d.Data[2] = 0x1E;  // erasable, last session complete, disc incomplete
  // Wide fields split across bytes with the high byte five bytes after the low one: byte 9 = 0x12
  // and byte 4 = 0x34 give 0x1234.
  d.Data[4] = 0x34; d.Data[9] = 0x12;
  d.Data[5] = 0x01; d.Data[10] = 0x02;
  d.Data[6] = 0xFF; d.Data[11] = 0x00;
  d.Data[7] = 0x02;
  EXPECT_EQ(d.DiscStatus(), 2);
  EXPECT_EQ(d.LastSessionState(), 3);
  EXPECT_TRUE(d.Erasable());
  EXPECT_EQ(d.Sessions(), 0x1234);
  EXPECT_EQ(d.FirstTrackInLastSession(), 0x0201);
  EXPECT_EQ(d.LastTrackInLastSession(), 0x00FF);
  EXPECT_EQ(d.BackgroundFormatStatus(), 2);
  TrackInfo t;
  // Track number has byte 32 as high and byte 2 as low, giving 0x0105.
  t.Data[2] = 5; t.Data[32] = 1;
  t.Data[6] = 0x40;
  // Bit 0 of byte 7 is the NWA valid flag. Bit 1 is clear, so the last recorded address is not
  // valid.
  t.Data[7] = 0x01;
  SetBE32(t.Data + 8, 1000);
  SetBE32(t.Data + 12, 2000);
  EXPECT_EQ(t.TrackNumber(), 0x0105);
  EXPECT_TRUE(t.Blank());
  EXPECT_TRUE(t.NextWritableValid());
  EXPECT_FALSE(t.LastRecordedValid());
  EXPECT_EQ(t.StartAddress(), 1000u);
  EXPECT_EQ(t.NextWritableAddress(), 2000u);
}

TEST(Records, TimestampWritesFourteenDigitsInsideTheRecord) {
  // The canary right after the record catches any write past its end.
  struct {
    TimestampStructure T;
    uint8_t Canary[4];
  } r;
  std::memset(r.Canary, 0xCC, sizeof(r.Canary));
  SYSTEMTIME st{};
  st.wYear = 2024; st.wMonth = 3; st.wDay = 9; st.wHour = 7; st.wMinute = 5; st.wSecond = 59;
  r.T.SetTime(st);
  // Fourteen digits, year to second, start at offset 8, and the length field in the first two
  // bytes is 20.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.T.Data + 8), 14), "20240309070559");
  EXPECT_EQ(GetBE16(r.T.Data), 20);
  for (uint8_t c : r.Canary) EXPECT_EQ(c, 0xCC);
}

TEST(Records, StructureListNeverReadsPastTheData) {
  uint8_t data[DiscStructureList::kBufferSize] = {};
  SetBE16(data, 0xFFFF);  // a drive claiming far more than it sent
  // The claimed 0xFFFF is ignored past the buffer end, giving one 4-byte entry per slot after the
  // header.
  for (size_t at = 4; at < sizeof(data); at += 4) data[at] = static_cast<uint8_t>(at / 4);
  DiscStructureList list;
  list.Parse(data, sizeof(data));
  EXPECT_EQ(list.Entries().size(), (sizeof(data) - 4) / 4);

  uint8_t small[16] = {};
  // The length counts 2 header bytes, two 4-byte entries and 3 stray bytes, which yield no entry.
  SetBE16(small, 2 + 8 + 3);  // two whole entries and a stray three bytes
  // The first entry is 0xC0 with flags 0xC0, which count as send supported, and length 8. The
  // second is code 0x00 with flags 0x40.
  small[4] = 0xC0; small[5] = 0xC0; SetBE16(small + 6, 8);
  small[8] = 0x00; small[9] = 0x40;
  list.Parse(small, sizeof(small));
  ASSERT_EQ(list.Entries().size(), 2u);
  ASSERT_NE(list.FindDiscStructureEntry(0xC0), nullptr);
  EXPECT_TRUE(list.FindDiscStructureEntry(0xC0)->SendSupported());
  EXPECT_EQ(list.FindDiscStructureEntry(0x23), nullptr);
}

// A small scripted disc: disc information, track information by number and
// the answer of READ TOC.
struct ScriptedDisc {
  DiscInfo Disc;
  std::map<uint32_t, TrackInfo> Tracks;
  Reply Toc = Good(std::vector<uint8_t>(12, 0));
  bool DiscFails = false;

  void Install() {
    // Disc information returns 34 bytes, or 02/3A/00 when DiscFails is set. Track information is
    // looked up by the address in CDB bytes 2 to 5, and unscripted tracks fail 05/24/00. READ TOC
    // returns the configured reply, and anything else succeeds.
    FakeAspi::Get().SetHandler([this](const SentCommand& c) -> Reply {
      switch (c.Opcode()) {
        case 0x51:
          if (DiscFails) return Check(0x02, 0x3A, 0);
          return Good(std::vector<uint8_t>(Disc.Data, Disc.Data + 34));
        case 0x52: {
          auto it = Tracks.find(GetBE32(c.Cdb.data() + 2));
          if (it == Tracks.end()) return Check(0x05, 0x24, 0);
          return Good(std::vector<uint8_t>(it->second.Data, it->second.Data + 48));
        }
        case 0x43:
          return Toc;
        default:
          return Good();
      }
    });
  }
};

// Start goes at offset 8, next writable address at 12 and free blocks at 16. The NWA valid flag is
// bit 0 of byte 7 and the blank flag is 0x40 in byte 6.
TrackInfo Track(uint32_t start, uint32_t nwa, bool nwaValid, uint32_t freeBlocks, bool blank) {
  TrackInfo t;
  SetBE32(t.Data + 8, start);
  SetBE32(t.Data + 12, nwa);
  SetBE32(t.Data + 16, freeBlocks);
  t.Data[7] = nwaValid ? 1 : 0;
  t.Data[6] = blank ? 0x40 : 0;
  return t;
}

TEST(DerivedTests, NeedsClosingTable) {
  struct Case {
    const char* Name;
    uint8_t DiscByte2;
    uint8_t Background;
    bool TocFails;
    std::vector<std::pair<uint32_t, TrackInfo>> Tracks;  // of the last session 1..n
    bool Expected;
  } cases[] = {
      {"empty disc", 0x00, 0, false, {}, false},
      {"background format running", 0x0E, 2, false, {}, true},
      {"complete disc, toc reads", 0x0E, 0, false, {}, false},
      {"complete disc, toc invalid field", 0x0E, 0, true, {}, true},
      {"incomplete session, blank last track", 0x05, 0, false, {{1, Track(0, 0, true, 1000, true)}}, false},
      {"incomplete session, nwa at start", 0x05, 0, false, {{1, Track(50, 50, true, 1000, false)}}, false},
      {"incomplete session, written last track", 0x05, 0, false, {{1, Track(0, 300, true, 700, false)}}, true},
      {"earlier track still open", 0x05, 0, false,
       {{1, Track(0, 100, true, 50, false)}, {2, Track(200, 200, true, 0, true)}}, true},
      {"earlier tracks closed, last blank", 0x05, 0, false,
       {{1, Track(0, 0, false, 0, false)}, {2, Track(200, 200, true, 0, true)}}, false},
  };
  for (auto& c : cases) {
    FakeAspi::Get().Reset();
    ScriptedDisc disc;
    disc.Disc.Data[2] = c.DiscByte2;
    disc.Disc.Data[7] = c.Background;
    // The last session's first track is 1, and its last is the number of scripted tracks, or 1
    // when none are scripted.
    disc.Disc.Data[5] = 1;
    disc.Disc.Data[6] = static_cast<uint8_t>(c.Tracks.empty() ? 1 : c.Tracks.size());
    for (auto& t : c.Tracks) disc.Tracks[t.first] = t.second;
    if (c.TocFails) disc.Toc = Check(0x05, 0x24, 0);
    disc.Install();
    CScsiDrv drive;
    drive.SelectDevice('E');
    EXPECT_EQ(drive.NeedsClosing(), c.Expected) << c.Name;
  }
  FakeAspi::Get().Reset();
  ScriptedDisc gone;
  gone.DiscFails = true;
  gone.Install();
  CScsiDrv drive;
  // The drive has no device selected and disc information reports no medium, which counts as
  // nothing to close.
  EXPECT_FALSE(drive.NeedsClosing());
}

// The write-protect feature answer, the structure list with its 0xC0 entry,
// and the protection status.
struct PwpDrive {
  // The defaults describe a drive whose feature byte has bit 1, whose structure list holds a
  // sendable 0xC0 entry of 8 bytes, and whose status reports unprotected.
  uint8_t FeatureByte = 0x02;
  bool ListHasC0 = true;
  uint8_t C0Flags = 0xC0;
  uint16_t C0Length = 8;
  bool Protected = false;
  std::vector<SentCommand> StatusReads;

  void Install() {
    // GET CONFIGURATION answers feature 0x0004 as current, with the configured byte 12. Structure
    // format 0xFF returns a list with entry 0x00 (flags 0x40, length 2052) and optionally 0xC0.
    // Format 0xC0 is recorded and answered at the requested length, with the protect bit only when
    // byte 4 fits. Anything else fails 05/20/00.
    FakeAspi::Get().SetHandler([this](const SentCommand& c) -> Reply {
      if (c.Opcode() == 0x46) {
        std::vector<uint8_t> d(16, 0);
        d[3] = 12;
        d[9] = 0x04;
        d[10] = 0x01;
        d[12] = FeatureByte;
        return Good(d);
      }
      if (c.Opcode() == 0xAD && c.Cdb[7] == 0xFF) {
        std::vector<uint8_t> d(12, 0);
        SetBE16(d.data(), 10);
        d[4] = 0x00; d[5] = 0x40; SetBE16(d.data() + 6, 2052);
        if (ListHasC0) { d[8] = 0xC0; d[9] = C0Flags; SetBE16(d.data() + 10, C0Length); }
        return Good(d);
      }
      if (c.Opcode() == 0xAD && c.Cdb[7] == 0xC0) {
        StatusReads.push_back(c);
        std::vector<uint8_t> d(c.Length, 0);
        if (Protected && c.Length > 4) d[4] = 0x02;
        return Good(d);
      }
      return Check(0x05, 0x20, 0);
    });
  }
};

TEST(DerivedTests, PwpStateTable) {
  // Traces: BD feature byte 0x08 passes its 0x0A mask and reads 2. DVD+RW with 0x08 fails the 0x02
  // mask and returns 0 before any structure read. A listed length of 200 is still read as 8.
  struct Case {
    const char* Name;
    int (*Reader)(CScsiDrv&);
    uint8_t FeatureByte;
    bool ListHasC0;
    uint8_t C0Flags;
    uint16_t C0Length;
    bool Protected;
    int Expected;
    uint8_t MediaType;
  } cases[] = {
      {"dvd-rw off", ReadPwpStateDvdRw, 0x02, true, 0xC0, 8, false, 1, 0},
      {"dvd-rw on", ReadPwpStateDvdRw, 0x02, true, 0xC0, 8, true, 2, 0},
      {"dvd+rw without the feature bit", ReadPwpStateDvdPlusRw, 0x08, true, 0xC0, 8, true, 0, 0},
      {"bd with bit 3 only", ReadPwpStateBd, 0x08, true, 0xC0, 8, true, 2, 1},
      {"bd with neither bit", ReadPwpStateBd, 0x01, true, 0xC0, 8, true, 0, 1},
      {"no 0xC0 entry", ReadPwpStateDvdRam, 0x02, false, 0xC0, 8, true, 0, 0},
      {"0xC0 readable but not sendable", ReadPwpStateDvdRam, 0x02, true, 0x40, 8, true, 0, 0},
      {"0xC0 listed longer than 8", ReadPwpStateDvdRw, 0x02, true, 0xC0, 200, true, 2, 0},
  };
  for (const auto& c : cases) {
    FakeAspi::Get().Reset();
    PwpDrive d;
    d.FeatureByte = c.FeatureByte;
    d.ListHasC0 = c.ListHasC0;
    d.C0Flags = c.C0Flags;
    d.C0Length = c.C0Length;
    d.Protected = c.Protected;
    d.Install();
    CScsiDrv drive;
    drive.SelectDevice('E');
    EXPECT_EQ(c.Reader(drive), c.Expected) << c.Name;
    // The status read, when it is made, must ask for at most 8 bytes and carry the media type in
    // CDB byte 1.
    if (!d.StatusReads.empty()) {
      EXPECT_LE(d.StatusReads[0].Length, 8u) << c.Name;
      EXPECT_EQ(d.StatusReads[0].Cdb[1], c.MediaType) << c.Name;
    }
  }
}

TEST(DerivedTests, FeatureAndModePageQueries) {
  FakeAspi::Get().Reset();
  std::vector<uint8_t> feature(16, 0);
  // The feature vector is captured by reference, so edits between calls change the next answer.
  FakeAspi::Get().SetHandler([&](const SentCommand& c) -> Reply {
    if (c.Opcode() == 0x46) return Good(feature);
    if (c.Opcode() == 0x5A) {
      std::vector<uint8_t> page(64, 0);
      page[8] = 0x1D;
      page[12] = 0x01;
      return Good(page);
    }
    if (c.Opcode() == 0xAD) {
      std::vector<uint8_t> s(8, 0);
      s[4] = 0x02;
      return Good(s);
    }
    return Good();
  });
  CScsiDrv drive;
  feature[3] = 4;  // header only: the feature is absent
  EXPECT_FALSE(drive.HasFeature(0x38));
  EXPECT_FALSE(drive.IsFeatureCurrent(0x38));
  // With a descriptor present, HasFeature is expected true even while bytes 8 and 9 still hold
  // code 0.
  feature[3] = 12;
  EXPECT_TRUE(drive.HasFeature(0x38));
  feature[9] = 0x38;
  EXPECT_FALSE(drive.IsFeatureCurrent(0x38));  // listed, not current
  feature[10] = 1;
  EXPECT_TRUE(drive.IsFeatureCurrent(0x38));
  EXPECT_FALSE(drive.IsFeatureCurrent(0x23));  // the drive answered with another feature
  feature[10] = 0;
  feature[9] = 0x28;
  EXPECT_FALSE(drive.IsMrwCurrent());
  feature[10] = 1;
  EXPECT_TRUE(drive.IsMrwCurrent());
  // Feature 0x04 with byte 12 = 0x02 allows the protect feature only while its current bit in byte
  // 10 is also set.
  feature[9] = 0x04;
  feature[12] = 0x02;
  EXPECT_TRUE(drive.CanUsePwp());
  feature[10] = 0;
  EXPECT_FALSE(drive.CanUsePwp());
  // The mode answer puts page code 0x1D at byte 8 after the 8-byte header, so byte 12 is page byte
  // 4 with bit 0 set. The status answer has 0x02 in byte 4.
  EXPECT_TRUE(drive.IsSwppSet());
  EXPECT_TRUE(drive.IsDvdRamPwpSet());
}

TEST(DerivedTests, BdFormatsOfferedOnlyByAWholeFormattableFeature) {
  struct {
    const char* Name;
    uint8_t Code, DataLength, BdBits;
    bool Offered;
  } cases[] = {
      {"BD formats", 0x23, 16, 0x02, true},
      {"no BD format bit", 0x23, 16, 0x00, false},
      {"descriptor without the BD bytes", 0x23, 8, 0x0F, false},
      {"another feature", 0x24, 16, 0x0F, false},
  };
  FakeAspi::Get().Reset();
  std::vector<uint8_t> answer;
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(answer); });
  CScsiDrv drive;
  for (const auto& c : cases) {
    // Each case rewrites the 20-byte answer: data length at byte 3, feature code at byte 9 and BD
    // bits at byte 12. A data length of 8 ends the descriptor before byte 12.
    answer.assign(20, 0);
    answer[3] = c.DataLength;
    answer[9] = c.Code;
    answer[12] = c.BdBits;  // left over where the drive's data ends short
    FeatureResponse20 formattable;
    EXPECT_EQ(drive.OffersBdFormats(formattable), c.Offered) << c.Name;
  }
}

}  // namespace
