// CMainFrame: Tray's hidden frame: a status bar, a log of the icon's
// notifications, the notification-area icon and its menu, the drive watch,
// the five-second upkeep of the helper filter's registration and the prompt
// channel of the file system driver.
#pragma once

#include <afxext.h>
#include <afxwin.h>

#include <deque>
#include <string>

#include "drive_watch.h"
#include "prompt_channel.h"
#include "tray_icon.h"

// Resource and command ids.
inline constexpr UINT IDR_TRAY = 118;        // the frame, its menu and the icon's id
inline constexpr UINT IDI_TRAY_ICON = 116;   // the icon and its tip
inline constexpr UINT IDS_NO_WAIT_THREAD = 212;
inline constexpr UINT IDS_PROMPT_QUESTION = 255;
inline constexpr UINT IDS_ERROR = 269;
inline constexpr UINT IDD_ABOUT = 100;
inline constexpr UINT ID_TRAY_FORMAT = 32793;
inline constexpr UINT ID_TRAY_PROTECT = 32794;
inline constexpr UINT ID_TRAY_ABOUT = 32797;
inline constexpr UINT ID_EJECT_FIRST = 32803;
inline constexpr UINT ID_EJECT_LAST = 32829;
inline constexpr UINT WM_TRAY_NOTIFY = WM_USER;
inline constexpr UINT_PTR kUpkeepTimer = 0;
inline constexpr UINT kUpkeepMs = 5000;
// The log keeps this many of its last lines.
inline constexpr size_t kLogLines = 200;

class CMainFrame : public CFrameWnd {
 public:
  CMainFrame();
  ~CMainFrame() override;

  const std::string& InstallFolder() const { return installFolder_; }
  CDriveWatchMap& DriveWatches() { return watches_; }
  CEdit& Log() { return log_; }
  // Builds the icon's menu with an eject item per watched drive; shows it at
  // the pointer, or (for a double-click) chooses its first item, Format.
  void ShowTrayMenu(bool popup);
  // Waits for the scan of the drives present at start.
  void WaitForScan();

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnClose();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg BOOL OnDeviceChange(UINT event, DWORD_PTR data);
  afx_msg LRESULT OnTrayNotify(WPARAM id, LPARAM event);
  afx_msg void OnFormatCommand();
  afx_msg void OnProtectCommand();
  afx_msg void OnAbout();
  afx_msg void EjectDriveCommand(UINT id);
  afx_msg void OnUpdateEject(CCmdUI* item);

 private:
  void StartProgram(const char* fileName);
  void AppendLog(const std::string& line);

  CStatusBar status_;
  CTrayIcon icon_;
  CEdit log_;
  std::string installFolder_;
  CDriveWatchMap watches_;
  bool quit_ = false;
  bool logging_ = true;
  HANDLE scanThread_ = nullptr;
  std::deque<std::string> logLines_;
  // The prompt channel of the file system driver: its control device, the
  // prompt thread and the thread's wait event.
  PromptChannelMembers prompt_;

  DECLARE_MESSAGE_MAP()
};
