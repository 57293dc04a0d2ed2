// CCloseDlg: Close's progress window (template 112), the program's hidden
// main window. It reads the command line, tests the medium and the helper
// device, and starts the one worker thread that closes the disc
// (CloseWorkerThread); the worker shows and hides it and ends the program
// with WM_CLOSE. A one-second timer shows the elapsed time while closing.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SCSIDrv.h"
#include "disc_finalizer.h"
#include "drive_session.h"
#include "posted_progress_bar.h"
#include "progress.h"
#include "udf_tag.h"

// Resource identifiers.
inline constexpr UINT IDD_CLOSE = 112;
inline constexpr UINT IDD_GETINFO = 107;
inline constexpr UINT IDD_ABOUTBOX = 111;
inline constexpr int IDC_PROGRESS = 1001;
inline constexpr int IDC_ELAPSED = 1028;
inline constexpr int IDC_MESSAGE = 1044;
inline constexpr UINT IDS_ABOUTBOX = 111;
inline constexpr UINT IDS_VAT_MISSING = 195;
inline constexpr UINT IDS_FINALIZE_FAILED = 196;
inline constexpr UINT IDS_FINALIZE_SUCCESSFUL = 197;
inline constexpr UINT IDS_BEGIN_FINALIZE = 198;
inline constexpr UINT IDS_NO_MEDIA = 200;
inline constexpr UINT IDS_EJECT_PROMPT = 209;
inline constexpr UINT IDS_ELAPSED_TIME = 219;
inline constexpr UINT IDS_DL_WARNING = 254;
inline constexpr UINT IDS_NOTICE = 272;

// The text of the command line that names the drive and the options:
// the program's arguments, else the text after the last blank of the
// process command line, when that lies beyond the program's own path.
std::string CloseCommandText(const std::string& arguments, const std::string& processCommandLine,
                             const std::string& programPath);

// "Elapsed Time 01:02:05" for 3725 seconds.
std::string ElapsedText(const std::string& label, int seconds);

// The expected seconds of a close by the profile's name ("M" before "RW"
// while a background format runs); 0 when the table has no row.
uint32_t LookupCloseTime(uint8_t profile, bool backgroundFormat);

// The finalizing routine for the current profile; `track` is the last track
// of the last session, `backgroundStatus` disc-information byte 7 bits 0-1.
DWORD FinalizeForProfile(CDiscFinalizer& finalizer, CScsiDrv& drive, uint8_t profile, uint8_t backgroundStatus,
                         const TrackInfo& track);

class CCloseDlg : public CDialog, private ISessionHost {
 public:
  explicit CCloseDlg(std::string arguments, CWnd* parent = nullptr);
  ~CCloseDlg() override;

  // --- Read by the tests and the worker ---------------------------------
  int EjectChoice() const { return m_ejectChoice.load(); }
  const DriveEntry* ChosenWriter() const { return m_chosen; }
  const std::string& ImagePath() const { return m_imagePath; }
  bool Closing() const { return m_closing.load(); }
  int ElapsedSeconds() const { return m_elapsedSeconds.load(); }
  // The worker's end: 1 when the close steps ran, 0 on every other road;
  // -1 while it has not ended (or never started).
  int WorkerResult() const { return m_workerResult.load(); }
  // The finalizing routine's result on the close road.
  DWORD CloseResult() const { return m_closeResult.load(); }

  // ParseCloseCommandLine: the writer list and the chosen writer; the number
  // of writers.
  int ParseCloseCommandLine();

  // The worker thread's routine (CloseWorkerThread).
  DWORD RunWorker();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override {}
  void OnCancel() override {}

  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnSysCommand(UINT id, LPARAM lParam);
  afx_msg void OnClose();
  afx_msg HCURSOR OnQueryDragIcon();

 private:
  static void CloseProgressCallback(const uint8_t* sense, DWORD done, ULONG_PTR user);
  static DWORD WINAPI CloseWorkerThread(LPVOID dialog);

  // Worker pieces.
  char Letter() const { return m_chosen ? m_chosen->Letter : 0; }
  void EndWithoutClosing(bool allowRemoval, bool send);
  int RunEjectChoice();
  void ReleaseDrive();
  void AllowClosingTheWindow(bool allow);
  void ShowCloseResult() override;
  void ShowVolumeOutOfReach(DWORD error) override;
  std::string Text(UINT id) const;

  CScsiDrv m_drive;
  CProgressCtrl m_progress;
  std::vector<DriveEntry> m_writers;
  const DriveEntry* m_chosen = nullptr;
  std::string m_imagePath;
  CString m_elapsedText;
  std::thread m_worker;
  std::atomic<int> m_ejectChoice{1};
  HICON m_icon = nullptr;
  std::atomic<int> m_elapsedSeconds{0};
  std::atomic<bool> m_closing{false};
  std::mutex m_segmentMu;
  // Moved under m_segmentMu by the worker, the drive's poll thread and the
  // timer, so only ever by posted messages.
  CPostedProgressBar m_bar;
  ProgressSegment m_segment;
  ProfileSet m_profile;
  CUdfTagCrcTable m_crc;
  CDiscFinalizer m_finalizer;
  std::string m_arguments;
  std::atomic<int> m_workerResult{-1};
  std::atomic<DWORD> m_closeResult{0};

  DECLARE_MESSAGE_MAP()
};
