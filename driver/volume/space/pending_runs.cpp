// The volume's pending runs: blocks allocated and not yet written, an extent
// map from each physical block to itself. The space manager adds to it; the
// writes of the blocks and their release take from it. Callers hold the
// allocation mutex.
#include <cstring>

#include "udf_packets.h"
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

namespace {

// The metadata block a device block of the metadata file (or, failing
// that, of its mirror) holds, and how many blocks of that run follow it;
// UDF_NO_BLOCK when neither holds it.
ULONG MetadataBlockOf(PVCB vcb, ULONG physical, PULONG following) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  for (PLARGE_MCB map : {t->MetadataMap, t->MirrorMap}) {
    LONGLONG vbn = 0, lbn = 0, count = 0;
    for (ULONG i = 0; map && FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
      if (lbn == -1 || physical < lbn || physical >= lbn + count) continue;
      *following = static_cast<ULONG>(lbn + count - physical);
      return static_cast<ULONG>(vbn + (physical - lbn));
    }
  }
  return UDF_NO_BLOCK;
}

// Returns device blocks [physical, physical + blocks) of the partition to
// the strategy (through the metadata file's map in a metadata partition,
// whose blocks leave the pending runs by their mirror pieces too). The
// lowest partition block returned, or UDF_NO_BLOCK.
ULONG ReleaseRun(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG blocks, USHORT reference) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  UdfAcquireAllocationMutex(context, vcb);
  UdfRemovePendingRun(vcb, physical, blocks);
  UdfReleaseAllocationMutex(context, vcb);
  if (reference >= t->EntryCount || t->Entries[reference].Kind != PartitionMetadata) {
    const ULONG block = physical - t->Entries[reference < t->EntryCount ? reference : 0].Start;
    UdfFreeBlocks(context, vcb, udf::LbAddr{block, reference}, blocks);
    return block;
  }
  ULONG lowest = UDF_NO_BLOCK;
  for (ULONG done = 0; done < blocks;) {
    ULONG following = 0;
    const ULONG block = MetadataBlockOf(vcb, physical + done, &following);
    if (block == UDF_NO_BLOCK) break;  // not the metadata partition's: nothing to return
    const ULONG n = following < blocks - done ? following : blocks - done;
    if (block < lowest) lowest = block;
    if (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) {
      for (ULONG m = 0; m < n;) {
        ULONG mirror = UDF_NO_BLOCK;
        const ULONG run = UdfLookupMetadataRun(vcb, block + m, n - m, TRUE, &mirror);
        if (run == 0 || mirror == UDF_NO_BLOCK) break;
        UdfAcquireAllocationMutex(context, vcb);
        UdfRemovePendingRun(vcb, mirror, run);
        UdfReleaseAllocationMutex(context, vcb);
        m += run;
      }
    }
    UdfFreeBlocks(context, vcb, udf::LbAddr{block, reference}, n);
    done += n;
  }
  return lowest;
}

}  // namespace

ULONG UdfReleasePendingRuns(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB map, USHORT reference) {
  ULONG lowest = UDF_NO_BLOCK;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1 || count <= 0) continue;
    const ULONG block = ReleaseRun(context, vcb, static_cast<ULONG>(lbn), static_cast<ULONG>(count), reference);
    if (block < lowest) lowest = block;
  }
  return lowest;
}

void UdfTakenRuns::Add(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  reference_ = start.PartitionReferenceNumber;
  for (ULONG done = 0; done < count;) {
    ULONG physical = UDF_NO_BLOCK;
    ULONG run = UdfMapLogicalBlock(context, vcb, reference_, start.LogicalBlockNumber + done, count - done, &physical);
    if (run == 0 || physical == UDF_NO_BLOCK) return;
    if (run > count - done) run = count - done;
    FsRtlAddLargeMcbEntry(&runs_, physical, physical, run);
    done += run;
  }
}

void UdfTakenRuns::AddDevice(USHORT reference, ULONG physical, ULONG count) {
  reference_ = reference;
  if (count) FsRtlAddLargeMcbEntry(&runs_, physical, physical, count);
}

void UdfTakenRuns::Staged(ULONG physical, ULONG count) {
  if (count) FsRtlRemoveLargeMcbEntry(&runs_, physical, count);
}

// On write-once media a block once handed out is never handed out again,
// and the drive records only at its next writable address: a block taken
// and left unwritten would leave the space manager ahead of the drive after
// the next synchronisation. What was taken is staged as zeros instead, and
// leaves the pending runs when the flush writes it. What cannot be staged
// is left in the runs.
void UdfTakenRuns::FillWithZeros(PIRP_CONTEXT context, PVCB vcb) {
  constexpr ULONG kPiece = 16;
  const ULONG sector = vcb->SectorSize;
  auto* zeros = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(kPiece) * sector, TAG("Udfz")));
  if (!zeros) return;
  NtFinally freeZeros([&](bool) { ExFreePool(zeros); });
  std::memset(zeros, 0, size_t(kPiece) * sector);
  LONGLONG vbn = 0, lbn = 0, count = 0;
  // Each round stages a piece and takes it out of the map, or passes a hole.
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&runs_, i, &vbn, &lbn, &count);) {
    if (lbn == -1 || count <= 0) {
      ++i;
      continue;
    }
    const ULONG piece = count < kPiece ? ULONG(count) : kPiece;
    if (!NT_SUCCESS(UdfWriteBlocks(context, zeros, ULONGLONG(vbn) << vcb->SectorShift, piece * sector))) return;
    Staged(ULONG(vbn), piece);
  }
}

void UdfTakenRuns::GiveBack(PIRP_CONTEXT context, PVCB vcb, bool unwinding) {
  if (!unwinding && vcb->SpaceManager && vcb->SpaceManager->Type == UdfSpaceVirtual) FillWithZeros(context, vcb);
  UdfReleasePendingRuns(context, vcb, &runs_, reference_);
  FsRtlResetLargeMcb(&runs_, TRUE);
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
