// A data file's allocation descriptors written from its extent map into its
// entry, and into continuation blocks (Allocation Extent Descriptors) when
// the entry has no room for them all. The entry itself is written by the
// File Entry write-back.
#include <cstring>

#include "entry_fields.h"
#include "udf_space.h"

namespace udf_writers {

namespace {

constexpr ULONG kBlockTag = TAG("UdfA");
constexpr ULONG kAedHeader = sizeof(udf::AllocationExtentDescriptor);

}  // namespace

// The continuation blocks the entry's present descriptors lead through.
void CollectContinuations(PIRP_CONTEXT context, PVCB vcb, UCHAR* entry, USHORT partition, OldContinuations* old) {
  old->Count = 0;
  if (AllocationType(entry) > udf::ICB_ALLOC_LONG || AdLength(entry) == 0) return;
  IcbContext icb{};
  icb.Vcb = vcb;
  icb.EntryKind = udf::TagIdentifierOf(entry);
  icb.Entry.Data = entry;
  icb.Entry.Partition = partition;
  AllocationWalk walk;
  ULONG seen = 0;
  for (NTSTATUS status = UdfBeginAdWalk(context, &walk, &icb);; status = UdfNextAd(context, &walk)) {
    if (walk.Continuations != seen && icb.Walk.Data && old->Count < kMaxOldContinuations) {
      seen = walk.Continuations;
      old->Blocks[old->Count++] = udf::LbAddr{icb.Walk.Block, icb.Walk.Partition};
    }
    if (!NT_SUCCESS(status)) break;
  }
  UdfUnpinView(context, &icb.Walk);  // the entry's view is the record's own: not released here
}

namespace {

// Where the descriptors go: the entry's area, then each continuation block.
class DescriptorWriter {
 public:
  DescriptorWriter(PIRP_CONTEXT context, PVCB vcb, UCHAR* entry, bool isLong, CachedImages* images, UdfTakenRuns* taken)
      : context_(context), vcb_(vcb), images_(images), taken_(taken), entry_(entry), isLong_(isLong), size_(isLong ? sizeof(udf::LongAd) : sizeof(udf::ShortAd)),
        blockSize_(vcb->SectorSize), area_(entry), start_(AreaStart(entry)), offset_(start_) {
    std::memset(entry + start_, 0, blockSize_ - start_);
  }
  ~DescriptorWriter() {
    if (block_) ExFreePoolWithTag(block_, kBlockTag);
  }

  NTSTATUS Add(ULONG lengthAndType, ULONG position, USHORT reference) {
    if (offset_ + 2 * size_ > blockSize_) {
      NTSTATUS status = Continue();
      if (!NT_SUCCESS(status)) return status;
    }
    Put(lengthAndType, position, reference);
    return STATUS_SUCCESS;
  }

  // The last area closed; the entry's own is sealed by the caller.
  NTSTATUS Finish() { return Close(); }

 private:
  void Put(ULONG lengthAndType, ULONG position, USHORT reference) {
    if (isLong_) {
      udf::LongAd ad{};
      ad.ExtentLength = lengthAndType;
      ad.ExtentLocation = udf::LbAddr{position, reference};
      udf::StoreRecord(area_ + offset_, ad);
    } else {
      udf::StoreRecord(area_ + offset_, udf::ShortAd{lengthAndType, position});
    }
    offset_ += size_;
  }

