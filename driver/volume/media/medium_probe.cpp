// The medium probe: what the drive can write, the profile, the disc and track
// state, the packet size and the per-profile rules (gap routine, write
// parameters, write protection, Mount Rainier).
#include "udf_media.h"

#include "mmc/mmc_profiles.h"

namespace {

// Pool tag for every buffer NewInfo allocates: the disc and track information, the write
// parameters page and the temporary buffer read for the DVD+RW profiles.
constexpr ULONG kInfoTag = TAG("UdfF");
constexpr UCHAR kSenseKeyUnitAttention = 0x06;
// Up to four sense reads in all: unit attentions on the first three reads are skipped, and the
// fourth read is judged on bytes 12-13 whatever its sense key.
constexpr int kPendingSenseReads = 4;
// Starting size of the write parameters buffer; UdfSetWriteParameters replaces it with a longer
// one when the drive reports more mode data.
constexpr ULONG kWriteParametersLength = 64;
// Page bytes start after this header, so page byte k is at buffer index kHeader + k.
constexpr ULONG kHeader = 8;  // mode parameter header

// Big-endian 32-bit read, e.g. bytes 00 00 01 F4 give 500.
ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
// Rounds n up to a multiple of m: RoundUp(20, 16) = 35 / 16 * 16 = 32, and RoundUp(32, 16) stays
// 32.
ULONG RoundUp(ULONG n, ULONG m) { return (n + m - 1) / m * m; }

// Returns a zeroed paged-pool buffer, or null; each caller checks for null and reports
// STATUS_INSUFFICIENT_RESOURCES.
UCHAR* NewInfo(ULONG bytes) {
  auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kInfoTag));
  if (p) std::memset(p, 0, bytes);
  return p;
}

// Session number from track information: low byte at 3, high byte at 33.
ULONG TrackSession(const UCHAR* t) { return ULONG(t[33]) << 8 | t[3]; }
bool FixedPacketTrack(const UCHAR* t) { return (t[6] & 0x10) != 0; }
bool LraValid(const UCHAR* t) { return (t[7] & 0x02) != 0; }
bool NwaValid(const UCHAR* t) { return (t[7] & 0x01) != 0; }

// A failed structure read counts as not protected; only bit 1 of byte 4 marks protection.
bool PersistentlyProtected(PDRIVE_CONTEXT c, UCHAR mediaType) {
  UCHAR data[8];
  return NT_SUCCESS(UdfReadDiscStructure(c, mediaType, 0xC0, data, sizeof data)) && (data[4] & 0x02);
}

// The rule shared by the writable-track profiles.
NTSTATUS WritableTrack(PVCB vcb, PDRIVE_CONTEXT c, UDF_GAP_ROUTINE gap) {
  // An existing gap routine is kept, so a routine the caller set first wins over `gap`.
  if (!vcb->GapRoutine) vcb->GapRoutine = gap;
  // The buffer is allocated once and reused; UdfSetWriteParameters may free it and store a longer
  // one.
  if (!c->WriteParameters) {
    c->WriteParameters = NewInfo(kWriteParametersLength);
    if (!c->WriteParameters) return STATUS_INSUFFICIENT_RESOURCES;
    c->WriteParametersLength = kWriteParametersLength;
  }
  // On an empty last session the result is incremental writing with packet size 1, and no write
  // parameters are sent.
  if (c->DriveFlags & UDF_DRIVE_SESSION_EMPTY) {
    c->PacketSize = 1;
    c->DriveFlags |= UDF_DRIVE_INCREMENTAL;
    return STATUS_SUCCESS;
  }
  // Fixed packets take their size from track information bytes 20-23 and drop the gap routine; any
  // other track is written incrementally, one block at a time.
  if (FixedPacketTrack(c->LastTrackInfo)) {
    c->PacketSize = Be32(c->LastTrackInfo + 20);
    c->DriveFlags |= UDF_DRIVE_FIXED_PACKETS;
    vcb->GapRoutine = nullptr;
  } else {
    c->PacketSize = 1;
    c->DriveFlags |= UDF_DRIVE_INCREMENTAL;
  }
  // Runs after the flags above are set, because UdfSetWriteParameters picks its incremental or
  // fixed branch from UDF_DRIVE_INCREMENTAL.
  return UdfSetWriteParameters(c);
}

