/*
 * Runs the write-protect dialog. It lists writer drives, reads the selected disc's persistent
 * write-protect state and offers a button to switch it. A one-second timer polls TEST UNIT READY
 * and reselects the drive whenever the answer changes. Drive notices and the timer also refresh
 * whether another program holds the drive. A toggle runs on a worker thread with its own drive
 * object, stores its result under m_resultMu and posts WM_TOGGLE_DONE back to the window. While
 * m_toggleRunning is set, polling, drive changes and closing are held off.
 */
#include "latchmere_dlg.h"

#include "drive/drive_letter.h"
#include "drive/drive_lock.h"
#include "drive/error_codes.h"
#include "drive_session.h"
#include "mmc/mmc_profiles.h"

namespace {

// OnTimer uses this id to tell the medium poll from other timers.
constexpr UINT_PTR kPollTimer = 0;
constexpr UINT kPollIntervalMs = 1000;
constexpr UINT WM_TOGGLE_DONE = WM_APP + 1;
// TEST UNIT READY's exact "medium not present" answer (02/3A/00). Only this answer spares the
// feature queries in SelectDrive.
constexpr DWORD kNoMedium = 0x023A00;

// A failure of the request itself rather than of the drive.
bool IsAspiFailure(DWORD code) { return code >= 0x80 && code <= 0xEB; }

std::string LoadText(UINT id) {
  CString s;
  s.LoadString(id);
  return s.GetString();
}

}  // namespace

BEGIN_MESSAGE_MAP(CLatchmereDlg, CDriveNoticeDialog)
  ON_WM_TIMER()
  ON_WM_SYSCOMMAND()
  ON_CBN_SELENDOK(IDC_DRIVE_COMBO, &CLatchmereDlg::OnDriveSelected)
  ON_BN_CLICKED(IDC_TOGGLE, &CLatchmereDlg::OnToggle)
  ON_BN_CLICKED(IDC_EXIT, &CLatchmereDlg::OnExit)
  ON_MESSAGE(WM_TOGGLE_DONE, &CLatchmereDlg::OnToggleDone)
END_MESSAGE_MAP()

CLatchmereDlg::CLatchmereDlg(std::string arguments, CWnd* parent)
    : CDriveNoticeDialog(IDD_LATCHMERE, parent), m_arguments(std::move(arguments)) {
  // Only the UI thread uses this drive object; each toggle worker initializes its own.
  m_drive.InitAspi();
}

CLatchmereDlg::~CLatchmereDlg() {
  // The worker captures this, so the join keeps the dialog alive until the worker has finished.
  if (m_worker.joinable()) m_worker.join();
}

DWORD CLatchmereDlg::LastToggleCode() {
  std::lock_guard<std::mutex> g(m_resultMu);
  return m_toggleResult.Code;
}

void CLatchmereDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_DRIVE_COMBO, m_driveCombo);
  DDX_Control(dx, IDC_TOGGLE, m_toggleButton);
  DDX_Control(dx, IDC_EXIT, m_exitButton);
  DDX_Text(dx, IDC_STATUS, m_statusText);
}

BOOL CLatchmereDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CString about;
  // The About entry is added only when its string exists and is not empty. Id 16 is the one
  // OnSysCommand checks for.
  if (about.LoadString(IDS_ABOUTBOX) && !about.IsEmpty()) {
    if (CMenu* menu = GetSystemMenu(FALSE)) {
      menu->AppendMenu(MF_SEPARATOR);
      menu->AppendMenu(MF_STRING, 16, about);
    }
  }
  HICON icon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
  SetIcon(icon, TRUE);
  SetIcon(icon, FALSE);

  // The timer starts only when there are writers, so an empty list is never polled. A complete
  // first read skips the special first-poll handling.
  if (FillDriveCombo() > 0) {
    if (SelectDrive()) m_firstPollDone = true;
    SetTimer(kPollTimer, kPollIntervalMs, nullptr);
  } else {
    RefreshPwpState();
  }
  return TRUE;
}

