#include "ostrel/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  std::thread waiter([&] {
    std::unique_lock<std::mutex> l(mu);
    state = Clock::Instance().WaitUntil(l, cv, deadline, [] { return false; }) ? 2 : 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state, 0);
  Clock::Instance().Advance(4999);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state, 0);
  Clock::Instance().Advance(1);
  waiter.join();
  EXPECT_EQ(state, 1);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { std::lock_guard<std::mutex> g(mu); EXPECT_TRUE(fired.empty()); }
  Clock::Instance().Advance(250);
  for (int i = 0; i < 500; ++i) {
    { std::lock_guard<std::mutex> g(mu); if (fired.size() == 2) break; }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(VirtualClock, WallClockFollowsVirtualTime) {
  VirtualClockScope scope(false);
  Clock::Instance().SetWallMicros(1'000'000'000'000'000);
  Clock::Instance().Advance(1500);
  EXPECT_EQ(Clock::Instance().WallMicros(), 1'000'000'001'500'000);
}

}  // namespace
}  // namespace ostrel
