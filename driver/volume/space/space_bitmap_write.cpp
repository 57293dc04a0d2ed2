// The space bitmap's write-back: each packet's worth of the descriptor that
// changed, copied under the allocation mutex (allocations go on meanwhile)
// and written in the disc's sense (1 for free). A region whose write fails
// stays dirty for the next write-back, and the first failure is reported.
#include <algorithm>
#include <cstring>

#include "udf/record_readers.h"
#include "udf_packets.h"
#include "udf_space.h"

namespace {

constexpr ULONG kRegionTag = TAG("UdfL");
constexpr ULONG kHeaderBytes = sizeof(udf::SpaceBitmapDescriptor);
constexpr ULONG kTagBytes = sizeof(udf::DescriptorTag);

ULONG BitmapBytes(const SpaceBitmapState& s) {
  return udf::LoadAt<ULONG>(s.Descriptor, offsetof(udf::SpaceBitmapDescriptor, NumberOfBytes));
}

// Copies region `r` of the descriptor into `out` as the disc holds it: the
// header as it is, the bitmap inverted. Returns the bytes copied.
ULONG CopyRegion(const SpaceBitmapState& s, ULONG r, UCHAR* out) {
  const ULONG from = r * s.RegionBytes;
  const ULONG length = std::min(s.RegionBytes, s.DescriptorLength - from);
  std::memset(out, 0, s.RegionBytes);
  std::memcpy(out, s.Descriptor + from, length);
  const ULONG bitmapEnd = kHeaderBytes + BitmapBytes(s);
  for (ULONG i = std::max(from, kHeaderBytes); i < std::min(from + length, bitmapEnd); ++i) out[i - from] = UCHAR(~out[i - from]);
  return length;
}

// The tag's CRC covers the first bitmap bytes: when those changed, the CRC
// and checksum are made anew over the disc's form, and the header's region
// is written too.
NTSTATUS ResealWhenCovered(SpaceBitmapState& s) {
  const ULONG covered = kTagBytes + UDF_FIELD(s.Descriptor, DescriptorTag, DescriptorCrcLength);
  const ULONG lastRegion = (covered - 1) / s.RegionBytes;
  bool changed = false;
  for (ULONG r = 0; r <= lastRegion && r < s.DirtyRegions.SizeOfBitMap; ++r) changed |= RtlCheckBit(&s.DirtyRegions, r);
  if (!changed) return STATUS_SUCCESS;
  auto* disc = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, covered, kRegionTag));
  if (!disc) return STATUS_INSUFFICIENT_RESOURCES;
  const ULONG bitmapEnd = kHeaderBytes + BitmapBytes(s);
  for (ULONG k = 0; k < covered; ++k)
    disc[k] = k >= kHeaderBytes && k < bitmapEnd ? UCHAR(~s.Descriptor[k]) : s.Descriptor[k];
  UDF_SET_FIELD(disc, DescriptorTag, DescriptorCrc, UdfCrc16(disc + kTagBytes, covered - kTagBytes));
  UdfSetTagChecksum(disc);
  std::memcpy(s.Descriptor, disc, kTagBytes);
  RtlSetBits(&s.DirtyRegions, 0, 1);
  ExFreePool(disc);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfWriteAllocationBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG physical, PVOID buffer, ULONG count) {
  // Through the packet write cache once the volume has one, so that these
  // blocks reach the drive in the order of everything staged before them.
  if (!vcb->PacketCache) return UdfWritePhysicalBlocks(context, vcb, physical, count, buffer);
  PVCB previous = context->Vcb;
  context->Vcb = vcb;
  NTSTATUS status = UdfWriteBlocks(context, buffer, ULONGLONG(physical) << vcb->SectorShift, count << vcb->SectorShift);
  context->Vcb = previous;
  return status;
}

NTSTATUS UdfWriteSpaceBitmap(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  SpaceBitmapState& s = m->Bitmap;
  PFCB fcb = vcb->VatFcb;
  if (!s.Descriptor || !fcb) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG blocks = (s.DescriptorLength + vcb->SectorSize - 1) >> vcb->SectorShift;
  const ULONG packet = s.RegionBytes >> vcb->SectorShift;

  UdfAcquireVcbMutex(context, vcb);
  NtFinally releaseVcb([&](bool) { UdfReleaseVcbMutex(context, vcb); });
  UdfAcquireFcbMutex(context, fcb);
  NtFinally releaseFcb([&](bool) { UdfReleaseFcbMutex(context, fcb); });

  PPARTITION_TABLE t = vcb->PartitionTable;
  ULONG destination = UDF_NO_BLOCK;
  if (UdfMapLogicalBlock(context, vcb, t->PhysicalReference, vcb->SpaceSetExtent[1], blocks, &destination) < blocks ||
      destination == UDF_NO_BLOCK)
    return STATUS_FILE_CORRUPT_ERROR;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, s.RegionBytes, kRegionTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePool(copy); });

  UdfAcquireAllocationMutex(context, vcb);
  NTSTATUS result = ResealWhenCovered(s);
  if (NT_SUCCESS(result)) m->StateDirty = FALSE;
  const ULONG regions = s.DirtyRegions.SizeOfBitMap;
  UdfReleaseAllocationMutex(context, vcb);
  if (!NT_SUCCESS(result)) return result;
  for (ULONG r = 0; r < regions; ++r) {
    ULONG length = 0;
    UdfAcquireAllocationMutex(context, vcb);
    if (RtlCheckBit(&s.DirtyRegions, r)) {
      length = CopyRegion(s, r, copy);
      RtlClearBits(&s.DirtyRegions, r, 1);
    }
    UdfReleaseAllocationMutex(context, vcb);
    if (length == 0) continue;
    UdfAcquireMetadataMutex(context, vcb);
    NTSTATUS status = STATUS_SUCCESS;
    {
      NtFinally releaseMetadata([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
      status = UdfWriteAllocationBlocks(context, vcb, destination + r * packet, copy,
                                        (length + vcb->SectorSize - 1) >> vcb->SectorShift);
    }
    if (!NT_SUCCESS(status)) {
      // Kept for the next write-back, which writes the region as it is then.
      UdfAcquireAllocationMutex(context, vcb);
      RtlSetBits(&s.DirtyRegions, r, 1);
      m->StateDirty = TRUE;
      UdfReleaseAllocationMutex(context, vcb);
      if (NT_SUCCESS(result)) result = status;
    }
  }
  return result;
}
