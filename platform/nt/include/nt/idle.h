// Virtual time for the whole kernel substitute: move the clock and run until
// nothing is left to do (no queued or running work item, no queued or running
// DPC, no armed timer that is due).
#pragma once

#include <cstdint>

#include "nt/ntdef.h"

// Waits (in real time, at most `realTimeoutMs`) until the layer is idle at the
// current clock time. Returns FALSE on time-out.
BOOLEAN NtWaitForIdle(uint64_t realTimeoutMs = 10000);
// Advances the virtual clock by `ms`, stepping through every armed timer due
// on the way, and waits for idle after each step. Returns FALSE on time-out.
BOOLEAN NtAdvanceAndRunUntilIdle(uint64_t ms, uint64_t realTimeoutMs = 10000);
