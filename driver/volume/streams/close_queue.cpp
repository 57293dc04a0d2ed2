// The close queues: closes that could not run on the caller's thread, the
// delayed list that keeps a file's record in memory after its last close,
// the deferred write-backs of modified files, and the close worker that runs
// them. The worker ends a volume whose last reference it dropped through the
// dismount routine the volume layer installs.
#include <algorithm>
#include <cstring>

#include "udf_media.h"
#include "udf_streams.h"

namespace {

constexpr ULONG kCloseContextTag = TAG("Udfo");
// Closes queued (delayed and deferred) beyond the delayed maximum at which the
// worker's thread runs at real-time priority until it is done.
constexpr ULONG kPriorityMargin = 50;
constexpr KPRIORITY kWorkerHighPriority = 16;

CloseContext* AllocateCloseContext() {
  auto* entry =
      static_cast<CloseContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CloseContext), kCloseContextTag));
  if (entry) {
    std::memset(static_cast<void*>(entry), 0, sizeof(*entry));
    entry->NodeTypeCode = UDF_NTC_CLOSE_CONTEXT;
    entry->NodeByteSize = sizeof(CloseContext);
  }
  return entry;
}

void FreeCloseContext(CloseContext* entry) { ExFreePoolWithTag(entry, kCloseContextTag); }

void FreeRequestContext(PIRP_CONTEXT context) {
  if (!(context->Flags & IRP_CONTEXT_FLAG_ON_STACK))
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, context);
}

ULONG QueuedCloses() { return UdfData.DelayedCloseCount + UdfData.DeferredCloseCount; }

// A writer's close slows down while its volume's queues are this much longer
// than the delayed maximum and a worker runs to shorten them: it pauses for
// half a second at a time, at most twelve times, and goes on as soon as the
// queues are short enough again or the worker has ended. Only the volume's
// own closes count: a busy volume never slows the writers of another.
constexpr ULONG kThrottleMargin = 20;
constexpr int kThrottlePauses = 12;
bool CloseThrottled(PVCB vcb) {
  return vcb->DelayedCloseCount + vcb->DeferredCloseCount > UdfData.MaxDelayedCloseCount + kThrottleMargin &&
         UdfData.CloseWorkerActive;
}

// After a close of `vcb` left the queues, or the worker ended (no volume):
// the throttled writers go on once the throttle no longer holds (under the
// close-queue mutex).
void EndThrottleIfShort(PVCB vcb) {
  if ((!vcb || !CloseThrottled(vcb)) && !KeReadStateEvent(&UdfData.CloseThrottleEnded))
    KeSetEvent(&UdfData.CloseThrottleEnded, 0, FALSE);
}

// Whether the volume's deferred write-backs are due (under the close-queue mutex).
bool DeferredDue(PVCB vcb) { return vcb->DeferredCloseCount > vcb->DeferredCloseThreshold; }

// Marks the worker active when it is not; TRUE when the caller must start it.
// Called under the close-queue mutex.
bool ClaimWorker() {
  if (UdfData.CloseWorkerActive) return false;
  UdfData.CloseWorkerActive = TRUE;
  return true;
}

void CloseWorkItem(PDEVICE_OBJECT, PVOID parameter) { UdfRunDelayedCloses(TRUE, static_cast<PVCB>(parameter)); }

// A new record counts among its directory's pending children while it is
// neither queued nor taken for its write-back: once, whatever the road
// (queued, taken off, queued again). Both under the close-queue mutex.
void StopPending(PFCB fcb) {
  if (!(fcb->FcbState & FCB_STATE_PENDING_CHILD)) return;
  fcb->FcbState &= ~ULONG(FCB_STATE_PENDING_CHILD);
  if (PFCB parent = UdfParentFcb(fcb)) InterlockedDecrement(&UdfIndexFcb(parent)->PendingChildCount);
  InterlockedDecrement(&fcb->Vcb->NewFcbCount);
}

// A deleted record is never written back: it does not count again.
void RestartPending(PFCB fcb) {
  if ((fcb->FcbState & (FCB_STATE_NEW | FCB_STATE_PENDING_CHILD | FCB_STATE_DELETED)) != FCB_STATE_NEW) return;
  fcb->FcbState |= FCB_STATE_PENDING_CHILD;
  if (PFCB parent = UdfParentFcb(fcb)) InterlockedIncrement(&UdfIndexFcb(parent)->PendingChildCount);
  InterlockedIncrement(&fcb->Vcb->NewFcbCount);
}

// Appends a deferred entry for `fcb` (under the close-queue mutex).
void LinkDeferred(CloseContext* entry, PFCB fcb, PDEVICE_OBJECT realDevice) {
  entry->Fcb = fcb;
  entry->UserReference = 0;
  entry->RealDevice = realDevice;
  PLIST_ENTRY queue = fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA ? &UdfData.DeferredDataCloseQueue
                                                                  : &UdfData.DeferredIndexCloseQueue;
  InsertTailList(queue, &entry->Links);
  UdfData.DeferredCloseCount++;
  fcb->Vcb->DeferredCloseCount++;
  RemoveEntryList(&fcb->DeferredLinks);
  InitializeListHead(&fcb->DeferredLinks);
  if (PFCB parent = UdfParentFcb(fcb)) InsertTailList(&UdfIndexFcb(parent)->DeferredChildren, &fcb->DeferredLinks);
  fcb->FcbState |= FCB_STATE_DEFERRED_CLOSE;
  StopPending(fcb);
}

