// The space-bitmap strategy: the partition's Unallocated Space Bitmap read
// whole at mount and kept in memory with set meaning allocated (the disc
// has 1 for free), and one dirty bit per packet's worth of the descriptor
// for the write-back (space_bitmap_write.cpp). Every operation but the
// write-back runs under the allocation mutex.
#include <algorithm>
#include <cstring>

#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kBitmapTag = TAG("UdfC");
constexpr ULONG kHeaderBytes = sizeof(udf::SpaceBitmapDescriptor);
constexpr ULONG kSearchAhead = 500;

SpaceBitmapState& State(PVCB vcb) { return vcb->SpaceManager->Bitmap; }

bool ReadOnly(PVCB vcb) { return vcb->VcbState & VCB_STATE_READ_ONLY; }

void MarkRegionsDirty(SpaceBitmapState& s, ULONG bit, ULONG count) {
  const ULONGLONG bitsPerRegion = ULONGLONG(s.RegionBytes) * 8;
  const ULONGLONG first = (ULONGLONG(bit) + kHeaderBytes * 8) / bitsPerRegion;
  const ULONGLONG last = (ULONGLONG(bit) + count - 1 + kHeaderBytes * 8) / bitsPerRegion;
  for (ULONGLONG r = first; r <= last && r < s.DirtyRegions.SizeOfBitMap; ++r) RtlSetBits(&s.DirtyRegions, ULONG(r), 1);
}

bool InBitmap(const SpaceBitmapState& s, ULONG bit, ULONG count) {
  return count && bit < s.Bitmap.SizeOfBitMap && count <= s.Bitmap.SizeOfBitMap - bit;
}

ULONG LongestRunStart(SpaceBitmapState& s) {
  ULONG start = 0;
  RtlFindLongestRunClear(&s.Bitmap, &start);
  return start;
}

ULONG FindFree(PIRP_CONTEXT, PVCB vcb, USHORT reference, ULONG count, ULONG) {
  if (ReadOnly(vcb) || reference != 0 || count == 0) return UDF_NO_BLOCK;
  SpaceBitmapState& s = State(vcb);
  const ULONG size = s.Bitmap.SizeOfBitMap;
  if (count > size) return UDF_NO_BLOCK;
  if (ULONGLONG(s.SearchHint) + kSearchAhead >= size) {
    s.SearchHint = LongestRunStart(s);
    if (ULONGLONG(s.SearchHint) + kSearchAhead >= size) s.SearchHint = 0;
  }
  // Next to blocks allocated and not yet written, so that new data fills
  // the packets they began.
  const ULONG pending = UdfFirstPendingBlock(vcb);
  if (s.SearchHint != 0 && pending != UDF_NO_BLOCK && pending >= s.PartitionStart && pending - s.PartitionStart < size) {
    ULONG d = RtlFindClearBits(&s.Bitmap, count, pending - s.PartitionStart);
    if (d != UDF_NO_BLOCK) {
      s.SearchHint = std::max(s.SearchHint, d + count);
      return d;
    }
  }
  ULONG d = RtlFindClearBits(&s.Bitmap, count, s.SearchHint);
  if (d == UDF_NO_BLOCK && s.SearchHint != 0) {
    s.SearchHint = LongestRunStart(s);
    d = RtlFindClearBits(&s.Bitmap, count, s.SearchHint);
  }
  if (d != UDF_NO_BLOCK) s.SearchHint = d + count;
  return d;
}

void MarkAllocated(PIRP_CONTEXT, PVCB vcb, udf::LbAddr start, ULONG count) {
  SpaceBitmapState& s = State(vcb);
  const ULONG bit = start.LogicalBlockNumber;
  if (!InBitmap(s, bit, count)) return;
  RtlSetBits(&s.Bitmap, bit, count);
  UdfAddPendingRun(vcb, s.PartitionStart + bit, count);
  MarkRegionsDirty(s, bit, count);
}

