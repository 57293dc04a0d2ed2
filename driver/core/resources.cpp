// Acquiring the driver's locks: the request's wait rule, outstanding
// asynchronous writes, closed file objects, and the cache and section
// callbacks.
//
// The one table of the driver's lock classes, outermost first (lower rank
// first): the NT substitute checks every acquisition against it and stops
// with a bug check when the order is broken. What each lock guards is said
// at its field (udf_nodes.h, udf_media.h).
#include "udf_core.h"

// Ranks rise inward. Taking a lock of lower rank than one already held is reported, as when the
// VCB mutex (40) is held and a file resource (30) is then taken.
const LOCK_CLASS UdfGlobalResourceClass{"GlobalResource", 10, 0};
const LOCK_CLASS UdfVcbResourceClass{"VcbResource", 20, 0};
const LOCK_CLASS UdfPurgeResourceClass{"PurgeResource", 21, 0};
const LOCK_CLASS UdfCreateSectionResourceClass{"CreateSectionResource", 25, 0};
const LOCK_CLASS UdfFcbResourceClass{"FcbResource", 30, LOCK_CLASS_TREE};  // a directory before its child
const LOCK_ORDER_EXCEPTION UdfTeardownOrderException{"teardown takes the parent of a child nobody can reach"};
const LOCK_ORDER_EXCEPTION UdfPacketFillOrderException{
    "a packet's fill asks the space manager, under the packet-table mutex, which blocks are recorded"};
// Why the exception cannot deadlock: the fill asks only for a packet with
// blocks to keep, which media with gaps never have (their packets are one
// block); on the other media nothing takes the packet-table mutex while it
// holds the allocation mutex (the flush's close takes the allocation mutex
// only to reserve a gap, padding points exist only with gaps, and the
// allocation state is staged outside the allocation mutex).
const LOCK_CLASS UdfPagingIoResourceClass{"PagingIoResource", 31, LOCK_CLASS_SAME_RANK};
// Every mutex class ranks above every resource class (40–60 against 10–31), so no resource may be
// taken while one of these mutexes is held.
const LOCK_CLASS UdfVcbMutexClass{"VcbMutex", 40, 0};
const LOCK_CLASS UdfFcbTableMutexClass{"FcbTableMutex", 41, 0};
const LOCK_CLASS UdfFcbMutexClass{"FcbMutex", 42, LOCK_CLASS_SAME_RANK};
const LOCK_CLASS UdfMetadataMutexClass{"MetadataMutex", 50, 0};
const LOCK_CLASS UdfAllocationMutexClass{"AllocationMutex", 51, 0};
const LOCK_CLASS UdfStagingMutexClass{"StagingMutex", 52, 0};
const LOCK_CLASS UdfPacketTableMutexClass{"PacketTableMutex", 53, 0};
const LOCK_CLASS UdfPacketCacheMutexClass{"PacketCacheMutex", 54, 0};
const LOCK_CLASS UdfCacheMapMutexClass{"CacheMapMutex", 55, 0};  // the packet-cache block map's
const LOCK_CLASS UdfDriveMutexClass{"DriveMutex", 60, 0};
// The close mutex and the spin lock carry the two highest ranks.
const LOCK_CLASS UdfCloseMutexClass{"CloseMutex", 90, LOCK_CLASS_LEAF};
const LOCK_CLASS UdfSpinLockClass{"GeneralSpinLock", 91, LOCK_CLASS_LEAF};

