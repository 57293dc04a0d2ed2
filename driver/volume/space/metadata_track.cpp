// A metadata track added on a BD-R recorded in pseudo-overwrite when the
// metadata file's tracks are full: a track reserved inside a data track
// (on an alignment unit, up to 16 allocation units) becomes the metadata
// file's next blocks, and with the mirror a track of the same size taken
// from the end of the last data track before the mirror's becomes the
// mirror's. The entries are rewritten at the next write-back.
#include <algorithm>
#include <cstring>

#include "drive/disc_info.h"
#include "udf_space.h"

namespace {

constexpr ULONG kListTag = TAG("UdfD");
constexpr ULONG kEntryTag = TAG("UdfL");
constexpr ULONG kUnitsPerTrack = 16;
constexpr int kTrackInfoTries = 5;

MetadataExtentState& State(PVCB vcb) { return vcb->SpaceManager->Extents; }

// The block after the last one a map maps (device blocks).
ULONG AfterLast(PLARGE_MCB map) {
  LONGLONG vbn = 0, lbn = 0, count = 0, end = 0;
  for (ULONG i = 0; map && FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) end = std::max(end, lbn + count);
  return ULONG(end);
}

// The track the drive now has at `at` must be exactly the one asked for.
NTSTATUS CheckTrack(PDRIVE_CONTEXT drive, ULONG at, ULONG size) {
  TrackInfo info;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int tries = 0; tries < kTrackInfoTries; ++tries) {
    if (tries) {
      UdfSynchronizeCache(drive);
      UdfPauseHalfSecond();
    }
    status = UdfReadTrackInfo(drive, 0, at, info.Data);
    if (NT_SUCCESS(status)) break;
  }
  if (!NT_SUCCESS(status)) return status;
  return info.StartAddress() == at && info.TrackSize() == size ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

// The data range `index` gives up [from, from + size) (partition-relative):
// removed, cut at either end, or split in two.
bool GiveUp(ExtentList& data, ULONG index, ULONG from, ULONG size) {
  ExtentRange r = data.Ranges[index];
  ExtentRange before = r, after = r;
  before.End = from;
  after.Start = after.NextWritable = after.AllocationPoint = from + size;
  after.PhysicalStart = r.PhysicalStart + (after.Start - r.Start);
  std::memmove(&data.Ranges[index], &data.Ranges[index + 1], sizeof(ExtentRange) * (data.Count - index - 1));
  data.Count--;
  ULONG at = index;
  if (before.End > before.Start && !UdfInsertExtentRange(data, at++, before)) return false;
  if (after.End > after.Start && !UdfInsertExtentRange(data, at, after)) return false;
  return true;
}


// The mirror's track: the last `size` blocks of the last data range before
// the mirror's last track, reserved. Returns its first block, or -1.
ULONG ReserveMirrorTrack(PVCB vcb, ULONG size, ULONG alignment) {
  MetadataExtentState& s = State(vcb);
  const ULONG m = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference].Start;
  ULONG lastMirror = 0;
  for (ULONG i = 0; i < s.Mirror.Count; ++i) lastMirror = std::max(lastMirror, s.Mirror.Ranges[i].PhysicalStart);
  for (ULONG i = s.Data.Count; i-- > 0;) {
    ExtentRange& r = s.Data.Ranges[i];
    if (r.PhysicalStart >= lastMirror) continue;
    const ULONG end = m + r.End;
    const ULONG at = (end - size) / alignment * alignment;
    if (r.End - r.NextWritable < size || at < m + r.NextWritable || at + size > end) return UDF_NO_BLOCK;
    if (!NT_SUCCESS(UdfReserveTrack(vcb->DriveContext, TRUE, at))) return UDF_NO_BLOCK;
    if (at + size != end && !NT_SUCCESS(UdfReserveTrack(vcb->DriveContext, TRUE, at + size))) return UDF_NO_BLOCK;
    if (!NT_SUCCESS(CheckTrack(vcb->DriveContext, at, size)) || !GiveUp(s.Data, i, at - m, size)) return UDF_NO_BLOCK;
    return at;
  }
  return UDF_NO_BLOCK;
}

}  // namespace

bool UdfInsertExtentRange(ExtentList& list, ULONG index, const ExtentRange& r) {
  if (index > list.Count) return false;
  if (list.Count == list.Capacity) {
    const ULONG capacity = list.Capacity * 2 + 4;
    auto* grown = static_cast<ExtentRange*>(ExAllocatePoolWithTag(PagedPool, sizeof(ExtentRange) * capacity, kListTag));
    if (!grown) return false;
    if (list.Count) std::memcpy(grown, list.Ranges, sizeof(ExtentRange) * list.Count);
    if (list.Ranges) ExFreePool(list.Ranges);
    list.Ranges = grown;
    list.Capacity = capacity;
  }
  std::memmove(&list.Ranges[index + 1], &list.Ranges[index], sizeof(ExtentRange) * (list.Count - index));
  list.Ranges[index] = r;
  list.Count++;
  return true;
}

