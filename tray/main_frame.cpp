/*
 * Runs the tray's frame window. On creation it builds a status bar and a read-only log pane, hooks
 * up the tray icon, starts the drive scan thread, switches off XP's own disc burning, starts an
 * upkeep timer and opens the prompt channel. Timer ticks and close requests put the lower filter
 * back, and volume broadcasts add or retire drive watches. Each time the tray menu is built, it
 * numbers the eject items and stores each item's ID in that drive's watch. The eject command and
 * update handlers then find their drive through that ID.
 */
#include "main_frame.h"

#include <afxdlgs.h>

#include <cstdio>

#include "SCSIDrv.h"
#include "gesn.h"
#include "helper_device.h"
#include "lower_filter.h"
#include "registry_key.h"

namespace {

// Maps 0x200 to 0x209 onto the table by offset, so 0x205 gives index 5, "WM_RBUTTONUP"; any other
// value gives "(Unknown)".
const char* MouseMessageName(UINT message) {
  static const char* const kNames[] = {"WM_MOUSEMOVE",     "WM_LBUTTONDOWN", "WM_LBUTTONUP",    "WM_LBUTTONDBLCLK",
                                       "WM_RBUTTONDOWN",   "WM_RBUTTONUP",   "WM_RBUTTONDBLCLK", "WM_MBUTTONDOWN",
                                       "WM_MBUTTONUP",     "WM_MBUTTONDBLCLK"};
  return message >= 0x200 && message <= 0x209 ? kNames[message - 0x200] : "(Unknown)";
}

}  // namespace

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
  ON_WM_CREATE()
  ON_WM_CLOSE()
  ON_WM_TIMER()
  ON_WM_DEVICECHANGE()
  ON_MESSAGE(WM_TRAY_NOTIFY, &CMainFrame::OnTrayNotify)
  ON_COMMAND(ID_TRAY_FORMAT, &CMainFrame::OnFormatCommand)
  ON_COMMAND(ID_TRAY_PROTECT, &CMainFrame::OnProtectCommand)
  ON_COMMAND(ID_TRAY_ABOUT, &CMainFrame::OnAbout)
  ON_COMMAND_RANGE(ID_EJECT_FIRST, ID_EJECT_LAST, &CMainFrame::EjectDriveCommand)
  ON_UPDATE_COMMAND_UI_RANGE(ID_EJECT_FIRST, ID_EJECT_LAST, &CMainFrame::OnUpdateEject)
END_MESSAGE_MAP()

CMainFrame::CMainFrame() : icon_(IDR_TRAY, this), installFolder_(ReadInstallFolder()) {}

// The scan is waited for before StopAll, so that no scan adds a watcher after StopAll has emptied
// the map.
CMainFrame::~CMainFrame() {
  ClosePromptChannel(prompt_);
  WaitForScan();
  watches_.StopAll();
}

// Clearing the handle makes a second call return at once.
void CMainFrame::WaitForScan() {
  if (!scanThread_) return;
  WaitForSingleObject(scanThread_, INFINITE);
  CloseHandle(scanThread_);
  scanThread_ = nullptr;
}

int CMainFrame::OnCreate(LPCREATESTRUCT cs) {
  if (CFrameWnd::OnCreate(cs) == -1) return -1;
  static const UINT indicators[] = {ID_SEPARATOR};
  if (!status_.Create(this) || !status_.SetIndicators(indicators, 1)) return -1;
  // The rectangle is only a starting size: as the AFX_IDW_PANE_FIRST child, the log is laid out by
  // the frame into its client area.
  RECT client{0, 0, 640, 460};
  if (!log_.Create("EDIT", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_READONLY | ES_MULTILINE, client, this,
                   AFX_IDW_PANE_FIRST))
    return -1;

  icon_.SetNotificationWnd(this, WM_TRAY_NOTIFY);
  icon_.SetIcon(IDI_TRAY_ICON);

  // The handle is kept (not closed at once) so that the end of the program
  // can wait for a scan still running.
  scanThread_ = CreateThread(nullptr, 0, &DriveScanThread, &watches_, 0, nullptr);
  // Without the scan, drives are only added when a volume arrives; WaitForScan skips a null
  // handle.
  if (!scanThread_) {
    CString text, caption;
    text.LoadString(IDS_NO_WAIT_THREAD);
    caption.LoadString(IDS_ERROR);
    MessageBox(text, caption, MB_ICONSTOP);
  }

  // The low byte holds the major version and the next byte the minor one; 5.1 is Windows XP.
  const DWORD version = GetVersion();
  if ((version & 0xFF) == 5 && ((version >> 8) & 0xFF) == 1) DisableXpCdBurning();

  SetTimer(kUpkeepTimer, kUpkeepMs, nullptr);

  OpenPromptChannel(prompt_);
  return 0;
}

// Closing only hides the window unless quit_ is set; the filter check runs either way.
void CMainFrame::OnClose() {
  EnsureLowerFilter();
  if (quit_)
    CFrameWnd::OnClose();
  else
    ShowWindow(SW_HIDE);
}

