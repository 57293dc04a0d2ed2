// Held runs: blocks a file gave up while an entry on the disc may still name
// them (the old runs of a rewrite, the blocks beyond a cut, a removed
// child's entry and blocks). Handing them out before that entry is replaced
// on the disc would let a cut leave two entries naming one block, so they
// stay allocated on their record until its next entry is written back, and
// then, on media whose flush orders its writes, on the volume until that
// flush has put the entry on the disc: only then do they go back to the
// space manager (whose bitmap a later flush writes).
// Fresh runs are the exception: blocks a record's map took since its
// descriptors were last built for a write-back are named by no entry, on
// the disc or staged, so when the record gives them up (a range written
// again, a cut) they go back at once. Without that every rewrite of a range
// before the next write-back (each write through the cache of an open file)
// would keep one more copy of it allocated.
// The lists are changed under the allocation mutex; nothing here raises: a
// run that cannot be held stays allocated (a leak, never a cross-link), and
// a run that cannot be noted fresh is held when given up.
#include <utility>

#include "udf_space.h"

namespace {

constexpr ULONG kHeldTag = TAG("UdfH");

HeldRunSet* SetIn(HeldRunSet** list, USHORT reference) {
  for (HeldRunSet* set = *list; set; set = set->Next)
    if (set->Reference == reference) return set;
  auto* set = static_cast<HeldRunSet*>(ExAllocatePoolWithTag(PagedPool, sizeof(HeldRunSet), kHeldTag));
  if (!set) return nullptr;
  set->Reference = reference;
  FsRtlInitializeLargeMcb(&set->Runs, PagedPool);
  set->Next = *list;
  *list = set;
  return set;
}

void AddRun(HeldRunSet* set, LONGLONG physical, LONGLONG count) {
  if (set && count > 0) FsRtlAddLargeMcbEntry(&set->Runs, physical, physical, count);
}

void FreeSets(HeldRunSet* sets) {
  while (HeldRunSet* set = sets) {
    sets = set->Next;
    FsRtlUninitializeLargeMcb(&set->Runs);
    ExFreePoolWithTag(set, kHeldTag);
  }
}

// Every mapped run of `map` into `list`'s set for `reference` (made only
// when there is one). Under the allocation mutex.
void AddMapRuns(HeldRunSet** list, PLARGE_MCB map, USHORT reference) {
  HeldRunSet* set = nullptr;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1 || count <= 0) continue;
    if (!set) set = SetIn(list, reference);
    AddRun(set, lbn, count);
  }
}

// Every run of `from` into the lists of `to` (`from` is freed).
void Splice(HeldRunSet** to, HeldRunSet* from) {
  for (HeldRunSet* set = from; set; set = set->Next) {
    HeldRunSet* target = SetIn(to, set->Reference);
    LONGLONG vbn = 0, lbn = 0, count = 0;
    for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&set->Runs, i, &vbn, &lbn, &count); ++i)
      if (lbn != -1) AddRun(target, lbn, count);
  }
  FreeSets(from);
}

void ReleaseNow(PIRP_CONTEXT context, PVCB vcb, HeldRunSet* sets) {
  NtFinally free([&](bool) { FreeSets(sets); });
  const bool writable = vcb->SpaceManager && !(vcb->VcbState & VCB_STATE_READ_ONLY);
  for (HeldRunSet* set = sets; set && writable; set = set->Next)
    UdfReleasePendingRuns(context, vcb, &set->Runs, set->Reference);
}

// On media whose flush orders its writes, a block given up goes back to the
// strategy (and into the bitmap the next flush writes first) only once the
// flush that writes the entries no longer naming it has ended.
bool FreedAfterFlush(PVCB vcb) { return vcb->PacketCache && UdfFlushIsOrdered(vcb); }

