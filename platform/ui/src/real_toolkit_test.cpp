// The real toolkit on a virtual X display of the test's own: a dialog opens
// as a window, takes pointer clicks through the toolkit and is photographed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <afxwin.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "ui_test_support.h"

extern char** environ;

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace t = ostrel::ui::testing;
using ostrel::ui::test::UiThread;

// Xvfb on the first free display; skipped when the package is missing.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (access(kXvfb, X_OK) != 0) return;
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) Start();
  }
  ~VirtualDisplay() { Stop(); }
  const std::string& Name() const { return display_; }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";

  void Start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // a real dup: fds[1] is never 3 here
    const char* argv[] = {kXvfb, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
    int rc = fds[1] == 3 ? -1 : posix_spawn(&pid_, kXvfb, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    if (rc == 0) {
      char c;
      for (;;) {
        ssize_t n = read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        number += c;
      }
    } else {
      pid_ = -1;
    }
    close(fds[0]);
    // The server is ready once it has said its number and still runs.
    int status;
    if (pid_ > 0 && !number.empty() && waitpid(pid_, &status, WNOHANG) == 0) {
      display_ = ":" + number;
      return;
    }
    Stop();
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

class CSmallDlg : public CDialog {
 public:
  CSmallDlg() : CDialog(120) {}
  int clicks = 0;

 protected:
  afx_msg void OnPress() {
    ++clicks;
    CString text;
    text.Format("Clicks: %d", clicks);
    SetDlgItemText(1001, text);
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CSmallDlg, CDialog)
  ON_BN_CLICKED(1003, &CSmallDlg::OnPress)
END_MESSAGE_MAP()

TEST(RealToolkit, DialogOpensTakesClicksAndIsPhotographed) {
  VirtualDisplay display;
  if (display.Name().empty()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", display.Name().c_str(), 1);
  ostrel::RegisterBuiltinResources(ostrel::ui::test::kCatalog);
  ASSERT_TRUE(t::UseRealToolkit());
  EXPECT_STREQ(t::BackendName(), "fltk");

  CSmallDlg dlg;
  INT_PTR result = 0;
  UiThread ui([&] { result = dlg.DoModal(); });
  HWND h = nullptr;
  ASSERT_TRUE(t::WaitFor([&] { return (h = t::FindWindowByCaption("Small Test")) && t::State(h, 1003).visible; }));
  ASSERT_TRUE(t::WaitIdle());

  ASSERT_TRUE(t::ClickOnScreen(h, 1003));
  ASSERT_TRUE(t::ClickOnScreen(h, 1002));
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_EQ(dlg.clicks, 1);
  EXPECT_EQ(t::State(h, 1001).text, "Clicks: 1");
  EXPECT_EQ(t::State(h, 1002).check, BST_CHECKED);

  // A worker's message box shows as a window of the toolkit's thread.
  std::thread worker([] { AfxMessageBox("Format completed successfully.", MB_ICONINFORMATION); });
  ASSERT_TRUE(t::WaitForMessageBox(nullptr));
  ASSERT_TRUE(t::WaitIdle());
  ASSERT_TRUE(t::AnswerMessageBox(IDOK));
  worker.join();
  ASSERT_TRUE(t::WaitIdle());

  const std::string path = std::string(OSTREL_UI_TEST_OUTPUT) + "/small_dialog.ppm";
  ASSERT_TRUE(t::SaveWindowImage(h, path));
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, hgt = 0, max = 0;
  in >> magic >> w >> hgt >> max;
  in.get();
  EXPECT_EQ(magic, "P6");
  ASSERT_GT(w, 100);
  ASSERT_GT(hgt, 50);
  std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(pixels.size(), static_cast<size_t>(w) * hgt * 3);
  std::set<std::string> colours;
  for (size_t i = 0; i + 3 <= pixels.size(); i += 3) colours.insert(pixels.substr(i, 3));
  EXPECT_GT(colours.size(), 3u) << "the image shows the drawn dialog, not an empty window";

  ASSERT_TRUE(t::ClickOnScreen(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
  EXPECT_EQ(result, IDCANCEL);
}

}  // namespace
