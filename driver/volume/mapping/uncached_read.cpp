// The read half of the non-cached transfer engine: a byte range of a file
// turned into disc runs through its extent map, read straight into the
// caller's buffer where the range lies on the block grid and through bounce
// pages where it does not; ranges never recorded read as zeros.
//
// Every read is done on the caller's thread: a request that may not wait is
// posted before it reaches the drive (an unaligned piece, or more than one
// pass), and one that fits a single pass is read at once and completes like
// a waiting one, so no completion runs elsewhere and no resource is handed on.
#include <algorithm>

#include "udf_mapping.h"
#include "udf_media.h"

namespace {

constexpr ULONG kRunsPerPass = 32;
constexpr ULONG kBlocksPerRun = 32;
constexpr ULONG kBouncePage = 4096;
constexpr ULONG kBounceTag = TAG("Udfl");

struct ReadRun {
  ULONG Block;         // in the volume's address space, after sparing
  ULONG Blocks;
  ULONG PassOffset;    // where the run's data begins among the pass's bytes
  UCHAR* User;         // where the caller's data of this run begins
  UCHAR* Target;       // the user address or a bounce page
  ULONG CopyLength;    // bounce runs: bytes of caller data
  ULONG TargetOffset;  // bounce runs: where the caller's data begins in the page
  BOOLEAN OwnsTarget;
};

struct ReadPass {
  ReadRun Runs[kRunsPerPass];
  ULONG Count = 0;
  ULONG Bytes = 0;  // caller bytes covered: runs and zero-filled pieces

  void FreeBounces() {
    for (ULONG i = 0; i < Count; ++i)
      if (Runs[i].OwnsTarget) ExFreePoolWithTag(Runs[i].Target, kBounceTag);
    Count = 0;
    Bytes = 0;
  }
};

bool RequestWaits(PIRP_CONTEXT context) { return (context->Flags & IRP_CONTEXT_FLAG_WAIT) != 0; }

// The block holding file block `fileBlock` and the blocks that follow it on
// the disc (at most `limit`, cut at a spared packet and, with fixed packets,
// at the packet's end); MAXULONG for a piece that was never recorded, with
// its length in *run.
// The metadata stream's blocks are found in the packet-cache block map; a
// stream block no disc block was given reads as zeros.
bool LookupExtent(PVCB vcb, PFCB fcb, ULONGLONG fileBlock, LONGLONG* lbn, LONGLONG* count) {
  if (fileBlock > MAXULONG) return false;
  if (fcb->FcbState & FCB_STATE_METADATA_STREAM) {
    ULONG disc = 0, run = 0;
    if (!UdfLookupStreamBlock(&vcb->PacketCacheMap, static_cast<ULONG>(fileBlock), &disc, &run)) return false;
    *lbn = disc;
    *count = run;
    return true;
  }
  return (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) &&
         FsRtlLookupLargeMcbEntry(&fcb->ExtentMcb, static_cast<LONGLONG>(fileBlock), lbn, count, nullptr, nullptr,
                                  nullptr);
}

ULONG LookupFileRun(PVCB vcb, PFCB fcb, ULONGLONG fileBlock, ULONG limit, PULONG run) {
  LONGLONG lbn = -1, count = 0;
  *run = limit;
  if (!LookupExtent(vcb, fcb, fileBlock, &lbn, &count)) return MAXULONG;
  if (count < limit) *run = static_cast<ULONG>(count);
  if (lbn < 0 || lbn >= UDF_UNRECORDED_PLACEHOLDER) return MAXULONG;
  ULONG block = UdfApplySparing(vcb, static_cast<ULONG>(lbn), run);
  if (vcb->VcbState & VCB_STATE_FIXED_PACKET) *run = std::min(*run, kBlocksPerRun - block % kBlocksPerRun);
  return block;
}

// One pass: at most 32 runs from `offset` on, the zero-filled pieces filled.
void BuildReadPass(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, UCHAR* user, ULONG remaining, ReadPass* pass) {
  PVCB vcb = fcb->Vcb;
  const ULONG shift = vcb->SectorShift, sector = vcb->SectorSize;
  while (remaining > 0 && pass->Count < kRunsPerPass) {
    ULONG inBlock = static_cast<ULONG>(offset & (sector - 1));
    ULONG span = static_cast<ULONG>(std::min<ULONGLONG>((ULONGLONG(inBlock) + remaining + sector - 1) >> shift,
                                                        kBlocksPerRun));
    ULONG run = 0;
    ULONG block = LookupFileRun(vcb, fcb, offset >> shift, span, &run);
    ULONG bytes;
    if (block == MAXULONG) {
      bytes = std::min(remaining, (run << shift) - inBlock);
      std::memset(user, 0, bytes);
    } else if (inBlock == 0 && remaining >= sector) {
      ULONG blocks = std::min(run, remaining >> shift);
      bytes = blocks << shift;
      pass->Runs[pass->Count++] = ReadRun{block, blocks, pass->Bytes, user, user, 0, 0, FALSE};
    } else {
      // Part of a block: through a bounce page, which only a request that
      // may wait gets.
      if (!RequestWaits(context)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
      ULONG page = std::max(kBouncePage, sector);
      ULONG blocks = std::min({run, page >> shift, span});
      bytes = std::min(remaining, (blocks << shift) - inBlock);
      auto* bounce = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, page, kBounceTag));
      if (!bounce) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
      pass->Runs[pass->Count++] = ReadRun{block, blocks, pass->Bytes, user, bounce, bytes, inBlock, TRUE};
    }
    offset += bytes;
    user += bytes;
    remaining -= bytes;
    pass->Bytes += bytes;
  }
}

