// The write-back's timing: the flush timer armed by writers (3 s after the
// last activity, re-armed at most once a second), its deferred routine, the
// flush worker on the critical work queue, the "flush now" of a writer that
// finds the cache full, and the work items of both write-back timers, which
// a volume waits out before its cache goes. The allocation write-back (the
// space manager and the integrity descriptor, above this layer) is reached
// through the routine the mount installs, and so is the close worker that
// a flush starts when it ends with deferred closes waiting.
#include "udf_packets.h"

namespace {

constexpr ULONG kItemTag = TAG("UdfJ");
constexpr LONGLONG kSecond = 10000000;  // 100 ns units
constexpr LONGLONG kFlushDelay = 3 * kSecond;
constexpr LONGLONG kDirtyDataRetry = 2 * kSecond;

UDF_ALLOCATION_TIMER_ROUTINE g_armAllocationTimer;
UDF_DEFERRED_CLOSES_ROUTINE g_startDeferredCloses;

struct WriteBackItem {
  WORK_QUEUE_ITEM Item;
  PVCB Vcb;
  UDF_WRITE_BACK_ROUTINE Routine;
};

LARGE_INTEGER Relative(LONGLONG units) {
  LARGE_INTEGER due;
  due.QuadPart = -units;
  return due;
}

// The item's volume outlives it: its deletion waits until no item is
// queued or running (UdfStopWriteBack).
void RunItem(PVOID parameter) {
  auto* item = static_cast<WriteBackItem*>(parameter);
  PVCB vcb = item->Vcb;
  UDF_WRITE_BACK_ROUTINE routine = item->Routine;
  ExFreePoolWithTag(item, kItemTag);
  routine(vcb);
  KIRQL irql;
  KeAcquireSpinLock(&UdfData.GeneralSpinLock, &irql);
  if (--vcb->WriteBackItems == 0) KeSetEvent(&vcb->WriteBackIdle, 0, FALSE);
  KeReleaseSpinLock(&UdfData.GeneralSpinLock, irql);
}

bool FlusherRunning(PVCB vcb) { return (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) != 0; }

// The flush timer taken off. Its arming time goes with it: that time only
// holds back arming while the timer it armed is still to come, and a write
// staged in the same second would otherwise find no timer and arm none.
void CancelFlushTimer(PVCB vcb) {
  KeCancelTimer(&vcb->FlushTimer);
  KeRemoveQueueDpc(&vcb->FlushDpc);
  KIRQL irql;
  KeAcquireSpinLock(&UdfData.GeneralSpinLock, &irql);
  vcb->LastActivityTime.QuadPart = 0;
  KeReleaseSpinLock(&UdfData.GeneralSpinLock, irql);
}

void FlushWorker(PVCB vcb) {
  InterlockedExchange(reinterpret_cast<LONG*>(&vcb->FlushQueued), 0);
  UdfRunAsWorker(vcb, [](PIRP_CONTEXT context, PVCB v) {
    NtTryExcept([&] { UdfFlushNow(context, v); },
                [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
                [&](NTSTATUS) {
                  // Data acknowledged to its writers is lost: the user is
                  // told, and the medium is given back.
                  IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
                  UdfEndWriteBack(context, v);
                });
    // A writer that staged while this flush was ending saw it running and
    // armed nothing: its packets get a timer of their own.
    if (!(v->VcbState & VCB_STATE_READ_ONLY) && UdfDirtyPacketCount(v) != 0) UdfArmFlushTimer(context, v);
  });
}

}  // namespace

void UdfRunAsWorker(PVCB vcb, void (*work)(PIRP_CONTEXT context, PVCB vcb)) {
  UdfRunAsWorkerWith(
      vcb, [](PIRP_CONTEXT context, PVCB v, PVOID routine) { reinterpret_cast<decltype(work)>(routine)(context, v); },
      reinterpret_cast<PVOID>(work));
}

void UdfRunAsWorkerWith(PVCB vcb, void (*work)(PIRP_CONTEXT context, PVCB vcb, PVOID parameter), PVOID parameter) {
  RequestContext context;
  std::memset(static_cast<void*>(&context), 0, sizeof context);
  context.NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
  context.NodeByteSize = sizeof(RequestContext);
  context.Vcb = vcb;
  context.Flags = IRP_CONTEXT_FLAG_ON_STACK | IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_IN_FSP;
  TopLevelContext threadContext;
  KeEnterCriticalRegion();
  UdfEnterTopLevel(&context, &threadContext);
  work(&context, vcb, parameter);
  UdfLeaveTopLevel(&context);
  KeLeaveCriticalRegion();
}

BOOLEAN UdfQueueWriteBackItem(PVCB vcb, UDF_WRITE_BACK_ROUTINE routine) {
  auto* item = static_cast<WriteBackItem*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WriteBackItem), kItemTag));
  if (!item) return FALSE;
  item->Vcb = vcb;
  item->Routine = routine;
  KIRQL irql;
  KeAcquireSpinLock(&UdfData.GeneralSpinLock, &irql);
  if (vcb->WriteBackItems++ == 0) KeClearEvent(&vcb->WriteBackIdle);
  KeReleaseSpinLock(&UdfData.GeneralSpinLock, irql);
  ExInitializeWorkItem(&item->Item, RunItem, item);
  ExQueueWorkItem(&item->Item, CriticalWorkQueue);
  return TRUE;
}

