// Blocks for file data: one run when there is one, else the first free runs
// one after the other; always 200 blocks short of the last free one and of
// the end of what the medium has recorded.
#include "udf_space.h"

namespace {

[[noreturn]] void WriteProtect(PIRP_CONTEXT context, PVCB vcb) {
  UdfSpaceGoReadOnly(context, vcb);
  UdfRaiseWithStatus(context, STATUS_MEDIA_WRITE_PROTECTED);
}

bool HasVirtual(PVCB vcb) { return vcb->PartitionTable->KindsPresent & UDF_KIND_VIRTUAL; }

// A run that ends too near the recorded end is given back: the blocks there
// are kept for the drive.
void CheckRecordedEnd(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG block, ULONG count) {
  if (HasVirtual(vcb)) return;
  if (ULONGLONG(physical) + UDF_RECORDED_END_MARGIN <= vcb->LastRecordedBlock) return;
  UdfFreeBlocks(context, vcb, udf::LbAddr{block, 0}, count);
  UdfRaiseWithStatus(context, STATUS_DISK_FULL);
}

}  // namespace

ULONG UdfAllocateFileBlocks(PIRP_CONTEXT context, PVCB vcb, ULONGLONG offset, ULONG bytes, BOOLEAN singleRunOnly,
                            ULONG hint, PLARGE_MCB fileMap) {
  if (bytes == 0) return 0;
  if (hint == UDF_NO_BLOCK) hint = 0;
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || m->FreeBlocks == 0 || !UdfOpenNewSessionIfDue(context, vcb)) WriteProtect(context, vcb);
  const ULONG shift = vcb->SectorShift;
  const ULONG n = static_cast<ULONG>((ULONGLONG(bytes) + vcb->SectorSize - 1) >> shift);
  if (m->FreeBlocks < ULONGLONG(n) + UDF_FILE_DATA_KEEP_FREE) UdfRaiseWithStatus(context, STATUS_DISK_FULL);
  ULONG fileBlock = static_cast<ULONG>(offset >> shift);

  ULONG start = UdfAllocateRun(context, vcb, 0, n, hint);
  if (start != UDF_NO_BLOCK) {
    ULONG physical = UDF_NO_BLOCK;
    ULONG contiguous = UdfMapLogicalBlock(context, vcb, 0, start, n, &physical);
    if (contiguous == 0 || physical == UDF_NO_BLOCK) {
      UdfFreeBlocks(context, vcb, udf::LbAddr{start, 0}, n);
      UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    }
    // The strategy's ranges end a run where the medium does (a layer jump).
    contiguous = UdfSpaceRunLimit(context, vcb, physical, contiguous);
    if (contiguous >= n) {
      CheckRecordedEnd(context, vcb, physical, start, n);
      UdfMcbSetRun(fileMap, fileBlock, physical, n);
      return bytes;
    }
    // In pieces: follow the strategy's recorded sequence from piece to piece.
    ULONG position = UdfSpaceToRecorded(context, vcb, physical);
    ULONG run = contiguous;
    for (ULONG done = 0;;) {
      UdfMcbSetRun(fileMap, fileBlock, physical, run);
      fileBlock += run;
      position += run;
      done += run;
      if (done >= n) return bytes;
      physical = UdfSpaceToLogical(context, vcb, position);
      run = UdfSpaceRunLimit(context, vcb, physical, n - done);
      if (run == 0) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    }
  }
  if (singleRunOnly) UdfRaiseWithStatus(context, STATUS_DISK_FULL);
  for (ULONG done = 0; done < n;) {
    ULONG first = UDF_NO_BLOCK;
    ULONG taken = UdfAllocateFirstRun(context, vcb, n - done, 0, &first);
    if (taken == 0) UdfRaiseWithStatus(context, STATUS_DISK_FULL);
    ULONG physical = UDF_NO_BLOCK;
    if (UdfMapLogicalBlock(context, vcb, 0, first, taken, &physical) < taken) {
      UdfFreeBlocks(context, vcb, udf::LbAddr{first, 0}, taken);
      UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    }
    CheckRecordedEnd(context, vcb, physical, first, taken);
    UdfMcbSetRun(fileMap, fileBlock, physical, taken);
    fileBlock += taken;
    done += taken;
  }
  return 0xFFFFFFFFu;
}
