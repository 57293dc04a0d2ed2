#include "ostrel/clock.h"

#include <gtest/gtest.h>

#include "ostrel/testing/wait_for.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <algorithm>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(VirtualClock, SixHundredOneSecondSleepsTakeMilliseconds) {
  VirtualClockScope scope;
  auto realStart = std::chrono::steady_clock::now();
  uint64_t start = Clock::Instance().NowMs();
  int tries = 0;
  while (tries < 600) {
    Clock::Instance().SleepMs(1000);
    ++tries;
  }
  EXPECT_EQ(Clock::Instance().NowMs() - start, 600000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

TEST(VirtualClock, TimedWaitEndsOnlyWhenTimeReachesItsDeadline) {
  VirtualClockScope scope(/*autoAdvance=*/false);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> state{0};  // 0 waiting, 1 timed out, 2 signalled
  uint64_t deadline = Clock::Instance().NowMs() + 5000;
  std::atomic<int> looks{0};  // how often the waiter has looked at its condition
  std::thread waiter([&] {
    std::unique_lock<std::mutex> l(mu);
    state = Clock::Instance().WaitUntil(l, cv, deadline, [&] { return ++looks, false; }) ? 2 : 1;
  });
  ASSERT_TRUE(Clock::Instance().AwaitSleeping(waiter.get_id()));
  EXPECT_EQ(state, 0);
  Clock::Instance().Advance(4999);
  // Two more looks: the waiter has seen the new time and gone to sleep again.
  int seen = looks;
  ASSERT_TRUE(testing::WaitFor([&] { return looks >= seen + 2; }));
  EXPECT_EQ(state, 0);
  Clock::Instance().Advance(1);
  waiter.join();
  EXPECT_EQ(state, 1);
}

// With auto-advance a pause takes part as a sleep does: the earliest of the
// sleepers and pauses ends first, time jumping to its deadline and no
// further. A wait with a time-out does not: it ends only when time passes it.
TEST(VirtualClock, ThePausesAndSleepsEndInDeadlineOrderAndWaitsOnlyFollowTime) {
  enum Kind { Sleep, Pause, Wait };
  struct Blocker {
    Kind How;
    uint64_t Ms;
    // The clock, from the start, when a pause or wait last looked at its
    // condition, on its way out (a sleep's end is not looked at: the next
    // sleeper may move time before the thread reads the clock).
    uint64_t EndsAt;
  };
  struct Case {
    const char* Name;
    std::vector<Blocker> Blockers;
  };
  const Case cases[] = {
      {"a pause alone", {{Pause, 1000, 1000}}},
      {"a pause before a sleep", {{Pause, 300, 300}, {Sleep, 1000, 0}}},
      {"two pauses", {{Pause, 700, 700}, {Pause, 200, 200}}},
      {"a wait before a pause", {{Wait, 200, 1000}, {Pause, 1000, 1000}}},
  };
  Clock& clock = Clock::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    VirtualClockScope scope(/*autoAdvance=*/false);
    const uint64_t start = clock.NowMs();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> endedAt(c.Blockers.size(), 0);
    uint64_t last = 0;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < c.Blockers.size(); ++i) {
      threads.emplace_back([&, i] {
        const Blocker& b = c.Blockers[i];
        if (b.How == Sleep) {
          clock.SleepMs(b.Ms);
        } else {
          std::unique_lock<std::mutex> l(mu);
          auto never = [&] { return endedAt[i] = clock.NowMs() - start, false; };
          EXPECT_FALSE(b.How == Pause ? clock.PauseUntil(l, cv, start + b.Ms, never)
                                      : clock.WaitUntil(l, cv, start + b.Ms, never));
        }
      });
      last = std::max(last, c.Blockers[i].Ms);
    }
    for (auto& t : threads) ASSERT_TRUE(clock.AwaitSleeping(t.get_id()));
    EXPECT_EQ(start, clock.NowMs()) << "nothing moves time without auto-advance";
    clock.UseVirtual(/*autoAdvance=*/true);
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < c.Blockers.size(); ++i) {
      if (c.Blockers[i].How == Sleep) continue;
      EXPECT_EQ(c.Blockers[i].EndsAt, endedAt[i]) << "blocker " << i;
    }
    EXPECT_EQ(start + last, clock.NowMs());
  }
}