void UdfEndWriteBack(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->DriveContext && vcb->DriveContext->MediumLocked) UdfLockMedium(vcb->DriveContext, FALSE);
  UdfAcquireVcbMutex(context, vcb);
  if (vcb->ShutdownWaitEvent) KeSetEvent(vcb->ShutdownWaitEvent, 0, FALSE);
  UdfReleaseVcbMutex(context, vcb);
}

void UdfStopWriteBack(PVCB vcb) {
  // Twice: an item that ran meanwhile may have armed its timer again (the
  // allocation worker waits so for work on its way).
  for (int round = 0; round < 2; ++round) {
    CancelFlushTimer(vcb);
    KeCancelTimer(&vcb->AllocationTimer);
    KeRemoveQueueDpc(&vcb->AllocationDpc);
    KeFlushQueuedDpcs();
    // No DPC is left to queue an item; those queued or running end by themselves.
    KeWaitForSingleObject(&vcb->WriteBackIdle, Executive, KernelMode, FALSE, nullptr);
  }
}

void UdfArmFlushTimer(PIRP_CONTEXT, PVCB vcb) {
  if (FlusherRunning(vcb)) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  KIRQL irql;
  KeAcquireSpinLock(&UdfData.GeneralSpinLock, &irql);
  const bool arm = now.QuadPart - vcb->LastActivityTime.QuadPart > kSecond;
  if (arm) vcb->LastActivityTime = now;
  KeReleaseSpinLock(&UdfData.GeneralSpinLock, irql);
  if (!arm) return;
  KeCancelTimer(&vcb->FlushTimer);
  KeRemoveQueueDpc(&vcb->FlushDpc);
  KeSetTimer(&vcb->FlushTimer, Relative(kFlushDelay), &vcb->FlushDpc);
}

void UdfQueueFlush(PIRP_CONTEXT, PVCB vcb) {
  CancelFlushTimer(vcb);
  // One item waits at a time; it flushes whatever is staged when it runs.
  if (InterlockedExchange(reinterpret_cast<LONG*>(&vcb->FlushQueued), 1) != 0) return;
  if (!UdfQueueWriteBackItem(vcb, FlushWorker)) {
    // Without pool for the item the timer tries again: the data stays staged
    // and the medium locked until a flush can run.
    InterlockedExchange(reinterpret_cast<LONG*>(&vcb->FlushQueued), 0);
    KeSetTimer(&vcb->FlushTimer, Relative(kDirtyDataRetry), &vcb->FlushDpc);
  }
}

void UdfFlushTimerRoutine(PVCB vcb) {
  // The cache manager still writes to the volume: its writes come first.
  if (vcb->Vpb && CcIsThereDirtyData(vcb->Vpb)) {
    KeSetTimer(&vcb->FlushTimer, Relative(kDirtyDataRetry), &vcb->FlushDpc);
    return;
  }
  if (InterlockedExchange(reinterpret_cast<LONG*>(&vcb->FlushQueued), 1) != 0) return;
  if (!UdfQueueWriteBackItem(vcb, FlushWorker)) {
    InterlockedExchange(reinterpret_cast<LONG*>(&vcb->FlushQueued), 0);
    KeSetTimer(&vcb->FlushTimer, Relative(kDirtyDataRetry), &vcb->FlushDpc);
  }
}

void UdfSetAllocationTimerRoutine(UDF_ALLOCATION_TIMER_ROUTINE routine) { g_armAllocationTimer = routine; }

BOOLEAN UdfArmAllocationTimerAfterFlush(PIRP_CONTEXT context, PVCB vcb) {
  return g_armAllocationTimer ? g_armAllocationTimer(context, vcb) : FALSE;
}

void UdfSetDeferredClosesRoutine(UDF_DEFERRED_CLOSES_ROUTINE routine) { g_startDeferredCloses = routine; }

void UdfStartDeferredClosesAfterFlush(PVCB vcb) {
  if (g_startDeferredCloses) g_startDeferredCloses(vcb);
}
