// Tray's frame over the headless backend: the icon and its log, the menu and
// its commands, the eject command, device arrival and removal, and the
// five-second upkeep on the virtual clock. And the program itself: one
// instance per session.
#include "main_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "ostrel/clock.h"
#include "ostrel/ui/testing.h"
#include "lower_filter.h"
#include "testing/tray_test_support.h"
#include "tray_app.h"

namespace ostrel::ui {
bool RunNestedLoop(const std::function<bool()>& exit);
}

namespace tray_test {
namespace {

namespace ui = ostrel::ui::testing;
using ostrel::testing::WaitFor;

class MainFrameTest : public TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    ostrel::RegisterBuiltinResources(kTrayCatalog);
    ui::UseHeadless();
    ui::ResetMessageBoxes();
    MakeProgram("OstrelFormat", false);
    MakeProgram("Latchmere", false);
  }
  void TearDown() override {
    StopFrame();
    ui::ResetMessageBoxes();
  }

  // The frame on an interface thread of its own, its scan done.
  void StartFrame() {
    frame_ = std::make_unique<CMainFrame>();
    thread_ = std::make_unique<ui::UiThread>([this] {
      ASSERT_TRUE(frame_->LoadFrame(IDR_TRAY, kTrayFrameStyle));
      created_ = true;
      ostrel::ui::RunNestedLoop([this] { return stop_.load(); });
      frame_->DestroyWindow();
    });
    ASSERT_TRUE(WaitFor([this] { return created_.load() || thread_->Done(); }));
    ASSERT_TRUE(created_.load());
    frame_->WaitForScan();
    ASSERT_TRUE(ui::WaitIdle());
    hwnd_ = frame_->m_hWnd;
  }
  void StopFrame() {
    if (!thread_) return;
    stop_ = true;
    ::PostMessage(hwnd_, WM_NULL, 0, 0);
    EXPECT_TRUE(thread_->Join());
    thread_.reset();
    frame_.reset();
  }
  // Opens the icon's menu (dismissed) so that every eject item has its id.
  std::vector<ui::MenuItemState> OpenMenu() {
    ui::ScriptMenuChoices({0});
    const size_t before = ui::ShownMenus().size();
    EXPECT_TRUE(ui::NotifyIconEvent(hwnd_, IDR_TRAY, WM_RBUTTONUP));
    EXPECT_TRUE(ui::WaitIdle());
    auto shown = ui::ShownMenus();
    return shown.size() > before ? shown.back() : std::vector<ui::MenuItemState>{};
  }
  std::string LogText() { return ui::State(hwnd_, AFX_IDW_PANE_FIRST).text; }
  void Command(UINT id) {
    ::SendMessage(hwnd_, WM_COMMAND, id, 0);
    ASSERT_TRUE(ui::WaitIdle());
  }

  std::unique_ptr<CMainFrame> frame_;
  std::unique_ptr<ui::UiThread> thread_;
  std::atomic<bool> created_{false}, stop_{false};
  HWND hwnd_ = nullptr;
};

TEST_F(MainFrameTest, HiddenFrameWithIconStatusBarAndLog) {
  StartFrame();
  ui::ControlState frame;
  ASSERT_TRUE(ui::GetState(hwnd_, &frame));
  EXPECT_EQ(frame.text, "Tray");
  EXPECT_FALSE(frame.visible);
  auto icons = ui::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, IDR_TRAY);
  EXPECT_EQ(icons[0].tip, "Ostrel Disc");
  EXPECT_EQ(icons[0].callbackMessage, WM_USER);
  auto log = ui::State(hwnd_, AFX_IDW_PANE_FIRST);
  EXPECT_EQ(log.kind, "edit");
  EXPECT_TRUE(log.style & ES_READONLY);

  // Closing the window only hides it.
  ::SendMessage(hwnd_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd_));
  StopFrame();
  EXPECT_TRUE(ui::TrayIcons().empty()) << "the icon goes with the frame";
}

