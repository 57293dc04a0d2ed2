// Progress keys, phase segments and progress from sense data.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

// Fake bar that fails the test whenever a segment sets a position not above the current one, and
// counts the moves.
struct Bar : IProgressBar {
  int Pos = 0;
  int Moves = 0;
  int Position() const override { return Pos; }
  void SetPosition(int p) override {
    EXPECT_GT(p, Pos) << "the bar never moves back";
    Pos = p;
    ++Moves;
  }
};

TEST(Progress, KeysFindTheirRows) {
  struct Case {
    uint8_t Profile;
    bool Full, Mrw, Small;
    const char* Key;
    bool Found;
  };
  // Each case gives the expected key and whether a row exists; for the last case no row is
  // expected, so its key is not checked.
  const Case cases[] = {
      {0x0A, false, false, false, "CD-RW Q", true},  {0x0A, true, true, true, "CD-MRW FS", true},
      {0x1A, true, true, false, "DVD+MRW F", true},  {0x13, true, false, false, "DVD-RW F", true},
      {0x43, false, false, true, "BD-RE QS", true},  {0x12, true, false, false, "DVD-RAM F", true},
      {0x77, false, false, false, "", false},
  };
  for (const Case& c : cases) {
    std::string key;
    const ProgressWeightsRow* row = BuildProgressKey(c.Profile, c.Full, c.Mrw, c.Small, &key);
    EXPECT_EQ(row != nullptr, c.Found) << c.Key;
    if (c.Found) {
      EXPECT_EQ(key, c.Key);
      EXPECT_STREQ(row->Key, c.Key);
    }
  }
}

TEST(Progress, PhaseTwoOfAFullDvdRwFormat) {
  const ProgressWeightsRow* row = BuildProgressKey(0x13, true, false, false);
  ASSERT_NE(row, nullptr);
  ProgressSegment segment;
  segment.SetPhase(*row, 2, nullptr);
  // For "DVD-RW F" {3300, 30, 30, 120}, 3330 of the 3480 total comes before phase 2, and the
  // phase's 30 is also its step count.
  EXPECT_EQ(segment.Start(), static_cast<uint32_t>(3330.0 / 3480 * 65535));
  EXPECT_EQ(segment.End(), static_cast<uint32_t>(3360.0 / 3480 * 65535));
  EXPECT_EQ(segment.StepSize(), (segment.End() - segment.Start()) / 30);
}

TEST(Progress, SenseReportsMoveForwardOnly) {
  Bar bar;
  // A 0-1 segment of ten steps; the reports below set bit 7 of byte 15 so the progress bytes are
  // read.
  ProgressSegment segment(0.0, 1.0, 10, &bar);
  uint8_t sense[18] = {};
  sense[15] = 0x80;
  sense[16] = 0xFF;
  sense[17] = 0xFF;
  segment.UpdateFromSense(sense);  // 0xFFFF at the start is ignored
  EXPECT_EQ(segment.Current(), 0u);
  sense[16] = 0x80;
  sense[17] = 0x00;
  // 0x8000 of 0xFFFF puts current_ at 32768, which is 50 percent.
  segment.UpdateFromSense(sense);
  EXPECT_EQ(bar.Pos, 50);
  sense[16] = 0x20;
  segment.UpdateFromSense(sense);  // an earlier report does not move it back
  EXPECT_EQ(bar.Pos, 50);
  // A large information field (bytes 3-6) is clamped, not wrapped.
  sense[16] = sense[17] = 0;
  // With bytes 16-17 zero, the information field 0x7FFFFFFF is read instead and clamped to the
  // end.
  sense[3] = 0x7F;
  sense[4] = sense[5] = sense[6] = 0xFF;
  segment.UpdateFromSense(sense);
  EXPECT_EQ(segment.Current(), segment.End());
  EXPECT_EQ(bar.Pos, 100);
  // Without progress data a report is one step.
  ProgressSegment steps(0.0, 1.0, 4, nullptr);
  uint8_t none[18] = {};
  steps.UpdateFromSense(none);
  // All-zero sense lacks the valid bit, so the report is one step of 65535 / 4 = 16383.
  EXPECT_EQ(steps.Current(), 65535u / 4);
}

}  // namespace
