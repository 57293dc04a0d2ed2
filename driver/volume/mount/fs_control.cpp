// The user's file system controls: oplock requests, the volume lock, unlock
// and dismount, the mounted, dirty and medium-state queries and path-name
// validity, and the tray program's prompt registration.
#include "nt/infoclass.h"
#include "nt/notify.h"
#include "prompt/prompt_channel_block.h"
#include "udf_confirmation.h"
#include "udf_mount.h"

namespace {

NTSTATUS Finish(PIRP_CONTEXT context, PIRP irp, NTSTATUS status) {
  UdfFinishRequest(context, irp, status);
  return status;
}

// The volume resource, exclusively; a request that may not wait is posted.
void AcquireVolume(PIRP_CONTEXT context, PVCB vcb) {
  if (!UdfAcquireVolumeExclusive(context, vcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
}

// An oplock request or acknowledgement on a user file open; the oplock
// package owns the request from here.
NTSTATUS OplockRequest(PIRP_CONTEXT context, PIRP irp, ULONG code) {
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(IoGetCurrentIrpStackLocation(irp)->FileObject, &fcb) != UserFileOpen)
    return Finish(context, irp, STATUS_INVALID_PARAMETER);
  context->Flags = (context->Flags | IRP_CONTEXT_FLAG_WAIT) & ~ULONG(IRP_CONTEXT_FLAG_FORCE_POST);
  DataFcb* data = UdfDataFcb(fcb);
  ULONG openCount = 0;
  bool request = code == FSCTL_REQUEST_OPLOCK_LEVEL_1 || code == FSCTL_REQUEST_BATCH_OPLOCK ||
                 code == FSCTL_REQUEST_FILTER_OPLOCK || code == FSCTL_REQUEST_OPLOCK_LEVEL_2;
  if (request) UdfAcquireFileExclusive(context, fcb, FALSE);
  else UdfAcquireFileShared(context, fcb);
  NTSTATUS status;
  {
    NtFinally release([&](bool) { UdfReleaseFile(context, fcb); });
    if (code == FSCTL_REQUEST_OPLOCK_LEVEL_2) {
      auto* lock = static_cast<PFILE_LOCK>(data->FileLock);
      openCount = lock && lock->FastIoIsQuestionable ? 1 : 0;
    } else if (request) {
      openCount = fcb->FcbCleanup;
    }
    UdfCheckFcbState(context, fcb);
    status = FsRtlOplockFsctrl(&data->Oplock, irp, openCount);
    UdfRecomputeFastIo(context, fcb);
  }
  UdfCleanupRequestContext(context, FALSE);
  return status;
}

NTSTATUS LockVolumeRequest(PIRP_CONTEXT context, PIRP irp) {
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(fo, &fcb) != UserVolumeOpen) return Finish(context, irp, STATUS_INVALID_PARAMETER);
  PVCB vcb = fcb->Vcb;
  FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_LOCK);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  NtFinally failed([&](bool abnormal) {
    if (abnormal || !NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_LOCK_FAILED);
  });
  AcquireVolume(context, vcb);
  {
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    UdfCheckVolumeState(context, vcb);
    status = UdfLockVolume(context, vcb, fo);
  }
  failed.RunNow();
  return Finish(context, irp, status);
}

NTSTATUS UnlockVolumeRequest(PIRP_CONTEXT context, PIRP irp) {
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(fo, &fcb) != UserVolumeOpen) return Finish(context, irp, STATUS_INVALID_PARAMETER);
  PVCB vcb = fcb->Vcb;
  NTSTATUS status;
  AcquireVolume(context, vcb);
  {
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    status = UdfUnlockVolume(context, vcb, fo);
  }
  if (NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_UNLOCK);
  return Finish(context, irp, status);
}

// Ends the volume for its handles: what it holds is written back now, then
// the device is marked for verification, whose verify lets the volume go
// for good (the next open mounts the disc afresh).
NTSTATUS DismountVolumeRequest(PIRP_CONTEXT context, PIRP irp) {
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(fo, &fcb) != UserVolumeOpen) return Finish(context, irp, STATUS_INVALID_PARAMETER);
  PVCB vcb = fcb->Vcb;
  FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_DISMOUNT);
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  AcquireVolume(context, vcb);
  {
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    bool lockedByCaller = (vcb->VcbState & VCB_STATE_LOCKED) && vcb->LockFileObject == fo;
    if (vcb->VcbCondition == VcbMounted || lockedByCaller) {
      // Whoever dismounts may write the disc: what the volume holds goes to
      // it now (a failure is the user's to hear, the dismount goes on).
      if (vcb->VcbCondition == VcbMounted) {
        const NTSTATUS written = UdfWriteVolumeBack(context, vcb);
        if (!NT_SUCCESS(written)) UdfNoteVolumeNotWritten(context, vcb, written);
      }
      // Then the volume writes nothing more: every request of its handles
      // goes to the verify that ends it, no cached write bypasses them, and
      // no timer or close writes what they may still have changed.
      UdfAcquireVcbMutex(context, vcb);
      vcb->VcbState |= VCB_STATE_DISMOUNTED | VCB_STATE_READ_ONLY;
      UdfReleaseVcbMutex(context, vcb);
      UdfRecomputeVolumeFastIo(context, vcb);
      UdfStopWriteBack(vcb);
      vcb->Vpb->RealDevice->Flags |= DO_VERIFY_VOLUME;
      status = STATUS_SUCCESS;
    }
  }
  if (!NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_DISMOUNT_FAILED);
  return Finish(context, irp, status);
}

