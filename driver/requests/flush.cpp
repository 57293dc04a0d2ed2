// FLUSH_BUFFERS: a file's cache, or for a volume or directory handle every
// file of the volume, goes to the disc: through the packet write cache to the
// drive, whose cache is synchronised, before the request goes on to the
// device below. A flush that could not write what it holds fails.
#include "udf_requests.h"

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
