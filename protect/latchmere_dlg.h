// CLatchmereDlg: Latchmere's one dialog. A drive list, the button that
// switches the disc's persistent write protection, a status line, Exit and
// Help. It follows the chosen drive with a one-second medium poll and the
// drive-lock notices of the other programs.
#pragma once

#include <afxwin.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SCSIDrv.h"
#include "drive_notice_dialog.h"
#include "pwp_toggle.h"

// Resource identifiers.
inline constexpr UINT IDD_LATCHMERE = 108;
inline constexpr UINT IDD_ABOUTBOX = 100;
inline constexpr UINT IDR_MAINFRAME = 119;
inline constexpr int IDC_DRIVE_COMBO = 1000;
inline constexpr int IDC_TOGGLE = 1038;
inline constexpr int IDC_STATUS = 1039;
inline constexpr int IDC_EXIT = 1042;
inline constexpr UINT IDS_ABOUTBOX = 211;
inline constexpr UINT IDS_ENABLE_PROTECT = 213;
inline constexpr UINT IDS_DISABLE_PROTECT = 214;
inline constexpr UINT IDS_FAIL = 215;
inline constexpr UINT IDS_SUCCESSFULLY = 216;
inline constexpr UINT IDS_DRIVE_IN_USE = 217;

class CLatchmereDlg : public CDriveNoticeDialog {
 public:
  // `arguments`: the program's command-line arguments (after its path).
  explicit CLatchmereDlg(std::string arguments = "", CWnd* parent = nullptr);
  ~CLatchmereDlg() override;

  // Whether a toggle is under way (its worker has not reported back yet).
  bool ToggleRunning() const { return m_toggleRunning.load(); }
  // The code of the last toggle that ran (0 = success).
  DWORD LastToggleCode();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;
  void OnCancel() override;

  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnSysCommand(UINT id, LPARAM lParam);
  afx_msg void OnDriveSelected();
  afx_msg void OnToggle();
  afx_msg void OnExit();
  afx_msg LRESULT OnToggleDone(WPARAM wParam, LPARAM lParam);

  int FillDriveCombo();
  // The drive selection: true when TEST UNIT READY, the profile list and the
  // write-protect feature were all read.
  bool SelectDrive();
  void RefreshPwpState();
  // CDriveNoticeDialog: a notice about the selected writer refreshes the
  // state, except while a toggle holds the drive.
  char SelectedLetter() const override;
  bool OwnRunHoldsDrive() const override { return ToggleRunning(); }
  void OnDriveNotice() override { RefreshPwpState(); }

  CComboBox m_driveCombo;
  CButton m_toggleButton;
  CButton m_exitButton;
  CScsiDrv m_drive;
  std::vector<DriveEntry> m_writers;
  int m_selected = -1;  // index into m_writers, -1 while the list is empty
  ProfileSet m_profiles;
  FeatureResponse16 m_protectFeature;
  int m_protected = 0;  // 1 when the last state read was "on"
  CString m_statusText;
  CFormatListCache m_formatList;
  bool m_firstPollDone = false;
  // TEST UNIT READY's answer at the previous tick. Its change, not only one
  // between ready and not, tells of a new state: a drive another program
  // blocked ("not ready") whose disc then came out ("no disc") was never
  // ready in between.
  DWORD m_lastUnitAnswer = 0;
  bool m_shownTaken = false;  // the state shown is that of a drive another program holds

 private:
  std::string m_arguments;
  std::atomic<bool> m_toggleRunning{false};
  std::thread m_worker;
  std::mutex m_resultMu;
  PwpToggleResult m_toggleResult;

  DECLARE_MESSAGE_MAP()
};
