// The question in the real window toolkit on a virtual X display: the
// driver host mounts a disc another program formatted, the tray's prompt
// thread puts up the message box, and a person clicks Yes through the X
// server (xdotool); the answer reaches the driver and the mount goes on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_test_support.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/x_input.h"
#include "ostrel/ui/testing.h"
#include "prompt_channel.h"
#include "prompt_round_trip.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace prompttest {
namespace {

namespace ui = ostrel::ui::testing;

class PromptRealToolkitTest : public hosttest::HostTest {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
    setenv("DISPLAY", display().c_str(), 1);
    ASSERT_TRUE(ui::UseRealToolkit());
    ui::ResetMessageBoxes();
    HostTest::SetUp();
    if (HasFatalFailure()) return;
    InsertEmptyDisc();
    if (HasFatalFailure() || IsSkipped()) return;
    host_ = std::make_unique<CPromptDriverHost>(hosttest::kLetter);
    ASSERT_EQ("", host_->Load());
  }
  void TearDown() override {
    ClosePromptChannel(frame_);
    if (host_) {
      EXPECT_EQ("", host_->Stop());
    }
    ui::ResetMessageBoxes();
    if (!display().empty()) {
      EXPECT_EQ(ui::ToolkitCallsOffThread(), 0u) << "every toolkit call is made on the toolkit's thread";
    }
    HostTest::TearDown();
  }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }

  std::unique_ptr<CPromptDriverHost> host_;
  PromptChannelMembers frame_;
};

TEST_F(PromptRealToolkitTest, APersonClicksYesInTheQuestionsBox) {
  OpenPromptChannel(frame_);
  ASSERT_TRUE(ui::WaitFor([&] { return host_->Registered(); }));
  host_->StartMount();
  ui::MessageBoxRecord box;
  ASSERT_TRUE(ui::WaitForMessageBox(&box, 20000));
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
