// The metadata extent-list strategy, for volumes with a metadata partition
// on BD-R recorded in pseudo-overwrite: no bitmaps, every track a range
// that fills from its next writable address. Tracks that hold the metadata
// file (or its mirror) serve the metadata partition, the others the
// physical partition; nothing is freed. The mirror is kept in step with the
// metadata file by zero blocks staged through the packet cache, in the
// order of everything staged before them. Every operation but the
// write-back runs under the allocation mutex.
#include <algorithm>
#include <cstring>

#include "drive/disc_info.h"
#include "udf_space.h"

namespace {

constexpr ULONG kListTag = TAG("UdfD");
constexpr ULONG kZeroTag = TAG("UdfE");
constexpr ULONG kPadPiece = 32;
constexpr int kDiscInfoTries = 10;

MetadataExtentState& State(PVCB vcb) { return vcb->SpaceManager->Extents; }
bool ReadOnly(PVCB vcb) { return vcb->VcbState & VCB_STATE_READ_ONLY; }
bool Mirrored(PVCB vcb) { return (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) && !State(vcb).MirrorDropped; }
bool IsMetadata(PVCB vcb, USHORT reference) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  return reference < t->EntryCount && t->Entries[reference].Kind == PartitionMetadata;
}
ULONG Room(const ExtentRange& r) { return r.End - r.NextWritable; }

ExtentList& ListFor(PVCB vcb, USHORT reference) {
  return IsMetadata(vcb, reference) ? State(vcb).Metadata : State(vcb).Data;
}

bool Append(ExtentList& list, const ExtentRange& r) { return UdfInsertExtentRange(list, list.Count, r); }

void SortByStart(ExtentList& list) {
  std::sort(list.Ranges, list.Ranges + list.Count, [](const ExtentRange& a, const ExtentRange& b) { return a.Start < b.Start; });
}

// The range of `list` that holds metadata block `block`.
ExtentRange* Holding(ExtentList& list, ULONG block) {
  for (ULONG i = 0; i < list.Count; ++i)
    if (block >= list.Ranges[i].Start && block < list.Ranges[i].End) return &list.Ranges[i];
  return nullptr;
}

// ---- Building the lists from the tracks ----------------------------------------------------

struct Track {
  ULONG Start, Size, NextWritable, Free;
  bool NextWritableValid;
};

NTSTATUS ReadTrack(PDRIVE_CONTEXT drive, ULONG number, Track* t) {
  TrackInfo info;
  NTSTATUS status = UdfReadTrackInfo(drive, 1, number, info.Data);
  if (!NT_SUCCESS(status)) return status;
  *t = Track{info.StartAddress(), info.TrackSize(), info.NextWritableAddress(), info.FreeBlocks(), info.NextWritableValid()};
  return STATUS_SUCCESS;
}

NTSTATUS LastTrack(PDRIVE_CONTEXT drive, ULONG* last) {
  DiscInfo disc;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int tries = 0; tries < kDiscInfoTries; ++tries) {
    if (tries) UdfPauseHalfSecond();
    status = UdfReadDiscInfo(drive, disc.Data);
    if (NT_SUCCESS(status)) break;
  }
  *last = disc.LastTrackInLastSession();
  return status;
}

// The pieces of the metadata file (or mirror) map inside the track, as
// ranges in metadata blocks. Returns the number of pieces, or -1 when the
// list is full.
int AddPieces(PLARGE_MCB map, const Track& t, ExtentList& list) {
  int pieces = 0;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  const LONGLONG end = LONGLONG(t.Start) + t.Size;
  for (ULONG i = 0; map && FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1 || lbn + count <= LONGLONG(t.Start) || lbn >= end) continue;
    const LONGLONG from = std::max<LONGLONG>(lbn, t.Start);
    const ULONG length = static_cast<ULONG>(std::min(lbn + count, end) - from);
    ExtentRange r{};
    r.Start = static_cast<ULONG>(vbn + (from - lbn));
    r.PhysicalStart = static_cast<ULONG>(from);
    r.End = r.Start + length;
    r.NextWritable = r.End;
    if (t.NextWritableValid)
      r.NextWritable = r.Start + static_cast<ULONG>(std::clamp<LONGLONG>(LONGLONG(t.NextWritable) - from, 0, length));
    r.AllocationPoint = r.NextWritable;
    if (!Append(list, r)) return -1;
    ++pieces;
  }
  return pieces;
}

