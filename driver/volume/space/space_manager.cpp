// The space manager's life: the strategy chosen from the partition maps, the
// space bitmap and the medium; the free count and the reserve set at mount;
// the record freed at dismount.
#include "udf_space.h"

namespace {

constexpr ULONG kSpaceManagerTag = TAG("UdfH");

ULONGLONG PhysicalBlocks(PPARTITION_TABLE t) {
  ULONGLONG sum = 0;
  for (USHORT i = 0; i < t->EntryCount; ++i)
    if (t->Entries[i].Kind == PartitionPhysical) sum += t->Entries[i].Length;
  return sum;
}

ULONGLONG FirstPartitionBlocks(PPARTITION_TABLE t) { return t->EntryCount ? t->Entries[0].Length : 0; }

void SetReadOnly(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);
  vcb->VcbState |= VCB_STATE_READ_ONLY;
  UdfReleaseVcbMutex(context, vcb);
}

// The initialiser of each strategy type this driver runs.
NTSTATUS (*InitialiserFor(ULONG type))(PIRP_CONTEXT, PVCB) {
  switch (type) {
    case UdfSpaceBitmap: return UdfInitSpaceBitmap;
    case UdfSpaceVirtual: return UdfInitVirtualPartition;
    case UdfSpaceMetadataBitmap: return UdfInitMetadataBitmap;
    case UdfSpaceMetadataExtents: return UdfInitMetadataExtents;
    default: return nullptr;
  }
}

}  // namespace

ULONG UdfSelectSpaceType(PVCB vcb, ULONGLONG* total) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  const USHORT kinds = t->KindsPresent;
  const bool bitmap = vcb->VcbState & VCB_STATE_SPACE_BITMAP;
  if (kinds & UDF_KIND_METADATA) {
    if (vcb->DriveContext && (vcb->DriveContext->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE)) {
      *total = FirstPartitionBlocks(t);
      return UdfSpaceMetadataExtents;
    }
    *total = PhysicalBlocks(t);
    return UdfSpaceMetadataBitmap;
  }
  if ((kinds & UDF_KIND_VIRTUAL) || bitmap) {
    *total = PhysicalBlocks(t);
    return bitmap ? UdfSpaceBitmap : UdfSpaceVirtual;
  }
  // A physical partition with nothing telling its free space, or a
  // sparable one without a bitmap: no strategy, the volume stays read-only.
  *total = FirstPartitionBlocks(t);
  return UdfSpaceNone;
}

NTSTATUS UdfInitSpaceStrategy(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  m->Ops = SpaceOperations{};
  NTSTATUS (*init)(PIRP_CONTEXT, PVCB) = InitialiserFor(m->Type);
  if (!init) return STATUS_NOT_SUPPORTED;  // a strategy this driver cannot run
  return init(context, vcb);
}

NTSTATUS UdfCreateSpaceManager(PIRP_CONTEXT context, PVCB vcb) {
  auto* m = static_cast<PSPACE_MANAGER>(ExAllocatePoolWithTag(PagedPool, sizeof(SpaceManager), kSpaceManagerTag));
  if (!m) {
    SetReadOnly(context, vcb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *m = SpaceManager{};
  m->Type = UdfSelectSpaceType(vcb, &m->TotalBlocks);
  vcb->SpaceManager = m;
  if (m->Type == UdfSpaceNone) {
    SetReadOnly(context, vcb);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = UdfInitSpaceStrategy(context, vcb);
  if (!NT_SUCCESS(status)) {
    UdfSpaceGoReadOnly(context, vcb);
    return status;
  }
  ULONGLONG free = ULONGLONG(UdfCountFreeBlocks(context, vcb, 1)) + UdfCountFreeBlocks(context, vcb, 0);
  UdfAcquireAllocationMutex(context, vcb);
  m->FreeBlocks = free;
  vcb->ReservedBlocks = UdfSpaceReserve(vcb, m->TotalBlocks);
  UdfReleaseAllocationMutex(context, vcb);
  if (free == 0) UdfSpaceGoReadOnly(context, vcb);
  return STATUS_SUCCESS;
}

void UdfSpaceGoReadOnly(PIRP_CONTEXT context, PVCB vcb) {
  SetReadOnly(context, vcb);
  UdfAcquireAllocationMutex(context, vcb);
  if (vcb->SpaceManager) vcb->SpaceManager->FreeBlocks = 0;
  UdfReleaseAllocationMutex(context, vcb);
}

void UdfDestroySpaceManager(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m) return;
  if (m->Ops.Teardown) m->Ops.Teardown(context, vcb);
  vcb->SpaceManager = nullptr;
  ExFreePool(m);
}