// Unlinks a deferred entry and its file from the queues (under the mutex).
// A file taken for its write-back stays among its directory's waiting
// children (`keepChild`) until the write-back ends
// (UdfEndTakenWriteBack).
void UnlinkDeferred(CloseContext* entry, bool keepChild = false) {
  PFCB fcb = entry->Fcb;
  RemoveEntryList(&entry->Links);
  UdfData.DeferredCloseCount--;
  fcb->Vcb->DeferredCloseCount--;
  if (!keepChild) {
    RemoveEntryList(&fcb->DeferredLinks);
    InitializeListHead(&fcb->DeferredLinks);
  }
  EndThrottleIfShort(fcb->Vcb);
}

CloseContext* FindDeferred(PFCB fcb) {
  for (PLIST_ENTRY queue : {&UdfData.DeferredDataCloseQueue, &UdfData.DeferredIndexCloseQueue})
    for (PLIST_ENTRY e = queue->Flink; e != queue; e = e->Flink) {
      CloseContext* entry = CONTAINING_RECORD(e, CloseContext, Links);
      if (entry->Fcb == fcb) return entry;
    }
  return nullptr;
}

bool IsNewFcb(PFCB fcb) { return fcb && (fcb->FcbState & FCB_STATE_NEW); }

// Whether a directory still holds an identifier that names a provisional
// block, which its write-back must not put on the disc: a new child not
// queued yet, or one queued or taken and not written back (under the
// close-queue mutex). Its other queued children change nothing the
// directory records. A new directory goes before its new child directories
// (their parent entries name its block): nothing on the disc names it until
// its own directory is written again, after it.
bool NamesNewChildren(PFCB directory) {
  if (UdfIndexFcb(directory)->PendingChildCount != 0) return true;
  const bool isNew = IsNewFcb(directory);
  PLIST_ENTRY children = &UdfIndexFcb(directory)->DeferredChildren;
  for (PLIST_ENTRY e = children->Flink; e != children; e = e->Flink) {
    PFCB child = CONTAINING_RECORD(e, FileControlBlock, DeferredLinks);
    if (IsNewFcb(child) && !(isNew && UdfIsIndexKind(child->Header.NodeTypeCode))) return true;
  }
  return false;
}

// Whether a directory has a child still queued for its write-back, or one
// it may not be written without (under the close-queue mutex).
bool WaitsForChildren(PFCB directory) {
  if (NamesNewChildren(directory)) return true;
  PLIST_ENTRY children = &UdfIndexFcb(directory)->DeferredChildren;
  for (PLIST_ENTRY e = children->Flink; e != children; e = e->Flink)
    if (CONTAINING_RECORD(e, FileControlBlock, DeferredLinks)->FcbState & FCB_STATE_DEFERRED_CLOSE) return true;
  return false;
}

// Frees a file record nobody references any more (its teardown was held back
// while it waited for its write-back).
void TeardownIfUnreferenced(PIRP_CONTEXT context, PFCB fcb) {
  UdfAcquireFileExclusive(context, fcb, FALSE);
  BOOLEAN removed = FALSE;
  UdfTeardownStructures(context, fcb, FALSE, &removed);
  if (!removed) UdfReleaseFile(context, fcb);
}

UDF_DISMOUNT_ROUTINE g_dismount;

// TRUE when the volume still exists.
BOOLEAN TryDismount(PIRP_CONTEXT context, PVCB vcb) { return g_dismount ? g_dismount(context, vcb, FALSE) : TRUE; }

}  // namespace

void UdfSetDismountRoutine(UDF_DISMOUNT_ROUTINE routine) { g_dismount = routine; }

namespace {

// A read-only volume writes nothing back. A change its file never queued
// before the volume turned so (a flush failed while the file was still open
// for writing) is lost: the file and its directories up the path lose their
// modified marks and stop counting as new, or nothing would ever tear them
// down. Queued records are the drain's (DropReadOnly); a taken one is being
// written, which fails and clears its own mark.
void DropUnwritableChanges(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  if (!(vcb->VcbState & VCB_STATE_READ_ONLY)) return;
  bool dropped = false;
  UdfAcquireVcbMutex(context, vcb);  // the links up the path stay
  for (PFCB f = fcb; f; f = UdfParentFcb(f)) {
    UdfAcquireFcbMutex(context, f);
    UdfLockCloseQueues();
    if (!(f->FcbState & (FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN))) {
      if (f == fcb && (f->FcbState & FCB_STATE_MODIFIED)) dropped = true;
      f->FcbState &= ~ULONG(FCB_STATE_MODIFIED);
      StopPending(f);
    }
    UdfUnlockCloseQueues();
    UdfReleaseFcbMutex(context, f);
  }
  UdfReleaseVcbMutex(context, vcb);
  // The file is held exclusively by the caller: its name is still there.
  if (dropped)
    UdfNoteLostWrites(context, vcb, UDF_LOST_FILE_ENTRIES, STATUS_MEDIA_WRITE_PROTECTED, MAXULONG, 0,
                      fcb->FullName.Buffer ? &fcb->FullName : nullptr, FALSE);
}

}  // namespace

