// Driving the user interface from a test, as a user would, and reading back
// what every window shows. Works on the headless backend (and, for clicks and
// reading, on the real one). Input goes to the window's interface thread;
// WaitIdle then waits until every interface thread has run out of work.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/ui/ui_defs.h"

namespace ostrel::ui::testing {

// Chooses the backend before the first window: the headless one (also the
// default without a display or with OSTREL_UI=headless) or the real toolkit.
void UseHeadless();
bool UseRealToolkit();  // false when this build has no real toolkit
const char* BackendName();

struct ControlState {
  HWND hwnd = nullptr;
  int id = 0;
  std::string kind;  // "button", "static", "edit", "combobox", "progress", "dialog", "frame", "statusbar", "window"
  std::string text;
  DWORD style = 0;
  bool enabled = false;
  bool visible = false;
  int check = 0;
  std::vector<std::string> items;
  int curSel = -1;
  int rangeLow = 0, rangeHigh = 0, pos = 0;
  int textLimit = 0;
  RECT rect{0, 0, 0, 0};
};

// Windows.
std::vector<HWND> TopLevelWindows();
HWND FindWindowByCaption(const std::string& caption);
HWND FindControl(HWND dialog, int id);
bool GetState(HWND hwnd, ControlState* state);
ControlState State(HWND dialog, int id);
std::vector<ControlState> Controls(HWND dialog);
// True when the user could act on the control: it and its ancestors are
// enabled and visible and no modal window stands in front.
bool CanInteract(HWND hwnd);

// Input. Each returns false (and does nothing) when the user could not do it.
bool Click(HWND dialog, int id);
bool SelectItem(HWND dialog, int comboId, int index);
bool TypeText(HWND dialog, int editId, const std::string& text);
bool PressEnter(HWND dialog);
bool PressEscape(HWND dialog);
bool ChooseSystemCommand(HWND window, UINT command);
bool CloseWindowByUser(HWND window);  // the caption's close box
bool ChooseMenuCommand(HWND window, UINT command);
// A mouse message on a notification-area icon (as the shell reports it).
bool NotifyIconEvent(HWND window, UINT iconId, UINT mouseMessage);

// Waits until every interface thread is blocked for input with nothing
// queued and no timer due, and every WM_DEVICECHANGE broadcast that reached
// this process's windows was handed to them. False after `timeoutMs` of
// real time.
bool WaitIdle(int timeoutMs = 10000);
// Waits (real time) for `condition`, letting interface threads run.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);
// Moves the virtual clock forward in steps of at most `stepMs`, letting the
// interface threads handle each step's timers.
void AdvanceClock(uint64_t ms, uint64_t stepMs = 1000);
// Moves the virtual clock one second after another until `condition` holds,
// at most `seconds` of them, the interface threads idle after each; whether
// it holds. With `sleepers`, each second is moved only once that many
// threads sleep on the clock, so a worker still on its way to its next wait
// is not passed by; one that never sleeps again ends the wait there.
bool TickUntil(const std::function<bool()>& condition, int seconds = 5, size_t sleepers = 0);

// Message boxes.
struct MessageBoxRecord {
  uint64_t serial = 0;
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
  UINT helpId = 0;
  DWORD threadId = 0;
  int answer = 0;  // 0 while it is up
};
// Answers for the next boxes, in order, as they come up.
void ScriptAnswers(const std::vector<int>& answers);
// Answers every box that has no scripted answer (0: leave it up).
void SetAnswerPolicy(std::function<int(const MessageBoxRecord&)> policy);
std::vector<MessageBoxRecord> MessageBoxes();  // every box shown, in order
std::vector<MessageBoxRecord> OpenMessageBoxes();
bool WaitForMessageBox(MessageBoxRecord* box, int timeoutMs = 10000);
// Answers the oldest open box; false when none is up or it has no such button.
bool AnswerMessageBox(int answer);
// Forgets the record of boxes, scripted answers and the policy.
void ResetMessageBoxes();

// Menus shown with TrackPopupMenu: what was shown, and the choices to make.
struct MenuItemState {
  UINT id = 0;
  std::string text;
  bool enabled = true, checked = false, isDefault = false, separator = false, popup = false;
  std::vector<MenuItemState> children;
};
std::vector<MenuItemState> MenuItems(HMENU menu);
void ScriptMenuChoices(const std::vector<UINT> &choices);  // 0: dismiss
std::vector<std::vector<MenuItemState>> ShownMenus();

// Notification-area icons.
struct TrayIconState {
  HWND window = nullptr;
  UINT id = 0;
  UINT callbackMessage = 0;
  HICON icon = nullptr;
  std::string tip;
};
std::vector<TrayIconState> TrayIcons();

// Help files opened with HtmlHelp.
std::vector<std::string> OpenedHelpFiles();

// The real toolkit only: a pointer click on the control's widget, given to
// the toolkit's event handling; and an image of the window as a binary PPM.
bool ClickOnScreen(HWND dialog, int id);
bool SaveWindowImage(HWND window, const std::string& path);
// The real toolkit only: while a popup menu is up, keeps its picture as a
// binary PPM at `imagePath` ("" for none) and chooses its item `index`
// (separators not counted) with the keyboard, as a user would. Waits (real
// time, bounded) for a menu to come up; false when none did.
bool ChooseFromShownMenu(int index, const std::string& imagePath);

// The real toolkit only, for input through the X server: the X window that
// shows `window` (or the open message box `serial`) once the server has it
// mapped, 0 before; the centre of a control or of a box's button inside it.
unsigned long ScreenWindowOf(HWND window);
unsigned long ScreenWindowOfBox(uint64_t serial);
unsigned long ScreenWindowOfMenu();  // a popup menu that is up
bool ControlCentre(HWND dialog, int id, int* x, int* y);
bool BoxButtonCentre(uint64_t serial, int answer, int* x, int* y);
// The controls of `window` whose text, as the toolkit draws it, is wider or
// taller than the room the control gives it.
struct TextOverflow {
  int id = 0;
  std::string text;
  int width = 0, height = 0;          // of the text
  int roomWidth = 0, roomHeight = 0;  // inside the control
};
std::vector<TextOverflow> TextOverflows(HWND window);
std::vector<TextOverflow> BoxTextOverflows(uint64_t serial);  // an open message box
// Calls into the toolkit made on any thread but its own, since the start.
uint64_t ToolkitCallsOffThread();

// Runs `body` on an interface thread of its own, as a program's main thread.
class UiThread {
 public:
  explicit UiThread(std::function<void()> body)
      : thread_([this, body] {
          body();
          done_ = true;
        }) {}
  ~UiThread() { Join(); }
  bool Done() const { return done_; }
  // Waits (real time) for the body to end.
  bool Join(int timeoutMs = 20000) {
    if (!thread_.joinable()) return true;
    if (!WaitFor([this] { return done_.load(); }, timeoutMs)) return false;
    thread_.join();
    return true;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace ostrel::ui::testing