// Sets bit 2 of byte 2 in mode page 8 and sends the page back; a failed sense skips this, and the
// select result is ignored.
void EnableWriteCache(PDRIVE_CONTEXT c) {
  UCHAR page[kHeader + 20] = {};
  if (!NT_SUCCESS(UdfModeSense(c, 0x08, page, sizeof page))) return;
  page[kHeader + 2] |= 0x04;
  UdfModeSelectPage(c, page, sizeof page);
}

// Reads a track into `info`; FALSE when it fails.
bool ReadTrack(PDRIVE_CONTEXT c, UCHAR type, ULONG address, UCHAR* info) {
  return NT_SUCCESS(UdfReadTrackInfo(c, type, address, info));
}

}  // namespace

// The CD gap is 7 whatever the position.
ULONG UdfGapCd(PVCB, ULONG) { return 7; }
// Pads to the next multiple of 16 and adds 16 more: n = 20 gives 12 + 16 = 28, and n = 32 gives 0
// + 16 = 16.
ULONG UdfGapDvdMinus(PVCB, ULONG n) { return RoundUp(n, 16) - n + 16; }
// Padding to the next multiple of 16 only: n = 20 gives 12, n = 32 gives 0.
ULONG UdfGapDvdPlus(PVCB, ULONG n) { return RoundUp(n, 16) - n; }
// Padding to a multiple of 32: n = 40 gives 64 - 40 = 24.
ULONG UdfGapBd(PVCB, ULONG n) { return RoundUp(n, 32) - n; }

// Empty when bit 6 of byte 6 is set, or when the next writable address is valid and equals the
// track start (bytes 12-15 against 8-11).
BOOLEAN UdfIsTrackEmpty(const UCHAR* t) {
  return (t[6] & 0x40) || (NwaValid(t) && Be32(t + 8) == Be32(t + 12));
}

