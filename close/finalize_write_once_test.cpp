// Finalizing write-once discs on the emulated drive: the padding of the last
// track block for block, the session each profile ends in, the final close,
// the reserved-track fill and the bound on a drive that never gets ready.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "close_test_support.h"
#include "command_recorder.h"
#include "disc_finalizer.h"
#include "ostrel/clock.h"
#include "udfcheck.h"

namespace close_test {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A descriptor tag as an outside reader checks it: checksum and CRC.
bool TagIsSound(const std::vector<uint8_t>& s) {
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + s[i]);
  const uint16_t length = Le16(&s[10]);
  return sum == s[4] && length <= 2032 && udfcheck::Crc16Ccitt(s.data() + 16, length) == Le16(&s[8]);
}

class FinalizeTest : public CloseFixture {
 protected:
  void SetUp() override {
    CloseFixture::SetUp();
    ClearRecordedCommands();
  }
  ostrel::VirtualClockScope clock_{true};

  // A disc of `profile` whose first track holds the volume's first 300
  // sectors (with or without the anchor at 256) and, when `reserve` is not
  // 0, a second track from `reserve` with `lastWritten` sectors, the VAT ICB
  // last; with `reserve` 0 the VAT ICB ends the first track at `lastWritten`.
  void LayDisc(uint16_t profile, uint32_t capacity, uint32_t reserve, uint32_t lastWritten, bool anchor) {
    MakeDrive('E', "bd", -1);
    InsertDisc('E', profile, "blank", capacity);
    drive_.InitAspi();
    drive_.SelectDevice('E');
    auto volume = BuildVatVolume(0, 3000, 2);
    anchor_ = volume.at(256);
    vat_ = volume.rbegin()->second;
    ASSERT_TRUE(IsVatIcb(vat_.data()));
    if (reserve != 0) {
      ASSERT_EQ(drive_.ReserveTrack(reserve, false), 0u);
    }
    std::map<uint32_t, std::vector<uint8_t>> first;
    first[reserve != 0 ? 299 : lastWritten - 1] = {};
    if (anchor) first[256] = anchor_;
    if (reserve == 0) first[lastWritten - 1] = VatAt(lastWritten - 1);
    for (auto& [lba, bytes] : first) {
      if (bytes.empty()) bytes.assign(kSectorBytes, 0);
    }
    WriteSequential('E', 0, first);
    if (reserve != 0) {
      std::map<uint32_t, std::vector<uint8_t>> second;
      second[reserve + lastWritten - 1] = VatAt(reserve + lastWritten - 1);
      // No flush: the last track's next writable address follows its data.
      WriteSequential('E', reserve, second, false);
    }
  }
  // The VAT ICB as written at `lba`, recorded there under block lba - 7.
  std::vector<uint8_t> VatAt(uint32_t lba) {
    std::vector<uint8_t> s = vat_;
    FinishTag(crc_, s.data(), lba - 7);
    return s;
  }

  std::vector<uint8_t> anchor_, vat_;
};

// Reads the padding from `first` on: leading anchors, VAT ICB copies,
// trailing anchors, checking each copy's tag.
struct PaddingSeen {
  uint32_t LeadingAnchors = 0, VatCopies = 0, TrailingAnchors = 0;
  bool operator==(const PaddingSeen&) const = default;
};
PaddingSeen ReadPadding(char letter, uint32_t first, uint32_t count) {
  PaddingSeen seen;
  for (uint32_t lba = first; lba < first + count; ++lba) {
    auto s = CloseFixture::ReadBlock(letter, lba);
    EXPECT_TRUE(TagIsSound(s)) << "sector " << lba;
    if (udf::TagIdentifierOf(s.data()) == udf::TAG_ANCHOR) {
      EXPECT_EQ(udf::TagLocationOf(s.data()), lba) << "anchor at " << lba;
      (seen.VatCopies == 0 ? seen.LeadingAnchors : seen.TrailingAnchors)++;
    } else {
      EXPECT_TRUE(IsVatIcb(s.data())) << "sector " << lba;
      EXPECT_EQ(udf::TagLocationOf(s.data()), lba - 7) << "VAT copy at " << lba;
      EXPECT_EQ(seen.TrailingAnchors, 0u) << "VAT copy after the closing anchors at " << lba;
      seen.VatCopies++;
    }
  }
  return seen;
}

