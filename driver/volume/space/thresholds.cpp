// The free-space thresholds a size check applies: the volume reserve kept
// free for growth, and whether a new file may be made.
#include "udf_space.h"

ULONG UdfSpaceReserve(PVCB vcb, ULONGLONG total) {
  if (!vcb->GapRoutine) return UDF_RESERVE_BLOCKS;
  return static_cast<ULONG>((total / 1048576 + 1) * UDF_RESERVE_BLOCKS);
}

BOOLEAN UdfHasFreeSpace(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m) return FALSE;
  if (m->Ops.SpaceCheck) return m->Ops.SpaceCheck(context, vcb);
  return m->FreeBlocks > vcb->ReservedBlocks;
}

NTSTATUS UdfCheckFreeSpaceForGrowth(PIRP_CONTEXT, PVCB vcb, ULONGLONG* growth) {
  if (*growth == 0) return STATUS_SUCCESS;
  PSPACE_MANAGER m = vcb->SpaceManager;
  // Rounded up to whole blocks; a growth too large to round is all ones and
  // counts as every block a byte count can name.
  ULONGLONG blocks;
  if (*growth > ~0ull - 2047) {
    *growth = ~0ull;
    blocks = ~0ull >> vcb->SectorShift;
    blocks += 1;
  } else {
    *growth = (*growth + 2047) & ~2047ull;
    blocks = *growth >> vcb->SectorShift;
  }
  const ULONGLONG free = m ? m->FreeBlocks : 0;
  if (free < vcb->ReservedBlocks || free - vcb->ReservedBlocks < blocks) return STATUS_DISK_FULL;
  return STATUS_SUCCESS;
}