NTSTATUS UdfSetWriteParameters(PDRIVE_CONTEXT c) {
  if (!(c->DriveFlags & UDF_DRIVE_CAN_WRITE)) return STATUS_INVALID_DEVICE_REQUEST;
  const UCHAR* t = c->LastTrackInfo;
  // The track must have bit 5 or bit 6 of byte 6 set.
  if (!(t[6] & 0x60)) return STATUS_UNRECOGNIZED_MEDIA;
  UCHAR* page = c->WriteParameters;
  if (!NT_SUCCESS(UdfModeSense(c, 0x05, page, static_cast<USHORT>(c->WriteParametersLength))))
    return STATUS_UNRECOGNIZED_MEDIA;
  // Mode data length (bytes 0-1) counts the bytes after itself, so 2 is added: 0x003E gives 64 and
  // fits; 0x0046 gives 72, which is longer than the 64-byte buffer.
  ULONG dataLength = (ULONG(page[0]) << 8 | page[1]) + 2;
  // The old buffer is freed only after the new one is allocated, so a failed allocation leaves the
  // context with a usable buffer.
  if (dataLength > c->WriteParametersLength && dataLength <= 0xFFFF) {
    UCHAR* longer = NewInfo(dataLength);
    if (!longer) return STATUS_INSUFFICIENT_RESOURCES;
    ExFreePool(page);
    c->WriteParameters = page = longer;
    c->WriteParametersLength = dataLength;
    if (!NT_SUCCESS(UdfModeSense(c, 0x05, page, static_cast<USHORT>(dataLength)))) return STATUS_UNRECOGNIZED_MEDIA;
  }
  // The branches below write page bytes up to 13, so at least header + 14 bytes are needed.
  if (c->WriteParametersLength < kHeader + 14) return STATUS_UNRECOGNIZED_MEDIA;
  UCHAR* p = page + kHeader;
  UCHAR dataMode = t[6] & 0x0F;
  UCHAR trackMode = t[5] & 0x0F;
  // With both top bits of byte 5 clear the page is built for packet writing; otherwise the
  // layer-jump settings at 130-134 are used.
  if ((t[5] & 0xC0) == 0) {
    UCHAR blockType;
    if (c->DriveFlags & UDF_DRIVE_INCREMENTAL) {
      UCHAR discStatus = c->DiscInfo[2] & 3, sessionState = (c->DiscInfo[2] >> 2) & 3;
      // Incremental needs disc status 1 and session state 0 or 1; when bit 5 of byte 5 is set, the
      // next writable address must be valid; and the track must not be fixed-packet.
      if (discStatus != 1 || (sessionState != 0 && sessionState != discStatus) || ((t[5] & 0x20) && !NwaValid(t)) ||
          FixedPacketTrack(t))
        return STATUS_UNRECOGNIZED_MEDIA;
      blockType = (dataMode == 2 || dataMode == 0xF) ? 10 : 8;
      // Track mode 0 becomes 7; any other mode gets bit 0 set, so mode 4 gives 0xC5.
      p[3] = static_cast<UCHAR>((trackMode ? (trackMode | 1) : 7) | 0xC0);  // multi-session 11b
      p[2] &= 0xF0;  // write type 0 (packet)
      // Clears the fixed-packet bit, and byte 10-13's packet size is zeroed next.
      p[3] &= ~UCHAR(0x20);
      std::memset(p + 10, 0, 4);
    } else {
      if (!(t[6] & 0x30)) return STATUS_UNRECOGNIZED_MEDIA;
      blockType = dataMode == 2 ? 10 : 8;
      p[2] &= 0xF0;
      // Sets the fixed-packet bit and clears both top bits.
      p[3] = static_cast<UCHAR>(trackMode | 0x20);
      // Packet size, big-endian, at page bytes 10-13.
      p[10] = static_cast<UCHAR>(c->PacketSize >> 24);
      p[11] = static_cast<UCHAR>(c->PacketSize >> 16);
      p[12] = static_cast<UCHAR>(c->PacketSize >> 8);
      p[13] = static_cast<UCHAR>(c->PacketSize);
      if (c->Profile == 0x13 || c->Profile == 0x14) blockType = 10;
    }
    p[4] = blockType;
    // Byte 8 is 0 for block type 8 and 0x20 for block type 10.
    p[8] = blockType == 8 ? 0 : 0x20;
    p[2] |= 0x40;  // buffer underrun protection
  } else {
    c->DriveFlags |= UDF_DRIVE_LAYER_JUMP;
    p[4] = 8;
    p[2] = static_cast<UCHAR>((p[2] & 0xF0) | 0x04);
    p[3] = static_cast<UCHAR>(trackMode | 0xC0);
    p[8] = 0;
  }
  // Bytes 0-1 are cleared before the page is sent back with MODE SELECT.
  page[0] = page[1] = 0;
  // Sends the smaller of the reported and buffered lengths; after growth to 72 both are 72, and a
  // reported length above 0xFFFF leaves 64.
  const USHORT selected = static_cast<USHORT>(dataLength < c->WriteParametersLength ? dataLength : c->WriteParametersLength);
  NTSTATUS status = UdfModeSelect(c, page, selected);
  // Records the bytes sent, or 0 when the select failed.
  c->WriteParametersSelected = NT_SUCCESS(status) ? selected : 0;
  // The write cache is tried even after a failed select; the select's status is returned.
  EnableWriteCache(c);
  return status;
}

