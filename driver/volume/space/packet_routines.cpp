// What the packet write cache asks of the space manager, installed into the
// cache at mount: recording addresses and the run limit from the strategy,
// which blocks of a packet hold recorded data, the blocks written taken out
// of the pending runs, the drive's gap allocated, the writable area read
// anew after a synchronisation, and whether the allocation state is dirty.
#include "udf_space.h"

namespace {

// The cache asks which blocks of a new packet to read while it holds its
// packet-table mutex, which ranks after the allocation mutex the answer
// needs: the written exception of the lock order (core/resources.cpp).

// The routines have no request context of their own: a quiet one on the stack.
struct QuietContext {
  RequestContext Context;
  explicit QuietContext(PVCB vcb) {
    std::memset(static_cast<void*>(&Context), 0, sizeof Context);
    Context.NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
    Context.NodeByteSize = sizeof(RequestContext);
    Context.Vcb = vcb;
    Context.Flags = IRP_CONTEXT_FLAG_ON_STACK | IRP_CONTEXT_FLAG_WAIT;
  }
};

ULONG ToRecorded(PVCB vcb, ULONG block) {
  QuietContext c(vcb);
  return UdfSpaceToRecorded(&c.Context, vcb, block);
}

ULONG ToLogical(PVCB vcb, ULONG recorded) {
  QuietContext c(vcb);
  return UdfSpaceToLogical(&c.Context, vcb, recorded);
}

ULONG RunLimit(PVCB vcb, ULONG recorded) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.RunLimit) return 0;
  QuietContext c(vcb);
  return UdfSpaceRunLimit(&c.Context, vcb, UdfSpaceToLogical(&c.Context, vcb, recorded), MAXULONG);
}

// `packetBlock` is a block of the volume's address space; the filter counts
// in the physical partition. A packet outside it is read whole.
ULONG FilterUnrecorded(PVCB vcb, ULONG packetBlock, ULONG mask) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  if (!vcb->SpaceManager || !t) return mask;
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  if (packetBlock < p.Start || packetBlock - p.Start >= p.Length) return mask;
  ULONG count = UDF_MAX_PACKET_BLOCKS;
  if (p.Length - (packetBlock - p.Start) < count) count = p.Length - (packetBlock - p.Start);
  QuietContext c(vcb);
  LoEnterException(&UdfPacketFillOrderException);
  ULONG recorded = UdfFilterUnrecordedBlocks(&c.Context, vcb, packetBlock - p.Start, count, mask);
  LoLeaveException();
  // Blocks past the partition's end are read as they are.
  if (count < 32) recorded |= mask & ~((1u << count) - 1);
  return recorded;
}

// A run written that covers the sync position of a disc recorded by layer
// jump calls TrackSync (it takes the allocation mutex itself).
void PacketWritten(PVCB vcb, ULONG block, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m) return;
  UdfAcquireAllocationMutex(nullptr, vcb);
  UdfRemovePendingRun(vcb, block, count);
  const ULONG sync = m->Ops.TrackSync ? m->Virtual.SyncPosition : UDF_NO_BLOCK;
  UdfReleaseAllocationMutex(nullptr, vcb);
  if (sync == UDF_NO_BLOCK || sync < block || sync - block >= count) return;
  QuietContext c(vcb);
  UdfSpaceTrackSync(&c.Context, vcb);
}

// The gap the drive leaves at a synchronisation, found and allocated in the
// physical partition; the caller holds the allocation mutex.
ULONG FindFree(PIRP_CONTEXT context, PVCB vcb, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.FindFree) return MAXULONG;
  ULONG start = m->Ops.FindFree(context, vcb, vcb->PartitionTable->PhysicalReference, count, 0);
  return start == UDF_NO_BLOCK ? MAXULONG : start;
}

void MarkAllocated(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.MarkAllocated) return;
  m->Ops.MarkAllocated(context, vcb, udf::LbAddr{block, vcb->PartitionTable->PhysicalReference}, count);
  // The gap holds nothing a table records: the free count drops, the
  // allocation state is not made dirty (on write-once media that would
  // write the VAT again after every flush, and flush again after it).
  m->FreeBlocks = m->FreeBlocks > count ? m->FreeBlocks - count : 0;
}

void Refresh(PIRP_CONTEXT context, PVCB vcb) { UdfSpaceRefresh(context, vcb); }

BOOLEAN AllocationDirty(PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m) return FALSE;
  UdfAcquireAllocationMutex(nullptr, vcb);
  BOOLEAN dirty = m->StateDirty;
  UdfReleaseAllocationMutex(nullptr, vcb);
  return dirty;
}

BOOLEAN AllocatedUnwritten(PVCB vcb, ULONG from, ULONG below) {
  if (from >= below) return FALSE;
  ULONG next = UDF_NO_BLOCK;
  return UdfPendingRunAt(vcb, from, &next) != 0 || next < below;
}

const UDF_PACKET_SPACE_ROUTINES kRoutines{ToRecorded,         ToLogical,        RunLimit,        FilterUnrecorded,
                                          PacketWritten,      FindFree,         MarkAllocated,   Refresh,
                                          AllocationDirty,    AllocatedUnwritten, UdfTakeFreedRuns, UdfFreedRunsWritten};

}  // namespace

const UDF_PACKET_SPACE_ROUTINES* UdfPacketSpaceRoutines() { return &kRoutines; }
