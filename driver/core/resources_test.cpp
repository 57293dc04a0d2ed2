// The driver's lock routines: the wait rule, outstanding asynchronous writes,
// closed file objects, the cache callbacks, and the lock order under load.
#include <atomic>
#include <random>
#include <thread>

#include "driver_fixture.h"
#include "ostrel/clock.h"

namespace {

// Counts order violations from every thread, hence atomic; each set-up resets it.
std::atomic<ULONG> g_violations{0};
void CountViolation(const LOCK_ORDER_VIOLATION&) { g_violations++; }

class ResourcesTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    g_violations = 0;
    LoSetViolationHandler(CountViolation);
    // The file is a child of the directory, and its one reference keeps it alive through each
    // test.
    dir_ = MakeFcb(UDF_NTC_FCB_INDEX, 10, nullptr);
    file_ = MakeFcb(UDF_NTC_FCB_DATA, 11, dir_);
    file_->FcbReference = 1;
    KeEnterCriticalRegion();
  }
  void TearDown() override {
    // Dropping that reference lets one teardown from the file free both it and the directory.
    file_->FcbReference = 0;
    PIRP_CONTEXT c = NewContext(IRP_MJ_CLOSE, TRUE);
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(c, file_, FALSE, &removed);
    EXPECT_TRUE(removed);
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    FreeContexts();
    KeLeaveCriticalRegion();
    LoSetViolationHandler(nullptr);
    UdfDriverTest::TearDown();
  }
  // Keeps every context made, so FreeContexts returns them all to the lookaside list.
  PIRP_CONTEXT Context(UCHAR major, BOOLEAN wait) {
    contexts_.push_back(NewContext(major, wait));
    return contexts_.back();
  }
  void FreeContexts() {
    for (auto* c : contexts_) ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    contexts_.clear();
  }
  // Runs `fn` on a new thread and joins it before returning, so what `fn` captures by reference
  // outlives the thread, and locks held by the caller count as another thread's. Critical regions
  // are per thread, so the new thread enters its own.
  template <typename Fn>
  static void OnOtherThread(Fn fn) {
    std::thread([&] {
      KeEnterCriticalRegion();
      fn();
      KeLeaveCriticalRegion();
    }).join();
  }
  PFCB dir_ = nullptr;
  PFCB file_ = nullptr;
  std::vector<PIRP_CONTEXT> contexts_;
};

TEST_F(ResourcesTest, ARequestThatMayNotBlockRaisesCantWaitOrAnswersFalse) {
  PIRP_CONTEXT async = Context(IRP_MJ_READ, FALSE);
  PIRP_CONTEXT sync = Context(IRP_MJ_READ, TRUE);
  // The main thread holds both resources exclusively, so every try from the other thread misses.
  ExAcquireResourceExclusiveLite(volume_.Vcb->VcbResource, TRUE);
  ExAcquireResourceExclusiveLite(file_->Header.Resource, TRUE);
  OnOtherThread([&] {
    EXPECT_FALSE(UdfAcquireVolumeShared(async, volume_.Vcb, FALSE)) << "answers, never raises";
    NTSTATUS raised = STATUS_SUCCESS;
    try {
      // With no wait flag and ignoreWait FALSE, the miss raises STATUS_CANT_WAIT.
      UdfAcquireFileShared(async, file_);
    } catch (const NtStatusException& e) {
      raised = e.Code();
    }
    EXPECT_EQ(STATUS_CANT_WAIT, raised);
    EXPECT_EQ(STATUS_CANT_WAIT, async->ExceptionStatus);
    EXPECT_FALSE(UdfAcquireFileSharedEx(sync, file_, TRUE)) << "ignore-wait neither waits nor raises";
  });
  ExReleaseResourceLite(file_->Header.Resource);
  ExReleaseResourceLite(volume_.Vcb->VcbResource);
  FreeContexts();
}

