// A progress bar on the interface thread that any thread may move.
//
// The bar is moved by posted PBM_SETPOS messages, never sent ones: the
// threads that move it (a worker, the drive's poll thread, the interface
// thread's own timer) share the lock of the estimate that computes the
// position, and a sent message waits for the interface thread, which may
// itself be waiting for that lock. The position it reports is the last one
// posted.
#pragma once

#include <windows.h>

#include <atomic>

#include "progress.h"

class CPostedProgressBar : public IProgressBar {
 public:
  explicit CPostedProgressBar(HWND bar = nullptr) : bar_(bar) {}
  // The control, once it exists.
  void Attach(HWND bar) { bar_.store(bar); }
  int Position() const override { return shown_.load(); }
  void SetPosition(int percent) override;
  // The interface thread set the control itself.
  void Reset(int percent) { shown_.store(percent); }

 private:
  std::atomic<HWND> bar_;
  std::atomic<int> shown_{0};
};
