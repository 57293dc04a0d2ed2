// A directory's whole stream written anew: into its entry when it fits,
// else into new blocks. A directory is never rewritten in place (write-once
// media need that, and a cut half way must leave the directory whole): the
// new stream is written first, the blocks it had are given back after.
#include <cstring>

#include "entry_fields.h"
#include "udf_space.h"

namespace udf_writers {

namespace {

constexpr ULONG kStreamTag = TAG("UdfG");
constexpr ULONG kCopyPiece = 0x10000;

// Every identifier of the stream whole and sound, one after the other, and
// nothing but zeros after the last.
bool StreamIsSound(const UCHAR* bytes, ULONG length) {
  const ULONG fixed = sizeof(udf::FileIdentifierDescriptor);
  ULONG at = 0;
  while (at + fixed <= length && udf::TagIdentifierOf(bytes + at) == udf::TAG_FID) {
    if (!udf::HoldsDescriptor(bytes + at, udf::TAG_FID)) return false;
    const ULONG size = FidSize(bytes + at);
    if (size > length - at) return false;
    at += size;
  }
  for (; at < length; ++at)
    if (bytes[at]) return false;
  return true;
}

// The blocks the entry's descriptors give the stream now (device blocks).
NTSTATUS PresentRuns(PIRP_CONTEXT context, PVCB vcb, PFCB directory, UCHAR* entry, PLARGE_MCB runs,
                     PUSHORT reference) {
  if (AllocationType(entry) == udf::ICB_ALLOC_EMBEDDED || UDF_ENTRY_FIELD(entry, InformationLength) == 0)
    return STATUS_SUCCESS;
  IcbContext icb{};
  icb.Vcb = vcb;
  icb.EntryKind = udf::TagIdentifierOf(entry);
  icb.Entry.Data = entry;
  icb.Entry.Partition = static_cast<USHORT>(directory->FileId.HighPart & 0xFFFF);
  icb.Entry.Block = directory->FileId.LowPart;
  const ULONGLONG covered = UdfLoadAdsIntoMcb(context, &icb, runs, reference);
  UdfUnpinView(context, &icb.Walk);  // the entry's view is the record's own: not released here
  return covered == UDF_ENTRY_FIELD(entry, InformationLength) ? STATUS_SUCCESS : STATUS_DISK_CORRUPT_ERROR;
}

// The new stream in blocks, under the metadata mutex: one run of the
// partition, written as its pieces map; the entry gets long descriptors.
// The run goes into `taken`: the caller gives it back when the entry does
// not come to name it.
NTSTATUS WriteBlocks(PIRP_CONTEXT context, PVCB vcb, PFCB directory, UCHAR* entry, UCHAR* bytes, ULONG length,
                     USHORT partition, PULONG start, CachedImages* images, UdfTakenRuns* taken) {
  const ULONG blockSize = vcb->SectorSize;
  const ULONG blocks = (length + blockSize - 1) / blockSize;
  *start = UdfAllocateRun(context, vcb, partition, blocks, 0);
  if (*start == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  taken->Add(context, vcb, udf::LbAddr{*start, partition}, blocks);
  UdfSetFidLocations(context, directory, bytes, length, *start);
  NTSTATUS status = WriteMetadataBlocks(context, vcb, partition, *start, bytes, blocks, images);
  if (!NT_SUCCESS(status)) return status;
  const ULONG area = AreaStart(entry);
  std::memset(entry + area, 0, blockSize - area);
  ULONG at = area;
  for (ULONG done = 0; done < length;) {
    ULONG piece = length - done;
    if (piece > udf::MAX_WRITTEN_EXTENT) piece = udf::MAX_WRITTEN_EXTENT;
    if (at + sizeof(udf::LongAd) > blockSize) return STATUS_DISK_FULL;
    udf::LongAd ad{};
    ad.ExtentLength = piece;
    ad.ExtentLocation = udf::LbAddr{*start + done / blockSize, partition};
    udf::StoreRecord(entry + at, ad);
    at += sizeof ad;
    done += piece;
  }
  UDF_ENTRY_SET(entry, LengthOfAllocationDescriptors, at - area);
  UdfSetAllocationType(context, entry, udf::ICB_ALLOC_LONG);
  UDF_ENTRY_SET(entry, LogicalBlocksRecorded, ULONGLONG(blocks));
  return STATUS_SUCCESS;
}

// The record's extent map follows the new stream.
void MapStream(PIRP_CONTEXT context, PVCB vcb, PFCB directory, bool embedded, ULONG start, ULONG length,
               USHORT partition, ULONG area) {
  if (directory->FcbState & FCB_STATE_MCB_INITIALIZED) FsRtlResetLargeMcb(&directory->ExtentMcb, TRUE);
  else FsRtlInitializeLargeMcb(&directory->ExtentMcb, PagedPool);
  ULONG state = FCB_STATE_MCB_INITIALIZED;
  if (embedded) {
    ULONG physical = MAXULONG;
    UdfMapLogicalBlock(context, vcb, static_cast<USHORT>(directory->FileId.HighPart & 0xFFFF),
                       directory->FileId.LowPart, 1, &physical);
    if (physical != MAXULONG) UdfMcbSetRun(&directory->ExtentMcb, 0, physical, 1);
    directory->IcbWord = area;
    state |= FCB_STATE_EMBEDDED_DATA;
  } else {
    const ULONG blocks = (length + vcb->SectorSize - 1) / vcb->SectorSize;
    for (ULONG done = 0; done < blocks;) {
      ULONG physical = MAXULONG;
      ULONG run = UdfMapLogicalBlock(context, vcb, partition, start + done, blocks - done, &physical);
      if (run == 0 || physical == MAXULONG) break;
      if (run > blocks - done) run = blocks - done;
      UdfMcbSetRun(&directory->ExtentMcb, done, physical, run);
      done += run;
    }
    directory->ExtentPartition = partition;
  }
  UdfAcquireFcbMutex(context, directory);
  directory->FcbState = (directory->FcbState & ~ULONG(FCB_STATE_EMBEDDED_DATA)) | state;
  UdfReleaseFcbMutex(context, directory);
}

}  // namespace

NTSTATUS WriteDirectoryStream(PIRP_CONTEXT context, PVCB vcb, PFCB directory, UCHAR* bytes, ULONG length,
                              USHORT partition, OldRuns* old) {
  UCHAR* entry = nullptr;
  NTSTATUS status = LoadCheckedEntry(context, directory, &entry, STATUS_DISK_CORRUPT_ERROR);
  if (!NT_SUCCESS(status)) return status;
  if (udf::FileTypeOf(entry) != udf::FT_DIRECTORY || !StreamIsSound(bytes, length)) return STATUS_DISK_CORRUPT_ERROR;
  const ULONG blockSize = vcb->SectorSize;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, blockSize, kStreamTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePoolWithTag(copy, kStreamTag); });
  std::memcpy(copy, entry, blockSize);
  // What the stream holds now is given back only once the new one stands.
  status = PresentRuns(context, vcb, directory, copy, &old->Runs, &old->Reference);
  if (!NT_SUCCESS(status)) return status;