namespace {

// 1. Sense left pending refuses the disc; a unit attention (the disc was
// just inserted, the drive was reset) is only news and is read away.
NTSTATUS ReadAwayPendingSense(PDRIVE_CONTEXT c) {
  UCHAR sense[UDF_SENSE_LENGTH];
  for (int i = 0;; ++i) {
    if (!NT_SUCCESS(UdfRequestSense(c, sense))) return STATUS_UNRECOGNIZED_VOLUME;
    if ((sense[2] & 0x0F) == kSenseKeyUnitAttention && i + 1 < kPendingSenseReads) continue;
    // Any nonzero ASC or ASCQ left after the reads refuses the disc, even when it came with a
    // fourth unit attention.
    if (sense[12] || sense[13]) return STATUS_UNRECOGNIZED_VOLUME;
    return STATUS_SUCCESS;
  }
}

// 2. What the drive can write.
NTSTATUS ProbeWriteCapabilities(PDRIVE_CONTEXT c) {
  UCHAR caps[64] = {};
  NTSTATUS status = UdfModeSense(c, 0x2A, caps, sizeof caps);
  if (!NT_SUCCESS(status)) return status;
  // Any of bits 0, 1, 4 or 5 in page byte 3 marks the drive writable; the flag is only ever set
  // here, never cleared.
  if (caps[kHeader + 3] & 0x33) c->DriveFlags |= UDF_DRIVE_CAN_WRITE;
  return STATUS_SUCCESS;
}

// 3. The current profile; 0 when the drive does not say.
void ProbeProfile(PDRIVE_CONTEXT c) {
  UCHAR config[8];
  // Bytes 6-7 of the configuration header hold the profile.
  c->Profile = NT_SUCCESS(UdfGetConfiguration(c, 0, 0, config, sizeof config)) ? (config[6] << 8 | config[7]) : 0;
}

// 4. Disc information: an empty disc, or one whose last session ends before
// it starts, is not ours.
NTSTATUS ReadDiscState(PDRIVE_CONTEXT c) {
  // The buffers are stored in the context before the null check, so UdfProbeDrive's cleanup sees a
  // partial set.
  c->DiscInfo = NewInfo(UDF_DISC_INFO_LENGTH);
  c->FirstTrackInfo = NewInfo(UDF_TRACK_INFO_LENGTH);
  c->LastTrackInfo = NewInfo(UDF_TRACK_INFO_LENGTH);
  if (!c->DiscInfo || !c->FirstTrackInfo || !c->LastTrackInfo) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = UdfReadDiscInfo(c, c->DiscInfo);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR* d = c->DiscInfo;
  // Last session's last track from bytes 6/11 and first track from bytes 5/10; e.g. first 3 and
  // last 2 is refused, as is disc status 0.
  c->LastTrack = ULONG(d[11]) << 8 | d[6];
  ULONG firstOfLast = ULONG(d[10]) << 8 | d[5];
  if (c->LastTrack < firstOfLast || (d[2] & 3) == 0) return STATUS_UNRECOGNIZED_VOLUME;
  return STATUS_SUCCESS;
}

// 5. The last track.
NTSTATUS ReadLastTrack(PDRIVE_CONTEXT c) { return UdfReadTrackInfo(c, 1, c->LastTrack, c->LastTrackInfo); }

// 6-7. The first track of the last session that holds data, and the track
// before the last when the last is empty.
NTSTATUS ReadFirstTrackOfLastSession(PDRIVE_CONTEXT c) {
  const UCHAR* d = c->DiscInfo;
  // Session state 0 in bits 2-3 of byte 2 marks an empty last session.
  if (((d[2] >> 2) & 3) == 0) {
    c->DriveFlags |= UDF_DRIVE_SESSION_EMPTY;
    ULONG sessions = ULONG(d[9]) << 8 | d[4];
    c->PreviousTrackInfo = NewInfo(UDF_TRACK_INFO_LENGTH);
    if (!c->PreviousTrackInfo) return STATUS_INSUFFICIENT_RESOURCES;
    // Asks for the first track of session sessions - 1; if that fails or names another session,
    // the loop walks back instead.
    if (!ReadTrack(c, 2, sessions - 1, c->FirstTrackInfo) || TrackSession(c->FirstTrackInfo) != sessions - 1) {
      UCHAR probe[UDF_TRACK_INFO_LENGTH];
      // E.g. LastTrack 5, sessions 3, tracks 3-4 in session 2, track 2 in session 1: the walk
      // stops at 2 and track 3 is read.
      ULONG track = c->LastTrack > 0 ? c->LastTrack - 1 : 0;
      // Bounded by the track count: each step moves one track back.
      while (track > 0 && ReadTrack(c, 1, track, probe) && TrackSession(probe) >= sessions - 1) --track;
      ReadTrack(c, 1, track + 1, c->FirstTrackInfo);
    }
    // With one track, PreviousTrackInfo stays zeroed.
    if (c->LastTrack > 1) ReadTrack(c, 1, c->LastTrack - 1, c->PreviousTrackInfo);
  } else {
    // A failed read here is ignored, leaving FirstTrackInfo zeroed.
    ReadTrack(c, 1, ULONG(d[10]) << 8 | d[5], c->FirstTrackInfo);
    // PreviousTrackInfo exists on this branch only when the last track is empty.
    if (UdfIsTrackEmpty(c->LastTrackInfo)) {
      c->PreviousTrackInfo = NewInfo(UDF_TRACK_INFO_LENGTH);
      if (!c->PreviousTrackInfo) return STATUS_INSUFFICIENT_RESOURCES;
      if (c->LastTrack > 1) ReadTrack(c, 1, c->LastTrack - 1, c->PreviousTrackInfo);
    }
  }
  return STATUS_SUCCESS;
}

// 8. The last recorded address: the last track's, else the one before it.
void TakeLastRecordedAddress(PDRIVE_CONTEXT c) {
  // When neither track has a valid address, LastRecordedAddress is left as it was.
  if (LraValid(c->LastTrackInfo)) c->LastRecordedAddress = Be32(c->LastTrackInfo + 28);
  else if (c->PreviousTrackInfo && LraValid(c->PreviousTrackInfo)) c->LastRecordedAddress = Be32(c->PreviousTrackInfo + 28);
}

// 9. The rule of each profile: packet size, write flags, gap routine, write
// parameters and protection. *mrwTables asks for the Mount Rainier defect
// tables to be tried.
NTSTATUS ApplyProfileRules(PVCB vcb, PDRIVE_CONTEXT c, bool* mrwTables) {
  // Taken before the switch; the DVD-RW case uses it after WritableTrack.
  bool empty = (c->DriveFlags & UDF_DRIVE_SESSION_EMPTY) != 0;
  NTSTATUS rule = STATUS_SUCCESS;
  *mrwTables = false;
  switch (c->Profile) {
    case mmc::kProfileCdRom:
      c->PacketSize = 32;
      c->DriveFlags &= ~ULONG(UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_INCREMENTAL);
      *mrwTables = true;
      break;
    case mmc::kProfileCdR:
    case mmc::kProfileCdRw:
      // Set before WritableTrack, so that routine keeps UdfGapCd unless the track is fixed-packet.
      vcb->GapRoutine = UdfGapCd;
      rule = WritableTrack(vcb, c, UdfGapCd);
      *mrwTables = c->Profile == 0x0A;
      break;
    case mmc::kProfileDvdRom:
      c->PacketSize = 16;
      c->DriveFlags &= ~ULONG(UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_INCREMENTAL);
      break;
    case mmc::kProfileDvdR:
    case mmc::kProfileDvdRDlSequential:
      rule = WritableTrack(vcb, c, UdfGapDvdMinus);
      break;
    case mmc::kProfileDvdRam:
      c->PacketSize = 16;
      c->DriveFlags |= UDF_DRIVE_FIXED_PACKETS;
      if (PersistentlyProtected(c, 0)) {
        c->DriveFlags |= UDF_DRIVE_WRITE_PROTECTED;
        c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
      } else {
        c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_PROTECTED);
      }
      break;
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      rule = WritableTrack(vcb, c, UdfGapDvdMinus);
      // Protection is checked only after write parameters were set and the session has data.
      if (NT_SUCCESS(rule) && !empty) {
        if (PersistentlyProtected(c, 0)) {
          c->DriveFlags |= UDF_DRIVE_WRITE_PROTECTED;
          c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
        } else {
          c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_PROTECTED);
          // The quick grow is a format of restricted overwrite: a disc in
          // sequential recording grows by writing at its next writable address.
          if (c->Profile == mmc::kProfileDvdRwRestrictedOverwrite) c->DriveFlags |= UDF_DRIVE_GROW_PENDING;
        }
      }
      break;
    case mmc::kProfileDvdRDlLayerJump:
      if (empty) c->DriveFlags |= UDF_DRIVE_SESSION_EMPTY;
      vcb->GapRoutine = UdfGapDvdMinus;
      c->PacketSize = 1;
      c->DriveFlags |= UDF_DRIVE_INCREMENTAL;
      // Same allocation as in WritableTrack, but the packet size stays 1 with no fixed-packet
      // check.
      if (!c->WriteParameters) {
        c->WriteParameters = NewInfo(kWriteParametersLength);
        if (!c->WriteParameters) return STATUS_INSUFFICIENT_RESOURCES;
        c->WriteParametersLength = kWriteParametersLength;
      }
      rule = UdfSetWriteParameters(c);
      break;
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl: {
      c->PacketSize = 16;
      c->DriveFlags |= UDF_DRIVE_FIXED_PACKETS;
      constexpr USHORT kDcbLength = 32840;
      UCHAR* dcb = NewInfo(kDcbLength);
      if (!dcb) return STATUS_INSUFFICIENT_RESOURCES;
      // A failed read leaves the write flags as they are.
      if (NT_SUCCESS(UdfReadDiscStructure(c, 0, 0x30, dcb, kDcbLength)) && (dcb[48] & 0x03))
        c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
      ExFreePool(dcb);
      break;
    }
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDvdPlusRDl:
      c->PacketSize = 1;
      vcb->GapRoutine = UdfGapDvdPlus;
      c->DriveFlags |= UDF_DRIVE_INCREMENTAL;
      break;
    case mmc::kProfileBdRSrm:
      c->PacketSize = 1;
      vcb->GapRoutine = UdfGapBd;
      // With feature 0x0038 current the gap routine is dropped and the spare count is read while
      // the drive mutex is held.
      if (UdfFeatureCurrent(c, 0x0038)) {
        c->DriveFlags |= UDF_DRIVE_PSEUDO_OVERWRITE;
        vcb->GapRoutine = nullptr;
        UdfAcquireDriveMutex(c);
        c->SpareFreeBlocks = UdfPowSpareFreeHeld(c);
        UdfReleaseDriveMutex(c);
      }
      c->DriveFlags |= UDF_DRIVE_INCREMENTAL;
      if (PersistentlyProtected(c, 1)) c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
      break;
    case mmc::kProfileBdRRrm:
      // Write flags are cleared and PacketSize is left unchanged.
      c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
      break;
    case mmc::kProfileBdRe:
      c->PacketSize = 16;
      c->DriveFlags |= UDF_DRIVE_FIXED_PACKETS;
      if (PersistentlyProtected(c, 1)) c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
      break;
    default:
      // Profile 0, set when GET CONFIGURATION fails, lands here and ends the probe.
      return STATUS_UNRECOGNIZED_VOLUME;
  }
  // A failure here comes only from WritableTrack or UdfSetWriteParameters.
  return rule;
}

