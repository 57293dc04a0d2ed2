// Clearing what an earlier use left on the disc before it is formatted, and
// the retries the steps share.
#include "format_engine.h"
#include "mmc_pages.h"
#include "session_volume.h"
#include "writeonce/writeonce_media.h"
#include "mmc/mmc_profiles.h"

CFormatEngine::CFormatEngine(CScsiDrv& drive, const FormatOptions& options, const EngineVariant& variant)
    : drive_(drive), options_(options), variant_(variant) {}

void CFormatEngine::EnterPhase(int phase) {
  if (progress_ != nullptr) progress_->EnterPhase(phase);
}

void CFormatEngine::UnblockReads() {
  if (volume_ != nullptr && volume_->Valid()) volume_->Unblock(kOpRead10);
}

void CFormatEngine::BlockReads() {
  if (volume_ != nullptr && volume_->Valid()) volume_->Block(kOpRead10);
}

DWORD CFormatEngine::ReadDiscInfoRetry(int attempts, DWORD pauseMs) {
  DWORD code = drive_.ReadDiscInfo(state_.Disc);
  for (int i = 1; i < attempts && code != 0; ++i) {
    Sleep(pauseMs);
    code = drive_.ReadDiscInfo(state_.Disc);
  }
  return code;
}

DWORD CFormatEngine::ReadFirstTrackOfLastSession(TrackInfo& track, int attempts, DWORD pauseMs) {
  DWORD code = drive_.ReadTrackInfo(state_.Disc.FirstTrackInLastSession(), track);
  for (int i = 1; i < attempts && code != 0; ++i) {
    Sleep(pauseMs);
    code = drive_.ReadTrackInfo(state_.Disc.FirstTrackInLastSession(), track);
  }
  return code;
}

DWORD CFormatEngine::ReadLastTrack(TrackInfo& track) {
  return drive_.ReadTrackInfo(state_.Disc.LastTrackInLastSession(), track);
}

DWORD CFormatEngine::SynchronizeCacheTwice() {
  DWORD code = drive_.SynchronizeCache(true);
  // Only a drive that was not ready gets the second try: after any other
  // failure (a reset above all) what the cache held may be lost, and a later
  // flush that succeeds says nothing about it.
  if (IsNotReady(code)) {
    Sleep(500);
    code = drive_.SynchronizeCache(true);
  }
  return code;
}

DWORD CFormatEngine::StopBackgroundFormat() {
  DiscInfo info;
  DWORD code = drive_.ReadDiscInfo(info);
  if (code != 0) return code;
  if (info.BackgroundFormatStatus() != kBackgroundFormatInProgress) return 0;
  code = drive_.HaltBackgroundFormat();
  if (code != 0) return code;
  code = drive_.SynchronizeCache(true);
  for (int i = 1; i < kNotReadyAttempts && IsNotReady(code); ++i) {
    Sleep(1000);
    code = drive_.SynchronizeCache(true);
  }
  return code;
}

DWORD CFormatEngine::SelectMrwSpace(bool generalSpace) {
  ModePageBuffer page;
  DWORD code = drive_.ModeSense(kPageMrw, page);
  if (code != 0) return code;
  if (generalSpace) page.Page()[3] |= 0x01;
  else page.Page()[3] &= static_cast<uint8_t>(~0x01);
  return drive_.ModeSelect(page);
}

DWORD CFormatEngine::BlankCdRw() {
  const DiscInfo& info = state_.Disc;
  if (info.BackgroundFormatStatus() == kBackgroundFormatInProgress) {
    DWORD code = drive_.HaltBackgroundFormat();
    if (code != 0) return code;
  }
  // Blanking and the format address the defect-managed space.
  if (options_.MountRainier) SelectMrwSpace(false);
  if (options_.FullFormat) return drive_.Blank(true);
  if (options_.MountRainier && !drive_.IsMrwCurrent()) return drive_.Blank(false);
  const uint8_t background = info.BackgroundFormatStatus();
  if (info.DiscStatus() != kDiscStatusEmpty && (background == 0 || background == 3) &&
      info.FirstTrackInLastSession() == 1 && info.LastTrackInLastSession() == 1) {
    // A disc holding one track, in fixed or variable packets, is formatted
    // again without blanking it first.
    TrackInfo track;
    drive_.ReadTrackInfo(1, track);
    return 0;
  }
  return drive_.Blank(false);
}

DWORD CFormatEngine::BlankDvdRw() {
  const DiscInfo& info = state_.Disc;
  if (options_.FullFormat) return drive_.Blank(true);
  if (info.DiscStatus() != kDiscStatusEmpty && info.BackgroundFormatStatus() == 0 &&
      info.LastTrackInLastSession() == 1) {
    TrackInfo track;
    if (drive_.ReadTrackInfo(1, track) == 0 && track.Packet() && track.FixedPacket()) return 0;
  }
  return drive_.Blank(false);
}

DWORD CFormatEngine::PrepareMedia() {
  if (drive_.TestUnitReady() != 0) drive_.SynchronizeCache(true);
  EnterPhase(0);
  if (state_.Profile == 0) state_.Profile = static_cast<uint8_t>(drive_.GetCurrentProfile());
  DWORD code = drive_.ReadDiscInfo(state_.Disc);
  if (variant_.EmptyDiscShortcut && code == 0 && state_.Disc.DiscStatus() == kDiscStatusEmpty) return 0;

  // Unlike the clean-up of old, a failing BLANK or halt ends the run: the
  // format must not go on over a disc that still holds its old content.
  DWORD cleanup = 0;
  switch (state_.Profile) {
    case mmc::kProfileCdRw:
      cleanup = BlankCdRw();
      break;
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      cleanup = BlankDvdRw();
      break;
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl:
      if (code == 0 && state_.Disc.BackgroundFormatStatus() == kBackgroundFormatInProgress)
        cleanup = StopBackgroundFormat();
      break;
    case mmc::kProfileDvdRam:
    case mmc::kProfileBdRe:
      break;
    default:
      if (!IsWriteOnceProfile(state_.Profile)) return 0;
      if (code == 0) cleanup = CWriteOnceMedia(*this).CleanUp();
      break;
  }
  if (cleanup != 0) return cleanup;
  return ReadDiscInfoRetry(variant_.PrepareDiscInfoAttempts, variant_.PrepareDiscInfoPauseMs);
}
