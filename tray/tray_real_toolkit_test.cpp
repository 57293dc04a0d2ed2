// Tray as a person meets it on an X display of the test's own (Xvfb): its
// icon docked in a system tray, the menu opened with a click and
// photographed (kept under the build's test-output/tray), Write Protect and
// Eject chosen with the keys, Format with a double-click, Close run when the
// drive's eject button is pressed on an open disc; and, on a desktop
// without a system tray, the icon as a small window of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The X headers define names (None, Status) that the drive headers use.
#include "testing/tray_test_support.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/system_tray_host.h"
#include "ostrel/testing/x_input.h"

namespace tray_test {
namespace {

using ostrel::testing::WaitFor;

class TrayRealToolkitTest : public TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
    MakeProgram("OstrelFormat", false);
    MakeProgram("Latchmere", false);
  }
  void TearDown() override { StopTray(); }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }

  void StartTray() {
    const std::string tray = std::string(std::getenv("OSTREL_BIN")) + "/Tray";
    setenv("DISPLAY", display().c_str(), 1);
    unsetenv("OSTREL_UI");
    std::string line = ostrel::QuoteArgument(tray);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessA(tray.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &tray_));
    started_ = true;
  }
  void StopTray() {
    if (!started_) return;
    TerminateProcess(tray_.hProcess, 1);
    WaitForSingleObject(tray_.hProcess, 30000);
    CloseHandle(tray_.hThread);
    CloseHandle(tray_.hProcess);
    started_ = false;
  }
  bool ClickIcon(unsigned long icon, const std::vector<std::string>& click) {
    std::vector<std::string> args{"mousemove", "--window", std::to_string(icon), "12", "12"};
    args.insert(args.end(), click.begin(), click.end());
    return ostrel::testing::XDo(display(), args);
  }

  PROCESS_INFORMATION tray_{};
  bool started_ = false;
};

TEST_F(TrayRealToolkitTest, IconInTheSystemTrayOpensItsMenuWithAClick) {
  MakeDrive('E');
  InsertDisc('E', kProfileCdR, "complete");
  ostrel::testing::SystemTrayHost host(display());
  ASSERT_TRUE(host.Ready());
  StartTray();
  ASSERT_TRUE(WaitFor([&] { return host.Icons().size() == 1; })) << "the icon asks the tray to dock it";
  const unsigned long icon = host.Icons()[0];

  // A right click opens the menu at the icon; it is photographed, then
  // Write Protect is chosen with the keys.
  ASSERT_TRUE(ClickIcon(icon, {"click", "3"}));
  ASSERT_TRUE(WaitFor([&] { return host.MenuShown(); }));
  const std::string image = std::string(TRAY_TEST_OUTPUT) + "/tray-menu.ppm";
  ASSERT_TRUE(host.SaveScreen(image));
  ostrel::testing::ExpectDrawnImage(image);
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Down", "Down", "Return"}));
  ASSERT_TRUE(WaitForProgram("Latchmere"));
  ASSERT_TRUE(WaitFor([&] { return !host.MenuShown(); }));

  // Eject Disc, E:
  ASSERT_TRUE(ClickIcon(icon, {"click", "3"}));
  ASSERT_TRUE(WaitFor([&] { return host.MenuShown(); }));
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Down", "Down", "Down", "Right", "Return"}));
  EXPECT_TRUE(WaitFor([&] { return TrayOpen('E'); })) << "the disc comes out";
  ASSERT_TRUE(WaitFor([&] { return !host.MenuShown(); }));

  // A double-click starts the format program.
  ASSERT_TRUE(ClickIcon(icon, {"click", "--repeat", "2", "--delay", "80", "1"}));
  EXPECT_TRUE(WaitForProgram("OstrelFormat"));

  // The drive's eject button with a disc whose session is open: Tray's
  // watcher runs Close for the drive.
  MakeProgram("Close", false);
  InsertOpenCdR('E');
  PressEject('E');
  ASSERT_TRUE(WaitForProgram("Close"));
  EXPECT_EQ(ProgramArgs("Close").substr(0, 2), "E|");
}

TEST_F(TrayRealToolkitTest, WithoutASystemTrayTheIconIsAWindowOfItsOwn) {
  Display* d = XOpenDisplay(display().c_str());
  ASSERT_NE(d, nullptr);
  // Whether a top-level window of the screen is titled `title`.
  auto shown = [d](const char* title) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        found = std::string(name) == title;
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  };
  StartTray();
  EXPECT_TRUE(WaitFor([&] { return shown("Ostrel Disc"); })) << ostrel::testing::WindowList();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tray_test
