// CLOSE over records built as create leaves them: the delayed list and its
// worker, closes queued when the locks are taken, the worker's priority, and
// the deferred closes of a volume that turned read-only, and the throttle of
// writers' closes while the queues are long.
#include <atomic>
#include <thread>

#include "driver_fixture.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"
#include "udf_media.h"
#include "udf_requests.h"

namespace {

class CloseTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    ASSERT_EQ(32u, UdfData.MaxDelayedCloseCount) << "the tests count for a medium system";
    ASSERT_EQ(8u, UdfData.MinDelayedCloseCount);
  }
  void TearDown() override {
    ASSERT_TRUE(NtWaitForIdle());
    // What the volume's dismount does first: its queued closes run.
    UdfRunDelayedCloses(FALSE, volume_.Vcb);
    EXPECT_EQ(0u, UdfData.DelayedCloseCount);
    EXPECT_EQ(0u, UdfData.AsyncCloseCount);
    PVOID key = nullptr;
    KeEnterCriticalRegion();
    EXPECT_EQ(nullptr, UdfEnumerateFcbTable(nullptr, volume_.Vcb, &key)) << "a record outlived its last close";
    KeLeaveCriticalRegion();
    UdfDriverTest::TearDown();
  }
  // A handle on `fcb` as create leaves it: an open context, the references
  // of a handle and a file object on the volume.
  PFILE_OBJECT Handle(PFCB fcb, TYPE_OF_OPEN type) {
    PFILE_OBJECT fo = IoHarnessCreateFileObject(volume_.Storage, u"\\file", FO_SYNCHRONOUS_IO);
    fo->Flags |= FO_HANDLE_CREATED;
    fo->Vpb = volume_.Vcb->Vpb;
    fo->Vpb->ReferenceCount++;
    PIRP_CONTEXT c = NewContext(IRP_MJ_CREATE, TRUE);
    KeEnterCriticalRegion();
    UdfSetFileObject(c, fo, type, fcb, UdfCreateOpenContext(c, fcb, 0, nullptr));
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    fcb->FcbReference++;
    fcb->FcbUserReference++;
    volume_.Vcb->VcbReference++;
    volume_.Vcb->VcbUserReference++;
    return fo;
  }
  // The volume writable, its medium held as the first deferred write-back
  // holds it; a request context for the test's calls.
  PIRP_CONTEXT BeginWriteBack() {
    volume_.Vcb->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
    volume_.Vcb->DriveContext->MediumLocked = 1;
    PIRP_CONTEXT c = NewContext(IRP_MJ_CLEANUP, TRUE);
    KeEnterCriticalRegion();
    return c;
  }
  // `file` torn down (its directories with it), the volume as the fixture made it.
  void EndWriteBack(PIRP_CONTEXT c, PFCB file) {
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(c, file, FALSE, &removed);
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    volume_.Vcb->DriveContext->MediumLocked = 0;
    volume_.Vcb->VcbState |= VCB_STATE_READ_ONLY;
  }
  PFCB Find(ULONG block) {
    LARGE_INTEGER id;
    id.QuadPart = block;
    KeEnterCriticalRegion();
    PFCB fcb = UdfLookupFcbTable(nullptr, volume_.Vcb, id);
    KeLeaveCriticalRegion();
    return fcb;
  }
};

TEST_F(CloseTest, TheLastCloseIsDelayedUntilTheListOutgrowsItsMaximum) {
  ULONG references = volume_.Vcb->VcbReference;
  for (ULONG i = 0; i < 32; ++i) ObDereferenceObject(Handle(MakeFcb(UDF_NTC_FCB_DATA, 100 + i, nullptr), UserFileOpen));
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(32u, UdfData.DelayedCloseCount);
  EXPECT_FALSE(UdfData.CloseWorkerActive);
  EXPECT_EQ(references + 32, volume_.Vcb->VcbReference) << "each delayed close keeps its file";
  EXPECT_NE(nullptr, Find(100));

  // The 33rd starts the worker, which closes the volume's delayed entries
  // until the minimum is left.
  ObDereferenceObject(Handle(MakeFcb(UDF_NTC_FCB_DATA, 132, nullptr), UserFileOpen));
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(8u, UdfData.DelayedCloseCount);
  EXPECT_FALSE(UdfData.CloseWorkerActive);
  EXPECT_FALSE(UdfData.ReduceDelayedCloses);
  EXPECT_EQ(references + 8, volume_.Vcb->VcbReference);
  ULONG left = 0;
  for (ULONG i = 0; i <= 32; ++i) left += Find(100 + i) != nullptr;
  EXPECT_EQ(8u, left);
}

