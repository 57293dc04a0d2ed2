// A system tray of a test's own on a virtual display: a small panel that
// owns the freedesktop system-tray selection and embeds the icons that ask
// to be docked, as a desktop panel's tray does. It also tells whether a
// popup menu is up and photographs the screen. Tests that use it link the
// X11 library.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

// The whole screen of `d` as a binary PPM.
inline bool SaveScreenImage(Display* d, const std::string& path) {
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XImage* image = XGetImage(d, RootWindow(d, screen), 0, 0, w, h, AllPlanes, ZPixmap);
  if (!image) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    XDestroyImage(image);
    return false;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xFF),
                                    static_cast<unsigned char>((p >> 8) & 0xFF),
                                    static_cast<unsigned char>(p & 0xFF)};
      std::fwrite(rgb, 1, 3, f);
    }
  std::fclose(f);
  XDestroyImage(image);
  return true;
}

class SystemTrayHost {
 public:
  static constexpr int kPanelWidth = 200, kPanelHeight = 32, kIconSize = 24, kTipHeight = 40;

  explicit SystemTrayHost(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    const int screen = DefaultScreen(d_);
    const Window root = RootWindow(d_, screen);
    XSetWindowAttributes a{};
    a.background_pixel = 0x3050A0;
    a.override_redirect = True;
    panel_ = XCreateWindow(d_, root, DisplayWidth(d_, screen) - kPanelWidth, 0, kPanelWidth, kPanelHeight, 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XSelectInput(d_, panel_, SubstructureNotifyMask | StructureNotifyMask);
    XMapWindow(d_, panel_);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    selection_ = XInternAtom(d_, name.c_str(), False);
    opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(d_, selection_, panel_, CurrentTime);
    // Tell the clients that a tray is there.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = XInternAtom(d_, "MANAGER", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = static_cast<long>(selection_);
    e.xclient.data.l[2] = static_cast<long>(panel_);
    XSendEvent(d_, root, False, StructureNotifyMask, &e);
    XSync(d_, False);
    ready_ = XGetSelectionOwner(d_, selection_) == panel_;
    if (ready_) thread_ = std::thread([this] { Run(); });
  }

  ~SystemTrayHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  SystemTrayHost(const SystemTrayHost&) = delete;
  SystemTrayHost& operator=(const SystemTrayHost&) = delete;

  bool Ready() const { return ready_; }
  unsigned long Panel() const { return panel_; }
  // The icons docked so far, in the order they asked.
  std::vector<unsigned long> Icons() {
    std::lock_guard<std::mutex> g(mu_);
    return icons_;
  }

  // Whether a popup menu is up: an unmanaged window other than the panel,
  // taller than the one line of an icon's tip (which is unmanaged too).
  bool MenuShown() {
    std::lock_guard<std::mutex> g(mu_);
    return MenuShownLocked();
  }

  // The whole screen as a binary PPM.
  bool SaveScreen(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    return SaveScreenImage(d_, path);
  }

 private:
  bool MenuShownLocked() {
    Window rootOut, parent, *children = nullptr;
    unsigned int count = 0;
    bool shown = false;
    if (!XQueryTree(d_, RootWindow(d_, DefaultScreen(d_)), &rootOut, &parent, &children, &count)) return false;
    for (unsigned int i = 0; i < count && !shown; ++i) {
      XWindowAttributes a;
      if (children[i] != panel_ && XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable &&
          a.override_redirect && a.height > kTipHeight)
        shown = true;
    }
    if (children) XFree(children);
    return shown;
  }

  // Serves the tray's events until the host goes (polling the connection,
  // so that the destructor can end it).
  void Run() {
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!XPending(d_)) {
          // nothing queued: wait below
        } else {
          XEvent e;
          XNextEvent(d_, &e);
          if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0) Dock(e);
          continue;
        }
      }
      poll(&p, 1, 20);
    }
  }

  void Dock(const XEvent& request) {
    const Window icon = static_cast<Window>(request.xclient.data.l[2]);
    const int slot = static_cast<int>(icons_.size());
    XReparentWindow(d_, icon, panel_, 4 + slot * (kIconSize + 4), (kPanelHeight - kIconSize) / 2);
    XResizeWindow(d_, icon, kIconSize, kIconSize);
    XMapWindow(d_, icon);
    XSync(d_, False);
    icons_.push_back(icon);
  }

  Display* d_ = nullptr;
  Window panel_ = 0;
  Atom selection_ = 0, opcode_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<unsigned long> icons_;
  std::thread thread_;
};

}  // namespace ostrel::testing
