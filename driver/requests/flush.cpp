// FLUSH_BUFFERS: a file's cache, or for a volume or directory handle every
// file of the volume, goes to the disc: through the packet write cache to the
// drive, whose cache is synchronised, before the request goes on to the
// device below. A flush that could not write what it holds fails.
#include "nt/mm.h"
#include "udf_requests.h"

namespace {

// The volume lock and the dismount by request write the files of the volume
// through the flush walk: lengths, cut allocations and entries with them.
void FlushVolumeFiles(PIRP_CONTEXT context, PVCB vcb) { UdfFlushVolume(context, vcb, FcbGood); }

// What the flush walk writes of a data file before its cache: its allocation
// cut back when it grew ahead of its size, and its size into its File Entry.
void SettleLengthAndAllocation(PIRP_CONTEXT context, PFCB fcb) {
  if (fcb->FcbState & FCB_STATE_TRUNCATE_ON_CLOSE) {
    NTSTATUS status = UdfTruncateAllocation(context, fcb, ULONGLONG(fcb->Header.FileSize.QuadPart), 0);
    if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState = (fcb->FcbState & ~ULONG(FCB_STATE_TRUNCATE_ON_CLOSE)) | FCB_STATE_MODIFIED;
    UdfReleaseFcbMutex(context, fcb);
  }
  UCHAR* entry = nullptr;
  NTSTATUS status = UdfLoadFileEntry(context, fcb, &entry);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  if (!entry || UdfGetFeLength(context, entry) == ULONGLONG(fcb->Header.FileSize.QuadPart)) return;
  UdfSetFeLength(context, entry, ULONGLONG(fcb->Header.FileSize.QuadPart));
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, fcb);
}

// A modified record's entry joins the deferred write-backs, which the
// volume flush then drains: open files' entries reach the disc too.
void QueueEntryWriteBack(PIRP_CONTEXT context, PFCB fcb) {
  if ((fcb->FcbState & FCB_STATE_MODIFIED) && !(fcb->FcbState & FCB_STATE_DELETED)) UdfDeferClose(context, fcb);
}

bool SkippedByWalk(PFCB fcb) { return (fcb->FcbState & FCB_STATE_DELETED) && fcb->FcbCleanup == 0; }

// The volume's queued closes run when more wait than the driver keeps.
void TrimQueuedCloses(PVCB vcb) {
  if (UdfData.DelayedCloseCount + UdfData.DeferredCloseCount > UdfData.MaxDelayedCloseCount)
    UdfRunDelayedCloses(FALSE, vcb);
}

}  // namespace

void UdfInstallFlushRoutines() {
  UdfSetCommonRoutine(IRP_MJ_FLUSH_BUFFERS, UdfDispatchFlushBuffers);
  UdfSetShutdownRoutine(UdfShutdownVolumes);
  UdfSetVolumeFlushRoutine(FlushVolumeFiles);
}

