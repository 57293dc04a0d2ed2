/*
 * Switches a disc's persistent write protection inside a drive-lock bracket. PwpWorkerThread
 * selects the drive, takes the DriveLockMutex and checks the helper device before any command,
 * then prevents removal, sends the taken notice, calls TogglePwp, allows removal, gives the disc
 * back and releases the lock with notices. TogglePwp gets the disc-structure list through
 * CFormatListCache, which keeps it until Clear, and sends format 0xC0 with media type 0 for the
 * profiles in SendsDvdPwp or media type 1 for writable BD profiles.
 */
#include "pwp_toggle.h"

#include "drive/error_codes.h"
#include "drive_lock.h"
#include "drive_session.h"
#include "helper_device.h"
#include "mmc/mmc_profiles.h"

namespace {

constexpr uint8_t kWriteProtectionStructure = 0xC0;

// Profiles that take the send with media type 0 in its last argument.
bool SendsDvdPwp(uint8_t profile) {
  return profile == mmc::kProfileDvdRam || profile == mmc::kProfileDvdRwRestrictedOverwrite || profile == mmc::kProfileDvdRwSequential || profile == mmc::kProfileDvdPlusRw || profile == mmc::kProfileDvdPlusRwDl;
}

}  // namespace


void CFormatListCache::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  list_ = DiscStructureList();
}

// Reads only while the list is empty, so a failed read is tried again on the next call; the list
// is returned by value under the lock.
DiscStructureList CFormatListCache::Get(CScsiDrv& drive, bool bd) {
  std::lock_guard<std::mutex> g(mu_);
  if (list_.Empty()) list_.Read(drive, bd);
  return list_;
}

DWORD SendPwpStructureBd(CScsiDrv& drive, const PwpParameterList& list) {
  // The last argument 1 is the BD media type; the DVD branch passes 0.
  return drive.SendDiscStructure(list.Data, sizeof(list.Data), kWriteProtectionStructure, 1);
}

DWORD TogglePwp(CScsiDrv& drive, CFormatListCache& cache, const PwpToggleRequest& request, std::string* status) {
  *status = request.Protected ? request.DisableText : request.EnableText;
  const DiscStructureList list = cache.Get(drive, mmc::IsBdWritableProfile(request.Profile));
  const DiscStructureEntry* entry = list.FindDiscStructureEntry(kWriteProtectionStructure);
  if (entry == nullptr || !entry->SendSupported()) {
    *status += request.FailText;
    return SOURCE_LINE_ERROR(kModuleLatchmere);
  }
  // Asks for the opposite of the state read last: Protected true puts 0x00 in byte 4, false puts
  // 0x02.
  const PwpParameterList parameters(!request.Protected);
  DWORD code;
  if (SendsDvdPwp(request.Profile)) {
    code = drive.SendDiscStructure(parameters.Data, sizeof(parameters.Data), kWriteProtectionStructure, 0);
  } else if (mmc::IsBdWritableProfile(request.Profile)) {
    code = SendPwpStructureBd(drive, parameters);
  } else {
    // Nothing was sent, so nothing was switched: say so rather than
    // "successfully".
    code = SOURCE_LINE_ERROR(kModuleLatchmere);
  }
  *status += code != 0 ? request.FailText : request.SuccessText;
  return code;
}

PwpToggleResult PwpWorkerThread(CScsiDrv& drive, CFormatListCache& cache, const PwpToggleRequest& request) {
  PwpToggleResult result;
  drive.SelectDevice(static_cast<uint8_t>(request.Letter));

  // BeginDriveLock. Creating the DriveLockMutex is the busy test: a drive
  // another program holds (a format in progress) gets no command at all, not
  // even PREVENT/ALLOW, which would undo that program's own removal lock.
  CDriveLockMutex mutex;
  // A refusal here returns before any drive command, with Code left at 0.
  if (!mutex.Take(request.Letter)) {
    result.Refused = true;
    return result;
  }
  if (!HelperStatusIsFree(CHelperDevice(request.Letter).GetStatus())) {
    result.Refused = true;
    return result;
  }
  // Removal is allowed again after TogglePwp whether or not the send succeeded.
  drive.PreventMediumRemoval(true);
  SendDriveLockNotices(request.Letter, true);

  result.Code = TogglePwp(drive, cache, request, &result.Status);

  drive.PreventMediumRemoval(false);
  ReleaseOrEject(drive, request.Letter);

  // EndDriveLock.
  mutex.Release();
  // The released notice follows the mutex release.
  SendDriveLockNotices(request.Letter, false);
  return result;
}
