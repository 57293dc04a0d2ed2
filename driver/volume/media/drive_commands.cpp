// One wrapper per drive command: the drive mutex held around one SRB.
#include "udf_media.h"

#include "mmc/mmc_opcodes.h"

namespace {

constexpr ULONG kInfoTag = TAG("UdfF");
// Most wrappers pass these flags: data in or out, with synchronous transfer disabled.
constexpr ULONG kIn = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
constexpr ULONG kOut = SRB_FLAGS_DATA_OUT | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
constexpr UCHAR kAscNoMedium = 0x3A;
// UdfWaitUnitReady sends at most this many TEST UNIT READY commands, back to back with no pause
// between them.
constexpr int kReadyTries = 20;
// A failing SYNCHRONIZE CACHE is sent at most this many times, with a half-second pause before
// each retry, so at most about two seconds of pauses.
constexpr int kSyncTries = 5;

// Writes the low 16 bits of v big-endian and drops the rest; for example 0x12345 gives 23 45.
void Be16(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 8);
  p[1] = static_cast<UCHAR>(v);
}
// Writes all 32 bits big-endian as two halves; for example 0x00012345 gives 00 01 23 45.
void Be32(UCHAR* p, ULONG v) {
  Be16(p, v >> 16);
  Be16(p + 2, v);
}

// Runs one command under the drive mutex, released also when it raises.
NTSTATUS Locked(PDRIVE_CONTEXT c, const UCHAR* cdb, UCHAR cdbLength, PVOID buffer, ULONG length, ULONG flags,
                ULONG timeout, UCHAR queueAction = 0) {
  UdfAcquireDriveMutex(c);
  NtFinally release([&](bool) { UdfReleaseDriveMutex(c); });
  // A nonzero queueAction also sends the command untagged; zero passes zero for both.
  return UdfExecuteCdb(c, cdb, cdbLength, buffer, length, flags, timeout, queueAction ? SP_UNTAGGED : 0, queueAction);
}

// Every failure to get ready, a missing medium included, becomes STATUS_INVALID_DEVICE_REQUEST, so
// callers cannot tell the two apart.
NTSTATUS ReadyFirst(PDRIVE_CONTEXT c) { return UdfWaitUnitReady(c) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST; }


}  // namespace

NTSTATUS UdfTestUnitReady(PDRIVE_CONTEXT c, PBOOLEAN ready) {
  const UCHAR cdb[6] = {0x00};
  // TEST UNIT READY carries no data and does not freeze the queue when it fails.
  NTSTATUS status = Locked(c, cdb, 6, nullptr, 0, SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 20,
                           SRB_SIMPLE_TAG_REQUEST);
  *ready = NT_SUCCESS(status);
  if (NT_SUCCESS(status)) return status;
  // *ready is already set at this point; only the not-present sense code is told apart, and every
  // other failure becomes STATUS_IO_DEVICE_ERROR.
  return UdfSenseAsc(c) == kAscNoMedium ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_IO_DEVICE_ERROR;
}

// Each try takes and releases the drive mutex on its own, so other commands can run between tries;
// it gives up early once the medium is reported missing.
BOOLEAN UdfWaitUnitReady(PDRIVE_CONTEXT c) {
  for (int i = 0; i < kReadyTries; ++i) {
    BOOLEAN ready = FALSE;
    NTSTATUS status = UdfTestUnitReady(c, &ready);
    if (ready) return TRUE;
    if (status == STATUS_NO_MEDIA_IN_DEVICE) return FALSE;
  }
  return FALSE;
}

NTSTATUS UdfRequestSense(PDRIVE_CONTEXT c, UCHAR* sense) {
  // The buffer is zeroed first, so bytes the drive does not return read as zero.
  std::memset(sense, 0, UDF_SENSE_LENGTH);
  const UCHAR cdb[6] = {0x03, 0, 0, 0, UDF_SENSE_LENGTH};
  return Locked(c, cdb, 6, sense, UDF_SENSE_LENGTH, kIn, 1000);
}