  const ULONG area = AreaStart(copy);
  const bool embedded = ULONGLONG(length) + area <= blockSize;
  ULONG start = 0;
  if (embedded) {
    UdfSetFidLocations(context, directory, bytes, length, directory->FileId.LowPart);
    std::memset(copy + area, 0, blockSize - area);
    std::memcpy(copy + area, bytes, length);
    UDF_ENTRY_SET(copy, LengthOfAllocationDescriptors, length);
    UDF_ENTRY_SET(copy, LogicalBlocksRecorded, ULONGLONG(0));
    UdfSetAllocationType(context, copy, udf::ICB_ALLOC_EMBEDDED);
  } else {
    // A write that fails after it took its blocks gives them back: staged
    // or not, nothing names them, and left pending they would stay blocks
    // still to be written for good.
    CachedImages images;
    UdfTakenRuns taken;
    bool kept = false;
    NtFinally giveBack([&](bool unwinding) {
      if (!kept) taken.GiveBack(context, vcb, unwinding);
    });
    {
      UdfAcquireMetadataMutex(context, vcb);
      NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
      status = WriteBlocks(context, vcb, directory, copy, bytes, length, partition, &start, &images, &taken);
    }
    if (NT_SUCCESS(status)) status = images.Apply(context, vcb);
    if (!NT_SUCCESS(status)) return status;
    kept = true;
  }
  UdfSetFeLength(context, copy, length);
  std::memcpy(entry, copy, blockSize);
  MapStream(context, vcb, directory, embedded, start, length, partition, area);
  return STATUS_SUCCESS;
}

