// The volume's pending runs: blocks allocated and not yet written, an extent
// map from each physical block to itself. The space manager adds to it; the
// writes of the blocks and their release take from it. Callers hold the
// allocation mutex.
#include "udf_space.h"

void UdfAddPendingRun(PVCB vcb, ULONG physical, ULONG count) {
  if (count) FsRtlAddLargeMcbEntry(&vcb->PendingAllocationMcb, physical, physical, count);
}

void UdfRemovePendingRun(PVCB vcb, ULONG physical, ULONG count) {
  if (count) FsRtlRemoveLargeMcbEntry(&vcb->PendingAllocationMcb, physical, count);
}

ULONG UdfFirstPendingBlock(PVCB vcb) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&vcb->PendingAllocationMcb, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) return static_cast<ULONG>(vbn);
  return UDF_NO_BLOCK;
}

ULONG UdfPendingRunAt(PVCB vcb, ULONG physical, PULONG next) {
  *next = UDF_NO_BLOCK;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&vcb->PendingAllocationMcb, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1) continue;
    if (ULONGLONG(vbn) + count <= physical) continue;
    if (ULONGLONG(vbn) <= physical) return static_cast<ULONG>(vbn + count - physical);
    *next = static_cast<ULONG>(vbn);
    return 0;
  }
  return 0;
}

ULONG UdfReleasePendingRuns(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB map, USHORT reference) {
  const ULONG start = vcb->PartitionTable->Entries[reference].Start;
  ULONG lowest = UDF_NO_BLOCK;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1 || count <= 0) continue;
    const ULONG physical = static_cast<ULONG>(lbn);
    const ULONG blocks = static_cast<ULONG>(count);
    const ULONG block = physical - start;
    if (block < lowest) lowest = block;
    UdfAcquireAllocationMutex(context, vcb);
    UdfRemovePendingRun(vcb, physical, blocks);
    UdfReleaseAllocationMutex(context, vcb);
    UdfFreeBlocks(context, vcb, udf::LbAddr{block, reference}, blocks);
  }
  return lowest;
}

ULONG UdfFilterUnrecordedBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG logical, ULONG count, ULONG mask) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || count == 0) return mask;
  if (count > 32) count = 32;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const USHORT reference = t->PhysicalReference;
  ULONG physical = UDF_NO_BLOCK;
  if (UdfMapLogicalBlock(context, vcb, reference, logical, count, &physical) < count || physical == UDF_NO_BLOCK)
    return mask;
  auto clear = [&](ULONG from, ULONG n) {
    for (ULONG i = from; i < count && i < from + n; ++i) mask &= ~(1u << i);
  };
  UdfAcquireAllocationMutex(context, vcb);
  ULONG next = UDF_NO_BLOCK;
  ULONG pending = UdfPendingRunAt(vcb, physical, &next);
  if (pending) {
    clear(0, pending);
  } else if (next != UDF_NO_BLOCK && next - physical < count) {
    ULONG after = UDF_NO_BLOCK;
    clear(next - physical, UdfPendingRunAt(vcb, next, &after));
  }
  if (mask && m->Ops.FilterUnrecorded) mask = m->Ops.FilterUnrecorded(context, vcb, udf::LbAddr{logical, reference}, count, mask);
  UdfReleaseAllocationMutex(context, vcb);
  return mask;
}