TEST_F(CloseTest, OnlyTheLastReferenceOfAMountedVolumesFileOrDirectoryIsDelayed) {
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 20, nullptr);
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 21, nullptr);
  struct Row {
    PFCB Fcb;
    TYPE_OF_OPEN Type;
    ULONG References;
    ULONG Condition;
    BOOLEAN Delayed;
  } rows[] = {
      {file, UserFileOpen, 1, VcbMounted, TRUE},          {file, UserFileOpen, 2, VcbMounted, FALSE},
      {dir, UserDirectoryOpen, 2, VcbMounted, TRUE},      // the directory's stream holds one
      {dir, UserDirectoryOpen, 1, VcbMounted, FALSE},     {file, UserVolumeOpen, 1, VcbMounted, FALSE},
      {file, StreamFileOpen, 1, VcbMounted, FALSE},       {file, UserFileOpen, 1, VcbNotMounted, FALSE},
      {file, UserFileOpen, 1, VcbDismountInProgress, FALSE},
  };
  for (const Row& r : rows) {
    r.Fcb->FcbReference = r.References;
    volume_.Vcb->VcbCondition = r.Condition;
    EXPECT_EQ(r.Delayed, UdfShouldDelayClose(nullptr, volume_.Vcb, r.Fcb, r.Type))
        << "open type " << r.Type << ", references " << r.References << ", condition " << r.Condition;
  }
  volume_.Vcb->VcbCondition = VcbMounted;
  file->FcbReference = dir->FcbReference = 0;
  for (PFCB f : {file, dir}) {
    PIRP_CONTEXT c = NewContext(IRP_MJ_CLOSE, TRUE);
    KeEnterCriticalRegion();
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(c, f, FALSE, &removed);
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
  }
}

