// Executive resources, fast and kernel mutexes, events and waits, spin locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_internal.h"
#include "nt/io.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"

namespace {

// Runs `fn` on a new thread inside a critical region and waits for it.
template <typename Fn>
void OnOtherThread(Fn fn) {
  std::thread t([&] {
    KeEnterCriticalRegion();
    fn();
    KeLeaveCriticalRegion();
  });
  t.join();
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExInitializeResourceLite(&r_);
    KeEnterCriticalRegion();
  }
  void TearDown() override {
    KeLeaveCriticalRegion();
    ExDeleteResourceLite(&r_);
  }
  ERESOURCE r_;
};

TEST_F(ResourceTest, ExclusiveIsRecursiveAndAnOwnerMayTakeItShared) {
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r_, TRUE));
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r_, TRUE));
  ASSERT_TRUE(ExAcquireResourceSharedLite(&r_, TRUE));
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&r_));
  EXPECT_EQ(3u, ExIsResourceAcquiredSharedLite(&r_));
  OnOtherThread([&] {
    EXPECT_FALSE(ExAcquireResourceSharedLite(&r_, FALSE));
    EXPECT_FALSE(ExAcquireSharedStarveExclusive(&r_, FALSE));
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r_, FALSE));
  });
  ExReleaseResourceLite(&r_);
  ExReleaseResourceLite(&r_);
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&r_));
  ExReleaseResourceLite(&r_);
  EXPECT_EQ(0u, ExIsResourceAcquiredSharedLite(&r_));
  OnOtherThread([&] {
    ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r_, FALSE));
    ExReleaseResourceLite(&r_);
  });
}

TEST_F(ResourceTest, SharedOwnersShareAndKeepExclusiveOut) {
  ASSERT_TRUE(ExAcquireResourceSharedLite(&r_, TRUE));
  OnOtherThread([&] {
    ASSERT_TRUE(ExAcquireResourceSharedLite(&r_, FALSE));
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r_, FALSE));
    ExReleaseResourceLite(&r_);
  });
  ExReleaseResourceLite(&r_);
}

// With an exclusive waiter queued behind a shared owner: a new plain shared
// request and a wait-for-exclusive request wait; a starve-exclusive request
// and the owner's own recursive request are granted.
TEST_F(ResourceTest, ExclusiveWaiterOrdersTheSharedVariants) {
  ASSERT_TRUE(ExAcquireResourceSharedLite(&r_, TRUE));
  std::atomic<bool> gotExclusive{false};
  std::thread waiter([&] {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&r_, TRUE);
    gotExclusive = true;
    ExReleaseResourceLite(&r_);
    KeLeaveCriticalRegion();
  });
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return ExGetExclusiveWaiterCount(&r_) > 0; }));
  EXPECT_TRUE(ExAcquireResourceSharedLite(&r_, FALSE)) << "a recursive shared request is granted";
  ExReleaseResourceLite(&r_);
  OnOtherThread([&] {
    EXPECT_FALSE(ExAcquireResourceSharedLite(&r_, FALSE));
    EXPECT_FALSE(ExAcquireSharedWaitForExclusive(&r_, FALSE));
    ASSERT_TRUE(ExAcquireSharedStarveExclusive(&r_, FALSE));
    ExReleaseResourceLite(&r_);
  });
  EXPECT_FALSE(gotExclusive);
  ExReleaseResourceLite(&r_);
  waiter.join();
  EXPECT_TRUE(gotExclusive);
  EXPECT_EQ(0u, ExGetExclusiveWaiterCount(&r_));
}

TEST_F(ResourceTest, CountsSharedWaitersAndReleasesForAnotherThread) {
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r_, TRUE));
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      KeEnterCriticalRegion();
      ExAcquireResourceSharedLite(&r_, TRUE);
      ExReleaseResourceLite(&r_);
      KeLeaveCriticalRegion();
      done++;
    });
  }
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return ExGetSharedWaiterCount(&r_) == 3; }));
  EXPECT_EQ(0, done.load());
  // An asynchronous completion releases the resource on another thread.
  ERESOURCE_THREAD owner = ExGetCurrentResourceThread();
  std::thread([&] { ExReleaseResourceForThreadLite(&r_, owner); }).join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(3, done.load());
  EXPECT_EQ(0u, ExIsResourceAcquiredSharedLite(&r_));
}

TEST(FastMutexTest, ExcludesOtherThreadsAndRaisesToApcLevel) {
  FAST_MUTEX m;
  ExInitializeFastMutex(&m);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        ExAcquireFastMutex(&m);
        EXPECT_EQ(APC_LEVEL, KeGetCurrentIrql());
        long v = counter;
        counter = v + 1;
        ExReleaseFastMutex(&m);
      }
      EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(16000, counter);
  ExAcquireFastMutex(&m);
  std::thread([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&m)); }).join();
  ExReleaseFastMutex(&m);
}

