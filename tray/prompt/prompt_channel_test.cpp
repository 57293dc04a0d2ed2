// The prompt channel end to end, headless: the driver host mounts a disc
// another program formatted, the tray's prompt thread (registered over the
// volume device channel from a simulated process of its own) shows the
// question, and the answer reaches the driver; the registration's refusals
// and a tray that has gone.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ostrel/clock.h"
#include "prompt/tray_instance.h"
#include "prompt_test_fixture.h"

namespace prompttest {
namespace {

namespace ui = ostrel::ui::testing;

constexpr char kQuestion[] =
    "Warning! The target disc is not formatted by Ostrel Disc,\n"
    "Proceeding may cause incompatibility with the original formatted program,\n"
    "Do you still want to proceed?";

class PromptChannelTest : public PromptFixture {
 protected:
  void SetUp() override {
    ui::UseHeadless();
    PromptFixture::SetUp();
  }
  void StartMount() { host_->StartMount(); }
  bool JoinMount() { return host_->JoinMount(); }
  bool AskAgain(const std::function<void()>& whileAsking) { return host_->AskAgain(whileAsking); }
};

TEST_F(PromptChannelTest, TheMountAsksTheUserAndEachAnswerReachesTheDriver) {
  ASSERT_TRUE(OpenTray());
  ASSERT_NE(nullptr, frame_.PromptThread) << "the prompt thread runs";
  StartMount();
  ui::MessageBoxRecord box;
  ASSERT_TRUE(WaitForQuestion(&box)) << "the question is shown";
  EXPECT_EQ(kQuestion, box.text);
  EXPECT_EQ(UINT(MB_YESNO | MB_ICONWARNING), box.type);
  ASSERT_TRUE(ui::AnswerMessageBox(IDYES));
  EXPECT_TRUE(JoinMount()) << "Yes: the mount goes on";
  EXPECT_FALSE(host_->UserChoseReadOnly());

  // Each answer as the driver takes it.
  struct Case {
    int Answer;
    bool ReadOnly;
  } cases[] = {{IDNO, true}, {IDYES, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.ReadOnly, AskAgain([&] {
                ASSERT_TRUE(ui::WaitForMessageBox(&box));
                ASSERT_TRUE(ui::AnswerMessageBox(c.Answer));
              }))
        << c.Answer;
  }
  EXPECT_EQ(3u, ui::MessageBoxes().size());

  // The tray has gone: the call cannot be queued, the volume is
  // write-protected and nothing is shown.
  ClosePromptChannel(frame_);
  EXPECT_TRUE(ui::WaitFor([&] { return host_->RegisteredThreadEnded(); }));
  EXPECT_TRUE(AskAgain(nullptr));
  EXPECT_EQ(3u, ui::MessageBoxes().size());
}

// Tray reaches the one driver whichever starts first: a host that comes
// after Tray, and the next host after that one ended, each get the channel;
// the box names the drive it asks about.
TEST_F(PromptChannelTest, TrayReachesTheDriverWhicheverStartsFirstAndTheBoxNamesTheDrive) {
  EXPECT_EQ("", host_->Stop());
  host_.reset();
  OpenPromptChannel(frame_);  // no driver yet
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    host_ = std::make_unique<CPromptDriverHost>(hosttest::kLetter);
    ASSERT_EQ("", host_->Load());
    ASSERT_TRUE(ui::WaitFor([&] { return host_->Registered() && !host_->RegisteredThreadEnded(); }))
        << "Tray registered with the host that came";
    StartMount();
    ui::MessageBoxRecord box;
    ASSERT_TRUE(WaitForQuestion(&box)) << "the question is shown";
    EXPECT_EQ(kQuestion, box.text);
    EXPECT_NE(std::string::npos, box.caption.find("K:")) << box.caption;
    ASSERT_TRUE(ui::AnswerMessageBox(round == 0 ? IDNO : IDYES));
    EXPECT_TRUE(JoinMount());
    EXPECT_EQ("", host_->Stop());
    host_.reset();
  }
}

// Tray runs, and the mount that starts a driver host comes before Tray has
// seen the host: the mount waits for Tray's registration and asks; the
// answer No is what the mount then says.
TEST_F(PromptChannelTest, AMountBeforeARunningTrayRegisteredWaitsForItAndAsks) {
  ostrel::VirtualClockScope clock(false);  // the wait ends by the registration only
  HANDLE tray = CreateMutexA(nullptr, FALSE, kTrayInstanceMutex);
  ASSERT_NE(nullptr, tray);
  const size_t sleepers = ostrel::Clock::Instance().Sleepers();
  StartMount();
  EXPECT_TRUE(ostrel::Clock::Instance().AwaitSleepers(sleepers + 1)) << "the mount waits for Tray";
  EXPECT_FALSE(host_->MountEnded());
  OpenPromptChannel(frame_);
  ui::MessageBoxRecord box;
  ASSERT_TRUE(WaitForQuestion(&box)) << "the question is shown";
  ASSERT_TRUE(ui::AnswerMessageBox(IDNO));
  EXPECT_TRUE(JoinMount());
  EXPECT_TRUE(host_->UserChoseReadOnly()) << "the mount says the user chose read-only";
  EXPECT_EQ(1u, ui::MessageBoxes().size());
  CloseHandle(tray);
}

TEST_F(PromptChannelTest, WithoutATrayTheDiscMountsWithoutAQuestion) {
  StartMount();
  EXPECT_TRUE(JoinMount());
  EXPECT_TRUE(ui::MessageBoxes().empty());
}

TEST_F(PromptChannelTest, AnotherProcessOrAWrongSizedBlockIsRefused) {
  ASSERT_TRUE(OpenTray());
  // A second handle is another simulated process of the host.
  HANDLE other = CreateFileA("\\\\.\\Global\\OstrelUDF", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  prompt::PromptChannelBlock block{};
  block.Routine = PromptChannelBlock().Routine;
  std::vector<HANDLE> events;
  for (auto& pair : block.Pairs) {
    events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    pair.Yes = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events[events.size() - 2]));
    pair.No = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events.back()));
  }
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(other, prompt::FSCTL_REGISTER_NOTIFY, &block, sizeof block, nullptr, 0, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError()) << "the tray's registration is not taken over";
  EXPECT_FALSE(DeviceIoControl(other, prompt::FSCTL_REGISTER_NOTIFY, &block, sizeof block - 1, nullptr, 0, &n,
                               nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  CloseHandle(other);
  for (HANDLE e : events) CloseHandle(e);

  // The tray still gets the question.
  StartMount();
  ui::MessageBoxRecord box;
  ASSERT_TRUE(WaitForQuestion(&box));
  ASSERT_TRUE(ui::AnswerMessageBox(IDNO));
  EXPECT_TRUE(JoinMount());
}

// The block as the driver gets it, and a call with an index outside it.
TEST(PromptChannelBlockTest, SixtyFourEventsAndNoAnswerOutsideThePairs) {
  const prompt::PromptChannelBlock& block = PromptChannelBlock();
  std::set<uint32_t> handles;
  for (const auto& pair : block.Pairs) {
    handles.insert(pair.Yes);
    handles.insert(pair.No);
    EXPECT_NE(0u, pair.Yes);
  }
  EXPECT_EQ(64u, handles.size()) << "64 events of their own";
  for (uint32_t h : handles) ResetEvent(reinterpret_cast<HANDLE>(uintptr_t(h)));
  ui::UseHeadless();
  ui::ResetMessageBoxes();
  for (ULONG_PTR outside : {ULONG_PTR(32), ULONG_PTR(0xFFFFFFFF)}) PromptApc(0, outside, 0);
  EXPECT_TRUE(ui::MessageBoxes().empty());
  for (uint32_t h : handles) EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(reinterpret_cast<HANDLE>(uintptr_t(h)), 0));
}

}  // namespace
}  // namespace prompttest
