// The one clock of every platform layer.
//
// All sleeps, waits with time-outs, tick counts, wall-clock reads and timers of
// the platform layers go through this clock. In real mode it follows the
// machine's clocks. In virtual mode time moves only when a test advances it or,
// with auto-advance on, when a sleeping thread is the earliest sleeper: its
// sleep then ends at once and the clock jumps to its deadline. A pause (a
// sleep that a condition may cut short, `PauseUntil`) counts as a sleeper.
// Other waits with time-outs and timers are passive: they end when time
// reaches them, since their time-out is a bound that a signal ought to beat.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrel {

class Clock {
 public:
  static constexpr uint64_t kForever = UINT64_MAX;

  static Clock& Instance();

  // Milliseconds on a monotonic scale that starts near zero at process start.
  uint64_t NowMs();
  // Wall-clock time in microseconds since 1970-01-01 UTC.
  int64_t WallMicros();

  void SleepMs(uint64_t ms);

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or the
  // clock reaches `deadlineMs` (kForever for none). Returns ready().
  // Whoever makes ready() true must notify `cv` after releasing or while
  // holding the same mutex; a clock advance wakes every waiter itself.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadlineMs, const std::function<bool()>& ready);
  // The same for a pause whose deadline is its ordinary end, as a sleep's:
  // with auto-advance it ends when its deadline is the earliest sleeper's,
  // the clock jumping there; `ready()` cuts it short without time moving.
  bool PauseUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  uint64_t deadlineMs, const std::function<bool()>& ready);

  // The calling thread's routine to run once before each of its blocks in
  // a sleep or wait of the clock (a FUSE worker that receives requests
  // hands the receiving on, so that it never blocks as the only thread
  // that could serve what it waits for); nullptr for none. It runs under
  // the wait's mutex: it may take no lock that a thread holds while it
  // wakes waiters of the clock.
  static void SetBlockingHook(void (*hook)());
  // Runs the calling thread's hook: for a wait of its own (a condition
  // variable outside the clock) that may block.
  static void Blocking();

  // Test control. Switching modes is meant for test set-up, while no other
  // thread is waiting on the clock.
  void UseVirtual(bool autoAdvance = true);
  void UseReal();
  bool IsVirtual();
  // Moves virtual time forward and wakes every waiter and due timer.
  void Advance(uint64_t ms);
  // Sets the virtual wall clock (microseconds since 1970 UTC) without moving
  // the monotonic scale.
  void SetWallMicros(int64_t micros);

  // Test support, so that a test waits for a state instead of a real-time
  // interval. A thread counts as a sleeper from the moment it blocks in
  // SleepMs, WaitUntil or PauseUntil (after its condition was found false and its deadline
  // fixed) until it wakes; the clock's own timer thread never counts.
  static constexpr uint64_t kAwaitBoundMs = 30000;
  size_t Sleepers();
  // Waits, at most `realTimeoutMs` of real time, until at least `count`
  // threads sleep on the clock. Returns whether they do.
  bool AwaitSleepers(size_t count, uint64_t realTimeoutMs = kAwaitBoundMs);
  // The same for one given thread.
  bool AwaitSleeping(std::thread::id thread, uint64_t realTimeoutMs = kAwaitBoundMs);
  // The sleeps a thread has begun on the clock so far, and a wait until it
  // has begun `count`: a test that moved time waits for the thread's next
  // sleep without missing one begun and ended between two looks. Thread ids
  // are reused: compare a count with an earlier one, never with zero.
  uint64_t SleepsBegun(std::thread::id thread);
  bool AwaitSleepsBegun(std::thread::id thread, uint64_t count, uint64_t realTimeoutMs = kAwaitBoundMs);

  // One-shot timer: calls `fn` on the clock's timer thread once the clock
  // reaches `dueMs`. Returns an id for CancelTimer. Callbacks run one at a time.
  uint64_t AddTimer(uint64_t dueMs, std::function<void()> fn);
  // Returns true when the timer was still pending (so it will never run).
  bool CancelTimer(uint64_t id);
  // Test support: the timers pending (armed and not yet run or cancelled),
  // and a wait, at most `realTimeoutMs` of real time, until at least `count` are.
  size_t Timers();
  bool AwaitTimers(size_t count, uint64_t realTimeoutMs = kAwaitBoundMs);

 private:
  Clock();
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
            const std::function<bool()>& ready, bool pause);
  struct Impl;
  class SleeperMark;
  Impl* impl_;
};

// Scoped virtual clock for a test: virtual on entry, real again on exit.
class VirtualClockScope {
 public:
  explicit VirtualClockScope(bool autoAdvance = true) { Clock::Instance().UseVirtual(autoAdvance); }
  ~VirtualClockScope() { Clock::Instance().UseReal(); }
  VirtualClockScope(const VirtualClockScope&) = delete;
  VirtualClockScope& operator=(const VirtualClockScope&) = delete;
};

}  // namespace ostrel
