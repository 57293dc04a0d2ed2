// Input through the X server as a person gives it: keys and pointer clicks
// with xdotool (Debian's package of that name), and the close request that a
// window manager sends when the caption's close box is pressed. Tests that
// use it link the X11 library.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib names a type with a macro that the suite uses as a member name.
#undef Status
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::testing {

inline constexpr const char* kXdotool = "/usr/bin/xdotool";
inline constexpr const char* kNoXdotool = "no xdotool (tools/install-deps.sh installs it)";

inline bool HaveXdotool() { return access(kXdotool, X_OK) == 0; }

// Runs xdotool with `args` against `display`; true when it succeeded.
inline bool XDo(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> env{"DISPLAY=" + display};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
  std::vector<char*> envp, argv{const_cast<char*>(kXdotool)};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, kXdotool, nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives `window` the keyboard and presses `keys` ("Return", "alt+space"...)
// one after another, as key events of the server.
inline bool PressKeys(const std::string& display, unsigned long window, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"windowfocus", std::to_string(window), "key"};
  args.insert(args.end(), keys.begin(), keys.end());
  return XDo(display, args);
}

// Keys to whatever has the keyboard (a popup menu holds it while it is up).
inline bool PressKeys(const std::string& display, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"key"};
  args.insert(args.end(), keys.begin(), keys.end());
  return XDo(display, args);
}

// A click of the first pointer button at (x, y) of `window`.
inline bool ClickAt(const std::string& display, unsigned long window, int x, int y) {
  return XDo(display, {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
                       "click", "1"});
}

// What a window manager sends when the user presses the close box.
inline bool RequestClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

// A shown window titled `title`: a top-level window or one that a window
// manager framed; 0 when there is none.
inline unsigned long ShownWindowTitled(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go meanwhile
  unsigned long found = 0;
  std::vector<std::pair<Window, int>> pending{{DefaultRootWindow(d), 0}};
  while (!pending.empty() && !found) {
    auto [w, depth] = pending.back();
    pending.pop_back();
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(d, children[i], &name) && name) {
        if (title == name && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
          found = children[i];
        XFree(name);
      }
      if (depth < 2) pending.push_back({children[i], depth + 1});
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return found;
}

// The class a window tells the window manager (WM_CLASS).
inline std::string WindowClass(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "";
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(d, window, &hint)) {
    out = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace ostrel::testing
