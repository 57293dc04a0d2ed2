// Choosing the backend, and the headless one that tests drive.
#include <cstdlib>
#include <cstring>
#include <deque>

#include "ostrel/clock.h"
#include "ostrel/ui/testing.h"
#include "ui_core.h"

namespace ostrel::ui {

#ifdef OSTREL_UI_HAVE_FLTK
Backend* MakeFltkBackend();
#endif

namespace {

struct MenuScript {
  std::mutex mu;
  std::deque<UINT> choices;
  std::vector<std::vector<testing::MenuItemState>> shown;
};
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

Backend* Choose() {
  const char* mode = std::getenv("OSTREL_UI");
#ifdef OSTREL_UI_HAVE_FLTK
  const char* display = std::getenv("DISPLAY");
  if (!(mode && std::strcmp(mode, "headless") == 0) && display && *display)
    if (Backend* real = MakeFltkBackend()) return real;
#else
  (void)mode;
#endif
  return new HeadlessBackend();
}

}  // namespace

Backend& CurrentBackend() {
  std::lock_guard<std::mutex> g(g_backendMu);
  if (!g_backend) g_backend = Choose();
  return *g_backend;
}

namespace testing {

void UseHeadless() {
  std::lock_guard<std::mutex> g(g_backendMu);
  if (!g_backend || std::strcmp(g_backend->Name(), "headless") != 0) g_backend = new HeadlessBackend();
}

bool UseRealToolkit() {
#ifdef OSTREL_UI_HAVE_FLTK
  std::lock_guard<std::mutex> g(g_backendMu);
  if (g_backend && std::strcmp(g_backend->Name(), "fltk") == 0) return true;
  Backend* real = MakeFltkBackend();
  if (!real) return false;
  g_backend = real;
  return true;
#else
  return false;
#endif
}

const char* BackendName() { return CurrentBackend().Name(); }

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