namespace {

// A null context or ignore-wait means a single try that never blocks; only a context with
// IRP_CONTEXT_FLAG_WAIT waits.
BOOLEAN RequestWaits(PIRP_CONTEXT context, BOOLEAN ignoreWait) {
  return !ignoreWait && context && (context->Flags & IRP_CONTEXT_FLAG_WAIT) != 0;
}

// An unknown type acquires nothing and answers FALSE.
BOOLEAN AcquireByType(PERESOURCE resource, BOOLEAN wait, UDF_RESOURCE_TYPE type) {
  switch (type) {
    case AcquireExclusive:
      return ExAcquireResourceExclusiveLite(resource, wait);
    case AcquireShared:
      return ExAcquireResourceSharedLite(resource, wait);
    case AcquireSharedStarveExclusive:
      return ExAcquireSharedStarveExclusive(resource, wait);
  }
  return FALSE;
}

// Runs the closed-file check with `resource` held; an exception releases it.
void RejectClosedFileHolding(PIRP_CONTEXT context, PERESOURCE resource) {
  // On a normal return the resource stays held for the caller. Only an abnormal exit, a raise from
  // the check, releases it.
  NtFinally release([&](bool abnormal) {
    if (abnormal) ExReleaseResourceLite(resource);
  });
  UdfRejectClosedFile(context);
}

// Only a write request whose IRP bypasses the cache counts; a missing context or IRP counts as not
// a non-cached write.
bool IsNonCachedWrite(PIRP_CONTEXT context) {
  return context && context->MajorFunction == IRP_MJ_WRITE && context->Irp &&
         (context->Irp->Flags & IRP_NOCACHE) != 0;
}

// A sequentially consistent atomic load, so each pass of the acquire loops reads the latest count.
ULONG OutstandingWrites(PFCB fcb) {
  return __atomic_load_n(&fcb->Nonpaged->OutstandingAsyncWrites, __ATOMIC_SEQ_CST);
}

// With no event set up, this returns at once and the caller's loop tries again.
void WaitForOutstandingWrites(PFCB fcb) {
  if (PKEVENT event = fcb->Nonpaged->OutstandingAsyncEvent)
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

// Returns null when the lookaside allocation fails. The class set here is the rank the order
// checker uses for this resource.
PERESOURCE UdfAllocateResource(PCLOCK_CLASS cls) {
  auto* r = static_cast<PERESOURCE>(ExAllocateFromNPagedLookasideList(&UdfData.Lookasides.Resources));
  if (!r) return nullptr;
  ExInitializeResourceLite(r);
  ExSetLockClass(r, cls);
  return r;
}

// Null is ignored. The resource is deleted before its memory goes back to the lookaside list.
void UdfFreeResource(PERESOURCE resource) {
  if (!resource) return;
  ExDeleteResourceLite(resource);
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.Resources, resource);
}

// Worked case: a context without the wait flag and ignoreWait FALSE tries once. If the resource is
// busy, it raises STATUS_CANT_WAIT, which also lands in the context's exception status. With
// ignoreWait TRUE, the same miss returns FALSE.
BOOLEAN UdfAcquireResourceByType(PIRP_CONTEXT context, PERESOURCE resource, BOOLEAN ignoreWait,
                                 UDF_RESOURCE_TYPE type) {
  if (AcquireByType(resource, RequestWaits(context, ignoreWait), type)) return TRUE;
  if (ignoreWait) return FALSE;
  UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
}

BOOLEAN UdfAcquireFileShared(PIRP_CONTEXT context, PFCB fcb) {
  return UdfAcquireResourceByType(context, fcb->Header.Resource, FALSE, AcquireShared);
}
BOOLEAN UdfAcquireFileSharedEx(PIRP_CONTEXT context, PFCB fcb, BOOLEAN ignoreWait) {
  return UdfAcquireResourceByType(context, fcb->Header.Resource, ignoreWait, AcquireShared);
}
BOOLEAN UdfAcquireFileSharedStarve(PIRP_CONTEXT context, PFCB fcb) {
  return UdfAcquireResourceByType(context, fcb->Header.Resource, FALSE, AcquireSharedStarveExclusive);
}
// ExIsResourceAcquiredSharedLite is also true for an exclusive hold, so this releases whichever
// kind this thread holds and does nothing when it holds none.
void UdfReleaseFileIfHeld(PIRP_CONTEXT, PFCB fcb) {
  if (ExIsResourceAcquiredSharedLite(fcb->Header.Resource)) ExReleaseResourceLite(fcb->Header.Resource);
}
void UdfReleaseFile(PIRP_CONTEXT, PFCB fcb) { ExReleaseResourceLite(fcb->Header.Resource); }

BOOLEAN UdfAcquireVolumePurge(PIRP_CONTEXT context, PVCB vcb) {
  return UdfAcquireResourceByType(context, vcb->PurgeResource, FALSE, AcquireExclusive);
}
void UdfReleaseVolumePurge(PIRP_CONTEXT, PVCB vcb) { ExReleaseResourceLite(vcb->PurgeResource); }

// A failed try answers FALSE and never raises STATUS_CANT_WAIT. After a success, a closed-file
// rejection raises with the resource already released.
BOOLEAN UdfAcquireVolumeExclusive(PIRP_CONTEXT context, PVCB vcb, BOOLEAN ignoreWait) {
  if (!ExAcquireResourceExclusiveLite(vcb->VcbResource, RequestWaits(context, ignoreWait))) return FALSE;
  RejectClosedFileHolding(context, vcb->VcbResource);
  return TRUE;
}

BOOLEAN UdfAcquireVolumeShared(PIRP_CONTEXT context, PVCB vcb, BOOLEAN ignoreWait) {
  if (!ExAcquireResourceSharedLite(vcb->VcbResource, RequestWaits(context, ignoreWait))) return FALSE;
  RejectClosedFileHolding(context, vcb->VcbResource);
  return TRUE;
}

void UdfReleaseVcb(PIRP_CONTEXT, PVCB vcb) { ExReleaseResourceLite(vcb->VcbResource); }

// Keeps the resource exclusively only once no asynchronous write is outstanding, or for a
// non-cached write when nobody waits on the resource in either mode. Otherwise it waits on the
// completion event while still holding the resource, then releases and starts over, so the count
// is read again under a fresh acquisition. A retry that may not wait can return FALSE.
BOOLEAN UdfAcquireFileExclusive(PIRP_CONTEXT context, PFCB fcb, BOOLEAN ignoreWait) {
  PERESOURCE resource = fcb->Header.Resource;
  for (;;) {
    if (!ExAcquireResourceExclusiveLite(resource, RequestWaits(context, ignoreWait))) return FALSE;
    if (OutstandingWrites(fcb) == 0 ||
        (IsNonCachedWrite(context) && ExGetSharedWaiterCount(resource) == 0 &&
         ExGetExclusiveWaiterCount(resource) == 0))
      break;
    WaitForOutstandingWrites(fcb);
    ExReleaseResourceLite(resource);
  }
  RejectClosedFileHolding(context, resource);
  return TRUE;
}

BOOLEAN UdfAcquireFileForWrite(PIRP_CONTEXT context, PFCB fcb) { return UdfAcquireFileExclusive(context, fcb, FALSE); }

// Never blocks on the resource itself. Any write request goes ahead even with writes outstanding,
// cached or not; other requests wait for the writes, as in the exclusive routine.
BOOLEAN UdfTryAcquireFileSharedForWrite(PIRP_CONTEXT context, PFCB fcb) {
  PERESOURCE resource = fcb->Header.Resource;
  for (;;) {
    if (!ExAcquireSharedWaitForExclusive(resource, FALSE)) return FALSE;
    if (OutstandingWrites(fcb) == 0 || (context && context->MajorFunction == IRP_MJ_WRITE)) break;
    WaitForOutstandingWrites(fcb);
    ExReleaseResourceLite(resource);
  }
  RejectClosedFileHolding(context, resource);
  return TRUE;
}

// Always waits, whatever the context.
void UdfAcquireGlobalExclusive(PIRP_CONTEXT) { ExAcquireResourceExclusiveLite(&UdfData.GlobalResource, TRUE); }
void UdfReleaseGlobal(PIRP_CONTEXT) {
  if (ExIsResourceAcquiredSharedLite(&UdfData.GlobalResource)) ExReleaseResourceLite(&UdfData.GlobalResource);
}

// The owner is set only after the mutex is held and cleared before it is released, so it names the
// current holder or nothing.
void UdfAcquireVcbMutex(PIRP_CONTEXT, PVCB vcb) {
  ExAcquireFastMutexUnsafe(vcb->VcbMutex);
  vcb->VcbMutexOwner = KeGetCurrentThread();
}
void UdfReleaseVcbMutex(PIRP_CONTEXT, PVCB vcb) {
  vcb->VcbMutexOwner = nullptr;
  ExReleaseFastMutexUnsafe(vcb->VcbMutex);
}

// Recursive on one thread: the first acquire takes the mutex and records the owner, and later ones
// only count. Two acquires give count 2; the first release leaves 1 with the mutex held, and the
// second reaches 0, clears the owner and releases.
void UdfAcquireFcbMutex(PIRP_CONTEXT, PFCB fcb) {
  if (fcb->FcbMutexOwner != KeGetCurrentThread()) {
    ExAcquireFastMutexUnsafe(&fcb->Nonpaged->FcbMutex);
    fcb->FcbMutexOwner = KeGetCurrentThread();
  }
  fcb->FcbMutexCount++;
}
void UdfReleaseFcbMutex(PIRP_CONTEXT, PFCB fcb) {
  if (--fcb->FcbMutexCount == 0) {
    fcb->FcbMutexOwner = nullptr;
    ExReleaseFastMutexUnsafe(&fcb->Nonpaged->FcbMutex);
  }
}

void UdfAcquireMetadataMutex(PIRP_CONTEXT, PVCB vcb) { ExAcquireFastMutexUnsafe(vcb->MetadataMutex); }
void UdfReleaseMetadataMutex(PIRP_CONTEXT, PVCB vcb) { ExReleaseFastMutexUnsafe(vcb->MetadataMutex); }
// A dispatcher mutex waited on with no timeout; unlike the fast mutexes here, a thread that owns
// it may wait on it again.
void UdfAcquireAllocationMutex(PIRP_CONTEXT, PVCB vcb) {
  KeWaitForSingleObject(vcb->AllocationMutex, Executive, KernelMode, FALSE, nullptr);
}
void UdfReleaseAllocationMutex(PIRP_CONTEXT, PVCB vcb) { KeReleaseMutex(vcb->AllocationMutex, FALSE); }

// The same owner rule as the VCB mutex: set after acquiring, cleared before releasing.
void UdfLockCloseQueues() {
  ExAcquireFastMutexUnsafe(&UdfData.CloseMutex);
  UdfData.CloseMutexOwner = KeGetCurrentThread();
}
void UdfUnlockCloseQueues() {
  UdfData.CloseMutexOwner = nullptr;
  ExReleaseFastMutexUnsafe(&UdfData.CloseMutex);
}

// Raises STATUS_FILE_CLOSED only for a request whose file object has finished cleanup. These pass:
// no context, a close, no IRP, no file object, cleanup not complete, paging I/O, query or set
// information, and reads or writes with IRP_MN_COMPLETE. So a plain read after cleanup raises
// while its paging read passes.
void UdfRejectClosedFile(PIRP_CONTEXT context) {
  if (!context || context->MajorFunction == IRP_MJ_CLOSE || !context->Irp) return;
  PIRP irp = context->Irp;
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!fo || !(fo->Flags & FO_CLEANUP_COMPLETE) || (irp->Flags & IRP_PAGING_IO)) return;
  switch (context->MajorFunction) {
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
      return;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      if (context->MinorFunction & IRP_MN_COMPLETE) return;
      break;
    default:
      break;
  }
  UdfRaiseWithStatus(context, STATUS_FILE_CLOSED);
}