NTSTATUS RewriteDirectoryData(PIRP_CONTEXT context, PVCB vcb, PFCB directory, OldRuns* old) {
  if (!UdfIsDirectoryKind(directory->Header.NodeTypeCode)) return STATUS_INVALID_PARAMETER;
  const ULONGLONG size = ULONGLONG(directory->Header.FileSize.QuadPart);
  if (size > udf::MAX_WRITTEN_EXTENT) return STATUS_DISK_CORRUPT_ERROR;
  const ULONG length = ULONG(size);
  const ULONG blockSize = vcb->SectorSize;
  const ULONG rounded = (length + blockSize - 1) / blockSize * blockSize;
  const PPARTITION_TABLE table = vcb->PartitionTable;
  if (!table) return STATUS_DISK_CORRUPT_ERROR;
  const USHORT own = static_cast<USHORT>(directory->FileId.HighPart & 0xFFFF);
  const USHORT partition = IsMetadataReference(vcb, own) ? own : table->PhysicalReference;
  auto* bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, rounded ? rounded : blockSize, kStreamTag));
  if (!bytes) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeBytes([&](bool) { ExFreePoolWithTag(bytes, kStreamTag); });
  std::memset(bytes, 0, rounded ? rounded : blockSize);
  PFILE_OBJECT stream = nullptr;
  if (length) {
    NTSTATUS status = UdfOpenStreamFile(context, vcb, directory);
    if (!NT_SUCCESS(status)) return status;
    stream = UdfIndexFcb(directory)->StreamFileObject;
    LARGE_INTEGER at{};
    IO_STATUS_BLOCK iosb{};
    if (!CcCopyRead(stream, &at, length, TRUE, bytes, &iosb) || !NT_SUCCESS(iosb.Status)) return STATUS_DISK_CORRUPT_ERROR;
  }
  NTSTATUS status = WriteDirectoryStream(context, vcb, directory, bytes, length, partition, old);
  if (!NT_SUCCESS(status)) return status;
  // The identifiers' new places into the cached stream, which readers walk.
  for (ULONG done = 0; stream && done < length; done += kCopyPiece) {
    const ULONG piece = length - done < kCopyPiece ? length - done : kCopyPiece;
    LARGE_INTEGER at;
    at.QuadPart = done;
    PVOID bcb = nullptr, data = nullptr;
    if (!CcMapData(stream, &at, piece, MAP_WAIT, &bcb, &data)) return STATUS_CANT_WAIT;
    std::memcpy(data, bytes + done, piece);
    CcUnpinData(bcb);
  }
  return STATUS_SUCCESS;
}

void FreeOldRuns(PIRP_CONTEXT context, PVCB vcb, OldRuns* old) {
  UdfFreeRunsAfterFlush(context, vcb, &old->Runs, old->Reference);
  FsRtlResetLargeMcb(&old->Runs, TRUE);
}

}  // namespace udf_writers

NTSTATUS UdfWriteDirectoryStream(PIRP_CONTEXT context, PVCB vcb, PFCB directory, UCHAR* bytes, ULONG length,
                                 USHORT partition) {
  udf_writers::OldRuns old;
  NTSTATUS status = udf_writers::WriteDirectoryStream(context, vcb, directory, bytes, length, partition, &old);
  if (NT_SUCCESS(status)) udf_writers::FreeOldRuns(context, vcb, &old);
  return status;
}

NTSTATUS UdfRewriteDirectoryData(PIRP_CONTEXT context, PVCB vcb, PFCB directory) {
  udf_writers::OldRuns old;
  NTSTATUS status = udf_writers::RewriteDirectoryData(context, vcb, directory, &old);
  if (NT_SUCCESS(status)) udf_writers::FreeOldRuns(context, vcb, &old);
  return status;
}
