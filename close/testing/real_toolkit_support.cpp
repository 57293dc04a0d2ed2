/*
 * Looks at an X display from outside the program under test. Each call opens its own connection
 * and lists the viewable direct children of the root with their titles. It either returns the
 * titles or saves the screen area of the first window with a given title as a binary PPM.
 * ImageDrawn reads such a PPM back and judges from its colour count whether anything was drawn.
 */
#include "real_toolkit_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace close_test {

namespace {

int IgnoreError(Display*, XErrorEvent*) { return 0; }

// An X connection of the test's own. Windows of other processes come and go
// while it looks: an error about one that has gone is no reason to end the
// test process (as Xlib's default handler would).
class CXConnection {
 public:
  // Members initialise in declaration order, so the ignoring handler is in place before the
  // display opens, and the old handler is kept for the destructor.
  explicit CXConnection(const std::string& display)
      : previous_(XSetErrorHandler(IgnoreError)), x_(XOpenDisplay(display.c_str())) {}
  ~CXConnection() {
    if (x_ != nullptr) {
      // Syncing first makes the server report errors for pending requests while the ignoring
      // handler is still installed.
      XSync(x_, False);
      XCloseDisplay(x_);
    }
    XSetErrorHandler(previous_);
  }
  CXConnection(const CXConnection&) = delete;
  CXConnection& operator=(const CXConnection&) = delete;
  Display* Get() const { return x_; }

 private:
  XErrorHandler previous_;
  Display* x_;
};

// The window's title: the toolkit's UTF-8 one, else the plain one.
std::string TitleOf(Display* x, Window w) {
  std::string title;
  // With only_if_exists set, a missing atom comes back as None, so no window can carry the
  // property and the UTF-8 read is skipped.
  const Atom netName = XInternAtom(x, "_NET_WM_NAME", True);
  if (netName != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // At most 1024 32-bit units are read, and only 8-bit data is taken as text.
    if (XGetWindowProperty(x, w, netName, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (format == 8) title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(x, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// The viewable top-level windows with their titles.
std::vector<std::pair<Window, std::string>> ShownWindows(Display* x) {
  std::vector<std::pair<Window, std::string>> shown;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable)
        shown.emplace_back(children[i], TitleOf(x, children[i]));
    }
    if (children != nullptr) XFree(children);
  }
  return shown;
}

}  // namespace

std::vector<std::string> ShownWindowTitles(const std::string& display) {
  std::vector<std::string> titles;
  const CXConnection connection(display);
  if (connection.Get() == nullptr) return titles;
  for (const auto& w : ShownWindows(connection.Get())) titles.push_back(w.second);
  return titles;
}

namespace {

// The colour channel `mask` picks from a pixel, scaled to 0-255.
unsigned char Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long top = mask >> shift;
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / top);
}

}  // namespace

bool SaveShownWindowImage(const std::string& display, const std::string& title, const std::string& path) {
  const CXConnection connection(display);
  Display* x = connection.Get();
  if (x == nullptr) return false;
  bool saved = false;
  for (const auto& w : ShownWindows(x)) {
    if (w.second != title) continue;
    // Read from the root window, clipped to the screen: a window partly off
    // the screen would make the request fail.
    XWindowAttributes a, screen;
    Window child = 0;
    int left = 0, top = 0;
    const Window root = DefaultRootWindow(x);
    if (!XGetWindowAttributes(x, w.first, &a) || !XGetWindowAttributes(x, root, &screen) ||
        !XTranslateCoordinates(x, w.first, root, 0, 0, &left, &top, &child))
      break;
    // Clips the window's screen rectangle to the screen: a window at left -50 and 200 wide on a
    // 1024-wide screen gives left 0, right 150 and width 150.
    const int right = std::min(left + a.width, screen.width), bottom = std::min(top + a.height, screen.height);
    left = std::max(left, 0);
    top = std::max(top, 0);
    // A window wholly off the screen leaves nothing to read. Like every other failure here, it
    // ends the search, so a later window of the same title is not tried.
    if (right <= left || bottom <= top) break;
    a.width = right - left;
    a.height = bottom - top;
    // Reading the root gives what the screen shows there, including anything that overlaps the
    // window.
    XImage* image = XGetImage(x, root, left, top, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) break;
    std::string pixels;
    pixels.reserve(static_cast<size_t>(a.width) * a.height * 3);
    for (int row = 0; row < a.height; ++row)
      for (int col = 0; col < a.width; ++col) {
        const unsigned long p = XGetPixel(image, col, row);
        pixels += static_cast<char>(Channel(p, image->red_mask));
        pixels += static_cast<char>(Channel(p, image->green_mask));
        pixels += static_cast<char>(Channel(p, image->blue_mask));
      }
    XDestroyImage(image);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << a.width << " " << a.height << "\n255\n" << pixels;
    saved = static_cast<bool>(out.flush());
    break;
  }
  return saved;
}

bool WindowShown(const std::string& display, const std::string& title) {
  const std::vector<std::string> titles = ShownWindowTitles(display);
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

bool ImageDrawn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Consumes the single whitespace byte after the maximum value, where the pixel data begins; the
  // maximum itself is not checked.
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0) return false;
  const std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pixels.size() != static_cast<size_t>(w) * h * 3) return false;
  std::set<std::string> colours;
  // Scanning stops once four distinct pixels are seen, so a true result needs at least four
  // different colours, not just two.
  for (size_t i = 0; i + 3 <= pixels.size() && colours.size() <= 3; i += 3) colours.insert(pixels.substr(i, 3));
  return colours.size() > 3;
}

}  // namespace close_test
