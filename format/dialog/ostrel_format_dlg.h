// COstrelFormatDlg: the format dialog. It lists the writers, watches the
// chosen drive once a second, shows which formats and options fit the disc,
// and runs a format on a worker thread of its own.
#pragma once

#include <afxwin.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SCSIDrv.h"
#include "dialog_progress.h"
#include "drive_notice_dialog.h"
#include "drive_session.h"
#include "format_options.h"
#include "format_state.h"

// Resource identifiers.
inline constexpr UINT IDD_FORMAT_DISC = 104;
inline constexpr UINT IDR_MAINFRAME = 128;
inline constexpr int IDC_WRITER_LIST = 1000;
inline constexpr int IDC_PROGRESS = 1001;
inline constexpr int IDC_INFORMATION = 1007;
inline constexpr int IDC_FORMAT_TYPES = 1008;
inline constexpr int IDC_OPTIONS = 1009;
inline constexpr int IDC_QUICK = 1012;
inline constexpr int IDC_FULL = 1013;
inline constexpr int IDC_LABEL_PROMPT = 1014;
inline constexpr int IDC_LABEL = 1015;
inline constexpr int IDC_UDF150 = 1031;
inline constexpr int IDC_UDF200 = 1032;
inline constexpr int IDC_UDF250 = 1026;
inline constexpr int IDC_UDF260 = 1033;
inline constexpr int IDC_MRW = 1020;
inline constexpr int IDC_LAYER_JUMP = 1030;
inline constexpr int IDC_VERIFY = 1021;
inline constexpr int IDC_FULL_MIRROR = 1027;
inline constexpr int IDC_ELAPSED = 1028;
inline constexpr int IDC_BEGIN = 1041;

// Bits of the enable mask (UpdateControls).
namespace mask {
inline constexpr uint32_t kQuick = 0x1, kFull = 0x2, kUdf150 = 0x4, kUdf200 = 0x8, kMountRainier = 0x40,
                          kVerify = 0x80, kLabel = 0x100, kBegin = 0x200, kClose = 0x400, kUdf250 = 0x800,
                          kMirrorEnabled = 0x1000, kMirrorShown = 0x2000, kLayerJump = 0x4000, kUdf260 = 0x8000;
// Two bits the masks carry that no control reads.
inline constexpr uint32_t kSpare10 = 0x10, kSpare20 = 0x20;
inline constexpr uint32_t kRevisions = kUdf150 | kUdf200 | kUdf250 | kUdf260;
// A quick format in any revision with verify, label, full mirror, Begin and
// Close: the mask of a blank write-once disc, and the base of the others.
inline constexpr uint32_t kBasic = kQuick | kRevisions | kVerify | kLabel | kBegin | kClose | kMirrorEnabled | kSpare20;
}

// The default label for a write-once, pseudo-overwrite or other volume at the
// given local time.
std::string DefaultLabel(bool writeOnce, bool pseudoOverwrite, const SYSTEMTIME& time);

class COstrelFormatDlg : public CDriveNoticeDialog, private ISessionHost {
 public:
  // `arguments`: the program's command-line arguments (after its path).
  explicit COstrelFormatDlg(std::string arguments = "", CWnd* parent = nullptr);
  ~COstrelFormatDlg() override;

  // Read by tests from any thread.
  bool FormatRunning() const { return m_formatRunning.load(); }
  uint32_t EnableMask() const { return m_mask.load(); }
  uint32_t RunsFinished() const { return m_runsFinished.load(); }
  DWORD LastRunResult() const { return m_lastResult.load(); }
  // The options as the last control update left them (interface thread).
  FormatOptions CurrentOptions();
  uint8_t Profile() const { return m_profileShown.load(); }
  bool SmallDisc() const { return m_smallDiscShown.load(); }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;
  void OnCancel() override;

  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void RefreshDisc();
  afx_msg void OnBegin();
  afx_msg void OnUdfRevision();
  afx_msg LRESULT OnFormatDone(WPARAM failed, LPARAM refused);

  // Writers into the list, the preselected one chosen on the drive object.
  int FillDriveList();
  void UpdateControls();
  void ApplyMask(uint32_t enable);
  void SetDefaultLabel();
  void AllOptionsOff();
  // Write-once discs without room for a volume are offered nothing.
  void CheckRoomOnInit();
  void CheckRoomOnRefresh();
  // CDriveNoticeDialog: a notice about the selected writer refreshes the
  // disc, except while this dialog's own run holds the drive.
  char SelectedLetter() const override;
  bool OwnRunHoldsDrive() const override { return m_formatRunning.load(); }
  void OnDriveNotice() override { RefreshDisc(); }
  bool SmallDiscByCapacities();
  bool SmallDiscByPhysicalFormat(bool bd);
  uint32_t BdRecordableMask();

  // The run, on its worker thread.
  struct RunRequest {
    char Letter = 0;
    FormatOptions Options;
    uint8_t Profile = 0;
    DiscInfo Disc;
    bool SmallDisc = false;
  };
  void FormatThread(const RunRequest& request);
  static void OnDriveProgress(const uint8_t* sense, DWORD done, ULONG_PTR self);

  // ISessionHost: called on the worker thread.
  void StopDrivePoll() override;
  void StartElapsedTimer() override;
  void StopElapsedTimer() override;
  void ResetRunState() override;
  void CompleteProgress() override;
  void ShowFailure(DWORD code, const std::string& verificationText) override;
  void ShowSuccess() override;
  void FinishRun(bool failed) override;
  void ShowVolumeOutOfReach(DWORD error) override;

  CComboBox m_writerList;
  CProgressCtrl m_progressBar;
  CScsiDrv m_drive;
  std::vector<DriveEntry> m_writers;
  int m_selected = -1;

  // The user's options and what the disc allows (interface thread only).
  FormatOptions m_options;
  int m_fullFormat = 0, m_mountRainier = 1, m_verify = 1, m_fullMirror = 0, m_layerJump = 1;
  CString m_label;
  CString m_elapsedText = "88:88:88";
  uint8_t m_profile = 0;
  ProfileSet m_profiles;
  DiscInfo m_disc;
  bool m_smallDisc = true;
  bool m_firstPollDone = false;
  bool m_lastReady = false;
  bool m_shownTaken = false;  // the state shown is that of a drive another program holds
  unsigned m_ticks = 0;
  HICON m_icon = nullptr;

 private:
  std::string m_arguments;
  std::string m_templatePath;
  std::atomic<uint32_t> m_mask{0};
  std::atomic<uint8_t> m_profileShown{0};
  std::atomic<bool> m_smallDiscShown{true};

  // Shared by the interface thread, the worker and the drive's poll thread.
  std::atomic<bool> m_formatRunning{false};
  std::atomic<uint32_t> m_elapsedSeconds{0};
  std::atomic<uint32_t> m_runsFinished{0};
  std::atomic<DWORD> m_lastResult{0};
  std::unique_ptr<CDialogProgress> m_progress;
  std::thread m_worker;

  DECLARE_MESSAGE_MAP()
};
