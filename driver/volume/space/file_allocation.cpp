// A file's allocation with the cache manager: the allocation size settled
// and checked against the file size, raised ahead of writes (the blocks
// come at write time), and cut with the blocks beyond the cut held on the
// record until its entry without them is written back. The caller holds
// the file's resources; the sizes change here only.
#include "udf_space.h"

namespace {

constexpr LONGLONG kUnknownAllocation = -1;

PCC_FILE_SIZES Sizes(PFCB fcb) { return reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize); }

ULONGLONG RoundToBlocks(PVCB vcb, ULONGLONG bytes) {
  const ULONGLONG mask = vcb->SectorSize - 1;
  return bytes > ~0ull - mask ? 0 : (bytes + mask) & ~mask;
}

bool HasRuns(PFCB fcb) {
  return (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) && FsRtlNumberOfRunsInLargeMcb(&fcb->ExtentMcb) != 0;
}

}  // namespace

NTSTATUS UdfCheckAllocation(PIRP_CONTEXT context, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  if (fcb->Header.AllocationSize.QuadPart == kUnknownAllocation) {
    // The file's blocks: what its size needs, or its extents, whichever ends later.
    ULONGLONG size = RoundToBlocks(vcb, ULONGLONG(fcb->Header.FileSize.QuadPart));
    LONGLONG vbn = 0, lbn = 0;
    if (HasRuns(fcb) && FsRtlLookupLastLargeMcbEntry(&fcb->ExtentMcb, &vbn, &lbn)) {
      const ULONGLONG end = ULONGLONG(vbn + 1) << vcb->SectorShift;
      if (end > size) size = end;
    }
    fcb->Header.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  }
  if (fcb->Header.FileSize.QuadPart > fcb->Header.AllocationSize.QuadPart) {
    UdfReportCorruptFile(context, fcb);
    return STATUS_FILE_CORRUPT_ERROR;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfExtendAllocation(PIRP_CONTEXT context, PFCB fcb, PFILE_OBJECT fileObject, ULONGLONG newSize) {
  if (fcb->Header.AllocationSize.QuadPart == kUnknownAllocation) {
    NTSTATUS status = UdfCheckAllocation(context, fcb);
    if (!NT_SUCCESS(status)) return status;
  }
  const ULONGLONG allocation = ULONGLONG(fcb->Header.AllocationSize.QuadPart);
  if (newSize <= allocation) return STATUS_SUCCESS;
  ULONGLONG growth = newSize - allocation;
  NTSTATUS status = UdfCheckFreeSpaceForGrowth(context, fcb->Vcb, &growth);
  if (!NT_SUCCESS(status)) return status;
  // A size no file may have is a full disc too.
  if (growth > ULONGLONG(MAXLONGLONG) - allocation) return STATUS_DISK_FULL;
  fcb->Header.AllocationSize.QuadPart = static_cast<LONGLONG>(allocation + growth);
  bool told = false;
  NtFinally undo([&](bool abnormal) {
    if (!abnormal) return;
    fcb->Header.AllocationSize.QuadPart = static_cast<LONGLONG>(allocation);
    if (told) CcSetFileSizes(fileObject, Sizes(fcb));
  });
  if (fileObject && CcIsFileCached(fileObject)) {
    told = true;
    CcSetFileSizes(fileObject, Sizes(fcb));
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfTruncateAllocation(PIRP_CONTEXT context, PFCB fcb, ULONGLONG newSize, ULONG) {
  PVCB vcb = fcb->Vcb;
  if (fcb->Header.AllocationSize.QuadPart == kUnknownAllocation) {
    NTSTATUS status = UdfCheckAllocation(context, fcb);
    if (!NT_SUCCESS(status)) return status;
  }
  const LONGLONG old = fcb->Header.AllocationSize.QuadPart;
  if (newSize != 0) {
    newSize = RoundToBlocks(vcb, newSize);
    if (newSize == 0 || newSize >= ULONGLONG(old)) return STATUS_SUCCESS;
  }
  fcb->Header.AllocationSize.QuadPart = static_cast<LONGLONG>(newSize);
  bool releasing = false;
  NtFinally undo([&](bool abnormal) {
    if (!abnormal) return;
    if (newSize == 0 && releasing) {
      // Some blocks may be back already: the file keeps none.
      FsRtlTruncateLargeMcb(&fcb->ExtentMcb, 0);
      fcb->Header.AllocationSize.QuadPart = 0;
    } else {
      fcb->Header.AllocationSize.QuadPart = old;
    }
  });
  // Data kept in the entry: its map holds the entry's own block, never given up.
  if (!HasRuns(fcb) || (fcb->FcbState & FCB_STATE_EMBEDDED_DATA)) return STATUS_SUCCESS;
  // The entry on the disc still names the blocks beyond the cut; the
  // record's next write-back gives them back (the callers mark it modified).
  if (newSize == 0) {
    releasing = true;
    UdfHoldRuns(context, fcb, &fcb->ExtentMcb, fcb->ExtentPartition);
    FsRtlTruncateLargeMcb(&fcb->ExtentMcb, 0);
    return STATUS_SUCCESS;
  }
  LARGE_MCB cut;
  FsRtlInitializeLargeMcb(&cut, PagedPool);
  NtFinally dropCut([&](bool) { FsRtlUninitializeLargeMcb(&cut); });
  UdfMoveRunsFrom(context, vcb, &fcb->ExtentMcb, static_cast<ULONG>(newSize >> vcb->SectorShift), &cut);
  UdfHoldRuns(context, fcb, &cut, fcb->ExtentPartition);
  return STATUS_SUCCESS;
}

void UdfMoveRunsFrom(PIRP_CONTEXT, PVCB, PLARGE_MCB fileMap, ULONG firstBlock, PLARGE_MCB target) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(fileMap, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1 || vbn + count <= LONGLONG(firstBlock)) continue;
    // The run that holds the first block moves from it on.
    const LONGLONG skip = vbn < LONGLONG(firstBlock) ? LONGLONG(firstBlock) - vbn : 0;
    FsRtlAddLargeMcbEntry(target, vbn + skip - firstBlock, lbn + skip, count - skip);
  }
  FsRtlTruncateLargeMcb(fileMap, firstBlock);
}

void UdfDetachFileRange(PIRP_CONTEXT, PVCB vcb, PLARGE_MCB fileMap, ULONG firstBlock, ULONG bytes, PLARGE_MCB target) {
  const ULONGLONG end = ULONGLONG(firstBlock) + ((ULONGLONG(bytes) + vcb->SectorSize - 1) >> vcb->SectorShift);
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(fileMap, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1) continue;  // a hole: nothing to detach
    const LONGLONG from = vbn > LONGLONG(firstBlock) ? vbn : LONGLONG(firstBlock);
    const LONGLONG to = vbn + count < LONGLONG(end) ? vbn + count : LONGLONG(end);
    if (from >= to) continue;
    FsRtlAddLargeMcbEntry(target, from - firstBlock, lbn + (from - vbn), to - from);
  }
  FsRtlRemoveLargeMcbEntry(fileMap, firstBlock, LONGLONG(end - firstBlock));
}

void UdfMergeMcb(PIRP_CONTEXT, PVCB, PLARGE_MCB target, PLARGE_MCB source) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(source, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1) continue;
    FsRtlRemoveLargeMcbEntry(target, vbn, count);
    FsRtlAddLargeMcbEntry(target, vbn, lbn, count);
  }
}
