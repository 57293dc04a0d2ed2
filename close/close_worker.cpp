// CloseWorkerThread: decides whether the disc may and should be closed,
// offers the eject choice, takes the drive, runs the finalizing routine for
// the disc's profile, shows the outcome and lets the drive go.
#include <cstring>
#include <string>

#include "close_dlg.h"
#include "drive_lock.h"
#include "get_info_dlg.h"
#include "helper_device.h"
#include "mmc/mmc_profiles.h"

namespace {

struct CloseTimeRow {
  const char* Name;
  uint32_t Seconds;
};

constexpr CloseTimeRow kCloseTimeTable[] = {
    {"CD-MRW", 180}, {"DVD-RW", 300},   {"CD-R", 80},   {"DVD-R", 60},      {"DVD-R DL", 60}, {"DVD+R", 40},
    {"DVD+R DL", 40}, {"DVD+RW", 120}, {"DVD+RW DL", 120}, {"DVD+MRW", 180}, {"BD-R", 40},     {"BD-R DL", 40},
};

// The result of a close that could not do its work although it returned 0.
constexpr DWORD kCloseWriteProtected = SenseError(0, 0x07, 0x27, 0x00);
constexpr DWORD kCloseDriveWasReset = SenseError(0, 0x06, 0x29, 0x00);

// Nothing can be closed on a disc that is protected against writing.
bool DiscWriteProtected(CScsiDrv& drive, uint8_t profile) {
  return drive.IsSwppSet() || ReadPwpStateForProfile(drive, profile) == 2;
}

// The helper signal, and a second one when the drive still reports ready
// 100 ms later. False when no helper device serves the drive.
bool SignalHelper(CScsiDrv& drive, char letter) {
  if (!CHelperDevice(letter).Signal()) return false;
  Sleep(100);
  if (drive.TestUnitReady() == 0) CHelperDevice(letter).Signal();
  return true;
}

}  // namespace

uint32_t LookupCloseTime(uint8_t profile, bool backgroundFormat) {
  std::string name = GetProfileName(profile);
  if (name.empty()) return 0;
  if (backgroundFormat) {
    const size_t rw = name.find("RW");
    if (rw != std::string::npos) name = name.substr(0, rw) + std::string(1, 'M') + name.substr(rw);
  }
  for (const auto& row : kCloseTimeTable)
    if (name == row.Name) return row.Seconds;
  return 0;
}

DWORD FinalizeForProfile(CDiscFinalizer& finalizer, CScsiDrv& drive, uint8_t profile, uint8_t backgroundStatus,
                         const TrackInfo& track) {
  const bool background = backgroundStatus == kBackgroundFormatInProgress;
  switch (profile) {
    case mmc::kProfileCdR: case mmc::kProfileDvdR: case mmc::kProfileDvdRDlSequential: case mmc::kProfileDvdPlusR: case mmc::kProfileDvdPlusRDl: case mmc::kProfileBdRSrm:
      return finalizer.FinalizeWriteOnceDisc(profile);
    case mmc::kProfileCdRw:
      if (background) return finalizer.CloseBackgroundFormat();
      return track.FixedPacket() ? 0 : finalizer.FinalizeWriteOnceDisc(profile);
    case mmc::kProfileDvdRwRestrictedOverwrite: case mmc::kProfileDvdRwSequential:
      return track.FixedPacket() ? drive.CloseSession(true) : 0;
    case mmc::kProfileDvdRDlLayerJump:
      return finalizer.CloseLayerJumpDisc();
    case mmc::kProfileDvdPlusRw: case mmc::kProfileDvdPlusRwDl:
      return background ? finalizer.CloseBackgroundFormat() : 0;
    default:
      return 0;  // nothing to close on this medium
  }
}

void CCloseDlg::EndWithoutClosing(bool show, bool send) {
  m_drive.PreventMediumRemoval(false);
  m_workerResult = 0;
  if (show) ShowWindow(SW_SHOWNORMAL);
  if (send) SendMessage(WM_CLOSE);
  else PostMessage(WM_CLOSE);
}

int CCloseDlg::RunEjectChoice() {
  ShowWindow(SW_HIDE);
  CGetInfo choice;
  choice.DoModal();
  // Another program took the drive while the choice was open: hands off.
  if (IsDriveLocked(Letter())) return CGetInfo::kCancel;
  return choice.Result();
}

void CCloseDlg::ShowCloseResult() {
  m_closing = false;
  ShowWindow(SW_HIDE);
  m_progress.SetPos(0);
  const DWORD result = m_closeResult.load();
  const std::string text = Text(result == 0 ? IDS_FINALIZE_SUCCESSFUL : IDS_FINALIZE_FAILED);
  const std::string caption = Text(IDS_NOTICE);
  ::MessageBoxA(m_hWnd, text.c_str(), caption.c_str(), result == 0 ? MB_ICONINFORMATION : MB_ICONERROR);
}