TEST_F(ResourcesTest, ReadsOfACleanedUpFileFailButPagingReadsPass) {
  PFILE_OBJECT fo = OpenOnVolume(true);
  fo->Flags |= FO_CLEANUP_COMPLETE;
  struct Row {
    UCHAR Major, Minor;
    ULONG IrpFlags;
    bool Rejected;
  };
  // After cleanup, a plain read and a directory-control request are refused; a paging read, a
  // write with IRP_MN_COMPLETE and a query-information request pass.
  for (Row r : {Row{IRP_MJ_READ, 0, 0, true}, Row{IRP_MJ_READ, 0, IRP_PAGING_IO, false},
                Row{IRP_MJ_WRITE, IRP_MN_COMPLETE, 0, false}, Row{IRP_MJ_QUERY_INFORMATION, 0, 0, false},
                Row{IRP_MJ_DIRECTORY_CONTROL, 0, 0, true}}) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    // Moves to the first stack location, so a current location exists to hold the file object.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->FileObject = fo;
    irp->Flags = r.IrpFlags;
    PIRP_CONTEXT c = Context(r.Major, TRUE);
    c->MinorFunction = r.Minor;
    c->Irp = irp;
    NTSTATUS raised = STATUS_SUCCESS;
    try {
      // A passing row releases here; a rejected row relies on the acquire having released before
      // it raised.
      if (UdfAcquireFileExclusive(c, file_, FALSE)) UdfReleaseFile(c, file_);
    } catch (const NtStatusException& e) {
      raised = e.Code();
    }
    EXPECT_EQ(r.Rejected ? STATUS_FILE_CLOSED : STATUS_SUCCESS, raised) << int(r.Major);
    EXPECT_FALSE(ExIsResourceAcquiredSharedLite(file_->Header.Resource)) << "released on the raise";
    IoFreeIrp(irp);
  }
}

TEST_F(ResourcesTest, ExclusiveWaitsForAsynchronousWritesUnlessItIsTheNextWrite) {
  KEVENT* event = static_cast<KEVENT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), TAG("Udfv")));
  KeInitializeEvent(event, NotificationEvent, FALSE);
  file_->Nonpaged->OutstandingAsyncEvent = event;
  // One write is counted as outstanding, and its completion event is not yet signaled.
  file_->Nonpaged->OutstandingAsyncWrites = 1;

  // A non-cached write with nobody waiting goes ahead.
  PIRP writeIrp = IoAllocateIrp(1, FALSE);
  IoSetNextIrpStackLocation(writeIrp);
  writeIrp->Flags = IRP_NOCACHE;
  PIRP_CONTEXT write = Context(IRP_MJ_WRITE, TRUE);
  write->Irp = writeIrp;
  // A non-cached write with no waiters goes ahead despite the outstanding write.
  ASSERT_TRUE(UdfAcquireFileExclusive(write, file_, FALSE));
  UdfReleaseFile(write, file_);

  // Set-information waits until the write completes.
  std::atomic<bool> acquired{false};
  std::thread setInfo([&] {
    KeEnterCriticalRegion();
    PIRP_CONTEXT c = NewContext(IRP_MJ_SET_INFORMATION, TRUE);
    if (UdfAcquireFileExclusive(c, file_, FALSE)) {
      acquired = true;
      UdfReleaseFile(c, file_);
    }
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    KeLeaveCriticalRegion();
  });
  // The virtual clock shows the thread blocked, so `acquired` still being false means it is
  // waiting, not merely yet to run.
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(setInfo.get_id())) << "set-information waits for the write";
  EXPECT_FALSE(acquired);
  // The count is cleared before the event is set. Otherwise the woken thread would still find a
  // write counted and loop back to the already signaled notification event.
  file_->Nonpaged->OutstandingAsyncWrites = 0;  // the write's completion
  KeSetEvent(event, 0, FALSE);
  setInfo.join();
  EXPECT_TRUE(acquired);
  IoFreeIrp(writeIrp);
}

TEST_F(ResourcesTest, CacheCallbacksMarkTheThreadAndTheLazyWriter) {
  // The callback-table entries reach the same state as the direct calls below.
  ASSERT_TRUE(UdfData.CacheManagerCallbacks.AcquireForLazyWrite(file_, TRUE));
  EXPECT_EQ(KeGetCurrentThread(), file_->LazyWriteThread);
  EXPECT_EQ(KeGetCurrentThread(), UdfData.LazyWriteThread);
  EXPECT_EQ(FSRTL_CACHE_TOP_LEVEL_IRP, IoGetTopLevelIrp());
  UdfData.CacheManagerCallbacks.ReleaseFromLazyWrite(file_);
  EXPECT_EQ(nullptr, file_->LazyWriteThread);
  EXPECT_EQ(nullptr, IoGetTopLevelIrp());
  OnOtherThread([&] {
    // A second thread's lazy write finds the driver-wide thread already set and leaves it
    // unchanged.
    ASSERT_TRUE(UdfAcquireForLazyWrite(file_, TRUE));
    UdfReleaseFromLazyWrite(file_);
  });
  EXPECT_EQ(KeGetCurrentThread(), UdfData.LazyWriteThread) << "set once, never replaced";

  ExAcquireResourceExclusiveLite(file_->Header.Resource, TRUE);
  // The main thread holds the file's resource exclusively, so a no-wait read-ahead on another
  // thread answers FALSE.
  OnOtherThread([&] { EXPECT_FALSE(UdfAcquireForReadAhead(file_, FALSE)); });
  ExReleaseResourceLite(file_->Header.Resource);
  ASSERT_TRUE(UdfAcquireForReadAhead(file_, FALSE));
  UdfReleaseFromReadAhead(file_);
}

