// The metadata-bitmap strategy, for volumes with a metadata partition on
// media written at random: file data in the physical partition's space
// bitmap (space_bitmap.cpp, loaded whole and without the cut before the
// recorded end), ICBs and directories in the metadata partition, whose
// free blocks the Metadata Bitmap File tells. Both are checked against
// their partitions at load; a volume whose metadata file, mirror or bitmap
// disagree with them is refused and never written from (a bitmap whose
// entry does not read is made anew on a volume a cut left open, for the
// mount's walk of the tree to fill). Every operation
// but the write-back (metadata_bitmap_write.cpp) runs under the allocation
// mutex.
#include <algorithm>
#include <cstring>

#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kBitmapTag = TAG("UdfC");
constexpr ULONG kHeaderBytes = sizeof(udf::SpaceBitmapDescriptor);
// A physical run found closer than this to the partition's end first asks
// for metadata units back.
constexpr ULONG kPhysicalEndRoom = 200;
// A Metadata Bitmap File larger than this is no bitmap of a partition a
// 32-bit block number can address.
constexpr ULONG kLargestBitmapFile = kHeaderBytes + 0x20000000u;

MetadataBitmapState& Meta(PVCB vcb) { return vcb->SpaceManager->Metadata; }
bool ReadOnly(PVCB vcb) { return vcb->VcbState & VCB_STATE_READ_ONLY; }
bool Mirrored(PVCB vcb) { return vcb->VcbState & VCB_STATE_MIRROR_IN_USE; }
bool IsMetadata(PVCB vcb, USHORT reference) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  return reference < t->EntryCount && t->Entries[reference].Kind == PartitionMetadata;
}

ULONG LongestRunStart(RTL_BITMAP* map) {
  ULONG start = 0;
  RtlFindLongestRunClear(map, &start);
  return start;
}

// The metadata blocks [block, block + count) as device pieces of the
// metadata file (or its mirror), each added to the pending runs.
void AddPendingPieces(PVCB vcb, ULONG block, ULONG count, BOOLEAN mirror) {
  for (ULONG done = 0; done < count;) {
    ULONG physical = UDF_NO_BLOCK;
    ULONG run = UdfLookupMetadataRun(vcb, block + done, count - done, mirror, &physical);
    if (run == 0 || physical == UDF_NO_BLOCK) return;
    UdfAddPendingRun(vcb, physical, run);
    done += run;
  }
}

ULONG FindFree(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG count, ULONG) {
  if (ReadOnly(vcb) || count == 0) return UDF_NO_BLOCK;
  if (!IsMetadata(vcb, reference)) {
    // Short of room near the end of the physical partition: free units at
    // the metadata partition's end are given back first.
    const ULONG found = UdfSpaceBitmapFindFree(context, vcb, count);
    const ULONG size = vcb->SpaceManager->Bitmap.Bitmap.SizeOfBitMap;
    if (found != UDF_NO_BLOCK && size - found >= kPhysicalEndRoom) return found;
    if (UdfShrinkMetadataFile(context, vcb, count) < count) return found;
    const ULONG again = UdfSpaceBitmapFindFree(context, vcb, count);
    return again != UDF_NO_BLOCK ? again : found;
  }
  MetadataBitmapState& s = Meta(vcb);
  if (s.Hint >= s.Bitmap.SizeOfBitMap) s.Hint = LongestRunStart(&s.Bitmap);
  // From the hint on, then from the start (the search wraps); none: the
  // metadata partition grows and is searched once more.
  ULONG found = RtlFindClearBits(&s.Bitmap, count, s.Hint);
  if (found == UDF_NO_BLOCK && NT_SUCCESS(UdfGrowMetadataFile(context, vcb, count)))
    found = RtlFindClearBits(&s.Bitmap, count, s.Hint);
  return found;
}

