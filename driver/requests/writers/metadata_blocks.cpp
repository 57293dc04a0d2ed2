// Metadata blocks written by the writers: entries, continuation blocks and
// directory streams, through the packet write cache, with the metadata
// mirror's copy and the metadata stream's cached image kept in step.
#include <cstddef>
#include <cstring>

#include "entry_fields.h"

namespace udf_writers {

// True only when the volume has a partition table, the reference indexes one of its entries, and
// that entry is a metadata partition. A missing table or an out-of-range reference gives false
// rather than indexing past the table.
bool IsMetadataReference(PVCB vcb, USHORT reference) {
  const PPARTITION_TABLE t = vcb->PartitionTable;
  return t && reference < t->EntryCount && t->Entries[reference].Kind == PartitionMetadata;
}

namespace {

constexpr ULONG kImageTag = TAG("UdfI");

}  // namespace

// One deferred block image: the link to the next image, the physical block it belongs to, and the
// block's bytes. Data is allocated past the header, offsetof(Image, Data) + blockSize bytes, so it
// holds a whole block.
struct CachedImages::Image {
  Image* Next;
  ULONG Physical;
  UCHAR Data[1];
};

// Walks the chain from first_, reading each link before its node is freed.
CachedImages::~CachedImages() {
  while (first_) {
    Image* next = first_->Next;
    ExFreePoolWithTag(first_, kImageTag);
    first_ = next;
  }
}

// Copies one block into a new node and appends it where last_ points; last_ then moves to the
// node's own link, so Apply visits images in write order. On allocation failure nothing is
// appended and the list is unchanged.
NTSTATUS CachedImages::Keep(ULONG physical, const UCHAR* image, ULONG blockSize) {
  auto* i = static_cast<Image*>(ExAllocatePoolWithTag(PagedPool, offsetof(Image, Data) + blockSize, kImageTag));
  if (!i) return STATUS_INSUFFICIENT_RESOURCES;
  i->Next = nullptr;
  i->Physical = physical;
  std::memcpy(i->Data, image, blockSize);
  *last_ = i;
  last_ = &i->Next;
  return STATUS_SUCCESS;
}

namespace {

// Replaces one physical block's copy in the packet cache map with the image just written.
NTSTATUS UpdateCache(PIRP_CONTEXT context, PVCB vcb, ULONG physical, const UCHAR* image) {
  NTSTATUS status = UdfUpdateCachedBlock(context, &vcb->PacketCacheMap, physical, image);
  return status == STATUS_INVALID_DEVICE_STATE ? STATUS_SUCCESS : status;  // no metadata stream: nothing cached
}

}  // namespace

// Every kept image is applied, even after one fails. result changes only while it is still a
// success, so the first failure is the status returned.
NTSTATUS CachedImages::Apply(PIRP_CONTEXT context, PVCB vcb) {
  NTSTATUS result = STATUS_SUCCESS;
  for (Image* i = first_; i; i = i->Next) {
    NTSTATUS status = UpdateCache(context, vcb, i->Physical, i->Data);
    if (NT_SUCCESS(result)) result = status;
  }
  return result;
}

namespace {

// Writes count blocks from logical block `block` of partition `reference`, one write per
// physically contiguous run the mapping reports; `mirror` selects the mirror's mapping. With
// `later`, the images are queued for CachedImages::Apply instead of reaching the cache at once.
// `first`, when given, receives the physical block of the first block only.
NTSTATUS WriteCopy(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG block, const UCHAR* data, ULONG count,
                   BOOLEAN mirror, CachedImages* later, PULONG first) {
  const ULONG blockSize = vcb->SectorSize;
  for (ULONG done = 0; done < count;) {
    ULONG physical = MAXULONG;
    ULONG run = UdfMapLogicalBlockMirror(context, vcb, reference, block + done, count - done, &physical, mirror);
    // A failed mapping, an unset location or a placeholder location all end the write as
    // corruption, before anything of that run is written.
    if (run == 0 || physical == MAXULONG || physical >= UDF_UNRECORDED_PLACEHOLDER) return STATUS_DISK_CORRUPT_ERROR;
    // The mapping may report a longer run than is left: with count 5 and done 2, at most 3 blocks
    // are written.
    if (run > count - done) run = count - done;
    if (first && done == 0) *first = physical;
    const UCHAR* piece = data + size_t(done) * blockSize;
    NTSTATUS status = UdfWriteBlocks(context, const_cast<UCHAR*>(piece), ULONGLONG(physical) << vcb->SectorShift,
                                     run * blockSize);
    if (!NT_SUCCESS(status)) return status;
    // Readers map metadata through the stream's cache: it must hold what
    // was written, not what the block held before.
    for (ULONG i = 0; i < run; ++i) {
      const UCHAR* image = piece + size_t(i) * blockSize;
      status = later ? later->Keep(physical + i, image, blockSize) : UpdateCache(context, vcb, physical + i, image);
      if (!NT_SUCCESS(status)) return status;
    }
    done += run;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// The main copy is written first. Only if it succeeded, the mirror is in use and the reference is
// a metadata partition are the same blocks written again through the mirror mapping; no physical
// block is reported for the mirror. The status is that of the last step run.
NTSTATUS WriteMetadataBlocks(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG block, const UCHAR* data,
                             ULONG count, CachedImages* later, PULONG physical) {
  NTSTATUS status = WriteCopy(context, vcb, reference, block, data, count, FALSE, later, physical);
  if (NT_SUCCESS(status) && (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) && IsMetadataReference(vcb, reference))
    status = WriteCopy(context, vcb, reference, block, data, count, TRUE, later, nullptr);
  return status;
}

}  // namespace udf_writers

namespace udf_writers {

// An allocation failure from the load passes through unchanged. Any other failure, a missing
// entry, a non-entry tag, a tag failing its check at the location it records, or an entry
// UdfCheckFileEntry rejects returns the caller's `corrupt` status. *entry stays null on every
// failure.
NTSTATUS LoadCheckedEntry(PIRP_CONTEXT context, PFCB fcb, UCHAR** entry, NTSTATUS corrupt) {
  *entry = nullptr;
  UCHAR* e = nullptr;
  NTSTATUS status = UdfLoadFileEntry(context, fcb, &e);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
  if (!NT_SUCCESS(status) || !e) return corrupt;
  const ULONG blockSize = fcb->Vcb->SectorSize;
  const USHORT id = udf::TagIdentifierOf(e);
  FileEntryLayout layout;
  if (!udf::IsFileEntryTag(id) || !UdfCheckDescriptorTag(context, e, id, blockSize, udf::TagLocationOf(e)) ||
      !NT_SUCCESS(UdfCheckFileEntry(e, blockSize, &layout)))
    return corrupt;
  *entry = e;
  return STATUS_SUCCESS;
}

}  // namespace udf_writers
