// Timers, DPCs, work queues and the run-until-idle mode on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nt/ex.h"
#include "nt/idle.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"

namespace {

// Records only the latest run; Irql starts at -1, which is no IRQL, so a DPC that never ran cannot
// pass the DISPATCH_LEVEL check.
struct DpcProbe {
  std::atomic<int> Runs{0};
  std::atomic<int> Irql{-1};
  std::atomic<uint64_t> At{0};
};

void ProbeDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<DpcProbe*>(context);
  p->Irql = KeGetCurrentIrql();
  p->At = ostrel::Clock::Instance().NowMs();
  p->Runs++;
}

class TimerTest : public ::testing::Test {
 protected:
  ostrel::VirtualClockScope clock_{false};
};

TEST_F(TimerTest, ExpiresOnTheClockAndRunsItsDpcAtDispatchLevel) {
  DpcProbe probe;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, ProbeDpc, &probe);
  KeInitializeTimer(&timer);
  uint64_t start = ostrel::Clock::Instance().NowMs();
  // Relative due times are negative and in 100 ns units, so -3 * 10,000,000 is 3 seconds, or 3000
  // ms of the clock; KeSetTimer returns FALSE because the timer was not armed before.
  EXPECT_FALSE(KeSetTimer(&timer, MakeLargeInteger(-3LL * 10000000), &dpc));
  // One millisecond short of the due time, so the DPC must not have run yet; the next call's
  // single millisecond reaches exactly start + 3000.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(2999));
  EXPECT_EQ(0, probe.Runs.load());
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1));
  EXPECT_EQ(1, probe.Runs.load());
  EXPECT_EQ(DISPATCH_LEVEL, probe.Irql.load());
  EXPECT_EQ(start + 3000, probe.At.load());
  EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(TimerTest, CancelAndReArmTellWhetherTheTimerWasArmed) {
  DpcProbe probe;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, ProbeDpc, &probe);
  KeInitializeTimer(&timer);
  // A timer only initialized is not armed, so cancelling it reports FALSE.
  EXPECT_FALSE(KeCancelTimer(&timer));
  KeSetTimer(&timer, MakeLargeInteger(-1LL * 10000000), &dpc);
  // KeSetTimer returns TRUE here because the 1-second arming was still pending; the new 2-second
  // due time replaces it.
  EXPECT_TRUE(KeSetTimer(&timer, MakeLargeInteger(-2LL * 10000000), &dpc)) << "re-armed";
  // 1500 ms passes the replaced 1000 ms due time but not the 2000 ms one.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1500));
  EXPECT_EQ(0, probe.Runs.load()) << "the first expiry was replaced";
  // Still pending at 1500 ms, so the cancel reports TRUE, and the 5000 ms advance below must not
  // fire it.
  EXPECT_TRUE(KeCancelTimer(&timer));
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(5000));
  EXPECT_EQ(0, probe.Runs.load());
}

// A DPC that re-arms its own timer and queues work: run-until-idle follows
// the chain through every step up to the limit.
struct Chain {
  KTIMER Timer;
  KDPC Dpc;
  WORK_QUEUE_ITEM Item;
  std::atomic<int> Work{0};
};

void ChainWorker(PVOID p) {
  auto* c = static_cast<Chain*>(p);
  // Each work item re-arms for one more second until the fifth, so the chain has five expiries in
  // all, at 1000 through 5000 ms.
  if (++c->Work < 5) KeSetTimer(&c->Timer, MakeLargeInteger(-10000000LL), &c->Dpc);
}
void ChainDpc(PKDPC, PVOID p, PVOID, PVOID) {
  auto* c = static_cast<Chain*>(p);
  // The one item is reused for each expiry; the worker takes it off its queue before running it,
  // so queueing it again is not a duplicate.
  ExInitializeWorkItem(&c->Item, ChainWorker, c);
  ExQueueWorkItem(&c->Item, CriticalWorkQueue);
}

TEST_F(TimerTest, RunUntilIdleFollowsTimersThroughWorkItems) {
  Chain c;
  KeInitializeTimer(&c.Timer);
  KeInitializeDpc(&c.Dpc, ChainDpc, &c);
  KeSetTimer(&c.Timer, MakeLargeInteger(-10000000LL), &c.Dpc);
  // Expiries at 1000, 2000 and 3000 fall inside 3500 ms, and each one's work item runs before the
  // call returns, so the count is 3.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(3500));
  EXPECT_EQ(3, c.Work.load());
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  EXPECT_EQ(5, c.Work.load());
  // The fifth work item did not re-arm, so nothing is pending and the cancel reports FALSE.
  EXPECT_FALSE(KeCancelTimer(&c.Timer));
}

TEST_F(TimerTest, FlushQueuedDpcsWaitsForARunningDpc) {
  // Static, because the DPC routine is a lambda without captures that converts to a plain function
  // pointer, so it reaches these only as statics.
  static std::atomic<bool> release{false};
  static std::atomic<bool> finished{false};
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID, PVOID, PVOID) {
        ostrel::testing::WaitFor([] { return release.load(); });
        finished = true;
      },
      nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // The DPC ends only once this thread waits in the flush.
  std::thread releaser([flusher = std::this_thread::get_id()] {
    ostrel::Clock::Instance().AwaitSleeping(flusher);
    release = true;
  });
  // Returns only after the DPC has ended, which `finished` below checks.
  KeFlushQueuedDpcs();
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(WorkQueueTest, APoolRunsAtMostItsThreadCountAtOnce) {
  struct Shared {
    std::atomic<int> Running{0};
    std::atomic<int> Peak{0};
    std::atomic<int> Done{0};
    std::atomic<bool> SystemThread{true};
  } s;
  struct Item {
    WORK_QUEUE_ITEM W;
    Shared* S;
  };
  // Twelve items, more than the delayed pool's threads, so some must wait in the queue.
  std::vector<Item> items(12);
  for (auto& it : items) {
    it.S = &s;
    ExInitializeWorkItem(&it.W,
                         [](PVOID p) {
                           auto* sh = static_cast<Item*>(p)->S;
                           int now = ++sh->Running;
                           int peak = sh->Peak;
                           // compare_exchange_weak reloads `peak` on failure; the loop ends once
                           // this item's count is stored or a higher one is already there.
                           while (now > peak && !sh->Peak.compare_exchange_weak(peak, now)) {
                           }
                           if (!PsIsSystemThread(PsGetCurrentThread())) sh->SystemThread = false;
                           // Stays until a second item runs beside it.
                           ostrel::testing::WaitFor([sh] { return sh->Peak >= 2; });
                           sh->Running--;
                           sh->Done++;
                         },
                         &it);
    ExQueueWorkItem(&it.W, DelayedWorkQueue);
  }
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(12, s.Done.load());
  // Compares against the pool's current limit, by default 4 for the delayed queue.
  EXPECT_LE(s.Peak.load(), static_cast<int>(ExWorkQueueThreads(DelayedWorkQueue)));
  EXPECT_GE(s.Peak.load(), 2);
  EXPECT_TRUE(s.SystemThread);
}

}  // namespace