// `block`'s device block as a one-run map handed to `use`; nothing when it
// is not on the disc (nothing to give back).
template <typename Use>
void WithDeviceBlock(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block, Use use) {
  ULONG physical = UDF_NO_BLOCK;
  if (!UdfMapLogicalBlock(context, vcb, block.PartitionReferenceNumber, block.LogicalBlockNumber, 1, &physical) ||
      physical == UDF_NO_BLOCK)
    return;
  LARGE_MCB one;
  FsRtlInitializeLargeMcb(&one, PagedPool);
  NtFinally drop([&](bool) { FsRtlUninitializeLargeMcb(&one); });
  FsRtlAddLargeMcbEntry(&one, physical, physical, 1);
  use(&one);
}

// The fresh runs of `fcb` in partition `reference`, or none.
HeldRunSet* FreshSet(PFCB fcb, USHORT reference) {
  for (HeldRunSet* set = fcb->FreshRuns; set; set = set->Next)
    if (set->Reference == reference) return set;
  return nullptr;
}

// The blocks `map` names: those in `freshSet` leave it for `fresh`, the
// rest go to `named` (both mapped to themselves). Under the allocation
// mutex.
void SplitFresh(HeldRunSet* freshSet, PLARGE_MCB map, PLARGE_MCB fresh, PLARGE_MCB named) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1 || count <= 0) continue;
    for (LONGLONG at = lbn, end = lbn + count; at < end;) {
      LONGLONG found = -1, run = end - at;
      const bool inSet =
          freshSet && FsRtlLookupLargeMcbEntry(&freshSet->Runs, at, &found, &run, nullptr, nullptr, nullptr);
      if (run > end - at || run <= 0) run = end - at;
      if (inSet && found != -1) {
        FsRtlAddLargeMcbEntry(fresh, at, at, run);
        FsRtlRemoveLargeMcbEntry(&freshSet->Runs, at, run);
      } else {
        FsRtlAddLargeMcbEntry(named, at, at, run);
      }
      at += run;
    }
  }
}

// The whole of a list of runs, the list left empty, under the allocation mutex.
HeldRunSet* TakeList(PIRP_CONTEXT context, PVCB vcb, HeldRunSet** list) {
  UdfAcquireAllocationMutex(context, vcb);
  HeldRunSet* sets = std::exchange(*list, nullptr);
  UdfReleaseAllocationMutex(context, vcb);
  return sets;
}

// Only where the strategy gives blocks back: on write-once media a block
// once written stays used whoever names it.
bool KeepsFreshRuns(PVCB vcb) {
  return vcb->SpaceManager && vcb->SpaceManager->Ops.MarkFree && !(vcb->VcbState & VCB_STATE_READ_ONLY);
}

}  // namespace

void UdfNoteFreshRuns(PIRP_CONTEXT context, PFCB fcb, PLARGE_MCB map, USHORT reference) {
  PVCB vcb = fcb->Vcb;
  if (!KeepsFreshRuns(vcb)) return;
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  AddMapRuns(&fcb->FreshRuns, map, reference);
}

PVOID UdfTakeFreshRuns(PIRP_CONTEXT context, PFCB fcb) {
  return TakeList(context, fcb->Vcb, &fcb->FreshRuns);
}

void UdfFreshRunsDescribed(PIRP_CONTEXT context, PFCB fcb, PVOID runs, BOOLEAN described) {
  auto* sets = static_cast<HeldRunSet*>(runs);
  if (!sets) return;
  if (described) {
    FreeSets(sets);
    return;
  }
  PVCB vcb = fcb->Vcb;
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  Splice(&fcb->FreshRuns, sets);
}

void UdfHoldRuns(PIRP_CONTEXT context, PFCB holder, PLARGE_MCB map, USHORT reference) {
  PVCB vcb = holder->Vcb;
  const bool writable = vcb->SpaceManager && !(vcb->VcbState & VCB_STATE_READ_ONLY);
  // A record with a provisional ICB block (bit 31) has no entry on the
  // disc: nothing there can name what it gives up.
  const bool provisional = (holder->FileId.LowPart & 0x80000000u) != 0;
  LARGE_MCB fresh, named;
  FsRtlInitializeLargeMcb(&fresh, PagedPool);
  FsRtlInitializeLargeMcb(&named, PagedPool);
  NtFinally drop([&](bool) {
    FsRtlUninitializeLargeMcb(&fresh);
    FsRtlUninitializeLargeMcb(&named);
  });
  {
    UdfAcquireAllocationMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
    SplitFresh(FreshSet(holder, reference), map, &fresh, &named);
    if (!provisional) AddMapRuns(&holder->HeldRuns, &named, reference);
  }
  if (!writable) return;
  UdfReleasePendingRuns(context, vcb, &fresh, reference);
  if (provisional) UdfReleasePendingRuns(context, vcb, &named, reference);
}