TEST(KernelMutexTest, IsRecursiveForItsOwner) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr));
  ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr));
  EXPECT_TRUE(KeAreApcsDisabled());
  LARGE_INTEGER poll = MakeLargeInteger(0);
  std::thread([&] { EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &poll)); })
      .join();
  KeReleaseMutex(&m, FALSE);
  KeReleaseMutex(&m, FALSE);
  EXPECT_FALSE(KeAreApcsDisabled());
  std::thread([&] {
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &poll));
    KeReleaseMutex(&m, FALSE);
  }).join();
}

// As on NT: a priority set is the base too; base increments count from the
// process's base (8) and carry the current priority with them, inside the
// variable range.
TEST(ThreadPriorityTest, SetPriorityIsTheBaseAndBaseIncrementsMoveTheCurrentPriority) {
  std::thread([] {
    PKTHREAD me = KeGetCurrentThread();
    struct Step {
      enum { Set, Base } Kind;
      LONG Value;
      LONG Returned, Priority, Increment;
    };
    const Step steps[] = {
        {Step::Set, 8, 8, 8, 0},      // a fresh thread runs at its process's base
        {Step::Set, 13, 8, 13, 5},    // a work queue's thread
        {Step::Base, 6, 5, 14, 6},    // one up from 13
        {Step::Base, -2, 6, 6, -2},   // the current priority falls with the base
        {Step::Base, 20, -2, 15, 7},  // the base stays in the variable range
        {Step::Set, 17, 15, 17, 9},   // a real-time priority may be set directly
        {Step::Base, 0, 9, 8, 0},     // ... and the base brings it back by as much
        {Step::Base, -10, 0, 1, -7},
    };
    for (const Step& s : steps) {
      LONG returned = s.Kind == Step::Set ? KeSetPriorityThread(me, s.Value) : KeSetBasePriorityThread(me, s.Value);
      EXPECT_EQ(s.Returned, returned) << s.Value;
      EXPECT_EQ(s.Priority, KeQueryPriorityThread(me)) << s.Value;
      EXPECT_EQ(s.Increment, KeQueryBasePriorityThread(me)) << s.Value;
    }
  }).join();
}

TEST(EventTest, NotificationStaysSetAndSynchronizationWakesOne) {
  KEVENT n, s;
  KeInitializeEvent(&n, NotificationEvent, FALSE);
  KeInitializeEvent(&s, SynchronizationEvent, FALSE);
  LARGE_INTEGER poll = MakeLargeInteger(0);
  EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &poll));
  EXPECT_EQ(0, KeSetEvent(&n, 0, FALSE));
  EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &poll));
  EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &poll));
  KeSetEvent(&s, 0, FALSE);
  EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &poll));
  EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &poll));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, nullptr);
      woken++;
    });
  // Once all three sleep, one set releases one of them and is used up by it.
  for (auto& t : waiters) ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(t.get_id()));
  KeSetEvent(&s, 0, FALSE);
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return woken > 0; }));
  EXPECT_EQ(1, woken.load()) << "a synchronization event releases one waiter per set";
  EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &poll)) << "the set was used up";
  KeSetEvent(&s, 0, FALSE);
  KeSetEvent(&n, 0, FALSE);
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return woken == 2; }));
  KeSetEvent(&s, 0, FALSE);
  for (auto& t : waiters) t.join();
}

// NT releases the threads waiting for a notification event at its set: a
// clear right after (KeSetEvent then KeClearEvent, a pulse) takes the set
// from nobody who was waiting, alone or among other objects of a wait for
// any; a thread that starts waiting after the clear waits on.
TEST(EventTest, ANotificationSetReleasesItsWaitersEvenWhenClearedAtOnce) {
  ostrel::VirtualClockScope virtualClock(false);
  auto& clock = ostrel::Clock::Instance();
  KEVENT n, other;
  KeInitializeEvent(&n, NotificationEvent, FALSE);
  KeInitializeEvent(&other, NotificationEvent, FALSE);
  PVOID any[] = {&other, &n};
  LARGE_INTEGER tenSeconds = MakeLargeInteger(-10LL * 10000000);
  std::atomic<NTSTATUS> alone{STATUS_PENDING}, amongOthers{STATUS_PENDING}, late{STATUS_PENDING};
  std::thread a([&] { alone = KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &tenSeconds); });
  std::thread b([&] {
    amongOthers = KeWaitForMultipleObjects(2, any, WaitAny, Executive, KernelMode, FALSE, &tenSeconds, nullptr);
  });
  ASSERT_TRUE(clock.AwaitSleeping(a.get_id()));
  ASSERT_TRUE(clock.AwaitSleeping(b.get_id()));
  KeSetEvent(&n, 0, FALSE);
  KeClearEvent(&n);
  std::thread c([&] { late = KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &tenSeconds); });
  ASSERT_TRUE(clock.AwaitSleeping(c.get_id()));
  // Only the time-out ends a wait the set did not release.
  clock.Advance(10000);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(STATUS_SUCCESS, alone.load());
  EXPECT_EQ(STATUS_WAIT_0 + 1, amongOthers.load());
  EXPECT_EQ(STATUS_TIMEOUT, late.load()) << "the set was over before it waited";
  EXPECT_EQ(0, KeReadStateEvent(&n));
}