// Reads the pass's runs; the bytes delivered before a failure are added to
// the request's information.
NTSTATUS ReadPassRuns(PIRP_CONTEXT context, PFCB fcb, ReadPass* pass) {
  PVCB vcb = fcb->Vcb;
  PIRP irp = context->Irp;
  // The metadata stream is read without waiting out a drive that cannot
  // seek yet: its reader retries block by block instead.
  BOOLEAN waitForSeek = !(fcb->FcbState & FCB_STATE_METADATA_STREAM);
  for (ULONG i = 0; i < pass->Count; ++i) {
    ReadRun& r = pass->Runs[i];
    NTSTATUS status = UdfReadBlocks(context, vcb->DriveContext, r.Block, r.Target, r.Blocks, waitForSeek);
    if (!NT_SUCCESS(status)) {
      irp->IoStatus.Information += r.PassOffset;
      return status;
    }
    if (r.OwnsTarget) std::memcpy(r.User, r.Target + r.TargetOffset, r.CopyLength);
  }
  irp->IoStatus.Information += pass->Bytes;
  return STATUS_SUCCESS;
}

// Data embedded in the File Entry: copied out of the entry the record holds
// loaded (the writers change that one; a new file's is on no disc yet), or
// else out of the entry's block, read.
NTSTATUS ReadEmbedded(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, UCHAR* user, ULONG length) {
  PVCB vcb = fcb->Vcb;
  // What the entry holds: the file as far as its valid data goes. A write
  // that grows the file past the entry moves its size ahead of the data,
  // which leaves the entry only when the write reaches the disc.
  ULONGLONG size = static_cast<ULONGLONG>(std::min(fcb->Header.FileSize.QuadPart, fcb->Header.ValidDataLength.QuadPart));
  ULONG entry = UdfMcbLookup(&fcb->ExtentMcb, 0, nullptr);
  if ((entry == MAXULONG && !fcb->FileEntry) || ULONGLONG(fcb->IcbWord) + size > vcb->SectorSize)
    return STATUS_FILE_CORRUPT_ERROR;
  if (!RequestWaits(context)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kBounceTag));
  if (!block) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  NtFinally release([&](bool) { ExFreePoolWithTag(block, kBounceTag); });
  if (fcb->FileEntry) {
    std::memcpy(block, fcb->FileEntry, vcb->SectorSize);
  } else {
    ULONG one = 1;
    NTSTATUS status = UdfReadBlocks(context, vcb->DriveContext, UdfApplySparing(vcb, entry, &one), block, 1, TRUE);
    if (!NT_SUCCESS(status)) return status;
  }
  ULONG data = offset < size ? static_cast<ULONG>(std::min<ULONGLONG>(length, size - offset)) : 0;
  std::memcpy(user, block + fcb->IcbWord + offset, data);
  std::memset(user + data, 0, length - data);
  context->Irp->IoStatus.Information = length;
  return STATUS_SUCCESS;
}

}  // namespace