void CCloseDlg::ShowVolumeOutOfReach(DWORD error) {
  ::MessageBoxA(m_hWnd, VolumeOutOfReachText(error).c_str(), Text(IDS_NOTICE).c_str(), MB_ICONERROR);
}

void CCloseDlg::AllowClosingTheWindow(bool allow) {
  if (CMenu* menu = GetSystemMenu(FALSE)) menu->EnableMenuItem(SC_CLOSE, MF_BYCOMMAND | (allow ? MF_ENABLED : MF_GRAYED));
}

void CCloseDlg::ReleaseDrive() {
  // Without a helper device nothing else would let the disc go: the removal
  // lock is lifted and the disc ejected, as the other programs do.
  if (!CHelperDevice(Letter()).IsOpen()) {
    m_drive.PreventMediumRemoval(false);
    m_drive.Eject();
  }
}

DWORD CCloseDlg::RunWorker() {
  const char letter = Letter();
  // A drive another program holds gets no command at all: not even the
  // removal lock, whose undoing would lift that program's own.
  if (IsDriveLocked(letter)) {
    m_workerResult = 0;
    PostMessage(WM_CLOSE);
    return 0;
  }
  m_drive.PreventMediumRemoval(true);
  m_profile.Clear();
  if (m_drive.GetProfileList(m_profile) != 0) {
    EndWithoutClosing(false, false);
    return 0;
  }
  DiscInfo disc;
  if (m_drive.ReadDiscInfo(disc) != 0) {
    EndWithoutClosing(false, false);
    return 0;
  }
  const uint8_t profile = m_profile.CurrentProfile();
  const uint8_t background = disc.BackgroundFormatStatus();
  if (m_drive.NeedsClosing() &&
      (profile == mmc::kProfileDvdRwRestrictedOverwrite || profile == mmc::kProfileDvdRwSequential || background == kBackgroundFormatInProgress))
    m_ejectChoice = 0;

  if (m_ejectChoice.load() != 0) {
    switch (RunEjectChoice()) {
      case CGetInfo::kEject:
        if (!SignalHelper(m_drive, letter)) {
          m_drive.PreventMediumRemoval(false);
          m_drive.Eject();
        }
        m_workerResult = 0;
        ShowWindow(SW_SHOWNORMAL);
        PostMessage(WM_CLOSE);
        return 0;
      case CGetInfo::kClose:
        break;
      default:
        EndWithoutClosing(true, true);
        return 0;
    }
  }
  if (profile == mmc::kProfileDvdRDlSequential) {
    const std::string warning = Text(IDS_DL_WARNING);
    if (AfxMessageBox(warning.c_str(), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2, IDS_DL_WARNING) != IDYES) {
      EndWithoutClosing(true, true);
      return 0;
    }
  }
  if (IsDriveLocked(letter) || !HelperStatusIsFree(CHelperDevice(letter).GetStatus())) {
    EndWithoutClosing(false, false);
    return 0;
  }

  // --- The close steps -------------------------------------------------------
  // Finalizing cannot be stopped half way: while it runs the window cannot be
  // closed (its Close greyed, as a dialog whose Cancel is disabled).
  AllowClosingTheWindow(false);
  ShowWindow(SW_SHOWNORMAL);
  m_closing = true;
  SetTimer(0, 1000, nullptr);
  CCloseSession session(m_drive, letter, *this);
  if (!session.Begin()) {
    // Taken by another program since the probe: creating the mutex is the test.
    m_closing = false;
    AllowClosingTheWindow(true);
    EndWithoutClosing(false, false);
    return 0;
  }
  m_progress.SetPos(0);
  m_bar.Reset(0);
  m_bar.Attach(m_progress.m_hWnd);
  if (const uint32_t seconds = LookupCloseTime(profile, background == kBackgroundFormatInProgress); seconds != 0) {
    std::lock_guard<std::mutex> g(m_segmentMu);
    m_segment = ProgressSegment(0.0, 1.0, seconds, &m_bar);
  }
  TrackInfo last;
  // A reset of the drive while it closed (a power cut) lost what its cache
  // held: whatever the routine says, the disc was not closed as it thinks.
  const uint32_t resetsBefore = m_drive.ResetsSeen();
  DWORD result = m_drive.ReadTrackInfo(disc.LastTrackInLastSession(), last, 1);
  if (result == 0 && DiscWriteProtected(m_drive, profile)) result = kCloseWriteProtected;
  if (result == 0) {
    result = FinalizeForProfile(m_finalizer, m_drive, profile, background, last);
    if (result == 0 && m_drive.ResetsSeen() != resetsBefore) result = kCloseDriveWasReset;
    std::lock_guard<std::mutex> g(m_segmentMu);
    m_segment.Complete();
  }
  m_closeResult = result;
  session.End();  // released notices, the result shown, the helper signal, unlock
  ReleaseDrive();
  m_workerResult = 1;
  ShowWindow(SW_SHOWNORMAL);
  SendMessage(WM_CLOSE);
  return 1;
}