TEST_F(CloseTest, AClosePastALockedFileIsQueuedAndTheWorkerFinishesIt) {
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 30, nullptr);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 31, dir);
  PFILE_OBJECT first = Handle(file, UserFileOpen);
  PFILE_OBJECT second = Handle(file, UserFileOpen);

  KEVENT held, release;
  KeInitializeEvent(&held, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::thread holder([&] {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(file->Header.Resource, TRUE);
    KeSetEvent(&held, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    ExReleaseResourceLite(file->Header.Resource);
    KeLeaveCriticalRegion();
  });
  KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(second);  // completes at once, the file being held
  EXPECT_EQ(2u, file->FcbReference) << "nothing dropped while the file is held";
  EXPECT_TRUE(UdfData.CloseWorkerActive);
  KeSetEvent(&release, 0, FALSE);
  holder.join();
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(1u, file->FcbReference);
  EXPECT_EQ(1u, file->FcbUserReference);
  EXPECT_EQ(0u, UdfData.AsyncCloseCount);
  EXPECT_FALSE(UdfData.CloseWorkerActive);

  ObDereferenceObject(first);  // the last: delayed
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(1u, UdfData.DelayedCloseCount);
}

TEST_F(CloseTest, TheCloseWorkerGivesItsThreadItsPriorityBack) {
  // Long queues: the run raises its thread to real-time priority. A worker
  // of the pool (marked active here) keeps the rest from starting one.
  UdfData.CloseWorkerActive = TRUE;
  for (ULONG i = 0; i < 82; ++i) ObDereferenceObject(Handle(MakeFcb(UDF_NTC_FCB_DATA, 200 + i, nullptr), UserFileOpen));
  ASSERT_TRUE(NtWaitForIdle());
  ASSERT_EQ(82u, UdfData.DelayedCloseCount);
  PKTHREAD me = KeGetCurrentThread();
  KPRIORITY before = KeQueryPriorityThread(me);
  ASSERT_LT(before, 16);
  UdfRunDelayedCloses(FALSE, volume_.Vcb);
  EXPECT_EQ(0u, UdfData.DelayedCloseCount);
  EXPECT_EQ(before, KeQueryPriorityThread(me));
  UdfData.CloseWorkerActive = FALSE;
}

// A writer's close waits while more than 52 closes are queued and a worker
// runs; it goes on as soon as the queues shrink to that or the worker ends,
// without time passing, and after twelve half-second pauses otherwise. The
// write-back is queued first, by a caller that may hold the file, its
// directory or the volume and so never waits there.
TEST_F(CloseTest, AThrottledCloseGoesOnWhenTheQueuesShrinkOrTheWorkerEndsOrAfterSixSeconds) {
  enum Relief { Shrink, WorkerEnds, None };
  struct Row {
    const char* Name;
    Relief How;
    uint64_t ElapsedMs;
  };
  const Row rows[] = {
      {"the queues shrink", Shrink, 0}, {"the worker ends", WorkerEnds, 0}, {"nothing changes", None, 6000}};
  PVCB vcb = volume_.Vcb;
  auto& clock = ostrel::Clock::Instance();
  ULONG block = 400;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Without auto-advance nothing but the relief ends the throttle.
    ostrel::VirtualClockScope virtualClock(/*autoAdvance=*/row.How == None);
    UdfData.CloseWorkerActive = TRUE;  // a worker of the pool: no other starts
    for (ULONG i = 0; i < 53; ++i) ObDereferenceObject(Handle(MakeFcb(UDF_NTC_FCB_DATA, block++, nullptr), UserFileOpen));
    ASSERT_TRUE(NtWaitForIdle());
    ASSERT_EQ(53u, UdfData.DelayedCloseCount);
    PFCB file = MakeFcb(UDF_NTC_FCB_DATA, block++, nullptr);
    file->FcbState |= FCB_STATE_MODIFIED;
    PIRP_CONTEXT c = BeginWriteBack();
    const uint64_t start = clock.NowMs();
    std::atomic<bool> queued{false};
    std::thread writer([&] {
      KeEnterCriticalRegion();
      EXPECT_TRUE(UdfDeferClose(c, file));
      EXPECT_EQ(start, clock.NowMs()) << "queueing the write-back never waits";
      UdfThrottleCloses(c, file->Vcb);
      KeLeaveCriticalRegion();
      queued = true;
    });
    if (row.How != None) {
      ASSERT_TRUE(clock.AwaitSleeping(writer.get_id()));
      EXPECT_FALSE(queued) << "not throttled";
      // The queues lose all the volume's delayed closes, or the worker
      // (this thread) finds nothing it may take and ends.
      UdfRunDelayedCloses(row.How == WorkerEnds, vcb);
      if (!ostrel::testing::WaitFor([&] { return queued.load(); })) {
        ADD_FAILURE() << "the throttled close did not go on";
        clock.Advance(6000);  // lets it end
      }
    }
    writer.join();
    EXPECT_EQ(row.ElapsedMs, clock.NowMs() - start);
    EXPECT_TRUE(file->FcbState & FCB_STATE_DEFERRED_CLOSE) << "its write-back is queued after the throttle";
    ASSERT_TRUE(NtWaitForIdle());
    UdfRemoveDeferredClose(c, file);
    file->FcbState &= ~ULONG(FCB_STATE_MODIFIED);
    EndWriteBack(c, file);
    UdfData.CloseWorkerActive = FALSE;
    UdfRunDelayedCloses(FALSE, vcb);
  }
}

TEST_F(CloseTest, DeferredClosesOfAVolumeThatTurnedReadOnlyAreDroppedAndTheirFilesGo) {
  PVCB vcb = volume_.Vcb;
  vcb->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  vcb->DriveContext->MediumLocked = 1;  // held since the first write-back was queued
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 40, nullptr);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 41, dir);
  PFILE_OBJECT fo = Handle(file, UserFileOpen);
  file->FcbState |= FCB_STATE_MODIFIED;
  PIRP_CONTEXT c = NewContext(IRP_MJ_CLEANUP, TRUE);
  KeEnterCriticalRegion();
  UdfDeferClose(c, file);
  KeLeaveCriticalRegion();
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
  EXPECT_TRUE(file->FcbState & FCB_STATE_DEFERRED_CLOSE);
  EXPECT_EQ(1u, UdfData.DeferredCloseCount);
  EXPECT_EQ(1u, vcb->DeferredCloseCount);
  EXPECT_FALSE(IsListEmpty(&UdfIndexFcb(dir)->DeferredChildren));

  // The write-back fails and the volume becomes read-only: nothing will
  // ever write the file, and its records must still go.
  vcb->VcbState |= VCB_STATE_READ_ONLY;
  ObDereferenceObject(fo);
  ASSERT_TRUE(NtWaitForIdle());
  UdfRunDelayedCloses(FALSE, vcb);
  EXPECT_EQ(0u, UdfData.DeferredCloseCount);
  EXPECT_EQ(0u, vcb->DeferredCloseCount);
  EXPECT_EQ(nullptr, Find(41));
  EXPECT_EQ(nullptr, Find(40)) << "its directory goes with it";
  EXPECT_EQ(0u, ExPoolTagAllocations(TAG("Udfo")));
  vcb->DriveContext->MediumLocked = 0;
}

