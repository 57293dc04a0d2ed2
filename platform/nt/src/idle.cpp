/*
 * Lets tests wait, with a real-time limit, until the kernel's timers, DPCs and work queues have
 * drained. It also moves the simulated clock forward in steps that stop at each timer due on the
 * way. Each step waits for idle before the next one, so work that one timer queues has run before
 * a later timer fires.
 */
#include "nt/idle.h"

#include <chrono>
#include <thread>

#include "kernel_internal.h"

namespace {
bool IdleNow() { return KiTimersIdle() && KiDpcsIdle() && KiWorkQueuesIdle(); }
}  // namespace

BOOLEAN NtWaitForIdle(uint64_t realTimeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
  int stable = 0;
  // Idle must hold on a few consecutive looks: a DPC may queue work just as
  // the timer check passes.
  while (stable < 3) {
    // The deadline is wall-clock time from steady_clock, not the simulated clock, so a system that
    // never settles returns FALSE instead of spinning.
    if (std::chrono::steady_clock::now() > until) return FALSE;
    stable = IdleNow() ? stable + 1 : 0;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return TRUE;
}

BOOLEAN NtAdvanceAndRunUntilIdle(uint64_t ms, uint64_t realTimeoutMs) {
  auto& clock = ostrel::Clock::Instance();
  uint64_t target = clock.NowMs() + ms;
  if (!NtWaitForIdle(realTimeoutMs)) return FALSE;
  for (;;) {
    uint64_t now = clock.NowMs();
    uint64_t next = KiNextTimerDue();
    // Stops at whichever comes first, the next due timer or the target. For example, with now 100,
    // ms 50 and a timer at 120, the clock advances 20, waits for idle, then advances 30 to 150.
    uint64_t step = next <= target ? next : target;
    if (step > now) clock.Advance(step - now);
    if (!NtWaitForIdle(realTimeoutMs)) return FALSE;
    if (step >= target && KiNextTimerDue() > target) return TRUE;
    if (clock.NowMs() >= target && KiNextTimerDue() > target) return TRUE;
  }
}
