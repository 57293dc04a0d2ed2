// Tray as a person meets it on an X display of the test's own (Xvfb): its
// icon docked in a system tray, the menu opened with a click and
// photographed (kept under the build's test-output/tray), Write Protect and
// Eject chosen with the keys, Format with a double-click, Close run when the
// drive's eject button is pressed on an open disc; and, on a desktop
// without a system tray, the icon as a small window of its own.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The X headers define names (None, Status) that the drive headers use.
#include "testing/tray_test_support.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/system_tray_host.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/window_manager.h"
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

// The icon's window in a tray: a window of Tray's that carries the XEmbed
// information and that a tray took in (its parent is not the root).
struct DockedIcon {
  Window Id = 0;
  int Width = 0, Height = 0;
  int DiscPixels = 0;  // pixels of the disc's face colour drawn in it
};

DockedIcon FindDockedIcon(Display* d) {
  const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
  DockedIcon found;
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (found.Id || !XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count && !found.Id; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XWindowAttributes a;
      if (depth > 0 &&
          XGetWindowProperty(d, children[i], info, 0, 2, False, info, &type, &format, &items, &after, &data) ==
              Success &&
          type == info && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
        found.Id = children[i];
        found.Width = a.width;
        found.Height = a.height;
        if (XImage* image = XGetImage(d, children[i], 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
          for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
              if ((XGetPixel(image, x, y) & 0xFFFFFF) == 0xB0BED6) found.DiscPixels++;
          XDestroyImage(image);
        }
      }
      if (data) XFree(data);
      walk(children[i], depth + 1);
    }
    if (children) XFree(children);
  };
  walk(DefaultRootWindow(d), 0);
  return found;
}

// Whether a popup menu is up: a viewable unmanaged top-level window taller
// than a tip and narrower than a panel.
bool MenuUp(Display* d) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  bool up = false;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
  for (unsigned int i = 0; i < count && !up; ++i) {
    XWindowAttributes a;
    up = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
         a.height > 40 && a.width < DisplayWidth(d, DefaultScreen(d)) / 2;
  }
  if (children) XFree(children);
  return up;
}

// The viewable unmanaged top-level windows: menus, tips, trays' own.
std::vector<XRectangle> UnmanagedWindows(Display* d) {
  std::vector<XRectangle> out;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
      out.push_back(XRectangle{static_cast<short>(a.x), static_cast<short>(a.y), static_cast<unsigned short>(a.width),
                               static_cast<unsigned short>(a.height)});
  }
  if (children) XFree(children);
  return out;
}

bool Overlap(const XRectangle& a, const XRectangle& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// A check that walks the whole window tree, made again only once the
// server tells this client of a change among the top-level windows (the
// panel's, the window manager's frames, a window of the icon's own):
// walked back to back, it keeps the server from the window manager and the
// panel it waits for. A change deeper down (the icon inside the panel's
// slot) sends no such event; the wait for one is cut short then, and
// WaitFor bounds the whole.
template <typename Check>
auto Paced(Display* d, Check check) {
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask | PropertyChangeMask);
  return [d, check]() mutable {
    XSync(d, False);
    if (!XPending(d)) {
      pollfd server{ConnectionNumber(d), POLLIN, 0};
      poll(&server, 1, 20);
    }
    for (XEvent e; XPending(d);) XNextEvent(d, &e);
    return check();
  };
}

// Whether a system tray owns the screen's tray selection.
bool TrayRuns(Display* d) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
}

