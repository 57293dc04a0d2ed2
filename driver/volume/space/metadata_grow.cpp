// The metadata partition grown when it has no free block left: whole
// allocation units, placed on alignment units, taken from the physical
// partition for the metadata file and for its mirror, appended to their
// extents; the Metadata Bitmap File grows by as many bits, free. The
// entries and bitmaps reach the disc with the next write-back.
#include <algorithm>
#include <cstring>

#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kBitmapTag = TAG("UdfC");
constexpr ULONG kHeaderBytes = sizeof(udf::SpaceBitmapDescriptor);

// n free blocks of the physical bitmap starting on an alignment unit, the
// search from `hint` on and then from the start; UDF_NO_BLOCK when none.
ULONG FindAligned(RTL_BITMAP* bitmap, ULONG count, ULONG hint, ULONG alignment) {
  const ULONG size = bitmap->SizeOfBitMap;
  if (count > size) return UDF_NO_BLOCK;
  if (hint >= size) hint = 0;
  // Every aligned start is tried at most once: the search moves on from each.
  for (ULONG tries = 0; tries <= size / alignment + 1; ++tries) {
    const ULONG found = RtlFindClearBits(bitmap, count, hint);
    if (found == UDF_NO_BLOCK) return UDF_NO_BLOCK;
    const ULONGLONG aligned = (ULONGLONG(found) + alignment - 1) / alignment * alignment;
    if (aligned + count <= size && RtlAreBitsClear(bitmap, ULONG(aligned), count)) return ULONG(aligned);
    hint = aligned + 1 >= size ? 0 : ULONG(aligned + 1);
  }
  return UDF_NO_BLOCK;
}

// The block after the last one a metadata map maps, partition-relative.
ULONG AfterLast(PLARGE_MCB map, ULONG partitionStart) {
  LONGLONG vbn = 0, lbn = 0, count = 0, end = 0;
  for (ULONG i = 0; map && FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) end = lbn + count;
  return end > LONGLONG(partitionStart) ? ULONG(end - partitionStart) : 0;
}

ULONG MappedRuns(PLARGE_MCB map) {
  ULONG n = 0;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; map && FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) n += lbn != -1 ? 1 : 0;
  return n;
}


// The metadata bitmap with `count` more bits, free.
NTSTATUS GrowBitmap(PVCB vcb, MetadataBitmapState& s, ULONG count) {
  const ULONG bits = s.Bitmap.SizeOfBitMap + count;
  const ULONG bytes = (bits + 7) / 8;
  const ULONG length = kHeaderBytes + bytes;
  const ULONG buffer = ((length + vcb->SectorSize - 1) & ~(vcb->SectorSize - 1)) + sizeof(ULONG);
  auto* grown = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, buffer, kBitmapTag));
  if (!grown) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(grown, 0, buffer);
  std::memcpy(grown, s.Descriptor, kHeaderBytes + (s.Bitmap.SizeOfBitMap + 7) / 8);
  UDF_SET_FIELD(grown, SpaceBitmapDescriptor, NumberOfBits, bits);
  UDF_SET_FIELD(grown, SpaceBitmapDescriptor, NumberOfBytes, bytes);
  const ULONG old = s.Bitmap.SizeOfBitMap;
  ExFreePool(s.Descriptor);
  s.Descriptor = grown;
  s.DescriptorLength = length;
  RtlInitializeBitMap(&s.Bitmap, reinterpret_cast<PULONG>(grown + kHeaderBytes), bits);
  RtlClearBits(&s.Bitmap, old, count);
  if (PFCB fcb = vcb->MetadataBitmapFcb) {
    fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = length;
    fcb->Header.AllocationSize.QuadPart = (length + vcb->SectorSize - 1) & ~LONGLONG(vcb->SectorSize - 1);
    fcb->FcbState |= FCB_STATE_MODIFIED;
  }
  return STATUS_SUCCESS;
}

}  // namespace

