// Posting requests to the delayed work queue: at most three posted requests
// of one volume run at a time, the rest wait on the volume's overflow list
// and run on one of those three threads.
#include "udf_core.h"

namespace {

constexpr ULONG kMaximumPostedPerVolume = 3;

PVOLUME_DEVICE_OBJECT VolumeDeviceOf(PIRP_CONTEXT context) {
  return context->Vcb ? CONTAINING_RECORD(context->Vcb, VolumeDeviceObject, Vcb) : nullptr;
}

// A create that holds a file record lets go of it before it waits elsewhere.
void ReleaseCreateFcb(PIRP_CONTEXT context) {
  if (context->MajorFunction != IRP_MJ_CREATE || !context->IoContext) return;
  auto* held = static_cast<PFCB*>(context->IoContext);
  if (PFCB fcb = *held) {
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(context, fcb, FALSE, &removed);
    if (!removed) ExReleaseResourceLite(fcb->Header.Resource);
    *held = nullptr;
  }
  context->IoContext = nullptr;
}

}  // namespace

void UdfLockUserBuffer(PIRP_CONTEXT context, ULONG length, LOCK_OPERATION operation) {
  PIRP irp = context->Irp;
  if (irp->MdlAddress || length == 0) return;
  PMDL mdl = IoAllocateMdl(irp->UserBuffer, length, FALSE, FALSE, irp);
  if (!mdl) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  NtTryExcept([&] { MmProbeAndLockPages(mdl, irp->RequestorMode, operation); },
              [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
              [&](NTSTATUS) {
                IoFreeMdl(mdl);
                irp->MdlAddress = nullptr;
                UdfRaiseWithStatus(context, STATUS_INVALID_USER_BUFFER);
              });
}

PVOID UdfMapUserBuffer(PIRP_CONTEXT context, PIRP irp, ULONG length) {
  if (irp->MdlAddress) {
    PVOID address = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (!address) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
    return address;
  }
  // Reached directly, the buffer must belong to the calling process.
  PVOID address = nullptr;
  NtTryExcept([&] { address = MmAccessUserBuffer(irp->UserBuffer, length); },
              [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
              [&](NTSTATUS) { UdfRaiseWithStatus(context, STATUS_INVALID_USER_BUFFER); });
  return address;
}

void UdfPrePostRequest(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ReleaseCreateFcb(context);
  // The worker runs in another process: it can reach the caller's buffer only
  // through a locked MDL. Writes read the caller's buffer just as reads fill it.
  if (context->MajorFunction == IRP_MJ_READ && !(context->MinorFunction & IRP_MN_MDL)) {
    UdfLockUserBuffer(context, sl->Parameters.Read.Length, IoWriteAccess);
  } else if (context->MajorFunction == IRP_MJ_WRITE && !(context->MinorFunction & IRP_MN_MDL)) {
    UdfLockUserBuffer(context, sl->Parameters.Write.Length, IoReadAccess);
  } else if (context->MajorFunction == IRP_MJ_DIRECTORY_CONTROL &&
             context->MinorFunction == IRP_MN_QUERY_DIRECTORY) {
    UdfLockUserBuffer(context, sl->Parameters.QueryDirectory.Length, IoWriteAccess);
  }
  context->Flags |= IRP_CONTEXT_FLAG_MORE_PROCESSING;
  UdfCleanupRequestContext(context, TRUE);
  IoMarkIrpPending(irp);
}

NTSTATUS UdfPostRequest(PIRP_CONTEXT context, PIRP irp) {
  UdfPrePostRequest(context, irp);
  UdfQueueToWorker(context, irp);
  return STATUS_PENDING;
}

void UdfQueueToWorker(PIRP_CONTEXT context, PIRP irp) {
  ExInitializeWorkItem(&context->WorkQueueItem, UdfRunPostedRequests, context);
  // Only requests on a volume are counted; a control-device request has no
  // volume device to count them on.
  PVOLUME_DEVICE_OBJECT volume = IoGetCurrentIrpStackLocation(irp)->FileObject ? VolumeDeviceOf(context) : nullptr;
  if (volume) {
    KIRQL old;
    KeAcquireSpinLock(&volume->OverflowQueueSpinLock, &old);
    if (volume->PostedRequestCount >= kMaximumPostedPerVolume) {
      InsertTailList(&volume->OverflowQueue, &context->WorkQueueItem.List);
      volume->OverflowQueueCount++;
      KeReleaseSpinLock(&volume->OverflowQueueSpinLock, old);
      return;
    }
    volume->PostedRequestCount++;
    KeReleaseSpinLock(&volume->OverflowQueueSpinLock, old);
  }
  ExQueueWorkItem(&context->WorkQueueItem, DelayedWorkQueue);
}

void UdfOplockComplete(PVOID parameter, PIRP irp) {
  auto context = static_cast<PIRP_CONTEXT>(parameter);
  if (irp->IoStatus.Status != STATUS_SUCCESS) {
    UdfFinishRequest(context, irp, irp->IoStatus.Status);
    return;
  }
  ReleaseCreateFcb(context);
  UdfQueueToWorker(context, irp);
}

void UdfRunPostedRequests(PVOID parameter) {
  auto context = static_cast<PIRP_CONTEXT>(parameter);
  PVOLUME_DEVICE_OBJECT volume =
      IoGetCurrentIrpStackLocation(context->Irp)->FileObject ? VolumeDeviceOf(context) : nullptr;
  for (;;) {
    PIRP irp = context->Irp;
    TopLevelContext threadContext;
    context->Flags |= IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_TOP_LEVEL | IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS |
                      IRP_CONTEXT_FLAG_IN_FSP;
    KeEnterCriticalRegion();
    UdfEnterTopLevel(context, &threadContext);
    NTSTATUS status;
    do {
      NtTryExcept(
          [&] {
            context->ExceptionStatus = STATUS_SUCCESS;
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            status = UdfCallCommonRoutine(context, irp);
          },
          [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
          [&](NTSTATUS code) { status = UdfHandleException(context, irp, code); });
      if (status == STATUS_CANT_WAIT) {
        context->Flags |= IRP_CONTEXT_FLAG_MORE_PROCESSING;
        UdfCleanupRequestContext(context, FALSE);
      }
    } while (status == STATUS_CANT_WAIT);
    KeLeaveCriticalRegion();

    if (!volume) return;
    // The next waiting request, or the end of this worker. The count drops
    // under the same spin lock that guards the list, so a request appended
    // just now always finds a worker: this one, or a new one queued because
    // the count fell below the limit.
    KIRQL old;
    KeAcquireSpinLock(&volume->OverflowQueueSpinLock, &old);
    if (volume->OverflowQueueCount > 0) {
      PLIST_ENTRY entry = RemoveHeadList(&volume->OverflowQueue);
      volume->OverflowQueueCount--;
      KeReleaseSpinLock(&volume->OverflowQueueSpinLock, old);
      context = CONTAINING_RECORD(entry, RequestContext, WorkQueueItem.List);
      continue;
    }
    volume->PostedRequestCount--;
    KeReleaseSpinLock(&volume->OverflowQueueSpinLock, old);
    return;
  }
}