NTSTATUS UdfDispatchFlushBuffers(PIRP_CONTEXT context, PIRP irp) {
  if (!(context->Flags & IRP_CONTEXT_FLAG_WAIT)) return UdfPostRequest(context, irp);
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PVCB vcb = context->Vcb;
  PFCB fcb = nullptr;
  TYPE_OF_OPEN type = fo ? UdfDecodeFcb(fo, &fcb) : UnopenedFileObject;
  if (!vcb || !fcb) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  bool root = fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT;
  NTSTATUS status = STATUS_SUCCESS;
  if (type == UserVolumeOpen || (type == UserDirectoryOpen && !root)) {
    UdfAcquireVolumeExclusive(context, vcb, FALSE);
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    status = UdfFlushVolume(context, vcb, FcbGood);
    if (NT_SUCCESS(status) && !(vcb->VcbState & VCB_STATE_READ_ONLY)) UdfDrainVolumeWriteBacks(context, vcb);
    if (NT_SUCCESS(status)) status = UdfFlushToDrive(context, vcb);
  } else if (type == UserFileOpen) {
    {
      UdfAcquireFileExclusive(context, fcb, FALSE);
      NtFinally release([&](bool) { UdfReleaseFile(context, fcb); });
      UdfCheckFcbState(context, fcb);
      status = UdfFlushFcb(context, fcb, FcbGood);
    }
    // The file's entry, and a new file's name, go with its data: written
    // back with the file let go, its directories taken before it.
    if (NT_SUCCESS(status)) status = UdfWriteBackFileNow(context, vcb, fcb);
    if (NT_SUCCESS(status)) status = UdfFlushToDrive(context, vcb);
    if (NT_SUCCESS(status)) {
      fo->Flags |= FO_FILE_SIZE_CHANGED;
      context->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH;
    }
  }
  UdfUnpinRepinned(context);
  // On a volume that lost writes, the cache's data refused as
  // write-protected was lost too: the flush says that.
  if (status == STATUS_MEDIA_WRITE_PROTECTED && vcb->WriteRefusal == STATUS_LOST_WRITEBEHIND_DATA)
    status = STATUS_LOST_WRITEBEHIND_DATA;
  if (!NT_SUCCESS(status)) {
    UdfFinishRequest(context, irp, status);
    return status;
  }
  // The device below decides the request's status.
  PDEVICE_OBJECT target = vcb->TargetDeviceObject;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UdfFlushCompletion, nullptr, TRUE, TRUE, TRUE);
  UdfCleanupRequestContext(context, FALSE);
  status = IoCallDriver(target, irp);
  return status == STATUS_INVALID_DEVICE_REQUEST ? STATUS_SUCCESS : status;
}

NTSTATUS UdfFlushCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  // A device without a cache of its own has nothing to flush.
  if (irp->IoStatus.Status == STATUS_INVALID_DEVICE_REQUEST) irp->IoStatus.Status = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS UdfFlushToDrive(PIRP_CONTEXT context, PVCB vcb) {
  NTSTATUS status = (vcb->VcbState & VCB_STATE_READ_ONLY) ? STATUS_SUCCESS : UdfWriteBackStaged(context, vcb);
  // A loss of the drive's cache met outside a flush (a read's synchronisation).
  if (NT_SUCCESS(status)) status = UdfTakeDriveCacheLoss(context, vcb);
  // A volume that turned read-only when its writes failed (now or before)
  // lost what they held: no flush of it succeeds. A failure keeps its own
  // status (a verify it asks for must still happen).
  if (NT_SUCCESS(status) && vcb->WriteRefusal == STATUS_LOST_WRITEBEHIND_DATA) return STATUS_LOST_WRITEBEHIND_DATA;
  // Nor of a volume dismounted by request meanwhile: what the flush staged
  // after the dismount wrote the volume back never reaches the disc.
  if (NT_SUCCESS(status) && (vcb->VcbState & VCB_STATE_DISMOUNTED)) return STATUS_VOLUME_DISMOUNTED;
  return status;
}

NTSTATUS UdfFlushVolume(PIRP_CONTEXT context, PVCB vcb, ULONG condition) {
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return STATUS_SUCCESS;
  return UdfFlushFcbTree(context, vcb->RootIndexFcb, condition);
}