BOOLEAN UdfCloseMayEndVolume(PVCB vcb) {
  return vcb->VcbCleanup == 0 && vcb->VcbCondition != VcbMounted && vcb->VcbCondition != VcbMountInProgress;
}

BOOLEAN UdfShouldDelayClose(PIRP_CONTEXT, PVCB vcb, PFCB fcb, TYPE_OF_OPEN type) {
  if (vcb->VcbCondition != VcbMounted) return FALSE;
  return (type == UserFileOpen && fcb->FcbReference == 1) || (type == UserDirectoryOpen && fcb->FcbReference == 2);
}

BOOLEAN UdfCloseFcbReference(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, ULONG userReference, BOOLEAN ignoreWait) {
  if (!UdfAcquireVolumeShared(context, vcb, ignoreWait)) return FALSE;
  NtFinally releaseVolume([&](bool) { UdfReleaseVcb(context, vcb); });
  if (!UdfAcquireFileExclusive(context, fcb, ignoreWait)) return FALSE;
  UdfAcquireVcbMutex(context, vcb);
  fcb->FcbReference--;
  fcb->FcbUserReference -= userReference;
  vcb->VcbReference--;
  vcb->VcbUserReference -= userReference;
  const bool last = fcb->FcbReference == 0;
  UdfReleaseVcbMutex(context, vcb);
  if (last) DropUnwritableChanges(context, vcb, fcb);

  KIRQL old = KeGetCurrentIrql();
  bool raise = old == PASSIVE_LEVEL;
  if (raise) KeRaiseIrql(APC_LEVEL, &old);
  NtFinally lower([&](bool) {
    if (raise) KeLowerIrql(old);
  });
  BOOLEAN removed = FALSE;
  NtFinally releaseFile([&](bool) {
    if (!removed) UdfReleaseFile(context, fcb);
  });
  UdfTeardownStructures(context, fcb, FALSE, &removed);
  return TRUE;
}

void UdfQueueCloseContext(PIRP_CONTEXT context, PFCB fcb, ULONG userReference, BOOLEAN delayed) {
  CloseContext* entry = delayed ? AllocateCloseContext() : nullptr;
  // A modified file waits for its write-back; the write path's flush timer
  // picks it up from the deferred queue.
  if (fcb->FcbState & FCB_STATE_MODIFIED) UdfQueueDeferredClose(context, fcb);

  context->Flags |= IRP_CONTEXT_FLAG_MORE_PROCESSING;
  UdfCleanupRequestContext(context, TRUE);

  bool start = false;
  UdfLockCloseQueues();
  if (entry) {
    entry->Fcb = fcb;
    entry->UserReference = userReference;
    entry->RealDevice = context->RealDevice;
    InsertHeadList(&UdfData.DelayedCloseQueue, &entry->Links);
    fcb->Vcb->DelayedCloseCount++;
    if (++UdfData.DelayedCloseCount > UdfData.MaxDelayedCloseCount) {
      UdfData.ReduceDelayedCloses = TRUE;
      start = ClaimWorker();
    }
  } else {
    context->Irp = reinterpret_cast<PIRP>(fcb);
    context->ExceptionStatus = static_cast<NTSTATUS>(userReference);
    context->Vcb = fcb->Vcb;
    InsertTailList(&UdfData.AsyncCloseQueue, &context->WorkQueueItem.List);
    UdfData.AsyncCloseCount++;
    start = ClaimWorker();
  }
  UdfUnlockCloseQueues();
  if (entry) FreeRequestContext(context);
  if (start) UdfStartCloseWorker(fcb->Vcb);
}

void UdfStartCloseWorker(PVCB vcb) {
  // Without a work item the worker stays marked active: the queued closes
  // then wait for a path that runs them directly (dismount, purge, lock).
  if (!UdfData.CloseWorkItem) UdfData.CloseWorkItem = IoAllocateWorkItem(UdfData.FileSystemDeviceObject);
  if (!UdfData.CloseWorkItem) return;
  IoQueueWorkItem(UdfData.CloseWorkItem, CloseWorkItem, CriticalWorkQueue, vcb);
}

