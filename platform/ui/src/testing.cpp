// The test driver: input as a user gives it, and every window's state.
#include "ostrel/ui/testing.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "ostrel/clock.h"
#include "ostrel/ui/win_api.h"
#include "ui_core.h"
#include "ui_input.h"

namespace ostrel::ui::testing {
namespace {

// These names are what ControlState.kind holds; TypeText compares against "edit". Kinds not listed
// here read as "window".
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Dialog: return "dialog";
    case Kind::Frame: return "frame";
    case Kind::Button: return "button";
    case Kind::Static: return "static";
    case Kind::Edit: return "edit";
    case Kind::ComboBox: return "combobox";
    case Kind::Progress: return "progress";
    case Kind::StatusBar: return "statusbar";
    default: return "window";
  }
}

// Posts `input` to the control's thread when a user could reach it.
bool Input(HWND hwnd, std::function<void()> input) {
  // The reach check runs twice: here before posting, and again on the owner thread. A true result
  // means the input was posted, not that it has been handled.
  if (!hwnd || !UserCanReach(hwnd)) return false;
  return PostTaskToOwner(hwnd, [hwnd, input]() -> LRESULT {
    if (UserCanReach(hwnd)) input();  // the window may have changed meanwhile
    return 0;
  });
}

// Runs every item already pending on this thread without blocking and keeps WM_QUIT pending for
// outer loops. A thread that has no queue gets none made.
void PumpOwnQueue() {
  if (!CurrentQueueIfAny()) return;
  while (PumpOne(false, nullptr, nullptr, true)) {
  }
}

}  // namespace

std::vector<HWND> TopLevelWindows() { return ostrel::ui::TopLevelWindows(); }

// Returns the first top-level window whose text equals the caption exactly, or null.
HWND FindWindowByCaption(const std::string& caption) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  for (HWND h : ostrel::ui::TopLevelWindows()) {
    WindowRecord* rec = FindRecord(h);
    if (rec && rec->text == caption) return h;
  }
  return nullptr;
}

HWND FindControl(HWND dialog, int id) { return ::GetDlgItem(dialog, id); }

// Copies the record under the window lock; on false, *s is left untouched.
bool GetState(HWND hwnd, ControlState* s) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  if (!rec) return false;
  s->hwnd = hwnd;
  s->id = rec->id;
  s->kind = KindName(rec->kind);
  s->text = rec->text;
  s->style = rec->style;
  s->enabled = rec->enabled;
  s->visible = rec->visible;
  s->check = rec->check;
  s->items = rec->items;
  s->curSel = rec->curSel;
  s->rangeLow = rec->rangeLow;
  s->rangeHigh = rec->rangeHigh;
  s->pos = rec->pos;
  s->textLimit = rec->textLimit;
  s->rect = rec->rect;
  return true;
}

// A missing control yields a default-constructed ControlState.
ControlState State(HWND dialog, int id) {
  ControlState s;
  GetState(FindControl(dialog, id), &s);
  return s;
}

std::vector<ControlState> Controls(HWND dialog) {
  std::vector<HWND> children;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    // The child list is copied and the lock released. Each GetState then relocks, and a child
    // destroyed in between is skipped.
    if (WindowRecord* rec = FindRecord(dialog)) children = rec->children;
  }
  std::vector<ControlState> out;
  for (HWND c : children) {
    ControlState s;
    if (GetState(c, &s)) out.push_back(s);
  }
  return out;
}

bool CanInteract(HWND hwnd) { return UserCanReach(hwnd); }

bool Click(HWND dialog, int id) {
  HWND c = FindControl(dialog, id);
  return Input(c, [c] { ClickButton(c); });
}

bool SelectItem(HWND dialog, int comboId, int index) {
  HWND c = FindControl(dialog, comboId);
  ControlState s;
  // With three items, only indices 0 to 2 are accepted.
  if (!GetState(c, &s) || index < 0 || index >= static_cast<int>(s.items.size())) return false;
  return Input(c, [c, index] { SelectComboItem(c, index); });
}

bool TypeText(HWND dialog, int editId, const std::string& text) {
  HWND c = FindControl(dialog, editId);
  ControlState s;
  // Refuses non-edit controls and ES_READONLY ones; TypeIntoEdit cuts the text to the field's
  // limit.
  if (!GetState(c, &s) || s.kind != "edit" || (s.style & ES_READONLY)) return false;
  return Input(c, [c, text] { TypeIntoEdit(c, text); });
}

bool PressEnter(HWND dialog) { return Input(dialog, [dialog] { DialogEnterKey(dialog); }); }
bool PressEscape(HWND dialog) { return Input(dialog, [dialog] { DialogCancelKey(dialog); }); }

bool ChooseSystemCommand(HWND window, UINT command) {
  HMENU menu = ::GetSystemMenu(window, FALSE);
  UINT state = ::GetMenuState(menu, command, MF_BYCOMMAND);
  // GetMenuState returns -1 when the command is not in the menu.
  if (state == static_cast<UINT>(-1) || (state & (MF_GRAYED | MF_DISABLED))) return false;
  return Input(window, [window, command] { SendToWindow(window, WM_SYSCOMMAND, command, 0); });
}

bool CloseWindowByUser(HWND window) {
  return Input(window, [window] { CloseBoxPressed(window); });
}

