// The write half of the profile rules: the quick grow of a DVD-RW in
// restricted overwrite before its first write, the drive's automatic
// reallocation, and where the next write goes on media written in tracks.
#include "udf_media.h"

#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"

namespace {

constexpr ULONG kHeader = 8;  // mode parameter header
constexpr UCHAR kAscNoMedium = 0x3A;
constexpr UCHAR kDiscComplete = 2;
constexpr UCHAR kSessionComplete = 3;
constexpr UCHAR kBlocksPerGrowUnit = 16;
// The drive grows the session in the background after an immediate FORMAT
// UNIT; five minutes of polls half a second apart is far more than a quick
// grow takes, and a drive that is still not ready then has stopped answering.
constexpr int kGrowReadyPolls = 600;
constexpr ULONG kNoAddress = MAXULONG;

ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
bool NwaValid(const UCHAR* t) { return (t[7] & 0x01) != 0; }
bool LraValid(const UCHAR* t) { return (t[7] & 0x02) != 0; }
bool Damaged(const UCHAR* t) { return (t[5] & 0x20) != 0; }


// Commands sent with the drive mutex already held.
NTSTATUS TestUnitReadyHeld(PDRIVE_CONTEXT c) {
  const UCHAR cdb[6] = {mmc::kTestUnitReady};
  NTSTATUS status = UdfExecuteCdb(c, cdb, 6, nullptr, 0, SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER,
                                  20, SP_UNTAGGED, SRB_SIMPLE_TAG_REQUEST);
  if (NT_SUCCESS(status)) return status;
  return UdfSenseAsc(c) == kAscNoMedium ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_IO_DEVICE_ERROR;
}

// Polls until the drive is ready, bounded; STATUS_IO_TIMEOUT at the bound.
NTSTATUS WaitReadyHeld(PDRIVE_CONTEXT c) {
  for (int i = 0; i < kGrowReadyPolls; ++i) {
    NTSTATUS status = TestUnitReadyHeld(c);
    if (NT_SUCCESS(status) || status == STATUS_NO_MEDIA_IN_DEVICE) return status;
    UdfPauseHalfSecond();
  }
  return STATUS_IO_TIMEOUT;
}

NTSTATUS SendQuickGrowHeld(PDRIVE_CONTEXT c) {
  // FmtData with defect list format 1; the list: FOV and Immed, one 8-byte
  // descriptor of the quick-grow type with 0 blocks and a 16-block unit.
  const UCHAR cdb[6] = {mmc::kFormatUnit, 0x11};
  UCHAR list[12] = {0, 0x82, 0, 8};
  list[8] = mmc::kFormatDvdRwQuickGrow << 2;
  list[11] = kBlocksPerGrowUnit;
  return UdfExecuteCdb(c, cdb, 6, list, sizeof list, SRB_FLAGS_DATA_OUT | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 1000, 0, 0);
}

}  // namespace

NTSTATUS UdfGrowFormat(PDRIVE_CONTEXT c) {
  if (!(c->DriveFlags & UDF_DRIVE_GROW_PENDING)) return STATUS_SUCCESS;
  if (c->Vcb && (c->Vcb->VcbState & VCB_STATE_READ_ONLY)) return STATUS_SUCCESS;
  UCHAR discStatus = c->DiscInfo[2] & 3, sessionState = (c->DiscInfo[2] >> 2) & 3;
  if (discStatus != kDiscComplete && sessionState != kSessionComplete) return STATUS_SUCCESS;
  UdfAcquireDriveMutex(c);
  NtFinally release([&](bool) { UdfReleaseDriveMutex(c); });
  // Another writer may have grown it meanwhile.
  if (!(c->DriveFlags & UDF_DRIVE_GROW_PENDING)) return STATUS_SUCCESS;
  c->DriveFlags &= ~ULONG(UDF_DRIVE_GROW_PENDING);
  NTSTATUS status = TestUnitReadyHeld(c);
  if (!NT_SUCCESS(status)) return status;
  status = SendQuickGrowHeld(c);
  if (!NT_SUCCESS(status)) return status;
  status = WaitReadyHeld(c);
  if (!NT_SUCCESS(status)) return status;
  UCHAR sense[UDF_SENSE_LENGTH] = {};
  const UCHAR requestSense[6] = {mmc::kRequestSense, 0, 0, 0, UDF_SENSE_LENGTH};
  UdfExecuteCdb(c, requestSense, 6, sense, sizeof sense, SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 1000, 0,
                0);
  status = UdfSynchronizeCacheLocked(c);
  const UCHAR discInfo[10] = {mmc::kReadDiscInformation, 0, 0, 0, 0, 0, 0, 0, UDF_DISC_INFO_LENGTH};
  UdfExecuteCdb(c, discInfo, 10, c->DiscInfo, UDF_DISC_INFO_LENGTH,
                SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 256, 0, 0);
  return status;
}

