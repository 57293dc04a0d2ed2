// The write half of the non-cached transfer engine. A file's blocks are
// never overwritten in place: a write takes new blocks for its range, writes
// the data there through the packet write cache and maps them into the
// file. The range's old blocks are held on the record, not given back: the
// entry on the disc names them until the write-back replaces it, and only
// then may they be handed out again. Old blocks the record took itself
// since its last write-back are named by no entry: they go back at once
// (its fresh runs), so rewriting a range again and again before the next
// write-back uses no more space than writing it once. A file small enough to live in its
// File Entry is written into the entry the record keeps, which the
// write-back takes to the disc.
//
// It sits above the mapping layer with the read half's counterpart because
// it allocates: it needs the space manager and the File Entry of the record.
#include <algorithm>
#include <cstring>

#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kMoveTag = TAG("Udfl");

// The entry's allocation descriptor area and the fields a write changes.
struct EntryArea {
  UCHAR* Entry;
  FileEntryLayout Layout;
  ULONG Start;  // fixed part plus extended attributes
};

// The entry's sizes, then its allocation type, then its CRC and checksum
// (the sizes are read by the entry's present type).
void SetAllocation(PVCB vcb, EntryArea* a, ULONG type, ULONGLONG information, ULONG adLength) {
  UdfSetEntrySizes(vcb, a->Entry, information, 0, adLength);
  a->Layout.AdLength = adLength;
  UdfSetEntryAllocationType(a->Entry, static_cast<USHORT>(type));
  a->Layout.DescriptorType = type;
  UdfSetDescriptorCrc(a->Entry);
  UdfSetTagChecksum(a->Entry);
}

EntryArea LoadEntry(PIRP_CONTEXT context, PFCB fcb) {
  UCHAR* entry = nullptr;
  NTSTATUS status = UdfLoadFileEntry(context, fcb, &entry);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  EntryArea a{entry, {}, 0};
  status = UdfCheckFileEntry(a.Entry, fcb->Vcb->SectorSize, &a.Layout);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  a.Start = a.Layout.FixedPart + a.Layout.EaLength;
  return a;
}

void ResetExtents(PFCB fcb) {
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) FsRtlResetLargeMcb(&fcb->ExtentMcb, TRUE);
  else FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
  fcb->FcbState |= FCB_STATE_MCB_INITIALIZED;
}

// The data goes into the entry: the file's blocks are given back and its
// map holds the entry's own block, as for a file read embedded from the disc.
void BecomeEmbedded(PIRP_CONTEXT context, PFCB fcb, const EntryArea& a) {
  PVCB vcb = fcb->Vcb;
  ULONG physical = UDF_NO_BLOCK;
  const USHORT partition = static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF);
  if (!UdfMapLogicalBlock(context, vcb, partition, fcb->FileId.LowPart, 1, &physical) || physical == UDF_NO_BLOCK)
    UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) UdfHoldRuns(context, fcb, &fcb->ExtentMcb, fcb->ExtentPartition);
  ResetExtents(fcb);
  UdfMcbSetRun(&fcb->ExtentMcb, 0, physical, 1);
  fcb->FcbState |= FCB_STATE_EMBEDDED_DATA;
  fcb->IcbWord = a.Start;
}

// The data in the entry: at most `limit` bytes of it.
ULONG EmbeddedBytes(PVCB vcb, const EntryArea& a, ULONGLONG limit) {
  if (a.Layout.DescriptorType != AdEmbedded) return 0;
  return ULONG(std::min<ULONGLONG>(std::min(a.Layout.AdLength, vcb->SectorSize - a.Start), limit));
}

// A file created here: its entry says its data (none yet) lies in it, its
// map is empty.
bool EmptyEmbedded(PFCB fcb, const EntryArea& a) {
  return (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) && !(fcb->FcbState & FCB_STATE_EMBEDDED_DATA) &&
         a.Layout.DescriptorType == AdEmbedded && FsRtlNumberOfRunsInLargeMcb(&fcb->ExtentMcb) == 0;
}

