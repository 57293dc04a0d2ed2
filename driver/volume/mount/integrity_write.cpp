// The integrity descriptor in force: checked at mount before a volume may
// be written, and rewritten by the allocation write-back with the volume's
// counts and free space, marked open: from the first change after the mount
// a disc cut before the volume's last write-back says so, and a checker
// knows to look (the mount then takes it read-only). A write-back of
// everything marks it closed again.
#include <cstddef>

#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "udf_mount.h"

namespace {

constexpr ULONG kBufferTag = TAG("Udfx");
constexpr ULONG kHeaderBytes = sizeof(udf::LogicalVolumeIntegrityDescriptor);

// The descriptor's size as its counts give it, or 0 when it does not fit the block.
ULONG DescriptorSize(PVCB vcb, const UCHAR* block) {
  ULONGLONG size = kHeaderBytes + 8ull * UDF_FIELD(block, LogicalVolumeIntegrityDescriptor, NumberOfPartitions) +
                   UDF_FIELD(block, LogicalVolumeIntegrityDescriptor, LengthOfImplementationUse);
  return size > vcb->SectorSize ? 0 : static_cast<ULONG>(size);
}

// Reads the descriptor in force (through the packet cache, which may hold a
// newer copy) into `block` and checks its tag over its whole size.
NTSTATUS ReadDescriptor(PIRP_CONTEXT context, PVCB vcb, UCHAR* block, PULONG size) {
  if (vcb->IntegrityBlock == MAXULONG || !vcb->DriveContext) return STATUS_DISK_CORRUPT_ERROR;
  NTSTATUS status = UdfReadBlocks(context, vcb->DriveContext, vcb->IntegrityBlock, block, 1, TRUE);
  if (!NT_SUCCESS(status)) return status;
  *size = DescriptorSize(vcb, block);
  if (*size == 0) return STATUS_DISK_CORRUPT_ERROR;
  if (UdfCheckDescriptorTag(context, block, udf::TAG_LVID, *size, vcb->IntegrityBlock)) return STATUS_SUCCESS;
  // One the mount found cut inside its block is written whole again: its
  // fixed fields are what every version holds, the others are rewritten.
  const bool torn = vcb->IntegrityTorn && udf::LoadAt<USHORT>(block, 0) == udf::TAG_LVID &&
                    udf::LoadAt<ULONG>(block, offsetof(udf::DescriptorTag, TagLocation)) == vcb->IntegrityBlock;
  return torn ? STATUS_SUCCESS : STATUS_DISK_CORRUPT_ERROR;
}

ULONG TableEntry(const UCHAR* block, ULONG index) { return udf::LoadAt<ULONG>(block, kHeaderBytes + 4 * index); }

class Buffer {
 public:
  explicit Buffer(PVCB vcb) : data_(static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kBufferTag))) {}
  ~Buffer() {
    if (data_) ExFreePoolWithTag(data_, kBufferTag);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  UCHAR* Data() const { return data_; }

 private:
  UCHAR* data_;
};

}  // namespace

