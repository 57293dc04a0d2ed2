// WRITE: cached writes through the cache manager (write-through, so each
// range is written back by the paging writes at once), non-cached and paging
// writes through the non-cached engine, which takes new blocks for every
// range it writes. A write that ends past the file grows its allocation
// first and its size only once that succeeded; every write marks the file
// modified, so that its File Entry is written back after its last close.
//
// Every write runs on the thread that may wait: a request that may not is
// posted before it changes anything.
#include <algorithm>

#include "nt/oplock.h"
#include "udf_requests.h"

namespace {

// A starting offset of FILE_WRITE_TO_END_OF_FILE (low word all ones, high -1)
// writes at the end of the file.
// Beyond what a volume can address (2^32 blocks of at most 2^12 bytes) by far.
constexpr LONGLONG kLargestOffset = 1LL << 52;

bool RequestWaits(PIRP_CONTEXT context) { return (context->Flags & IRP_CONTEXT_FLAG_WAIT) != 0; }

PCC_FILE_SIZES Sizes(PFCB fcb) { return reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize); }

void PrePostForOplock(PVOID context, PIRP irp) { UdfPrePostRequest(static_cast<PIRP_CONTEXT>(context), irp); }

void PostDeferredWrite(PVOID context, PVOID irp) {
  UdfQueueToWorker(static_cast<PIRP_CONTEXT>(context), static_cast<PIRP>(irp));
}

// The size the directory listing shows with the handle's name follows.
void FollowInLink(PIRP_CONTEXT context, POPEN_CONTEXT open, PFCB fcb) {
  LinkEntry* link = UdfAcquireOpenName(context, open, fcb);
  if (!link) return;
  link->EndOfFile = fcb->Header.FileSize;
  UdfReleaseOpenName(context, link);
}

// The file size under both resources, and the cache told. Paging I/O on
// the file (the lazy writer's) is waited out: the write cannot give up here.
void SetFileSize(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, LONGLONG size) {
  ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
  fcb->Header.FileSize.QuadPart = size;
  if (fcb->Header.ValidDataLength.QuadPart > size) fcb->Header.ValidDataLength.QuadPart = size;
  ExReleaseResourceLite(fcb->Header.PagingIoResource);
  if (CcIsFileCached(fo)) CcSetFileSizes(fo, Sizes(fcb));
}

// The allocation raised to cover `end`: to whole blocks while the space
// manager has that many free, else exactly; the size itself is not touched.
void GrowAllocation(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, LONGLONG end) {
  PVCB vcb = fcb->Vcb;
  if (fcb->Header.AllocationSize.QuadPart == -1) {
    NTSTATUS status = UdfCheckAllocation(context, fcb);
    if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  }
  const LONGLONG allocation = fcb->Header.AllocationSize.QuadPart;
  if (allocation >= end) return;
  LONGLONG target = end;
  if (allocation != 0) {
    const LONGLONG rounded = (end + 2047) & ~LONGLONG(2047);
    PSPACE_MANAGER m = vcb->SpaceManager;
    if (m && m->FreeBlocks >= ULONGLONG(rounded) / 2048) {
      target = rounded;
      UdfAcquireFcbMutex(context, fcb);
      fcb->FcbState |= FCB_STATE_TRUNCATE_ON_CLOSE;
      UdfReleaseFcbMutex(context, fcb);
    }
  }
  NTSTATUS status = UdfExtendAllocation(context, fcb, fo, static_cast<ULONGLONG>(target));
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
}

void MarkModified(PIRP_CONTEXT context, PFCB fcb) {
  if (fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) UdfRemoveDeferredClose(context, fcb);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, fcb);
}

