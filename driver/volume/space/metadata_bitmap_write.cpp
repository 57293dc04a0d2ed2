// The metadata-bitmap strategy's write-back: the Metadata Bitmap File's
// descriptor where it was read (embedded in its entry, or its own blocks;
// new blocks when it grew out of them; its entry, rewritten in place, only
// when it holds the descriptor or changed), the metadata file's and mirror's
// entries when the partition grew or shrank, then the changed regions of the
// physical partition's space bitmap. The
// descriptor is copied under the allocation mutex, so allocations go on
// meanwhile; a failed write leaves its mark set for the next write-back.
#include <algorithm>
#include <cstring>

#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kCopyTag = TAG("UdfL");
constexpr ULONG kHeaderBytes = sizeof(udf::SpaceBitmapDescriptor);
constexpr ULONG kTagBytes = sizeof(udf::DescriptorTag);

// The descriptor's CRC (over the length its tag declares) and checksum
// made anew over the disc's form.
void Reseal(UCHAR* descriptor, ULONG length) {
  const ULONG covered = UDF_FIELD(descriptor, DescriptorTag, DescriptorCrcLength);
  if (covered && ULONGLONG(kTagBytes) + covered <= length)
    UDF_SET_FIELD(descriptor, DescriptorTag, DescriptorCrc, UdfCrc16(descriptor + kTagBytes, covered));
  UdfSetTagChecksum(descriptor);
}

}  // namespace

bool UdfBuildMetadataEntry(PVCB vcb, UCHAR* entry, PLARGE_MCB map, ULONG blocks) {
  FileEntryLayout layout;
  if (!map || !NT_SUCCESS(UdfCheckFileEntry(entry, vcb->SectorSize, &layout))) return false;
  const bool longAds = layout.DescriptorType == udf::ICB_ALLOC_LONG;
  const ULONG size = longAds ? sizeof(udf::LongAd) : sizeof(udf::ShortAd);
  const ULONG area = layout.FixedPart + layout.EaLength;
  const PPARTITION_TABLE t = vcb->PartitionTable;
  const ULONG start = t->Entries[t->PhysicalReference].Start;
  constexpr ULONG kLargestExtent = 0x3FFFF800;
  std::memset(entry + area, 0, vcb->SectorSize - area);
  ULONG at = area;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1) continue;
    for (LONGLONG done = 0; done < count;) {
      const ULONG n = ULONG(std::min<LONGLONG>(count - done, kLargestExtent >> vcb->SectorShift));
      if (at + size > vcb->SectorSize) return false;
      const ULONG position = ULONG(lbn + done - start);
      if (longAds) {
        udf::LongAd ad{};
        ad.ExtentLength = n << vcb->SectorShift;
        ad.ExtentLocation = udf::LbAddr{position, t->PhysicalReference};
        udf::StoreRecord(entry + at, ad);
      } else {
        udf::StoreRecord(entry + at, udf::ShortAd{n << vcb->SectorShift, position});
      }
      at += size;
      done += n;
    }
  }
  UdfSetEntrySizes(vcb, entry, ULONGLONG(blocks) << vcb->SectorShift, blocks, at - area);
  Reseal(entry, vcb->SectorSize);
  return true;
}

namespace {

// The grown descriptor moved to new blocks of the physical partition when
// it no longer fits where it is; the old blocks are given back. Under the
// allocation mutex.
bool MoveDescriptor(PVCB vcb, MetadataBitmapState& s, ULONG blocks) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  const ULONG start = m->Bitmap.PartitionStart;
  const ULONG found = UdfSpaceBitmapFindFree(nullptr, vcb, blocks);
  if (found == UDF_NO_BLOCK) return false;
  UdfSpaceBitmapReserve(vcb, found, blocks);
  m->FreeBlocks = m->FreeBlocks > blocks ? m->FreeBlocks - blocks : 0;
  if (!s.Embedded) UdfSpaceBitmapMarkFree(nullptr, vcb, s.DataBlock - start, s.DataBlocks);
  const ULONG area = UdfEntryArea(vcb, s.Entry);
  std::memset(s.Entry + area, 0, vcb->SectorSize - area);
  UdfSetEntryAllocationType(s.Entry, udf::ICB_ALLOC_SHORT);
  s.Embedded = FALSE;
  s.DataBlock = start + found;
  s.DataBlocks = blocks;
  s.DataOffset = 0;
  UDF_SET_FIELD(s.Descriptor, DescriptorTag, TagLocation, found);
  s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL;
  return true;
}

