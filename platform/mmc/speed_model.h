// The drive's speed model: the time the blocks a command moves take at the
// drive's speed, charged against one deadline the drive is busy until, as a
// drive with a buffer works: a command that comes while the drive is busy
// waits for the deadline, then the deadline moves on by the command's own
// time; one that comes after an idle gap starts from the moment it came. A
// WRITE the drive caches completes once the drive has taken its blocks into
// the buffer (at its start); a READ, a WRITE that must reach the medium
// (FUA, write cache off) and SYNCHRONIZE CACHE complete at the new deadline.
// Sleeping late after one command therefore costs nothing as long as the
// next one comes before the deadline: a steady writer sees the rated speed.
#pragma once

#include <cstdint>

#include "command_context.h"
#include "drive_shared.h"

namespace ostrel::mmc {

// Charges what `c` moved against the deadline in the drive's shared head
// (under the drive's lock) and returns the wall time in microseconds at
// which the command completes; 0 when it takes no time.
int64_t ChargeCommandTime(const CommandContext& c, DriveShared& shared, int64_t nowUs);

// Sleeps on the one clock until the wall time `untilUs` (0: not at all).
void SleepUntilWallUs(int64_t untilUs);

}  // namespace ostrel::mmc
