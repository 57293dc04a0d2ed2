// Block reads with READ(10): waiting out a drive that cannot seek,
// single-block retries and the rule that no READ(10) overtakes writes the
// drive has not synchronised.
#include "drive/disc_info.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_sense.h"
#include "udf_media.h"

namespace {

constexpr ULONG kBounceTag = TAG("Udfb");
constexpr ULONG kChunk = 32;
constexpr int kSeekRetries = 15;
constexpr UCHAR kAscNoSeek = 0x02;


void Cdb10(UCHAR* cdb, UCHAR op, ULONG block, ULONG count) {
  std::memset(cdb, 0, 10);
  cdb[0] = op;
  cdb[2] = static_cast<UCHAR>(block >> 24);
  cdb[3] = static_cast<UCHAR>(block >> 16);
  cdb[4] = static_cast<UCHAR>(block >> 8);
  cdb[5] = static_cast<UCHAR>(block);
  cdb[7] = static_cast<UCHAR>(count >> 8);
  cdb[8] = static_cast<UCHAR>(count);
}

NTSTATUS Read10(PDRIVE_CONTEXT c, ULONG block, UCHAR* buffer, ULONG count) {
  UCHAR cdb[10];
  Cdb10(cdb, 0x28, block, count);
  return UdfExecuteCdbRw(c, cdb, 10, buffer, count * 2048, SRB_FLAGS_DATA_IN | SRB_FLAGS_ADAPTER_CACHE_ENABLE, 1280);
}

// A BD-R in pseudo-overwrite records each track up to its next writable
// address only, and the metadata file's track lies there with its blocks
// past that address not yet recorded (a cache page that holds a recorded
// block may hold one of them). Such a block, which the drive refuses as not
// recorded, holds nothing and reads as zeros, as the blocks past the disc's
// last recorded address do; any other failure stays one.
NTSTATUS ZeroIfNotYetRecorded(PDRIVE_CONTEXT c, ULONG block, UCHAR* buffer, NTSTATUS failed) {
  if (!(c->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE) || UdfSenseKey(c) != mmc::kSenseIllegalRequest ||
      (UdfSenseAsc(c) << 8 | UdfSenseAscq(c)) != mmc::kAscLbaOutOfRange)
    return failed;
  const ULONG next = UdfPowNextWritableHeld(c, block);
  if (next == MAXULONG || block < next) return failed;
  std::memset(buffer, 0, 2048);
  return STATUS_SUCCESS;
}

// Reads a run; a failing run of two blocks or more is read again a block at
// a time.
NTSTATUS ReadRun(PDRIVE_CONTEXT c, ULONG block, UCHAR* buffer, ULONG count, BOOLEAN waitForSeek) {
  NTSTATUS status = Read10(c, block, buffer, count);
  if (NT_SUCCESS(status)) return status;
  if (waitForSeek) {
    for (int i = 0; i < kSeekRetries && !NT_SUCCESS(status) && UdfSenseAsc(c) == kAscNoSeek && UdfSenseAscq(c) == 0; ++i) {
      UdfPauseHalfSecond();
      status = Read10(c, block, buffer, count);
    }
    return !NT_SUCCESS(status) && count == 1 ? ZeroIfNotYetRecorded(c, block, buffer, status) : status;
  }
  if (count < 2) return ZeroIfNotYetRecorded(c, block, buffer, status);
  // The run succeeds only when every block of it read: a block that fails
  // is never handed on as data.
  NTSTATUS single = STATUS_SUCCESS;
  for (ULONG i = 0; i < count; ++i) {
    NTSTATUS one = Read10(c, block + i, buffer + i * 2048, 1);
    if (!NT_SUCCESS(one)) one = ZeroIfNotYetRecorded(c, block + i, buffer + i * 2048, one);
    if (!NT_SUCCESS(one)) single = one;
  }
  return single;
}

}  // namespace

ULONG UdfPowNextWritableHeld(PDRIVE_CONTEXT c, ULONG block) {
  if (!(c->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE)) return MAXULONG;
  TrackInfo track;
  const UCHAR cdb[10] = {mmc::kReadTrackInformation, 0, UCHAR(block >> 24), UCHAR(block >> 16), UCHAR(block >> 8),
                         UCHAR(block), 0, 0, UCHAR(sizeof track.Data)};
  if (!NT_SUCCESS(UdfExecuteCdb(c, cdb, 10, track.Data, sizeof track.Data, SRB_FLAGS_DATA_IN, 1000, 0, 0)) ||
      !track.NextWritableValid() || block < track.StartAddress())
    return MAXULONG;
  return track.NextWritableAddress();
}

