// Close as a whole in this process: the program's application object with the
// arguments a test gives, run on an interface thread of its own until the
// program ends, with what the worker reported kept for the test.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "close_dlg.h"
#include "ostrel/ui/testing.h"

namespace close_test {

class CTestCloseApp : public CWinApp {
 public:
  explicit CTestCloseApp(std::string arguments) : CWinApp("Close"), arguments_(std::move(arguments)) {}
  BOOL InitInstance() override {
    dialog = new CCloseDlg(arguments_);
    m_pMainWnd = dialog;
    return dialog->Create(IDD_CLOSE);
  }
  int ExitInstance() override {
    workerResult = dialog->WorkerResult();
    closeResult = dialog->CloseResult();
    ejectChoice = dialog->EjectChoice();
    delete dialog;
    dialog = nullptr;
    return CWinApp::ExitInstance();
  }
  CCloseDlg* dialog = nullptr;
  int workerResult = -2, ejectChoice = -1;
  DWORD closeResult = 0;

 private:
  std::string arguments_;
};

class ProgramRun {
 public:
  explicit ProgramRun(const std::string& arguments)
      : app_(arguments), thread_([this] {
          AfxWinMain(0, nullptr);
          done_ = true;
        }) {}
  ~ProgramRun() { Join(); }
  // False when the program has not ended within a minute.
  bool Join() {
    if (!thread_.joinable()) return true;
    if (!ostrel::ui::testing::WaitFor([this] { return done_.load(); }, 60000)) return false;
    thread_.join();
    return true;
  }
  CTestCloseApp& App() { return app_; }
  bool Done() const { return done_.load(); }

 private:
  CTestCloseApp app_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace close_test