NTSTATUS UdfAddMetadataTrack(PIRP_CONTEXT, PVCB vcb) {
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return STATUS_DISK_FULL;
  MetadataExtentState& s = State(vcb);
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry* meta = nullptr;
  for (USHORT i = 0; i < t->EntryCount && !meta; ++i)
    if (t->Entries[i].Kind == PartitionMetadata) meta = &t->Entries[i];
  if (!meta || !vcb->MetadataFileFcb || !t->MetadataMap || !vcb->DriveContext) return STATUS_DISK_FULL;
  const ULONG m = t->Entries[t->PhysicalReference].Start;
  const ULONG unit = meta->AllocationUnitSize, alignment = meta->AlignmentUnitSize;
  if (unit == 0 || alignment == 0) return STATUS_DISK_FULL;
  const bool mirrored = (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) && !s.MirrorDropped && t->MirrorMap;

  // The first data range at or after the metadata file's last block with an
  // allocation unit of room once its next writable block is aligned.
  const ULONG after = AfterLast(t->MetadataMap);
  const ULONG h = after > m ? after - m : 0;
  ULONG index = 0, a = 0, size = 0;
  for (; index < s.Data.Count; ++index) {
    const ExtentRange& r = s.Data.Ranges[index];
    if (r.End < h) continue;
    const ULONGLONG aligned = (ULONGLONG(m) + r.NextWritable + alignment - 1) / alignment * alignment;
    const ULONGLONG end = ULONGLONG(m) + r.End;
    if (aligned + unit > end) continue;
    a = ULONG(aligned);
    size = ULONG(std::min<ULONGLONG>(ULONGLONG(kUnitsPerTrack) * unit, (end - aligned) / unit * unit));
    break;
  }
  if (index == s.Data.Count || size == 0) return STATUS_DISK_FULL;
  const ExtentRange& r = s.Data.Ranges[index];
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  NTSTATUS status = STATUS_SUCCESS;
  if (a != m + r.Start) status = UdfReserveTrack(drive, TRUE, a);
  if (NT_SUCCESS(status) && a + size != m + r.End) status = UdfReserveTrack(drive, TRUE, a + size);
  if (NT_SUCCESS(status)) status = CheckTrack(drive, a, size);
  if (!NT_SUCCESS(status)) return status;
  if (!GiveUp(s.Data, index, a - m, size)) return STATUS_INSUFFICIENT_RESOURCES;

  // The new blocks follow the metadata file's last block.
  const ULONG fileEnd = ULONG(vcb->MetadataFileFcb->Header.FileSize.QuadPart >> vcb->SectorShift);
  const ExtentRange metadata{fileEnd, a, fileEnd, fileEnd, fileEnd + size};
  ULONG mirrorAt = UDF_NO_BLOCK;
  if (mirrored) {
    mirrorAt = ReserveMirrorTrack(vcb, size, alignment);
    // The metadata track stays reserved and out of the data ranges: its
    // blocks are lost, not handed out twice.
    if (mirrorAt == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  }
  if (!UdfInsertExtentRange(s.Metadata, s.Metadata.Count, metadata) ||
      (mirrored && !UdfInsertExtentRange(s.Mirror, s.Mirror.Count, ExtentRange{fileEnd, mirrorAt, fileEnd, fileEnd, fileEnd + size})))
    return STATUS_INSUFFICIENT_RESOURCES;
  UdfMcbSetRun(t->MetadataMap, fileEnd, a, size);
  UdfGrowMetadataFcb(vcb->MetadataFileFcb, fileEnd, a, size, vcb->SectorShift);
  if (mirrored) {
    UdfMcbSetRun(t->MirrorMap, fileEnd, mirrorAt, size);
    UdfGrowMetadataFcb(vcb->MetadataMirrorFcb, fileEnd, mirrorAt, size, vcb->SectorShift);
  }
  s.EntriesDirty = TRUE;
  vcb->SpaceManager->StateDirty = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS UdfWriteMetadataTrackEntries(PIRP_CONTEXT context, PVCB vcb) {
  MetadataExtentState& s = State(vcb);
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry* meta = nullptr;
  for (USHORT i = 0; i < t->EntryCount && !meta; ++i)
    if (t->Entries[i].Kind == PartitionMetadata) meta = &t->Entries[i];
  if (!meta) return STATUS_SUCCESS;
  const ULONG sector = vcb->SectorSize, m = t->Entries[t->PhysicalReference].Start;
  const bool mirrored = (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) && t->MirrorMap;
  // Without the duplicate flag the mirror's entry names the metadata file's
  // own extents: it is rewritten with them, or it would still end where the
  // file ended before it grew.
  const bool shared = !(meta->MetadataFlags & 1) && meta->MirrorFileLocation != MAXULONG &&
                      meta->MirrorFileLocation != meta->MetadataFileLocation;
  const bool second = mirrored || shared;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 2 * sector, kEntryTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePool(copy); });
  // The entries as the disc holds them: only their descriptors change.
  NTSTATUS status = UdfReadPhysicalBlocks(vcb, m + meta->MetadataFileLocation, 1, copy);
  if (NT_SUCCESS(status) && second) status = UdfReadPhysicalBlocks(vcb, m + meta->MirrorFileLocation, 1, copy + sector);
  if (!NT_SUCCESS(status)) return status;
  {
    UdfAcquireAllocationMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
    if (!s.EntriesDirty) return STATUS_SUCCESS;
    const ULONG blocks = ULONG(vcb->MetadataFileFcb->Header.FileSize.QuadPart >> vcb->SectorShift);
    if (!UdfBuildMetadataEntry(vcb, copy, t->MetadataMap, blocks) ||
        (second && !UdfBuildMetadataEntry(vcb, copy + sector, mirrored ? t->MirrorMap : t->MetadataMap, blocks)))
      return STATUS_DISK_FULL;
    s.EntriesDirty = FALSE;
  }
  {
    UdfAcquireMetadataMutex(context, vcb);
    NtFinally releaseMetadata([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    status = UdfWriteAllocationBlocks(context, vcb, m + meta->MetadataFileLocation, copy, 1);
    if (NT_SUCCESS(status) && second)
      status = UdfWriteAllocationBlocks(context, vcb, m + meta->MirrorFileLocation, copy + sector, 1);
  }
  if (!NT_SUCCESS(status)) {
    UdfAcquireAllocationMutex(context, vcb);
    s.EntriesDirty = TRUE;
    UdfReleaseAllocationMutex(context, vcb);
  }
  return status;
}