TEST(WaitTest, MultipleObjectsAnyAndAllAndTimeoutsOnTheClock) {
  ostrel::VirtualClockScope virtualClock(false);
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, TRUE);
  PVOID both[] = {&a, &b};
  EXPECT_EQ(STATUS_WAIT_0 + 1, KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                        nullptr));
  LARGE_INTEGER fiveSeconds = MakeLargeInteger(-5LL * 10000000);
  std::atomic<NTSTATUS> all{STATUS_PENDING};
  std::thread waiter(
      [&] { all = KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &fiveSeconds, nullptr); });
  // Asleep with its deadline fixed: only the advance below can end the wait.
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(waiter.get_id()));
  EXPECT_EQ(STATUS_PENDING, all) << "the time-out runs on the virtual clock";
  ostrel::Clock::Instance().Advance(5000);
  waiter.join();
  EXPECT_EQ(STATUS_TIMEOUT, all);
  KeSetEvent(&a, 0, FALSE);
  EXPECT_EQ(STATUS_SUCCESS,
            KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &fiveSeconds, nullptr));
}

// A set event, a released resource or fast mutex wakes the threads that wait
// for it, not every waiting thread: a wait for one event is notified only
// when that event is set.
TEST(WaitTest, AChangeWakesOnlyTheWaitsForWhatChanged) {
  KEVENT awaited, other;
  KeInitializeEvent(&awaited, SynchronizationEvent, FALSE);
  KeInitializeEvent(&other, NotificationEvent, FALSE);
  ERESOURCE resource;
  ExInitializeResourceLite(&resource);
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  std::thread waiter([&] { KeWaitForSingleObject(&awaited, Executive, KernelMode, FALSE, nullptr); });
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(waiter.get_id()));
  const uint64_t before = KiWaitNotifications();
  KeEnterCriticalRegion();
  for (int i = 0; i < 20; ++i) {
    KeSetEvent(&other, 0, FALSE);
    ExAcquireResourceExclusiveLite(&resource, TRUE);
    ExReleaseResourceLite(&resource);
    ExAcquireFastMutex(&mutex);
    ExReleaseFastMutex(&mutex);
  }
  KeLeaveCriticalRegion();
  EXPECT_EQ(before, KiWaitNotifications()) << "the wait was woken by changes of other objects";
  KeSetEvent(&awaited, 0, FALSE);
  waiter.join();
  EXPECT_EQ(before + 1, KiWaitNotifications());
  ExDeleteResourceLite(&resource);
}

TEST(DelayTest, SleepsOnTheVirtualClock) {
  ostrel::VirtualClockScope virtualClock(true);
  uint64_t before = ostrel::Clock::Instance().NowMs();
  LARGE_INTEGER tenMinutes = MakeLargeInteger(-600LL * 10000000);
  auto realBefore = std::chrono::steady_clock::now();
  EXPECT_EQ(STATUS_SUCCESS, KeDelayExecutionThread(KernelMode, FALSE, &tenMinutes));
  EXPECT_GE(ostrel::Clock::Instance().NowMs() - before, 600000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realBefore, std::chrono::seconds(5));
}

TEST(SpinLockTest, RaisesToDispatchAndExcludes) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5000; ++j) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
        counter++;
        KeReleaseSpinLock(&lock, old);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(20000, counter);
}

TEST(ApcTest, UserApcRunsInAnAlertableWaitOnly) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::atomic<PKTHREAD> target{nullptr};
  std::atomic<int> ran{0};
  NTSTATUS waitStatus = STATUS_PENDING;
  std::thread t([&] {
    ObReferenceObject(KeGetCurrentThread());  // the inserter's reference
    target = KeGetCurrentThread();
    waitStatus = KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, nullptr);
    EXPECT_EQ(1, ran.load()) << "the APC ran on this thread before the wait returned";
  });
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return target.load() != nullptr; }));
  KAPC apc;
  KeInitializeApc(&apc, target, OriginalApcEnvironment, nullptr, nullptr,
                  [](PVOID ctx, PVOID, PVOID) { (*static_cast<std::atomic<int>*>(ctx))++; }, UserMode, &ran);
  ASSERT_TRUE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
  t.join();
  EXPECT_EQ(STATUS_USER_APC, waitStatus);
  EXPECT_FALSE(KeInsertQueueApc(&apc, nullptr, nullptr, 0)) << "the thread has ended";
  ObDereferenceObject(target);
}

}  // namespace