// The cache manager calls these on its own threads, outside any critical
// region: each holds one for as long as it holds the resource.
BOOLEAN UdfAcquireForLazyWrite(PVOID context, BOOLEAN wait) {
  auto fcb = static_cast<PFCB>(context);
  KeEnterCriticalRegion();
  // A lazy write takes the paging I/O resource shared, not the main file resource.
  if (!ExAcquireResourceSharedLite(fcb->Header.PagingIoResource, wait)) {
    KeLeaveCriticalRegion();
    return FALSE;
  }
  PKTHREAD me = KeGetCurrentThread();
  fcb->LazyWriteThread = me;
  // Sets the driver-wide lazy-writer thread only while it is still null, so the first thread to
  // lazy write stays recorded.
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&UdfData.LazyWriteThread), me, nullptr);
  // The thread's top-level IRP is the cache manager's marker for as long as the resource is held.
  IoSetTopLevelIrp(FSRTL_CACHE_TOP_LEVEL_IRP);
  return TRUE;
}

void UdfReleaseFromLazyWrite(PVOID context) {
  auto fcb = static_cast<PFCB>(context);
  // Release mirrors acquire: clear the thread, release, clear the top level, and leave the
  // critical region last.
  fcb->LazyWriteThread = nullptr;
  ExReleaseResourceLite(fcb->Header.PagingIoResource);
  IoSetTopLevelIrp(nullptr);
  KeLeaveCriticalRegion();
}

