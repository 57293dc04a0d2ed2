// The allocation front end: every allocation, free, count and relocation
// goes through the strategy under the volume's allocation mutex, and keeps
// the free count and the allocation state's dirty flag.
#include "udf_space.h"

namespace {

bool ReadOnly(PVCB vcb) { return vcb->VcbState & VCB_STATE_READ_ONLY; }

// Takes `count` from the free count (twice in the metadata partition while
// its mirror takes the same blocks) and marks the allocation state dirty.
void Account(PVCB vcb, USHORT reference, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  // Clamps at zero rather than wrapping. With 5 free blocks and a count of 8, the free count
  // becomes 0.
  auto take = [&] { m->FreeBlocks = m->FreeBlocks > count ? m->FreeBlocks - count : 0; };
  take();
  // The second take applies only to partition reference 1, and only while the mirror is in use.
  if ((m->Type == UdfSpaceMetadataBitmap || m->Type == UdfSpaceMetadataExtents) && reference == 1 &&
      (vcb->VcbState & VCB_STATE_MIRROR_IN_USE))
    take();
  m->StateDirty = TRUE;
}

// Holds the allocation mutex from construction to the end of the scope, so each early return after
// it still releases it. Copying is deleted so the mutex is released exactly once.
class AllocationLock {
 public:
  AllocationLock(PIRP_CONTEXT context, PVCB vcb) : context_(context), vcb_(vcb) {
    UdfAcquireAllocationMutex(context, vcb);
  }
  ~AllocationLock() { UdfReleaseAllocationMutex(context_, vcb_); }
  AllocationLock(const AllocationLock&) = delete;
  AllocationLock& operator=(const AllocationLock&) = delete;

 private:
  PIRP_CONTEXT context_;
  PVCB vcb_;
};

}  // namespace

ULONG UdfAllocateRun(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG count, ULONG hint) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  // A missing operation or a zero count fails before the session is touched or the mutex is taken.
  if (!m || !m->Ops.FindFree || !m->Ops.MarkAllocated || count == 0) return UDF_NO_BLOCK;
  if (!UdfOpenNewSessionIfDue(context, vcb)) return UDF_NO_BLOCK;
  AllocationLock lock(context, vcb);
  // Read-only is checked again under the mutex, because opening a session can fail and turn the
  // volume read-only.
  if (ReadOnly(vcb)) return UDF_NO_BLOCK;
  ULONG start = m->Ops.FindFree(context, vcb, reference, count, hint);
  if (start == UDF_NO_BLOCK) return UDF_NO_BLOCK;
  m->Ops.MarkAllocated(context, vcb, udf::LbAddr{start, reference}, count);
  Account(vcb, reference, count);
  return start;
}

ULONG UdfAllocateFirstRun(PIRP_CONTEXT context, PVCB vcb, ULONG maximum, USHORT reference, PULONG start) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  *start = UDF_NO_BLOCK;
  if (!m || !m->Ops.FindFirstRun || !m->Ops.MarkAllocated || maximum == 0) return 0;
  if (!UdfOpenNewSessionIfDue(context, vcb)) return 0;
  AllocationLock lock(context, vcb);
  if (ReadOnly(vcb)) return 0;
  ULONG first = UDF_NO_BLOCK;
  ULONG length = m->Ops.FindFirstRun(context, vcb, reference, &first);
  if (length == 0) return 0;
  // The run the strategy finds is clipped to the maximum. A free run of 40 with a maximum of 16
  // marks and returns only 16.
  if (length > maximum) length = maximum;
  m->Ops.MarkAllocated(context, vcb, udf::LbAddr{first, reference}, length);
  Account(vcb, reference, length);
  *start = first;
  return length;
}

udf::LbAddr UdfAllocateIcbBlock(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  const udf::LbAddr none{UDF_NO_BLOCK, 0};
  if (!m || !m->Ops.AllocateOne) return none;
  // This cheap check comes before a session is opened. It is repeated under the mutex, since
  // another allocation may have taken blocks in between.
  if (ReadOnly(vcb) || m->FreeBlocks < UDF_ICB_NEEDS_FREE) return none;
  if (!UdfOpenNewSessionIfDue(context, vcb)) return none;
  AllocationLock lock(context, vcb);
  if (ReadOnly(vcb) || m->FreeBlocks < UDF_ICB_NEEDS_FREE) return none;
  udf::LbAddr block = m->Ops.AllocateOne(context, vcb);
  if (block.LogicalBlockNumber == UDF_NO_BLOCK) return none;
  Account(vcb, block.PartitionReferenceNumber, 1);
  return block;
}

udf::LbAddr UdfAllocateDescriptorBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  // With no strategy, the result is block 0 in reference 0, not UDF_NO_BLOCK.
  if (!m || m->Type == UdfSpaceNone) return udf::LbAddr{0, 0};
  // Metadata volumes allocate descriptors in partition reference 1; others use the physical
  // partition.
  const USHORT reference =
      (m->Type == UdfSpaceMetadataBitmap || m->Type == UdfSpaceMetadataExtents) ? 1 : vcb->PartitionTable->PhysicalReference;
  return udf::LbAddr{UdfAllocateRun(context, vcb, reference, count, 0), reference};
}

ULONG UdfFreeBlocks(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.MarkFree || count == 0) return 0;
  AllocationLock lock(context, vcb);
  if (ReadOnly(vcb)) return 0;
  ULONG freed = m->Ops.MarkFree(context, vcb, start, count);
  // The free count is left unchanged here. The state is marked dirty only for the two bitmap
  // strategies.
  if (m->Type == UdfSpaceBitmap || m->Type == UdfSpaceMetadataBitmap) m->StateDirty = TRUE;
  return freed;
}

ULONG UdfCountFreeBlocks(PIRP_CONTEXT context, PVCB vcb, USHORT reference) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  // Only references 0 and 1 are counted; any other reference yields 0.
  if (!m || !m->Ops.CountFree || reference > 1) return 0;
  AllocationLock lock(context, vcb);
  if (ReadOnly(vcb)) return 0;
  return m->Ops.CountFree(context, vcb, reference);
}

// The free blocks the integrity descriptor records: on a bitmap volume also
// those the driver keeps back before the recorded end, which the disc's
// bitmap shows free (other readers count them from it).
ULONG UdfCountLvidFree(PIRP_CONTEXT context, PVCB vcb, USHORT reference) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  // A virtual volume reports UDF_NO_BLOCK instead of a count.
  if (m && m->Type == UdfSpaceVirtual) return UDF_NO_BLOCK;
  ULONG free = UdfCountFreeBlocks(context, vcb, reference);
  if (m && m->Type == UdfSpaceBitmap && reference == 0 && !ReadOnly(vcb)) {
    // The mutex is taken here only after UdfCountFreeBlocks has released its own hold, because a
    // fast mutex cannot be acquired twice by the same thread.
    AllocationLock lock(context, vcb);
    free += UdfSpaceBitmapHiddenFree(vcb);
  }
  return free;
}

ULONG UdfPartitionSize(PIRP_CONTEXT context, PVCB vcb, USHORT reference) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.PartitionSize) return UDF_NO_BLOCK;
  AllocationLock lock(context, vcb);
  return m->Ops.PartitionSize(context, vcb, reference);
}

BOOLEAN UdfSpaceKeepsBitmap(PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  // Both FirstFree and Claim must exist. The two callers below refuse otherwise.
  return m && m->Ops.FirstFree && m->Ops.Claim;
}

ULONG UdfFirstFreeBlock(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  if (!UdfSpaceKeepsBitmap(vcb) || count == 0) return UDF_NO_BLOCK;
  AllocationLock lock(context, vcb);
  return vcb->SpaceManager->Ops.FirstFree(context, vcb, start, count);
}

ULONG UdfClaimBlocks(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  if (!UdfSpaceKeepsBitmap(vcb) || count == 0) return 0;
  AllocationLock lock(context, vcb);
  const ULONG claimed = vcb->SpaceManager->Ops.Claim(context, vcb, start, count);
  // The state is marked dirty only when at least one block was claimed.
  if (claimed) vcb->SpaceManager->StateDirty = TRUE;
  return claimed;
}

ULONG UdfSpaceAdjust(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.Relocate) return block.LogicalBlockNumber;
  // A rewritten ICB that moves is the session's first write.
  if (m->Type == UdfSpaceVirtual && !UdfOpenNewSessionIfDue(context, vcb)) return UDF_NO_BLOCK;
  AllocationLock lock(context, vcb);
  ULONG moved = m->Ops.Relocate(context, vcb, block);
  // On a virtual volume every relocation, even one that returns the same block, marks the state
  // dirty.
  if (m->Type == UdfSpaceVirtual) m->StateDirty = TRUE;
  return moved;
}

BOOLEAN UdfOpenNewSessionIfDue(PIRP_CONTEXT context, PVCB vcb) {
  PDRIVE_CONTEXT d = vcb->DriveContext;
  // Without a drive context, or when the session is not flagged empty, there is nothing to open.
  if (!d || !(d->DriveFlags & UDF_DRIVE_SESSION_EMPTY)) return TRUE;
  // A new session that leaves zero free blocks counts as a failure, just like a failed
  // preparation. Either way the volume goes read-only and every allocator returns nothing.
  if (NT_SUCCESS(UdfPrepareNewSession(context, vcb)) && vcb->SpaceManager->FreeBlocks != 0) return TRUE;
  UdfSpaceGoReadOnly(context, vcb);
  return FALSE;
}
