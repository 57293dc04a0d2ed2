// The volume label: set-volume-information has put the new label into the
// volume parameter block; it is written into the File Set Descriptor's
// logical volume identifier, and the descriptor's block through the packet
// write cache (on a virtual partition the block moves and the table
// follows; with the metadata mirror in use the mirror's copy too).
#include <algorithm>
#include <cstddef>

#include "udf/record_readers.h"
#include "udf_fields.h"
#include "udf_media.h"
#include "udf_mount.h"
#include "udf_space.h"
#include "udf_writers.h"

namespace {

constexpr ULONG kBlockTag = TAG("Udfv");
constexpr ULONG kFsdTag = TAG("Udfx");  // the File Set Descriptor read by UdfReadFsd
constexpr ULONG kFsdBytes = sizeof(udf::FileSetDescriptor);
// The longest volume descriptor sequence read (as the mount reads it).
constexpr ULONG kMaxSequenceBlocks = 256;
constexpr ULONG kIdentifierBytes = sizeof udf::FileSetDescriptor::LogicalVolumeIdentifier;

struct Buffers {
  UCHAR* Fsd = nullptr;
  UCHAR* Block = nullptr;
  ~Buffers() {
    if (Fsd) ExFreePoolWithTag(Fsd, kFsdTag);
    if (Block) ExFreePoolWithTag(Block, kBlockTag);
  }
};

// The descriptor with the label, read under the volume mutex.
NTSTATUS Relabel(PIRP_CONTEXT context, PVCB vcb, Buffers* b) {
  UdfAcquireVcbMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseVcbMutex(context, vcb); });
  NTSTATUS status = UdfReadFsd(context, vcb, &b->Fsd);
  if (!NT_SUCCESS(status) || !b->Fsd) return STATUS_WRONG_VOLUME;
  PVPB vpb = vcb->Vpb;
  UNICODE_STRING label{vpb->VolumeLabelLength, vpb->VolumeLabelLength, vpb->VolumeLabel};
  UdfWriteDstring16(&label, kIdentifierBytes,
                    b->Fsd + offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier));
  UdfSetDescriptorCrc(b->Fsd);
  UdfSetTagChecksum(b->Fsd);
  return STATUS_SUCCESS;
}

NTSTATUS WriteAt(PIRP_CONTEXT context, PVCB vcb, ULONG physical, UCHAR* block) {
  PVCB previous = context->Vcb;
  context->Vcb = vcb;
  NTSTATUS status = UdfWriteBlocks(context, block, ULONGLONG(physical) << vcb->SectorShift, vcb->SectorSize);
  context->Vcb = previous;
  return status;
}

