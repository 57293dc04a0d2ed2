// The format dialog's progress: phases, drive reports and timer steps from
// three threads, the bar never moving back.
#include "dialog_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

// The drive's fixed-format sense data of a progress poll.
std::vector<uint8_t> Sense(uint16_t progress, uint32_t information = 0, bool valid = true) {
  std::vector<uint8_t> s(18, 0);
  s[2] = 0x02;
  s[3] = static_cast<uint8_t>(information >> 24);
  s[4] = static_cast<uint8_t>(information >> 16);
  s[5] = static_cast<uint8_t>(information >> 8);
  s[6] = static_cast<uint8_t>(information);
  s[12] = 0x04;
  s[13] = 0x04;
  s[15] = valid ? 0x80 : 0x00;
  s[16] = static_cast<uint8_t>(progress >> 8);
  s[17] = static_cast<uint8_t>(progress);
  return s;
}

TEST(DialogProgressTest, PhasesFollowTheWeightsOfTheMedium) {
  CDialogProgress progress(nullptr, [] { return false; });
  FormatRunState state;
  state.Profile = 0x13;  // DVD-RW, full: 3300, 30, 30, 120
  progress.BeginRun(&state, true, false, false);
  progress.BeforeStep(FormatStep::Scan);
  const ProgressSegment s = progress.Segment();
  EXPECT_EQ(s.Start(), static_cast<uint32_t>(3330.0 / 3480 * 65535));
  EXPECT_EQ(s.End(), static_cast<uint32_t>(3360.0 / 3480 * 65535));
  progress.Tick();
  EXPECT_EQ(progress.Segment().Current(), s.Start() + s.StepSize());

  // A medium without weights: no segment, the bar moves only at the end.
  state.Profile = 0x08;
  progress.BeginRun(&state, false, false, false);
  progress.EnterPhase(0);
  progress.Tick();
  EXPECT_EQ(progress.Bar().Position(), 0);
  progress.Complete();
  EXPECT_EQ(progress.Bar().Position(), 100);
}

// The information field may carry any 32-bit value: the position stays
// within the segment (no 32-bit overflow folding it back).
TEST(DialogProgressTest, LargeProgressValuesStayInTheSegment) {
  CDialogProgress progress(nullptr, [] { return true; });
  FormatRunState state;
  state.Profile = 0x1A;  // DVD+RW quick: 2, 2, 5, 10
  progress.BeginRun(&state, false, false, false);
  progress.EnterPhase(3);
  const ProgressSegment s = progress.Segment();
  progress.DriveReport(Sense(0, 0x7FFF0000).data(), false);
  const uint32_t afterBig = progress.Segment().Current();
  EXPECT_GE(afterBig, s.Start());
  EXPECT_LE(afterBig, s.End());
  EXPECT_EQ(afterBig, s.End()) << "a value beyond 0xFFFF is past the end, so the end";
  progress.DriveReport(Sense(0x8000).data(), false);
  EXPECT_EQ(progress.Segment().Current(), afterBig) << "never back";

  progress.EnterPhase(2);
  const ProgressSegment p2 = progress.Segment();
  progress.DriveReport(Sense(0x8000).data(), false);
  EXPECT_EQ(progress.Segment().Current(), p2.Start() + (p2.End() - p2.Start()) * 0x8000u / 0xFFFF);
}

// While a long command is polled, its reports move the bar and the timer
// does not; otherwise the timer steps it.
TEST(DialogProgressTest, TimerStepsOnlyWithoutPolling) {
  std::atomic<bool> polling{true};
  CDialogProgress progress(nullptr, [&] { return polling.load(); });
  FormatRunState state;
  state.Profile = 0x0A;  // CD-RW quick: 20, 480, 30, 30
  progress.BeginRun(&state, false, false, false);
  progress.EnterPhase(1);
  const uint32_t start = progress.Segment().Current();
  progress.Tick();
  EXPECT_EQ(progress.Segment().Current(), start);
  polling = false;
  progress.Tick();
  EXPECT_EQ(progress.Segment().Current(), start + progress.Segment().StepSize());
}

// Reports from the poll thread, timer ticks and phase changes at once: each
// bar position sent is above the one before.
TEST(DialogProgressTest, BarNeverMovesBackAcrossThreads) {
  CDialogProgress progress(nullptr, [] { return false; });
  FormatRunState state;
  state.Profile = 0x13;
  progress.BeginRun(&state, true, false, false);
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    std::mt19937 random(7);
    while (!stop) progress.DriveReport(Sense(static_cast<uint16_t>(random()), random()).data(), false);
  });
  std::thread timer([&] {
    while (!stop) progress.Tick();
  });
  std::vector<int> positions;
  for (int phase = 0; phase < 4; ++phase) {
    progress.EnterPhase(phase);
    for (int i = 0; i < 2000; ++i) {
      const int p = progress.Bar().Position();
      if (!positions.empty()) {
        EXPECT_GE(p, positions.back());
      }
      positions.push_back(p);
    }
  }
  stop = true;
  poll.join();
  timer.join();
  progress.Complete();
  EXPECT_EQ(progress.Bar().Position(), 100);
}

}  // namespace