NTSTATUS UdfReadCapacity(PDRIVE_CONTEXT c, PULONG lastBlock) {
  NTSTATUS status = ReadyFirst(c);
  if (!NT_SUCCESS(status)) return status;
  UCHAR data[8] = {};
  const UCHAR cdb[10] = {0x25};
  status = Locked(c, cdb, 10, data, 8, kIn, 256);
  // The first four bytes are the last block address, big-endian; *lastBlock is left untouched on
  // failure.
  if (NT_SUCCESS(status)) *lastBlock = ULONG(data[0]) << 24 | ULONG(data[1]) << 16 | ULONG(data[2]) << 8 | data[3];
  return status;
}

NTSTATUS UdfSynchronizeCacheLocked(PDRIVE_CONTEXT c) {
  const UCHAR cdb[10] = {mmc::kSynchronizeCache};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int i = 0; i < kSyncTries; ++i) {
    if (i) UdfPauseHalfSecond();
    // The caller already holds the drive mutex, so the command goes to UdfExecuteCdb directly
    // instead of through Locked.
    status = UdfExecuteCdb(c, cdb, 10, nullptr, 0, SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 6000, SP_UNTAGGED,
                           SRB_SIMPLE_TAG_REQUEST);
    if (NT_SUCCESS(status)) break;
  }
  // Only a synchronisation that worked empties the drive's cache: after a
  // failed one the writes are still unsynchronised (the drive mutex keeps
  // any write from coming in between).
  if (NT_SUCCESS(status) && c->Vcb) c->Vcb->DriveCacheDirty = 0;
  return status;
}

// Takes the mutex for callers that do not hold it; code that already holds it, such as
// UdfSyncAndRead, calls the locked form instead.
NTSTATUS UdfSynchronizeCache(PDRIVE_CONTEXT c) {
  UdfAcquireDriveMutex(c);
  NtFinally release([&](bool) { UdfReleaseDriveMutex(c); });
  return UdfSynchronizeCacheLocked(c);
}

NTSTATUS UdfReadToc(PDRIVE_CONTEXT c, UCHAR* toc, ULONG length) {
  UCHAR cdb[10] = {0x43, 0, 0};
  // The allocation length goes in bytes 7 and 8, so a length above 0xFFFF is cut to its low 16
  // bits there while the whole buffer is still zeroed.
  Be16(cdb + 7, length);
  std::memset(toc, 0, length);
  return Locked(c, cdb, 10, toc, length, kIn, 1000);
}

NTSTATUS UdfGetConfiguration(PDRIVE_CONTEXT c, UCHAR rt, USHORT feature, UCHAR* buffer, USHORT length) {
  // Only request types 0 to 2 are accepted; UdfFeatureCurrent uses 2 to ask for the one named
  // feature.
  if (rt > 2) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ReadyFirst(c);
  if (!NT_SUCCESS(status)) return status;
  std::memset(buffer, 0, length);
  UCHAR cdb[10] = {0x46, rt};
  Be16(cdb + 2, feature);
  Be16(cdb + 7, length);
  return Locked(c, cdb, 10, buffer, length, kIn, 1000);
}

BOOLEAN UdfFeatureCurrent(PDRIVE_CONTEXT c, USHORT feature) {
  UCHAR data[16];
  if (!NT_SUCCESS(UdfGetConfiguration(c, 2, feature, data, sizeof data))) return FALSE;
  ULONG length = ULONG(data[0]) << 24 | ULONG(data[1]) << 16 | ULONG(data[2]) << 8 | data[3];
  // The header's data length is bytes 0 to 3. The feature code sits at bytes 8 and 9, and bit 0 of
  // byte 10 marks it current; a reply naming another feature counts as not current.
  return length >= 8 && (data[8] << 8 | data[9]) == feature && (data[10] & 1);
}