// The data outgrows the entry: the file gets an extent map of its own. The
// first `oldBytes` of the data, which the caller does not write again, are
// moved to a block of their own first.
void LeaveEntry(PIRP_CONTEXT context, PFCB fcb, EntryArea* a, ULONG oldBytes) {
  PVCB vcb = fcb->Vcb;
  ResetExtents(fcb);
  fcb->FcbState &= ~ULONG(FCB_STATE_EMBEDDED_DATA);
  fcb->ExtentPartition = vcb->PartitionTable->PhysicalReference;
  if (oldBytes != 0) {
    UdfAllocateFileBlocks(context, vcb, 0, vcb->SectorSize, TRUE, 0, &fcb->ExtentMcb);
    UdfNoteFreshRuns(context, fcb, &fcb->ExtentMcb, fcb->ExtentPartition);
    ULONG physical = UdfMcbLookup(&fcb->ExtentMcb, 0, nullptr);
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kMoveTag));
    if (!block) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
    NtFinally release([&](bool) { ExFreePoolWithTag(block, kMoveTag); });
    std::memset(block, 0, vcb->SectorSize);
    std::memcpy(block, a->Entry + a->Start, oldBytes);
    // Moving the old data is no part of what the caller wrote.
    PIRP irp = context->Irp;
    const ULONG_PTR information = irp->IoStatus.Information;
    NTSTATUS status = UdfWriteBlocks(context, block, ULONGLONG(physical) << vcb->SectorShift, vcb->SectorSize);
    irp->IoStatus.Information = information;
    if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  }
  if (a->Layout.DescriptorType != AdLong) {
    std::memset(a->Entry + a->Start, 0, vcb->SectorSize - a->Start);
    SetAllocation(vcb, a, AdLong, 0, 0);
  }
}

void WriteEmbedded(PIRP_CONTEXT context, PFCB fcb, EntryArea* a, ULONGLONG offset, ULONG length, const UCHAR* user,
                   ULONG userBytes) {
  PVCB vcb = fcb->Vcb;
  const ULONGLONG size = ULONGLONG(fcb->Header.FileSize.QuadPart);
  if (offset < size) {
    ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(std::min(length, userBytes), size - offset));
    std::memcpy(a->Entry + a->Start + offset, user, bytes);
  }
  SetAllocation(vcb, a, AdEmbedded, size, static_cast<ULONG>(size));
  fcb->IcbWord = a->Start;
  context->Irp->IoStatus.Information += length;
}

// Writes the caller's bytes along the new map: each run straight from the
// caller's buffer, the last one only as far as the buffer reaches (the
// packet cache fills the rest of its block with zeros).
NTSTATUS WriteRuns(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB runs, const UCHAR* user, ULONG userBytes) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  const ULONG shift = vcb->SectorShift;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(runs, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1) continue;
    const ULONGLONG from = ULONGLONG(vbn) << shift;
    if (from >= userBytes) break;
    const ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(ULONGLONG(count) << shift, userBytes - from));
    NTSTATUS status = UdfWriteBlocks(context, const_cast<UCHAR*>(user + from), ULONGLONG(lbn) << shift, bytes);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Offsets of `map` moved by `blocks`.
void ShiftInto(PLARGE_MCB target, PLARGE_MCB map, ULONG blocks) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(map, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) FsRtlAddLargeMcbEntry(target, vbn + blocks, lbn, count);
}

}  // namespace

NTSTATUS UdfBuildWriteRuns(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, ULONG length, PLARGE_MCB newRuns,
                           PLARGE_MCB oldRuns) {
  PVCB vcb = fcb->Vcb;
  const ULONG shift = vcb->SectorShift;
  const ULONG first = static_cast<ULONG>(offset >> shift);
  // The new blocks first: while they are taken the range's old blocks are
  // still the file's, so none of them can come back as new ones.
  {
    bool built = false;
    NtFinally giveBack([&](bool) {
      if (!built) UdfReleasePendingRuns(context, vcb, newRuns, vcb->PartitionTable->PhysicalReference);
    });
    UdfAllocateFileBlocks(context, vcb, 0, length, FALSE, 0, newRuns);
    built = true;
  }
  if (FsRtlNumberOfRunsInLargeMcb(newRuns) == 0) return STATUS_DISK_FULL;
  UdfDetachFileRange(context, vcb, &fcb->ExtentMcb, first, length, oldRuns);
  LARGE_MCB placed;
  FsRtlInitializeLargeMcb(&placed, PagedPool);
  NtFinally drop([&](bool) { FsRtlUninitializeLargeMcb(&placed); });
  ShiftInto(&placed, newRuns, first);
  UdfMergeMcb(context, vcb, &fcb->ExtentMcb, &placed);
  // New data lies in the physical partition, also on a volume whose entries
  // (and older data) are named through its virtual partition.
  fcb->ExtentPartition = vcb->PartitionTable->PhysicalReference;
  return STATUS_SUCCESS;
}

