// The faults the substitute stops the system for.
#include <gtest/gtest.h>

#include <thread>

#include "nt/harness.h"
#include "ostrel/testing/wait_for.h"

namespace {

class BugCheckDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style makes each death test re-run the test binary in a child process instead
  // of forking the running one, which matters once other threads exist, such as the work-queue
  // worker.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BugCheckDeathTest, KeBugCheckExPrintsTheStopCode) {
  // The stop line gives the code as eight hex digits and each parameter in hex without leading
  // zeros. The parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH(KeBugCheckEx(0x9B, 0x1402B8, 1, 2, 3), "STOP: 0x0000009B \\(0x1402B8,0x1,0x2,0x3\\)");
}

TEST_F(BugCheckDeathTest, WaitingAtDispatchLevel) {
  EXPECT_DEATH(
      {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, TRUE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
      },
      "STOP: 0x0000000A");
}

TEST_F(BugCheckDeathTest, FastMutexTakenTwiceByItsOwner) {
  // The pattern ends after the first parameter, so only the code and that parameter are checked
  // and the remaining parameters may be anything.
  EXPECT_DEATH(
      {
        FAST_MUTEX m;
        ExInitializeFastMutex(&m);
        ExAcquireFastMutex(&m);
        ExAcquireFastMutex(&m);
      },
      "STOP: 0x000000C4 \\(0x1005");
}

TEST_F(BugCheckDeathTest, ResourceOutsideACriticalRegion) {
  // The shared acquire is made without KeEnterCriticalRegion first, and that is the state this
  // stop is expected for.
  EXPECT_DEATH(
      {
        ERESOURCE r;
        ExInitializeResourceLite(&r);
        ExAcquireResourceSharedLite(&r, TRUE);
      },
      "STOP: 0x000000C4 \\(0x1002");
}

TEST_F(BugCheckDeathTest, PagedPoolAtDispatchLevel) {
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 16, TAG("Test"));
      },
      "STOP: 0x0000000A");
}

TEST_F(BugCheckDeathTest, FreeingPoolWithTheWrongTag) {
  EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, TAG("Good")), TAG("Bad!")),
               "STOP: 0x000000C2");
}

TEST_F(BugCheckDeathTest, CompletingARequestTwice) {
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetNextIrpStackLocation(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      },
      "STOP: 0x00000044");
}

TEST_F(BugCheckDeathTest, WorkItemReturningInsideACriticalRegion) {
  EXPECT_DEATH(
      {
        static WORK_QUEUE_ITEM item;
        ExInitializeWorkItem(&item, [](PVOID) { KeEnterCriticalRegion(); }, nullptr);
        ExQueueWorkItem(&item, DelayedWorkQueue);
        // The worker stops the process; only a fault lets this sleep end.
        std::this_thread::sleep_for(ostrel::testing::kStateBound);
      },
      "STOP: 0x000000E1");
}

}  // namespace
