// FLUSH_BUFFERS: a file's cache, or for a volume or directory handle every
// file of the volume, goes to the disc: through the packet write cache to the
// drive, whose cache is synchronised, before the request goes on to the
// device below. A flush that could not write what it holds fails.
#include "udf_requests.h"

namespace {

// The file's entry, and for a new file the entries of its new directories
// and of the first one that is not new (whose identifier of it changes when
// the entry gets its block), written through the packet cache now, not left
// to the close write-back: an fsync returns with the file's length,
// descriptors and name on the disc. Directories are taken before the file,
// as the lock order wants; the file's data went first.
NTSTATUS WriteEntriesOf(PIRP_CONTEXT context, PFCB fcb) {
  // The records to write, the file first, each one's parent after it.
  PFCB chain[64];
  ULONG count = 0;
  for (PFCB at = fcb; at && count < sizeof chain / sizeof chain[0]; at = UdfParentFcb(at)) {
    chain[count++] = at;
    if (!(at->FcbState & FCB_STATE_NEW)) break;
  }
  if (chain[count - 1]->FcbState & FCB_STATE_NEW) return STATUS_LOST_WRITEBEHIND_DATA;  // deeper than the chain holds
  for (ULONG i = count; i-- > 0;) UdfAcquireFileExclusive(context, chain[i], FALSE);
  NtFinally release([&](bool) {
    for (ULONG i = 0; i < count; ++i) UdfReleaseFile(context, chain[i]);
  });
  for (ULONG i = 0; i < count; ++i) {
    if (chain[i]->FcbState & FCB_STATE_DELETED) break;
    if (i > 0 && UdfParentFcb(chain[i - 1]) != chain[i]) break;  // renamed meanwhile
    if (chain[i]->FcbState & FCB_STATE_MODIFIED) UdfWriteFileEntry(context, chain[i]);
    if (chain[i]->FcbState & FCB_STATE_NEW) return STATUS_LOST_WRITEBEHIND_DATA;
  }
  return STATUS_SUCCESS;
}

}  // namespace

void UdfInstallFlushRoutines() {
  UdfSetCommonRoutine(IRP_MJ_FLUSH_BUFFERS, UdfDispatchFlushBuffers);
  UdfSetShutdownRoutine(UdfShutdownVolumes);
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
    UdfAcquireFileExclusive(context, fcb, FALSE);
    NtFinally release([&](bool) { UdfReleaseFile(context, fcb); });
    UdfCheckFcbState(context, fcb);
    status = UdfFlushFcb(context, fcb, FcbGood);
  }
  if (type == UserFileOpen && NT_SUCCESS(status)) {
    if (!(vcb->VcbState & VCB_STATE_READ_ONLY)) status = WriteEntriesOf(context, fcb);
    if (NT_SUCCESS(status)) status = UdfFlushToDrive(context, vcb);
    if (NT_SUCCESS(status)) {
      fo->Flags |= FO_FILE_SIZE_CHANGED;
      context->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH;
    }
  }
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
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return STATUS_SUCCESS;
  return UdfWriteBackNow(context, vcb);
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
  // Files first, then directories and the rest. Each next record is found
  // before the current one is handled. The File Entry lengths and the cut
  // of generous allocations are written with the write path's entry writer.
  for (int pass = 0; pass < 2; ++pass) {
    for (PFCB fcb = UdfNextFcbPreOrder(context, top, top); fcb;) {
      PFCB next = UdfNextFcbPreOrder(context, fcb, top);
      bool data = fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA;
      bool deletedUnopened = (fcb->FcbState & FCB_STATE_DELETED) && fcb->FcbCleanup == 0;
      if (data == (pass == 0) && !deletedUnopened) {
        UdfAcquireFileExclusive(context, fcb, FALSE);
        NtFinally release([&](bool) { UdfReleaseFile(context, fcb); });
        NTSTATUS status = STATUS_SUCCESS;
        NtTryExcept(
            [&] {
              UdfCheckFcbState(context, fcb);
              if (fcb->FcbCondition == FcbGood) status = UdfFlushFcb(context, fcb, condition);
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