NTSTATUS UdfSetAutoReallocation(PIRP_CONTEXT context, PBOOLEAN reportsDefects, PBOOLEAN set) {
  *reportsDefects = FALSE;
  *set = FALSE;
  PDRIVE_CONTEXT c = context->Vcb ? context->Vcb->DriveContext : nullptr;
  if (!c) return STATUS_SUCCESS;
  // A drive that manages defects itself needs nothing from us.
  if (UdfFeatureCurrent(c, mmc::kFeatureHardwareDefectManagement)) return STATUS_SUCCESS;
  UCHAR feature[16];
  NTSTATUS status = UdfGetConfiguration(c, 2, mmc::kFeatureEnhancedDefectReporting, feature, sizeof feature);
  if (!NT_SUCCESS(status)) return status;
  if ((feature[8] << 8 | feature[9]) != mmc::kFeatureEnhancedDefectReporting || !(feature[10] & 1))
    return STATUS_SUCCESS;
  *reportsDefects = (feature[12] & 1) != 0;  // DRT-DM
  UCHAR page[kHeader + 12] = {};
  status = UdfModeSense(c, mmc::kPageReadWriteErrorRecovery, page, sizeof page);
  if (!NT_SUCCESS(status)) return status;
  page[kHeader + 2] |= 0xC4;                                          // AWRE, ARRE, PER
  page[kHeader + 7] = static_cast<UCHAR>(page[kHeader + 7] | 0x03);  // EMCDR 3
  status = UdfModeSelectPage(c, page, sizeof page);
  UCHAR again[kHeader + 12] = {};
  if (NT_SUCCESS(status) && NT_SUCCESS(UdfModeSense(c, mmc::kPageReadWriteErrorRecovery, again, sizeof again)))
    *set = TRUE;
  return status;
}

ULONG UdfGetNextWritableAddress(PVCB vcb) {
  PDRIVE_CONTEXT c = vcb->DriveContext;
  if (!c || !c->DiscInfo) return kNoAddress;
  UCHAR discStatus = c->DiscInfo[2] & 3;
  if (discStatus == 0 || discStatus == kDiscComplete) return kNoAddress;
  if (c->PreviousTrackInfo && NwaValid(c->PreviousTrackInfo)) return Be32(c->PreviousTrackInfo + 12);
  if (c->LastTrackInfo && NwaValid(c->LastTrackInfo)) return Be32(c->LastTrackInfo + 12);
  return kNoAddress;
}

ULONG UdfGetLastTrackEnd(PVCB vcb) {
  PDRIVE_CONTEXT c = vcb->DriveContext;
  if (!c || !c->DiscInfo || !c->LastTrackInfo || (c->DiscInfo[2] & 3) == 0) return kNoAddress;
  const UCHAR* t = c->LastTrackInfo;
  return !Damaged(t) && LraValid(t) ? Be32(t + 28) : kNoAddress;
}