void CMainFrame::OnTimer(UINT_PTR id) {
  EnsureLowerFilter();
  CFrameWnd::OnTimer(id);
}

// The header is checked for null before its type is read. On arrival, every letter not in the map
// is offered to Add, which itself skips non-CD-ROM drives and drives without a helper. Removal
// retires watchers without waiting for them.
BOOL CMainFrame::OnDeviceChange(UINT event, DWORD_PTR data) {
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
  const bool volume = header && header->dbch_devicetype == DBT_DEVTYP_VOLUME;
  if (volume && event == DBT_DEVICEARRIVAL) {
    for (char letter = 'A'; letter <= 'Z'; ++letter)
      if (!watches_.Find(letter)) watches_.Add(letter);
    return TRUE;
  }
  if (volume && event == DBT_DEVICEREMOVECOMPLETE) {
    watches_.RemoveGone();
    return TRUE;
  }
  return CFrameWnd::OnDeviceChange(event, data);
}

// Keeps only the last kLogLines lines, which carry their own "\r\n", then rewrites the whole text
// and scrolls to the end.
void CMainFrame::AppendLog(const std::string& line) {
  logLines_.push_back(line);
  while (logLines_.size() > kLogLines) logLines_.pop_front();
  std::string text;
  for (const auto& l : logLines_) text += l;
  log_.SetWindowText(text.c_str());
  log_.LineScroll(log_.GetLineCount());
}

LRESULT CMainFrame::OnTrayNotify(WPARAM id, LPARAM event) {
  if (logging_) {
    char line[128];
    std::snprintf(line, sizeof line, "Tray notification: ID=%d, lEvent=0x%04x %s\r\n", static_cast<int>(id),
                  static_cast<unsigned>(event), MouseMessageName(static_cast<UINT>(event)));
    AppendLog(line);
  }
  return icon_.OnTrayNotification(id, event);
}

// Items are numbered from ID_EJECT_FIRST in letter order: watches for D and F get ID_EJECT_FIRST
// and ID_EJECT_FIRST+1. Drives beyond ID_EJECT_LAST are left out. Without a popup, the first
// item's command is sent directly.
void CMainFrame::ShowTrayMenu(bool popup) {
  CMenu menu;  // destroyed with this object when the menu is done
  if (!menu.LoadMenu(IDR_TRAY)) return;
  CMenu* tray = menu.GetSubMenu(0);
  CMenu* eject = tray ? tray->GetSubMenu(2) : nullptr;
  if (!eject) return;
  UINT id = ID_EJECT_FIRST;
  for (const auto& watch : watches_.Watches()) {
    if (id > ID_EJECT_LAST) break;
    const DriveKey key = MakeDriveKey(watch->Letter);
    eject->AppendMenu(MF_STRING, id, key.data());
    watches_.SetMenuId(watch->Letter, id);
    ++id;
  }
  if (!popup) {
    SendMessage(WM_COMMAND, tray->GetMenuItemID(0), 0);
    return;
  }
  tray->SetDefaultItem(0, TRUE);
  // The window is brought to the front so that the popup closes when the user clicks elsewhere.
  SetForegroundWindow();
  POINT at{0, 0};
  GetCursorPos(&at);
  tray->TrackPopupMenu(TPM_RIGHTBUTTON, at.x, at.y, this);
}

void CMainFrame::StartProgram(const char* fileName) {
  // With no install folder, the path would be a bare file name searched from the current folder,
  // so nothing is started.
  if (installFolder_.empty()) {
    MessageBox("Can't find application", nullptr, MB_OK);
    return;
  }
  const std::string path = installFolder_ + fileName;
  ShellExecuteA(m_hWnd, "open", path.c_str(), nullptr, installFolder_.c_str(), SW_SHOWNORMAL);
}

void CMainFrame::OnFormatCommand() { StartProgram("OstrelFormat.exe"); }
void CMainFrame::OnProtectCommand() { StartProgram("Latchmere.exe"); }

void CMainFrame::OnAbout() {
  CDialog about(IDD_ABOUT, this);
  about.DoModal();
}

// The item is enabled only while no lock and no helper status holds the drive.
void CMainFrame::OnUpdateEject(CCmdUI* item) {
  auto watch = watches_.FindByMenuId(item->m_nID);
  if (!watch) return;
  item->SetText(MakeDriveKey(watch->Letter).data());
  item->Enable(DriveIsFree(watch->Letter));
}

// Nothing happens for a busy drive or an open tray. When the drive layer cannot start, or the
// eject fails, the helper device is signalled instead.
void CMainFrame::EjectDriveCommand(UINT id) {
  auto watch = watches_.FindByMenuId(id);
  if (!watch) return;
  const char letter = watch->Letter;
  if (!DriveIsFree(letter)) return;
  CScsiDrv drive;
  if (!drive.InitAspi()) {
    CHelperDevice(letter).Signal();
    return;
  }
  drive.SelectDevice(static_cast<uint8_t>(letter));
  if (TrayIsOpen(drive)) return;
  if (drive.Eject() != 0) CHelperDevice(letter).Signal();
}
