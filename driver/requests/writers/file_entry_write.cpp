// The File Entry write-back of a modified file record, run by the
// deferred-close drain: a directory's stream or a data file's descriptors
// first, then the entry itself through the packet write cache, at its
// present logical block (moved to a new device block on write-once media),
// or for a new file at the block it gets now, which its directory's
// identifier then names. The caller holds the record's main resource, and a
// new record's parent's before it. Nothing is raised: a failure ends in the
// lost-data popup.
#include <cstring>

#include "entry_fields.h"
#include "udf_space.h"

using namespace udf_writers;

namespace {

void SetState(PIRP_CONTEXT context, PFCB fcb, ULONG set, ULONG clear) {
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState = (fcb->FcbState & ~clear) | set;
  UdfReleaseFcbMutex(context, fcb);
}

// The entry written at its logical block; on virtual partitions that block
// first gets a new device block (its VAT entry moves). A new entry first
// gets its block (*placed); `namedBy` is the directory whose identifier
// will name it.
NTSTATUS WriteEntry(PIRP_CONTEXT context, PFCB fcb, PFCB namedBy, PULONG physical, CachedImages* images,
                    udf::LbAddr* placed) {
  PVCB vcb = fcb->Vcb;
  USHORT partition = static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF);
  ULONG block = fcb->FileId.LowPart;
  UCHAR* entry = nullptr;
  NTSTATUS status = LoadCheckedEntry(context, fcb, &entry, STATUS_DISK_CORRUPT_ERROR);
  if (!NT_SUCCESS(status)) return status;
  if (udf::TagLocationOf(entry) != block) return STATUS_DISK_CORRUPT_ERROR;
  if (fcb->FcbState & FCB_STATE_NEW) {
    const udf::LbAddr icb = UdfAllocateIcbBlock(context, vcb);
    if (icb.LogicalBlockNumber == UDF_NO_BLOCK) return STATUS_DISK_FULL;
    UdfSetFeLocation(context, fcb, entry, icb.LogicalBlockNumber);
    // Nothing the table maps names the new entry until its directory's
    // entry is placed again with the identifier that does: the names it
    // holds count from then.
    UdfJoinUnwrittenCounts(context, fcb, namedBy);
    *placed = icb;
    partition = icb.PartitionReferenceNumber;
    block = icb.LogicalBlockNumber;
  } else {
    ULONG present = MAXULONG;
    if (!UdfMapLogicalBlock(context, vcb, partition, block, 1, &present) || present == MAXULONG)
      return STATUS_DISK_CORRUPT_ERROR;
    if (UdfSpaceAdjust(context, vcb, udf::LbAddr{block, partition}) == UDF_NO_BLOCK) return STATUS_DISK_FULL;
    // The table maps the entry about to hold the stream just written.
    UdfJoinUnwrittenCounts(context, fcb, nullptr);
  }
  // An entry the disc holds and names is rewritten where it lies: it goes
  // out after what it may name now (new data, streams, entries and their
  // allocation). A new entry is named by nothing on the disc yet.
  const ULONG inPlace = (fcb->FcbState & FCB_STATE_NEW) ? 0 : IRP_CONTEXT_FLAG_WRITE_IN_PLACE;
  const ULONG flags = context->Flags;
  context->Flags |= inPlace;
  NtFinally restore([&](bool) { context->Flags = (context->Flags & ~ULONG(IRP_CONTEXT_FLAG_WRITE_IN_PLACE)) | (flags & IRP_CONTEXT_FLAG_WRITE_IN_PLACE); });
  return WriteMetadataBlocks(context, vcb, partition, block, entry, 1, images, physical);
}

// A new entry's block: the identifiers that name it follow, and the record
// is known by it from now on.
NTSTATUS TakeNewBlock(PIRP_CONTEXT context, PFCB fcb, const udf::LbAddr& placed) {
  NTSTATUS status = UdfRelinkFe(context, fcb, &placed);
  if (!NT_SUCCESS(status)) return status;
  const bool tabled = (fcb->FcbState & FCB_STATE_IN_FCB_TABLE) != 0;
  if (tabled) UdfRemoveFcbTable(context, fcb);
  LARGE_INTEGER id;
  id.LowPart = placed.LogicalBlockNumber;
  id.HighPart = placed.PartitionReferenceNumber;
  // The id an open by name gives the record from now on (a directory's with
  // its flag): another would make that open build a second record of it.
  fcb->FileId = UdfIsIndexKind(fcb->Header.NodeTypeCode) ? UdfDirectoryRecordId(fcb->Vcb, id) : id;
  if (tabled) UdfInsertFcbTable(context, fcb);
  SetState(context, fcb, 0, FCB_STATE_NEW);
  return STATUS_SUCCESS;
}

}  // namespace