void MarkAllocated(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  MetadataBitmapState& s = Meta(vcb);
  const ULONG block = start.LogicalBlockNumber;
  if (!IsMetadata(vcb, start.PartitionReferenceNumber)) {
    UdfSpaceBitmapMarkAllocated(context, vcb, block, count);
    s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL;
    return;
  }
  if (count == 0 || block >= s.Bitmap.SizeOfBitMap || count > s.Bitmap.SizeOfBitMap - block) return;
  RtlSetBits(&s.Bitmap, block, count);
  s.Hint = std::max(s.Hint, block + count);
  AddPendingPieces(vcb, block, count, FALSE);
  if (Mirrored(vcb)) AddPendingPieces(vcb, block, count, TRUE);
  s.DirtyMarks |= UDF_METADATA_DIRTY_BITMAP;
}

// Frees only what is allocated, as the space bitmap does: a run freed twice
// must not make the free count larger than the free blocks.
ULONG MarkFree(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  if (vcb->DriveContext && (vcb->DriveContext->DriveFlags & UDF_DRIVE_INCREMENTAL)) return 0;
  MetadataBitmapState& s = Meta(vcb);
  const ULONG block = start.LogicalBlockNumber;
  if (!IsMetadata(vcb, start.PartitionReferenceNumber)) {
    ULONG freed = UdfSpaceBitmapMarkFree(context, vcb, block, count);
    SpaceBitmapState& p = vcb->SpaceManager->Bitmap;
    if (freed) RtlFindLastBackwardRunClear(&p.Bitmap, block + count - 1, &p.SearchHint);
    s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL;
    return freed;
  }
  if (count == 0 || block >= s.Bitmap.SizeOfBitMap || count > s.Bitmap.SizeOfBitMap - block) return 0;
  ULONG freed = 0;
  for (ULONG i = 0; i < count; ++i) freed += RtlCheckBit(&s.Bitmap, block + i) ? 1 : 0;
  RtlClearBits(&s.Bitmap, block, count);
  RtlFindLastBackwardRunClear(&s.Bitmap, block + count - 1, &s.Hint);
  // The mirror gives back the same blocks.
  vcb->SpaceManager->FreeBlocks += ULONGLONG(freed) * (Mirrored(vcb) ? 2 : 1);
  s.DirtyMarks |= UDF_METADATA_DIRTY_BITMAP;
  return freed;
}

udf::LbAddr AllocateOne(PIRP_CONTEXT context, PVCB vcb) {
  const USHORT reference = USHORT(vcb->PartitionTable->PhysicalReference + 1);
  ULONG block = FindFree(context, vcb, reference, 1, 0);
  if (block != UDF_NO_BLOCK) MarkAllocated(context, vcb, udf::LbAddr{block, reference}, 1);
  return udf::LbAddr{block, reference};
}

ULONG CountFree(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  if (!IsMetadata(vcb, reference)) return RtlNumberOfClearBits(&vcb->SpaceManager->Bitmap.Bitmap);
  return RtlNumberOfClearBits(&Meta(vcb).Bitmap) * (Mirrored(vcb) ? 2 : 1);
}

ULONG PartitionSize(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  if (!IsMetadata(vcb, reference)) return vcb->SpaceManager->Bitmap.Bitmap.SizeOfBitMap;
  return Meta(vcb).Bitmap.SizeOfBitMap * (Mirrored(vcb) ? 2 : 1);
}

ULONG FindFirstRun(PIRP_CONTEXT, PVCB vcb, USHORT reference, PULONG start) {
  return RtlFindFirstRunClear(IsMetadata(vcb, reference) ? &Meta(vcb).Bitmap : &vcb->SpaceManager->Bitmap.Bitmap, start);
}

ULONG Relocate(PIRP_CONTEXT, PVCB, udf::LbAddr block) { return block.LogicalBlockNumber; }

ULONG FirstFree(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  const ULONG block = start.LogicalBlockNumber;
  if (!IsMetadata(vcb, start.PartitionReferenceNumber)) return UdfSpaceBitmapFirstFree(context, vcb, block, count);
  RTL_BITMAP* map = &Meta(vcb).Bitmap;
  for (ULONG i = 0; i < count && block < map->SizeOfBitMap && i < map->SizeOfBitMap - block; ++i)
    if (!RtlCheckBit(map, block + i)) return block + i;
  return UDF_NO_BLOCK;
}