namespace {

// With `allDelayed` (a direct run: the volume is being dismounted, locked or
// purged) every delayed close of the volume is taken; the worker takes them
// only to shrink a long delayed list.
PVOID NextQueuedClose(PVCB vcb, BOOLEAN allDelayed) {
  if (QueuedCloses() >= UdfData.MaxDelayedCloseCount + kPriorityMargin && KeGetCurrentIrql() == PASSIVE_LEVEL)
    KeSetPriorityThread(KeGetCurrentThread(), kWorkerHighPriority);
  UdfDrainDeferredCloses(vcb);

  PVOID found = nullptr;
  UdfLockCloseQueues();
  for (PLIST_ENTRY e = UdfData.AsyncCloseQueue.Flink; e != &UdfData.AsyncCloseQueue; e = e->Flink) {
    PIRP_CONTEXT queued = CONTAINING_RECORD(e, RequestContext, WorkQueueItem.List);
    if (reinterpret_cast<PFCB>(queued->Irp)->Vcb == vcb) {
      RemoveEntryList(e);
      UdfData.AsyncCloseCount--;
      found = queued;
      break;
    }
  }
  if (!found &&
      (allDelayed || (UdfData.ReduceDelayedCloses && UdfData.DelayedCloseCount > UdfData.MinDelayedCloseCount))) {
    for (PLIST_ENTRY e = UdfData.DelayedCloseQueue.Flink; e != &UdfData.DelayedCloseQueue; e = e->Flink) {
      CloseContext* entry = CONTAINING_RECORD(e, CloseContext, Links);
      // A modified file waits for its write-back, which a volume that turned
      // read-only never does: its change is lost, and its close goes on.
      const ULONG state = entry->Fcb->FcbState;
      const bool waits = (state & FCB_STATE_DEFERRED_CLOSE) ||
                         ((state & FCB_STATE_MODIFIED) && !(vcb->VcbState & VCB_STATE_READ_ONLY));
      if (entry->Fcb->Vcb == vcb && !waits) {
        RemoveEntryList(e);
        UdfData.DelayedCloseCount--;
        vcb->DelayedCloseCount--;
        EndThrottleIfShort(vcb);
        found = entry;
        break;
      }
    }
  }
  UdfUnlockCloseQueues();
  return found;
}

// The volumes one run of the worker served: each is served once a run, so
// that a volume whose write-backs wait for each other cannot keep it.
struct ServedVolumes {
  static constexpr ULONG kMost = 32;
  PVCB Volumes[kMost];
  ULONG Count = 0;
  bool Has(PVCB vcb) const { return std::find(Volumes, Volumes + Count, vcb) != Volumes + Count; }
  bool Add(PVCB vcb) {
    if (Has(vcb)) return true;
    if (Count == kMost) return false;
    Volumes[Count++] = vcb;
    return true;
  }
};

// The next volume the worker serves once it is done with one, whichever
// volume started it (under the close-queue mutex): one with an async close
// (those always go), one whose deferred write-backs are due, or, while the
// delayed list is cut down, one with delayed closes.
PVCB NextVolumeWithWork(ServedVolumes& served) {
  if (!IsListEmpty(&UdfData.AsyncCloseQueue)) {
    PIRP_CONTEXT queued = CONTAINING_RECORD(UdfData.AsyncCloseQueue.Flink, RequestContext, WorkQueueItem.List);
    PVCB vcb = reinterpret_cast<PFCB>(queued->Irp)->Vcb;
    served.Add(vcb);
    return vcb;
  }
  auto fresh = [&](PLIST_ENTRY queue, bool (*due)(PVCB)) -> PVCB {
    for (PLIST_ENTRY e = queue->Flink; e != queue; e = e->Flink) {
      PVCB vcb = CONTAINING_RECORD(e, CloseContext, Links)->Fcb->Vcb;
      if (!served.Has(vcb) && due(vcb)) return served.Add(vcb) ? vcb : nullptr;
    }
    return nullptr;
  };
  for (PLIST_ENTRY queue : {&UdfData.DeferredDataCloseQueue, &UdfData.DeferredIndexCloseQueue})
    if (PVCB vcb = fresh(queue, DeferredDue)) return vcb;
  if (UdfData.ReduceDelayedCloses && UdfData.DelayedCloseCount > UdfData.MinDelayedCloseCount)
    return fresh(&UdfData.DelayedCloseQueue, [](PVCB) { return true; });
  return nullptr;
}

}  // namespace

PVOID UdfNextQueuedClose(PVCB vcb) { return NextQueuedClose(vcb, FALSE); }

