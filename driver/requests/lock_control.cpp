// LOCK_CONTROL: byte-range locks through the lock package, which completes
// the request (at once, or when a waiting lock is granted).
#include "nt/oplock.h"
#include "udf_requests.h"

NTSTATUS UdfDispatchLockControl(PIRP_CONTEXT context, PIRP irp) {
  PFCB fcb = nullptr;
  if (UdfDecodeFcb(IoGetCurrentIrpStackLocation(irp)->FileObject, &fcb) != UserFileOpen) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = FsRtlCheckOplock(&UdfDataFcb(fcb)->Oplock, irp, context, UdfOplockComplete, nullptr);
  if (status != STATUS_SUCCESS) return status;
  UdfCheckFcbState(context, fcb);
  UdfCreateFileLock(context, fcb, TRUE);
  status = FsRtlProcessFileLock(static_cast<PFILE_LOCK>(UdfDataFcb(fcb)->FileLock), irp, nullptr);
  UdfRecomputeFastIo(context, fcb);
  UdfFinishRequest(context, nullptr, status);
  return status;
}

void UdfInstallLockControlRoutines() { UdfSetCommonRoutine(IRP_MJ_LOCK_CONTROL, UdfDispatchLockControl); }