// A time-out that only guards against a signal that never comes (a wait)
// is never reached by auto-advance; a pause's condition ends the pause at
// once. Neither moves time.
TEST(VirtualClock, AConditionEndsAWaitOrAPauseWithoutTimeMoving) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause, no auto-advance" : "wait, auto-advance");
    // A pause alone with auto-advance ends at once: it is shown cut short
    // without auto-advance.
    VirtualClockScope scope(/*autoAdvance=*/!pause);
    Clock& clock = Clock::Instance();
    const uint64_t start = clock.NowMs();
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::atomic<int> looks{0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      std::unique_lock<std::mutex> l(mu);
      auto ready = [&] { return ++looks, go; };
      result = pause ? clock.PauseUntil(l, cv, start + 60000, ready) : clock.WaitUntil(l, cv, start + 60000, ready);
    });
    ASSERT_TRUE(clock.AwaitSleeping(waiter.get_id()));
    // Two more looks: it has seen the clock since and goes on waiting.
    int seen = looks;
    ASSERT_TRUE(testing::WaitFor([&] { return looks >= seen + 2; }));
    EXPECT_EQ(-1, result);
    {
      std::lock_guard<std::mutex> g(mu);
      go = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(1, result);
    EXPECT_EQ(start, clock.NowMs());
  }
}

TEST(VirtualClock, CountsTheThreadsThatSleepOnIt) {
  for (bool isVirtual : {true, false}) {
    SCOPED_TRACE(isVirtual ? "virtual" : "real");
    std::optional<VirtualClockScope> scope;
    if (isVirtual) scope.emplace(/*autoAdvance=*/false);
    Clock& clock = Clock::Instance();
    size_t before = clock.Sleepers();
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::thread waiter([&] {
      std::unique_lock<std::mutex> l(mu);
      clock.WaitUntil(l, cv, Clock::kForever, [&] { return go; });
    });
    std::thread sleeper([&] { clock.SleepMs(isVirtual ? 1000 : 1); });
    ASSERT_TRUE(clock.AwaitSleeping(waiter.get_id()));
    if (isVirtual) {
      ASSERT_TRUE(clock.AwaitSleepers(before + 2));
      EXPECT_EQ(clock.Sleepers(), before + 2);
      clock.Advance(1000);
    }
    sleeper.join();
    {
      std::lock_guard<std::mutex> g(mu);
      go = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(clock.Sleepers(), before);
    EXPECT_FALSE(clock.AwaitSleepers(before + 1, 10)) << "nobody sleeps";
    // A wait whose condition already holds never sleeps.
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(clock.WaitUntil(l, cv, Clock::kForever, [] { return true; }));
  }
}

// A thread that wakes and sleeps again between two looks is still seen to
// have begun a new sleep: the count tells it where "is it asleep" cannot.
TEST(VirtualClock, CountsTheSleepsEachThreadBegins) {
  VirtualClockScope scope(/*autoAdvance=*/false);
  Clock& clock = Clock::Instance();
  std::atomic<bool> go{false};
  std::atomic<int> slept{0};
  std::thread sleeper([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) {
      clock.SleepMs(100);
      ++slept;
    }
  });
  // A thread's id may be one an ended thread had: counts are compared with
  // an earlier count, never with zero.
  const std::thread::id id = sleeper.get_id();
  const uint64_t before = clock.SleepsBegun(id);
  go = true;
  ASSERT_TRUE(clock.AwaitSleepsBegun(id, before + 1));
  EXPECT_FALSE(clock.AwaitSleepsBegun(id, before + 2, 10)) << "time has not moved";
  for (uint64_t n = 2; n <= 3; ++n) {
    clock.Advance(100);
    ASSERT_TRUE(clock.AwaitSleepsBegun(id, before + n));
    EXPECT_EQ(int(n - 1), slept.load());
  }
  clock.Advance(100);
  sleeper.join();
  EXPECT_EQ(before + 3, clock.SleepsBegun(id)) << "the count outlives the sleeps";
}

TEST(VirtualClock, TimersFireInDueOrderWhenTimeReachesThem) {
  VirtualClockScope scope(false);
  std::mutex mu;
  std::vector<int> fired;
  auto now = Clock::Instance().NowMs();
  Clock::Instance().AddTimer(now + 200, [&] { std::lock_guard<std::mutex> g(mu); fired.push_back(2); });
  Clock::Instance().AddTimer(now + 100, [&] { std::lock_guard<std::mutex> g(mu); fired.push_back(1); });
  uint64_t cancelled = Clock::Instance().AddTimer(now + 150, [&] { fired.push_back(99); });
  EXPECT_TRUE(Clock::Instance().CancelTimer(cancelled));
  { std::lock_guard<std::mutex> g(mu); EXPECT_TRUE(fired.empty()); }
  Clock::Instance().Advance(250);
  // A third timer, due last, tells when the others have fired.
  std::condition_variable both;
  Clock::Instance().AddTimer(now + 250, [&] { std::lock_guard<std::mutex> g(mu); fired.push_back(3); both.notify_all(); });
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(both.wait_for(l, std::chrono::seconds(30), [&] { return fired.size() == 3; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualClock, WallClockFollowsVirtualTime) {
  VirtualClockScope scope(false);
  Clock::Instance().SetWallMicros(1'000'000'000'000'000);
  Clock::Instance().Advance(1500);
  EXPECT_EQ(Clock::Instance().WallMicros(), 1'000'000'001'500'000);
}

}  // namespace
}  // namespace ostrel
