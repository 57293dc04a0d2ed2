// Choosing the backend, and the headless one that tests drive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "ostrel/clock.h"
#include "ostrel/ui/testing.h"
#include "ui_core.h"

namespace ostrel::ui {

#ifdef OSTREL_UI_HAVE_FLTK
Backend* MakeFltkBackend(bool forTest);
#endif

namespace {

// Holds scripted menu choices and a record of every menu the headless backend showed, shared by
// test threads and interface threads under mu.
struct MenuScript {
  std::mutex mu;
  std::deque<UINT> choices;
  std::vector<std::vector<testing::MenuItemState>> shown;
};
// Allocated once and never deleted, so the script stays valid during static destruction.
MenuScript& TheMenuScript() {
  static auto* script = new MenuScript();
  return *script;
}

class HeadlessBackend : public Backend {
 public:
  const char* Name() const override { return "headless"; }
  void Wait(MessageQueue& queue, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
            const std::function<bool()>& ready) override {
    Clock::Instance().WaitUntil(lock, queue.cv, deadlineMs, ready);
  }
  // The item tree is read before mu is taken and is then recorded. The front scripted choice is
  // consumed; with none left, the menu is dismissed by returning 0. The choice is returned without
  // being looked up among the items.
  UINT TrackPopupMenu(HMENU menu, HWND owner) override {
    MenuScript& s = TheMenuScript();
    auto items = testing::MenuItems(menu);
    std::lock_guard<std::mutex> g(s.mu);
    s.shown.push_back(items);
    if (s.choices.empty()) return 0;
    UINT choice = s.choices.front();
    s.choices.pop_front();
    return choice;
  }
};

std::mutex g_backendMu;
Backend* g_backend = nullptr;

bool HeadlessAskedFor() {
  const char* mode = std::getenv("OSTREL_UI");
  return mode && std::strcmp(mode, "headless") == 0;
}

Backend* MakeRealBackend() {
#ifdef OSTREL_UI_HAVE_FLTK
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return MakeFltkBackend(false);
#endif
  return nullptr;
}

// Without OSTREL_UI=headless the real toolkit is tried first; when it is not built, DISPLAY is
// unset or empty, or it cannot be made, the headless backend is used.
Backend* Choose() {
  if (!HeadlessAskedFor())
    if (Backend* real = MakeRealBackend()) return real;
  return new HeadlessBackend();
}

}  // namespace

// Unlike Choose, this never falls back to headless unasked; it prints the reason to stderr and
// returns false. A backend already set, such as one a test chose, is kept.
bool StartProgramBackend(const char* program) {
  std::lock_guard<std::mutex> g(g_backendMu);
  if (g_backend) return true;  // chosen already (a test's own)
  if (HeadlessAskedFor()) {
    g_backend = new HeadlessBackend();
    return true;
  }
  g_backend = MakeRealBackend();
  if (g_backend) return true;
#ifdef OSTREL_UI_HAVE_FLTK
  const char* display = std::getenv("DISPLAY");
  if (display && *display)
    std::fprintf(stderr, "%s: cannot open the X display \"%s\".\n", program, display);
  else
    std::fprintf(stderr, "%s: no X display: DISPLAY is not set.\n", program);
  std::fprintf(stderr, "%s: the program shows its windows on an X display; set DISPLAY to a running X server, "
               "or OSTREL_UI=headless to run it without windows.\n", program);
#else
  std::fprintf(stderr, "%s: this build has no window toolkit; set OSTREL_UI=headless to run it without windows.\n",
               program);
#endif
  return false;
}

Backend& CurrentBackend() {
  std::lock_guard<std::mutex> g(g_backendMu);
  if (!g_backend) g_backend = Choose();
  return *g_backend;
}

namespace testing {

// An existing headless backend is kept with whatever state it holds; any other backend is
// replaced.
void UseHeadless() {
  std::lock_guard<std::mutex> g(g_backendMu);
  if (!g_backend || std::strcmp(g_backend->Name(), "headless") != 0) g_backend = new HeadlessBackend();
}

bool UseRealToolkit() {
#ifdef OSTREL_UI_HAVE_FLTK
  std::lock_guard<std::mutex> g(g_backendMu);
  if (g_backend && std::strcmp(g_backend->Name(), "fltk") == 0) return true;
  Backend* real = MakeFltkBackend(true);
  if (!real) return false;
  g_backend = real;
  return true;
#else
  return false;
#endif
}

const char* BackendName() { return CurrentBackend().Name(); }

// Appends, so choices from several calls are used in call order, one per menu shown.
void ScriptMenuChoices(const std::vector<UINT>& choices) {
  MenuScript& s = TheMenuScript();
  std::lock_guard<std::mutex> g(s.mu);
  s.choices.insert(s.choices.end(), choices.begin(), choices.end());
}

std::vector<std::vector<MenuItemState>> ShownMenus() {
  MenuScript& s = TheMenuScript();
  std::lock_guard<std::mutex> g(s.mu);
  return s.shown;
}

}  // namespace testing
}  // namespace ostrel::ui
