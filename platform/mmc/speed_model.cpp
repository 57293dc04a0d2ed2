// The speed model (speed_model.h) and the named speeds.
#include "speed_model.h"

#include <algorithm>

#include "ostrel/clock.h"

namespace ostrel::mmc {

uint32_t SpeedKbs(const std::string& speed, uint16_t profile) {
  struct Named { const char* Name; uint32_t Kbs; };
  static const Named table[] = {{"1x-cd", 150},   {"24x-cd", 3600},   {"48x-cd", 7200}, {"1x-dvd", 1385},
                                {"4x-dvd", 5540}, {"8x-dvd", 11080}, {"16x-dvd", 22160}, {"2x-bd", 9000},
                                {"6x-bd", 27000}};
  for (auto& n : table)
    if (speed == n.Name) return n.Kbs;
  return 0;
}

namespace {

// The time the blocks the command moved take at the drive's speed.
int64_t TransferUs(const CommandContext& c) {
  const uint32_t kbs = SpeedKbs(c.Drive.Speed, c.Profile);
  if (!kbs) return 0;
  return static_cast<int64_t>((uint64_t(c.ReadBlocks + c.WrittenBlocks) * 2048 * 1000000) / (uint64_t(kbs) * 1024));
}

}  // namespace

int64_t ChargeCommandTime(const CommandContext& c, DriveShared& shared, int64_t nowUs) {
  const int64_t transfer = TransferUs(c);
  if (!transfer && !c.DrainsBuffer) return 0;
  // A deadline charged at a later wall time than now was left by a wall
  // clock set back since; it says nothing of the drive, which is idle.
  if (nowUs < shared.ChargedAtUs) shared.BusyUntilUs = 0;
  shared.ChargedAtUs = nowUs;
  const int64_t start = std::max(nowUs, shared.BusyUntilUs);
  shared.BusyUntilUs = start + transfer;
  return c.WriteBuffered ? start : shared.BusyUntilUs;
}

void SleepUntilWallUs(int64_t untilUs) {
  if (!untilUs) return;
  ostrel::Clock& clock = ostrel::Clock::Instance();
  const int64_t left = untilUs - clock.WallMicros();
  // Whole milliseconds, rounded up: a command never completes early. What
  // the rounding adds is not charged: the deadline keeps the microseconds.
  if (left > 0) clock.SleepMs(static_cast<uint64_t>(left + 999) / 1000);
}

}  // namespace ostrel::mmc
