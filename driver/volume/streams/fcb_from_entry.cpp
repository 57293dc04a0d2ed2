// A file record set up from its File Entry: sizes, extents and times.
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_streams.h"
#include "udf_mapping.h"

// Fills a file record from its checked File Entry: UdfInitFcbFromFe checks the entry's file type
// against the record's kind, sets the three sizes, loads the extent map through UdfLoadFcbExtents
// and copies the times and link count, all under the record's mutex. UdfLoadFcbExtents either maps
// the entry's own block when the data is embedded in it, keeping the data's offset in IcbWord, or
// loads the allocation descriptors into ExtentMcb and refuses them unless they cover exactly the
// file size. The record joins the FCB table only after its mutex is released.
NTSTATUS UdfLoadFcbExtents(PIRP_CONTEXT context, PFCB fcb, IcbContext* icb) {
  // A record loaded before has its map emptied rather than initialised again; the flag set next
  // tells later calls which case applies.
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) FsRtlResetLargeMcb(&fcb->ExtentMcb, TRUE);
  else FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
  fcb->FcbState |= FCB_STATE_MCB_INITIALIZED;
  // An empty file keeps an empty map, and its entry isn't checked here.
  if (fcb->Header.FileSize.QuadPart == 0) return STATUS_SUCCESS;
  FileEntryLayout layout;
  NTSTATUS status = UdfCheckFileEntry(icb->Entry.Data, fcb->Vcb->SectorSize, &layout);
  if (!NT_SUCCESS(status)) return status;
  if (layout.DescriptorType == AdEmbedded) {
    // The data lives in the entry: the map holds the entry's block, and
    // IcbWord the data's offset inside it.
    if (layout.AdLength != layout.InformationLength) return STATUS_FILE_CORRUPT_ERROR;
    ULONG physical = MAXULONG;
    // Maps the entry's own single block; MAXULONG left in physical counts as unmapped.
    if (!UdfMapLogicalBlock(context, fcb->Vcb, icb->Entry.Partition, icb->Entry.Block, 1, &physical) ||
        physical == MAXULONG)
      return STATUS_FILE_CORRUPT_ERROR;
    UdfMcbSetRun(&fcb->ExtentMcb, 0, physical, 1);
    fcb->FcbState |= FCB_STATE_EMBEDDED_DATA;
    fcb->IcbWord = layout.FixedPart + layout.EaLength;
    return STATUS_SUCCESS;
  }
  USHORT partition = 0;
  ULONGLONG covered = UdfLoadAdsIntoMcb(context, icb, &fcb->ExtentMcb, &partition);
  fcb->ExtentPartition = partition;
  // UdfLoadAdsIntoMcb returns 0 on failure and never more than InformationLength, so a failed or
  // short walk of a nonempty file is refused.
  if (covered != ULONGLONG(fcb->Header.FileSize.QuadPart)) return STATUS_FILE_CORRUPT_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS UdfInitFcbFromFe(PIRP_CONTEXT context, PFCB fcb, IcbContext* icb) {
  FileEntryLayout layout;
  NTSTATUS status = UdfCheckFileEntry(icb->Entry.Data, fcb->Vcb->SectorSize, &layout);
  if (!NT_SUCCESS(status)) return status;
  NODE_TYPE_CODE kind = fcb->Header.NodeTypeCode;
  {
    UdfAcquireFcbMutex(context, fcb);
    // Releases the mutex however the block is left, including the early returns and a raise from
    // UdfGetFileTimes on a damaged attribute area.
    NtFinally release([&](bool) { UdfReleaseFcbMutex(context, fcb); });
    if (UdfIsDirectoryKind(kind)) {
      if (layout.FileType != udf::FT_DIRECTORY) return STATUS_FILE_CORRUPT_ERROR;
      fcb->FileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (kind == UDF_NTC_FCB_DATA) {
      if (layout.FileType != udf::FT_REGULAR) return STATUS_FILE_CORRUPT_ERROR;
    }
    // Keeps the rounding below from overflowing a signed 64-bit size; e.g. with 2048-byte sectors
    // a length of 5000 gives an allocation size of 6144. The mask assumes a power-of-two sector
    // size.
    if (layout.InformationLength > 0x7FFFFFFFFFFFFFFFull - fcb->Vcb->SectorSize) return STATUS_FILE_CORRUPT_ERROR;
    fcb->Header.FileSize.QuadPart = static_cast<LONGLONG>(layout.InformationLength);
    fcb->Header.ValidDataLength = fcb->Header.FileSize;
    fcb->Header.AllocationSize.QuadPart = static_cast<LONGLONG>(
        (layout.InformationLength + fcb->Vcb->SectorSize - 1) & ~ULONGLONG(fcb->Vcb->SectorSize - 1));
    status = UdfLoadFcbExtents(context, fcb, icb);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER times[3];
    UdfGetFileTimes(context, icb, times);
    fcb->CreationTime = times[0];
    fcb->LastAccessTime = times[1];
    fcb->LastWriteTime = fcb->ChangeTime = times[2];
    fcb->LinkCount = layout.LinkCount;
  }
  // The table's mutex comes before a file's in the lock order.
  if (!(fcb->FcbState & FCB_STATE_IN_FCB_TABLE)) UdfInsertFcbTable(context, fcb);
  fcb->FcbState |= FCB_STATE_INITIALIZED | FCB_STATE_IN_FCB_TABLE;
  return STATUS_SUCCESS;
}
