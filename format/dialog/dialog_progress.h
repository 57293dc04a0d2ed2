// The format dialog's progress: the bar follows the estimated phases of a run
// (ProgressSegment over ProgressWeights). The segment is moved from three
// threads (the worker at each phase, the drive's poll thread with its
// reports, the interface thread's one-second timer), so it lives behind one
// lock, and the bar is only ever moved forward by messages posted to it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "format_engine.h"
#include "format_run.h"
#include "posted_progress_bar.h"
#include "progress.h"

class CDialogProgress : public IFormatProgress, public IFormatRunObserver {
 public:
  // `longCommandRunning`: whether the drive object is watching a long
  // command with its poll thread (its reports then move the bar).
  CDialogProgress(HWND bar, std::function<bool()> longCommandRunning);

  // A new run: no segment yet, the bar at 0. `state` is the engine's run
  // state, read on the worker thread at each phase for the medium's profile.
  void BeginRun(const FormatRunState* state, bool full, bool mountRainier, bool smallDisc);
  void EndRun();

  // Worker thread.
  void EnterPhase(int phase) override;
  void BeforeStep(FormatStep step) override;
  // The end of a successful run: the segment at its end, the bar full.
  void Complete();

  // The drive's poll thread (OnDriveProgress).
  void DriveReport(const uint8_t* sense, bool done);
  // The interface thread's elapsed-time tick: one step of the estimate while
  // no long command reports progress.
  void Tick();

  CPostedProgressBar& Bar() { return bar_; }
  ProgressSegment Segment();

 private:
  bool Polling();

  std::mutex mu_;
  CPostedProgressBar bar_;
  std::function<bool()> longCommandRunning_;
  ProgressSegment segment_;
  const FormatRunState* state_ = nullptr;
  bool full_ = false, mountRainier_ = false, smallDisc_ = false;
  uint64_t lastReportMs_ = 0;
  bool reported_ = false;
};
