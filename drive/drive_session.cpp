#include "drive_session.h"

#include "helper_device.h"

namespace {

constexpr uint8_t kFormatBlocks[] = {0x00, 0x4A, 0x28, 0x43};
constexpr uint8_t kConsoleBlocks[] = {0x00, 0x4A, 0x28};
constexpr uint8_t kCloseBlocks[] = {0x00, 0x4A};

bool HelperFree(char letter) { return HelperStatusIsFree(CHelperDevice(letter).GetStatus()); }

}  // namespace

void StopBackgroundFormat(CScsiDrv& drive) {
  DiscInfo info;
  if (drive.ReadDiscInfo(info) != 0 || info.BackgroundFormatStatus() != kBackgroundFormatInProgress) return;
  drive.HaltBackgroundFormat();
  // Bounded like the other not-ready waits: a drive that never gets ready
  // again must not hold the program for ever.
  for (int attempt = 0; attempt < 600 && AdditionalSenseCode(drive.SynchronizeCache(true)) == kAscNotReady;
       ++attempt)
    Sleep(1000);
}

void ReleaseOrEject(CScsiDrv& drive, char letter) {
  if (!CHelperDevice(letter).Signal()) drive.Eject();
}

std::string VolumeOutOfReachText(DWORD error) {
  return "The disc is mounted and its volume cannot be locked (error " + std::to_string(error) +
         "); the disc was not changed. Unmount it and try again.";
}

bool IsDriveFree(char letter) { return !IsDriveLocked(letter) && HelperFree(letter); }

// --- Format dialog ----------------------------------------------------------------

CFormatSession::CFormatSession(CScsiDrv& drive, char letter, ISessionHost& host)
    : drive_(drive), letter_(letter), host_(host) {}

bool CFormatSession::Begin() {
  // Creating the mutex is the busy test, so it comes first; the taken notice
  // still goes out where the run takes the drive.
  if (!mutex_.Take(letter_)) return false;
  if (!HelperFree(letter_)) {
    mutex_.Release();
    return false;
  }
  host_.StopDrivePoll();
  host_.StartElapsedTimer();
  drive_.PreventMediumRemoval(true);
  host_.ResetRunState();
  PostDriveLockNotices(letter_, true);
  volume_.Open(letter_);
  if (volume_.OutOfReach()) {
    // Formatting under a mounted volume would pull the disc from under it.
    host_.StopElapsedTimer();
    drive_.PreventMediumRemoval(false);
    mutex_.Release();
    PostDriveLockNotices(letter_, false);
    const DWORD error = volume_.OpenError();
    volume_.Release();
    host_.ShowVolumeOutOfReach(error);
    return false;
  }
  volume_.LockAndBlock(kFormatBlocks, sizeof(kFormatBlocks));
  return true;
}

DWORD CFormatSession::End(DWORD result, const std::string& verificationText) {
  // The volume is on the disc only once the drive has written its cache
  // out: the result is told after that, and a cache the drive could not
  // write is a failed run, not a success.
  if (result == 0) result = drive_.SynchronizeCache(true);
  if (result != 0) {
    drive_.StopPollThread();
    host_.StopElapsedTimer();
    host_.ShowFailure(result, verificationText);
    drive_.PreventMediumRemoval(false);
    mutex_.Release();
    PostDriveLockNotices(letter_, false);
    drive_.SynchronizeCache(true);
    StopBackgroundFormat(drive_);
  } else {
    host_.CompleteProgress();
    host_.StopElapsedTimer();
    host_.ShowSuccess();
    mutex_.Release();
    PostDriveLockNotices(letter_, false);
    drive_.PreventMediumRemoval(false);
  }
  ReleaseOrEject(drive_, letter_);
  volume_.UnblockAndUnlock(kFormatBlocks, sizeof(kFormatBlocks));
  volume_.Release();
  host_.FinishRun(result != 0);
  return result;
}

// --- Console ------------------------------------------------------------------------

CConsoleSession::CConsoleSession(CScsiDrv& drive, char letter) : drive_(drive), letter_(letter) {}

bool CConsoleSession::Begin() {
  if (!mutex_.Take(letter_)) return false;
  drive_.PreventMediumRemoval(true);
  SendDriveLockNotices(letter_, true);
  volume_.Open(letter_);
  if (volume_.OutOfReach()) {
    SendDriveLockNotices(letter_, false);
    mutex_.Release();
    drive_.PreventMediumRemoval(false);
    volume_.Release();  // the open's error stays for the program's words
    return false;
  }
  volume_.LockAndBlock(kConsoleBlocks, sizeof(kConsoleBlocks));
  return true;
}

void CConsoleSession::End() {
  SendDriveLockNotices(letter_, false);
  mutex_.Release();
  drive_.PreventMediumRemoval(false);
  drive_.SynchronizeCache(true);
  StopBackgroundFormat(drive_);
  ReleaseOrEject(drive_, letter_);
  volume_.UnblockAndUnlock(kConsoleBlocks, sizeof(kConsoleBlocks));
  volume_.Release();
}

// --- Write protection ------------------------------------------------------------------

CProtectSession::CProtectSession(CScsiDrv& drive, char letter) : drive_(drive), letter_(letter) {}

bool CProtectSession::Begin() {
  // Creating the mutex is the busy test, and it comes first: a refused
  // program must send nothing, not even PREVENT/ALLOW, which would undo the
  // removal lock of the program that owns the drive.
  if (!mutex_.Take(letter_)) return false;
  drive_.PreventMediumRemoval(true);
  SendDriveLockNotices(letter_, true);
  return true;
}

void CProtectSession::End() {
  drive_.PreventMediumRemoval(false);
  ReleaseOrEject(drive_, letter_);
  mutex_.Release();
  SendDriveLockNotices(letter_, false);
}

// --- Close -----------------------------------------------------------------------------------

CCloseSession::CCloseSession(CScsiDrv& drive, char letter, ISessionHost& host)
    : drive_(drive), letter_(letter), host_(host) {}

bool CCloseSession::Begin() {
  if (!lock_.SetDriveLock(letter_, true)) return false;
  volume_.Open(letter_);
  if (volume_.OutOfReach()) {
    lock_.SetDriveLock(letter_, false);
    const DWORD error = volume_.OpenError();
    volume_.Release();
    host_.ShowVolumeOutOfReach(error);
    return false;
  }
  volume_.LockAndBlock(kCloseBlocks, sizeof(kCloseBlocks));
  return true;
}

void CCloseSession::End() {
  lock_.SetDriveLock(letter_, false);
  host_.ShowCloseResult();
  // The helper signal alone releases the drive here; nothing ejects the disc
  // when no helper device answers.
  CHelperDevice(letter_).Signal();
  Sleep(100);
  if (drive_.TestUnitReady() == 0) CHelperDevice(letter_).Signal();
  volume_.UnblockAndUnlock(kCloseBlocks, sizeof(kCloseBlocks));
  volume_.Release();
}