TEST_F(FinalizeTest, PaddingTable) {
  struct Case {
    const char* name;
    uint16_t profile;
    uint32_t capacity, reserve, lastWritten;
    bool anchor;
    PaddingSeen expected;
  } cases[] = {
      {"10 written, anchor", 0x11, 8192, 1024, 10, true, {90, 198, 2}},
      {"10 written, no anchor", 0x11, 8192, 1024, 10, false, {0, 290, 0}},
      {"300 or more written, anchor", 0x11, 8192, 0, 320, true, {57, 198, 2}},
      {"CD-R, 10 written", 0x09, 8192, 1024, 10, true, {90, 198, 2}},
      {"BD-R, 10 written", 0x41, 8192, 1024, 10, true, {90, 198, 2}},
      // 204 sectors would be wanted, but the track has room for 160.
      {"capped at the free blocks", 0x1B, 4096, 3840, 96, true, {0, 158, 2}},
      {"no free block", 0x1B, 4096, 4000, 96, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayDisc(c.profile, c.capacity, c.reserve, c.lastWritten, c.anchor);
    DiscInfo disc;
    ASSERT_EQ(drive_.ReadDiscInfo(disc), 0u);
    TrackInfo before;
    ASSERT_EQ(drive_.ReadTrackInfo(disc.LastTrackInLastSession(), before, 1), 0u);
    CDiscFinalizer finalizer(drive_, crc_, "");
    EXPECT_EQ(finalizer.PadLastTrack(disc, static_cast<uint8_t>(c.profile)), 0u);
    const uint32_t count = c.expected.LeadingAnchors + c.expected.VatCopies + c.expected.TrailingAnchors;
    EXPECT_EQ(ReadPadding('E', before.NextWritableAddress(), count), c.expected);
    TrackInfo after;
    ASSERT_EQ(drive_.ReadTrackInfo(disc.LastTrackInLastSession(), after, 1), 0u);
    EXPECT_EQ(after.LastRecordedAddress(), count ? before.NextWritableAddress() + count - 1 : before.LastRecordedAddress());
  }
}

// A disc as the format leaves it, closed: every track and the session are
// closed, the disc stays appendable, and the volume passes the checker with
// the anchors at N - 256 and N.
TEST_F(FinalizeTest, EachProfileEndsWithAClosedSessionAndACheckedVolume) {
  struct Case {
    uint16_t profile;
    uint32_t capacity;
  } cases[] = {{0x09, 40000}, {0x11, 40000}, {0x15, 40000}, {0x1B, 40000}, {0x2B, 40000}, {0x41, 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "profile 0x" << std::hex << c.profile);
    MakeDrive('E', "bd", -1);
    InsertDisc('E', c.profile, "blank", c.capacity);
    FormatWriteOnce('E', c.profile, c.capacity);
    ASSERT_EQ(udf::TagIdentifierOf(ReadBlock('E', 256).data()), udf::TAG_ANCHOR);

    CDiscFinalizer finalizer(drive_, crc_, "");
    EXPECT_EQ(finalizer.FinalizeWriteOnceDisc(static_cast<uint8_t>(c.profile)), 0u);

    const mmc::DiscState disc = Disc('E');
    EXPECT_EQ(disc.Status, mmc::DiscStatus::Incomplete) << "room for a next session";
    EXPECT_EQ(disc.SessionCount, 2u);
    uint32_t end = 0;
    for (const auto& t : disc.Tracks) {
      if (t.Session != 1) continue;
      EXPECT_TRUE(t.Closed) << "track " << t.Number;
      end = std::max<uint32_t>(end, static_cast<uint32_t>(t.Lra));
    }
    EXPECT_EQ(udf::TagIdentifierOf(ReadBlock('E', end).data()), udf::TAG_ANCHOR);
    EXPECT_EQ(udf::TagIdentifierOf(ReadBlock('E', end - 256).data()), udf::TAG_ANCHOR);
    EXPECT_TRUE(IsVatIcb(ReadBlock('E', end - 2).data()));

    udfcheck::CheckOptions options;
    options.VatBlock = end - 2;
    const udfcheck::CheckResult check = udfcheck::CheckUdfImage(ImagePath('E'), options);
    EXPECT_TRUE(check.Ok()) << check.Summary();
    EXPECT_EQ(check.LogicalVolumeIdentifier, "CLOSETEST");
  }
}

// Fewer than 512 free blocks in the last track: the disc is closed for good,
// by multi-session 01 on DVD-R and by close function 5 on DVD+R.
TEST_F(FinalizeTest, FewFreeBlocksCloseTheDiscForGood) {
  for (uint16_t profile : {0x11, 0x1B}) {
    SCOPED_TRACE(profile);
    LayDisc(profile, 4096, 3840, 96, true);
    ClearRecordedCommands();
    CDiscFinalizer finalizer(drive_, crc_, "");
    EXPECT_EQ(finalizer.FinalizeWriteOnceDisc(static_cast<uint8_t>(profile)), 0u);
    EXPECT_EQ(Disc('E').Status, mmc::DiscStatus::Complete);
    bool finalClose = false;
    uint8_t multiSession = 0xFF;
    for (const auto& c : RecordedCommands()) {
      if (c.Cdb[0] == 0x55 && c.DataOut.size() > 11) multiSession = c.DataOut[8 + 3] >> 6;
      if (c.Cdb[0] == 0x5B && (c.Cdb[2] & 7) == 5) finalClose = true;
      if (c.Cdb[0] == 0x5B && (c.Cdb[2] & 7) == 2) {
        EXPECT_EQ(profile, 0x11);
        EXPECT_EQ(multiSession, 1) << "the page sent before the session close";
      }
    }
    EXPECT_EQ(finalClose, profile == 0x1B);
  }
}

TEST_F(FinalizeTest, ReservedBlankTrackGetsTheBridgeImageUpToItsEnd) {
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x11, "blank", 8192);
  drive_.InitAspi();
  drive_.SelectDevice('E');
  ASSERT_EQ(drive_.ReserveTrack(512, false), 0u);
  std::map<uint32_t, std::vector<uint8_t>> second;
  second[512].assign(kSectorBytes, 0x5A);
  second[515].assign(kSectorBytes, 0);
  WriteSequential('E', 512, second);

  // An image of 600 sectors, each filled with its number's low byte.
  const std::string image = std::string(std::getenv("OSTREL_ROOT")) + "/iso1";
  FILE* f = std::fopen(image.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> sector(kSectorBytes);
  for (int i = 0; i < 600; ++i) {
    std::fill(sector.begin(), sector.end(), static_cast<uint8_t>(i));
    std::fwrite(sector.data(), 1, sector.size(), f);
  }
  std::fclose(f);

  CDiscFinalizer finalizer(drive_, crc_, image);
  EXPECT_EQ(finalizer.FillReservedTrack(0x11, 1), 0u) << "the image stops at the track's end";
  EXPECT_EQ(ReadBlock('E', 0)[0], 0);
  EXPECT_EQ(ReadBlock('E', 255)[100], 255);
  EXPECT_EQ(ReadBlock('E', 256)[7], 0x5A) << "the sector read from 512";
  EXPECT_EQ(ReadBlock('E', 257)[7], 1);
  EXPECT_EQ(ReadBlock('E', 511)[7], 255);
  EXPECT_TRUE(Disc('E').Tracks[0].Closed);
  EXPECT_EQ(ReadBlock('E', 512)[7], 0x5A) << "the next track is untouched";

  CDiscFinalizer withoutImage(drive_, crc_, image + ".missing");
  EXPECT_EQ(withoutImage.FillReservedTrack(0x11, 2), kFinalizeOwnFailure);
}

// A drive that never gets ready: the session close gives up after its bound
// with the drive's answer instead of waiting for ever.
TEST_F(FinalizeTest, NeverReadyDriveEndsTheWait) {
  LayDisc(0x11, 8192, 1024, 10, true);
  TrackInfo last;
  ASSERT_EQ(drive_.ReadTrackInfo(2, last, 1), 0u);
  mmc::Fault fault;
  fault.Opcode = 0x00;
  fault.Remaining = -1;
  fault.Key = 2, fault.Asc = 4, fault.Ascq = 1;
  AddFault('E', fault);
  CDiscFinalizer finalizer(drive_, crc_, "");
  const DWORD code = finalizer.CloseLastSession(0x11, last);
  EXPECT_EQ(AdditionalSenseCode(code), kAscNotReady);
  EXPECT_EQ(RecordedCommands(0x00).size(), static_cast<size_t>(kNotReadyAttempts));
  EXPECT_TRUE(RecordedCommands(0x5B).empty()) << "nothing closed on a drive that is not ready";
}

}  // namespace
}  // namespace close_test