ULONG Blocks(const ExtentList& list) {
  ULONG n = 0;
  for (ULONG i = 0; i < list.Count; ++i) n += list.Ranges[i].End - list.Ranges[i].Start;
  return n;
}

void FreeList(ExtentList& list) {
  if (list.Ranges) ExFreePool(list.Ranges);
  list = ExtentList{};
}

NTSTATUS NewList(ExtentList& list, ULONG capacity) {
  list.Ranges = static_cast<ExtentRange*>(ExAllocatePoolWithTag(PagedPool, sizeof(ExtentRange) * capacity, kListTag));
  if (!list.Ranges) return STATUS_INSUFFICIENT_RESOURCES;
  list.Capacity = capacity;
  list.Count = 0;
  return STATUS_SUCCESS;
}

NTSTATUS BuildLists(PVCB vcb) {
  MetadataExtentState& s = State(vcb);
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  ULONG last = 0;
  NTSTATUS status = LastTrack(drive, &last);
  if (!NT_SUCCESS(status)) return status;
  if (last == 0 || last > 0xFFFF) return STATUS_DISK_CORRUPT_ERROR;
  // Every track may give the metadata file and its mirror a piece each
  // (no more runs than their maps hold), or be a data range.
  const ULONG metadataRuns = t->MetadataMap ? FsRtlNumberOfRunsInLargeMcb(t->MetadataMap) : 0;
  const ULONG mirrorRuns = t->MirrorMap ? FsRtlNumberOfRunsInLargeMcb(t->MirrorMap) : 0;
  for (auto [list, capacity] : {std::pair{&s.Data, last}, std::pair{&s.Metadata, metadataRuns + last},
                                std::pair{&s.Mirror, mirrorRuns + last}}) {
    status = NewList(*list, capacity + 1);
    if (!NT_SUCCESS(status)) return status;
  }
  for (ULONG number = 1; number <= last; ++number) {
    Track track;
    status = ReadTrack(drive, number, &track);
    if (!NT_SUCCESS(status)) return status;
    if (ULONGLONG(track.Start) + track.Size <= p.Start) continue;
    int pieces = AddPieces(t->MetadataMap, track, s.Metadata);
    if (pieces == 0 && Mirrored(vcb)) pieces = AddPieces(t->MirrorMap, track, s.Mirror);
    if (pieces < 0) return STATUS_DISK_CORRUPT_ERROR;
    if (pieces > 0) continue;
    // A data track, inside the partition.
    const ULONGLONG partitionEnd = ULONGLONG(p.Start) + p.Length;
    const ULONG from = std::max(track.Start, p.Start);
    if (from >= partitionEnd) continue;
    ExtentRange r{};
    r.PhysicalStart = from;
    r.Start = from - p.Start;
    ULONGLONG end = ULONGLONG(track.Start) + track.Size;
    ULONGLONG next = end;
    if (track.NextWritableValid) {
      next = std::clamp<ULONGLONG>(track.NextWritable, from, end);
      end = std::min<ULONGLONG>(end, next + track.Free);
    }
    end = std::min(end, partitionEnd);
    next = std::min(next, end);
    r.NextWritable = r.AllocationPoint = static_cast<ULONG>(next - p.Start);
    r.End = static_cast<ULONG>(end - p.Start);
    if (!Append(s.Data, r)) return STATUS_DISK_CORRUPT_ERROR;
  }
  SortByStart(s.Metadata);
  SortByStart(s.Mirror);
  // Every block of the metadata file (and of the mirror) must lie in a
  // track: a block none holds would never be told apart from free space.
  const ULONG blocks = ULONG(std::min<ULONGLONG>(ULONGLONG(vcb->MetadataFileFcb->Header.FileSize.QuadPart) >> vcb->SectorShift,
                                                 MAXULONG));
  if (Blocks(s.Metadata) != blocks) return STATUS_DISK_CORRUPT_ERROR;
  if (Mirrored(vcb) && Blocks(s.Mirror) != blocks) return STATUS_DISK_CORRUPT_ERROR;
  return STATUS_SUCCESS;
}

// ---- The mirror kept in step ---------------------------------------------------------------