void UdfRunDelayedCloses(BOOLEAN runAsWorkItem, PVCB vcb) {
  RequestContext stackContext;
  TopLevelContext threadContext;
  PKTHREAD me = KeGetCurrentThread();
  // The worker may run at raised priority while the queues are long; the
  // thread it borrowed gets its own priority back.
  KPRIORITY priority = KeQueryPriorityThread(me);
  KeEnterCriticalRegion();
  PVCB held = nullptr;
  ULONG heldCloses = 0;
  ServedVolumes served;
  if (vcb) served.Add(vcb);
  auto releaseHeld = [&](PIRP_CONTEXT context) {
    if (held) UdfReleaseVcb(context, held);
    held = nullptr;
  };
  for (;;) {
    PVOID next = vcb ? NextQueuedClose(vcb, !runAsWorkItem) : nullptr;
    if (!next && runAsWorkItem) {
      // The worker ends under the queue mutex, so that a close queued from
      // now on starts a new one. The closes of other volumes are served
      // before it ends: one worker runs for every volume.
      UdfLockCloseQueues();
      if (PVCB other = NextVolumeWithWork(served)) {
        vcb = other;
        UdfUnlockCloseQueues();
        continue;
      }
      UdfData.CloseWorkerActive = FALSE;
      UdfData.ReduceDelayedCloses = FALSE;
      EndThrottleIfShort(nullptr);
      UdfUnlockCloseQueues();
    }
    if (!next) break;

    PIRP_CONTEXT context;
    PFCB fcb;
    ULONG userReference;
    if (NodeType(next) == UDF_NTC_REQUEST_CONTEXT) {
      context = static_cast<PIRP_CONTEXT>(next);
      fcb = reinterpret_cast<PFCB>(context->Irp);
      userReference = static_cast<ULONG>(context->ExceptionStatus);
      context->Irp = nullptr;
      context->ExceptionStatus = STATUS_SUCCESS;
    } else {
      auto* entry = static_cast<CloseContext*>(next);
      context = &stackContext;
      std::memset(static_cast<void*>(context), 0, sizeof(*context));
      context->NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
      context->NodeByteSize = sizeof(RequestContext);
      fcb = entry->Fcb;
      userReference = entry->UserReference;
      context->RealDevice = entry->RealDevice;
      context->MajorFunction = IRP_MJ_CLOSE;
      context->Flags = IRP_CONTEXT_FLAG_ON_STACK | IRP_CONTEXT_FLAG_WAIT;
      FreeCloseContext(entry);
    }
    PVCB closeVcb = fcb->Vcb;
    context->Vcb = closeVcb;
    context->Flags |= IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_TOP_LEVEL | IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS |
                      IRP_CONTEXT_FLAG_IN_FSP;
    if (!runAsWorkItem) context->Flags &= ~ULONG(IRP_CONTEXT_FLAG_TOP_LEVEL | IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS);
    UdfEnterTopLevel(context, &threadContext);

    // A direct run belongs to a caller that holds the volume and ends it
    // itself; only the worker ends a volume.
    bool global = false;
    if (!runAsWorkItem || !UdfCloseMayEndVolume(closeVcb)) {
      if (held != closeVcb || heldCloses >= UdfData.MinDelayedCloseCount + 2) {
        releaseHeld(context);
        UdfAcquireVolumeShared(context, closeVcb, FALSE);
        held = closeVcb;
        heldCloses = 0;
      }
      heldCloses++;
    } else {
      releaseHeld(context);
      UdfAcquireGlobalExclusive(context);
      UdfAcquireVolumeShared(context, closeVcb, FALSE);
      global = true;
    }
    // A close never fails; an expected status raised on the way is dropped.
    NtTryExcept(
        [&] {
          UdfCloseFcbReference(context, closeVcb, fcb, userReference, FALSE);
          if (global) {
            UdfReleaseVcb(context, closeVcb);
            global = false;
            UdfAcquireVolumeExclusive(context, closeVcb, FALSE);
            if (!TryDismount(context, closeVcb) && closeVcb == vcb) vcb = nullptr;  // it is gone
            UdfReleaseGlobal(context);
          }
        },
        [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); }, [](NTSTATUS) {});
    if (global) {
      UdfReleaseVcb(context, closeVcb);
      UdfReleaseGlobal(context);
    }
    UdfCleanupRequestContext(context, FALSE);
  }
  releaseHeld(nullptr);
  if (KeQueryPriorityThread(me) != priority) KeSetPriorityThread(me, priority);
  KeLeaveCriticalRegion();
}

// ---- Deferred write-back ------------------------------------------------------------

BOOLEAN UdfDeferClose(PIRP_CONTEXT context, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  UdfLockCloseQueues();
  vcb->DeferredCloseThreshold = UDF_DEFERRED_CLOSE_THRESHOLD;
  UdfUnlockCloseQueues();
  if (!(fcb->FcbState & FCB_STATE_MODIFIED) || (fcb->FcbState & FCB_STATE_DELETED)) return FALSE;
  if (fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) return FALSE;
  // No throttle here: the caller holds the file, its directory or the
  // volume, which the worker may need before the queues can shrink.
  UdfQueueDeferredClose(context, fcb);
  bool start = false;
  UdfLockCloseQueues();
  if (QueuedCloses() > UdfData.MaxDelayedCloseCount) {
    UdfData.ReduceDelayedCloses = TRUE;
    start = ClaimWorker();
  }
  UdfUnlockCloseQueues();
  if (start) UdfStartCloseWorker(vcb);
  return TRUE;
}

void UdfThrottleCloses(PIRP_CONTEXT, PVCB vcb) {
  // Producers slow down while the worker catches up, but never for more than
  // twelve half seconds.
  LARGE_INTEGER halfSecond;
  halfSecond.QuadPart = -LONGLONG(UDF_HALF_SECOND_100NS);  // relative
  for (int i = 0; i < kThrottlePauses; ++i) {
    KeClearEvent(&UdfData.CloseThrottleEnded);
    UdfLockCloseQueues();
    const bool throttled = CloseThrottled(vcb);
    UdfUnlockCloseQueues();
    if (!throttled) break;
    KeWaitForSingleObject(&UdfData.CloseThrottleEnded, DelayExecution, KernelMode, FALSE, &halfSecond);
  }
}