void UdfWriteFileEntry(PIRP_CONTEXT context, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  NTSTATUS status = STATUS_SUCCESS;
  if (fcb->FcbState & FCB_STATE_MODIFIED) {
    NtTryExcept(
        [&] {
          if (!UdfOpenNewSessionIfDue(context, vcb)) {
            status = STATUS_MEDIA_WRITE_PROTECTED;
            return;
          }
          SetState(context, fcb, 0, FCB_STATE_MODIFIED);
          // What the record gave up before its descriptors are built is named
          // by the entry on the disc only: free once the new entry is written.
          HeldRunSet* held = UdfTakeHeldRuns(context, fcb);
          bool entryWritten = false;
          NtFinally giveBack([&](bool) {
            if (entryWritten) UdfReleaseHeldRuns(context, vcb, held);
            else UdfReturnHeldRuns(context, fcb, held);
          });
          OldContinuations old;
          OldRuns oldStream;
          if (UdfIsIndexKind(fcb->Header.NodeTypeCode)) status = RewriteDirectoryData(context, vcb, fcb, &oldStream);
          else status = WriteAllocationDescriptors(context, fcb, &old);
          if (!NT_SUCCESS(status)) return;

          ULONG before = MAXULONG, after = MAXULONG;
          const bool isNew = (fcb->FcbState & FCB_STATE_NEW) != 0;
          if (!isNew)
            UdfMapLogicalBlock(context, vcb, static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF), fcb->FileId.LowPart,
                               1, &before);
          CachedImages images;
          udf::LbAddr placed{UDF_NO_BLOCK, 0};
          // A new record's parent, whose resource the caller holds.
          PFCB namedBy = nullptr;
          if (isNew) {
            UdfAcquireVcbMutex(context, vcb);
            namedBy = fcb->ParentFcb;
            UdfReleaseVcbMutex(context, vcb);
          }
          UdfAcquireMetadataMutex(context, vcb);
          {
            NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
            status = WriteEntry(context, fcb, namedBy, &after, &images, &placed);
          }
          if (NT_SUCCESS(status)) status = images.Apply(context, vcb);
          // The identifiers are changed in their directories' streams, under
          // the directories' resources: not under the metadata mutex.
          if (NT_SUCCESS(status) && isNew) status = TakeNewBlock(context, fcb, placed);
          if (!NT_SUCCESS(status)) return;
          entryWritten = true;
          FreeOldContinuations(context, vcb, old);
          FreeOldRuns(context, vcb, &oldStream);
          // An entry that moved to another device block: data kept in it is
          // read from there now.
          if (before != after && (fcb->FcbState & FCB_STATE_EMBEDDED_DATA) &&
              (fcb->FcbState & FCB_STATE_MCB_INITIALIZED))
            UdfMcbSetRun(&fcb->ExtentMcb, 0, after, 1);
          // A directory's stream is where its entry says now, as the cache
          // holds it: a page read again reads the same, and nothing holds
          // the stream any more (a volume lock purges it). A later change
          // pins it again.
          UdfUnpinDirectory(context, fcb);
        },
        [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
        [&](NTSTATUS code) { status = code; });
    if (!NT_SUCCESS(status)) {
      // What could not be written is lost; the user is told.
      SetState(context, fcb, 0, FCB_STATE_MODIFIED);
      if (!fcb->FullName.Buffer) NtTryExcept([&] { UdfBuildFullName(context, fcb); },
                                             [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [](NTSTATUS) {});
      IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, fcb->FullName.Buffer ? &fcb->FullName : nullptr,
                                    nullptr);
      UdfNoteLostWrites(context, vcb, UDF_LOST_FILE_ENTRIES, status, MAXULONG, 0,
                        fcb->FullName.Buffer ? &fcb->FullName : nullptr, FALSE);
      UdfArmFlushTimer(context, vcb);
    }
  }
  // Queued again meanwhile: written again by a later drain.
  UdfEndTakenWriteBack(context, fcb);
}

NTSTATUS UdfDropLinkAt(PIRP_CONTEXT context, PVCB vcb, const UCHAR* entry, udf::LbAddr icb) {
  const ULONG blockSize = vcb->SectorSize;
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(entry, blockSize, &layout)) || udf::TagLocationOf(entry) != icb.LogicalBlockNumber)
    return STATUS_DISK_CORRUPT_ERROR;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, blockSize, TAG("UdfL")));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally free([&](bool) { ExFreePoolWithTag(copy, TAG("UdfL")); });
  std::memcpy(copy, entry, blockSize);
  UDF_ENTRY_SET(copy, FileLinkCount, USHORT(layout.LinkCount > 1 ? layout.LinkCount - 1 : 0));
  SealEntry(copy, blockSize);
  CachedImages images;
  NTSTATUS status;
  UdfAcquireMetadataMutex(context, vcb);
  {
    NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    // As an entry's write-back: a write-once disc takes it on a new block.
    status = UdfSpaceAdjust(context, vcb, icb) == UDF_NO_BLOCK
                 ? STATUS_DISK_FULL
                 : WriteMetadataBlocks(context, vcb, icb.PartitionReferenceNumber, icb.LogicalBlockNumber, copy, 1,
                                       &images);
  }
  return NT_SUCCESS(status) ? images.Apply(context, vcb) : status;
}

void UdfInstallWriterRoutines() {
  UdfSetFileWriteBackRoutine(UdfWriteFileEntry);
  UdfSetVatEntryRoutine(UdfBuildVatEntry);
}
