// The free-space thresholds a size check applies: the volume reserve kept
// free for growth, and whether a new file may be made.
#include "udf_media.h"
#include "udf_packets.h"
#include "udf_space.h"

namespace {

constexpr ULONG kBdClusterBlocks = 32;

}  // namespace

ULONG UdfSpaceReserve(PVCB vcb, ULONGLONG total) {
  if (!vcb->GapRoutine) return UDF_RESERVE_BLOCKS;
  return static_cast<ULONG>((total / 1048576 + 1) * UDF_RESERVE_BLOCKS);
}

// The drive records a change of a cluster that already holds data anew in
// its spare area, and with none left records nothing (MEDIUM ERROR, NO
// DEFECT SPARE LOCATION AVAILABLE): what the cache took would be lost. Each
// cluster staged blocks touch may take a spare cluster when it goes out, so
// changes stop while the spare left would not hold those and the reserve:
// the disc is full.
BOOLEAN UdfHasOverwriteRoom(PVCB vcb, ULONG reserveClusters) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!drive || !(drive->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE)) return TRUE;
  UdfAcquireDriveMutex(drive);
  const ULONG spare = drive->SpareFreeBlocks;
  UdfReleaseDriveMutex(drive);
  if (spare == MAXULONG) return TRUE;
  const ULONGLONG staged = vcb->PacketCache ? UdfDirtyGroupCount(vcb, kBdClusterBlocks) : 0;
  return spare / kBdClusterBlocks > staged + reserveClusters;
}

BOOLEAN UdfHasFreeSpace(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m) return FALSE;
  if (!UdfHasOverwriteRoom(vcb, UDF_OVERWRITE_RESERVE_DATA)) return FALSE;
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