// Frees only what is allocated: a run freed twice, or reaching past the
// bitmap, must not make the free count larger than the free blocks.
ULONG MarkFree(PIRP_CONTEXT, PVCB vcb, udf::LbAddr start, ULONG count) {
  SpaceBitmapState& s = State(vcb);
  const ULONG bit = start.LogicalBlockNumber;
  if (!InBitmap(s, bit, count)) return 0;
  ULONG freed = 0;
  for (ULONG i = 0; i < count; ++i) freed += RtlCheckBit(&s.Bitmap, bit + i) ? 1 : 0;
  RtlClearBits(&s.Bitmap, bit, count);
  MarkRegionsDirty(s, bit, count);
  vcb->SpaceManager->FreeBlocks += freed;
  return freed;
}

udf::LbAddr AllocateOne(PIRP_CONTEXT context, PVCB vcb) {
  const USHORT reference = vcb->PartitionTable->PhysicalReference;
  ULONG block = FindFree(context, vcb, reference, 1, 0);
  if (block != UDF_NO_BLOCK) MarkAllocated(context, vcb, udf::LbAddr{block, reference}, 1);
  return udf::LbAddr{block, reference};
}

ULONG CountFree(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  return reference == 0 ? RtlNumberOfClearBits(&State(vcb).Bitmap) : 0;
}

// The partition's blocks, as the descriptor counts them: the integrity
// descriptor's size table holds the partition's size, whatever part of it
// this driver hands out.
ULONG PartitionSize(PIRP_CONTEXT, PVCB vcb, USHORT reference) {
  if (reference != 0) return 0;
  return udf::LoadAt<ULONG>(State(vcb).Descriptor, offsetof(udf::SpaceBitmapDescriptor, NumberOfBits));
}

ULONG FindFirstRun(PIRP_CONTEXT, PVCB vcb, USHORT reference, PULONG start) {
  if (reference != 0) return 0;
  return RtlFindFirstRunClear(&State(vcb).Bitmap, start);
}

ULONG Relocate(PIRP_CONTEXT, PVCB, udf::LbAddr block) { return block.LogicalBlockNumber; }

// Every bit of the descriptor, also those past the part handed out (the
// last blocks before the recorded end): set means in use.
ULONG DescriptorBits(const SpaceBitmapState& s) {
  return s.Descriptor ? udf::LoadAt<ULONG>(s.Descriptor, offsetof(udf::SpaceBitmapDescriptor, NumberOfBits)) : 0;
}
bool InUse(const SpaceBitmapState& s, ULONG bit) { return (s.Descriptor[kHeaderBytes + bit / 8] >> (bit % 8)) & 1; }

ULONG FirstFree(PIRP_CONTEXT, PVCB vcb, udf::LbAddr start, ULONG count) {
  const SpaceBitmapState& s = State(vcb);
  const ULONG bits = DescriptorBits(s), first = start.LogicalBlockNumber;
  for (ULONG i = 0; i < count && first < bits && i < bits - first; ++i)
    if (!InUse(s, first + i)) return first + i;
  return UDF_NO_BLOCK;
}

// Marks blocks something on the disc already holds in use (not pending:
// nothing is to be written to them); those the strategy hands out leave
// the free count.
ULONG Claim(PIRP_CONTEXT, PVCB vcb, udf::LbAddr start, ULONG count) {
  SpaceBitmapState& s = State(vcb);
  const ULONG bits = DescriptorBits(s), first = start.LogicalBlockNumber;
  ULONG claimed = 0, visible = 0;
  for (ULONG i = 0; i < count && first < bits && i < bits - first; ++i) {
    const ULONG bit = first + i;
    if (InUse(s, bit)) continue;
    s.Descriptor[kHeaderBytes + bit / 8] |= UCHAR(1u << (bit % 8));
    MarkRegionsDirty(s, bit, 1);
    ++claimed;
    if (bit < s.Bitmap.SizeOfBitMap) ++visible;
  }
  PSPACE_MANAGER m = vcb->SpaceManager;
  m->FreeBlocks = m->FreeBlocks > visible ? m->FreeBlocks - visible : 0;
  return claimed;
}

ULONG FilterUnrecorded(PIRP_CONTEXT, PVCB vcb, udf::LbAddr block, ULONG count, ULONG mask) {
  if (ReadOnly(vcb)) return mask;
  SpaceBitmapState& s = State(vcb);
  for (ULONG i = 0; i < count && i < 32; ++i) {
    ULONG b = block.LogicalBlockNumber + i;
    if (b < s.Bitmap.SizeOfBitMap && !RtlCheckBit(&s.Bitmap, b)) mask &= ~(1u << i);
  }
  return mask;
}