// Blocks something on the disc already holds marked in use, not pending.
ULONG Claim(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count) {
  MetadataBitmapState& s = Meta(vcb);
  const ULONG block = start.LogicalBlockNumber;
  if (!IsMetadata(vcb, start.PartitionReferenceNumber)) {
    const ULONG claimed = UdfSpaceBitmapClaim(context, vcb, block, count);
    if (claimed) s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL;
    return claimed;
  }
  ULONG claimed = 0;
  for (ULONG i = 0; i < count && block < s.Bitmap.SizeOfBitMap && i < s.Bitmap.SizeOfBitMap - block; ++i) {
    if (RtlCheckBit(&s.Bitmap, block + i)) continue;
    RtlSetBits(&s.Bitmap, block + i, 1);
    ++claimed;
  }
  if (claimed) s.DirtyMarks |= UDF_METADATA_DIRTY_BITMAP;
  // The mirror holds the same blocks.
  const ULONGLONG taken = ULONGLONG(claimed) * (Mirrored(vcb) ? 2 : 1);
  PSPACE_MANAGER m = vcb->SpaceManager;
  m->FreeBlocks = m->FreeBlocks > taken ? m->FreeBlocks - taken : 0;
  return claimed;
}

// Clears the bits of `mask` whose device block lies in the metadata file
// (or its mirror) at a metadata block that is free.
ULONG FilterMetadataBlocks(PVCB vcb, ULONG physical, ULONG count, ULONG mask, PLARGE_MCB map) {
  if (!map) return mask;
  RTL_BITMAP* bitmap = &Meta(vcb).Bitmap;
  LONGLONG vbn = 0, lbn = 0, run = 0;
  for (ULONG r = 0; mask && FsRtlGetNextLargeMcbEntry(map, r, &vbn, &lbn, &run); ++r) {
    if (lbn == -1) continue;
    for (ULONG i = 0; i < count; ++i) {
      const LONGLONG b = LONGLONG(physical) + i;
      if (b < lbn || b >= lbn + run) continue;
      const ULONGLONG metadataBlock = ULONGLONG(vbn + (b - lbn));
      if (metadataBlock < bitmap->SizeOfBitMap && !RtlCheckBit(bitmap, ULONG(metadataBlock))) mask &= ~(1u << i);
    }
  }
  return mask;
}

ULONG FilterUnrecorded(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block, ULONG count, ULONG mask) {
  if (ReadOnly(vcb)) return mask;
  if (count > 32) count = 32;
  mask = UdfSpaceBitmapFilter(context, vcb, block.LogicalBlockNumber, count, mask);
  const ULONG physical = vcb->SpaceManager->Bitmap.PartitionStart + block.LogicalBlockNumber;
  PPARTITION_TABLE t = vcb->PartitionTable;
  mask = FilterMetadataBlocks(vcb, physical, count, mask, t->MetadataMap);
  if (Mirrored(vcb)) mask = FilterMetadataBlocks(vcb, physical, count, mask, t->MirrorMap);
  return mask;
}

BOOLEAN SpaceCheck(PIRP_CONTEXT context, PVCB vcb) {
  if (RtlNumberOfClearBits(&Meta(vcb).Bitmap) > vcb->ReservedBlocks) return TRUE;
  return NT_SUCCESS(UdfGrowMetadataFile(context, vcb, 0)) && RtlNumberOfClearBits(&Meta(vcb).Bitmap) > vcb->ReservedBlocks;
}

// After the drive's cache is synchronised (under the allocation mutex).
NTSTATUS Refresh(PIRP_CONTEXT context, PVCB vcb) {
  UdfReleaseStagedShrunkRuns(context, vcb);
  return STATUS_SUCCESS;
}

void Teardown(PIRP_CONTEXT context, PVCB vcb) {
  MetadataBitmapState& s = Meta(vcb);
  UdfDropShrunkRuns(vcb);
  if (s.Descriptor) ExFreePool(s.Descriptor);
  for (UCHAR* block : {s.Entry, s.FileEntry, s.MirrorEntry})
    if (block) ExFreePool(block);
  s = MetadataBitmapState{};
  UdfFreeSpaceBitmap(context, vcb);
}