NTSTATUS UdfReadDiscInfo(PDRIVE_CONTEXT c, UCHAR* buffer) {
  NTSTATUS status = ReadyFirst(c);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, UDF_DISC_INFO_LENGTH};
  return Locked(c, cdb, 10, buffer, UDF_DISC_INFO_LENGTH, kIn, 256);
}

NTSTATUS UdfReadTrackInfo(PDRIVE_CONTEXT c, UCHAR addressType, ULONG address, UCHAR* buffer) {
  NTSTATUS status = ReadyFirst(c);
  if (!NT_SUCCESS(status)) return status;
  std::memset(buffer, 0, UDF_TRACK_INFO_LENGTH);
  // The address type is masked to two bits, and the address goes big-endian into bytes 2 to 5.
  UCHAR cdb[10] = {0x52, static_cast<UCHAR>(addressType & 3)};
  Be32(cdb + 2, address);
  cdb[8] = UDF_TRACK_INFO_LENGTH;
  return Locked(c, cdb, 10, buffer, UDF_TRACK_INFO_LENGTH, kIn, 1000);
}

NTSTATUS UdfModeSense(PDRIVE_CONTEXT c, UCHAR page, UCHAR* buffer, USHORT length) {
  NTSTATUS status = ReadyFirst(c);
  if (!NT_SUCCESS(status)) return status;
  // The page code is masked to six bits, which leaves the page-control bits zero.
  UCHAR cdb[10] = {0x5A, 0, static_cast<UCHAR>(page & 0x3F)};
  Be16(cdb + 7, length);
  return Locked(c, cdb, 10, buffer, length, kIn, 1536);
}

NTSTATUS UdfModeSelect(PDRIVE_CONTEXT c, UCHAR* buffer, USHORT length) {
  UCHAR cdb[10] = {0x55, 0x10};
  Be16(cdb + 7, length);
  return Locked(c, cdb, 10, buffer, length, kOut, 1536);
}

NTSTATUS UdfModeSelectPage(PDRIVE_CONTEXT c, UCHAR* page, USHORT capacity) {
  // The mode data length does not count itself, and is reserved in a MODE
  // SELECT: it is zeroed before the page goes back.
  ULONG length = (ULONG(page[0]) << 8 | page[1]) + 2;
  if (length > capacity) length = capacity;
  page[0] = page[1] = 0;
  return UdfModeSelect(c, page, static_cast<USHORT>(length));
}

NTSTATUS UdfReserveTrack(PDRIVE_CONTEXT c, BOOLEAN byAddress, ULONG value) {
  UCHAR cdb[10] = {mmc::kReserveTrack};
  if (byAddress) {
    cdb[1] = 0x01;  // ARSV: the value is the track's start
    Be32(cdb + 2, value);
  } else {
    Be32(cdb + 5, value);  // the size in blocks
  }
  return Locked(c, cdb, 10, nullptr, 0, 0, 1000);
}

NTSTATUS UdfCloseSession(PDRIVE_CONTEXT c) {
  const UCHAR cdb[10] = {mmc::kCloseTrackSession, 0, mmc::kCloseSession};
  return Locked(c, cdb, 10, nullptr, 0, 0, 393216, SRB_SIMPLE_TAG_REQUEST);
}

NTSTATUS UdfReadDiscStructure(PDRIVE_CONTEXT c, UCHAR mediaType, UCHAR format, UCHAR* buffer, USHORT length) {
  std::memset(buffer, 0, length);
  UCHAR cdb[12] = {0xAD, mediaType};
  cdb[7] = format;
  Be16(cdb + 8, length);
  return Locked(c, cdb, 12, buffer, length, kIn, 1000);
}

NTSTATUS UdfReadFormatCapacities(PDRIVE_CONTEXT c, UCHAR* buffer, USHORT length) {
  NTSTATUS status = ReadyFirst(c);
  if (!NT_SUCCESS(status)) return status;
  std::memset(buffer, 0, length);
  UCHAR cdb[10] = {0x23};
  Be16(cdb + 7, length);
  return Locked(c, cdb, 10, buffer, length, kIn, 1000);
}