// Zero blocks from the lagging range's next writable block up to the other's,
// staged through the packet cache (or written, on a volume without one).
NTSTATUS Pad(PIRP_CONTEXT context, PVCB vcb, ExtentRange& lagging, ULONG to, const UCHAR* zeros) {
  const ULONG difference = to - lagging.NextWritable;
  ULONG physical = lagging.PhysicalStart + (lagging.NextWritable - lagging.Start);
  UdfAddPendingRun(vcb, physical, difference);
  for (ULONG done = 0; done < difference;) {
    const ULONG n = std::min(kPadPiece, difference - done);
    NTSTATUS status = UdfWriteAllocationBlocks(context, vcb, physical + done, const_cast<UCHAR*>(zeros), n);
    if (!NT_SUCCESS(status)) return status;
    done += n;
  }
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (m->FreeBlocks > difference) m->FreeBlocks -= difference;
  lagging.NextWritable = lagging.AllocationPoint = to;
  return STATUS_SUCCESS;
}

NTSTATUS SyncMirrorTracks(PIRP_CONTEXT context, PVCB vcb) {
  MetadataExtentState& s = State(vcb);
  if (s.Metadata.Count != s.Mirror.Count) return STATUS_DISK_CORRUPT_ERROR;
  UCHAR* zeros = nullptr;
  NtFinally freeZeros([&](bool) {
    if (zeros) ExFreePool(zeros);
  });
  bool padded = false;
  for (ULONG i = 0; i < s.Metadata.Count; ++i) {
    ExtentRange& a = s.Metadata.Ranges[i];
    ExtentRange& b = s.Mirror.Ranges[i];
    if (a.Start != b.Start || a.End != b.End) return STATUS_DISK_CORRUPT_ERROR;
    if (a.NextWritable == b.NextWritable) continue;
    if (!zeros) {
      zeros = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kPadPiece << vcb->SectorShift, kZeroTag));
      if (!zeros) return STATUS_INSUFFICIENT_RESOURCES;
      std::memset(zeros, 0, kPadPiece << vcb->SectorShift);
    }
    ExtentRange& lagging = a.NextWritable < b.NextWritable ? a : b;
    NTSTATUS status = Pad(context, vcb, lagging, std::max(a.NextWritable, b.NextWritable), zeros);
    if (!NT_SUCCESS(status)) return status;
    padded = true;
  }
  // Blocks written straight to the drive reach its next writable address
  // only once its cache is synchronised; the packet cache does that itself.
  if (padded && !(vcb->PacketCache && (vcb->VcbState & VCB_STATE_PACKET_CACHE_MADE)))
    return UdfSynchronizeCache(vcb->DriveContext);
  return STATUS_SUCCESS;
}

// A mirror that cannot be kept in step is dropped; the volume goes on with
// the metadata file alone. The volume's state follows once the allocation
// mutex is let go (UdfSettleDroppedMirror): the volume mutex comes first.
void SyncOrDropMirror(PIRP_CONTEXT context, PVCB vcb) {
  if (!Mirrored(vcb) || NT_SUCCESS(SyncMirrorTracks(context, vcb))) return;
  FreeList(State(vcb).Mirror);
  State(vcb).MirrorDropped = TRUE;
}

// ---- Operations --------------------------------------------------------------------------

ULONG FindFree(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG count, ULONG) {
  if (ReadOnly(vcb) || count == 0) return UDF_NO_BLOCK;
  // A run never spans two ranges: what lies between them (another track,
  // or the metadata file's) is not the file's to write.
  ExtentList& list = ListFor(vcb, reference);
  for (ULONG i = 0; i < list.Count; ++i)
    if (Room(list.Ranges[i]) >= count) return list.Ranges[i].NextWritable;
  // The metadata file's tracks are full: a track more, once.
  if (!IsMetadata(vcb, reference) || !NT_SUCCESS(UdfAddMetadataTrack(context, vcb))) return UDF_NO_BLOCK;
  for (ULONG i = 0; i < list.Count; ++i)
    if (Room(list.Ranges[i]) >= count) return list.Ranges[i].NextWritable;
  return UDF_NO_BLOCK;
}

ULONG FindFirstRun(PIRP_CONTEXT context, PVCB vcb, USHORT reference, PULONG start) {
  ExtentList& list = ListFor(vcb, reference);
  if (IsMetadata(vcb, reference) && !ReadOnly(vcb)) {
    bool room = false;
    for (ULONG i = 0; i < list.Count && !room; ++i) room = Room(list.Ranges[i]) != 0;
    if (!room) UdfAddMetadataTrack(context, vcb);
  }
  for (ULONG i = 0; i < list.Count; ++i)
    if (Room(list.Ranges[i])) {
      *start = list.Ranges[i].NextWritable;
      return Room(list.Ranges[i]);
    }
  return 0;
}