// The metadata file (or its mirror) must map each of its blocks, inside the
// physical partition, onto blocks the physical bitmap holds allocated: a
// block it called free could be handed to file data.
NTSTATUS CheckMetadataFile(PVCB vcb, PFCB fcb, PLARGE_MCB map, ULONG blocks) {
  if (!fcb || !map) return STATUS_DISK_CORRUPT_ERROR;
  const ULONGLONG size = ULONGLONG(fcb->Header.FileSize.QuadPart);
  if (size != ULONGLONG(blocks) << vcb->SectorShift) return STATUS_DISK_CORRUPT_ERROR;
  const SpaceBitmapState& p = vcb->SpaceManager->Bitmap;
  for (ULONG b = 0; b < blocks;) {
    ULONG run = 0;
    const ULONG physical = UdfMcbLookup(map, b, &run);
    if (physical == MAXULONG || run == 0) return STATUS_DISK_CORRUPT_ERROR;
    run = std::min(run, blocks - b);
    if (physical < p.PartitionStart || ULONGLONG(physical - p.PartitionStart) + run > p.Bitmap.SizeOfBitMap)
      return STATUS_DISK_CORRUPT_ERROR;
    RTL_BITMAP bitmap = p.Bitmap;
    if (!RtlAreBitsSet(&bitmap, physical - p.PartitionStart, run)) return STATUS_DISK_CORRUPT_ERROR;
    b += run;
  }
  return STATUS_SUCCESS;
}

// Where the Metadata Bitmap File's descriptor lies: embedded in its entry,
// or in the one extent its first allocation descriptor names, which must
// hold all of it inside the physical partition.
NTSTATUS LocateBitmapDescriptor(PIRP_CONTEXT context, PVCB vcb, const PartitionEntry& p, ULONG location,
                                const UCHAR* entry, MetadataBitmapState& s, ULONG* tagLocation) {
  if (!udf::IsFileEntryTag(udf::TagIdentifierOf(entry)) ||
      !UdfCheckDescriptorTag(context, entry, udf::TagIdentifierOf(entry), vcb->SectorSize, location))
    return STATUS_DISK_CORRUPT_ERROR;
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(entry, vcb->SectorSize, &layout)) || layout.FileType != udf::FT_METADATA_BITMAP)
    return STATUS_DISK_CORRUPT_ERROR;
  if (layout.InformationLength < kHeaderBytes || layout.InformationLength > kLargestBitmapFile)
    return STATUS_DISK_CORRUPT_ERROR;
  const ULONG area = layout.FixedPart + layout.EaLength;
  if (ULONGLONG(area) + layout.AdLength > vcb->SectorSize) return STATUS_DISK_CORRUPT_ERROR;
  s.DescriptorLength = ULONG(layout.InformationLength);
  s.EntryBlock = p.Start + location;
  if (layout.DescriptorType == udf::ICB_ALLOC_EMBEDDED) {
    if (layout.AdLength != layout.InformationLength) return STATUS_DISK_CORRUPT_ERROR;
    s.Embedded = TRUE;
    s.DataBlock = s.EntryBlock;
    s.DataOffset = area;
    *tagLocation = location;
    return STATUS_SUCCESS;
  }
  ULONG length = 0, position = 0;
  if (layout.DescriptorType == udf::ICB_ALLOC_SHORT && layout.AdLength >= sizeof(udf::ShortAd)) {
    const auto ad = udf::LoadRecord<udf::ShortAd>(entry + area);
    length = ad.ExtentLength;
    position = ad.ExtentPosition;
  } else if (layout.DescriptorType == udf::ICB_ALLOC_LONG && layout.AdLength >= sizeof(udf::LongAd)) {
    const auto ad = udf::LoadRecord<udf::LongAd>(entry + area);
    if (ad.ExtentLocation.PartitionReferenceNumber != vcb->PartitionTable->PhysicalReference) return STATUS_DISK_CORRUPT_ERROR;
    length = ad.ExtentLength;
    position = ad.ExtentLocation.LogicalBlockNumber;
  } else {
    return STATUS_DISK_CORRUPT_ERROR;
  }
  // Recorded and allocated, long enough, inside the partition.
  if ((length >> 30) != 0 || length < s.DescriptorLength) return STATUS_DISK_CORRUPT_ERROR;
  const ULONG blocks = (s.DescriptorLength + vcb->SectorSize - 1) >> vcb->SectorShift;
  if (position >= p.Length || blocks > p.Length - position) return STATUS_DISK_CORRUPT_ERROR;
  s.Embedded = FALSE;
  s.DataBlocks = ((length & 0x3FFFFFFF) + vcb->SectorSize - 1) >> vcb->SectorShift;
  s.DataBlock = p.Start + position;
  s.DataOffset = 0;
  *tagLocation = position;
  return STATUS_SUCCESS;
}