NTSTATUS CachedWrite(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb, LONGLONG offset, ULONG length) {
  if (!fo->PrivateCacheMap) {
    if (fcb->Header.AllocationSize.QuadPart == -1) {
      NTSTATUS status = UdfCheckAllocation(context, fcb);
      if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
    }
    if (fcb->Header.AllocationSize.QuadPart < fcb->Header.FileSize.QuadPart) {
      UdfReportCorruptFile(context, fcb);
      UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    }
    UdfCacheUserFile(fo, fcb);
  }
  // Each range goes on to the disc through the paging writes when the copy
  // returns, while the space for it is sure: written back later, near a
  // full disc, a file's cached data was lost after its writer was told it
  // was written.
  fo->Flags |= FO_WRITE_THROUGH;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (context->MinorFunction & IRP_MN_MDL) {
    CcPrepareMdlWrite(fo, &at, length, &irp->MdlAddress, &irp->IoStatus);
    return irp->IoStatus.Status;
  }
  PVOID buffer = UdfMapUserBuffer(context, irp, length);
  if (!CcCopyWrite(fo, &at, length, RequestWaits(context), buffer)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  irp->IoStatus.Information = length;
  return STATUS_SUCCESS;
}

NTSTATUS NonCachedWrite(PIRP_CONTEXT context, PIRP irp, PFCB fcb, LONGLONG offset, ULONG length) {
  PVCB vcb = fcb->Vcb;
  const ULONG sector = vcb->SectorSize;
  if (offset & (sector - 1)) UdfRaiseWithStatus(context, STATUS_NOT_IMPLEMENTED);
  // Only a write that ends the valid data may end off the sector grid; the
  // rest of its last sector is zeros.
  if ((length & (sector - 1)) && offset + length < fcb->Header.ValidDataLength.QuadPart)
    UdfRaiseWithStatus(context, STATUS_NOT_IMPLEMENTED);
  const ULONG rounded = static_cast<ULONG>(std::min<ULONGLONG>((ULONGLONG(length) + sector - 1) & ~ULONGLONG(sector - 1),
                                                               MAXULONG & ~(sector - 1)));
  NTSTATUS status = UdfUncachedWrite(context, fcb, static_cast<ULONGLONG>(offset), rounded);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Information = 0;
    if (UdfIsMediumStatus(status)) UdfRaiseWithStatus(context, status);
    UdfRaiseNormalized(context, status);
  }
  irp->IoStatus.Information = length;
  return STATUS_SUCCESS;
}

NTSTATUS Finish(PIRP_CONTEXT context, PIRP irp, NTSTATUS status) {
  UdfFinishRequest(context, irp, status);
  return status;
}

}  // namespace

