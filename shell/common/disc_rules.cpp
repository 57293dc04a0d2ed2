/*
 * Implements the shared disc rules over a CScsiDrv. BdRFormatable accepts a blank BD-R outright.
 * Otherwise it sums every track's free blocks and compares the sum with a threshold picked by
 * whether pseudo-overwrite is current.
 */
#include "disc_rules.h"

#include "drive_session.h"

namespace shell_rules {

bool DriveBusy(char letter) { return !IsDriveFree(letter); }

void TakeUnitAttentions(CScsiDrv& drive) { drive.TestUnitReadySettled(); }

bool PowCurrent(CScsiDrv& drive) {
  FeatureResponse16 pow;
  // All four checks must hold. A failed query or a short answer counts as not current, which
  // selects kBdRMinimumFree.
  return drive.GetFeaturePow(pow) == 0 && pow.DataLength() > 4 && pow.FeatureCode() == 0x38 && pow.Current();
}

bool SumFreeBlocks(CScsiDrv& drive, const DiscInfo& disc, uint64_t* sum) {
  *sum = 0;
  for (DWORD track = 1; track <= disc.LastTrackInLastSession(); ++track) {
    TrackInfo info;
    if (drive.ReadTrackInfo(track, info) != 0) {
      *sum = 0;
      return false;
    }
    *sum += info.FreeBlocks();
  }
  return true;
}

bool BdRFormatable(CScsiDrv& drive, const DiscInfo& disc) {
  if (disc.DiscStatus() == kDiscStatusEmpty) return true;
  uint64_t free = 0;
  if (!SumFreeBlocks(drive, disc, &free)) return false;
  return free >= (PowCurrent(drive) ? kBdRPowMinimumFree : kBdRMinimumFree);
}

}  // namespace shell_rules
