// What the toolkit's X connection does with a protocol error: the error
// is written to standard error and the program goes on, as X programs do
// (Xlib's own handler ends the program, and the toolkit installs none on a
// connection it did not open itself). A stale window id left by a window
// manager or a tray that ended is no reason to lose the user's work.
#pragma once

#include <X11/Xlib.h>

namespace ostrel::ui {

// Installs the handler for every connection of the process.
void LogXErrorsAndGoOn();

// Errors of `display` expected while it lives (a request on a window of
// another program that may be gone meanwhile) are counted, not written.
// Held by the thread that uses `display`.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server's answer to every request made so far; the
  // number of errors they raised.
  int Errors();

 private:
  Display* display_;
  Display* outer_;  // a trap around this one
};

}  // namespace ostrel::ui