// The descriptor's blocks (none when embedded), then the entry's block, in
// the disc's sense (1 for free). Under the allocation mutex.
bool CopyForDisc(PVCB vcb, MetadataBitmapState& s, UCHAR* out, ULONG outLength, ULONG* blocks) {
  const ULONG sector = vcb->SectorSize;
  const ULONG needed = (s.DescriptorLength + sector - 1) >> vcb->SectorShift;
  const bool fits = s.Embedded ? UdfEntryArea(vcb, s.Entry) + s.DescriptorLength <= sector : needed <= s.DataBlocks;
  if (!fits && !MoveDescriptor(vcb, s, needed)) return false;
  *blocks = s.Embedded ? 0 : needed;
  const ULONG entryAt = *blocks << vcb->SectorShift;
  if (entryAt + sector > outLength) return false;
  std::memset(out, 0, outLength);
  UCHAR* entry = out + entryAt;
  std::memcpy(entry, s.Entry, sector);
  UCHAR* d = s.Embedded ? entry + s.DataOffset : out;
  std::memcpy(d, s.Descriptor, s.DescriptorLength);
  const ULONG bytes = UDF_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBytes);
  for (ULONG i = 0; i < bytes; ++i) d[kHeaderBytes + i] = UCHAR(~d[kHeaderBytes + i]);
  Reseal(d, s.DescriptorLength);
  // The entry: the descriptor embedded, or one short descriptor to it.
  if (s.Embedded) {
    UdfSetEntrySizes(vcb, entry, s.DescriptorLength, 0, s.DescriptorLength);
  } else {
    const ULONG area = UdfEntryArea(vcb, entry);
    std::memset(entry + area, 0, sector - area);
    const ULONG start = vcb->SpaceManager->Bitmap.PartitionStart;
    udf::StoreRecord(entry + area, udf::ShortAd{s.DescriptorLength, s.DataBlock - start});
    UdfSetEntrySizes(vcb, entry, s.DescriptorLength, needed, sizeof(udf::ShortAd));
  }
  Reseal(entry, sector);
  return true;
}

NTSTATUS WriteBitmapFile(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  UCHAR* copy = nullptr;
  NtFinally freeCopy([&](bool) {
    if (copy) ExFreePool(copy);
  });
  ULONG blocks = 0;
  bool entryChanged = true;
  UCHAR* entry = nullptr;
  {
    UdfAcquireAllocationMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
    if (!(s.DirtyMarks & UDF_METADATA_DIRTY_BITMAP)) return STATUS_SUCCESS;
    const ULONG length = (((s.DescriptorLength + vcb->SectorSize - 1) >> vcb->SectorShift) + 1) << vcb->SectorShift;
    copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, length, kCopyTag));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    if (!CopyForDisc(vcb, s, copy, length, &blocks)) return STATUS_DISK_FULL;
    entry = copy + (size_t(blocks) << vcb->SectorShift);
    // A descriptor in blocks of its own leaves its entry as it was unless
    // it moved or its size changed: an entry rewritten in place for nothing
    // is one more block a cut may tear.
    entryChanged = blocks == 0 || std::memcmp(entry, s.Entry, vcb->SectorSize) != 0;
    s.DirtyMarks &= ~ULONG(UDF_METADATA_DIRTY_BITMAP);
  }
  PFCB fcb = vcb->MetadataBitmapFcb;
  UdfAcquireFcbMutex(context, fcb);
  NtFinally releaseFcb([&](bool) { UdfReleaseFcbMutex(context, fcb); });
  NTSTATUS status = STATUS_SUCCESS;
  {
    UdfAcquireMetadataMutex(context, vcb);
    NtFinally releaseMetadata([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    if (blocks) status = UdfWriteAllocationBlocks(context, vcb, s.DataBlock, copy, blocks);
    if (NT_SUCCESS(status) && entryChanged) status = UdfWriteAllocationBlocks(context, vcb, s.EntryBlock, entry, 1);
  }
  // The entry as written is the one the next write-back starts from.
  UdfAcquireAllocationMutex(context, vcb);
  if (NT_SUCCESS(status)) std::memcpy(s.Entry, entry, vcb->SectorSize);
  else s.DirtyMarks |= UDF_METADATA_DIRTY_BITMAP;
  UdfReleaseAllocationMutex(context, vcb);
  return status;
}

// The metadata file's and the mirror's entries, after the partition grew.
NTSTATUS WriteMetadataEntries(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const ULONG sector = vcb->SectorSize;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 2 * sector, kCopyTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePool(copy); });
  // The mirror's entry over its own blocks, or over the metadata file's.
  const bool mirror = s.MirrorEntry != nullptr;
  PLARGE_MCB mirrorMap = (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) ? t->MirrorMap : t->MetadataMap;
  {
    UdfAcquireAllocationMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
    if (!(s.DirtyMarks & UDF_METADATA_DIRTY_ENTRIES)) return STATUS_SUCCESS;
    std::memcpy(copy, s.FileEntry, sector);
    if (mirror) std::memcpy(copy + sector, s.MirrorEntry, sector);
    if (!UdfBuildMetadataEntry(vcb, copy, t->MetadataMap, s.Bitmap.SizeOfBitMap) ||
        (mirror && !UdfBuildMetadataEntry(vcb, copy + sector, mirrorMap, s.Bitmap.SizeOfBitMap)))
      return STATUS_DISK_FULL;
    s.DirtyMarks &= ~ULONG(UDF_METADATA_DIRTY_ENTRIES);
  }
  NTSTATUS status;
  {
    UdfAcquireMetadataMutex(context, vcb);
    NtFinally releaseMetadata([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    status = UdfWriteAllocationBlocks(context, vcb, s.FileEntryBlock, copy, 1);
    if (NT_SUCCESS(status) && mirror) status = UdfWriteAllocationBlocks(context, vcb, s.MirrorEntryBlock, copy + sector, 1);
  }
  UdfAcquireAllocationMutex(context, vcb);
  if (NT_SUCCESS(status)) {
    std::memcpy(s.FileEntry, copy, sector);
    if (mirror) std::memcpy(s.MirrorEntry, copy + sector, sector);
  } else {
    s.DirtyMarks |= UDF_METADATA_DIRTY_ENTRIES;
  }
  UdfReleaseAllocationMutex(context, vcb);
  return status;
}

}  // namespace