NTSTATUS LoadMetadataBitmap(PIRP_CONTEXT context, PVCB vcb, const PartitionEntry& meta, ULONG metadataBlocks) {
  MetadataBitmapState& s = Meta(vcb);
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  if (!vcb->MetadataBitmapFcb || meta.BitmapFileLocation == MAXULONG) return STATUS_DISK_CORRUPT_ERROR;
  const ULONG sector = vcb->SectorSize;
  auto* entry = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, sector, kBitmapTag));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  s.Entry = entry;
  if (meta.BitmapFileLocation >= p.Length) return STATUS_DISK_CORRUPT_ERROR;
  NTSTATUS status = UdfReadPhysicalBlocks(vcb, p.Start + meta.BitmapFileLocation, 1, entry);
  if (!NT_SUCCESS(status)) return status;
  ULONG tagLocation = 0;
  status = LocateBitmapDescriptor(context, vcb, p, meta.BitmapFileLocation, entry, s, &tagLocation);
  if (!NT_SUCCESS(status)) return status;

  // Whole blocks, and a word more for the bitmap routines, which read the
  // bitmap a word at a time.
  const ULONG buffer = ((s.DescriptorLength + sector - 1) & ~(sector - 1)) + sizeof(ULONG);
  s.Descriptor = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, buffer, kBitmapTag));
  if (!s.Descriptor) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(s.Descriptor, 0, buffer);
  if (s.Embedded) {
    std::memcpy(s.Descriptor, entry + s.DataOffset, s.DescriptorLength);
  } else {
    status = UdfReadPhysicalBlocks(vcb, s.DataBlock, (s.DescriptorLength + sector - 1) >> vcb->SectorShift, s.Descriptor);
    if (!NT_SUCCESS(status)) return status;
  }
  if (!UdfCheckDescriptorTag(context, s.Descriptor, udf::TAG_SBD, s.DescriptorLength, tagLocation))
    return STATUS_DISK_CORRUPT_ERROR;
  const ULONG bits = UDF_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBits);
  const ULONG bytes = UDF_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBytes);
  if (bits != metadataBlocks || bytes != (ULONGLONG(bits) + 7) / 8 || ULONGLONG(bytes) + kHeaderBytes > s.DescriptorLength)
    return STATUS_DISK_CORRUPT_ERROR;
  for (ULONG i = 0; i < bytes; ++i) s.Descriptor[kHeaderBytes + i] = UCHAR(~s.Descriptor[kHeaderBytes + i]);
  RtlInitializeBitMap(&s.Bitmap, reinterpret_cast<PULONG>(s.Descriptor + kHeaderBytes), bits);
  s.Hint = LongestRunStart(&s.Bitmap);
  return STATUS_SUCCESS;
}