NTSTATUS UdfFlushFcbTree(PIRP_CONTEXT context, PFCB top, ULONG condition) {
  if (!top) return STATUS_SUCCESS;
  ULONG added = (IRP_CONTEXT_FLAG_WRITE_THROUGH | IRP_CONTEXT_FLAG_WAIT) & ~context->Flags;
  context->Flags |= added;
  NtFinally restore([&](bool) { context->Flags &= ~added; });
  NTSTATUS result = STATUS_SUCCESS;
  // Files first, then directories and the rest (a directory's entry after
  // its files'). Each next record is found before the current one is
  // handled; each is taken alone, after the volume, as the lock order wants.
  for (int pass = 0; pass < 2; ++pass) {
    for (PFCB fcb = UdfNextFcbPreOrder(context, top, top); fcb;) {
      PFCB next = UdfNextFcbPreOrder(context, fcb, top);
      bool data = fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA;
      if (data == (pass == 0) && !SkippedByWalk(fcb)) {
        UdfAcquireFileExclusive(context, fcb, FALSE);
        NtFinally release([&](bool) { UdfReleaseFile(context, fcb); });
        NTSTATUS status = STATUS_SUCCESS;
        NtTryExcept(
            [&] {
              UdfCheckFcbState(context, fcb);
              if (fcb->FcbCondition != FcbGood) return;
              if (data) SettleLengthAndAllocation(context, fcb);
              status = UdfFlushFcb(context, fcb, condition);
              if (NT_SUCCESS(status)) QueueEntryWriteBack(context, fcb);
            },
            [&](PEXCEPTION_POINTERS p) {
              NTSTATUS code = p->ExceptionRecord->ExceptionCode;
              return FsRtlIsNtstatusExpected(code) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
            },
            [&](NTSTATUS) { context->ExceptionStatus = STATUS_SUCCESS; });
        if (!NT_SUCCESS(status)) result = status;
      }
      fcb = next;
    }
  }
  UdfUnpinRepinned(context);
  return result;
}

NTSTATUS UdfFlushFcb(PIRP_CONTEXT context, PFCB fcb, ULONG condition) {
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_SUCCESS;
  if (fcb->Header.NodeTypeCode != UDF_NTC_FCB_INDEX) CcFlushCache(&fcb->Nonpaged->SegmentObject, nullptr, 0, &iosb);
  if (fcb->Vcb->VcbState & VCB_STATE_LOCKED) return iosb.Status;
  // Paging writes still running finish first.
  ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
  if (condition == FcbBad) UdfMarkFcbCondition(context, fcb, FcbBad, FALSE);
  ExReleaseResourceLite(fcb->Header.PagingIoResource);
  return iosb.Status;
}

NTSTATUS UdfFlushAndPurgeFcb(PIRP_CONTEXT context, PFCB fcb, ULONG condition) {
  if (!(context->Flags & IRP_CONTEXT_FLAG_WAIT)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  // A directory's parent first, as the lock order wants.
  PFCB parent = UdfIsDirectoryKind(fcb->Header.NodeTypeCode) ? UdfParentFcb(fcb) : nullptr;
  if (parent) UdfAcquireFileExclusive(context, parent, FALSE);
  NtFinally releaseParent([&](bool) {
    if (parent) UdfReleaseFile(context, parent);
  });
  UdfAcquireFileExclusive(context, fcb, FALSE);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_FLUSHING;
  UdfReleaseFcbMutex(context, fcb);
  NtFinally release([&](bool) {
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState &= ~ULONG(FCB_STATE_FLUSHING);
    UdfReleaseFcbMutex(context, fcb);
    UdfReleaseFile(context, fcb);
  });
  NTSTATUS status = STATUS_SUCCESS;
  if (condition != 0) status = UdfFlushFcb(context, fcb, condition);
  SECTION_OBJECT_POINTERS* section = &fcb->Nonpaged->SegmentObject;
  if (section->ImageSectionObject) MmFlushImageSection(section, MmFlushForWrite);
  if (section->DataSectionObject) CcPurgeCacheSection(section, nullptr, 0, FALSE);
  return status;
}

NTSTATUS UdfFlushAndPurgeTree(PIRP_CONTEXT context, PFCB top, ULONG condition) {
  PVCB vcb = top->Vcb;
  UdfRunDelayedCloses(FALSE, vcb);
  NTSTATUS result = STATUS_SUCCESS;
  for (PFCB fcb = UdfNextFcbPreOrder(context, top, top); fcb;) {
    PFCB next = UdfNextFcbPreOrder(context, fcb, top);
    if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA) {
      NTSTATUS status = UdfFlushAndPurgeFcb(context, fcb, condition);
      if (!NT_SUCCESS(status)) result = status;
      TrimQueuedCloses(vcb);
    }
    fcb = next;
  }
  return result;
}