// 10. A Mount Rainier disc in a drive that translates it: the drive shows
// the defect-managed space, not the general application area.
void ProbeMountRainierFeature(PDRIVE_CONTEXT c) {
  // Only profiles 0x0A and 0x1A, disc status 2, with feature 0x0028 current.
  if ((c->Profile != 0x0A && c->Profile != 0x1A) || (c->DiscInfo[2] & 3) != 2 || !UdfFeatureCurrent(c, 0x0028)) return;
  c->DriveFlags |= UDF_DRIVE_MRW_FEATURE;
  UCHAR page[kHeader + 8] = {};
  // Clears bit 0 of byte 3 in mode page 3 when it is set; a failed sense leaves the page alone.
  if (NT_SUCCESS(UdfModeSense(c, 0x03, page, sizeof page)) && (page[kHeader + 3] & 1)) {
    page[kHeader + 3] &= ~UCHAR(1);
    UdfModeSelectPage(c, page, sizeof page);
  }
}

// 11. Layer-0 capacity.
void ProbeLayer0Capacity(PDRIVE_CONTEXT c) {
  UCHAR layer[12];
  // Bytes 8-11 of structure 0x20, or MAXULONG when the read fails.
  c->Layer0Capacity = NT_SUCCESS(UdfReadDiscStructure(c, 0, 0x20, layer, sizeof layer)) ? Be32(layer + 8) : MAXULONG;
}

}  // namespace