// The icon in the panels of Debian's desktops: docked in trayer's tray and
// again in tint2's when tint2 starts after trayer ended (the MANAGER
// announcement), each time at the size the tray gives it (not a sliver) and
// drawn at that size; its menu opens there.
TEST_F(TrayRealToolkitTest, TheIconDocksInTrayerAndAgainInTint2AfterThePanelRestartsAtTheSizeEachGives) {
  for (const char* tool : {"/usr/bin/trayer", "/usr/bin/tint2"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh installs it)";
  Display* d = XOpenDisplay(display().c_str());
  ASSERT_NE(d, nullptr);
  // Windows come and go while the tree is walked (an icon docked anew is a
  // window of its own): a window gone meanwhile is no error of the test's.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  setenv("DISPLAY", display().c_str(), 1);
  auto trayer = std::make_unique<ostrel::testing::ChildProcess>(
      "/usr/bin/trayer", std::vector<std::string>{"--edge", "top", "--height", "30", "--widthtype", "request"});
  ASSERT_TRUE(WaitFor([&] { return TrayRuns(d); })) << "trayer runs";
  StartTray();
  DockedIcon icon;
  auto docked = [&] {
    icon = FindDockedIcon(d);
    return icon.Id && icon.Width >= 16 && icon.Height >= 16 && icon.DiscPixels > icon.Width * icon.Height / 8;
  };
  EXPECT_TRUE(WaitFor(docked)) << "in trayer: " << icon.Width << "x" << icon.Height << ", " << icon.DiscPixels
                               << " pixels of the disc";
  // The panel ends; another starts (tint2 with its own tray).
  trayer->Kill();
  trayer.reset();
  ASSERT_TRUE(WaitFor([&] { return !TrayRuns(d); }));
  ostrel::testing::ChildProcess tint2("/usr/bin/tint2", {});
  ASSERT_TRUE(WaitFor([&] { return TrayRuns(d); })) << "tint2 runs";
  EXPECT_TRUE(WaitFor(docked)) << "in tint2: " << icon.Width << "x" << icon.Height << ", " << icon.DiscPixels
                               << " pixels of the disc";
  // And its menu opens there.
  ASSERT_TRUE(ClickIcon(icon.Id, {"click", "3"}));
  EXPECT_TRUE(WaitFor([&] { return MenuUp(d); })) << ostrel::testing::WindowList();
  XCloseDisplay(d);
}

// With the icon at the screen's right edge, the Eject Disc submenu opens
// beside the menu, on the screen, hiding none of its items.
TEST_F(TrayRealToolkitTest, TheEjectSubmenuAtTheScreensEdgeHidesNoItemOfTheMenu) {
  if (access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed (tools/install-deps.sh installs it)";
  MakeDrive('E');
  InsertDisc('E', kProfileCdR, "complete");
  Display* d = XOpenDisplay(display().c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  setenv("DISPLAY", display().c_str(), 1);
  ostrel::testing::ChildProcess trayer(
      "/usr/bin/trayer", {"--edge", "top", "--align", "right", "--height", "30", "--widthtype", "request"});
  ASSERT_TRUE(WaitFor([&] { return TrayRuns(d); }));
  StartTray();
  DockedIcon icon;
  ASSERT_TRUE(WaitFor(Paced(d, [&] { return (icon = FindDockedIcon(d)).Id != 0 && icon.Width >= 16; })));
  ASSERT_TRUE(ClickIcon(icon.Id, {"click", "3"}));
  ASSERT_TRUE(WaitFor([&] { return MenuUp(d); }));
  // The pointer leaves the icon (and its tip goes); the keys open the submenu.
  ASSERT_TRUE(ostrel::testing::XDo(display(), {"mousemove", "10", "500"}));
  ASSERT_TRUE(WaitFor([&] { return UnmanagedWindows(d).size() == 1; }));
  const XRectangle menu = UnmanagedWindows(d)[0];
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Down", "Down", "Down", "Right"}));
  ASSERT_TRUE(WaitFor([&] { return UnmanagedWindows(d).size() == 2; }));
  const std::string image = std::string(TRAY_TEST_OUTPUT) + "/tray-eject-submenu.ppm";
  ASSERT_TRUE(ostrel::testing::SaveScreenImage(d, image));
  for (const XRectangle& w : UnmanagedWindows(d)) {
    if (w.x == menu.x && w.y == menu.y) continue;
    EXPECT_FALSE(Overlap(w, menu)) << "submenu " << w.width << "x" << w.height << "+" << w.x << "+" << w.y
                                   << " over the menu " << menu.width << "x" << menu.height << "+" << menu.x << "+"
                                   << menu.y;
    EXPECT_LE(w.x + w.width, DisplayWidth(d, DefaultScreen(d))) << "on the screen";
  }
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Escape", "Escape"}));
  EXPECT_TRUE(WaitFor([&] { return UnmanagedWindows(d).empty(); }));
  StopTray();
  trayer.Kill();
  EXPECT_TRUE(WaitFor([&] { return !TrayRuns(d); })) << "the display is left without a tray";
  XCloseDisplay(d);
}

// Under a window manager (openbox frames every top-level window that a
// program maps) the icon is taken by the panel's tray and never framed as
// a window of its own: docked, drawn, at the tray's size. When the panel
// ends (killed, or ended as a person ends it to restart it) the icon is a
// window of its own, so that its menu can be reached; when the panel is
// back the icon is docked there again, and its menu opens with a click.
TEST_F(TrayRealToolkitTest, UnderAWindowManagerTheIconDocksInEachPanelAndAgainWhenThePanelRestarts) {
  for (const char* tool : {"/usr/bin/trayer", "/usr/bin/tint2"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh installs it)";
  if (!ostrel::testing::WindowManager::Installed()) GTEST_SKIP() << ostrel::testing::WindowManager::kMissing;
  Display* d = XOpenDisplay(display().c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go during the walks
  ostrel::testing::WindowManager wm(display());
  ASSERT_TRUE(wm.Ready()) << "openbox manages the screen";
  // Whether openbox frames a window of Tray's (as it frames the icon's
  // own window when no tray runs).
  auto framed = [&] {
    for (unsigned long client : wm.Clients())
      if (ostrel::testing::WindowClass(display(), client) == "Tray/Tray") return true;
    return false;
  };
  struct Panel {
    const char* program;
    std::vector<std::string> args;
    int signal;  // how it ends before its restart
  };
  const Panel panels[] = {
      {"/usr/bin/trayer", {"--edge", "top", "--height", "30", "--widthtype", "request"}, SIGKILL},
      {"/usr/bin/tint2", {}, SIGTERM},
  };
  for (const Panel& panel : panels) {
    SCOPED_TRACE(panel.program);
    auto start = [&] {
      auto p = std::make_unique<ostrel::testing::ChildProcess>(panel.program, panel.args);
      EXPECT_TRUE(WaitFor([&] { return TrayRuns(d); })) << "the panel's tray runs";
      return p;
    };
    DockedIcon icon;
    auto docked = [&] {
      icon = FindDockedIcon(d);
      return icon.Id && icon.Width >= 16 && icon.Height >= 16 && icon.DiscPixels > icon.Width * icon.Height / 8 &&
             !framed();
    };
    auto running = start();
    StartTray();
    EXPECT_TRUE(WaitFor(Paced(d, docked))) << icon.Width << "x" << icon.Height << ", " << icon.DiscPixels
                                 << " pixels of the disc, framed " << framed() << "\n"
                                 << ostrel::testing::WindowList();
    kill(running->Pid(), panel.signal);
    running->Wait();
    ASSERT_TRUE(WaitFor([&] { return !TrayRuns(d); }));
    EXPECT_TRUE(WaitFor(Paced(d, [&] { return ostrel::testing::ShownWindowTitled(display(), "Ostrel Disc"); })))
        << "without the tray the icon is a window of its own\n"
        << ostrel::testing::WindowList();
    running = start();
    EXPECT_TRUE(WaitFor(Paced(d, [&] { return docked() && !ostrel::testing::ShownWindowTitled(display(), "Ostrel Disc"); })))
        << "after the restart: " << icon.Width << "x" << icon.Height << ", " << icon.DiscPixels
        << " pixels of the disc, framed " << framed() << "\n"
        << ostrel::testing::WindowList();
    ASSERT_TRUE(ClickIcon(icon.Id, {"click", "3"}));
    EXPECT_TRUE(WaitFor([&] { return MenuUp(d); })) << ostrel::testing::WindowList();
    ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Escape"}));
    EXPECT_TRUE(WaitFor([&] { return !MenuUp(d); }));
    StopTray();
    running.reset();
    ASSERT_TRUE(WaitFor([&] { return !TrayRuns(d); }));
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tray_test
