// A file record's File Entry loaded into the record for the writers.
#include <cstring>

#include "udf/record_readers.h"
#include "udf_streams.h"

namespace {

// Gives a file record a private copy of its File Entry block, loading it once and handing back the
// cached copy on later calls. The block is mapped at the partition and block in the record's
// FileId and must carry a File Entry or Extended File Entry tag that checks out for that block; on
// a metadata partition with the mirror in use, the mirror gets a second try. The copy comes from
// paged pool and is kept in fcb->FileEntry.
constexpr ULONG kEntryTag = TAG("UdfE");

bool HoldsEntry(PIRP_CONTEXT context, const UCHAR* data, ULONG blockSize, ULONG block) {
  const USHORT id = udf::TagIdentifierOf(data);
  return udf::IsFileEntryTag(id) && UdfCheckDescriptorTag(context, data, id, blockSize, block);
}

}  // namespace

NTSTATUS UdfLoadFileEntry(PIRP_CONTEXT context, PFCB fcb, UCHAR** entry) {
  if (fcb->FileEntry) {
    *entry = static_cast<UCHAR*>(fcb->FileEntry);
    // A cached copy only has its tag identifier checked again.
    return udf::IsFileEntryTag(udf::TagIdentifierOf(*entry)) ? STATUS_SUCCESS : STATUS_FILE_CORRUPT_ERROR;
  }
  *entry = nullptr;
  UdfReleaseFileEntry(context, fcb);
  PVCB vcb = fcb->Vcb;
  const ULONG blockSize = vcb->SectorSize;
  const USHORT partition = static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF);
  const ULONG block = fcb->FileId.LowPart;
  MappedView view{};
  NTSTATUS status = UdfMapMetadataBlock(context, &view, vcb, FALSE, partition, block, blockSize);
  if (!NT_SUCCESS(status)) return status;
  if (!HoldsEntry(context, view.Data, blockSize, block)) {
    UdfUnpinView(context, &view);
    const PPARTITION_TABLE t = vcb->PartitionTable;
    const bool mirrored = (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) && t && partition < t->EntryCount &&
                          t->Entries[partition].Kind == PartitionMetadata;
    if (!mirrored) return STATUS_FILE_CORRUPT_ERROR;
    status = UdfMapMetadataRange(context, &view, vcb, FALSE, partition, block, blockSize, TRUE);
    if (!NT_SUCCESS(status)) return status;
    if (!HoldsEntry(context, view.Data, blockSize, block)) {
      UdfUnpinView(context, &view);
      return STATUS_FILE_CORRUPT_ERROR;
    }
  }
  // The view is unpinned whether or not the allocation succeeded.
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, blockSize, kEntryTag));
  if (copy) std::memcpy(copy, view.Data, blockSize);
  UdfUnpinView(context, &view);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  fcb->FileEntry = copy;
  *entry = copy;
  return STATUS_SUCCESS;
}