// The Metadata Bitmap File made anew, for a volume a cut left open whose
// bitmap's entry does not read (its block torn while it was rewritten):
// every metadata block free, the mount's walk of the tree claiming each one
// the tree uses before the first change (UdfCheckBeforeChanges), and the
// entry written whole by the first write-back. The entry is the metadata
// file's own (loaded before this) with the bitmap's type and place: the
// three system files' entries differ in nothing else. The descriptor is
// embedded where it fits; elsewhere the write-back moves it to blocks of
// its own (the blocks the torn entry named stay allocated: nothing is freed
// on a guess).
NTSTATUS RebuildMetadataBitmap(PVCB vcb, const PartitionEntry& meta, ULONG metadataBlocks) {
  MetadataBitmapState& s = Meta(vcb);
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  if (!vcb->IntegrityLeftOpen || !vcb->MetadataBitmapFcb || !s.FileEntry || meta.BitmapFileLocation >= p.Length)
    return STATUS_DISK_CORRUPT_ERROR;
  const ULONG sector = vcb->SectorSize;
  const ULONG bytes = ULONG((ULONGLONG(metadataBlocks) + 7) / 8);
  if (ULONGLONG(bytes) + kHeaderBytes > kLargestBitmapFile) return STATUS_DISK_CORRUPT_ERROR;
  s.Entry = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, sector, kBitmapTag));
  if (!s.Entry) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(s.Entry, s.FileEntry, sector);
  const ULONG area = UdfEntryArea(vcb, s.Entry);
  if (area >= sector) return STATUS_DISK_CORRUPT_ERROR;
  std::memset(s.Entry + area, 0, sector - area);
  UDF_SET_FIELD(s.Entry, DescriptorTag, TagLocation, meta.BitmapFileLocation);
  UDF_SET_FIELD(s.Entry, FileEntry, Icb.FileType, UCHAR(udf::FT_METADATA_BITMAP));
  UdfSetEntryAllocationType(s.Entry, udf::ICB_ALLOC_EMBEDDED);

  s.DescriptorLength = kHeaderBytes + bytes;
  const ULONG buffer = ((s.DescriptorLength + sector - 1) & ~(sector - 1)) + sizeof(ULONG);
  s.Descriptor = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, buffer, kBitmapTag));
  if (!s.Descriptor) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(s.Descriptor, 0, buffer);
  // The tag's version and serial number are the volume's, as the entry's.
  std::memcpy(s.Descriptor, s.FileEntry, sizeof(udf::DescriptorTag));
  UDF_SET_FIELD(s.Descriptor, DescriptorTag, TagIdentifier, USHORT(udf::TAG_SBD));
  UDF_SET_FIELD(s.Descriptor, DescriptorTag, TagLocation, meta.BitmapFileLocation);
  UDF_SET_FIELD(s.Descriptor, DescriptorTag, DescriptorCrcLength,
                USHORT(std::min<ULONG>(s.DescriptorLength - sizeof(udf::DescriptorTag), 0xFFFF)));
  UDF_SET_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBits, metadataBlocks);
  UDF_SET_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBytes, bytes);
  RtlInitializeBitMap(&s.Bitmap, reinterpret_cast<PULONG>(s.Descriptor + kHeaderBytes), metadataBlocks);

  UdfSetEntrySizes(vcb, s.Entry, s.DescriptorLength, 0, 0);  // the write-back places the bitmap in it
  s.EntryBlock = p.Start + meta.BitmapFileLocation;
  s.Embedded = TRUE;
  s.DataBlock = s.EntryBlock;
  s.DataOffset = area;
  s.DataBlocks = 0;
  s.Hint = 0;
  s.DirtyMarks |= UDF_METADATA_DIRTY_BITMAP;
  PFCB fcb = vcb->MetadataBitmapFcb;
  fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = s.DescriptorLength;
  fcb->Header.AllocationSize.QuadPart = (s.DescriptorLength + sector - 1) & ~LONGLONG(sector - 1);
  return STATUS_SUCCESS;
}

// The metadata file's (or mirror's) entry as read, kept for the rewrite
// when the partition grows.
NTSTATUS LoadEntry(PIRP_CONTEXT context, PVCB vcb, ULONG location, UCHAR type, UCHAR** image, PULONG block) {
  const PartitionEntry& p = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference];
  if (location >= p.Length) return STATUS_DISK_CORRUPT_ERROR;
  *image = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kBitmapTag));
  if (!*image) return STATUS_INSUFFICIENT_RESOURCES;
  *block = p.Start + location;
  NTSTATUS status = UdfReadPhysicalBlocks(vcb, *block, 1, *image);
  if (!NT_SUCCESS(status)) return status;
  FileEntryLayout layout;
  if (!udf::IsFileEntryTag(udf::TagIdentifierOf(*image)) ||
      !UdfCheckDescriptorTag(context, *image, udf::TagIdentifierOf(*image), vcb->SectorSize, location) ||
      !NT_SUCCESS(UdfCheckFileEntry(*image, vcb->SectorSize, &layout)) || layout.FileType != type ||
      (layout.DescriptorType != udf::ICB_ALLOC_SHORT && layout.DescriptorType != udf::ICB_ALLOC_LONG))
    return STATUS_DISK_CORRUPT_ERROR;
  return STATUS_SUCCESS;
}

