// A window manager on a test's virtual display: Debian's openbox, which
// frames the top-level windows that programs map, as on a desktop. Tests
// that use it link the X11 library and skip without the package
// (tools/install-deps.sh installs it).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/testing/child_process.h"
#include "ostrel/testing/wait_for.h"

namespace ostrel::testing {

class WindowManager {
 public:
  static constexpr const char* kOpenbox = "/usr/bin/openbox";
  static constexpr const char* kMissing = "no openbox (tools/install-deps.sh installs it)";
  static bool Installed() { return access(kOpenbox, X_OK) == 0; }

  // Starts openbox on `display` and waits until it manages the windows
  // mapped from then on. Its check window (_NET_SUPPORTING_WM_CHECK) is
  // named early in its start, before its pass over the windows already on
  // the screen: a panel mapped in between was met in that pass, "FAILED to
  // manage" (its debug output) and left unmapped for good. Its start-up
  // command runs once that pass is over; the command's line on openbox's
  // output (this process's pipe, where openbox's own messages go too) says
  // so.
  explicit WindowManager(const std::string& display) : display_(display) {
    setenv("DISPLAY", display.c_str(), 1);
    wm_ = std::make_unique<ChildProcess>(
        kOpenbox, std::vector<std::string>{"--sm-disable", "--startup", std::string("/bin/echo ") + kRunning});
    const auto end = std::chrono::steady_clock::now() + kStateBound;
    for (bool running = false; !running && std::chrono::steady_clock::now() < end;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      running = wm_->ReadLine(static_cast<int>(left.count())) == kRunning;
      ready_ = running && Check() != 0;
    }
  }
  bool Ready() const { return ready_; }

  // Ends it as a crash does: what it announced on the root window stays
  // there, naming a window that no longer exists.
  void Kill() { wm_->Kill(); }

  // The window that the root window's _NET_SUPPORTING_WM_CHECK names, when
  // it exists and names itself (a window manager runs); 0 otherwise.
  unsigned long Check() const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return 0;
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const unsigned long named = WindowProperty(d, DefaultRootWindow(d), check);
    const unsigned long self = named ? WindowProperty(d, named, check) : 0;
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
    return named && named == self ? named : 0;
  }

  // The windows the manager manages (_NET_CLIENT_LIST).
  std::vector<unsigned long> Clients() const {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return out;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && format == 32)
      for (unsigned long i = 0; i < items; ++i) out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
    if (data) XFree(data);
    XCloseDisplay(d);
    return out;
  }

 private:
  static unsigned long WindowProperty(Display* d, Window w, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(d, w, name, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && items == 1)
      value = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return value;
  }

  // What the start-up command prints.
  static constexpr const char* kRunning = "openbox-running";

  std::string display_;
  std::unique_ptr<ChildProcess> wm_;
  bool ready_ = false;
};

}  // namespace ostrel::testing