NTSTATUS UdfWriteMetadataBitmap(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  if (!s.Descriptor || !vcb->MetadataBitmapFcb) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS result;
  {
    UdfAcquireVcbMutex(context, vcb);
    NtFinally releaseVcb([&](bool) { UdfReleaseVcbMutex(context, vcb); });
    // Blocks a shrink gave back before the copies below are made: the
    // entries and bitmap written now no longer cover them.
    UdfAcquireAllocationMutex(context, vcb);
    PLARGE_MCB shrunk = UdfTakeShrunkRuns(vcb);
    UdfReleaseAllocationMutex(context, vcb);
    result = WriteBitmapFile(context, vcb);
    NTSTATUS entries = WriteMetadataEntries(context, vcb);
    if (NT_SUCCESS(result)) result = entries;
    UdfAcquireAllocationMutex(context, vcb);
    UdfStageShrunkRuns(vcb, shrunk, NT_SUCCESS(result));
    // Without a packet cache the entries went straight to the drive.
    if (!vcb->PacketCache) UdfReleaseStagedShrunkRuns(context, vcb);
    UdfReleaseAllocationMutex(context, vcb);
  }
  UdfAcquireAllocationMutex(context, vcb);
  const bool physical = s.DirtyMarks & UDF_METADATA_DIRTY_PHYSICAL;
  s.DirtyMarks &= ~ULONG(UDF_METADATA_DIRTY_PHYSICAL);
  UdfReleaseAllocationMutex(context, vcb);
  if (physical) {
    // Regions that fail to be written stay dirty in the space bitmap itself.
    NTSTATUS status = UdfWriteSpaceBitmap(context, vcb);
    if (!NT_SUCCESS(status)) {
      UdfAcquireAllocationMutex(context, vcb);
      s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL;
      UdfReleaseAllocationMutex(context, vcb);
      if (NT_SUCCESS(result)) result = status;
    }
  }
  UdfAcquireAllocationMutex(context, vcb);
  m->StateDirty = s.DirtyMarks != 0;
  UdfReleaseAllocationMutex(context, vcb);
  return result;
}

// Whether the metadata-bitmap strategy holds changes not yet written.
BOOLEAN UdfMetadataBitmapDirty(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireAllocationMutex(context, vcb);
  const BOOLEAN dirty = vcb->SpaceManager->Metadata.DirtyMarks != 0;
  UdfReleaseAllocationMutex(context, vcb);
  return dirty;
}
