// The prompt channel's test fixture: drive K: with a disc newfs_udf
// formatted (another program), its driver host loaded and serving the
// control device before the mount, and the tray's channel members. The
// window toolkit (headless or real) is chosen before SetUp.
#pragma once

#include <functional>
#include <memory>

#include "host_test_support.h"
#include "ostrel/ui/testing.h"
#include "prompt_channel.h"
#include "prompt_round_trip.h"

namespace prompttest {

class PromptFixture : public hosttest::HostTest {
 protected:
  void SetUp() override {
    ostrel::ui::testing::ResetMessageBoxes();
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
      EXPECT_EQ("", host_->Stop()) << "the driver left nothing behind";
    }
    ostrel::ui::testing::ResetMessageBoxes();
    HostTest::TearDown();
  }
  // As CMainFrame::OnCreate opens it; TRUE once the driver holds it.
  bool OpenTray() {
    OpenPromptChannel(frame_);
    return ostrel::ui::testing::WaitFor([&] { return host_->Registered(); });
  }

  // The mount's question, waited for as long as the mount is still asking
  // (a mount on a loaded machine may take many seconds to reach it); false
  // once the mount has returned without one.
  bool WaitForQuestion(ostrel::ui::testing::MessageBoxRecord* box) {
    for (int tries = 0; tries < 600; ++tries) {
      if (ostrel::ui::testing::WaitForMessageBox(box, 1000)) return true;
      if (host_->MountEnded()) return ostrel::ui::testing::WaitForMessageBox(box, 0);
    }
    return false;
  }

  std::unique_ptr<CPromptDriverHost> host_;
  PromptChannelMembers frame_;
};

}  // namespace prompttest