TEST_F(CloseTest, DeferredWriteBacksComeChildrenFirst) {
  PVCB vcb = volume_.Vcb;
  PFCB root = MakeFcb(UDF_NTC_FCB_INDEX, 80, nullptr);
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 81, root);
  PFCB sub = MakeFcb(UDF_NTC_FCB_INDEX, 82, dir);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 83, sub);
  PIRP_CONTEXT c = BeginWriteBack();
  for (PFCB f : {dir, sub, file}) {
    f->FcbState |= FCB_STATE_MODIFIED;
    UdfQueueDeferredClose(c, f);
  }
  EXPECT_EQ(3u, vcb->DeferredCloseCount);
  std::vector<PFCB> order;
  while (CloseContext* entry = UdfNextDeferredClose(c, vcb)) {
    order.push_back(entry->Fcb);
    EXPECT_TRUE(entry->Fcb->FcbState & FCB_STATE_WRITE_BACK_TAKEN);
    EXPECT_FALSE(entry->Fcb->FcbState & FCB_STATE_DEFERRED_CLOSE);
    ExFreePoolWithTag(entry, TAG("Udfo"));
  }
  EXPECT_EQ((std::vector<PFCB>{file, sub, dir}), order);
  EXPECT_EQ(0u, UdfData.DeferredCloseCount);
  // A file written again while it waits leaves the queue and stays modified.
  UdfEndTakenWriteBack(c, file);
  UdfQueueDeferredClose(c, file);
  UdfRemoveDeferredClose(c, file);
  EXPECT_EQ(0u, UdfData.DeferredCloseCount);
  EXPECT_EQ(FCB_STATE_MODIFIED, file->FcbState & (FCB_STATE_MODIFIED | FCB_STATE_DEFERRED_CLOSE));
  for (PFCB f : {dir, sub}) UdfEndTakenWriteBack(c, f);
  for (PFCB f : {dir, sub, file}) f->FcbState &= ~ULONG(FCB_STATE_MODIFIED);
  EndWriteBack(c, file);
}

// Two volumes share the queues: another volume's write-backs queued first
// neither hide this volume's from its drain nor count against its threshold
// or its writers' throttle.
TEST_F(CloseTest, AnotherVolumesWriteBacksNeitherHideNorHoldThisVolumes) {
  PVCB vcb = volume_.Vcb;
  VolumeControlBlock other;
  std::memset(static_cast<void*>(&other), 0, sizeof other);
  other.DeferredCloseThreshold = UDF_DEFERRED_CLOSE_THRESHOLD;
  PIRP_CONTEXT c = BeginWriteBack();
  PFCB foreign = MakeFcb(UDF_NTC_FCB_DATA, 90, nullptr);
  foreign->Vcb = &other;
  foreign->FcbState |= FCB_STATE_MODIFIED;
  UdfQueueDeferredClose(c, foreign);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 91, nullptr);
  file->FcbState |= FCB_STATE_MODIFIED;
  {
    // The other volume's long queues, a worker busy with them: this
    // volume's writer goes on at once.
    auto& clock = ostrel::Clock::Instance();
    ostrel::VirtualClockScope virtualClock(/*autoAdvance=*/true);
    UdfData.CloseWorkerActive = TRUE;
    UdfData.DelayedCloseCount += 60;
    other.DelayedCloseCount += 60;
    const uint64_t start = clock.NowMs();
    UdfDeferClose(c, file);
    EXPECT_EQ(0u, clock.NowMs() - start) << "throttled by the other volume's closes";
    UdfData.DelayedCloseCount -= 60;
    UdfData.CloseWorkerActive = FALSE;
  }
  EXPECT_EQ(1u, other.DeferredCloseCount);
  EXPECT_EQ(1u, vcb->DeferredCloseCount);

  vcb->DeferredCloseThreshold = 0;  // this volume's batch is due
  EXPECT_EQ(UDF_DEFERRED_CLOSE_THRESHOLD, other.DeferredCloseThreshold) << "the other's is not";
  CloseContext* entry = UdfNextDeferredClose(c, vcb);
  ASSERT_NE(nullptr, entry) << "the other volume's file ahead of it hid this volume's";
  EXPECT_EQ(file, entry->Fcb);
  ExFreePoolWithTag(entry, TAG("Udfo"));
  EXPECT_EQ(nullptr, UdfNextDeferredClose(c, vcb)) << "the other volume's file is not this volume's to write";
  EXPECT_EQ(1u, other.DeferredCloseCount);

  UdfRemoveDeferredClose(c, foreign);
  foreign->Vcb = vcb;
  for (PFCB f : {foreign, file}) f->FcbState &= ~ULONG(FCB_STATE_MODIFIED | FCB_STATE_WRITE_BACK_TAKEN);
  BOOLEAN removed = FALSE;
  UdfTeardownStructures(c, foreign, FALSE, &removed);
  vcb->DeferredCloseThreshold = UDF_DEFERRED_CLOSE_THRESHOLD;
  EndWriteBack(c, file);
}