TEST_F(MainFrameTest, IconNotificationsAreLoggedAndTheLogStaysBounded) {
  StartFrame();
  struct Case {
    UINT message;
    const char* line;
  } cases[] = {
      {0x200, "Tray notification: ID=118, lEvent=0x0200 WM_MOUSEMOVE\r\n"},
      {0x204, "Tray notification: ID=118, lEvent=0x0204 WM_RBUTTONDOWN\r\n"},
      {0x209, "Tray notification: ID=118, lEvent=0x0209 WM_MBUTTONDBLCLK\r\n"},
      {0x20A, "Tray notification: ID=118, lEvent=0x020a (Unknown)\r\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(ui::NotifyIconEvent(hwnd_, IDR_TRAY, c.message));
    expected += c.line;
  }
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(LogText(), expected);

  // A pointer resting on the icon sends moves for ever: the log keeps its
  // last lines only.
  for (int i = 0; i < 3 * static_cast<int>(kLogLines); ++i) ui::NotifyIconEvent(hwnd_, IDR_TRAY, WM_MOUSEMOVE);
  ASSERT_TRUE(ui::NotifyIconEvent(hwnd_, IDR_TRAY, WM_LBUTTONUP));
  ASSERT_TRUE(ui::WaitIdle());
  const std::string text = LogText();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), kLogLines);
  EXPECT_NE(text.find("WM_LBUTTONUP\r\n", text.size() - 20), std::string::npos) << "the newest line is last";
}

TEST_F(MainFrameTest, MenuListsWatchedDrivesInLetterOrderAndStartsThePrograms) {
  MakeDrive('G');
  MakeDrive('E');
  MakeDrive('F', -1);  // no helper device: not watched
  StartFrame();
  auto menu = OpenMenu();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].text, "Format ");
  EXPECT_TRUE(menu[0].isDefault);
  EXPECT_EQ(menu[1].text, "Write Protect");
  EXPECT_EQ(menu[2].text, "Eject Disc");
  EXPECT_EQ(menu[3].id, ID_TRAY_ABOUT);
  ASSERT_EQ(menu[2].children.size(), 2u);
  EXPECT_EQ(menu[2].children[0].text, "E:");
  EXPECT_EQ(menu[2].children[0].id, ID_EJECT_FIRST);
  EXPECT_EQ(menu[2].children[1].text, "G:");
  EXPECT_EQ(menu[2].children[1].id, ID_EJECT_FIRST + 1);

  // Write Protect from the menu; Format with a double-click on the icon.
  // Each starts with no arguments in the install folder.
  ui::ScriptMenuChoices({ID_TRAY_PROTECT});
  ASSERT_TRUE(ui::NotifyIconEvent(hwnd_, IDR_TRAY, WM_RBUTTONUP));
  ASSERT_TRUE(WaitForProgram("Latchmere"));
  EXPECT_EQ(ProgramArgs("Latchmere"), "|" + folder_);
  ASSERT_TRUE(ui::NotifyIconEvent(hwnd_, IDR_TRAY, WM_LBUTTONDBLCLK));
  ASSERT_TRUE(WaitForProgram("OstrelFormat"));
  EXPECT_EQ(ProgramArgs("OstrelFormat"), "|" + folder_);
  EXPECT_TRUE(ui::MessageBoxes().empty());
}

TEST_F(MainFrameTest, NoDrivesAndNoInstallFolder) {
  SetInstallFolder("");
  StartFrame();
  auto menu = OpenMenu();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_TRUE(menu[2].children.empty());
  for (UINT command : {ID_TRAY_FORMAT, ID_TRAY_PROTECT}) {
    ui::ScriptAnswers({IDOK});
    Command(command);
  }
  auto boxes = ui::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& box : boxes) EXPECT_EQ(box.text, "Can't find application");
  EXPECT_TRUE(ProgramArgs("OstrelFormat").empty());
}

