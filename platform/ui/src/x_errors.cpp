#include "x_errors.h"

#include <cerrno>
#include <cstdio>

namespace ostrel::ui {
namespace {

// Xlib calls the handler on the thread whose call read the error, which is
// the thread that uses the connection: the trap is that thread's.
thread_local Display* t_trapped = nullptr;
thread_local int t_trapErrors = 0;

int OnXError(Display* display, XErrorEvent* e) {
  if (display == t_trapped) {
    ++t_trapErrors;
    return 0;
  }
  char what[128] = "", request[128] = "", number[32];
  XGetErrorText(display, e->error_code, what, sizeof what);
  std::snprintf(number, sizeof number, "%d", e->request_code);
  XGetErrorDatabaseText(display, "XRequest", number, number, request, sizeof request);
  std::fprintf(stderr, "%s: X error %s, request %s (%d.%d), resource 0x%lx; going on\n",
               program_invocation_short_name, what, request, e->request_code, e->minor_code, e->resourceid);
  return 0;
}

}  // namespace

void LogXErrorsAndGoOn() { XSetErrorHandler(&OnXError); }

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_trapped) {
  t_trapped = display;
  t_trapErrors = 0;
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  t_trapped = outer_;
}

int XErrorTrap::Errors() {
  XSync(display_, False);
  return t_trapErrors;
}

}  // namespace ostrel::ui