// A new file counts among its directory's pending children (which hold the
// directory's write-back back) exactly while it is neither queued nor taken,
// whatever the road: queued, written again (off its queue), deleted.
TEST_F(CloseTest, ANewFileCountsAmongItsDirectorysPendingChildrenOnceWhateverTheRoad) {
  PVCB vcb = volume_.Vcb;
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 90, nullptr);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 91, dir);
  enum Step { Queue, WrittenAgain, Deleted, Cancel };
  struct Case {
    const char* Name;
    std::vector<std::pair<Step, ULONG>> Steps;  // each step and the pending count after it
  };
  const Case cases[] = {
      {"queued, written again, queued", {{Queue, 0}, {WrittenAgain, 1}, {Queue, 0}, {WrittenAgain, 1}, {Queue, 0}}},
      {"queued, written again, deleted at cleanup", {{Queue, 0}, {WrittenAgain, 1}, {Cancel, 0}}},
      {"queued, its name removed, deleted at cleanup", {{Queue, 0}, {Deleted, 0}, {Cancel, 0}}},
      {"deleted before it was queued", {{Cancel, 0}, {Queue, 0}}},
  };
  PIRP_CONTEXT c = BeginWriteBack();
  const LONG newBefore = LONG(vcb->NewFcbCount);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // As create leaves a new file.
    file->FcbState = FCB_STATE_INITIALIZED | FCB_STATE_IN_FCB_TABLE | FCB_STATE_MODIFIED | FCB_STATE_NEW |
                     FCB_STATE_PENDING_CHILD;
    UdfIndexFcb(dir)->PendingChildCount = 1;
    vcb->NewFcbCount = ULONG(newBefore + 1);
    for (const auto& [step, pending] : k.Steps) {
      switch (step) {
        case Queue: UdfQueueDeferredClose(c, file); break;
        case WrittenAgain: UdfRemoveDeferredClose(c, file); break;
        case Deleted:
          file->FcbState = (file->FcbState & ~ULONG(FCB_STATE_MODIFIED)) | FCB_STATE_DELETED;
          UdfRemoveDeferredClose(c, file);
          break;
        case Cancel: UdfCancelQueuedClose(c, file); break;
      }
      EXPECT_EQ(pending, UdfIndexFcb(dir)->PendingChildCount) << "after step " << int(step);
      EXPECT_EQ(LONG(newBefore + pending), LONG(vcb->NewFcbCount)) << "after step " << int(step);
    }
    for (PFCB f : {file, dir}) UdfRemoveDeferredClose(c, f);
    EXPECT_EQ(0u, vcb->DeferredCloseCount);
  }
  for (PFCB f : {dir, file}) f->FcbState &= ~ULONG(FCB_STATE_MODIFIED | FCB_STATE_NEW | FCB_STATE_PENDING_CHILD);
  UdfIndexFcb(dir)->PendingChildCount = 0;
  vcb->NewFcbCount = ULONG(newBefore);
  EndWriteBack(c, file);
}

}  // namespace

