// The allocation state's write-back by strategy type, and the track-mode
// passes that give their input back when the strategy has none.
#include "udf_space.h"

NTSTATUS UdfFlushAllocationState(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.WriteBack) return STATUS_SUCCESS;
  switch (m->Type) {
    case UdfSpaceVirtual: {
      NTSTATUS status = m->Ops.WriteBack(context, vcb);
      if (NT_SUCCESS(status) && m->FreeBlocks < 256) status = m->Ops.WriteBack(context, vcb);
      return status;
    }
    case UdfSpaceBitmap:
    case UdfSpaceMetadataExtents:
    case UdfSpaceMetadataBitmap:
      return m->Ops.WriteBack(context, vcb);
    default:
      return STATUS_SUCCESS;
  }
}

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

ULONG UdfSpaceTrackSync(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || !m->Ops.TrackSync) return 0;
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  return m->Ops.TrackSync(context, vcb);
}