  // A new continuation block, named by a pointer descriptor in the area it
  // continues, which is then closed.
  NTSTATUS Continue() {
    const udf::LbAddr next = UdfAllocateDescriptorBlocks(context_, vcb_, 1);
    if (next.LogicalBlockNumber == UDF_NO_BLOCK) return STATUS_DISK_FULL;
    taken_->Add(context_, vcb_, next, 1);
    if (!isLong_ && next.PartitionReferenceNumber != partition_) return STATUS_DISK_FULL;  // short ones cannot name it
    Put(udf::EXTENT_NEXT << udf::EXTENT_TYPE_SHIFT | blockSize_, next.LogicalBlockNumber, next.PartitionReferenceNumber);
    NTSTATUS status = Close();
    if (!NT_SUCCESS(status)) return status;
    if (!block_) block_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, blockSize_, kBlockTag));
    if (!block_) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block_, 0, blockSize_);
    UDF_SET_FIELD(block_, DescriptorTag, TagIdentifier, USHORT(udf::TAG_AED));
    UDF_SET_FIELD(block_, DescriptorTag, DescriptorVersion, UDF_FIELD(entry_, DescriptorTag, DescriptorVersion));
    UDF_SET_FIELD(block_, DescriptorTag, TagLocation, next.LogicalBlockNumber);
    area_ = block_;
    blockAt_ = next;
    start_ = offset_ = kAedHeader;
    return STATUS_SUCCESS;
  }

  NTSTATUS Close() {
    const ULONG length = offset_ - start_;
    if (area_ == entry_) {
      UDF_ENTRY_SET(entry_, LengthOfAllocationDescriptors, length);
      return STATUS_SUCCESS;
    }
    UDF_SET_FIELD(block_, AllocationExtentDescriptor, LengthOfAllocationDescriptors, length);
    SealDescriptor(block_, offset_ - sizeof(udf::DescriptorTag));
    return WriteMetadataBlocks(context_, vcb_, blockAt_.PartitionReferenceNumber, blockAt_.LogicalBlockNumber, block_, 1,
                               images_);
  }

 public:
  USHORT partition_ = 0;  // of the entry: what short descriptors address

 private:
  PIRP_CONTEXT context_;
  PVCB vcb_;
  CachedImages* images_;
  UdfTakenRuns* taken_;
  UCHAR* entry_;
  bool isLong_;
  ULONG size_;
  ULONG blockSize_;
  UCHAR* area_;
  ULONG start_;
  ULONG offset_;
  UCHAR* block_ = nullptr;
  udf::LbAddr blockAt_{};
};