TEST_F(ResourcesTest, ManyThreadsTakingTheDriversLocksKeepTheOrder) {
  constexpr int kThreads = 8;
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      KeEnterCriticalRegion();
      // Seeded by thread index, so each thread's mix of cases repeats from run to run.
      std::mt19937 rng(t);
      PVCB vcb = volume_.Vcb;
      for (int i = 0; i < 300; ++i) {
        PIRP_CONTEXT c = NewContext(IRP_MJ_READ, TRUE);
        // Each case acquires in rising rank. Case 0: volume (20), directory then child (30), VCB
        // mutex (40), FCB mutex twice (42). Case 1: file (30), paging I/O (31), metadata (50),
        // allocation (51). Case 2: global (10), volume (20), purge (21), then the spin lock and
        // the close mutex, each alone.
        switch (rng() % 4) {
          case 0:  // a create walking down: volume, directory, then child
            // The context may wait, so these calls block rather than fail, and their answers go
            // unchecked.
            UdfAcquireVolumeShared(c, vcb, FALSE);
            UdfAcquireFileShared(c, dir_);
            UdfAcquireFileExclusive(c, file_, FALSE);
            UdfAcquireVcbMutex(c, vcb);
            UdfLookupFcbTable(c, vcb, file_->FileId);
            UdfReleaseVcbMutex(c, vcb);
            UdfAcquireFcbMutex(c, file_);
            UdfAcquireFcbMutex(c, file_);
            UdfReleaseFcbMutex(c, file_);
            UdfReleaseFcbMutex(c, file_);
            UdfReleaseFile(c, file_);
            UdfReleaseFile(c, dir_);
            UdfReleaseVcb(c, vcb);
            break;
          case 1:  // a write reaching the space manager
            UdfAcquireFileShared(c, file_);
            ExAcquireResourceSharedLite(file_->Header.PagingIoResource, TRUE);
            UdfAcquireMetadataMutex(c, vcb);
            UdfAcquireAllocationMutex(c, vcb);
            UdfReleaseAllocationMutex(c, vcb);
            UdfReleaseMetadataMutex(c, vcb);
            ExReleaseResourceLite(file_->Header.PagingIoResource);
            UdfReleaseFile(c, file_);
            break;
          case 2: {  // volume-wide work under the global resource
            UdfAcquireGlobalExclusive(c);
            UdfAcquireVolumeExclusive(c, vcb, FALSE);
            UdfAcquireVolumePurge(c, vcb);
            UdfReleaseVolumePurge(c, vcb);
            UdfReleaseVcb(c, vcb);
            UdfReleaseGlobal(c);
            KIRQL old;
            KeAcquireSpinLock(&UdfData.GeneralSpinLock, &old);
            KeReleaseSpinLock(&UdfData.GeneralSpinLock, old);
            UdfLockCloseQueues();
            UdfUnlockCloseQueues();
            break;
          }
          default:  // the lazy writer
            if (UdfAcquireForLazyWrite(file_, TRUE)) UdfReleaseFromLazyWrite(file_);
            break;
        }
        ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
        rounds++;
      }
      KeLeaveCriticalRegion();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * 300, rounds.load());
  EXPECT_EQ(0u, g_violations.load());

  // The checker is live: a short mutex held while taking a resource is caught.
  PIRP_CONTEXT c = Context(IRP_MJ_READ, TRUE);
  // The VCB mutex (rank 40) is held while the file resource (rank 30) is taken, so exactly one
  // report follows.
  UdfAcquireVcbMutex(c, volume_.Vcb);
  UdfAcquireFileShared(c, file_);
  UdfReleaseFile(c, file_);
  UdfReleaseVcbMutex(c, volume_.Vcb);
  EXPECT_EQ(1u, g_violations.load());
  FreeContexts();
}

}  // namespace
