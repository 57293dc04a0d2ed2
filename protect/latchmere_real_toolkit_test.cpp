// Latchmere in the real window toolkit on a virtual X display of the test's
// own: the dialog opens, is photographed (kept under the build's
// test-output/protect), takes a click on its toggle; and the program itself
// starts as a person starts it, "Latchmere E:".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "latchmere_test_support.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/virtual_display.h"

extern char** environ;

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace latchmere_test {
namespace {

using ostrel::testing::ExpectDrawnImage;
using ostrel::testing::VirtualDisplay;
using ostrel::testing::WindowList;

class LatchmereRealToolkitTest : public LatchmereFixture {
 protected:
  LatchmereRealToolkitTest() { headless_ = false; }
  void SetUp() override {
    LatchmereFixture::SetUp();
    if (display_.Name().empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", display_.Name().c_str(), 1);
    ASSERT_TRUE(ui::UseRealToolkit());
  }
  VirtualDisplay display_;
};

TEST_F(LatchmereRealToolkitTest, DialogOpensIsPhotographedAndToggles) {
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x12, false);

  CLatchmereDlg dlg("E:");
  UiThread thread([&] { dlg.DoModal(); });
  HWND h = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (h = ui::FindWindowByCaption(kCaption)) != nullptr && ui::State(h, IDC_TOGGLE).enabled;
  }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::State(h, IDC_TOGGLE).text, "Enable write protect ");
  EXPECT_EQ(ui::State(h, IDC_DRIVE_COMBO).text, "E: OSTREL BD-RE BDR-1200 1.00");
  const std::string before = std::string(LATCHMERE_TEST_OUTPUT) + "/latchmere.ppm";
  ASSERT_TRUE(ui::SaveWindowImage(h, before));
  ExpectDrawnImage(before);

  ASSERT_TRUE(ui::ClickOnScreen(h, IDC_TOGGLE));
  ASSERT_TRUE(ui::WaitFor([&] { return ui::State(h, IDC_STATUS).text == "Enable write protect successfully"; }));
  EXPECT_TRUE(DiscProtected('E'));
  ASSERT_TRUE(ui::WaitIdle());
  const std::string after = std::string(LATCHMERE_TEST_OUTPUT) + "/latchmere_after_toggle.ppm";
  ASSERT_TRUE(ui::SaveWindowImage(h, after));
  ExpectDrawnImage(after);

  ASSERT_TRUE(ui::WaitFor([&] { return ui::State(h, IDC_EXIT).enabled; }));
  ASSERT_TRUE(ui::ClickOnScreen(h, IDC_EXIT));
  ASSERT_TRUE(thread.Join());
}

TEST_F(LatchmereRealToolkitTest, ProgramStartsAsAPersonStartsIt) {
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x43, true);
  ostrel::testing::ChildProcess program(ostrel::testing::SuiteProgram("Latchmere"), {"E:"});
  EXPECT_TRUE(ui::WaitFor([] { return WindowList().find(kCaption) != std::string::npos; }, 20000))
      << WindowList();
  program.Kill();
}

}  // namespace
}  // namespace latchmere_test