namespace {

// CLEANUP of handles on records built as create leaves them.
class CleanupTest : public CloseTest {
 protected:
  // A handle with its cleanup count and its share access.
  PFILE_OBJECT Open(PFCB fcb, TYPE_OF_OPEN type, ACCESS_MASK access, ULONG share) {
    PFILE_OBJECT fo = Handle(fcb, type);
    fcb->FcbCleanup++;
    volume_.Vcb->VcbCleanup++;
    if (fcb->FcbCleanup == 1) {
      IoSetShareAccess(access, share, fo, &fcb->ShareAccess);
    } else {
      EXPECT_EQ(STATUS_SUCCESS, IoCheckShareAccess(access, share, fo, &fcb->ShareAccess, TRUE));
    }
    return fo;
  }
  NTSTATUS Cleanup(PFILE_OBJECT fo) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_CLEANUP;
    IO_STATUS_BLOCK iosb{};
    return IoHarnessCall(&volume_.Volume->DeviceObject, fo, sl, nullptr, 0, &iosb);
  }
  // A file object that asks for nothing else, to test share access against.
  bool Shares(PFCB fcb, ACCESS_MASK access, ULONG share) {
    FILE_OBJECT other{};
    return IoCheckShareAccess(access, share, &other, &fcb->ShareAccess, FALSE) == STATUS_SUCCESS;
  }
};

TEST_F(CleanupTest, TheLastCleanupOfAFileEndsItsShareAccessLocksAndCounts) {
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 50, nullptr);
  file->FcbCondition = FcbGood;
  file->Header.FileSize.QuadPart = 5000;
  file->Header.ValidDataLength.QuadPart = 100;
  PFILE_OBJECT fo = Open(file, UserFileOpen, FILE_READ_DATA, 0);
  ULONG volumeHandles = volume_.Vcb->VcbCleanup;
  PIRP_CONTEXT c = NewContext(IRP_MJ_LOCK_CONTROL, TRUE);
  KeEnterCriticalRegion();
  ASSERT_TRUE(UdfCreateFileLock(c, file, FALSE));
  KeLeaveCriticalRegion();
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
  auto* lock = static_cast<PFILE_LOCK>(UdfDataFcb(file)->FileLock);
  LARGE_INTEGER offset{}, length;
  length.QuadPart = 10;
  IO_STATUS_BLOCK iosb{};
  ASSERT_TRUE(FsRtlFastLock(lock, fo, &offset, &length, PsGetCurrentProcess(), 0, TRUE, TRUE, &iosb, nullptr, FALSE));
  ASSERT_FALSE(Shares(file, FILE_READ_DATA, FILE_SHARE_READ));

  ASSERT_EQ(STATUS_SUCCESS, Cleanup(fo));
  EXPECT_TRUE(fo->Flags & FO_CLEANUP_COMPLETE);
  EXPECT_EQ(0u, file->FcbCleanup);
  EXPECT_EQ(volumeHandles - 1, volume_.Vcb->VcbCleanup);
  EXPECT_TRUE(Shares(file, FILE_READ_DATA, FILE_SHARE_READ)) << "the handle's share access is gone";
  EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(lock)) << "the handle's byte-range locks are gone";
  EXPECT_EQ(5000, file->Header.ValidDataLength.QuadPart) << "valid data reaches the file size";
  EXPECT_TRUE(file->FcbState & FCB_STATE_RELEASED);
  EXPECT_EQ(ULONG(FastIoIsPossible), file->Header.IsFastIoPossible);
  ObDereferenceObject(fo);
}