void UdfQueueDeferredClose(PIRP_CONTEXT context, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  if ((fcb->FcbState & (FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN)) ||
      (vcb->VcbState & VCB_STATE_READ_ONLY))
    return;
  // The medium stays locked while write-backs are pending.
  if (vcb->DriveContext && !vcb->DriveContext->MediumLocked) UdfLockMedium(vcb->DriveContext, TRUE);
  CloseContext* entry = AllocateCloseContext();
  if (!entry) return;
  PFCB parent = UdfParentFcb(fcb);
  bool isNew = IsNewFcb(fcb);
  CloseContext* parentEntry = isNew && parent ? AllocateCloseContext() : nullptr;
  PDEVICE_OBJECT realDevice = context ? context->RealDevice : nullptr;
  UdfLockCloseQueues();
  if (!(fcb->FcbState & (FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN))) {
    LinkDeferred(entry, fcb, realDevice);
    entry = nullptr;
    if (isNew) {
      // A new file's directory must be written too.
      if (parentEntry && !(parent->FcbState & (FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN))) {
        LinkDeferred(parentEntry, parent, realDevice);
        parentEntry = nullptr;
      }
    }
  }
  UdfUnlockCloseQueues();
  if (entry) FreeCloseContext(entry);
  if (parentEntry) FreeCloseContext(parentEntry);
}

void UdfEndTakenWriteBack(PIRP_CONTEXT context, PFCB fcb) {
  UdfAcquireFcbMutex(context, fcb);
  UdfLockCloseQueues();
  if (fcb->FcbState & FCB_STATE_WRITE_BACK_TAKEN) {
    fcb->Vcb->WriteBacksTaken--;
    fcb->Vcb->WriteBacksEnded++;
  }
  fcb->FcbState &= ~ULONG(FCB_STATE_WRITE_BACK_TAKEN);
  if (fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) {
    fcb->FcbState |= FCB_STATE_MODIFIED;
  } else {
    RemoveEntryList(&fcb->DeferredLinks);
    InitializeListHead(&fcb->DeferredLinks);
  }
  UdfUnlockCloseQueues();
  UdfReleaseFcbMutex(context, fcb);
}

void UdfRemoveDeferredClose(PIRP_CONTEXT, PFCB fcb) {
  CloseContext* entry = nullptr;
  UdfLockCloseQueues();
  if (fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) {
    entry = FindDeferred(fcb);
    if (entry) UnlinkDeferred(entry);
    fcb->FcbState &= ~ULONG(FCB_STATE_DEFERRED_CLOSE);
    RestartPending(fcb);
  }
  UdfUnlockCloseQueues();
  if (entry) FreeCloseContext(entry);
}

void UdfMoveDeferredChild(PIRP_CONTEXT, PFCB fcb, PFCB from, PFCB to) {
  if (from == to) return;
  UdfLockCloseQueues();
  if (fcb->FcbState & (FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN)) {
    RemoveEntryList(&fcb->DeferredLinks);
    InsertTailList(&UdfIndexFcb(to)->DeferredChildren, &fcb->DeferredLinks);
  } else if (fcb->FcbState & FCB_STATE_PENDING_CHILD) {
    InterlockedDecrement(&UdfIndexFcb(from)->PendingChildCount);
    InterlockedIncrement(&UdfIndexFcb(to)->PendingChildCount);
  }
  UdfUnlockCloseQueues();
}

void UdfCancelQueuedClose(PIRP_CONTEXT, PFCB fcb) {
  // A deleted file is never written back. A new one that never reached its
  // queue still counts among its directory's pending children, which holds
  // the directory's own write-back back: it stops counting.
  CloseContext* entry = nullptr;
  UdfLockCloseQueues();
  if (fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) {
    entry = FindDeferred(fcb);
    if (entry) UnlinkDeferred(entry);
  }
  StopPending(fcb);
  fcb->FcbState &= ~ULONG(FCB_STATE_DEFERRED_CLOSE | FCB_STATE_NEW);
  UdfUnlockCloseQueues();
  if (entry) FreeCloseContext(entry);
}