// Advances the range that holds the run, and its mirror's, to the run's end.
void MarkAllocated(PIRP_CONTEXT, PVCB vcb, udf::LbAddr start, ULONG count) {
  const ULONG block = start.LogicalBlockNumber;
  const bool metadata = IsMetadata(vcb, start.PartitionReferenceNumber);
  ExtentList& list = ListFor(vcb, start.PartitionReferenceNumber);
  ExtentRange* r = Holding(list, block);
  if (!r || count == 0 || count > r->End - block) return;
  auto take = [&](ExtentRange& range) {
    range.NextWritable = range.AllocationPoint = std::max(range.NextWritable, block + count);
    UdfAddPendingRun(vcb, range.PhysicalStart + (block - range.Start), count);
  };
  take(*r);
  if (metadata && Mirrored(vcb)) {
    ExtentRange* mirror = Holding(State(vcb).Mirror, block);
    if (mirror && count <= mirror->End - block) take(*mirror);
  }
}

udf::LbAddr AllocateOne(PIRP_CONTEXT context, PVCB vcb) {
  const USHORT reference = USHORT(vcb->PartitionTable->PhysicalReference + 1);
  ULONG block = FindFree(context, vcb, reference, 1, 0);
  if (block != UDF_NO_BLOCK) MarkAllocated(context, vcb, udf::LbAddr{block, reference}, 1);
  return udf::LbAddr{block, reference};
}

ULONG Sum(const ExtentList& list, bool room) {
  ULONG n = 0;
  for (ULONG i = 0; i < list.Count; ++i) n += room ? Room(list.Ranges[i]) : list.Ranges[i].End - list.Ranges[i].Start;
  return n;
}

ULONG CountFree(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  MetadataExtentState& s = State(vcb);
  if (!IsMetadata(vcb, reference)) return Sum(s.Data, true);
  return Sum(s.Metadata, true) + Sum(s.Mirror, true);
}

// The physical partition is all of its tracks, the metadata file's and the
// mirror's among them (the integrity descriptor's size table holds its
// length, as the format recorded it); the data ranges alone are less.
ULONG PartitionSize(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  MetadataExtentState& s = State(vcb);
  if (!IsMetadata(vcb, reference)) return vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference].Length;
  return Sum(s.Metadata, false) + Sum(s.Mirror, false);
}

// Clears the bits of blocks at or beyond the next writable block of the
// range of `list` whose device blocks hold `physical`.
ULONG FilterByDevice(ExtentList& list, ULONG physical, ULONG count, ULONG mask) {
  for (ULONG i = 0; i < list.Count; ++i) {
    const ExtentRange& r = list.Ranges[i];
    const ULONG length = r.End - r.Start;
    if (physical < r.PhysicalStart || physical - r.PhysicalStart >= length) continue;
    const ULONG next = r.PhysicalStart + (r.NextWritable - r.Start);
    const ULONG end = r.PhysicalStart + length;
    for (ULONG b = 0; b < count; ++b)
      if (physical + b >= next && physical + b < end) mask &= ~(1u << b);
    return mask;
  }
  return mask;
}

ULONG FilterUnrecorded(PIRP_CONTEXT, PVCB vcb, udf::LbAddr block, ULONG count, ULONG mask) {
  if (ReadOnly(vcb)) return mask;
  if (count > 32) count = 32;
  MetadataExtentState& s = State(vcb);
  const ULONG first = block.LogicalBlockNumber;
  for (ULONG i = 0; i < s.Data.Count; ++i) {
    const ExtentRange& r = s.Data.Ranges[i];
    if (first < r.Start || ULONGLONG(first) + count > r.End) continue;
    for (ULONG b = 0; b < count; ++b)
      if (first + b >= r.NextWritable) mask &= ~(1u << b);
    return mask;
  }
  const ULONG physical = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference].Start + first;
  const ULONG before = mask;
  mask = FilterByDevice(s.Metadata, physical, count, mask);
  if (mask == before && Mirrored(vcb)) mask = FilterByDevice(s.Mirror, physical, count, mask);
  return mask;
}

// The metadata file's and the mirror's entries change only when a track is
// added to them: then they are written again.
NTSTATUS WriteBack(PIRP_CONTEXT context, PVCB vcb) {
  NTSTATUS status;
  {
    UdfAcquireVcbMutex(context, vcb);
    NtFinally releaseVcb([&](bool) { UdfReleaseVcbMutex(context, vcb); });
    status = UdfWriteMetadataTrackEntries(context, vcb);
  }
  UdfAcquireAllocationMutex(context, vcb);
  vcb->SpaceManager->StateDirty = State(vcb).EntriesDirty;
  UdfReleaseAllocationMutex(context, vcb);
  return status;
}