// The eject command by the state of the drive: only a free drive with its
// tray closed is ejected; when the drive refuses, the helper lets the disc go.
TEST_F(MainFrameTest, EjectMatrix) {
  MakeDrive('E');
  StartFrame();
  struct Case {
    const char* what;
    bool mutexHeld, helperBusy, trayOpen, prevented;
    bool enabled;    // the eject item
    bool opens;      // the tray is open afterwards
    bool signalled;  // the helper was asked
  } cases[] = {
      {"free drive", false, false, false, false, true, true, false},
      {"held by another program", true, false, false, false, false, false, false},
      {"helper busy", false, true, false, false, false, false, false},
      {"tray already open", false, false, true, false, true, true, false},
      {"drive refuses to eject", false, false, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InsertDisc('E', kProfileCdR, "complete");
    if (c.trayOpen) {
      std::string error;
      ASSERT_TRUE(mmc::OpenTray('E', true, &error)) << error;
    }
    SetPrevent('E', c.prevented);
    SetHelperBusy('E', c.helperBusy);
    CDriveLockMutex mutex;
    if (c.mutexHeld) {
      ASSERT_TRUE(mutex.Take('E'));
    }
    auto menu = OpenMenu();
    ASSERT_EQ(menu.size(), 4u);
    ASSERT_EQ(menu[2].children.size(), 1u);
    EXPECT_EQ(menu[2].children[0].enabled, c.enabled);
    const uint32_t signals = HelperSignals('E');
    Command(ID_EJECT_FIRST);  // chosen anyway, as from a stale menu
    EXPECT_EQ(TrayOpen('E'), c.opens);
    EXPECT_EQ(HelperSignals('E'), signals + (c.signalled ? 1 : 0));
    SetPrevent('E', false);
    SetHelperBusy('E', false);
  }
  Command(ID_EJECT_LAST);  // an item no drive has: nothing
}

// The drive map tells every program's windows of a drive that comes or goes,
// as the system does: the frame hears it without anyone else's help.
TEST_F(MainFrameTest, DrivesThatArriveAndGoAreWatchedAndLetGo) {
  MakeProgram("Close", true);
  MakeDrive('E');
  StartFrame();
  ASSERT_EQ(frame_->DriveWatches().Watches().size(), 1u);

  MakeDrive('H');
  ASSERT_TRUE(WaitFor([&] { return frame_->DriveWatches().Find('H') != nullptr; }));
  auto h = frame_->DriveWatches().Find('H');
  EXPECT_EQ(frame_->DriveWatches().Watches().size(), 2u);

  // Unplugged while its watcher waits for Close: the frame lets the watcher
  // go without waiting for it, and the watcher ends once Close has.
  InsertOpenCdR('H');
  PressEject('H');
  ASSERT_TRUE(WaitForProgram("Close"));
  ASSERT_TRUE(mmc::RemoveDrive('H', nullptr));
  EXPECT_TRUE(WaitFor([&] { return frame_->DriveWatches().Find('H') == nullptr; }));
  EXPECT_NE(frame_->DriveWatches().Find('E'), nullptr);
  EXPECT_FALSE(h->Ended.load());
  ReleaseProgram("Close");
  EXPECT_TRUE(WaitFor([&] { return h->Ended.load(); }));
}

TEST_F(MainFrameTest, UpkeepPutsTheFilterBackEveryFiveSecondsAndOnClose) {
  ostrel::VirtualClockScope clock(false);
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCdromClassKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegDeleteValueA(key, kLowerFiltersValue);
  auto present = [&] {
    return RegQueryValueExA(key, kLowerFiltersValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  };
  StartFrame();
  ui::AdvanceClock(4000);
  EXPECT_FALSE(present());
  ui::AdvanceClock(1000);
  EXPECT_TRUE(present());

  RegDeleteValueA(key, kLowerFiltersValue);
  ui::AdvanceClock(5000);
  EXPECT_TRUE(present());

  RegDeleteValueA(key, kLowerFiltersValue);
  ::SendMessage(hwnd_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(present());
  RegCloseKey(key);
}

// The program: a second Tray ends at once and shows nothing; the first runs on.
TEST(TrayProgramTest, OneInstancePerSession) {
  const char* bin = std::getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  const std::string tray = std::string(bin) + "/Tray";
  setenv("OSTREL_UI", "headless", 1);
  auto start = [&](PROCESS_INFORMATION* info) {
    std::string line = ostrel::QuoteArgument(tray);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    return CreateProcessA(tray.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, info);
  };
  PROCESS_INFORMATION first{}, second{};
  ASSERT_TRUE(start(&first));
  ASSERT_TRUE(WaitFor([] {
    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kTrayInstanceMutex);
    if (m) CloseHandle(m);
    return m != nullptr;
  }));
  ASSERT_TRUE(start(&second));
  EXPECT_EQ(WaitForSingleObject(second.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(second.hProcess, &code);
  EXPECT_EQ(code, 0u);
  GetExitCodeProcess(first.hProcess, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  TerminateProcess(first.hProcess, 1);
  WaitForSingleObject(first.hProcess, 30000);
  for (auto* p : {&first, &second}) {
    CloseHandle(p->hThread);
    CloseHandle(p->hProcess);
  }
  unsetenv("OSTREL_UI");
}

}  // namespace
}  // namespace tray_test