NTSTATUS WriteUnderMutex(PIRP_CONTEXT context, PFCB fcb, UCHAR* entry, OldContinuations* old, CachedImages* images,
                         UdfTakenRuns* taken) {
  PVCB vcb = fcb->Vcb;
  const ULONG blockSize = vcb->SectorSize;
  const ULONGLONG size = ULONGLONG(fcb->Header.FileSize.QuadPart);
  const USHORT entryPartition = static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF);
  const PPARTITION_TABLE table = vcb->PartitionTable;
  if (!table) return STATUS_DISK_CORRUPT_ERROR;
  const USHORT dataPartition = table->PhysicalReference;
  const PartitionEntry& data = table->Entries[dataPartition];
  ULONG type = AllocationType(entry);

  // The record decides where the data lies: an entry that still says
  // "embedded" over a map with blocks in it (a new file's first writes) is
  // described by that map.
  const bool inBlocks = !(fcb->FcbState & FCB_STATE_EMBEDDED_DATA) && (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) &&
                        FsRtlNumberOfRunsInLargeMcb(&fcb->ExtentMcb) != 0;
  if (type == udf::ICB_ALLOC_EMBEDDED) {
    if (!inBlocks && AreaStart(entry) + size <= blockSize) {
      // The data stays in the entry, where the data writes put it.
      std::memset(entry + AreaStart(entry) + size, 0, size_t(blockSize - AreaStart(entry) - size));
      UDF_ENTRY_SET(entry, LengthOfAllocationDescriptors, ULONG(size));
      UDF_ENTRY_SET(entry, LogicalBlocksRecorded, ULONGLONG(0));
      UdfSetFeLength(context, entry, size);
      return STATUS_SUCCESS;
    }
    // Grown out of the entry: its extent map must hold data blocks now, not
    // the entry's own block.
    if (fcb->FcbState & FCB_STATE_EMBEDDED_DATA) return STATUS_INVALID_DEVICE_STATE;
    type = udf::ICB_ALLOC_LONG;
  } else if (type != udf::ICB_ALLOC_SHORT && type != udf::ICB_ALLOC_LONG) {
    return STATUS_INVALID_PARAMETER;
  }
  // Short descriptors address the entry's partition: only where the data
  // lies there too.
  if (type == udf::ICB_ALLOC_SHORT && entryPartition != dataPartition) type = udf::ICB_ALLOC_LONG;
  if (size && !(fcb->FcbState & FCB_STATE_MCB_INITIALIZED)) return STATUS_INVALID_DEVICE_STATE;

  CollectContinuations(context, vcb, entry, entryPartition, old);
  UdfSetAllocationType(context, entry, type);
  DescriptorWriter writer(context, vcb, entry, type == udf::ICB_ALLOC_LONG, images, taken);
  writer.partition_ = entryPartition;
  ULONGLONG remaining = size;
  ULONGLONG fileBlock = 0;
  ULONGLONG recorded = 0;
  while (remaining) {
    LONGLONG lbn = -1, count = 0;
    if (!FsRtlLookupLargeMcbEntry(&fcb->ExtentMcb, LONGLONG(fileBlock), &lbn, &count, nullptr, nullptr, nullptr)) {
      lbn = -1;  // the unmapped rest of the file
      count = LONGLONG((remaining + blockSize - 1) / blockSize);
    }
    ULONGLONG bytes = ULONGLONG(count) * blockSize;
    if (bytes > udf::MAX_WRITTEN_EXTENT) bytes = udf::MAX_WRITTEN_EXTENT;
    if (bytes > remaining) bytes = remaining;
    const ULONGLONG blocks = (bytes + blockSize - 1) / blockSize;
    ULONG lengthAndType, position = 0;
    if (lbn == -1) {
      lengthAndType = ULONG(bytes) | udf::EXTENT_NOT_ALLOCATED << udf::EXTENT_TYPE_SHIFT;
    } else {
      // A run outside the data partition cannot be described: refused, never
      // shifted onto other blocks.
      if (ULONGLONG(lbn) < data.Start || ULONGLONG(lbn) - data.Start + blocks > data.Length)
        return STATUS_FILE_CORRUPT_ERROR;
      lengthAndType = ULONG(bytes);
      position = ULONG(lbn - data.Start);
      recorded += blocks;
    }
    NTSTATUS status = writer.Add(lengthAndType, position, dataPartition);
    if (!NT_SUCCESS(status)) return status;
    remaining -= bytes;
    fileBlock += blocks;
  }
  NTSTATUS status = writer.Finish();
  if (!NT_SUCCESS(status)) return status;
  UDF_ENTRY_SET(entry, LogicalBlocksRecorded, recorded);
  UdfSetFeLength(context, entry, size - remaining);  // seals the entry
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WriteAllocationDescriptors(PIRP_CONTEXT context, PFCB fcb, OldContinuations* old) {
  PVCB vcb = fcb->Vcb;
  UCHAR* entry = nullptr;
  NTSTATUS status = LoadCheckedEntry(context, fcb, &entry, STATUS_FILE_CORRUPT_ERROR);
  if (!NT_SUCCESS(status)) return status;
  // Built in a copy: a failure half way leaves the record's entry as it was.
  const ULONG blockSize = vcb->SectorSize;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, blockSize, kBlockTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePoolWithTag(copy, kBlockTag); });
  std::memcpy(copy, entry, blockSize);
  CachedImages images;
  UdfTakenRuns taken;
  bool kept = false;
  NtFinally giveBack([&](bool unwinding) {
    if (!kept) taken.GiveBack(context, vcb, unwinding);
  });
  UdfAcquireMetadataMutex(context, vcb);
  {
    NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    // The map is described now: what it took since the last write-back is
    // named by the entry staged next, no longer fresh. Under the mutex the
    // non-cached writes change the map under.
    PVOID fresh = UdfTakeFreshRuns(context, fcb);
    bool described = false;
    NtFinally settle([&](bool) { UdfFreshRunsDescribed(context, fcb, fresh, described); });
    status = WriteUnderMutex(context, fcb, copy, old, &images, &taken);
    described = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status)) status = images.Apply(context, vcb);
  if (NT_SUCCESS(status)) {
    std::memcpy(entry, copy, blockSize);
    kept = true;
  }
  return status;
}

void FreeOldContinuations(PIRP_CONTEXT context, PVCB vcb, const OldContinuations& old) {
  for (ULONG i = 0; i < old.Count; ++i) UdfFreeBlockAfterFlush(context, vcb, old.Blocks[i]);
}

}  // namespace udf_writers

NTSTATUS UdfWriteAllocationDescriptors(PIRP_CONTEXT context, PFCB fcb) {
  udf_writers::OldContinuations old;
  NTSTATUS status = udf_writers::WriteAllocationDescriptors(context, fcb, &old);
  if (NT_SUCCESS(status)) udf_writers::FreeOldContinuations(context, fcb->Vcb, old);
  return status;
}
