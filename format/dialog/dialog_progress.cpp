/*
 * Connects a format run to the progress bar. The worker enters phases, each choosing a segment
 * from the weights row for the current profile and options. The drive's poll thread feeds sense
 * reports into that segment, and the timer steps it only while no long command is reporting.
 * Phases count only between BeginRun and EndRun.
 */
#include "dialog_progress.h"

#include <afxwin.h>

#include "SCSIDrv.h"
#include "ostrel/clock.h"

namespace {

uint64_t NowMs() { return ostrel::Clock::Instance().NowMs(); }

}  // namespace

CDialogProgress::CDialogProgress(HWND bar, std::function<bool()> longCommandRunning)
    : bar_(bar), longCommandRunning_(std::move(longCommandRunning)) {}

void CDialogProgress::BeginRun(const FormatRunState* state, bool full, bool mountRainier, bool smallDisc) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = state;
  full_ = full;
  mountRainier_ = mountRainier;
  smallDisc_ = smallDisc;
  segment_ = ProgressSegment();
  // Clearing reported_ keeps a report from the previous run from holding back this run's timer
  // steps.
  reported_ = false;
  bar_.Reset(0);
}

void CDialogProgress::EndRun() {
  std::lock_guard<std::mutex> g(mu_);
  state_ = nullptr;
}

void CDialogProgress::EnterPhase(int phase) {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == nullptr) return;
  // Looked up at every phase: the preparation may change the profile.
  const ProgressWeightsRow* row = BuildProgressKey(state_->Profile, full_, mountRainier_, smallDisc_);
  if (row != nullptr) segment_.SetPhase(*row, phase, &bar_);
}

void CDialogProgress::BeforeStep(FormatStep step) {
  // Only the scan step starts a phase here; EnterPhase takes the lock itself, so none is held on
  // this call.
  if (step == FormatStep::Scan) EnterPhase(2);
}

void CDialogProgress::Complete() {
  std::lock_guard<std::mutex> g(mu_);
  segment_.Complete();
  // Also without an estimate for the medium the bar ends full.
  if (bar_.Position() < 100) bar_.SetPosition(100);
}

void CDialogProgress::DriveReport(const uint8_t* sense, bool done) {
  std::lock_guard<std::mutex> g(mu_);
  // The time of the report lets Polling hold off timer steps shortly afterwards.
  lastReportMs_ = NowMs();
  reported_ = true;
  if (done)
    segment_.Complete();
  else
    segment_.UpdateFromSense(sense);
}

bool CDialogProgress::Polling() {
  if (longCommandRunning_ && longCommandRunning_()) return true;
  // Between two polls of a long command that was not recorded as one.
  return reported_ && NowMs() - lastReportMs_ < CScsiDrv::kPollIntervalMs + 1000;
}

void CDialogProgress::Tick() {
  std::lock_guard<std::mutex> g(mu_);
  if (!Polling()) segment_.Step();
}

ProgressSegment CDialogProgress::Segment() {
  std::lock_guard<std::mutex> g(mu_);
  return segment_;
}