NTSTATUS IsVolumeMountedRequest(PIRP_CONTEXT context, PIRP irp) {
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(IoGetCurrentIrpStackLocation(irp)->FileObject, &fcb) != UnopenedFileObject) {
    context->Flags |= IRP_CONTEXT_FLAG_DISABLE_POPUPS;
    UdfCheckVolumeState(context, fcb->Vcb);
  }
  return Finish(context, irp, STATUS_SUCCESS);
}

// A volume is never dirty: what it writes is written at once or by its
// timers, and a mount finds it consistent.
NTSTATUS IsVolumeDirtyRequest(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PULONG out = static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  if (!out && irp->MdlAddress) {
    out = static_cast<PULONG>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (!out) return Finish(context, irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  if (!out) return Finish(context, irp, STATUS_INVALID_USER_BUFFER);
  if (sl->Parameters.FileSystemControl.OutputBufferLength < sizeof(ULONG))
    return Finish(context, irp, STATUS_INVALID_PARAMETER);
  *out = 0;
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(sl->FileObject, &fcb) != UserVolumeOpen) return Finish(context, irp, STATUS_INVALID_PARAMETER);
  if (fcb->Vcb->VcbCondition != VcbMounted) return Finish(context, irp, STATUS_VOLUME_DISMOUNTED);
  irp->IoStatus.Information = sizeof(ULONG);
  return Finish(context, irp, STATUS_SUCCESS);
}

// For kernel components: is the medium under a device locked in the drive
// by this driver (bit 0 clear), and was the volume on it written since it
// was mounted (bit 1)?
NTSTATUS QueryMediumStateRequest(PIRP_CONTEXT context, PIRP irp) {
  if (irp->RequestorMode != KernelMode) return Finish(context, irp, STATUS_ACCESS_DENIED);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = irp->AssociatedIrp.SystemBuffer;
  // The system buffer carries the device in and the result out; a result
  // that does not fit is refused rather than written past the buffer.
  if (!buffer || sl->Parameters.FileSystemControl.OutputBufferLength < sizeof(ULONG))
    return Finish(context, irp, STATUS_BUFFER_TOO_SMALL);
  PDEVICE_OBJECT device = nullptr;
  if (sl->Parameters.FileSystemControl.InputBufferLength >= sizeof device)
    std::memcpy(&device, buffer, sizeof device);
  ULONG result = 1;
  if (device) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    UdfAcquireGlobalExclusive(context);
    NtFinally release([&](bool) { UdfReleaseGlobal(context); });
    for (PLIST_ENTRY l = UdfData.VcbQueue.Flink; l != &UdfData.VcbQueue; l = l->Flink) {
      PVCB vcb = CONTAINING_RECORD(l, VolumeControlBlock, VcbLinks);
      if (vcb->VcbCondition != VcbMounted || vcb->TargetDeviceObject != top) continue;
      UdfAcquireVcbMutex(context, vcb);
      PDRIVE_CONTEXT drive = vcb->DriveContext;
      result = 0;
      if (!drive || !drive->MediumLocked) result |= 1;
      if (drive && (drive->DriveFlags & UDF_DRIVE_WRITTEN)) result |= 2;
      UdfReleaseVcbMutex(context, vcb);
      break;
    }
  }
  std::memcpy(buffer, &result, sizeof result);
  irp->IoStatus.Information = sizeof result;
  return Finish(context, irp, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS UdfUserFsControl(PIRP_CONTEXT context, PIRP irp) {
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode;
  switch (code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
    case FSCTL_OPLOCK_BREAK_NOTIFY:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
      return OplockRequest(context, irp, code);
    case FSCTL_LOCK_VOLUME:
      return LockVolumeRequest(context, irp);
    case FSCTL_UNLOCK_VOLUME:
      return UnlockVolumeRequest(context, irp);
    case FSCTL_DISMOUNT_VOLUME:
      return DismountVolumeRequest(context, irp);
    case FSCTL_IS_VOLUME_MOUNTED:
      return IsVolumeMountedRequest(context, irp);
    case FSCTL_IS_PATHNAME_VALID:
      return Finish(context, irp, STATUS_SUCCESS);
    case FSCTL_IS_VOLUME_DIRTY:
      return IsVolumeDirtyRequest(context, irp);
    case FSCTL_QUERY_MEDIUM_STATE:
      return QueryMediumStateRequest(context, irp);
    case prompt::FSCTL_REGISTER_NOTIFY:
      return UdfRegisterNotify(context, irp);
    default:
      return Finish(context, irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}
