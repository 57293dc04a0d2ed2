// A drive that lost what its write cache held: a reset or power loss, a
// medium change, or an earlier write reported failed (a deferred error, a
// synchronisation that failed). Met while the drive holds writes of the
// volume that no synchronisation confirmed, those writes are lost whatever
// the drive answers afterwards; the loss is kept on the drive context (the
// drive mutex is the innermost lock) and turned into the volume's loss by
// whoever next asks with no lock held. A reset also takes the drive's mode
// parameters back to their defaults: the write parameters are marked to be
// selected again before the next write (block_write.cpp).
#include "mmc/mmc_sense.h"
#include "udf_media.h"

namespace {

constexpr UCHAR kAscMediumChanged = mmc::kAscMediumChanged >> 8;
constexpr UCHAR kAscReset = mmc::kAscPowerOnReset >> 8;  // any qualifier: power on, bus or device reset
constexpr UCHAR kDeferredDescriptorFormat = 0x73;

bool SenseValid(PDRIVE_CONTEXT c) { return (c->CommandSrb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0; }

bool Deferred(PDRIVE_CONTEXT c) {
  const UCHAR response = c->Sense[0] & 0x7F;
  return response == mmc::kSenseResponseDeferred || response == kDeferredDescriptorFormat;
}

// The sense of the last command says the drive's cache may be gone.
bool CacheMayBeGone(PDRIVE_CONTEXT c) {
  if (!SenseValid(c)) return false;
  const UCHAR key = UdfSenseKey(c);
  if (key == mmc::kSenseUnitAttention) return UdfSenseAsc(c) == kAscReset || UdfSenseAsc(c) == kAscMediumChanged;
  return Deferred(c) && key != mmc::kSenseNoSense && key != mmc::kSenseRecoveredError;
}

}  // namespace

BOOLEAN UdfSenseReportsReset(PDRIVE_CONTEXT c) {
  return SenseValid(c) && UdfSenseKey(c) == mmc::kSenseUnitAttention && UdfSenseAsc(c) == kAscReset;
}

void UdfNoteCacheLoss(PDRIVE_CONTEXT c) {
  if (UdfSenseReportsReset(c) && c->WriteParametersSelected) c->WriteParametersForgotten = TRUE;
  PVCB vcb = c->Vcb;
  if (!vcb || !vcb->DriveCacheDirty || !CacheMayBeGone(c)) return;
  // The drive holds nothing of ours now; what it held is the loss.
  vcb->DriveCacheDirty = 0;
  if (!NT_SUCCESS(c->CacheLoss)) return;  // the first one is told
  c->CacheLoss = UdfSenseAsc(c) == kAscMediumChanged && !Deferred(c) ? STATUS_MEDIA_CHANGED : STATUS_IO_DEVICE_ERROR;
  c->CacheLossSense = ULONG(UdfSenseKey(c)) << 16 | ULONG(UdfSenseAsc(c)) << 8 | UdfSenseAscq(c);
}

NTSTATUS UdfTakeDriveCacheLoss(PIRP_CONTEXT context, PVCB vcb) {
  PDRIVE_CONTEXT c = vcb->DriveContext;
  if (!c) return STATUS_SUCCESS;
  UdfAcquireDriveMutex(c);
  const NTSTATUS lost = c->CacheLoss;
  const ULONG sense = c->CacheLossSense;
  c->CacheLoss = STATUS_SUCCESS;
  c->CacheLossSense = 0;
  UdfReleaseDriveMutex(c);
  if (NT_SUCCESS(lost)) return STATUS_SUCCESS;
  IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
  UdfNoteLostDriveCache(context, vcb, lost, sense);
  return STATUS_LOST_WRITEBEHIND_DATA;
}
