// The volume lock: one handle (or a removal request, with none) has the
// volume to itself. The file system controls and the PnP removal requests
// take it.
#include "nt/cc.h"
#include "udf_mount.h"

NTSTATUS UdfLockVolume(PIRP_CONTEXT context, PVCB vcb, PFILE_OBJECT fileObject) {
  NTSTATUS refused = fileObject ? STATUS_ACCESS_DENIED : STATUS_DEVICE_BUSY;
  if (vcb->VcbState & VCB_STATE_LOCKED) return vcb->LockFileObject == fileObject ? STATUS_SUCCESS : refused;
  if (vcb->VcbCleanup != (fileObject ? 1u : 0u)) return refused;
  // Nothing cached may hold the volume's files, and the lazy writer finishes
  // what it is doing with them before the references are counted.
  UdfPurgeAllStreams(context, vcb, FALSE);
  UdfReleaseVcb(context, vcb);
  NTSTATUS status = CcWaitForCurrentLazyWriterActivity();
  context->Flags |= IRP_CONTEXT_FLAG_WAIT;
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  if (!NT_SUCCESS(status)) return status;
  // Closes still queued hold references of handles already gone.
  UdfRunDelayedCloses(FALSE, vcb);
  if (vcb->VcbUserReference != vcb->VcbResidualUserReference + (fileObject ? 1 : 0)) return refused;
  vcb->VcbState |= VCB_STATE_LOCKED;
  vcb->LockFileObject = fileObject;
  return STATUS_SUCCESS;
}

NTSTATUS UdfUnlockVolume(PIRP_CONTEXT, PVCB vcb, PFILE_OBJECT fileObject) {
  if (!(vcb->VcbState & VCB_STATE_LOCKED) || vcb->LockFileObject != fileObject) return STATUS_INVALID_PARAMETER;
  vcb->VcbState &= ~ULONG(VCB_STATE_LOCKED);
  vcb->LockFileObject = nullptr;
  return STATUS_SUCCESS;
}