NTSTATUS UdfProbeDrive(PVCB vcb, PDRIVE_CONTEXT c) {
  NTSTATUS status = STATUS_SUCCESS;
  // Runs at scope exit and frees the context on an exception or a failing `status`, so every
  // return assigns `status`.
  NtFinally onFailure([&](bool abnormal) {
    if (abnormal || !NT_SUCCESS(status)) UdfFreeDriveContext(c);
  });
  if (!NT_SUCCESS(status = ReadAwayPendingSense(c))) return status;
  if (!NT_SUCCESS(status = ProbeWriteCapabilities(c))) return status;
  ProbeProfile(c);
  if (!NT_SUCCESS(status = ReadDiscState(c))) return status;
  if (!NT_SUCCESS(status = ReadLastTrack(c))) return status;
  if (!NT_SUCCESS(status = ReadFirstTrackOfLastSession(c))) return status;
  TakeLastRecordedAddress(c);
  bool mrwTables = false;
  NTSTATUS rule = ApplyProfileRules(vcb, c, &mrwTables);
  // Only these two results abort the mount; any other failed rule keeps the medium mounted
  // read-only.
  if (rule == STATUS_INSUFFICIENT_RESOURCES || rule == STATUS_UNRECOGNIZED_VOLUME) return status = rule;
  if (!NT_SUCCESS(rule)) {
    // Write parameters that cannot be set leave the medium read-only.
    c->DriveFlags &= ~ULONG(UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_INCREMENTAL);
    return status = STATUS_SUCCESS;
  }
  // Translation replaces writing: the write flags are cleared once the tables load.
  if (mrwTables && UdfLoadMrwDefects(c)) {
    c->DriveFlags &= ~ULONG(UDF_DRIVE_WRITE_FLAGS);
    c->DriveFlags |= UDF_DRIVE_MRW_TRANSLATE;
  }
  ProbeMountRainierFeature(c);
  ProbeLayer0Capacity(c);
  return status = STATUS_SUCCESS;
}