CloseContext* UdfNextDeferredClose(PIRP_CONTEXT, PVCB vcb) {
  CloseContext* found = nullptr;
  UdfLockCloseQueues();
  // The volume's first data file, wherever other volumes' files stand.
  PLIST_ENTRY data = &UdfData.DeferredDataCloseQueue;
  for (PLIST_ENTRY e = data->Flink; e != data && !found; e = e->Flink) {
    CloseContext* entry = CONTAINING_RECORD(e, CloseContext, Links);
    if (entry->Fcb->Vcb == vcb) found = entry;
  }
  // Directories go after their children where they can; new entries after
  // their directory. A directory whose new children all have their blocks
  // goes without its other queued children (they may wait long for new
  // files of their own), and a new one gets its block before its new child
  // directories.
  PLIST_ENTRY index = &UdfData.DeferredIndexCloseQueue;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (PLIST_ENTRY e = index->Flink; e != index && !found; e = e->Flink) {
      CloseContext* entry = CONTAINING_RECORD(e, CloseContext, Links);
      PFCB fcb = entry->Fcb;
      if (fcb->Vcb != vcb || IsNewFcb(UdfParentFcb(fcb))) continue;
      if (UdfIsIndexKind(fcb->Header.NodeTypeCode)) {
        const bool waits = pass == 0 ? WaitsForChildren(fcb) : NamesNewChildren(fcb);
        if (waits) continue;
      } else if (pass == 1 && !IsNewFcb(fcb)) {
        continue;
      }
      found = entry;
    }
  }
  if (found) {
    UnlinkDeferred(found, true);
    found->Fcb->FcbState = (found->Fcb->FcbState & ~ULONG(FCB_STATE_DEFERRED_CLOSE)) | FCB_STATE_WRITE_BACK_TAKEN;
    vcb->WriteBacksTaken++;
  }
  UdfUnlockCloseQueues();
  return found;
}

namespace {

UDF_FILE_WRITE_BACK_ROUTINE g_writeBack = nullptr;

void InitDrainContext(RequestContext& context, PVCB vcb, PDEVICE_OBJECT realDevice) {
  std::memset(static_cast<void*>(&context), 0, sizeof(context));
  context.NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
  context.NodeByteSize = sizeof(RequestContext);
  context.Vcb = vcb;
  context.RealDevice = realDevice;
  context.MajorFunction = IRP_MJ_CLOSE;
  context.Flags = IRP_CONTEXT_FLAG_ON_STACK | IRP_CONTEXT_FLAG_WAIT;
}

// Nothing is written back to a read-only volume: its deferred closes are
// dropped whatever the threshold, and the files lose their modified and
// queued marks, without which nothing would ever tear them down.
void DropReadOnly(PVCB vcb) {
  LIST_ENTRY dropped;
  InitializeListHead(&dropped);
  // The entries of modified files are lost: their names (the first few,
  // copied while the queues hold them) go to the volume's record.
  ULONG lost = 0;
  WCHAR names[UDF_LOST_NAMES][UDF_LOST_NAME_CHARS];
  UNICODE_STRING named[UDF_LOST_NAMES] = {};
  UdfLockCloseQueues();
  for (PLIST_ENTRY queue : {&UdfData.DeferredDataCloseQueue, &UdfData.DeferredIndexCloseQueue}) {
    for (PLIST_ENTRY e = queue->Flink; e != queue;) {
      CloseContext* entry = CONTAINING_RECORD(e, CloseContext, Links);
      e = e->Flink;
      if (entry->Fcb->Vcb != vcb || !(vcb->VcbState & VCB_STATE_READ_ONLY)) continue;
      UnlinkDeferred(entry);
      PFCB fcb = entry->Fcb;
      if ((fcb->FcbState & FCB_STATE_MODIFIED) && lost++ < UDF_LOST_NAMES && fcb->FullName.Buffer) {
        UNICODE_STRING& n = named[lost - 1];
        n.Buffer = names[lost - 1];
        n.Length = static_cast<USHORT>(std::min<ULONG>(fcb->FullName.Length, sizeof names[0]));
        std::memcpy(n.Buffer, fcb->FullName.Buffer, n.Length);
      }
      fcb->FcbState &= ~ULONG(FCB_STATE_MODIFIED | FCB_STATE_DEFERRED_CLOSE);
      InsertTailList(&dropped, &entry->Links);
    }
  }
  UdfUnlockCloseQueues();
  if (IsListEmpty(&dropped)) return;

  RequestContext context;
  InitDrainContext(context, vcb, nullptr);
  for (ULONG i = 0; i < std::min<ULONG>(lost, UDF_LOST_NAMES); ++i)
    UdfNoteLostWrites(&context, vcb, UDF_LOST_FILE_ENTRIES, STATUS_MEDIA_WRITE_PROTECTED, MAXULONG, 0,
                      named[i].Buffer ? &named[i] : nullptr, FALSE);
  // Tearing a file down may free its directory too: each record is found
  // again by its identifier before it is looked at.
  while (!IsListEmpty(&dropped)) {
    CloseContext* entry = CONTAINING_RECORD(RemoveHeadList(&dropped), CloseContext, Links);
    LARGE_INTEGER fileId = entry->Fcb->FileId;
    FreeCloseContext(entry);
    PFCB fcb = UdfLookupFcbTable(&context, vcb, fileId);
    if (fcb && fcb->FcbReference == 0 && fcb->FcbUserReference == 0) TeardownIfUnreferenced(&context, fcb);
  }
}

// The record's main resource, and a new file's directory's before it: the
// new entry gets its block and its directory's identifier is pointed at it,
// and the order wants a directory before its child. A rename may move the
// file while the drain waits for the directory it was in; the drain then
// lets go of both and takes the one it is in now (with both held, no
// rename moves it). The directory taken, or null.
PFCB TakeForWriteBack(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  for (;;) {
    // Referenced while the drain waits: a rename may take its last link.
    UdfAcquireVcbMutex(context, vcb);
    PFCB parent = (fcb->FcbState & FCB_STATE_NEW) ? UdfParentFcb(fcb) : nullptr;
    if (parent) parent->FcbReference++;
    UdfReleaseVcbMutex(context, vcb);
    if (parent) UdfAcquireFileExclusive(context, parent, FALSE);
    UdfAcquireFileExclusive(context, fcb, FALSE);
    if (!parent) return nullptr;
    UdfAcquireVcbMutex(context, vcb);
    parent->FcbReference--;
    UdfReleaseVcbMutex(context, vcb);
    if (UdfParentFcb(fcb) == parent) return parent;
    UdfReleaseFile(context, fcb);
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(context, parent, FALSE, &removed);
    if (!removed) UdfReleaseFile(context, parent);
  }
}

// A directory taken for its write-back that names a new child after all (a
// create in it, or a new file's write-back taken by another drain, ran
// before the drain held it) goes back on its queue unwritten, modified:
// written now, a synchronisation before its next write-back would leave
// that name on the disc pointing at no entry. Held exclusively, nothing
// adds such a name or gives one its block.
bool PutBackIfNamesNew(PIRP_CONTEXT context, PFCB fcb) {
  if (!UdfIsIndexKind(fcb->Header.NodeTypeCode)) return false;
  UdfLockCloseQueues();
  const bool waits = NamesNewChildren(fcb);
  UdfUnlockCloseQueues();
  if (!waits) return false;
  UdfEndTakenWriteBack(context, fcb);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, fcb);
  UdfQueueDeferredClose(context, fcb);
  return true;
}