void UdfHoldBlock(PIRP_CONTEXT context, PFCB holder, udf::LbAddr block) {
  WithDeviceBlock(context, holder->Vcb, block,
                  [&](PLARGE_MCB one) { UdfHoldRuns(context, holder, one, block.PartitionReferenceNumber); });
}

HeldRunSet* UdfTakeHeldRuns(PIRP_CONTEXT context, PFCB fcb) {
  return TakeList(context, fcb->Vcb, &fcb->HeldRuns);
}

void UdfReturnHeldRuns(PIRP_CONTEXT context, PFCB fcb, HeldRunSet* sets) {
  if (!sets) return;
  PVCB vcb = fcb->Vcb;
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  Splice(&fcb->HeldRuns, sets);
}

void UdfPassHeldRuns(PIRP_CONTEXT context, PFCB from, PFCB to) {
  UdfReturnHeldRuns(context, to, UdfTakeHeldRuns(context, from));
}

void UdfReleaseHeldRuns(PIRP_CONTEXT context, PVCB vcb, HeldRunSet* sets) {
  if (!sets) return;
  if (FreedAfterFlush(vcb)) {
    UdfAcquireAllocationMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
    Splice(&vcb->FreedRuns, sets);
    return;
  }
  ReleaseNow(context, vcb, sets);
}

void UdfFreeRunsAfterFlush(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB map, USHORT reference) {
  if (!FreedAfterFlush(vcb)) {
    UdfReleasePendingRuns(context, vcb, map, reference);
    return;
  }
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  AddMapRuns(&vcb->FreedRuns, map, reference);
}

void UdfFreeBlockAfterFlush(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block) {
  if (!FreedAfterFlush(vcb)) {
    UdfFreeBlocks(context, vcb, block, 1);
    return;
  }
  WithDeviceBlock(context, vcb, block,
                  [&](PLARGE_MCB one) { UdfFreeRunsAfterFlush(context, vcb, one, block.PartitionReferenceNumber); });
}

// The runs stay counted while the flush holds them: until they are back in
// the strategy (and its state dirty) or on the list again, an idle check
// must not see a volume with nothing waiting, or it would mark the disc
// closed with them still marked used there and hand them out afterwards.
PVOID UdfTakeFreedRuns(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  HeldRunSet* sets = std::exchange(vcb->FreedRuns, nullptr);
  if (sets) ++vcb->FreedRunsInFlush;
  return sets;
}

void UdfFreedRunsWritten(PIRP_CONTEXT context, PVCB vcb, PVOID runs, BOOLEAN written) {
  auto* sets = static_cast<HeldRunSet*>(runs);
  if (!sets) return;
  NtFinally uncount([&](bool) {
    UdfAcquireAllocationMutex(context, vcb);
    --vcb->FreedRunsInFlush;
    UdfReleaseAllocationMutex(context, vcb);
  });
  if (written) {
    ReleaseNow(context, vcb, sets);
    return;
  }
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  Splice(&vcb->FreedRuns, sets);
}

BOOLEAN UdfFreedRunsWaiting(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireAllocationMutex(context, vcb);
  const BOOLEAN waiting = vcb->FreedRuns != nullptr || vcb->FreedRunsInFlush != 0;
  UdfReleaseAllocationMutex(context, vcb);
  return waiting;
}

void UdfDropFreedRuns(PVCB vcb) {
  FreeSets(vcb->FreedRuns);
  vcb->FreedRuns = nullptr;
}
