// CLOSE: the last reference of a file object goes. A close never waits for a
// lock on the caller's thread: what cannot run at once is queued for the
// close worker, and the last close of a file or directory of a mounted volume
// is kept on the delayed list so that a new open finds the record in memory.
#include "udf_mount.h"
#include "udf_requests.h"

void UdfInstallCloseRoutines() { UdfSetCommonRoutine(IRP_MJ_CLOSE, UdfDispatchClose); }

NTSTATUS UdfDispatchClose(PIRP_CONTEXT context, PIRP irp) {
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PVCB vcb = context->Vcb;
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  TYPE_OF_OPEN type = fo ? UdfDecodeOpen(fo, &fcb, &open) : UnopenedFileObject;
  if (!vcb || type == UnopenedFileObject || !fcb) {
    UdfFinishRequest(context, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  ULONG userReference = 0;
  if (open) {
    UdfDeleteOpenContext(context, open);
    userReference = 1;
  }
  UdfSetFileObject(context, fo, UnopenedFileObject, nullptr, nullptr);

  if (UdfShouldDelayClose(context, vcb, fcb, type)) {
    UdfQueueCloseContext(context, fcb, userReference, TRUE);
    UdfFinishRequest(nullptr, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  // The last close of a volume that is going away ends it, under the global
  // resource. The mount holds that resource while it waits for the user's
  // answer, so a close that cannot have it at once is queued instead.
  bool global = false;
  if (UdfCloseMayEndVolume(vcb) && (context->Flags & IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS)) {
    if (!ExAcquireResourceExclusiveLite(&UdfData.GlobalResource, FALSE)) {
      UdfQueueCloseContext(context, fcb, userReference, FALSE);
      UdfFinishRequest(nullptr, irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    global = true;
  }
  NtFinally releaseGlobal([&](bool) {
    if (global) UdfReleaseGlobal(nullptr);
  });
  if (!UdfCloseFcbReference(context, vcb, fcb, userReference, TRUE)) {
    UdfQueueCloseContext(context, fcb, userReference, FALSE);
    UdfFinishRequest(nullptr, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  if (global) {
    context->Flags |= IRP_CONTEXT_FLAG_WAIT;  // the references are gone: this close runs to its end
    UdfAcquireVolumeExclusive(context, vcb, FALSE);
    UdfTryDismount(context, vcb, FALSE);
  }
  UdfFinishRequest(context, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}