NTSTATUS UdfGetLastRecordedAddress(PVCB, PDRIVE_CONTEXT c, PULONG address) {
  if (!(c->DriveFlags & UDF_DRIVE_GROW_PENDING)) {
    const UCHAR* t = c->LastTrackInfo;
    if (t && UdfIsTrackEmpty(t)) t = c->PreviousTrackInfo;
    if (!t) {
      *address = 0;
      return STATUS_SUCCESS;
    }
    // Fixed-packet, or neither address valid: start + size - 1, e.g. start 0 and size 1000 give
    // 999.
    if (FixedPacketTrack(t) || (!NwaValid(t) && !LraValid(t))) *address = Be32(t + 8) + Be32(t + 24) - 1;
    else if (LraValid(t)) *address = Be32(t + 28);
    else *address = Be32(t + 12) - ((c->Profile == 0x09 || c->Profile == 0x0A) ? 8 : 1);
    return STATUS_SUCCESS;
  }
  UCHAR head[4];
  // Reads the 4-byte header first; byte 3 gives the list length, and the whole list, at most 255 +
  // 4 bytes, fits in `list`.
  NTSTATUS status = UdfReadFormatCapacities(c, head, sizeof head);
  if (!NT_SUCCESS(status)) return status;
  USHORT length = static_cast<USHORT>(head[3] + 4);
  UCHAR list[260];
  status = UdfReadFormatCapacities(c, list, length);
  if (!NT_SUCCESS(status)) return status;
  // Starts from the capacity in bytes 4-7, then adds the block count of the first descriptor of
  // format type 0x13; e.g. length 28 checks offsets 12 and 20.
  ULONG total = Be32(list + 4);
  for (ULONG off = 12; off + 8 <= length; off += 8) {
    if ((list[off + 4] >> 2) == 0x13) {
      total += Be32(list + off);
      break;
    }
  }
  *address = total;
  return STATUS_SUCCESS;
}