int CLatchmereDlg::FillDriveCombo() {
  // A letter of 0 asks for no drive. The first writer matching the requested letter is chosen;
  // otherwise index 0 stays selected, as for "Z:".
  const char wanted = RequestedDriveLetter(m_arguments);
  m_writers.clear();
  m_driveCombo.ResetContent();
  m_selected = -1;
  // Returns 0 with m_selected left at -1 when enumeration fails or finds no writer.
  if (m_drive.EnumerateWriters(m_writers) == 0 || m_writers.empty()) return 0;
  int choice = 0;
  for (size_t i = 0; i < m_writers.size(); ++i) {
    CString line;
    line.Format("%c: %s", m_writers[i].Letter, m_writers[i].Name.c_str());
    m_driveCombo.AddString(line);
    if (wanted != 0 && SameDrive(m_writers[i].Letter, wanted) && choice == 0) choice = static_cast<int>(i);
  }
  m_driveCombo.SetCurSel(choice);
  m_selected = choice;
  return static_cast<int>(m_writers.size());
}

char CLatchmereDlg::SelectedLetter() const {
  // Returns 0 when nothing valid is selected, and callers treat 0 as "no drive".
  if (m_selected < 0 || static_cast<size_t>(m_selected) >= m_writers.size()) return 0;
  return m_writers[static_cast<size_t>(m_selected)].Letter;
}

bool CLatchmereDlg::SelectDrive() {
  const int selection = m_driveCombo.GetCurSel();
  if (selection < 0 || static_cast<size_t>(selection) >= m_writers.size()) return false;
  m_selected = selection;
  m_drive.SelectDevice(static_cast<uint8_t>(SelectedLetter()));
  m_profiles.Clear();
  // Cleared before reading, so a failed read leaves empty data rather than the previous drive's.
  m_protectFeature = FeatureResponse16();

  const DWORD ready = m_drive.TestUnitReady();
  bool complete = ready == 0;
  // Other not-ready answers, such as a tray drive's 02/3A/01, still query the features. Each call
  // comes before `&& complete`, so it runs even after an earlier failure.
  if (ready != kNoMedium) {
    complete = m_drive.GetProfileList(m_profiles) == 0 && complete;
    complete = m_drive.GetProtectFeature(m_protectFeature) == 0 && complete;
  }
  m_lastUnitAnswer = ready;
  m_formatList.Clear();
  RefreshPwpState();
  return complete;
}

void CLatchmereDlg::RefreshPwpState() {
  const uint8_t profile = m_profiles.CurrentProfile();
  // State 1 means off and 2 means on. Any other state leaves the button disabled and keeps its
  // text.
  const int state = ReadPwpStateForProfile(m_drive, profile);
  bool enable = false;
  if (state == 1 || state == 2) {
    m_protected = state == 2 ? 1 : 0;
    CString text;
    text.LoadString(state == 2 ? IDS_DISABLE_PROTECT : IDS_ENABLE_PROTECT);
    m_toggleButton.SetWindowText(text);
    enable = true;
  }
  const char letter = SelectedLetter();
  // The hold check is skipped during a toggle because then this program's own worker holds the
  // drive.
  const bool taken = letter != 0 && !ToggleRunning() && !IsDriveFree(letter);
  m_shownTaken = taken;
  if (taken) enable = false;
  // The status is cleared only when a disc profile is known or the status is the in-use text. A
  // toggle result therefore stays shown while the drive is empty.
  if (profile != 0 || m_statusText == LoadText(IDS_DRIVE_IN_USE).c_str()) m_statusText.Empty();
  // The status line says why the button is off while another program holds
  // the drive.
  if (taken) m_statusText = LoadText(IDS_DRIVE_IN_USE).c_str();

  if (!ToggleRunning()) m_exitButton.EnableWindow(TRUE);
  m_toggleButton.EnableWindow(enable && !ToggleRunning());
  // Pushes m_statusText to the status control.
  UpdateData(FALSE);
}

void CLatchmereDlg::OnDriveSelected() {
  if (ToggleRunning()) return;
  SelectDrive();
}

