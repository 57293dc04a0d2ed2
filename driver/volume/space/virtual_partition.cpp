// The virtual-partition strategy of sequentially recorded write-once media:
// nothing is freed or rewritten in place. Blocks are handed out at the next
// writable block of the first range with room; a new ICB gets a new virtual
// block, and a rewritten one moves to the next writable block with its
// table entry following it. Every operation but the write-back
// (vat_write.cpp) runs under the allocation mutex.
#include "udf_space.h"

namespace {

VirtualState& State(PVCB vcb) { return vcb->SpaceManager->Virtual; }

bool ReadOnly(PVCB vcb) { return vcb->VcbState & VCB_STATE_READ_ONLY; }

ULONG Room(const VirtualRange& r) { return r.End > r.NextWritable ? r.End - r.NextWritable : 0; }

ULONG FreeOf(const VirtualState& s) {
  ULONGLONG free = 0;
  for (ULONG i = 0; i < s.RangeCount; ++i) free += Room(s.Ranges[i]);
  return free > MAXULONG ? MAXULONG : ULONG(free);
}

VirtualRange* FirstWithRoom(VirtualState& s) {
  for (ULONG i = 0; i < s.RangeCount; ++i)
    if (Room(s.Ranges[i])) return &s.Ranges[i];
  return nullptr;
}

ULONG CountFree(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  if (reference != 0 || ReadOnly(vcb)) return 0;
  return FreeOf(State(vcb));
}

ULONG FindFree(PIRP_CONTEXT, PVCB vcb, USHORT, ULONG count, ULONG) {
  VirtualState& s = State(vcb);
  if (ReadOnly(vcb) || count == 0 || FreeOf(s) < count) return UDF_NO_BLOCK;
  VirtualRange* r = FirstWithRoom(s);
  return r ? r->NextWritable : UDF_NO_BLOCK;
}

// Takes `count` blocks from the ranges in recording order, each piece into
// the pending runs at its own physical place.
void MarkAllocated(PIRP_CONTEXT, PVCB vcb, udf::LbAddr, ULONG count) {
  VirtualState& s = State(vcb);
  if (FreeOf(s) < count) return;
  for (ULONG i = 0; i < s.RangeCount && count; ++i) {
    VirtualRange& r = s.Ranges[i];
    ULONG d = Room(r) < count ? Room(r) : count;
    if (d == 0) continue;
    UdfAddPendingRun(vcb, r.PhysicalStart + (r.NextWritable - r.Start), d);
    r.NextWritable += d;
    count -= d;
  }
}

ULONG FindFirstRun(PIRP_CONTEXT, PVCB vcb, USHORT reference, PULONG start) {
  if (reference != 0 || ReadOnly(vcb)) return 0;
  VirtualRange* r = FirstWithRoom(State(vcb));
  if (!r) return 0;
  *start = r->NextWritable;
  return Room(*r);
}

ULONG FilterUnrecorded(PIRP_CONTEXT, PVCB vcb, udf::LbAddr block, ULONG count, ULONG mask) {
  VirtualState& s = State(vcb);
  const ULONG first = block.LogicalBlockNumber;
  for (ULONG i = 0; i < s.RangeCount; ++i) {
    const VirtualRange& r = s.Ranges[i];
    if (first < r.Start || ULONGLONG(first) + count > r.End) continue;
    for (ULONG b = 0; b < count && b < 32; ++b)
      if (first + b >= r.NextWritable) mask &= ~(1u << b);
    break;
  }
  return mask;
}

udf::LbAddr AllocateOne(PIRP_CONTEXT context, PVCB vcb) {
  VirtualState& s = State(vcb);
  const udf::LbAddr none{UDF_NO_BLOCK, s.VirtualReference};
  ULONG block = FindFree(context, vcb, s.PhysicalReference, 1, 0);
  if (block == UDF_NO_BLOCK) return none;
  ULONG virtualBlock = UdfAppendVatEntry(vcb, block);
  if (virtualBlock == UDF_NO_BLOCK) return none;
  MarkAllocated(context, vcb, udf::LbAddr{block, s.PhysicalReference}, 1);
  return udf::LbAddr{virtualBlock, s.VirtualReference};
}

// A rewritten ICB keeps its virtual block and moves to the next writable
// block; its table entry follows.
ULONG Relocate(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block) {
  VirtualState& s = State(vcb);
  PSPACE_MANAGER m = vcb->SpaceManager;
  PartitionEntry& v = vcb->PartitionTable->Entries[s.VirtualReference];
  if (ReadOnly(vcb) || m->FreeBlocks <= UDF_ICB_NEEDS_FREE) return UDF_NO_BLOCK;
  if (block.PartitionReferenceNumber != s.VirtualReference || block.LogicalBlockNumber >= v.VatEntryCount)
    return UDF_NO_BLOCK;
  ULONG moved = FindFree(context, vcb, s.PhysicalReference, 1, 0);
  if (moved == UDF_NO_BLOCK) return UDF_NO_BLOCK;
  MarkAllocated(context, vcb, udf::LbAddr{moved, s.PhysicalReference}, 1);
  v.VatEntries[block.LogicalBlockNumber] = moved;
  s.TableChanges++;
  m->FreeBlocks -= 1;
  return moved;
}

void Teardown(PIRP_CONTEXT, PVCB vcb) {
  UdfFreeVat(vcb);
  State(vcb) = VirtualState{};
}

NTSTATUS Refresh(PIRP_CONTEXT context, PVCB vcb) { return UdfRefreshVirtualRanges(context, vcb); }

}  // namespace