// Moves every range up to the drive's next writable address of its track.
void CatchUp(ExtentList& list, const Track& t, ULONG partitionStart, bool data, ULONGLONG* skipped) {
  for (ULONG i = 0; i < list.Count; ++i) {
    ExtentRange& r = list.Ranges[i];
    const ULONG physical = data ? partitionStart + r.Start : r.PhysicalStart;
    const ULONG length = r.End - r.Start;
    if (physical < t.Start || ULONGLONG(physical) >= ULONGLONG(t.Start) + t.Size) continue;
    if (t.NextWritable <= physical) continue;
    const ULONG drive = r.Start + std::min(t.NextWritable - physical, length);
    if (drive <= r.NextWritable) continue;
    *skipped += drive - r.NextWritable;
    r.NextWritable = r.AllocationPoint = drive;
  }
}

NTSTATUS Refresh(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (ReadOnly(vcb)) {
    m->FreeBlocks = 0;
    return STATUS_SUCCESS;
  }
  MetadataExtentState& s = State(vcb);
  ULONG last = 0;
  NTSTATUS status = LastTrack(vcb->DriveContext, &last);
  if (!NT_SUCCESS(status)) return status;
  const ULONG partitionStart = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference].Start;
  ULONGLONG skipped = 0;
  for (ULONG number = 1; number <= last && number <= 0xFFFF; ++number) {
    Track t;
    if (!NT_SUCCESS(ReadTrack(vcb->DriveContext, number, &t)) || !t.NextWritableValid) continue;
    CatchUp(s.Data, t, partitionStart, true, &skipped);
    CatchUp(s.Metadata, t, partitionStart, false, &skipped);
    if (Mirrored(vcb)) CatchUp(s.Mirror, t, partitionStart, false, &skipped);
  }
  m->FreeBlocks = m->FreeBlocks > skipped ? m->FreeBlocks - skipped : 0;
  SyncOrDropMirror(context, vcb);
  return STATUS_SUCCESS;
}

void Teardown(PIRP_CONTEXT, PVCB vcb) {
  MetadataExtentState& s = State(vcb);
  FreeList(s.Data);
  FreeList(s.Metadata);
  FreeList(s.Mirror);
}

}  // namespace

NTSTATUS UdfInitMetadataExtents(PIRP_CONTEXT context, PVCB vcb) {
  if (ReadOnly(vcb)) return STATUS_SUCCESS;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry* meta = nullptr;
  for (USHORT i = 0; i < t->EntryCount && !meta; ++i)
    if (t->Entries[i].Kind == PartitionMetadata) meta = &t->Entries[i];
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  if (!meta || !vcb->DriveContext || !vcb->MetadataFileFcb || !t->MetadataMap) return STATUS_DISK_CORRUPT_ERROR;
  // Tracks are added to the metadata file in allocation units placed on
  // alignment units: neither may be 0 or larger than the partition.
  if (meta->AllocationUnitSize == 0 || meta->AllocationUnitSize > p.Length || meta->AlignmentUnitSize == 0 ||
      meta->AlignmentUnitSize > p.Length)
    return STATUS_DISK_CORRUPT_ERROR;
  MetadataExtentState& s = State(vcb);
  s = MetadataExtentState{};
  NTSTATUS status = BuildLists(vcb);
  if (!NT_SUCCESS(status)) {
    Teardown(context, vcb);
    return status;
  }
  SyncOrDropMirror(context, vcb);
  UdfSettleDroppedMirror(context, vcb);

  SpaceOperations& ops = vcb->SpaceManager->Ops;
  ops.Teardown = Teardown;
  ops.FilterUnrecorded = FilterUnrecorded;
  ops.AllocateOne = AllocateOne;
  ops.CountFree = CountFree;
  ops.PartitionSize = PartitionSize;
  ops.MarkAllocated = MarkAllocated;
  ops.FindFirstRun = FindFirstRun;
  ops.WriteBack = WriteBack;
  ops.Refresh = Refresh;
  ops.FindFree = FindFree;
  return STATUS_SUCCESS;
}

void UdfSettleDroppedMirror(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || m->Type != UdfSpaceMetadataExtents || !m->Extents.MirrorDropped) return;
  UdfAcquireVcbMutex(context, vcb);
  vcb->VcbState &= ~ULONG(VCB_STATE_MIRROR_IN_USE);
  UdfReleaseVcbMutex(context, vcb);
}
