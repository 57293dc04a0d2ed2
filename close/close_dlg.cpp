/*
 * Runs the close dialog's setup and UI side. The constructor ties the finalizer to the drive, the
 * CRC table and the bridge image path, and gives it a message box for a missing VAT. OnInitDialog
 * finds the writers, picks the one the command line names, checks the medium and the helper
 * device, and only then starts the worker thread. Each failed check posts WM_CLOSE instead. While
 * closing, the drive's sense callback and the one-second timer both move the progress segment
 * under m_segmentMu, and the timer also shows the elapsed time.
 */
#include "close_dlg.h"

#include <cstdio>

#include "drive/drive_letter.h"
#include "helper_device.h"
#include "registry_key.h"

namespace {

constexpr UINT_PTR kElapsedTimer = 0;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  // Only blanks and tabs are stripped, so "  E: -s\t" becomes "E: -s"; all-blank input gives "".
  return text.substr(first, last - first + 1);
}

// "Directory" followed by "iso1"; empty without an install folder.
std::string BridgeImagePath() {
  const std::string folder = ReadInstallFolder();
  if (folder.empty()) return "";
  // A separator is added only when missing: "C:\Prog\" gives "C:\Prog\iso1", "C:/x" gives
  // "C:/x/iso1".
  return folder + (folder.back() == '/' || folder.back() == '\\' ? "" : "/") + "iso1";
}

}  // namespace

std::string CloseCommandText(const std::string& arguments, const std::string& processCommandLine,
                             const std::string& programPath) {
  // Non-blank arguments win; the process command line is used only when they are empty.
  std::string text = Trim(arguments);
  if (!text.empty()) return text;
  std::string line = Trim(processCommandLine);
  // The program's own path (quoted or not) is no argument: a blank inside it
  // must not make a piece of the path name a drive.
  for (const std::string& self : {"\"" + programPath + "\"", programPath}) {
    // With programPath "C:\A B\close.exe" and line "\"C:\A B\close.exe\" E:", the quoted form
    // matches and "E:" is left.
    if (!programPath.empty() && line.compare(0, self.size(), self) == 0) {
      line = Trim(line.substr(self.size()));
      break;
    }
  }
  // Only the last word after a blank or tab is kept; with no blank the whole rest is returned.
  const size_t blank = line.find_last_of(" \t");
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

std::string ElapsedText(const std::string& label, int seconds) {
  char text[128];
  // Hours are not wrapped: 59 seconds gives "label 00:00:59", and 360000 gives "label 100:00:00".
  std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", label.c_str(), seconds / 3600, (seconds % 3600) / 60,
                seconds % 60);
  return text;
}

BEGIN_MESSAGE_MAP(CCloseDlg, CDialog)
  ON_WM_SYSCOMMAND()
  ON_WM_TIMER()
  ON_WM_CLOSE()
  ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

CCloseDlg::CCloseDlg(std::string arguments, CWnd* parent)
    : CDialog(IDD_CLOSE, parent),
      m_imagePath(BridgeImagePath()),
      m_finalizer(m_drive, m_crc, m_imagePath),
      m_arguments(std::move(arguments)) {
  m_icon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(0x7F));
  // The box is owned by the dialog and captioned with the app name, or with "" when there is no
  // app object.
  m_finalizer.OnVatMissing = [this] {
    const std::string text = Text(IDS_VAT_MISSING);
    ::MessageBoxA(m_hWnd, text.c_str(), AfxGetApp() ? AfxGetApp()->m_pszAppName : "", MB_OK | MB_ICONEXCLAMATION);
  };
}

CCloseDlg::~CCloseDlg() {
  // The worker's last act is the WM_CLOSE that ended the program.
  if (m_worker.joinable()) m_worker.join();
  m_drive.Callback = nullptr;
  m_drive.Shutdown();
}

std::string CCloseDlg::Text(UINT id) const {
  CString s;
  s.LoadString(id);
  return s.GetString();
}

void CCloseDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_PROGRESS, m_progress);
  DDX_Text(dx, IDC_ELAPSED, m_elapsedText);
}