ULONG UdfPowSpareFreeHeld(PDRIVE_CONTEXT c) {
  if (!(c->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE)) return MAXULONG;
  UCHAR info[16] = {};
  const UCHAR cdb[12] = {mmc::kReadDiscStructure, mmc::kMediaTypeBd, 0, 0, 0, 0, 0,
                         mmc::kStructBdSpareAreaInformation, 0, UCHAR(sizeof info)};
  if (!NT_SUCCESS(UdfExecuteCdb(c, cdb, 12, info, sizeof info, SRB_FLAGS_DATA_IN, 1000, 0, 0))) return MAXULONG;
  return ULONG(info[8]) << 24 | ULONG(info[9]) << 16 | ULONG(info[10]) << 8 | info[11];
}

// The drive transfers straight into the caller's buffer (its pages locked
// for each command), so no chunk is copied through a buffer of our own.
NTSTATUS UdfScsiRead10(PDRIVE_CONTEXT c, ULONG block, PVOID buffer, ULONG count, BOOLEAN waitForSeek) {
  if (!c || !buffer || !UdfBlockRangeFits(block, count)) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<UCHAR*>(buffer);
  if (c->LastRecordedAddress != MAXULONG && block > c->LastRecordedAddress) {
    std::memset(out, 0, size_t(count) * 2048);
    return STATUS_SUCCESS;
  }
  UdfAcquireDriveMutex(c);
  NtFinally release([&](bool) { UdfReleaseDriveMutex(c); });
  if (c->Vcb && c->Vcb->DriveCacheDirty) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG done = 0; done < count;) {
    ULONG n = count - done < kChunk ? count - done : kChunk;
    UCHAR* chunk = out + size_t(done) * 2048;
    if (c->DriveFlags & UDF_DRIVE_MRW_TRANSLATE) {
      // Consecutive translated blocks make one run.
      ULONG i = 0;
      while (i < n) {
        ULONG start = UdfLookupMrwDefect(c, UdfMrwToPhysical(block + done + i)), run = 1;
        while (i + run < n && UdfLookupMrwDefect(c, UdfMrwToPhysical(block + done + i + run)) == start + run) ++run;
        NTSTATUS r = ReadRun(c, start, chunk + size_t(i) * 2048, run, waitForSeek);
        if (!NT_SUCCESS(r) && waitForSeek) return r;
        if (!NT_SUCCESS(r) && NT_SUCCESS(status)) status = r;
        i += run;
      }
    } else {
      NTSTATUS r = ReadRun(c, block + done, chunk, n, waitForSeek);
      if (!NT_SUCCESS(r) && waitForSeek) return r;
      // A failed chunk is not hidden by a later one that read.
      if (!NT_SUCCESS(r) && NT_SUCCESS(status)) status = r;
    }
    done += n;
  }
  return status;
}

NTSTATUS UdfSyncAndRead(PDRIVE_CONTEXT c, ULONG block, PVOID buffer, ULONG count, BOOLEAN noSingleBlockRetry) {
  if (!c || !buffer || !UdfBlockRangeFits(block, count) || count > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (c->LastRecordedAddress != MAXULONG && ULONGLONG(c->LastRecordedAddress) + 1 < ULONGLONG(block) + count)
    return STATUS_IO_DEVICE_ERROR;
  UdfAcquireDriveMutex(c);
  UCHAR* bounce = nullptr;
  NtFinally release([&](bool) {
    if (bounce) ExFreePoolWithTag(bounce, kBounceTag);
    UdfReleaseDriveMutex(c);
  });
  // Reading before the drive has its cache out could return what the
  // blocks held before the writes: a failed synchronisation fails the read.
  NTSTATUS synced = UdfSynchronizeCacheLocked(c);
  if (!NT_SUCCESS(synced)) return synced;
  bounce = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(count) * 2048, kBounceTag));
  if (!bounce) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = noSingleBlockRetry ? Read10(c, block, bounce, count) : ReadRun(c, block, bounce, count, FALSE);
  if (NT_SUCCESS(status)) std::memcpy(buffer, bounce, size_t(count) * 2048);
  return status;
}

NTSTATUS UdfReadDeviceBlocks(PVCB vcb, ULONG block, PVOID buffer, ULONG count) {
  PDRIVE_CONTEXT c = vcb->DriveContext;
  if (!c) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = UdfScsiRead10(c, block, buffer, count, FALSE);
  if (status == STATUS_INVALID_DEVICE_REQUEST && vcb->DriveCacheDirty) status = UdfSyncAndRead(c, block, buffer, count, FALSE);
  return status;
}