NTSTATUS UdfInitVirtualPartition(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  VirtualState& s = m->Virtual;
  PPARTITION_TABLE t = vcb->PartitionTable;
  s = VirtualState{};
  s.SyncPosition = UDF_NO_BLOCK;
  USHORT virtualReference = MAXUSHORT;
  for (USHORT i = 0; i < t->EntryCount && virtualReference == MAXUSHORT; ++i)
    if (t->Entries[i].Kind == PartitionVirtual) virtualReference = i;
  if (virtualReference == MAXUSHORT || !vcb->DriveContext) return STATUS_DISK_CORRUPT_ERROR;
  const PartitionEntry& v = t->Entries[virtualReference];
  if (v.PhysicalReference >= t->EntryCount || t->Entries[v.PhysicalReference].Kind != PartitionPhysical)
    return STATUS_DISK_CORRUPT_ERROR;
  s.VirtualReference = virtualReference;
  s.PhysicalReference = v.PhysicalReference;
  s.PartitionStart = t->Entries[v.PhysicalReference].Start;
  s.PartitionLength = t->Entries[v.PhysicalReference].Length;
  s.Modern = vcb->UdfRevision > 0x0150;

  NTSTATUS status = UdfBuildVirtualRanges(context, vcb);
  if (NT_SUCCESS(status)) {
    // Entries may name only what the drive has recorded.
    ULONG writtenEnd = 0;
    for (ULONG i = 0; i < s.RangeCount; ++i)
      if (s.Ranges[i].NextWritable > writtenEnd) writtenEnd = s.Ranges[i].NextWritable;
    status = UdfLoadVat(context, vcb, writtenEnd);
  }
  if (!NT_SUCCESS(status)) {
    Teardown(context, vcb);
    return status;
  }
  SpaceOperations& ops = m->Ops;
  ops.Teardown = Teardown;
  ops.FilterUnrecorded = FilterUnrecorded;
  ops.AllocateOne = AllocateOne;
  ops.CountFree = CountFree;
  ops.MarkAllocated = MarkAllocated;
  ops.FindFirstRun = FindFirstRun;
  ops.Relocate = Relocate;
  ops.WriteBack = UdfWriteVat;
  ops.Refresh = Refresh;
  ops.FindFree = FindFree;
  UdfInstallTrackMode(vcb);
  return STATUS_SUCCESS;
}