const PartitionEntry* MetadataEntry(PPARTITION_TABLE t) {
  for (USHORT i = 0; i < t->EntryCount; ++i)
    if (t->Entries[i].Kind == PartitionMetadata) return &t->Entries[i];
  return nullptr;
}

}  // namespace

NTSTATUS UdfInitMetadataBitmap(PIRP_CONTEXT context, PVCB vcb) {
  if (ReadOnly(vcb)) return STATUS_SUCCESS;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry* meta = MetadataEntry(t);
  if (!meta) return STATUS_DISK_CORRUPT_ERROR;
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  // The metadata partition grows and shrinks by whole allocation units,
  // placed on alignment units: neither may be 0 (a division by it) or
  // larger than the partition.
  if (meta->AllocationUnitSize == 0 || meta->AllocationUnitSize > p.Length || meta->AlignmentUnitSize == 0 ||
      meta->AlignmentUnitSize > p.Length)
    return STATUS_DISK_CORRUPT_ERROR;
  NTSTATUS status = UdfLoadSpaceBitmap(context, vcb, FALSE);
  if (!NT_SUCCESS(status)) return status;
  MetadataBitmapState& s = Meta(vcb);
  s = MetadataBitmapState{};
  s.AllocationUnit = meta->AllocationUnitSize;
  s.AlignmentUnit = meta->AlignmentUnitSize;
  PFCB file = vcb->MetadataFileFcb;
  const ULONGLONG size = file ? ULONGLONG(file->Header.FileSize.QuadPart) : 0;
  const ULONG blocks = ULONG(std::min<ULONGLONG>(size >> vcb->SectorShift, MAXULONG));
  status = CheckMetadataFile(vcb, file, t->MetadataMap, blocks);
  if (NT_SUCCESS(status) && Mirrored(vcb)) status = CheckMetadataFile(vcb, vcb->MetadataMirrorFcb, t->MirrorMap, blocks);
  if (NT_SUCCESS(status))
    status = LoadEntry(context, vcb, meta->MetadataFileLocation, udf::FT_METADATA, &s.FileEntry, &s.FileEntryBlock);
  if (NT_SUCCESS(status))
    status = vcb->MetadataBitmapUnread ? RebuildMetadataBitmap(vcb, *meta, blocks)
                                       : LoadMetadataBitmap(context, vcb, *meta, blocks);
  if (NT_SUCCESS(status)) {
    // Without the duplicate flag the mirror's entry names the metadata
    // file's own blocks, and must go on doing so when they grow.
    NTSTATUS mirror =
        LoadEntry(context, vcb, meta->MirrorFileLocation, udf::FT_METADATA_MIRROR, &s.MirrorEntry, &s.MirrorEntryBlock);
    if (Mirrored(vcb)) {
      status = mirror;
    } else if (!NT_SUCCESS(mirror) && s.MirrorEntry) {
      ExFreePool(s.MirrorEntry);
      s.MirrorEntry = nullptr;
    }
  }
  if (!NT_SUCCESS(status)) {
    Teardown(context, vcb);
    return status;
  }

  SpaceOperations& ops = vcb->SpaceManager->Ops;
  ops.Teardown = Teardown;
  ops.FilterUnrecorded = FilterUnrecorded;
  ops.AllocateOne = AllocateOne;
  ops.CountFree = CountFree;
  ops.PartitionSize = PartitionSize;
  ops.MarkAllocated = MarkAllocated;
  ops.MarkFree = MarkFree;
  ops.FindFirstRun = FindFirstRun;
  ops.Relocate = Relocate;
  ops.WriteBack = UdfWriteMetadataBitmap;
  ops.FindFree = FindFree;
  ops.SpaceCheck = SpaceCheck;
  ops.Refresh = Refresh;
  ops.FirstFree = FirstFree;
  ops.Claim = Claim;
  return STATUS_SUCCESS;
}
