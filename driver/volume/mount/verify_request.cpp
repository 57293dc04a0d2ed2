// The verify a request asks for when it finds that its medium may have
// changed: the exception path hands over the device, the system verifies the
// volume on it (or mounts the medium afresh), and the request is sent on
// again, reparsed onto the volume now mounted, or failed.
#include "udf_mount.h"

namespace {

bool NoLongerMounted(PVCB vcb) {
  return vcb->VcbCondition == VcbNotMounted || vcb->VcbCondition == VcbInvalid ||
         vcb->VcbCondition == VcbDismountInProgress;
}

// A volume the verify found gone, which nothing but its own records holds,
// is dismounted now rather than at the next mount.
void DismountIfIdle(PIRP_CONTEXT context, PVCB vcb) {
  if (!vcb || !NoLongerMounted(vcb) || vcb->VcbReference > vcb->VcbResidualReference) return;
  UdfAcquireGlobalExclusive(context);
  NtFinally release([&](bool) { UdfReleaseGlobal(context); });
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  UdfTryDismount(context, vcb, FALSE);
}

}  // namespace

NTSTATUS UdfRunVerify(PIRP_CONTEXT context, PIRP irp, PDEVICE_OBJECT device) {
  // A mount or verify met a medium that wants verifying itself: it runs
  // again from a worker, where the device's verify does not nest in it.
  if (context->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
      (context->MinorFunction == IRP_MN_MOUNT_VOLUME || context->MinorFunction == IRP_MN_VERIFY_VOLUME))
    return UdfPostRequest(context, irp);
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  bool create = context->MajorFunction == IRP_MJ_CREATE;
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept(
      [&] {
        context->ExceptionStatus = STATUS_SUCCESS;  // the verify's own failures are new ones
        if (device->Flags & DO_VERIFY_VOLUME) {
          // Only an open of the device itself may find a medium no file
          // system recognises.
          BOOLEAN raw = create && fo && fo->FileName.Length == 0 && !fo->RelatedFileObject;
          status = IoVerifyVolume(device, raw);
          // Another volume of the device was the one found wrong; this one
          // still stands.
          if (status == STATUS_WRONG_VOLUME && context->Vcb && context->Vcb->VcbCondition == VcbMounted)
            status = STATUS_SUCCESS;
          // This one was dismounted by request and let go: its handles are
          // done (a create is opened again on the volume mounted now).
          if (status == STATUS_WRONG_VOLUME && !create && context->Vcb && UdfDismountedByRequest(context->Vcb))
            status = STATUS_VOLUME_DISMOUNTED;
          DismountIfIdle(context, context->Vcb);
        }
        if (create && fo && !fo->RelatedFileObject && (status == STATUS_SUCCESS || status == STATUS_WRONG_VOLUME)) {
          // The I/O manager opens the name again, on whatever volume the
          // device holds now.
          irp->IoStatus.Information = IO_REMOUNT;
          UdfFinishRequest(context, irp, STATUS_REPARSE);
          status = STATUS_REPARSE;
          return;
        }
        if (!NT_SUCCESS(status)) {
          // The device is kept for the system's popup.
          if (UdfIsMediumStatus(status)) IoSetHardErrorOrVerifyDevice(irp, device);
          UdfRaiseNormalized(context, status);
        }
        status = UdfPostRequest(context, irp);
      },
      [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
      [&](NTSTATUS code) {
        // A verify that itself wants verifying again is not run in a loop:
        // the caller gets the status.
        if (context->ExceptionStatus == STATUS_VERIFY_REQUIRED) {
          IoSetDeviceToVerify(PsGetCurrentThread(), nullptr);
          if (irp->Tail.Overlay.Thread) IoSetDeviceToVerify(irp->Tail.Overlay.Thread, nullptr);
          status = STATUS_VERIFY_REQUIRED;
          UdfFinishRequest(context, irp, status);
          return;
        }
        status = UdfHandleException(context, irp, code);
      });
  return status;
}

void UdfInstallVerifyRoutines() {
  UdfSetVerifyRoutine(UdfRunVerify);
  UdfSetDismountRoutine(UdfTryDismount);
}
