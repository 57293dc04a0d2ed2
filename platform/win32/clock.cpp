/*
 * Provides a process-wide clock that runs on real steady time or on a virtual time that only moves
 * forward, with sleeps, deadline waits on a caller's condition variable, and one-shot timers run
 * on a single background thread. The mode is chosen from OSTREL_CLOCK at first use or switched
 * later. In virtual mode with automatic advance, the sleeper whose deadline is earliest moves time
 * to that deadline and wakes every waiting condition variable, and other waiters poll in short
 * slices. Every thread that blocks is counted, so that tests can wait until given threads are
 * asleep before they move time.
 */
#include "ostrel/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace ostrel {

namespace {
using Steady = std::chrono::steady_clock;
// In virtual mode a waiter re-checks the clock at least this often, so that an
// advance racing with the start of its wait is never lost.
constexpr auto kVirtualPollSlice = std::chrono::milliseconds(2);
// SleeperMark stops counting when this flag is set, so the timer thread's waits never appear in
// the sleeper counts.
thread_local bool t_isTimerThread = false;
// The hook belongs to each thread and runs every time that thread is about to block, including on
// the timer thread.
thread_local void (*t_blockingHook)() = nullptr;
}  // namespace

struct Clock::Impl {
  std::mutex mu;  // guards everything below
  Steady::time_point realStart = Steady::now();
  // The flag is atomic so that NowMs and the wait loops can read it without taking mu.
  std::atomic<bool> isVirtual{false};
  // When false, as with "virtual-manual", time moves only through Advance.
  bool autoAdvance = true;
  std::atomic<uint64_t> virtualNow{0};
  int64_t virtualWallAtZero = 0;  // wall micros when virtualNow was 0
  // Holds the deadlines of virtual sleeps and timed pauses; begin() is the earliest, and only that
  // one may move time.
  std::multiset<uint64_t> sleepers;
  // Holds the condition variables of threads in a virtual Wait, which WakeAll notifies after time
  // moves.
  std::set<std::condition_variable*> waiters;

  // The threads now blocked on the clock (tests wait for them).
  std::mutex sleepersMu;
  std::condition_variable sleepersCv;
  // A multiset, because one thread id can appear more than once; each mark erases only its own
  // entry through its iterator.
  std::multiset<std::thread::id> blocked;
  std::map<std::thread::id, uint64_t> sleepsBegun;  // per thread, ever

  // Timers.
  std::mutex timerMu;
  std::condition_variable timerCv;
  // Timers are keyed by due time; equal times keep insertion order, and the value pairs the timer
  // id with its callback.
  std::multimap<uint64_t, std::pair<uint64_t, std::function<void()>>> timers;
  uint64_t nextTimerId = 1;
  bool timerThreadStarted = false;

  uint64_t RealNowMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - realStart).count());
  }

  // The waiter list is copied under mu and notified after mu is released, and the timer thread is
  // woken as well, so that it re-checks its due time after time moves.
  void WakeAll() {
    std::vector<std::condition_variable*> copy;
    {
      std::lock_guard<std::mutex> g(mu);
      copy.assign(waiters.begin(), waiters.end());
    }
    for (auto* cv : copy) cv->notify_all();
    timerCv.notify_all();
  }
};

// Counts the calling thread as a sleeper while it lives; made as the
// thread is about to block, so it runs the thread's blocking hook first.
class Clock::SleeperMark {
 public:
  // The blocking hook runs even on the timer thread; only the counting is skipped there.
  explicit SleeperMark(Impl& impl) : impl_(t_isTimerThread ? nullptr : &impl) {
    Blocking();
    if (!impl_) return;
    {
      std::lock_guard<std::mutex> g(impl_->sleepersMu);
      me_ = impl_->blocked.insert(std::this_thread::get_id());
      ++impl_->sleepsBegun[std::this_thread::get_id()];
    }
    impl_->sleepersCv.notify_all();
  }
  ~SleeperMark() {
    if (!impl_) return;
    std::lock_guard<std::mutex> g(impl_->sleepersMu);
    impl_->blocked.erase(me_);
  }
  SleeperMark(const SleeperMark&) = delete;
  SleeperMark& operator=(const SleeperMark&) = delete;

 private:
  Impl* impl_;
  std::multiset<std::thread::id>::iterator me_;
};

void Clock::SetBlockingHook(void (*hook)()) { t_blockingHook = hook; }

void Clock::Blocking() {
  if (t_blockingHook) t_blockingHook();
}

Clock& Clock::Instance() {
  static Clock* clock = new Clock();  // never destroyed: timer thread may outlive statics
  return *clock;
}

Clock::Clock() : impl_(new Impl) {
  const char* mode = std::getenv("OSTREL_CLOCK");
  // Any value that begins with "virtual" selects virtual time, and automatic advance is off only
  // for exactly "virtual-manual"; for example, "virtual" advances on its own.
  if (mode && std::strncmp(mode, "virtual", 7) == 0) UseVirtual(std::strcmp(mode, "virtual-manual") != 0);
}

