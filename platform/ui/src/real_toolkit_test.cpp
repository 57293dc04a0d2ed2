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

#include "ostrel/testing/virtual_display.h"
#include "ui_test_support.h"

extern char** environ;

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace t = ostrel::ui::testing;
using ostrel::ui::test::UiThread;

using ostrel::testing::VirtualDisplay;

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