void UdfGrowMetadataFcb(PFCB fcb, ULONG fileBlock, ULONG physical, ULONG count, ULONG sectorShift) {
  if (!fcb) return;
  const LONGLONG bytes = LONGLONG(count) << sectorShift;
  fcb->Header.FileSize.QuadPart += bytes;
  fcb->Header.ValidDataLength = fcb->Header.FileSize;
  fcb->Header.AllocationSize.QuadPart += bytes;
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) UdfMcbSetRun(&fcb->ExtentMcb, fileBlock, physical, count);
  fcb->FcbState |= FCB_STATE_MODIFIED;
}

ULONG UdfMetadataEntryRoom(PVCB vcb, const UCHAR* entry) {
  FileEntryLayout layout;
  if (!entry || !NT_SUCCESS(UdfCheckFileEntry(entry, vcb->SectorSize, &layout))) return 0;
  const ULONG size = layout.DescriptorType == udf::ICB_ALLOC_LONG ? sizeof(udf::LongAd) : sizeof(udf::ShortAd);
  const ULONG area = layout.FixedPart + layout.EaLength;
  return area < vcb->SectorSize ? (vcb->SectorSize - area) / size : 0;
}

NTSTATUS UdfGrowMetadataFile(PIRP_CONTEXT, PVCB vcb, ULONG wanted) {
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return STATUS_DISK_FULL;
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  SpaceBitmapState& p = m->Bitmap;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const bool mirror = vcb->VcbState & VCB_STATE_MIRROR_IN_USE;
  // Whole allocation units (the unit was checked at load: never 0).
  const ULONG unit = s.AllocationUnit;
  if (unit == 0 || s.AlignmentUnit == 0) return STATUS_DISK_FULL;
  const ULONGLONG n = (ULONGLONG(std::max(unit, wanted)) + unit - 1) / unit * unit;
  const ULONG metadataBlocks = s.Bitmap.SizeOfBitMap;
  if (n > p.Bitmap.SizeOfBitMap || ULONGLONG(metadataBlocks) + n > (ULONGLONG(MAXLONG) >> vcb->SectorShift))
    return STATUS_DISK_FULL;
  const ULONG count = ULONG(n);
  // The entries hold one descriptor per run: a run more must fit.
  if (MappedRuns(t->MetadataMap) + 1 > UdfMetadataEntryRoom(vcb, s.FileEntry) ||
      (s.MirrorEntry && MappedRuns(mirror ? t->MirrorMap : t->MetadataMap) + 1 > UdfMetadataEntryRoom(vcb, s.MirrorEntry)))
    return STATUS_DISK_FULL;

  const ULONG found = FindAligned(&p.Bitmap, count, AfterLast(t->MetadataMap, p.PartitionStart), s.AlignmentUnit);
  if (found == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  ULONG mirrorFound = UDF_NO_BLOCK;
  if (mirror) {
    RtlSetBits(&p.Bitmap, found, count);  // not to be found again for the mirror
    mirrorFound = FindAligned(&p.Bitmap, count, AfterLast(t->MirrorMap, p.PartitionStart), s.AlignmentUnit);
    RtlClearBits(&p.Bitmap, found, count);
    if (mirrorFound == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  }
  NTSTATUS status = GrowBitmap(vcb, s, count);
  if (!NT_SUCCESS(status)) return status;
  // The new units are appended: no shrink leaves holes to fill.
  UdfSpaceBitmapReserve(vcb, found, count);
  UdfMcbSetRun(t->MetadataMap, metadataBlocks, p.PartitionStart + found, count);
  UdfGrowMetadataFcb(vcb->MetadataFileFcb, metadataBlocks, p.PartitionStart + found, count, vcb->SectorShift);
  if (mirror) {
    UdfSpaceBitmapReserve(vcb, mirrorFound, count);
    UdfMcbSetRun(t->MirrorMap, metadataBlocks, p.PartitionStart + mirrorFound, count);
    UdfGrowMetadataFcb(vcb->MetadataMirrorFcb, metadataBlocks, p.PartitionStart + mirrorFound, count, vcb->SectorShift);
  }
  // The free count stays: the physical blocks taken are the metadata
  // blocks given (twice with the mirror).
  s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL | UDF_METADATA_DIRTY_BITMAP | UDF_METADATA_DIRTY_ENTRIES;
  m->StateDirty = TRUE;
  return STATUS_SUCCESS;
}