// The disc pulled out under a program writing a new file in a new
// directory: a flush fails and the volume turns read-only before the
// file's cleanup queued either for its write-back. Their changes are lost;
// the records still go with the file's last close, or the volume could
// never be let go.
TEST_F(CleanupTest, ChangesNeverQueuedWhenTheVolumeTurnedReadOnlyHoldNoRecord) {
  PVCB vcb = volume_.Vcb;
  PIRP_CONTEXT c = BeginWriteBack();
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 110, nullptr);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 111, dir);
  file->FcbCondition = FcbGood;
  PFILE_OBJECT fo = Open(file, UserFileOpen, FILE_WRITE_DATA, 0);
  // As create and a write leave them: both new and modified, the file among
  // its directory's pending children.
  const LONG newBefore = LONG(vcb->NewFcbCount);
  dir->FcbState |= FCB_STATE_MODIFIED | FCB_STATE_NEW;
  file->FcbState |= FCB_STATE_MODIFIED | FCB_STATE_NEW | FCB_STATE_PENDING_CHILD;
  UdfIndexFcb(dir)->PendingChildCount = 1;
  vcb->NewFcbCount = ULONG(newBefore + 1);
  KeLeaveCriticalRegion();
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);

  vcb->VcbState |= VCB_STATE_READ_ONLY;  // the flush's writes failed
  ASSERT_EQ(STATUS_SUCCESS, Cleanup(fo));
  EXPECT_EQ(0u, UdfData.DeferredCloseCount) << "a read-only volume queues no write-back";
  ObDereferenceObject(fo);
  ASSERT_TRUE(NtWaitForIdle());
  UdfRunDelayedCloses(FALSE, vcb);
  EXPECT_EQ(nullptr, Find(111)) << "the file outlived its last close";
  EXPECT_EQ(nullptr, Find(110)) << "its directory goes with it";
  EXPECT_EQ(newBefore, LONG(vcb->NewFcbCount)) << "the lost file no longer counts as new";
  EXPECT_TRUE(vcb->LostWrites.Kinds & UDF_LOST_FILE_ENTRIES) << "the dropped change is reported as lost";
  vcb->DriveContext->MediumLocked = 0;
}

TEST_F(CleanupTest, OnlyTheHandleThatLockedTheVolumeUnlocksIt) {
  PFCB volumeFcb = MakeFcb(UDF_NTC_FCB_DATA, 60, nullptr);
  PFILE_OBJECT locker = Open(volumeFcb, UserVolumeOpen, FILE_READ_DATA, FILE_SHARE_READ);
  PFILE_OBJECT other = Open(volumeFcb, UserVolumeOpen, FILE_READ_DATA, FILE_SHARE_READ);
  volume_.Vcb->VcbState |= VCB_STATE_LOCKED;
  volume_.Vcb->LockFileObject = locker;
  FsRtlClearVolumeEventLog();

  ASSERT_EQ(STATUS_SUCCESS, Cleanup(other));
  EXPECT_TRUE(volume_.Vcb->VcbState & VCB_STATE_LOCKED);
  EXPECT_TRUE(FsRtlVolumeEventLog().empty());
  ASSERT_EQ(STATUS_SUCCESS, Cleanup(locker));
  EXPECT_FALSE(volume_.Vcb->VcbState & VCB_STATE_LOCKED);
  EXPECT_EQ(nullptr, volume_.Vcb->LockFileObject);
  auto events = FsRtlVolumeEventLog();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(ULONG(FSRTL_VOLUME_UNLOCK), events[0].EventCode);
  ObDereferenceObject(other);
  ObDereferenceObject(locker);
}

TEST_F(CleanupTest, ADirectoryHandlesCleanupEndsItsChangeNotifications) {
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 70, nullptr);
  PFILE_OBJECT fo = Open(dir, UserDirectoryOpen, FILE_LIST_DIRECTORY, FILE_SHARE_READ);
  // A watch as directory control makes it, its request left waiting.
  Route(IRP_MJ_DIRECTORY_CONTROL, [](PIRP_CONTEXT context, PIRP irp) -> NTSTATUS {
    PFCB fcb = nullptr;
    POPEN_CONTEXT open = nullptr;
    UdfDecodeOpen(IoGetCurrentIrpStackLocation(irp)->FileObject, &fcb, &open);
    STRING name{2, 2, const_cast<PCHAR>(reinterpret_cast<const char*>(u"\\"))};
    FsRtlNotifyFullChangeDirectory(context->Vcb->NotifySync, &context->Vcb->DirNotifyList, open, &name, FALSE, FALSE,
                                   FILE_NOTIFY_CHANGE_FILE_NAME, irp, nullptr, nullptr);
    UdfCleanupRequestContext(context, FALSE);
    return STATUS_PENDING;
  });
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
  sl.MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
  IO_HARNESS_REQUEST watch;
  ASSERT_EQ(STATUS_PENDING, IoHarnessSend(&volume_.Volume->DeviceObject, fo, sl, nullptr, 0, &watch));
  ASSERT_EQ(STATUS_SUCCESS, Cleanup(fo));
  EXPECT_EQ(STATUS_NOTIFY_CLEANUP, IoHarnessWait(&watch));
  ObDereferenceObject(fo);
}

}  // namespace