bool ChooseMenuCommand(HWND window, UINT command) {
  // Posted straight to the window, without the reach check the other inputs make.
  return PostToWindow(window, WM_COMMAND, MAKEWPARAM(command, 0), 0) != FALSE;
}

// Idle means no broadcast is in flight, every other thread's queue is blocked waiting with nothing
// to do, and the backend has nothing left to show. This thread's own queue is pumped rather than
// checked, because it is not the one waiting.
bool WaitIdle(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int idleRounds = 0;
  for (;;) {
    PumpOwnQueue();
    // A broadcast still on its way is work for an interface thread; it is
    // looked at before the queues it is posted to.
    bool idle = !BroadcastDeliveryPending();
    auto own = CurrentQueueIfAny();
    for (auto& q : AllQueues())
      if (q != own && !QueueIdle(*q)) idle = false;
    if (!CurrentBackend().Idle()) idle = false;
    // Two idle looks in a row: work handed between threads is seen.
    idleRounds = idle ? idleRounds + 1 : 0;
    if (idleRounds >= 2) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The condition is tested at least once, even when the timeout has already passed.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    PumpOwnQueue();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The click goes through the toolkit; the empty CallOnOwner call that follows is a barrier on the
// owner thread.
bool ClickOnScreen(HWND dialog, int id) {
  HWND c = FindControl(dialog, id);
  if (!c) return false;
  if (!CurrentBackend().ClickWidget(c)) return false;
  // Returns once the owner has handled the click (the toolkit hands it over
  // as a posted task, ahead of this one).
  CallOnOwner(c, [] { return LRESULT{1}; });
  return true;
}

unsigned long ScreenWindowOf(HWND window) { return CurrentBackend().ScreenWindow(window); }

unsigned long ScreenWindowOfBox(uint64_t serial) { return CurrentBackend().BoxScreenWindow(serial); }

unsigned long ScreenWindowOfMenu() { return CurrentBackend().MenuScreenWindow(); }

bool ControlCentre(HWND dialog, int id, int* x, int* y) {
  HWND c = FindControl(dialog, id);
  return c && CurrentBackend().WidgetCentre(c, x, y);
}

bool BoxButtonCentre(uint64_t serial, int answer, int* x, int* y) {
  return CurrentBackend().BoxButtonCentre(serial, answer, x, y);
}

std::vector<TextOverflow> TextOverflows(HWND window) { return CurrentBackend().Overflows(window); }

std::vector<TextOverflow> BoxTextOverflows(uint64_t serial) { return CurrentBackend().BoxOverflows(serial); }

uint64_t ToolkitCallsOffThread() { return CurrentBackend().OffThreadCalls(); }

namespace {
// True when a binary PPM shows more than one colour: the window was painted.
bool ShowsMoreThanOneColour(const std::string& path) {
  // Reads the header and consumes the single whitespace byte after the maximum value. Each
  // following three-byte pixel is then compared with the first, so a file of one colour, or one
  // that cannot be read, gives false.
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0) return false;
  char first[3], pixel[3];
  if (!in.read(first, 3)) return false;
  while (in.read(pixel, 3))
    if (std::memcmp(first, pixel, 3) != 0) return true;
  return false;
}
}  // namespace

// Returns whether the last save succeeded, even when the picture still showed one colour after
// five seconds.
bool SaveWindowImage(HWND window, const std::string& path) {
  // The toolkit paints on its own time after the interface threads went
  // idle: take the picture again until the window shows it has been drawn.
  bool saved = false;
  WaitFor([&] {
    saved = CurrentBackend().SaveImage(window, path);
    return saved && ShowsMoreThanOneColour(path);
  }, 5000);
  return saved;
}

bool ChooseFromShownMenu(int index, const std::string& imagePath) {
  // The picture first, taken again until the toolkit has painted the menu;
  // then the choice.
  if (!imagePath.empty() &&
      !WaitFor([&] { return CurrentBackend().ChooseFromShownMenu(-1, imagePath) && ShowsMoreThanOneColour(imagePath); },
               10000))
    return false;
  bool chosen = false;
  // Retried for up to ten seconds, until a menu is up to choose from.
  WaitFor([&] { return chosen = CurrentBackend().ChooseFromShownMenu(index, ""); }, 10000);
  return chosen;
}

// Splits the advance into steps, e.g. ms 2500 with stepMs 1000 gives steps of 1000, 1000 and 500.
// Waiting for idle around each step lets timers that fall due be handled before the next step.
void AdvanceClock(uint64_t ms, uint64_t stepMs) {
  while (ms > 0) {
    uint64_t step = std::min(ms, stepMs);
    WaitIdle();
    Clock::Instance().Advance(step);
    WaitIdle();
    ms -= step;
  }
}

// With sleepers, each second first waits for that many threads to sleep on the clock, and stops
// early if they do not. The condition is checked once more after the last second.
bool TickUntil(const std::function<bool()>& condition, int seconds, size_t sleepers) {
  for (int second = 0; second < seconds; ++second) {
    if (condition()) return true;
    if (sleepers > 0 && !Clock::Instance().AwaitSleepers(sleepers)) break;
    AdvanceClock(1000);
    WaitIdle();
  }
  return condition();
}

}  // namespace ostrel::ui::testing
