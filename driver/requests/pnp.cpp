// PnP requests for the CD-ROM device under a mounted volume: a query-remove
// locks and dismounts an idle volume, a removal or surprise removal marks it
// invalid and dismounts it as far as its open handles allow, a cancel undoes
// the query's lock. Every other PnP request passes to the device unchanged.
#include "udf_media.h"
#include "udf_mount.h"
#include "udf_requests.h"

namespace {

// The request to the device below, waited for; the request stays ours.
NTSTATUS PassDownAndWait(PVCB vcb, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UdfSignalEventCompletion, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(vcb->TargetDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

void MarkInvalid(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);
  if (vcb->VcbCondition != VcbDismountInProgress) vcb->VcbCondition = VcbInvalid;
  UdfReleaseVcbMutex(context, vcb);
  UdfRecomputeVolumeFastIo(context, vcb);
}

// A removal: under the global resource and the volume's, `prepare` marks the
// volume, the request goes down and the volume is dismounted by force as far
// as its open handles let it go.
template <typename Prepare>
NTSTATUS RemoveVolume(PIRP_CONTEXT context, PIRP irp, PVCB vcb, Prepare&& prepare) {
  NTSTATUS status;
  UdfAcquireGlobalExclusive(context);
  {
    NtFinally releaseGlobal([&](bool) { UdfReleaseGlobal(context); });
    UdfAcquireVolumeExclusive(context, vcb, FALSE);
    {
      NtFinally release([&](bool abnormal) {
        if (abnormal) UdfReleaseVcb(context, vcb);
      });
      prepare();
      status = PassDownAndWait(vcb, irp);
    }
    UdfTryDismount(context, vcb, TRUE);
  }
  UdfFinishRequest(context, irp, status);
  return status;
}

// The request goes on to the device unchanged; it is no longer ours.
NTSTATUS PassThrough(PIRP_CONTEXT context, PIRP irp, PVCB vcb) {
  PDEVICE_OBJECT target = vcb->TargetDeviceObject;
  UdfCleanupRequestContext(context, FALSE);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(target, irp);
}

}  // namespace

void UdfInstallPnpRoutines() { UdfSetCommonRoutine(IRP_MJ_PNP, UdfDispatchPnp); }

NTSTATUS UdfDispatchPnp(PIRP_CONTEXT context, PIRP irp) {
  PVCB vcb = context->Vcb;
  if (!vcb || vcb->NodeTypeCode != UDF_NTC_VCB) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  context->Flags |= IRP_CONTEXT_FLAG_WAIT;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return UdfPnpQueryRemove(context, irp, vcb);
    case IRP_MN_REMOVE_DEVICE:
      return UdfPnpRemove(context, irp, vcb);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return UdfPnpCancelRemove(context, irp, vcb);
    case IRP_MN_SURPRISE_REMOVAL:
      return UdfPnpSurpriseRemoval(context, irp, vcb);
    default:
      return PassThrough(context, irp, vcb);
  }
}

NTSTATUS UdfPnpQueryRemove(PIRP_CONTEXT context, PIRP irp, PVCB vcb) {
  NTSTATUS status;
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  {
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    status = UdfLockVolume(context, vcb, nullptr);
  }
  bool volumeHeld = false;
  {
    UdfAcquireGlobalExclusive(context);
    NtFinally release([&](bool) {
      if (volumeHeld) UdfReleaseVcb(context, vcb);
      UdfReleaseGlobal(context);
    });
    UdfAcquireVolumeExclusive(context, vcb, FALSE);
    volumeHeld = true;
    if (NT_SUCCESS(status)) status = PassDownAndWait(vcb, irp);
    if (NT_SUCCESS(status)) {
      volumeHeld = false;
      bool gone = !UdfTryDismount(context, vcb, TRUE);
      // A volume that survives still has references: the device is busy.
      if (!gone) status = STATUS_DEVICE_BUSY;
    }
  }
  UdfFinishRequest(context, irp, status);
  return status;
}

NTSTATUS UdfPnpRemove(PIRP_CONTEXT context, PIRP irp, PVCB vcb) {
  // Without the query's lock the removal comes unannounced: the volume is
  // invalid from now on.
  return RemoveVolume(context, irp, vcb, [&] {
    if (!NT_SUCCESS(UdfUnlockVolume(context, vcb, nullptr))) MarkInvalid(context, vcb);
  });
}

NTSTATUS UdfPnpCancelRemove(PIRP_CONTEXT context, PIRP irp, PVCB vcb) {
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  UdfUnlockVolume(context, vcb, nullptr);
  UdfReleaseVcb(context, vcb);
  return PassThrough(context, irp, vcb);
}

NTSTATUS UdfPnpSurpriseRemoval(PIRP_CONTEXT context, PIRP irp, PVCB vcb) {
  return RemoveVolume(context, irp, vcb, [&] { MarkInvalid(context, vcb); });
}