NTSTATUS UdfDispatchWrite(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  ULONG length = sl->Parameters.Write.Length;
  LONGLONG offset = sl->Parameters.Write.ByteOffset.QuadPart;
  irp->IoStatus.Information = 0;
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  TYPE_OF_OPEN type = UdfDecodeOpen(fo, &fcb, &open);
  if (type == UnopenedFileObject) return Finish(context, irp, STATUS_INVALID_DEVICE_REQUEST);
  if (length == 0) return Finish(context, irp, STATUS_SUCCESS);
  // The internal streams' data is written by the metadata writers, never
  // through their paging writes.
  if (type == StreamFileOpen) {
    irp->IoStatus.Information = length;
    return Finish(context, irp, STATUS_SUCCESS);
  }
  PVCB vcb = fcb->Vcb;
  // A volume marked for verification (its disc taken out under a write)
  // is verified first: a gone disc answers as gone, not as write-protected.
  if (type == UserFileOpen && !(irp->Flags & IRP_PAGING_IO)) UdfCheckFcbState(context, fcb);
  if (UdfChangesRefused(vcb)) {
    // Data the cache took while the volume still took changes, refused now
    // that it lost writes: lost too. The file is named as it was opened (no
    // resource of it is held here, and a rename may change its full name).
    const bool pagingWrite = (irp->Flags & IRP_PAGING_IO) != 0;
    if (vcb && pagingWrite && type == UserFileOpen && vcb->WriteRefusal == STATUS_LOST_WRITEBEHIND_DATA)
      UdfNoteLostWrites(context, vcb, UDF_LOST_FILE_DATA, STATUS_MEDIA_WRITE_PROTECTED, MAXULONG, 0, &fo->FileName,
                        FALSE);
    return Finish(context, irp, STATUS_MEDIA_WRITE_PROTECTED);
  }
  // Nothing is written through a volume or a directory handle; saying
  // success would have the caller believe its data stored.
  if (type != UserFileOpen) return Finish(context, irp, STATUS_INVALID_PARAMETER);

  const bool paging = (irp->Flags & IRP_PAGING_IO) != 0;
  // New data is refused as on a full disc before the drive could refuse
  // data already taken (a paging write carries such data).
  if (!paging && !UdfHasOverwriteRoom(vcb, UDF_OVERWRITE_RESERVE_DATA)) return Finish(context, irp, STATUS_DISK_FULL);
  const bool nonCached = paging || (irp->Flags & IRP_NOCACHE);
  const bool toEnd = sl->Parameters.Write.ByteOffset.LowPart == 0xFFFFFFFF &&
                     sl->Parameters.Write.ByteOffset.HighPart == -1;
  if (!toEnd && (offset < 0 || (!paging && offset >= kLargestOffset)))
    return Finish(context, irp, STATUS_INVALID_PARAMETER);

  if (!nonCached) {
    const BOOLEAN retrying = (context->Flags & IRP_CONTEXT_FLAG_DEFERRED_WRITE) != 0;
    if (!CcCanIWrite(fo, length, RequestWaits(context) && !(context->Flags & IRP_CONTEXT_FLAG_IN_FSP), retrying)) {
      UdfPrePostRequest(context, irp);
      context->Flags |= IRP_CONTEXT_FLAG_DEFERRED_WRITE;
      CcDeferWrite(fo, PostDeferredWrite, context, irp, length, retrying);
      return STATUS_PENDING;
    }
  }
  // Every write here runs on a thread that may wait.
  if (!RequestWaits(context)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  if (vcb->VcbState & (VCB_STATE_SHUTDOWN | VCB_STATE_FLUSH_NOW)) return Finish(context, irp, STATUS_TOO_LATE);
  MarkModified(context, fcb);

  bool held = false, pagingHeld = false;
  bool extended = false;
  LONGLONG oldSize = 0, oldValid = 0;
  auto releaseAll = [&] {
    if (pagingHeld) ExReleaseResourceLite(fcb->Header.PagingIoResource);
    pagingHeld = false;
    if (held) UdfReleaseFile(context, fcb);
    held = false;
  };
  auto done = [&](NTSTATUS status) {
    releaseAll();
    return Finish(context, irp, status);
  };
  NtFinally release([&](bool abnormal) {
    if (abnormal && extended) {
      // Back to the sizes before the write.
      fcb->Header.FileSize.QuadPart = oldSize;
      fcb->Header.ValidDataLength.QuadPart = oldValid;
      if (CcIsFileCached(fo)) CcSetFileSizes(fo, Sizes(fcb));
      FollowInLink(context, open, fcb);
    }
    releaseAll();
  });

  if (paging) {
    pagingHeld = UdfAcquireResourceByType(context, fcb->Header.PagingIoResource, TRUE, AcquireShared);
  } else {
    held = UdfAcquireFileExclusive(context, fcb, FALSE);
    UdfCheckFcbState(context, fcb);
    NTSTATUS status = FsRtlCheckOplock(&UdfDataFcb(fcb)->Oplock, irp, context, UdfOplockComplete, PrePostForOplock);
    if (status != STATUS_SUCCESS) {
      releaseAll();
      return status;
    }
    UdfRecomputeFastIo(context, fcb);
    // What the cache holds of the range goes to the disc first, and is then
    // dropped, so that it cannot overwrite what is written here.
    if (nonCached && fcb->Nonpaged->SegmentObject.DataSectionObject) {
      IO_STATUS_BLOCK flushed{};
      LARGE_INTEGER from;
      from.QuadPart = toEnd ? fcb->Header.FileSize.QuadPart : offset;
      CcFlushCache(&fcb->Nonpaged->SegmentObject, &from, length, &flushed);
      if (!NT_SUCCESS(flushed.Status)) UdfRaiseWithStatus(context, flushed.Status);
      CcPurgeCacheSection(&fcb->Nonpaged->SegmentObject, &from, length, FALSE);
    }
  }

  const LONGLONG size = fcb->Header.FileSize.QuadPart;
  if (paging) {
    // The cache's pages past the end of file are not the file's.
    if (offset >= size) return done(STATUS_SUCCESS);
    length = static_cast<ULONG>(std::min<LONGLONG>(length, size - offset));
    if (fcb->LazyWriteThread == KeGetCurrentThread() && (fcb->Header.Flags & FSRTL_FLAG_USER_MAPPED_FILE) &&
        offset + length > fcb->Header.ValidDataLength.QuadPart &&
        offset + length > ((fcb->Header.ValidDataLength.QuadPart + 4095) & ~LONGLONG(4095)))
      return done(STATUS_FILE_LOCK_CONFLICT);
  } else {
    if (toEnd) offset = size;
    if (offset >= kLargestOffset) UdfRaiseWithStatus(context, STATUS_INVALID_PARAMETER);
    auto* lock = static_cast<PFILE_LOCK>(UdfDataFcb(fcb)->FileLock);
    if (lock && !FsRtlCheckLockForWriteAccess(lock, irp)) UdfRaiseWithStatus(context, STATUS_FILE_LOCK_CONFLICT);
    oldSize = size;
    oldValid = fcb->Header.ValidDataLength.QuadPart;
    const LONGLONG end = offset + length;
    if (end > size) {
      // The allocation first: the size grows only once the blocks are sure.
      GrowAllocation(context, fo, fcb, end);
      extended = true;
      SetFileSize(context, fo, fcb, end);
      FollowInLink(context, open, fcb);
    }
    // What lies between the valid data and the write becomes the file's
    // unwritten: zeros, on the disc too (the file may have been cut there).
    if (offset > fcb->Header.ValidDataLength.QuadPart) UdfZeroPastValidData(context, fo, fcb, offset);
  }

  NTSTATUS status = nonCached ? NonCachedWrite(context, irp, fcb, offset, length)
                              : CachedWrite(context, irp, fo, fcb, offset, length);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);

  if (!paging) {
    const LONGLONG end = offset + LONGLONG(irp->IoStatus.Information);
    if (fo->Flags & FO_SYNCHRONOUS_IO) fo->CurrentByteOffset.QuadPart = end;
    fo->Flags |= FO_FILE_MODIFIED;
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState &= ~ULONG(FCB_STATE_WRITE_TIME_SET);
    UdfReleaseFcbMutex(context, fcb);
    if (end > fcb->Header.ValidDataLength.QuadPart) {
      // Waits for paging I/O on the file (the data is in already: this
      // write cannot give up here).
      ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
      fcb->Header.ValidDataLength.QuadPart = std::min(end, fcb->Header.FileSize.QuadPart);
      ExReleaseResourceLite(fcb->Header.PagingIoResource);
      if (nonCached && CcIsFileCached(fo)) CcSetFileSizes(fo, Sizes(fcb));
    }
    if (extended) {
      // A non-cached or write-through growth is in the entry at once; a
      // cached one reaches it at the write-back.
      if (nonCached || (context->Flags & IRP_CONTEXT_FLAG_WRITE_THROUGH)) {
        NTSTATUS entry = UdfUpdateFeLength(context, fcb, nullptr);
        if (!NT_SUCCESS(entry)) UdfRaiseWithStatus(context, entry);
      }
      fo->Flags |= FO_FILE_SIZE_CHANGED;
      UdfReportChange(context, vcb, fcb, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
    }
  }
  UdfUnpinRepinned(context);
  extended = false;
  return done(status);
}

void UdfInstallWriteRoutines() { UdfSetCommonRoutine(IRP_MJ_WRITE, UdfDispatchWrite); }