BOOLEAN UdfAcquireForReadAhead(PVOID context, BOOLEAN wait) {
  auto fcb = static_cast<PFCB>(context);
  KeEnterCriticalRegion();
  // Read-ahead takes the main file resource shared, so an exclusive holder on another thread makes
  // a no-wait try answer FALSE.
  if (!ExAcquireResourceSharedLite(fcb->Header.Resource, wait)) {
    KeLeaveCriticalRegion();
    return FALSE;
  }
  IoSetTopLevelIrp(FSRTL_CACHE_TOP_LEVEL_IRP);
  return TRUE;
}

void UdfReleaseFromReadAhead(PVOID context) {
  IoSetTopLevelIrp(nullptr);
  ExReleaseResourceLite(static_cast<PFCB>(context)->Header.Resource);
  KeLeaveCriticalRegion();
}

// FsContext holds the file's record; this always waits for the create-section resource, taken
// exclusively.
void UdfAcquireForCreateSection(PFILE_OBJECT fileObject) {
  auto fcb = static_cast<PFCB>(fileObject->FsContext);
  ExAcquireResourceExclusiveLite(fcb->Nonpaged->CreateSectionResource, TRUE);
}

void UdfReleaseForCreateSection(PFILE_OBJECT fileObject) {
  auto fcb = static_cast<PFCB>(fileObject->FsContext);
  ExReleaseResourceLite(fcb->Nonpaged->CreateSectionResource);
}