NTSTATUS UdfCheckIntegrityForWrite(PIRP_CONTEXT context, PVCB vcb) {
  Buffer block(vcb);
  if (!block.Data()) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG size = 0;
  NTSTATUS status = ReadDescriptor(context, vcb, block.Data(), &size);
  if (!NT_SUCCESS(status)) return status;
  // One entry in each table per partition of the volume, and counts that
  // fit the partitions: the write-back rewrites the tables from the space
  // manager, which would be wrong for any other shape.
  PPARTITION_TABLE t = vcb->PartitionTable;
  const ULONG n = UDF_FIELD(block.Data(), LogicalVolumeIntegrityDescriptor, NumberOfPartitions);
  if (!t || n != t->EntryCount) return STATUS_DISK_CORRUPT_ERROR;
  // A torn one's free space is rewritten from the space manager.
  for (ULONG i = 0; i < n && !vcb->IntegrityTorn; ++i) {
    const ULONG free = TableEntry(block.Data(), i), total = TableEntry(block.Data(), n + i);
    if (total != MAXULONG && t->Entries[i].Length && total > t->Entries[i].Length) return STATUS_DISK_CORRUPT_ERROR;
    if (free != MAXULONG && total != MAXULONG && free > total) return STATUS_DISK_CORRUPT_ERROR;
  }
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS WriteDescriptor(PIRP_CONTEXT context, PVCB vcb, ULONG integrityType) {
  // Only media written in place carry a rewritable descriptor; where none
  // is written, the volume counts as marked as asked (nothing waits for it).
  const BOOLEAN open = integrityType == udf::INTEGRITY_OPEN;
  if (!UdfLvidRewritable(vcb)) {
    vcb->IntegrityOpen = open;
    return STATUS_SUCCESS;
  }
  Buffer block(vcb);
  if (!block.Data()) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG size = 0;
  NTSTATUS status = ReadDescriptor(context, vcb, block.Data(), &size);
  // A descriptor that is not what the mount found is left alone.
  if (status == STATUS_DISK_CORRUPT_ERROR) {
    vcb->IntegrityOpen = open;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) return status;
  UCHAR* d = block.Data();

  // The time kept is the one written, in a timestamp's precision, so that a
  // verify that reads the descriptor again finds the same.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  UCHAR* stamp = d + offsetof(udf::LogicalVolumeIntegrityDescriptor, RecordingDateAndTime);
  UdfMakeTimestamp(context, now, stamp);
  UdfTimestampToNt(context, stamp, &vcb->IntegrityTime);
  UDF_SET_FIELD(d, LogicalVolumeIntegrityDescriptor, NextUniqueId, vcb->VolumeUniqueId);
  UDF_SET_FIELD(d, LogicalVolumeIntegrityDescriptor, IntegrityType, integrityType);
  const ULONG n = UDF_FIELD(d, LogicalVolumeIntegrityDescriptor, NumberOfPartitions);
  const ULONG use = kHeaderBytes + 8 * n;
  if (UDF_FIELD(d, LogicalVolumeIntegrityDescriptor, LengthOfImplementationUse) >=
      offsetof(udf::LvidImplementationUse, MinimumUdfReadRevision)) {
    udf::StoreAt<ULONG>(d, use + offsetof(udf::LvidImplementationUse, NumberOfFiles), vcb->FileCount);
    udf::StoreAt<ULONG>(d, use + offsetof(udf::LvidImplementationUse, NumberOfDirectories), vcb->DirectoryCount);
  }
  for (ULONG i = 0; i < n; ++i) {
    udf::StoreAt<ULONG>(d, kHeaderBytes + 4 * i, UdfCountLvidFree(context, vcb, static_cast<USHORT>(i)));
    // A virtual or metadata partition's size entry keeps what the format
    // recorded there (none): its blocks are counted in the physical one's.
    // So does a physical one whose size the space manager does not give (a
    // volume being taken down after its manager went): the entry holds the
    // partition's size, and all ones is no size.
    const PPARTITION_TABLE t = vcb->PartitionTable;
    if (t && i < t->EntryCount && t->Entries[i].Kind != PartitionPhysical) continue;
    const ULONG partitionSize = UdfPartitionSize(context, vcb, static_cast<USHORT>(i));
    if (partitionSize != UDF_NO_BLOCK) udf::StoreAt<ULONG>(d, kHeaderBytes + 4 * (n + i), partitionSize);
  }
  UDF_SET_FIELD(d, DescriptorTag, DescriptorCrcLength, static_cast<USHORT>(size - sizeof(udf::DescriptorTag)));
  UdfSetDescriptorCrc(d);
  UdfSetTagChecksum(d);

  PVCB previous = context->Vcb;
  context->Vcb = vcb;
  status = UdfWriteBlocks(context, d, ULONGLONG(vcb->IntegrityBlock) << vcb->SectorShift, vcb->SectorSize);
  context->Vcb = previous;
  if (NT_SUCCESS(status)) {
    UdfNoteIntegrityRecorded(vcb, TRUE);
    vcb->IntegrityOpen = open;
    vcb->IntegrityTorn = FALSE;
  }
  return status;
}

}  // namespace

BOOLEAN UdfLvidRewritable(PVCB vcb) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  return drive && (drive->DriveFlags & (UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_PSEUDO_OVERWRITE));
}

NTSTATUS UdfWriteLvid(PIRP_CONTEXT context, PVCB vcb) { return WriteDescriptor(context, vcb, udf::INTEGRITY_OPEN); }

NTSTATUS UdfCloseLvid(PIRP_CONTEXT context, PVCB vcb) {
  if (!vcb->IntegrityOpen) return STATUS_SUCCESS;
  const NTSTATUS status = WriteDescriptor(context, vcb, udf::INTEGRITY_CLOSE);
  // The next change marks the disc open again before it reaches it.
  if (!vcb->IntegrityOpen) vcb->IntegrityOpenOnDisc = FALSE;
  return status;
}

void UdfNoteIntegrityRecorded(PVCB vcb, BOOLEAN keepPrevious) {
  const IntegrityRecord now{vcb->VolumeUniqueId, vcb->IntegrityTime, vcb->FileCount, vcb->DirectoryCount};
  vcb->IntegrityRecorded[1] = keepPrevious ? vcb->IntegrityRecorded[0] : now;
  vcb->IntegrityRecorded[0] = now;
}