namespace {

UDF_MERGE_CACHED_ROUTINE g_mergeCached = nullptr;
UDF_FLUSHER_READ_ROUTINE g_flusherRead = nullptr;

NTSTATUS ReadDeviceRun(PIRP_CONTEXT context, PVCB vcb, PDRIVE_CONTEXT drive, ULONG block, PVOID buffer, ULONG count,
                       BOOLEAN waitForSeek) {
  if (vcb) block = UdfFixedPacketBlock(vcb, block);
  if (!vcb || !(vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) || !vcb->DriveCacheDirty) {
    NTSTATUS status = UdfScsiRead10(drive, block, buffer, count, waitForSeek);
    if (status != STATUS_INVALID_DEVICE_REQUEST) return status;
  }
  // Writes the drive has not synchronised must not be overtaken. Where a
  // synchronisation uses up blocks (write-once media) the flusher chooses
  // the point and serves the read there.
  if (vcb && !(vcb->VcbState & VCB_STATE_READ_ONLY) && vcb->GapRoutine && g_flusherRead)
    return g_flusherRead(context, vcb, block, buffer, count);
  return UdfSyncAndRead(drive, block, buffer, count, FALSE);
}

}  // namespace

void UdfSetCachedBlockMerge(UDF_MERGE_CACHED_ROUTINE routine) { g_mergeCached = routine; }
void UdfSetFlusherRead(UDF_FLUSHER_READ_ROUTINE routine) { g_flusherRead = routine; }

NTSTATUS UdfReadBlocks(PIRP_CONTEXT context, PDRIVE_CONTEXT drive, ULONG block, PVOID buffer, ULONG count,
                       BOOLEAN waitForSeek) {
  if (!drive) return STATUS_INVALID_DEVICE_REQUEST;
  PVCB vcb = drive->Vcb;
  if (!vcb || !vcb->PacketCache || !g_mergeCached) return ReadDeviceRun(context, vcb, drive, block, buffer, count, waitForSeek);
  // Blocks the packet cache holds come from it, 32 at a time; each range of
  // the others is read from the disc.
  auto* out = static_cast<UCHAR*>(buffer);
  const ULONG shift = vcb->SectorShift ? vcb->SectorShift : 11;
  for (ULONG done = 0; done < count;) {
    ULONG chunk = std::min<ULONG>(count - done, 32);
    ULONG mask = 0;
    g_mergeCached(context, vcb, ULONGLONG(block + done) << shift, out + (size_t(done) << shift), chunk << shift, &mask);
    for (ULONG i = 0; i < chunk;) {
      if ((mask >> i) & 1) {
        ++i;
        continue;
      }
      ULONG end = i;
      while (end < chunk && !((mask >> end) & 1)) ++end;
      NTSTATUS status =
          ReadDeviceRun(context, vcb, drive, block + done + i, out + (size_t(done + i) << shift), end - i, waitForSeek);
      if (!NT_SUCCESS(status)) return status;
      i = end;
    }
    done += chunk;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfUncachedRead(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, ULONG length) {
  PIRP irp = context->Irp;
  irp->IoStatus.Information = 0;
  if (length == 0) return STATUS_SUCCESS;
  UdfLockUserBuffer(context, length, IoWriteAccess);
  auto* user = static_cast<UCHAR*>(UdfMapUserBuffer(context, irp, length));
  if (fcb->FcbState & FCB_STATE_EMBEDDED_DATA) return ReadEmbedded(context, fcb, offset, user, length);

  ReadPass pass;
  NtFinally release([&](bool) { pass.FreeBounces(); });
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG done = 0; done < length && NT_SUCCESS(status);) {
    pass.FreeBounces();
    BuildReadPass(context, fcb, offset + done, user + done, length - done, &pass);
    // A request that may not wait gets one pass at most.
    if (done + pass.Bytes < length && !RequestWaits(context)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
    status = ReadPassRuns(context, fcb, &pass);
    done += pass.Bytes;
  }
  irp->IoStatus.Status = status;
  return status;
}