NTSTATUS UdfLockMedium(PDRIVE_CONTEXT c, BOOLEAN lock) {
  // At DISPATCH_LEVEL or above the readiness wait is skipped. MediumLocked is set before the
  // command and restored if it fails.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL && !UdfWaitUnitReady(c)) return STATUS_INVALID_DEVICE_REQUEST;
  UCHAR was = c->MediumLocked;
  c->MediumLocked = lock ? 1 : 0;
  const UCHAR cdb[6] = {0x1E, 0, 0, 0, static_cast<UCHAR>(lock ? 1 : 0)};
  NTSTATUS status = Locked(c, cdb, 6, nullptr, 0, SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 20, SRB_SIMPLE_TAG_REQUEST);
  if (!NT_SUCCESS(status)) {
    c->MediumLocked = was;
    return status;
  }
  // Tell the helper filter which commands other programs may not send while
  // the medium is held.
  for (UCHAR opcode : {UCHAR(0x4A), UCHAR(0x43), UCHAR(0x5A), UCHAR(0x55)}) {
    UCHAR notice[24] = {static_cast<UCHAR>(lock ? 1 : 0), opcode};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x4EF18, c->Target, notice, sizeof notice, nullptr, 0, FALSE, &event, &iosb);
    if (!irp) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      continue;
    }
    status = IoCallDriver(c->Target, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = STATUS_SUCCESS;
    }
  }
  return status;
}

NTSTATUS UdfRefreshTrackInfo(PDRIVE_CONTEXT c) {
  NTSTATUS status = UdfReadDiscInfo(c, c->DiscInfo);
  if (!NT_SUCCESS(status)) return status;
  // The last track number is built with byte 11 as the high byte and byte 6 as the low byte; for
  // example 00 and 03 give track 3.
  ULONG last = ULONG(c->DiscInfo[11]) << 8 | c->DiscInfo[6];
  // The buffer for the previous track is allocated only once, the first time the last track number
  // changes. If that allocation fails, the previous track is simply not read.
  if (last != c->LastTrack && !c->PreviousTrackInfo)
    c->PreviousTrackInfo = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, UDF_TRACK_INFO_LENGTH, kInfoTag));
  // The track before the last is read by track number (address type 1). Its status is ignored.
  if (c->PreviousTrackInfo && last > 1) UdfReadTrackInfo(c, 1, last - 1, c->PreviousTrackInfo);
  status = UdfReadTrackInfo(c, 1, last, c->LastTrackInfo);
  // LastTrack is updated even when reading the last track's information fails.
  c->LastTrack = last;
  return status;
}

ULONG UdfGetLastSessionStart(PDRIVE_CONTEXT c) {
  if (!c->FirstTrackInfo) return 0;
  const UCHAR* t = c->FirstTrackInfo;
  // Returns the big-endian value at bytes 8 to 11 of FirstTrackInfo, and 0 when no first-track
  // information is held.
  return ULONG(t[8]) << 24 | ULONG(t[9]) << 16 | ULONG(t[10]) << 8 | t[11];
}

NTSTATUS UdfStopBackgroundFormat(PDRIVE_CONTEXT c) {
  // Mount Rainier media (and CD-RW) stop with close function 2, DVD+RW with 0.
  UCHAR function = c->Profile == 0x0A || UdfFeatureCurrent(c, 0x0028) ? 2 : 0;
  const UCHAR cdb[10] = {0x5B, 0x01, function};
  NTSTATUS status = Locked(c, cdb, 10, nullptr, 0, SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 393216);
  if (!NT_SUCCESS(status)) return status;
  // The drive finishes the format's current work before it is ready again;
  // the wait is bounded (a minute of polls).
  for (int i = 0; i < 120; ++i) {
    BOOLEAN ready = FALSE;
    UdfTestUnitReady(c, &ready);
    if (ready || UdfSenseAsc(c) != 0x04) break;
    UdfPauseHalfSecond();
  }
  return STATUS_SUCCESS;
}