void CLatchmereDlg::OnTimer(UINT_PTR id) {
  if (id != kPollTimer) {
    CDialog::OnTimer(id);
    return;
  }
  // The worker owns the drive while it toggles.
  if (ToggleRunning() || SelectedLetter() == 0) return;
  const DWORD code = m_drive.TestUnitReady();
  // Until the first poll is done: an ASPI failure ends this handling without a reselect, not-ready
  // keeps waiting, and any other answer reselects once.
  if (!m_firstPollDone) {
    if (IsAspiFailure(code)) {
      m_firstPollDone = true;
      return;
    }
    if (AdditionalSenseCode(code) == kAscNotReady) return;
    SelectDrive();
    m_firstPollDone = true;
    return;
  }
  // Any change of answer triggers a full reselect, not only a change between ready and not ready.
  if (code != m_lastUnitAnswer) {
    SelectDrive();
  } else if (m_shownTaken == IsDriveFree(SelectedLetter())) {
    // The other program's released notice can come while it still holds
    // the drive (it lets go of the volume after telling), and no notice
    // follows: what is shown follows the drive itself.
    RefreshPwpState();
  }
  // Saved for the next tick's comparison.
  m_lastUnitAnswer = code;
}

void CLatchmereDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // Windows uses the low four bits of system command ids, so they are masked before comparing with
  // 16.
  if ((id & 0xFFF0) == 16) {
    CDialog about(IDD_ABOUTBOX, this);
    about.DoModal();
    return;
  }
  CDialog::OnSysCommand(id, lParam);
}

void CLatchmereDlg::OnToggle() {
  UpdateData(TRUE);
  const char letter = SelectedLetter();
  if (letter == 0 || ToggleRunning()) return;
  // Another program may have taken the drive since the state was read: it is
  // left alone (the button then shows as unavailable).
  if (!IsDriveFree(letter)) {
    RefreshPwpState();
    return;
  }
  PwpToggleRequest request;
  request.Letter = letter;
  request.Profile = m_profiles.CurrentProfile();
  // The request is a snapshot. The texts are loaded here on the UI thread, and the lambda captures
  // its own copy.
  request.Protected = m_protected != 0;
  request.EnableText = LoadText(IDS_ENABLE_PROTECT);
  request.DisableText = LoadText(IDS_DISABLE_PROTECT);
  request.FailText = LoadText(IDS_FAIL);
  request.SuccessText = LoadText(IDS_SUCCESSFULLY);

  // Needed before assigning a new std::thread, because assigning over a joinable thread terminates
  // the program.
  if (m_worker.joinable()) m_worker.join();  // the last one has reported back already
  m_toggleRunning = true;
  m_driveCombo.EnableWindow(FALSE);
  m_toggleButton.EnableWindow(FALSE);
  m_exitButton.EnableWindow(FALSE);
  // The worker gets the raw window handle to post its message.
  const HWND self = m_hWnd;
  m_worker = std::thread([this, self, request] {
    CScsiDrv drive;
    drive.InitAspi();
    PwpToggleResult result = PwpWorkerThread(drive, m_formatList, request);
    {
      std::lock_guard<std::mutex> g(m_resultMu);
      m_toggleResult = std::move(result);
    }
    ::PostMessage(self, WM_TOGGLE_DONE, 0, 0);
  });
}

LRESULT CLatchmereDlg::OnToggleDone(WPARAM, LPARAM) {
  PwpToggleResult result;
  {
    std::lock_guard<std::mutex> g(m_resultMu);
    // Copied under the lock that the worker writes under.
    result = m_toggleResult;
  }
  m_toggleRunning = false;
  m_driveCombo.EnableWindow(TRUE);
  m_exitButton.EnableWindow(TRUE);
  // A refused toggle changed nothing, so the state is read again.
  if (result.Refused) {
    RefreshPwpState();
    return 0;
  }
  // The button stays disabled and keeps its text: both follow the disc when
  // it comes back or another program's notice refreshes the state.
  m_statusText = result.Status.c_str();
  // Sets the control directly; the member keeps the same text for later data exchange.
  SetDlgItemText(IDC_STATUS, m_statusText);
  return 0;
}

void CLatchmereDlg::OnExit() { EndDialog(IDCANCEL); }

void CLatchmereDlg::OnOK() {
  // Enter is ignored while a toggle is running.
  if (!ToggleRunning()) CDialog::OnOK();
}

void CLatchmereDlg::OnCancel() {
  // The worker holds the drive and this dialog's state until it reports back.
  if (!ToggleRunning()) CDialog::OnCancel();
}