void Teardown(PIRP_CONTEXT, PVCB vcb) {
  SpaceBitmapState& s = State(vcb);
  if (s.Descriptor) ExFreePool(s.Descriptor);
  if (s.DirtyRegions.Buffer) ExFreePool(s.DirtyRegions.Buffer);
  s = SpaceBitmapState{};
}

// The descriptor as the partition needs it: one bit per block of the
// partition, the bytes that hold them, all inside the recorded extent,
// which lies inside the partition. Anything else is refused: the volume
// could only be corrupted by writing from it. On a volume cut during a
// change (`cut`) a tag that fails its checksum or CRC was cut while it was
// rewritten (*torn): its bits are what the cut left, the mount's walk of
// the tree claims what the tree uses, and the tag is made anew.
NTSTATUS CheckDescriptor(PIRP_CONTEXT context, const UCHAR* d, ULONG length, ULONG location, ULONG partitionBlocks,
                         bool cut, bool* torn) {
  *torn = false;
  if (!UdfCheckDescriptorTag(context, d, udf::TAG_SBD, length, location)) {
    if (!cut || udf::LoadAt<USHORT>(d, 0) != udf::TAG_SBD ||
        udf::LoadAt<ULONG>(d, offsetof(udf::DescriptorTag, TagLocation)) != location)
      return STATUS_DISK_CORRUPT_ERROR;
    *torn = true;
  }
  const ULONG bits = udf::LoadAt<ULONG>(d, offsetof(udf::SpaceBitmapDescriptor, NumberOfBits));
  const ULONG bytes = udf::LoadAt<ULONG>(d, offsetof(udf::SpaceBitmapDescriptor, NumberOfBytes));
  if (bits != partitionBlocks) return STATUS_DISK_CORRUPT_ERROR;
  if (bytes != (ULONGLONG(bits) + 7) / 8) return STATUS_DISK_CORRUPT_ERROR;
  if (ULONGLONG(bytes) + kHeaderBytes > length) return STATUS_DISK_CORRUPT_ERROR;
  return STATUS_SUCCESS;
}

}  // namespace

ULONG UdfSpaceBitmapHiddenFree(PVCB vcb) {
  const SpaceBitmapState& s = State(vcb);
  if (!s.Descriptor) return 0;
  const ULONG bits = udf::LoadAt<ULONG>(s.Descriptor, offsetof(udf::SpaceBitmapDescriptor, NumberOfBits));
  ULONG free = 0;
  for (ULONG b = s.Bitmap.SizeOfBitMap; b < bits; ++b) free += (s.Descriptor[kHeaderBytes + b / 8] >> (b % 8)) & 1 ? 0 : 1;
  return free;
}

