// The write-once paths on an emulated drive: the track tail laid out for
// any length, bounded waits for a drive that stays not ready.
#include "writeonce_media.h"

#include <gtest/gtest.h>

#include "mmc_test_support.h"
#include "ostrel/clock.h"

namespace {

class WriteOnceEngineTest : public ostrel::mmc::testing::DriveFixture {
 protected:
  ostrel::VirtualClockScope clock_;
  CScsiDrv drive_;

  void Prepare(const std::string& model, uint16_t profile, uint32_t capacity, const std::string& state = "blank") {
    Setup(model, profile, state, capacity);
    ASSERT_TRUE(drive_.InitAspi());
    drive_.SelectDevice('E');
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().LongOpMs = 0;
    s.MarkDriveDirty();
  }
  void AddFault(const ostrel::mmc::Fault& f) {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
  }
};

TEST(TrackTailPlan, EveryLengthIsLaidOutWithinTheTrack) {
  struct Case {
    uint32_t Blocks, Zeros, First, Middle, Last;
  };
  for (Case c : {Case{14272, 14016, 16, 224, 16}, Case{14281, 14025, 16, 224, 16}, Case{260, 4, 16, 224, 16},
                 Case{256, 0, 16, 224, 16}, Case{244, 0, 0, 228, 16}, Case{20, 0, 0, 4, 16}, Case{7, 0, 0, 0, 7},
                 Case{0, 0, 0, 0, 0}}) {
    const uint32_t next = 1000;
    const TrackTailPlan p = PlanTrackTail(next, next + c.Blocks);
    EXPECT_EQ(p.ZeroBlocks, c.Zeros) << c.Blocks;
    EXPECT_EQ(p.FirstAnchors, c.First) << c.Blocks;
    EXPECT_EQ(p.MiddleBlocks, c.Middle) << c.Blocks;
    EXPECT_EQ(p.LastAnchors, c.Last) << c.Blocks;
    EXPECT_EQ(p.LastAnchorStart + p.LastAnchors, next + c.Blocks) << c.Blocks;
    EXPECT_EQ(p.FirstAnchorStart, p.ZeroStart + p.ZeroBlocks);
    EXPECT_EQ(p.MiddleStart, p.FirstAnchorStart + p.FirstAnchors);
  }
}

// A drive that never becomes ready ends the layer-jump close after a bounded
// wait.
TEST_F(WriteOnceEngineTest, WaitsForADriveThatStaysNotReadyEnd) {
  Prepare("dvd-r-dl", 0x15, 40000);
  FormatOptions options;
  options.WriteOnce = options.LayerJump = true;
  CFormatEngine engine(drive_, options, EngineVariant::Console());
  engine.State().Profile = 0x15;
  ASSERT_EQ(engine.ReadDiscInfoRetry(1, 0), 0u);
  ASSERT_EQ(engine.FormatMedia(), 0u);
  // The bridge area and an anchor at 256: the close has something to copy.
  ASSERT_EQ(Write10(0, 256, 0).Sense(), 0u);
  std::vector<uint8_t> anchor(2048, 0);
  anchor[0] = 2;
  anchor[2] = 3;
  RelocateDescriptorCopy(anchor.data(), 256);
  ASSERT_EQ(Out({0x2A, 0, 0, 0, 1, 0, 0, 0, 1}, anchor).Sense(), 0u);
  ostrel::mmc::Fault never;
  never.Opcode = 0x5B;  // CLOSE TRACK/SESSION
  never.Key = 2;
  never.Asc = 4;
  never.Ascq = 8;
  never.Remaining = -1;
  AddFault(never);
  const uint64_t before = ostrel::Clock::Instance().NowMs();
  CWriteOnceMedia media(engine);
  const DWORD code = media.FinalizeLayerJump();
  const uint64_t waited = (ostrel::Clock::Instance().NowMs() - before) / 1000;
  EXPECT_EQ(code & 0xFFFF, 0x0408u);
  // The track's close, then the session's, each tried 1 s apart (with a
  // cache flush between the track's tries).
  EXPECT_LE(waited, 3u * CWriteOnceMedia::kNotReadyAttempts);
}

}  // namespace
