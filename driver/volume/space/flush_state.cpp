// The allocation state's write-back by strategy type, and the track-mode
// passes that give their input back when the strategy has none.
#include "udf_space.h"

namespace {
// Caps a flush at four write-backs; the metadata bitmap may still be dirty when the last one
// returns.
constexpr int kMetadataRounds = 4;
}  // namespace

// Types with no WriteBack hook, or an unknown type, report success without writing anything.
NTSTATUS UdfFlushAllocationState(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.WriteBack) return STATUS_SUCCESS;
  switch (m->Type) {
    case UdfSpaceVirtual: {
      NTSTATUS status = m->Ops.WriteBack(context, vcb);
      // On a virtual partition a second write-back follows only when the first succeeded and fewer
      // than 256 blocks are free; the second's status is returned.
      if (NT_SUCCESS(status) && m->FreeBlocks < 256) status = m->Ops.WriteBack(context, vcb);
      return status;
    }
    case UdfSpaceBitmap:
    case UdfSpaceMetadataExtents:
      return m->Ops.WriteBack(context, vcb);
    case UdfSpaceMetadataBitmap: {
      // Again while allocations made meanwhile left something to write;
      // the first failure ends it.
      NTSTATUS status = STATUS_SUCCESS;
      for (int round = 0; round < kMetadataRounds && NT_SUCCESS(status); ++round) {
        status = m->Ops.WriteBack(context, vcb);
        if (!UdfMetadataBitmapDirty(context, vcb)) break;
      }
      return status;
    }
    default:
      return STATUS_SUCCESS;
  }
}

// Copies the manager's StateDirty into the volume flag, taking the VCB mutex before the allocation
// mutex; the flag is never cleared here, so once set it stays reported.
BOOLEAN UdfAllocationStateDirty(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);
  NtFinally releaseVcb([&](bool) { UdfReleaseVcbMutex(context, vcb); });
  if (PSPACE_MANAGER m = vcb->SpaceManager) {
    UdfAcquireAllocationMutex(context, vcb);
    if (m->StateDirty) vcb->VcbState |= VCB_STATE_ALLOCATION_DIRTY;
    UdfReleaseAllocationMutex(context, vcb);
  }
  return (vcb->VcbState & VCB_STATE_ALLOCATION_DIRTY) != 0;
}

// Without a hook a run is not cut and recorded positions equal device blocks, which keeps the
// piece walk in UdfAllocateFileBlocks an identity mapping.
ULONG UdfSpaceRunLimit(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG count) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  return m && m->Ops.RunLimit ? m->Ops.RunLimit(context, vcb, physical, count) : count;
}

ULONG UdfSpaceToRecorded(PIRP_CONTEXT context, PVCB vcb, ULONG physical) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  return m && m->Ops.ToRecorded ? m->Ops.ToRecorded(context, vcb, physical) : physical;
}

ULONG UdfSpaceToLogical(PIRP_CONTEXT context, PVCB vcb, ULONG position) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  return m && m->Ops.ToLogical ? m->Ops.ToLogical(context, vcb, position) : position;
}

// Returns 0 when the strategy has no TrackSync hook.
ULONG UdfSpaceTrackSync(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.TrackSync) return 0;
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  return m->Ops.TrackSync(context, vcb);
}

NTSTATUS UdfSpaceRefresh(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.Refresh) return STATUS_SUCCESS;
  NTSTATUS status;
  {
    UdfAcquireAllocationMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
    status = m->Ops.Refresh(context, vcb);
  }
  // Runs after the allocation mutex is released, and even when Refresh failed.
  UdfSettleDroppedMirror(context, vcb);
  return status;
}