NTSTATUS UdfUncachedWrite(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, ULONG length) {
  PVCB vcb = fcb->Vcb;
  PIRP irp = context->Irp;
  irp->IoStatus.Information = 0;
  if (length == 0) return STATUS_SUCCESS;
  // The caller's buffer may be shorter than the rounded length: a write that
  // ends the file with an odd length is never read past its end.
  const ULONG userBytes = std::min(length, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length);
  UdfLockUserBuffer(context, userBytes, IoReadAccess);
  auto* user = static_cast<const UCHAR*>(UdfMapUserBuffer(context, irp, userBytes));

  UdfAcquireMetadataMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
  EntryArea a = LoadEntry(context, fcb);
  const ULONGLONG size = ULONGLONG(fcb->Header.FileSize.QuadPart);
  const bool fits = a.Start + size <= vcb->SectorSize;
  const bool mapped = (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) != 0;
  // A file created here holds its data in its entry before it has a map.
  if (!mapped && a.Layout.DescriptorType == AdEmbedded) {
    ResetExtents(fcb);
    fcb->FcbState |= FCB_STATE_EMBEDDED_DATA;
    fcb->IcbWord = a.Start;
  }
  if (fits && !(fcb->FcbState & FCB_STATE_EMBEDDED_DATA) && offset == 0 && length >= size && mapped)
    BecomeEmbedded(context, fcb, a);
  else if (!fits && ((fcb->FcbState & FCB_STATE_EMBEDDED_DATA) || EmptyEmbedded(fcb, a)))
    LeaveEntry(context, fcb, &a, offset == 0 ? 0 : EmbeddedBytes(vcb, a, ~0ull));
  else if (!(fcb->FcbState & (FCB_STATE_MCB_INITIALIZED | FCB_STATE_EMBEDDED_DATA)))
    ResetExtents(fcb);

  if (fcb->FcbState & FCB_STATE_EMBEDDED_DATA) {
    WriteEmbedded(context, fcb, &a, offset, length, user, userBytes);
    return STATUS_SUCCESS;
  }

  const USHORT oldPartition = fcb->ExtentPartition;
  LARGE_MCB newRuns, oldRuns;
  FsRtlInitializeLargeMcb(&newRuns, PagedPool);
  FsRtlInitializeLargeMcb(&oldRuns, PagedPool);
  bool written = false, swapped = false;
  NtFinally finish([&](bool) {
    if (swapped && !written) {
      // Back to the old blocks; the new ones were never the file's.
      const ULONG first = static_cast<ULONG>(offset >> vcb->SectorShift);
      LARGE_MCB old;
      FsRtlInitializeLargeMcb(&old, PagedPool);
      ShiftInto(&old, &oldRuns, first);
      FsRtlRemoveLargeMcbEntry(&fcb->ExtentMcb, first, LONGLONG((ULONGLONG(length) + vcb->SectorSize - 1) >> vcb->SectorShift));
      UdfMergeMcb(context, vcb, &fcb->ExtentMcb, &old);
      FsRtlUninitializeLargeMcb(&old);
      fcb->ExtentPartition = oldPartition;
      UdfReleasePendingRuns(context, vcb, &newRuns, vcb->PartitionTable->PhysicalReference);
    }
    FsRtlUninitializeLargeMcb(&newRuns);
    FsRtlUninitializeLargeMcb(&oldRuns);
  });
  NTSTATUS status = UdfBuildWriteRuns(context, fcb, offset, length, &newRuns, &oldRuns);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  swapped = true;
  status = WriteRuns(context, vcb, &newRuns, user, userBytes);
  if (!NT_SUCCESS(status)) return status;
  written = true;
  // The entry on the disc still names the range's old blocks, unless this
  // record took them since its last write-back (then they go back now).
  UdfHoldRuns(context, fcb, &oldRuns, oldPartition);
  UdfNoteFreshRuns(context, fcb, &newRuns, vcb->PartitionTable->PhysicalReference);
  irp->IoStatus.Information = length;
  return STATUS_SUCCESS;
}

void UdfResizeEmbeddedData(PIRP_CONTEXT context, PFCB fcb, ULONGLONG newSize) {
  if (!(fcb->FcbState & FCB_STATE_EMBEDDED_DATA)) return;
  PVCB vcb = fcb->Vcb;
  UdfAcquireMetadataMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
  EntryArea a = LoadEntry(context, fcb);
  const ULONGLONG size = ULONGLONG(fcb->Header.FileSize.QuadPart);
  const ULONG kept = EmbeddedBytes(vcb, a, std::min(size, newSize));
  if (a.Start + newSize > vcb->SectorSize) {
    // Too long for the entry: the data it keeps moves to a block, the rest
    // of the file is unrecorded (read as zeros).
    LeaveEntry(context, fcb, &a, kept);
    return;
  }
  // Still in the entry: what lay beyond the new end reads as zeros if the
  // file grows again.
  if (a.Layout.DescriptorType != AdEmbedded) return;
  std::memset(a.Entry + a.Start + kept, 0, vcb->SectorSize - a.Start - kept);
  SetAllocation(vcb, &a, AdEmbedded, newSize, static_cast<ULONG>(newSize));
}