uint64_t Clock::NowMs() {
  return impl_->isVirtual ? impl_->virtualNow.load() : impl_->RealNowMs();
}

int64_t Clock::WallMicros() {
  if (impl_->isVirtual) {
    // virtualWallAtZero is not atomic, so it is read under mu.
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->virtualWallAtZero + static_cast<int64_t>(impl_->virtualNow.load()) * 1000;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Clock::UseVirtual(bool autoAdvance) {
  // The wall time is read before mu is taken, because WallMicros itself locks mu in virtual mode
  // and the mutex is not recursive.
  int64_t wall = WallMicros();
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->autoAdvance = autoAdvance;
  // Virtual time starts at the current real time, and the wall anchor is set so WallMicros carries
  // on without a jump. A repeat call only changes autoAdvance.
  if (!impl_->isVirtual) {
    impl_->virtualNow = impl_->RealNowMs();
    impl_->virtualWallAtZero = wall - static_cast<int64_t>(impl_->virtualNow.load()) * 1000;
    impl_->isVirtual = true;
  }
}

void Clock::UseReal() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->isVirtual = false;
    // The sleeper deadlines are cleared here, which is why Wait and SleepMs erase their own entry
    // only while the clock is still virtual.
    impl_->sleepers.clear();
  }
  impl_->WakeAll();
}

bool Clock::IsVirtual() { return impl_->isVirtual; }

void Clock::Advance(uint64_t ms) {
  // The atomic add needs no mu; waking everyone then lets each waiter check its deadline.
  impl_->virtualNow += ms;
  impl_->WakeAll();
}

void Clock::SetWallMicros(int64_t micros) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The anchor is moved so that WallMicros returns micros now and then keeps pace with virtual
  // time.
  impl_->virtualWallAtZero = micros - static_cast<int64_t>(impl_->virtualNow.load()) * 1000;
}

bool Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      uint64_t deadlineMs, const std::function<bool()>& ready) {
  return Wait(lock, cv, deadlineMs, ready, /*pause=*/false);
}

bool Clock::PauseUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       uint64_t deadlineMs, const std::function<bool()>& ready) {
  return Wait(lock, cv, deadlineMs, ready, /*pause=*/true);
}

// In real mode, the wait runs with wait_for for the time left, and it restarts in virtual mode if
// the clock switches during the wait. In virtual mode, a timed pause that is the earliest sleeper
// moves time to its deadline and returns ready(). For example, with pauses at 30 and 50 and the
// time at 10, the pause at 30 moves time to 30, and the one at 50 goes on polling until it becomes
// the earliest. WaitUntil never moves time.
bool Clock::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                 const std::function<bool()>& ready, bool pause) {
  std::optional<SleeperMark> sleeping;
  if (!impl_->isVirtual) {
    while (!ready()) {
      uint64_t now = impl_->RealNowMs();
      if (deadlineMs != kForever && now >= deadlineMs) return false;
      // The thread is marked as a sleeper only once it actually blocks, so a wait that is
      // satisfied at once is never counted.
      if (!sleeping) sleeping.emplace(*impl_);
      if (deadlineMs == kForever) {
        cv.wait(lock);
      } else {
        cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
      }
      if (impl_->isVirtual) {
        sleeping.reset();
        return Wait(lock, cv, deadlineMs, ready, pause);
      }
    }
    return true;
  }
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->waiters.insert(&cv);
  }
  // A pause with a deadline is a sleeper: the earliest one moves time on.
  std::optional<std::multiset<uint64_t>::iterator> asSleeper;
  bool result;
  for (;;) {
    if (ready()) { result = true; break; }
    if (NowMs() >= deadlineMs) { result = false; break; }
    if (pause && deadlineMs != kForever) {
      std::unique_lock<std::mutex> g(impl_->mu);
      if (!asSleeper) asSleeper = impl_->sleepers.insert(deadlineMs);
      if (impl_->autoAdvance && *impl_->sleepers.begin() == deadlineMs) {
        if (impl_->virtualNow < deadlineMs) impl_->virtualNow = deadlineMs;
        g.unlock();
        impl_->WakeAll();
        result = ready();
        break;
      }
    }
    if (!sleeping) sleeping.emplace(*impl_);
    // The short slice makes the loop re-check ready and the deadline even when a notify from
    // WakeAll is missed.
    cv.wait_for(lock, kVirtualPollSlice);
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->waiters.erase(&cv);
  if (asSleeper && impl_->isVirtual) impl_->sleepers.erase(*asSleeper);
  return result;
}