int CCloseDlg::ParseCloseCommandLine() {
  m_writers.clear();
  // m_chosen points into m_writers, so it is reset whenever the list is rebuilt.
  m_chosen = nullptr;
  if (m_drive.EnumerateWriters(m_writers) == 0 || m_writers.empty()) return 0;
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::string text = CloseCommandText(m_arguments, GetCommandLineA(), std::string(path, n));
  // "-s" anywhere in the text sets the eject choice to 0; otherwise it keeps its earlier value (1
  // at construction).
  if (text.find("-s") != std::string::npos) m_ejectChoice = 0;
  if (!text.empty()) {
    // The first character is taken as the drive letter, so "E: -s" asks for 'E'; if no writer
    // matches, m_chosen stays null.
    const char wanted = text[0];
    for (const DriveEntry& writer : m_writers) {
      if (SameDrive(writer.Letter, wanted)) {
        m_chosen = &writer;
        m_drive.SelectDevice(static_cast<uint8_t>(writer.Letter));
        break;
      }
    }
  }
  return static_cast<int>(m_writers.size());
}

BOOL CCloseDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const std::string about = Text(IDS_ABOUTBOX);
  if (!about.empty()) {
    if (CMenu* menu = GetSystemMenu(FALSE)) {
      menu->AppendMenu(MF_SEPARATOR);
      // Id 16 is the one OnSysCommand matches to open the about box; the entry is added only when
      // the string resource is non-empty.
      menu->AppendMenu(MF_STRING, 16, about.c_str());
    }
  }
  SetIcon(m_icon, TRUE);
  SetIcon(m_icon, FALSE);
  m_progress.SetRange(0, 100);
  SetDlgItemText(IDC_MESSAGE, Text(IDS_BEGIN_FINALIZE).c_str());

  m_drive.InitAspi();
  // On each early exit the worker never starts, so WorkerResult stays -1. WM_CLOSE reaches
  // OnClose, which destroys the main window.
  if (ParseCloseCommandLine() == 0 || m_chosen == nullptr) {
    PostMessage(WM_CLOSE);
    return TRUE;
  }
  m_drive.Callback = &CCloseDlg::CloseProgressCallback;
  m_drive.CallbackUser = reinterpret_cast<ULONG_PTR>(this);
  if (!m_drive.IsUnitReady()) {
    const std::string text = Text(IDS_NO_MEDIA);
    MessageBox(text.c_str(), nullptr, MB_OK | MB_ICONERROR);
    PostMessage(WM_CLOSE);
    return TRUE;
  }
  // A busy helper device ends the program quietly, with no message.
  if (!HelperStatusIsFree(CHelperDevice(Letter()).GetStatus())) {
    PostMessage(WM_CLOSE);
    return TRUE;
  }
  // Started only after every check has passed.
  m_worker = std::thread([this] { CloseWorkerThread(this); });
  return TRUE;
}

DWORD WINAPI CCloseDlg::CloseWorkerThread(LPVOID dialog) {
  auto* self = static_cast<CCloseDlg*>(dialog);
  const DWORD result = self->RunWorker();
  return result;
}

void CCloseDlg::CloseProgressCallback(const uint8_t* sense, DWORD, ULONG_PTR user) {
  auto* self = reinterpret_cast<CCloseDlg*>(user);
  // Runs on the drive's thread, so it takes the same mutex the timer uses before it steps the
  // segment.
  std::lock_guard<std::mutex> g(self->m_segmentMu);
  self->m_segment.UpdateFromSense(sense);
}

void CCloseDlg::OnTimer(UINT_PTR id) {
  if (id == kElapsedTimer && m_closing.load()) {
    const std::string label = Text(IDS_ELAPSED_TIME);
    // The timer steps the segment itself only while the finalizer is not polling. Otherwise sense
    // updates from the callback move it.
    if (!m_finalizer.PollRunning()) {
      std::lock_guard<std::mutex> g(m_segmentMu);
      m_segment.Step();
    }
    m_elapsedText = ElapsedText(label, ++m_elapsedSeconds).c_str();
    SetDlgItemText(IDC_ELAPSED, m_elapsedText);
  }
  CDialog::OnTimer(id);
}

void CCloseDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // The low four bits of a system command id are masked off before comparing, as for SC_ values.
  if ((id & 0xFFF0) == 16) {
    CDialog about(IDD_ABOUTBOX, this);
    about.DoModal();
    return;
  }
  // While the disc is being finalized, closing from the system menu is ignored.
  if ((id & 0xFFF0) == SC_CLOSE && m_closing.load()) return;  // the disc is being finalized
  CDialog::OnSysCommand(id, lParam);
}

// The dialog is modeless, so it is destroyed rather than ended with EndDialog.
void CCloseDlg::OnClose() { DestroyWindow(); }

HCURSOR CCloseDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_icon); }
