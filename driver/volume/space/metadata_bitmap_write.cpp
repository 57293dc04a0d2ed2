// The metadata-bitmap strategy's write-back: the Metadata Bitmap File's
// descriptor where it was read (embedded in its entry, or its own blocks),
// then the changed regions of the physical partition's space bitmap. The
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

// The blocks to write, in the disc's sense (1 for free): the entry with the
// descriptor in it, or the descriptor's own blocks. Under the allocation
// mutex.
void CopyForDisc(PVCB vcb, const MetadataBitmapState& s, UCHAR* out, ULONG outLength) {
  std::memset(out, 0, outLength);
  UCHAR* d = out + s.DataOffset;
  if (s.Embedded) std::memcpy(out, s.Entry, vcb->SectorSize);
  std::memcpy(d, s.Descriptor, s.DescriptorLength);
  const ULONG bytes = UDF_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBytes);
  for (ULONG i = 0; i < bytes; ++i) d[kHeaderBytes + i] = UCHAR(~d[kHeaderBytes + i]);
  Reseal(d, s.DescriptorLength);
  if (s.Embedded) Reseal(out, vcb->SectorSize);
}

NTSTATUS WriteBitmapFile(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  const ULONG blocks = s.Embedded ? 1 : (s.DescriptorLength + vcb->SectorSize - 1) >> vcb->SectorShift;
  const ULONG length = blocks << vcb->SectorShift;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, length, kCopyTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePool(copy); });

  UdfAcquireAllocationMutex(context, vcb);
  const bool dirty = s.DirtyMarks & UDF_METADATA_DIRTY_BITMAP;
  if (dirty) {
    CopyForDisc(vcb, s, copy, length);
    s.DirtyMarks &= ~ULONG(UDF_METADATA_DIRTY_BITMAP);
  }
  UdfReleaseAllocationMutex(context, vcb);
  if (!dirty) return STATUS_SUCCESS;

  PFCB fcb = vcb->MetadataBitmapFcb;
  UdfAcquireFcbMutex(context, fcb);
  NtFinally releaseFcb([&](bool) { UdfReleaseFcbMutex(context, fcb); });
  UdfAcquireMetadataMutex(context, vcb);
  NTSTATUS status = STATUS_SUCCESS;
  {
    NtFinally releaseMetadata([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    status = UdfWriteAllocationBlocks(context, vcb, s.DataBlock, copy, blocks);
  }
  if (NT_SUCCESS(status) && s.Embedded) {
    // The entry as written is the one the next write-back starts from.
    UdfAcquireAllocationMutex(context, vcb);
    std::memcpy(s.Entry, copy, vcb->SectorSize);
    UdfReleaseAllocationMutex(context, vcb);
  }
  if (!NT_SUCCESS(status)) {
    UdfAcquireAllocationMutex(context, vcb);
    s.DirtyMarks |= UDF_METADATA_DIRTY_BITMAP;
    UdfReleaseAllocationMutex(context, vcb);
  }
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
    result = WriteBitmapFile(context, vcb);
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