// One deferred close written back: the file's entry (and a directory's
// stream) under its main resource. A directory whose children still wait
// goes back on its queue, modified.
void WriteBackOne(CloseContext* entry, PVCB vcb) {
  RequestContext context;
  InitDrainContext(context, vcb, entry->RealDevice);
  PFCB fcb = entry->Fcb;
  FreeCloseContext(entry);
  // Off its queue, the record is kept only by its write-back mark, which the
  // write-back clears: from then on a close on another thread may drop its
  // last reference and tear it down. A reference of the drain's own keeps it
  // until the drain is done with it.
  UdfAcquireVcbMutex(&context, vcb);
  fcb->FcbReference++;
  UdfReleaseVcbMutex(&context, vcb);
  PFCB parent = TakeForWriteBack(&context, vcb, fcb);
  if (!PutBackIfNamesNew(&context, fcb)) g_writeBack(&context, fcb);
  UdfReleaseFile(&context, fcb);
  if (parent) UdfReleaseFile(&context, parent);
  if (UdfIsIndexKind(fcb->Header.NodeTypeCode)) {
    UdfLockCloseQueues();
    const bool waits = NamesNewChildren(fcb);
    UdfUnlockCloseQueues();
    if (waits) {
      UdfAcquireFcbMutex(&context, fcb);
      fcb->FcbState |= FCB_STATE_MODIFIED;
      UdfReleaseFcbMutex(&context, fcb);
      UdfQueueDeferredClose(&context, fcb);
    }
  }
  // The drain's reference goes as a close's does: under the record's
  // resource, and the record goes with it when no other is left.
  UdfAcquireFileExclusive(&context, fcb, FALSE);
  UdfAcquireVcbMutex(&context, vcb);
  fcb->FcbReference--;
  UdfReleaseVcbMutex(&context, vcb);
  BOOLEAN removed = FALSE;
  UdfTeardownStructures(&context, fcb, FALSE, &removed);
  if (!removed) UdfReleaseFile(&context, fcb);
}

}  // namespace

void UdfSetFileWriteBackRoutine(UDF_FILE_WRITE_BACK_ROUTINE routine) { g_writeBack = routine; }

ULONG UdfDrainDeferredCloses(PVCB vcb) {
  // The worker may ask for a volume already gone: the volume is looked at
  // only while one of its files is on a queue.
  if (UdfData.DeferredCloseCount == 0) return 0;
  ULONG handled = 0;
  for (;;) {
    UdfLockCloseQueues();
    const bool due = DeferredDue(vcb);
    UdfUnlockCloseQueues();
    if (!due) break;
    if (vcb->VcbState & VCB_STATE_READ_ONLY) {
      DropReadOnly(vcb);
      return handled;
    }
    if (!g_writeBack) return handled;
    // Directories waiting for their children end the drain rather than
    // have it look again.
    CloseContext* entry = UdfNextDeferredClose(nullptr, vcb);
    if (!entry) break;
    WriteBackOne(entry, vcb);
    ++handled;
  }
  if (vcb->VcbState & VCB_STATE_READ_ONLY) DropReadOnly(vcb);
  if (handled && vcb->DeferredCloseCount == 0) {
    // The batch is written: one flush takes it to the disc.
    UdfLockCloseQueues();
    vcb->DeferredCloseThreshold = UDF_DEFERRED_CLOSE_THRESHOLD;
    UdfUnlockCloseQueues();
    RequestContext context;
    InitDrainContext(context, vcb, nullptr);
    UdfQueueFlush(&context, vcb);
  }
  return handled;
}
