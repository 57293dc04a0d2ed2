// The format dialog's run: Begin, the worker thread with the exclusive
// session and the engine's steps, and the session's calls back into the
// dialog.
#include "drive/drive_letter.h"
#include "format_messages.h"
#include "format_run.h"
#include "helper_device.h"
#include "ostrel_format_dlg.h"

namespace {

constexpr UINT_PTR kPollTimer = 0;
constexpr UINT_PTR kElapsedTimer = 2;
constexpr UINT kTimerIntervalMs = 1000;
constexpr UINT WM_FORMAT_DONE = WM_APP + 1;

// Everything Begin disables while a run is active.
constexpr int kRunLockedControls[] = {IDC_BEGIN,  IDCANCEL,   IDC_UDF150, IDC_UDF200,     IDC_UDF250,
                                      IDC_UDF260, IDC_QUICK,  IDC_FULL,   IDC_MRW,        IDC_LAYER_JUMP,
                                      IDC_VERIFY, IDC_LABEL,  IDC_LABEL_PROMPT, IDC_FULL_MIRROR, IDC_WRITER_LIST};

}  // namespace

void COstrelFormatDlg::OnBegin() {
  if (m_formatRunning.load()) return;
  if (!UpdateData(TRUE)) return;
  const char letter = SelectedLetter();
  if (letter == 0) return;
  // Another program may hold the drive through its helper: only show it.
  if (!HelperStatusIsFree(CHelperDevice(letter).GetStatus())) {
    UpdateControls();
    return;
  }
  const std::string warning = LoadText(IDS_ERASE_WARNING), caption = LoadText(IDS_WARNING_CAPTION);
  if (MessageBox(warning.c_str(), caption.c_str(), MB_ICONINFORMATION | MB_OKCANCEL) != IDOK) return;

  if (!UpdateData(TRUE)) return;
  m_progressBar.SetPos(0);
  m_progress->Bar().Reset(0);
  for (int id : kRunLockedControls)
    if (CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);

  // The worker gets its own copy of everything the run needs; the dialog's
  // members stay with the interface thread.
  RunRequest request;
  request.Letter = letter;
  request.Options = CurrentOptions();
  request.Profile = m_profile;
  request.Disc = m_disc;
  request.SmallDisc = m_smallDisc;
  if (m_worker.joinable()) m_worker.join();  // the last run has reported back already
  m_formatRunning.store(true);
  m_worker = std::thread([this, request] { FormatThread(request); });
  UpdateData(FALSE);
}

void COstrelFormatDlg::FormatThread(const RunRequest& request) {
  CFormatSession session(m_drive, CDriveLetter::From(request.Letter).Char(), *this);
  if (!session.Begin()) {
    // Another program took the drive since the last refresh: nothing is
    // shown, and the controls tell that the drive is taken.
    m_lastResult.store(0);
    ::PostMessage(m_hWnd, WM_FORMAT_DONE, 0, 1);
    return;
  }
  CFormatEngine engine(m_drive, request.Options, EngineVariant::Dialog());
  engine.SetVolume(&session.SessionVolume());
  if (!m_templatePath.empty()) engine.SetTemplatePath(m_templatePath);
  engine.State().Profile = request.Profile;
  engine.State().Disc = request.Disc;
  engine.SetProgress(m_progress.get());
  m_progress->BeginRun(&engine.State(), request.Options.FullFormat, request.Options.MountRainier, request.SmallDisc);

  const FormatRunResult result = RunFormatSteps(engine, *m_progress);
  std::string verification;
  if (!result.Ok() && engine.State().Verify.Kind != 0) verification = VerifyErrorText(engine.State().Verify);
  m_progress->EndRun();
  // Read by the interface thread once it has joined this thread.
  m_lastResult.store(session.End(result.Code, verification));
}

void COstrelFormatDlg::OnDriveProgress(const uint8_t* sense, DWORD done, ULONG_PTR self) {
  auto* dlg = reinterpret_cast<COstrelFormatDlg*>(self);
  if (dlg->m_progress && dlg->m_formatRunning.load()) dlg->m_progress->DriveReport(sense, done != 0);
}

// --- The session's calls, on the worker thread --------------------------------------

void COstrelFormatDlg::StopDrivePoll() { KillTimer(kPollTimer); }

void COstrelFormatDlg::StartElapsedTimer() { SetTimer(kElapsedTimer, kTimerIntervalMs, nullptr); }

void COstrelFormatDlg::StopElapsedTimer() { KillTimer(kElapsedTimer); }

void COstrelFormatDlg::ResetRunState() {
  m_elapsedSeconds.store(0);
  m_progress->BeginRun(nullptr, false, false, false);
}

void COstrelFormatDlg::CompleteProgress() { m_progress->Complete(); }

void COstrelFormatDlg::ShowFailure(DWORD code, const std::string& verificationText) {
  const std::string text = verificationText.empty() ? DriveErrorText(code) : verificationText;
  MessageBox(text.c_str(), LoadText(IDS_ERROR_CAPTION).c_str(), MB_ICONERROR | MB_OK);
}

void COstrelFormatDlg::ShowSuccess() {
  MessageBox(LoadText(IDS_FORMAT_SUCCESS).c_str(), LoadText(IDS_SUCCESS_CAPTION).c_str(), MB_ICONINFORMATION | MB_OK);
}

void COstrelFormatDlg::ShowVolumeOutOfReach(DWORD error) {
  MessageBox(VolumeOutOfReachText(error).c_str(), LoadText(IDS_ERROR_CAPTION).c_str(), MB_ICONERROR | MB_OK);
}

void COstrelFormatDlg::FinishRun(bool failed) { ::PostMessage(m_hWnd, WM_FORMAT_DONE, failed ? 1 : 0, 0); }

// --- Back on the interface thread -----------------------------------------------------

LRESULT COstrelFormatDlg::OnFormatDone(WPARAM failed, LPARAM refused) {
  if (m_worker.joinable()) m_worker.join();
  m_formatRunning.store(false);
  KillTimer(kElapsedTimer);
  SetTimer(kPollTimer, kTimerIntervalMs, nullptr);
  if (refused != 0) {
    UpdateControls();
  } else if (failed != 0) {
    // The options the disc allowed before the run are offered again.
    ApplyMask(m_mask.load());
    m_progressBar.SetPos(0);
  }
  // Whatever the outcome, another writer can be chosen and the dialog
  // closed; after a success Begin waits for the disc to be refreshed.
  if (CWnd* w = GetDlgItem(IDC_WRITER_LIST)) w->EnableWindow(TRUE);
  if (CWnd* w = GetDlgItem(IDCANCEL)) w->EnableWindow(TRUE);
  ++m_runsFinished;
  return 0;
}
