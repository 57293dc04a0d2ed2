// Cache support: the internal stream files of directories and of the
// metadata stream, and the purge of every stream of a volume.
#include "nt/mm.h"
#include "udf_files.h"
#include "udf_requests.h"

namespace {

// Only directory-like records have a stream slot; for any other kind this returns null, and
// UdfCloseStreamFile then does nothing.
PFILE_OBJECT* StreamSlot(PFCB fcb) {
  return UdfIsIndexKind(fcb->Header.NodeTypeCode) ? &UdfIndexFcb(fcb)->StreamFileObject : nullptr;
}

// Flushes the image section for write and purges the data section; FALSE
// when the data section could not be purged.
bool PurgeSections(PFCB fcb) {
  PSECTION_OBJECT_POINTERS sop = &fcb->Nonpaged->SegmentObject;
  if (sop->ImageSectionObject) MmFlushImageSection(sop, MmFlushForWrite);
  // Purging runs only when a data section or shared cache map exists; with neither there is
  // nothing to drop, so the result is success.
  if (sop->DataSectionObject || sop->SharedCacheMap) return CcPurgeCacheSection(sop, nullptr, 0, FALSE);
  return true;
}

void Teardown(PIRP_CONTEXT context, PFCB fcb) {
  BOOLEAN removed = FALSE;
  UdfTeardownStructures(context, fcb, FALSE, &removed);
}

}  // namespace

// Under the record's mutex, returns at once if a stream already exists. Otherwise it creates a
// read-only stream file object bound as StreamFileOpen to the record's section pointers.
NTSTATUS UdfOpenStreamFile(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  PFILE_OBJECT* slot = StreamSlot(fcb);
  UdfAcquireFcbMutex(context, fcb);
  bool present = *slot != nullptr;
  UdfReleaseFcbMutex(context, fcb);
  if (present) return STATUS_SUCCESS;

  PFILE_OBJECT stream = IoCreateStreamFileObject(nullptr, vcb->Vpb->RealDevice);
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  stream->ReadAccess = TRUE;
  stream->WriteAccess = FALSE;
  stream->DeleteAccess = FALSE;
  UdfSetFileObject(context, stream, StreamFileOpen, fcb, nullptr);
  stream->SectionObjectPointer = &fcb->Nonpaged->SegmentObject;

  UdfAcquireVcbMutex(context, vcb);
  UdfAcquireFcbMutex(context, fcb);
  // Takes two references on the record and on the volume: one stays with the stream, and the other
  // is held while the cache map is set up, then dropped in the finally block.
  fcb->FcbReference += 2;
  vcb->VcbReference += 2;
  UdfReleaseFcbMutex(context, fcb);
  UdfReleaseVcbMutex(context, vcb);

  bool kept = false;
  NtFinally settle([&](bool) {
    // One reference stays with the stream; its close gives it back.
    UdfAcquireVcbMutex(context, vcb);
    fcb->FcbReference--;
    vcb->VcbReference--;
    UdfReleaseVcbMutex(context, vcb);
    // If the cache map could not be set up, the slot is cleared only if it still holds this
    // stream, and the stream is released.
    if (!kept) {
      UdfAcquireFcbMutex(context, fcb);
      if (*slot == stream) *slot = nullptr;
      UdfReleaseFcbMutex(context, fcb);
      ObDereferenceObject(stream);
    }
  });
  CC_FILE_SIZES sizes{fcb->Header.AllocationSize, fcb->Header.FileSize, fcb->Header.ValidDataLength};
  CcInitializeCacheMap(stream, &sizes, TRUE, &UdfData.CacheManagerCallbacks,
                       fcb);
  UdfAcquireFcbMutex(context, fcb);
  *slot = stream;
  UdfReleaseFcbMutex(context, fcb);
  kept = true;
  return STATUS_SUCCESS;
}

void UdfCloseStreamFile(PIRP_CONTEXT context, PFCB fcb) {
  PFILE_OBJECT* slot = StreamSlot(fcb);
  if (!slot) return;
  UdfAcquireFcbMutex(context, fcb);
  // The slot is read and cleared under one hold of the mutex, so only one caller gets the stream
  // to release.
  PFILE_OBJECT stream = *slot;
  *slot = nullptr;
  UdfReleaseFcbMutex(context, fcb);
  PurgeSections(fcb);
  if (!stream) return;
  if (stream->PrivateCacheMap) CcUninitializeCacheMap(stream, nullptr, nullptr);
  // The final close runs later on a worker, never inside the caller's locks.
  KIRQL old = KeGetCurrentIrql();
  // The level is raised only when it is below dispatch, and the earlier level is restored
  // afterwards.
  bool raise = old < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  ObDereferenceObject(stream);
  if (raise) KeLowerIrql(old);
}

NTSTATUS UdfPurgeAllStreams(PIRP_CONTEXT context, PVCB vcb, BOOLEAN closeStreams) {
  // Closes still queued hold records the purge would otherwise keep.
  UdfRunDelayedCloses(FALSE, vcb);
  UdfAcquireVolumePurge(context, vcb);
  NtFinally release([&](bool) { UdfReleaseVolumePurge(context, vcb); });
  NTSTATUS result = STATUS_SUCCESS;
  PVOID key = nullptr;
  PFCB previous = nullptr;
  for (;;) {
    UdfAcquireVcbMutex(context, vcb);
    PFCB fcb = UdfEnumerateFcbTable(context, vcb, &key);
    // The next record is referenced before the mutex drops, and the previous one is released and
    // torn down only outside it.
    if (fcb) fcb->FcbReference++;
    if (previous) previous->FcbReference--;
    UdfReleaseVcbMutex(context, vcb);
    if (previous) Teardown(context, previous);
    if (!fcb) break;
    previous = fcb;
    // A failed purge records the first failure, and the walk goes on purging the rest.
    if (!PurgeSections(fcb) && NT_SUCCESS(result)) result = STATUS_UNABLE_TO_DELETE_SECTION;
    if (closeStreams && fcb->Header.NodeTypeCode != UDF_NTC_FCB_DATA) UdfCloseStreamFile(context, fcb);
  }
  if (!closeStreams) return result;
  // The volume's own records are purged and torn down only when streams are closed; the volume
  // stream keeps its stream.
  for (PFCB* slot : {&vcb->MetadataFileFcb, &vcb->MetadataMirrorFcb, &vcb->MetadataBitmapFcb, &vcb->RootIndexFcb,
                     &vcb->MetadataStreamFcb, &vcb->VatFcb, &vcb->VolumeStreamFcb}) {
    PFCB fcb = *slot;
    if (!fcb) continue;
    InterlockedIncrement(&fcb->FcbReference);
    if (!PurgeSections(fcb) && NT_SUCCESS(result)) result = STATUS_UNABLE_TO_DELETE_SECTION;
    if (slot != &vcb->VolumeStreamFcb) UdfCloseStreamFile(context, fcb);
    InterlockedDecrement(&fcb->FcbReference);
    Teardown(context, fcb);
  }
  return result;
}
