// OstrelFormat in the real window toolkit on a virtual X display of the
// test's own: the dialog opens and is photographed (kept under the build's
// test-output/format), a format started with a click on Begin completes on
// an emulated DVD+RW, and the program starts as a person starts it,
// "OstrelFormat E:".
#include <gtest/gtest.h>

#include <string>

#include "format_dialog_test_support.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/virtual_display.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace format_dialog_test {
namespace {

using ostrel::testing::ExpectDrawnImage;
using ostrel::testing::VirtualDisplay;
using ostrel::testing::WindowList;

class FormatRealToolkitTest : public FormatDialogFixture {
 protected:
  FormatRealToolkitTest() { headless_ = false; }
  void SetUp() override {
    FormatDialogFixture::SetUp();
    if (display_.Name().empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", display_.Name().c_str(), 1);
    ASSERT_TRUE(ui::UseRealToolkit());
  }
  VirtualDisplay display_;
};

TEST_F(FormatRealToolkitTest, DialogOpensIsPhotographedAndFormatsADvdPlusRw) {
  // Sleeps of the run end at once; the dialog's timers follow.
  ostrel::VirtualClockScope clock(true);
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank", 40000);

  COstrelFormatDlg dlg("E:");
  UiThread thread([&] { dlg.DoModal(); });
  HWND h = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (h = ui::FindWindowByCaption(kCaption)) != nullptr && ui::State(h, IDC_BEGIN).enabled;
  }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::State(h, IDC_WRITER_LIST).text, "E: OSTREL DVD+-RW DRW-1240 1.00");
  const std::string before = std::string(OSTRELFORMAT_TEST_OUTPUT) + "/ostrelformat.ppm";
  ASSERT_TRUE(ui::SaveWindowImage(h, before));
  ExpectDrawnImage(before);

  // The click is handed to the toolkit and returns once it was handled,
  // that is after the warning: OK is its answer ahead of time.
  ui::ScriptAnswers({IDOK});
  ASSERT_TRUE(ui::ClickOnScreen(h, IDC_BEGIN));
  ASSERT_FALSE(ui::MessageBoxes().empty());
  EXPECT_EQ(ui::MessageBoxes()[0].caption, "Warning");
  ASSERT_TRUE(ui::WaitFor([&] {
    const auto open = ui::OpenMessageBoxes();
    return !open.empty() && open[0].caption == "Success";
  }, 60000)) << std::hex << dlg.LastRunResult();
  ASSERT_TRUE(ui::AnswerMessageBox(IDOK));
  ASSERT_TRUE(ui::WaitFor([&] { return dlg.RunsFinished() == 1 && ui::State(h, IDCANCEL).enabled; }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(dlg.LastRunResult(), 0u);
  EXPECT_TRUE(DiscNow('E').Formatted);
  EXPECT_EQ(ui::State(h, IDC_PROGRESS).pos, 100);
  const std::string after = std::string(OSTRELFORMAT_TEST_OUTPUT) + "/ostrelformat_after_format.ppm";
  ASSERT_TRUE(ui::SaveWindowImage(h, after));
  ExpectDrawnImage(after);

  ASSERT_TRUE(ui::ClickOnScreen(h, IDCANCEL));
  ASSERT_TRUE(thread.Join());
}

TEST_F(FormatRealToolkitTest, ProgramStartsAsAPersonStartsIt) {
  MakeDrive('E', "dvd-rw");
  Insert('E', 0x12);
  // A second attempt when the program could not reach the display at its
  // start (seen only with many virtual displays starting at once).
  bool shown = false;
  for (int attempt = 0; attempt < 2 && !shown; ++attempt) {
    ostrel::testing::ChildProcess program(ostrel::testing::SuiteProgram("OstrelFormat"), {"E:"});
    shown = ui::WaitFor([] { return WindowList().find(kCaption) != std::string::npos; }, 15000);
    program.Kill();
  }
  EXPECT_TRUE(shown) << WindowList();
}

}  // namespace
}  // namespace format_dialog_test