// The descriptor's block written (and its mirror's), under the metadata mutex.
NTSTATUS WriteDescriptor(PIRP_CONTEXT context, PVCB vcb, Buffers* b) {
  udf::LongAd ad;
  std::memcpy(&ad, vcb->FileSetLocation, sizeof ad);
  // The descriptor in force lies where its tag says (its sequence may hold
  // several), in the File Set's partition.
  const udf::LbAddr at{udf::TagLocationOf(b->Fsd), ad.ExtentLocation.PartitionReferenceNumber};
  b->Block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kBlockTag));
  if (!b->Block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(b->Block, 0, vcb->SectorSize);
  std::memcpy(b->Block, b->Fsd, kFsdBytes);

  UdfAcquireMetadataMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
  if (UdfSpaceAdjust(context, vcb, at) == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  ULONG physical = MAXULONG;
  if (!UdfMapLogicalBlock(context, vcb, at.PartitionReferenceNumber, at.LogicalBlockNumber, 1, &physical) ||
      physical == MAXULONG)
    return STATUS_SUCCESS;
  NTSTATUS status = WriteAt(context, vcb, physical, b->Block);
  ULONG mirror = MAXULONG;
  if (NT_SUCCESS(status) && (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) &&
      UdfMapLogicalBlockMirror(context, vcb, at.PartitionReferenceNumber, at.LogicalBlockNumber, 1, &mirror, TRUE) &&
      mirror != MAXULONG && mirror != physical)
    WriteAt(context, vcb, mirror, b->Block);
  return status;
}

// The logical volume identifier of every Logical Volume Descriptor and of
// the logical volume information of every Implementation Use Volume
// Descriptor of the main and the reserve sequence: the File Set
// Descriptor's must be the same.
// Only where blocks are rewritten in place: on a virtual partition the
// sequences lie in the recorded area.
NTSTATUS RelabelSequences(PIRP_CONTEXT context, PVCB vcb, PCUNICODE_STRING label) {
  if (vcb->SpaceManager->Type == UdfSpaceVirtual) return STATUS_SUCCESS;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kBlockTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally release([&](bool) { ExFreePoolWithTag(block, kBlockTag); });
  // The anchor where the mount found one (the volume's state is left alone).
  bool found = false;
  for (ULONG where : {vcb->LastSessionStart + 256, vcb->LastSessionStart + 512, vcb->LastRecordedBlock - 256,
                      vcb->LastRecordedBlock}) {
    found = NT_SUCCESS(UdfReadPhysicalBlocks(vcb, where, 1, block)) &&
            UdfCheckDescriptorTag(context, block, udf::TAG_ANCHOR, sizeof(udf::AnchorVolumeDescriptorPointer), where);
    if (found) break;
  }
  if (!found) return STATUS_DISK_CORRUPT_ERROR;
  const auto* anchor = reinterpret_cast<const udf::AnchorVolumeDescriptorPointer*>(block);
  const udf::ExtentAd sequences[] = {anchor->MainVolumeDescriptorSequenceExtent,
                                     anchor->ReserveVolumeDescriptorSequenceExtent};
  NTSTATUS status = STATUS_SUCCESS;
  for (const udf::ExtentAd& extent : sequences) {
    const ULONG count = std::min<ULONG>(extent.Length / vcb->SectorSize, kMaxSequenceBlocks);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
      const ULONG location = extent.Location + i;
      if (!NT_SUCCESS(UdfReadPhysicalBlocks(vcb, location, 1, block))) break;
      const USHORT id = udf::TagIdentifierOf(block);
      const ULONG size = std::min<ULONG>(UDF_FIELD(block, DescriptorTag, DescriptorCrcLength) + 16u, vcb->SectorSize);
      if (id == udf::TAG_TD || !UdfCheckDescriptorTag(context, block, id, size, location)) break;
      ULONG field = 0;
      if (id == udf::TAG_LVD && size >= sizeof(udf::LogicalVolumeDescriptor))
        field = offsetof(udf::LogicalVolumeDescriptor, LogicalVolumeIdentifier);
      else if (id == udf::TAG_IUVD && size >= sizeof(udf::ImplementationUseVolumeDescriptor))
        field = offsetof(udf::ImplementationUseVolumeDescriptor, Lvi.LogicalVolumeIdentifier);
      if (!field) continue;
      UdfWriteDstring16(label, kIdentifierBytes, block + field);
      UdfSetDescriptorCrc(block);
      UdfSetTagChecksum(block);
      status = WriteAt(context, vcb, location, block);
    }
  }
  return status;
}

}  // namespace

NTSTATUS UdfWriteVolumeLabel(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || (vcb->VcbState & VCB_STATE_READ_ONLY)) return STATUS_MEDIA_WRITE_PROTECTED;
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (drive && (drive->DriveFlags & UDF_DRIVE_SESSION_EMPTY)) {
    NTSTATUS status = UdfPrepareNewSession(context, vcb);
    if (!NT_SUCCESS(status)) return status;
  }
  Buffers b;
  NTSTATUS status = Relabel(context, vcb, &b);
  if (!NT_SUCCESS(status)) return status;
  UdfAcquireAllocationMutex(context, vcb);
  const bool full = m->FreeBlocks == 0;
  UdfReleaseAllocationMutex(context, vcb);
  if (full) {
    UdfSpaceGoReadOnly(context, vcb);
    return STATUS_WRONG_VOLUME;
  }
  status = WriteDescriptor(context, vcb, &b);
  if (!NT_SUCCESS(status)) return status;
  PVPB vpb = vcb->Vpb;
  UNICODE_STRING label{vpb->VolumeLabelLength, vpb->VolumeLabelLength, vpb->VolumeLabel};
  UdfAcquireMetadataMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
  return RelabelSequences(context, vcb, &label);
}
