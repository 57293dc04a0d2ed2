// Block writes with WRITE(10): the quick grow due before the first write,
// the recoveries of a write the drive refuses, and on a sparable volume the
// move of a packet the medium no longer takes to a spare.
#include "mmc/mmc_opcodes.h"
#include "udf_mapping.h"
#include "udf_media.h"

namespace {

constexpr ULONG kBufferTag = TAG("Udfb");
constexpr int kNotReadyLimit = 600;
constexpr int kOtherErrorLimit = 20;
constexpr int kDiscInfoTries = 10;
constexpr int kServoResends = 20;  // bound of immediate re-sends after a tracking servo failure
constexpr UCHAR kAscNotReady = 0x04;
constexpr UCHAR kAscServo = 0x09;
constexpr UCHAR kSenseKeyMediumError = 0x03;
constexpr UCHAR kSenseKeyIllegalRequest = 0x05;
constexpr UCHAR kAscIllegalMode = 0x64;  // illegal mode for this track, invalid packet size


// A drive reset since the write parameters were selected has them at its
// defaults again (a CD-RW drive then refuses packet writes): they are
// selected again as they were before the next write (the one that met the
// reset fails as illegal and is tried again). The drive mutex held.
void SelectForgottenWriteParameters(PDRIVE_CONTEXT c) {
  if (!c->WriteParametersForgotten) return;
  c->WriteParametersForgotten = FALSE;
  const USHORT length = c->WriteParametersSelected;
  if (!length || !c->WriteParameters) return;
  const UCHAR cdb[10] = {mmc::kModeSelect10, 0x10, 0, 0, 0, 0, 0, UCHAR(length >> 8), UCHAR(length)};
  UdfExecuteCdb(c, cdb, 10, c->WriteParameters, length, SRB_FLAGS_DATA_OUT | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 1536,
                0, 0);
}

NTSTATUS Write10(PDRIVE_CONTEXT c, ULONG block, const UCHAR* buffer, ULONG count) {
  SelectForgottenWriteParameters(c);
  UCHAR cdb[10] = {mmc::kWrite10, 0, UCHAR(block >> 24), UCHAR(block >> 16), UCHAR(block >> 8), UCHAR(block), 0,
                   UCHAR(count >> 8), UCHAR(count)};
  return UdfExecuteCdbRw(c, cdb, 10, const_cast<UCHAR*>(buffer), count * 2048, SRB_FLAGS_DATA_OUT, 600);
}

// Where the drive is after a write error: its disc and the track of the block.
void ResyncWithDrive(PDRIVE_CONTEXT c, ULONG block) {
  UCHAR info[UDF_DISC_INFO_LENGTH], track[UDF_TRACK_INFO_LENGTH];
  const UCHAR discInfo[10] = {mmc::kReadDiscInformation, 0, 0, 0, 0, 0, 0, 0, UDF_DISC_INFO_LENGTH};
  for (int i = 0; i < kDiscInfoTries; ++i) {
    if (NT_SUCCESS(UdfExecuteCdb(c, discInfo, 10, info, sizeof info, SRB_FLAGS_DATA_IN, 256, 0, 0))) break;
    UdfPauseHalfSecond();
  }
  const UCHAR trackInfo[10] = {mmc::kReadTrackInformation, 0, UCHAR(block >> 24), UCHAR(block >> 16),
                               UCHAR(block >> 8), UCHAR(block), 0, 0, UDF_TRACK_INFO_LENGTH};
  UdfExecuteCdb(c, trackInfo, 10, track, sizeof track, SRB_FLAGS_DATA_IN, 1000, 0, 0);
}

// One range with the recoveries, the drive mutex held. *senseKey is the
// sense key of the failure that remains.
NTSTATUS WriteWithRecoveries(PDRIVE_CONTEXT c, ULONG block, const UCHAR* data, ULONG count, UCHAR* senseKey) {
  NTSTATUS status = Write10(c, block, data, count);
  int counter = 1, servoResends = 0;
  bool reselected = false;
  if (!NT_SUCCESS(status)) {
    UdfPauseHalfSecond();
    status = Write10(c, block, data, count);
  }
  while (!NT_SUCCESS(status)) {
    UCHAR asc = UdfSenseAsc(c), ascq = UdfSenseAscq(c);
    *senseKey = UdfSenseKey(c);
    if (asc == kAscNotReady) {
      // Not ready, a long write in progress among them: waited out, bounded.
      if (++counter >= kNotReadyLimit) {
        UdfSynchronizeCacheLocked(c);
        break;
      }
      UdfPauseHalfSecond();
    } else if (*senseKey == kSenseKeyIllegalRequest && asc == kAscIllegalMode && c->WriteParametersSelected &&
               !reselected) {
      // The drive writes with other parameters than those selected: a
      // reset took them back to its defaults (one it reported to another
      // program, or to the class driver's check). Selected again, once.
      reselected = true;
      c->WriteParametersForgotten = TRUE;
    } else {
      if (counter++ > kOtherErrorLimit) break;
      NTSTATUS failed = status;
      ResyncWithDrive(c, block);
      // A tracking servo failure is sent again at once, a bounded number of
      // times: the counter it resets would otherwise never run out.
      if (asc != kAscServo || ascq != 0x01 || ++servoResends > kServoResends) {
        status = failed;
        break;
      }
      counter = 19;
    }
    status = Write10(c, block, data, count);
  }
  return status;
}

// A BD-R in pseudo-overwrite overwrites only recorded blocks and appends
// only at the track's next writable address: a write that runs from recorded
// blocks past that address is refused whole (INVALID ADDRESS FOR WRITE). The
// blocks of such a write that the drive takes as an overwrite, read from the
// drive's track under the drive mutex; `count` when nothing is to be split.
ULONG OverwrittenPart(PDRIVE_CONTEXT c, ULONG block, ULONG count) {
  if (count < 2) return count;
  const ULONG next = UdfPowNextWritableHeld(c, block);
  return next != MAXULONG && next > block && next - block < count ? next - block : count;
}

NTSTATUS WriteHeld(PDRIVE_CONTEXT c, ULONG block, const UCHAR* data, ULONG count, UCHAR* senseKey) {
  UdfAcquireDriveMutex(c);
  NtFinally release([&](bool) { UdfReleaseDriveMutex(c); });
  const ULONG overwritten = OverwrittenPart(c, block, count);
  NTSTATUS status = WriteWithRecoveries(c, block, data, overwritten, senseKey);
  if (NT_SUCCESS(status) && overwritten < count)
    status = WriteWithRecoveries(c, block + overwritten, data + size_t(overwritten) * 2048, count - overwritten, senseKey);
  if (NT_SUCCESS(status)) {
    c->DriveFlags |= UDF_DRIVE_WRITTEN;
    if (c->Vcb) c->Vcb->DriveCacheDirty = 1;
    // An overwrite took spare clusters: what is left is read anew for the
    // volume's room check (UdfHasOverwriteRoom).
    if (c->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE) c->SpareFreeBlocks = UdfPowSpareFreeHeld(c);
  }
  return status;
}

// A failed write moves to spares when the volume has them and the medium
// refused the blocks (a drive that is not ready or refuses the command
// would waste them).
bool MayRelocate(PIRP_CONTEXT context, PDRIVE_CONTEXT c, ULONG block, UCHAR senseKey) {
  PVCB vcb = c->Vcb;
  if (!context || context->Vcb != vcb || !vcb || senseKey != kSenseKeyMediumError) return false;
  PPARTITION_TABLE t = vcb->PartitionTable;
  // Spares are named in the volume's addresses: a device that translates
  // them (fixed-packet link blocks) is not spared here.
  if (!t || !(t->KindsPresent & UDF_KIND_SPARABLE) || (vcb->VcbState & VCB_STATE_FIXED_PACKET)) return false;
  // A spare that fails moves on too, wherever the spare area lies.
  return t->Entries[0].Kind == PartitionPhysical && UdfSparingPacketLength(vcb) != 0 &&
         (block >= t->Entries[0].Start || UdfIsSpareBlock(vcb, block));
}

// Writes the failed range to spares, a packet at a time; the blocks of a
// packet the range does not cover come with it from where it was. A spare
// whose write fails is given up for the next free one, so the loop ends
// with the free spares at the latest.
NTSTATUS RelocateToSpares(PIRP_CONTEXT context, PDRIVE_CONTEXT c, ULONG block, const UCHAR* data, ULONG count,
                          NTSTATUS failed) {
  PVCB vcb = c->Vcb;
  const ULONG packet = UdfSparingPacketLength(vcb), sector = vcb->SectorSize;
  auto* whole = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(packet) * sector, kBufferTag));
  if (!whole) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally free([&](bool) { ExFreePoolWithTag(whole, kBufferTag); });
  while (count) {
    const ULONG start = block - block % packet, offset = block - start;
    const ULONG take = packet - offset < count ? packet - offset : count;
    if (take < packet && !NT_SUCCESS(UdfReadDeviceBlocks(vcb, start, whole, packet))) return failed;
    std::memcpy(whole + size_t(offset) * sector, data, size_t(take) * sector);
    for (ULONG at = block;;) {
      ULONG remaining = count;
      ULONG spare = UdfRemapToSpare(context, at, &remaining);
      if (spare == MAXULONG) return failed;
      UCHAR senseKey = 0;
      NTSTATUS status = WriteHeld(c, spare, whole, packet, &senseKey);
      if (NT_SUCCESS(status)) break;
      failed = status;
      at = spare + offset;
    }
    block = start + packet;
    data += size_t(take) * sector;
    count -= take;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfScsiWrite10(PIRP_CONTEXT context, PDRIVE_CONTEXT c, ULONG block, PVOID buffer, ULONG count) {
  if (!c || !buffer || !UdfBlockRangeFits(block, count) || count > 0xFFFF) return STATUS_INVALID_PARAMETER;
  const auto* data = static_cast<const UCHAR*>(buffer);
  if (c->DriveFlags & UDF_DRIVE_GROW_PENDING) {
    NTSTATUS grown = UdfGrowFormat(c);
    if (!NT_SUCCESS(grown)) return grown;
  }
  UCHAR senseKey = 0;
  NTSTATUS status = WriteHeld(c, block, data, count, &senseKey);
  if (!NT_SUCCESS(status) && MayRelocate(context, c, block, senseKey))
    status = RelocateToSpares(context, c, block, data, count, status);
  if (NT_SUCCESS(status)) {
    ULONG last = block + count - 1;
    if (c->LastRecordedAddress != MAXULONG &&
        ((c->Vcb && c->Vcb->GapRoutine) || last > c->LastRecordedAddress))
      c->LastRecordedAddress = last;
  }
  return status;
}
