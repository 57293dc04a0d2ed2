// CLOSE over records built as create leaves them: the delayed list and its
// worker, closes queued when the locks are taken, the worker's priority, and
// the deferred closes of a volume that turned read-only.
#include <thread>

#include "driver_fixture.h"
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

}  // namespace
