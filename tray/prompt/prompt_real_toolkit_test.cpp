// The question in the real window toolkit on a virtual X display: the
// driver host mounts a disc another program formatted, the tray's prompt
// thread puts up the message box, and a person clicks Yes through the X
// server (xdotool); the answer reaches the driver and the mount goes on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/x_input.h"
#include "prompt_test_fixture.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace prompttest {
namespace {

namespace ui = ostrel::ui::testing;

class PromptRealToolkitTest : public PromptFixture {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
    setenv("DISPLAY", display().c_str(), 1);
    ASSERT_TRUE(ui::UseRealToolkit());
    PromptFixture::SetUp();
  }
  void TearDown() override {
    PromptFixture::TearDown();
    if (!display().empty()) {
      EXPECT_EQ(ui::ToolkitCallsOffThread(), 0u) << "every toolkit call is made on the toolkit's thread";
    }
  }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }
};

TEST_F(PromptRealToolkitTest, APersonClicksYesInTheQuestionsBox) {
  ASSERT_TRUE(OpenTray());
  host_->StartMount();
  ui::MessageBoxRecord box;
  ASSERT_TRUE(WaitForQuestion(&box));
  EXPECT_EQ(UINT(MB_YESNO | MB_ICONWARNING), box.type);
  unsigned long window = 0;
  ASSERT_TRUE(ui::WaitFor([&] { return (window = ui::ScreenWindowOfBox(box.serial)) != 0; }));
  int x = 0, y = 0;
  ASSERT_TRUE(ui::BoxButtonCentre(box.serial, IDYES, &x, &y)) << "Yes is on the box";
  ASSERT_TRUE(ostrel::testing::ClickAt(display(), window, x, y));
  EXPECT_TRUE(host_->JoinMount()) << "the mount went on";
  auto boxes = ui::MessageBoxes();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(IDYES, boxes[0].answer) << "the click answered it";
  EXPECT_TRUE(ui::OpenMessageBoxes().empty());
}

}  // namespace
}  // namespace prompttest
