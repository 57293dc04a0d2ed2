// Latchmere in the real window toolkit on a virtual X display of the test's
// own: the dialog opens, is photographed (kept under the build's
// test-output/protect), takes a click on its toggle; and the program itself
// starts as a person starts it, "Latchmere E:". Through the X server
// (xdotool) a person clicks the toggle and reaches the About box from the
// system menu; the texts fit their controls.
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
#include "ostrel/testing/x_input.h"

extern char** environ;

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace latchmere_test {
namespace {

using ostrel::testing::ExpectDrawnImage;
using ostrel::testing::WindowList;

class LatchmereRealToolkitTest : public LatchmereFixture {
 protected:
  LatchmereRealToolkitTest() { headless_ = false; }
  void SetUp() override {
    LatchmereFixture::SetUp();
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    setenv("DISPLAY", display().c_str(), 1);
    ASSERT_TRUE(ui::UseRealToolkit());
  }
  void TearDown() override {
    LatchmereFixture::TearDown();
    EXPECT_EQ(ui::ToolkitCallsOffThread(), 0u) << "every toolkit call is made on the toolkit's thread";
  }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }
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

TEST_F(LatchmereRealToolkitTest, ToggleClickedAndAboutFromTheSystemMenu) {
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x12, false);
  CLatchmereDlg dlg("E:");
  UiThread thread([&] { dlg.DoModal(); });
  HWND h = nullptr;
  unsigned long window = 0;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (h = ui::FindWindowByCaption(kCaption)) != nullptr && ui::State(h, IDC_TOGGLE).enabled &&
           (window = ui::ScreenWindowOf(h)) != 0;
  }));
  ASSERT_TRUE(ui::WaitIdle());
  for (const ui::TextOverflow& o : ui::TextOverflows(h))
    ADD_FAILURE() << o.id << " \"" << o.text << "\": " << o.width << "x" << o.height << " in " << o.roomWidth << "x"
                  << o.roomHeight;

  int x = 0, y = 0;
  ASSERT_TRUE(ui::ControlCentre(h, IDC_TOGGLE, &x, &y));
  ASSERT_TRUE(ostrel::testing::ClickAt(display(), window, x, y));
  ASSERT_TRUE(ui::WaitFor([&] { return ui::State(h, IDC_STATUS).text == "Enable write protect successfully"; }));
  EXPECT_TRUE(DiscProtected('E'));

  // Alt+Space: Move, Close, then the program's About entry.
  ASSERT_TRUE(ui::WaitFor([&] { return ui::CanInteract(ui::FindControl(h, IDC_EXIT)); }));
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), window, {"alt+space"}));
  ASSERT_TRUE(ui::WaitFor([] { return ui::ScreenWindowOfMenu() != 0; })) << "the system menu is up";
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Down", "Down", "Down", "Return"}));
  HWND about = nullptr;
  unsigned long aboutWindow = 0;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (about = ui::FindWindowByCaption("About Latchmere")) != nullptr && (aboutWindow = ui::ScreenWindowOf(about));
  })) << "the About box is reached";
  EXPECT_TRUE(ui::TextOverflows(about).empty());
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), aboutWindow, {"Return"}));  // its OK
  ASSERT_TRUE(ui::WaitFor([] { return ui::FindWindowByCaption("About Latchmere") == nullptr; }));
  // Enabled again once About's modal loop has returned: a click before that
  // would land on a disabled button.
  ASSERT_TRUE(ui::WaitFor([&] { return ui::CanInteract(ui::FindControl(h, IDC_EXIT)); }));

  ASSERT_TRUE(ui::ControlCentre(h, IDC_EXIT, &x, &y));
  ASSERT_TRUE(ostrel::testing::ClickAt(display(), window, x, y));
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