void Clock::SleepMs(uint64_t ms) {
  if (!impl_->isVirtual) {
    SleeperMark sleeping(*impl_);
    if (ms == kForever) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  uint64_t now0 = NowMs();
  // The deadline saturates at kForever instead of overflowing; for example, with now0 = 100 and ms
  // = kForever - 50, it becomes kForever.
  uint64_t deadline = ms >= kForever - now0 ? kForever : now0 + ms;
  std::unique_lock<std::mutex> g(impl_->mu);
  auto me = impl_->sleepers.insert(deadline);
  std::optional<SleeperMark> sleeping;
  for (;;) {
    uint64_t now = impl_->virtualNow;
    if (now >= deadline || !impl_->isVirtual) break;
    // A sleep that never ends cannot move time, because a kForever deadline is excluded here.
    if (impl_->autoAdvance && deadline != kForever && *impl_->sleepers.begin() == deadline) {
      // The earliest sleeper moves time on for everyone.
      impl_->virtualNow = deadline;
      g.unlock();
      impl_->WakeAll();
      g.lock();
      break;
    }
    if (!sleeping) sleeping.emplace(*impl_);
    // mu is released while the thread sleeps so that other sleepers and WakeAll can take it.
    g.unlock();
    std::this_thread::sleep_for(kVirtualPollSlice / 2);
    g.lock();
  }
  if (impl_->isVirtual) impl_->sleepers.erase(me);
}

size_t Clock::Sleepers() {
  std::lock_guard<std::mutex> g(impl_->sleepersMu);
  return impl_->blocked.size();
}

bool Clock::AwaitSleepers(size_t count, uint64_t realTimeoutMs) {
  std::unique_lock<std::mutex> g(impl_->sleepersMu);
  return impl_->sleepersCv.wait_for(g, std::chrono::milliseconds(realTimeoutMs),
                                    [&] { return impl_->blocked.size() >= count; });
}

bool Clock::AwaitSleeping(std::thread::id thread, uint64_t realTimeoutMs) {
  std::unique_lock<std::mutex> g(impl_->sleepersMu);
  return impl_->sleepersCv.wait_for(g, std::chrono::milliseconds(realTimeoutMs),
                                    [&] { return impl_->blocked.count(thread) > 0; });
}

uint64_t Clock::SleepsBegun(std::thread::id thread) {
  std::lock_guard<std::mutex> g(impl_->sleepersMu);
  auto it = impl_->sleepsBegun.find(thread);
  return it == impl_->sleepsBegun.end() ? 0 : it->second;
}

bool Clock::AwaitSleepsBegun(std::thread::id thread, uint64_t count, uint64_t realTimeoutMs) {
  std::unique_lock<std::mutex> g(impl_->sleepersMu);
  return impl_->sleepersCv.wait_for(g, std::chrono::milliseconds(realTimeoutMs), [&] {
    auto it = impl_->sleepsBegun.find(thread);
    return it != impl_->sleepsBegun.end() && it->second >= count;
  });
}

// The first call starts a detached timer thread that runs for the life of the process. Each pass
// of its loop fires at most one due timer, and the callback runs with timerMu released, so it can
// add or cancel timers without deadlocking.
uint64_t Clock::AddTimer(uint64_t dueMs, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(impl_->timerMu);
  uint64_t id = impl_->nextTimerId++;
  impl_->timers.emplace(dueMs, std::make_pair(id, std::move(fn)));
  if (!impl_->timerThreadStarted) {
    impl_->timerThreadStarted = true;
    std::thread([this] {
      t_isTimerThread = true;
      std::unique_lock<std::mutex> l(impl_->timerMu);
      for (;;) {
        uint64_t due = impl_->timers.empty() ? kForever : impl_->timers.begin()->first;
        // The thread uses WaitUntil and not a pause, so it never moves virtual time itself.
        WaitUntil(l, impl_->timerCv, due, [&] {
          // Also wake when an earlier timer was added, to wait for that one.
          return !impl_->timers.empty() &&
                 (impl_->timers.begin()->first <= NowMs() || impl_->timers.begin()->first != due);
        });
        // WaitUntil may return on timeout or because an earlier timer was added, so the front
        // timer is checked again before any callback fires.
        if (impl_->timers.empty() || impl_->timers.begin()->first > NowMs()) continue;
        auto fire = std::move(impl_->timers.begin()->second.second);
        impl_->timers.erase(impl_->timers.begin());
        l.unlock();
        fire();
        l.lock();
      }
    }).detach();
  }
  // This wakes the timer thread, so it can recompute its due time for an earlier timer, and it
  // lets AwaitTimers see the new count.
  impl_->timerCv.notify_all();
  return id;
}

size_t Clock::Timers() {
  std::lock_guard<std::mutex> g(impl_->timerMu);
  return impl_->timers.size();
}

bool Clock::AwaitTimers(size_t count, uint64_t realTimeoutMs) {
  // AddTimer wakes every waiter on the timer condition.
  std::unique_lock<std::mutex> l(impl_->timerMu);
  return impl_->timerCv.wait_for(l, std::chrono::milliseconds(realTimeoutMs),
                                 [&] { return impl_->timers.size() >= count; });
}

// The ids are not keys of the map, so the search scans the whole map. The result is false for an
// id that has already fired or was never issued.
bool Clock::CancelTimer(uint64_t id) {
  std::lock_guard<std::mutex> g(impl_->timerMu);
  for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it) {
    if (it->second.first == id) {
      impl_->timers.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace ostrel
