// Closing a DVD-R DL recorded by layer jump on the emulated drive: the track
// tails block for block, the remapped anchor points, the first track of a
// session whose data lies in a later track, a tail that is no multiple of 16
// and a disc without a VAT ICB.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "close_test_support.h"
#include "command_recorder.h"
#include "disc_finalizer.h"
#include "drive/big_endian.h"
#include "ostrel/clock.h"

namespace close_test {
namespace {

class LayerJumpTest : public CloseFixture {
 protected:
  ostrel::VirtualClockScope clock_{true};

  // A blank DVD-R DL switched to layer-jump recording, the volume written
  // into its first track; with `reserveAt`, a second track from there holds
  // the VAT ICB (10 sectors).
  void LayDisc(uint32_t capacity, uint32_t reserveAt = 0, bool withVat = true) {
    ClearRecordedCommands();
    MakeDrive('E', "dvd-r-dl", -1);
    InsertDisc('E', 0x15, "blank", capacity);
    drive_.InitAspi();
    drive_.SelectDevice('E');
    ModePageBuffer page;
    ASSERT_EQ(drive_.ModeSense(0x05, page), 0u);
    page.Page()[2] = static_cast<uint8_t>((page.Page()[2] & 0xF0) | 4);
    page.Page()[5] = 16;
    SetBE32(page.Page() + 10, 16);
    ASSERT_EQ(drive_.ModeSelect(page), 0u);
    ASSERT_EQ(Disc('E').Profile, 0x16);
    layer0_ = Disc('E').Layer0Capacity;

    auto volume = BuildVatVolume(0, 3000, 2);
    auto vat = *volume.rbegin();
    if (reserveAt != 0 || !withVat) volume.erase(vat.first);
    if (!withVat) volume[vat.first].assign(kSectorBytes, 0);
    if (reserveAt != 0) {
      ASSERT_EQ(drive_.ReserveTrack(reserveAt, true), 0u);
    }
    WriteSequential('E', 0, volume);
    vatSector_ = vat.first;
    if (reserveAt != 0) {
      vatSector_ = reserveAt + 9;
      std::vector<uint8_t> moved = vat.second;
      FinishTag(crc_, moved.data(), udf::TagLocationOf(vat.second.data()));
      WriteSequential('E', reserveAt, {{vatSector_, moved}});
    }
    vatOffset_ = vatSector_ - udf::TagLocationOf(vat.second.data());
  }

  // The last 256 sectors ending at `end`: anchors, VAT copies (or zeros),
  // anchors, 16 + 224 + 16.
  void ExpectTail(uint32_t end, bool withVat) {
    for (uint32_t lba = end - 255; lba <= end; ++lba) {
      auto s = ReadBlock('E', lba);
      const uint32_t i = lba - (end - 255);
      if (i < 16 || i >= 240) {
        ASSERT_EQ(udf::TagIdentifierOf(s.data()), udf::TAG_ANCHOR) << lba;
        ASSERT_EQ(udf::TagLocationOf(s.data()), lba);
      } else if (withVat) {
        ASSERT_TRUE(IsVatIcb(s.data())) << lba;
        ASSERT_EQ(udf::TagLocationOf(s.data()), lba - vatOffset_);
      } else {
        ASSERT_EQ(s, std::vector<uint8_t>(kSectorBytes, 0)) << lba;
      }
    }
  }

  // The anchor points sent with SEND DISC STRUCTURE 0x24, in order.
  static std::vector<std::pair<uint16_t, uint32_t>> AnchorPointsSent() {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (const auto& c : RecordedCommands(0xBF)) {
      if (c.Cdb[7] == 0x24 && c.DataOut.size() >= 12) out.emplace_back(GetBE16(&c.DataOut[4]), GetBE32(&c.DataOut[8]));
    }
    return out;
  }

  uint32_t layer0_ = 0, vatSector_ = 0, vatOffset_ = 0;
};

TEST_F(LayerJumpTest, DataTrackIsFilledAcrossTheLayersAndEndsInAnchorsAndVatCopies) {
  LayDisc(40000);
  CDiscFinalizer finalizer(drive_, crc_, "");
  int missing = 0;
  finalizer.OnVatMissing = [&] { ++missing; };
  EXPECT_EQ(finalizer.CloseLayerJumpDisc(), 0u);
  EXPECT_EQ(missing, 0);
  ExpectTail(39999, true);
  EXPECT_EQ(AnchorPointsSent(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 39744}, {4, 39984}}));
  const mmc::DiscState disc = Disc('E');
  EXPECT_EQ(disc.RemappedAnchor3, 39744u);
  EXPECT_EQ(disc.RemappedAnchor4, 39984u);
  EXPECT_TRUE(disc.Tracks[0].Closed);
  EXPECT_TRUE(disc.LastSessionClosed || disc.Status == mmc::DiscStatus::Complete);
  EXPECT_EQ(ReadBlock('E', layer0_ - 1), std::vector<uint8_t>(kSectorBytes, 0)) << "layer 0 filled with zeros";
}

// Layer 1 ends 4 sectors past a multiple of 16: the fill still ends on the
// track's last sector with whole groups of anchors.
TEST_F(LayerJumpTest, TailThatIsNoMultipleOf16EndsOnTheLastSector) {
  LayDisc(40008);
  CDiscFinalizer finalizer(drive_, crc_, "");
  EXPECT_EQ(finalizer.CloseLayerJumpDisc(), 0u);
  ExpectTail(40007, true);
  EXPECT_EQ(AnchorPointsSent(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 39752}, {4, 39992}}));
  EXPECT_TRUE(Disc('E').Tracks[0].Closed);
}

// The VAT in a second track: the first track is filled to its own last
// sector (not to its size taken as an address), anchors in its layer-1 part,
// its anchor points counted from its last sector.
TEST_F(LayerJumpTest, FirstTrackIsFinishedUpToItsOwnEnd) {
  LayDisc(40000, 24000);
  CDiscFinalizer finalizer(drive_, crc_, "");
  EXPECT_EQ(finalizer.CloseLayerJumpDisc(), 0u);
  // Layer 1 of the first track after the link blocks of the flush.
  for (uint32_t lba : {20016u, 22000u, 23999u}) {
    auto s = ReadBlock('E', lba);
    EXPECT_EQ(udf::TagIdentifierOf(s.data()), udf::TAG_ANCHOR) << lba;
    EXPECT_EQ(udf::TagLocationOf(s.data()), lba);
  }
  ExpectTail(39999, true);
  EXPECT_EQ(AnchorPointsSent(),
            (std::vector<std::pair<uint16_t, uint32_t>>{{3, 23744}, {4, 23984}, {3, 39744}, {4, 39984}}));
  const mmc::DiscState disc = Disc('E');
  EXPECT_TRUE(disc.Tracks[0].Closed);
  EXPECT_TRUE(disc.Tracks[1].Closed);
  EXPECT_EQ(disc.Tracks[0].End(), 24000u);
}

TEST_F(LayerJumpTest, MissingVatIsToldAndItsCopiesAreZeros) {
  LayDisc(40000, 0, false);
  CDiscFinalizer finalizer(drive_, crc_, "");
  int missing = 0;
  finalizer.OnVatMissing = [&] { ++missing; };
  EXPECT_EQ(finalizer.CloseLayerJumpDisc(), 0u);
  EXPECT_EQ(missing, 1);
  ExpectTail(39999, false);
}

}  // namespace
}  // namespace close_test