NTSTATUS UdfLoadSpaceBitmap(PIRP_CONTEXT context, PVCB vcb, BOOLEAN cutAtRecordedEnd) {
  SpaceBitmapState& s = vcb->SpaceManager->Bitmap;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry& p = t->Entries[t->PhysicalReference];
  const ULONG length = vcb->SpaceSetExtent[0] & 0x3FFFFFFF;
  const ULONG position = vcb->SpaceSetExtent[1];
  const ULONG blocks = (length + vcb->SectorSize - 1) >> vcb->SectorShift;
  if (!(vcb->VcbState & VCB_STATE_SPACE_BITMAP) || length == 0 || position >= p.Length || blocks > p.Length - position)
    return STATUS_DISK_CORRUPT_ERROR;
  ULONG packet = vcb->DriveContext ? vcb->DriveContext->PacketSize : 1;
  if (packet == 0 || packet == MAXULONG || packet > 256) packet = 1;

  s = SpaceBitmapState{};
  s.PartitionStart = p.Start;
  s.DescriptorLength = length;
  s.BufferLength = blocks << vcb->SectorShift;
  s.RegionBytes = packet << vcb->SectorShift;
  s.Descriptor = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, s.BufferLength, kBitmapTag));
  if (!s.Descriptor) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(s.Descriptor, 0, s.BufferLength);
  auto fail = [&](NTSTATUS status) {
    Teardown(context, vcb);
    return status;
  };
  NTSTATUS status = UdfReadPhysicalBlocks(vcb, p.Start + position, blocks, s.Descriptor);
  if (!NT_SUCCESS(status)) return fail(status);
  bool torn = false;
  status = CheckDescriptor(context, s.Descriptor, length, position, p.Length, vcb->IntegrityLeftOpen, &torn);
  if (!NT_SUCCESS(status)) return fail(status);

  const ULONG bits = udf::LoadAt<ULONG>(s.Descriptor, offsetof(udf::SpaceBitmapDescriptor, NumberOfBits));
  const ULONG bytes = udf::LoadAt<ULONG>(s.Descriptor, offsetof(udf::SpaceBitmapDescriptor, NumberOfBytes));
  for (ULONG i = 0; i < bytes; ++i) s.Descriptor[kHeaderBytes + i] = UCHAR(~s.Descriptor[kHeaderBytes + i]);
  // The last blocks before the recorded end are never handed out.
  ULONG size = bits;
  const ULONGLONG last = vcb->LastRecordedBlock;
  if (cutAtRecordedEnd && ULONGLONG(p.Start) + bits + UDF_RECORDED_END_MARGIN > last)
    size = last > ULONGLONG(p.Start) + UDF_RECORDED_END_MARGIN ? ULONG(last - p.Start - UDF_RECORDED_END_MARGIN) : 0;
  RtlInitializeBitMap(&s.Bitmap, reinterpret_cast<PULONG>(s.Descriptor + kHeaderBytes), size);
  s.SearchHint = LongestRunStart(s);

  const ULONG regions = (blocks + packet - 1) / packet;
  const ULONG dirtyBytes = (regions + 31) / 32 * 4;
  auto* dirty = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, dirtyBytes, kBitmapTag));
  if (!dirty) return fail(STATUS_INSUFFICIENT_RESOURCES);
  RtlInitializeBitMap(&s.DirtyRegions, dirty, regions);
  std::memset(dirty, 0, dirtyBytes);
  // A torn tag is sealed anew with the first write of the bitmap.
  if (torn) RtlSetBits(&s.DirtyRegions, 0, 1);
  return STATUS_SUCCESS;
}

void UdfFreeSpaceBitmap(PIRP_CONTEXT context, PVCB vcb) { Teardown(context, vcb); }

void UdfSpaceBitmapReserve(PVCB vcb, ULONG block, ULONG count) {
  SpaceBitmapState& s = State(vcb);
  if (!InBitmap(s, block, count)) return;
  RtlSetBits(&s.Bitmap, block, count);
  MarkRegionsDirty(s, block, count);
}

ULONG UdfSpaceBitmapFindFree(PIRP_CONTEXT context, PVCB vcb, ULONG count) { return FindFree(context, vcb, 0, count, 0); }

void UdfSpaceBitmapMarkAllocated(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count) {
  MarkAllocated(context, vcb, udf::LbAddr{block, 0}, count);
}

ULONG UdfSpaceBitmapMarkFree(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count) {
  return MarkFree(context, vcb, udf::LbAddr{block, 0}, count);
}

ULONG UdfSpaceBitmapFirstFree(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count) {
  return FirstFree(context, vcb, udf::LbAddr{block, 0}, count);
}

ULONG UdfSpaceBitmapClaim(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count) {
  return Claim(context, vcb, udf::LbAddr{block, 0}, count);
}

ULONG UdfSpaceBitmapFilter(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count, ULONG mask) {
  return FilterUnrecorded(context, vcb, udf::LbAddr{block, 0}, count, mask);
}

NTSTATUS UdfInitSpaceBitmap(PIRP_CONTEXT context, PVCB vcb) {
  NTSTATUS status = UdfLoadSpaceBitmap(context, vcb, TRUE);
  if (!NT_SUCCESS(status)) return status;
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
  ops.WriteBack = UdfWriteSpaceBitmap;
  ops.FindFree = FindFree;
  ops.FirstFree = FirstFree;
  ops.Claim = Claim;
  return STATUS_SUCCESS;
}
