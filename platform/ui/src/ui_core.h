// The window system underneath the class library: window records, one
// message queue per interface thread, timers on ostrel::Clock, and the
// backend that shows the windows (headless for tests, or a real toolkit).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/ui/testing.h"
#include "ostrel/ui/ui_defs.h"

class CWnd;

namespace ostrel::ui {

enum class Kind { Window, Dialog, Frame, Button, Static, Edit, ComboBox, Progress, StatusBar };

struct SendSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  LRESULT result = 0;
};

struct QueuedItem {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<std::vector<uint8_t>> record;  // keeps a copied lParam record alive
  std::function<LRESULT()> task;                 // a call run on the owner thread
  std::shared_ptr<SendSlot> slot;                // set for sent messages and calls
};

struct TimerEntry {
  HWND hwnd;
  UINT_PTR id;
  UINT periodMs;
  uint64_t dueMs;
  TIMERPROC proc;
};

class MessageQueue {
 public:
  explicit MessageQueue(DWORD thread) : threadId(thread) {}
  const DWORD threadId;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedItem> items;  // guarded by mu, as is everything below
  std::vector<TimerEntry> timers;
  bool quitPending = false;
  int quitCode = 0;
  bool waiting = false;  // blocked for input with nothing to do
  uint64_t wakeSerial = 0;
  uint64_t waitSerial = 0;  // wakeSerial when the thread began to wait
  int loopDepth = 0;
  bool dead = false;  // its thread has ended

  void Push(QueuedItem item);
  // Wakes the owner thread so that it checks the exit condition of its loop.
  void Wake();
  bool TimerDueLocked(uint64_t now) const;
  uint64_t NextTimerDueLocked() const;
};

// The queue of the calling thread, made on first use.
std::shared_ptr<MessageQueue> CurrentQueue();
// The queue of the calling thread, or null when it has none.
std::shared_ptr<MessageQueue> CurrentQueueIfAny();
std::vector<std::shared_ptr<MessageQueue>> AllQueues();

// Runs one item of the calling thread's queue. With `wait`, blocks until there
// is one, `exit()` is true or WM_QUIT is pending. Returns false when it ran
// nothing; *quit is set when WM_QUIT was taken (it stays pending for outer
// loops when `keepQuit`).
bool PumpOne(bool wait, const std::function<bool()>& exit, bool* quit, bool keepQuit);
// The message being handled on this thread (for default processing).
const MSG* CurrentMessage();
// True when the queue's thread is blocked for input with nothing to do.
bool QueueIdle(MessageQueue& queue);
// Pumps until `exit()`; returns false when WM_QUIT ended the loop (and leaves
// it pending for the outer loop).
bool RunNestedLoop(const std::function<bool()>& exit);

struct WindowRecord {
  HWND hwnd = nullptr;
  HWND parent = nullptr;  // child windows: the parent; top-level: the owner
  Kind kind = Kind::Window;
  int id = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string text;
  RECT rect{0, 0, 0, 0};  // relative to the parent's client area
  bool enabled = true;
  bool visible = false;
  bool destroyed = false;
  int check = BST_UNCHECKED;
  std::vector<std::string> items;
  std::vector<DWORD_PTR> itemData;
  int curSel = -1;
  int rangeLow = 0, rangeHigh = 100, pos = 0, step = 10;
  int textLimit = 0;  // 0: the default
  bool readOnly = false;
  std::vector<HWND> children;  // in creation (tab) order
  CWnd* wnd = nullptr;         // the C++ object messages go to
  std::unique_ptr<CWnd> ownedWrapper;
  std::shared_ptr<MessageQueue> queue;
  HICON bigIcon = nullptr, smallIcon = nullptr;
  HMENU menu = nullptr;
  HMENU systemMenu = nullptr;
  int modalBlockers = 0;  // modal dialogs or message boxes this window waits behind
  void* backendData = nullptr;
};

// The window table. Its lock guards every record; never hold it while
// calling into the program.
std::recursive_mutex& WindowLock();
// The record of `hwnd` (null when there is none or it was destroyed).
WindowRecord* FindRecord(HWND hwnd);
HWND NewWindowHandle();
WindowRecord* AddRecord(std::unique_ptr<WindowRecord> record);
void RemoveRecord(HWND hwnd);
std::vector<HWND> TopLevelWindows();
HWND TopLevelOf(HWND hwnd);

// Messages to windows of this process.
LRESULT SendToWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostToWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                  std::shared_ptr<std::vector<uint8_t>> record = nullptr);
// Runs `fn` on the thread that owns `hwnd` and returns its result (0 when
// the window is gone).
LRESULT CallOnOwner(HWND hwnd, std::function<LRESULT()> fn);
// Posts `fn` to the thread that owns `hwnd` without waiting.
bool PostTaskToOwner(HWND hwnd, std::function<LRESULT()> fn);
// Delivers a message on the owner thread: the program's object, else the
// default procedure.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The default procedure of each window kind.
LRESULT DefaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Creates a window record owned by the calling thread and tells the backend.
HWND CreateWindowRecord(Kind kind, const std::string& text, DWORD style, const RECT& rect, HWND parent, int id,
                        CWnd* wnd);
void DestroyWindowTree(HWND hwnd);
// Makes a wrapper object of the right class for a control without one.
CWnd* MakeControlWrapper(Kind kind);
Kind KindFromClassName(const std::string& className, DWORD style);

bool AddTimer(HWND hwnd, UINT_PTR id, UINT periodMs, TIMERPROC proc);
bool RemoveTimer(HWND hwnd, UINT_PTR id);
void RemoveTimersOf(HWND hwnd);

// The per-process delivery of the WM_DEVICECHANGE broadcast to top-level
// windows.
void ListenForBroadcasts(HWND hwnd);
void StopListening(HWND hwnd);
// True while a broadcast has reached an endpoint and is not yet posted to
// its window.
bool BroadcastDeliveryPending();

// A message box while it is up.
struct MessageBoxState {
  uint64_t serial = 0;
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
  UINT helpId = 0;
  DWORD threadId = 0;
  int answer = 0;  // 0 while open
  void* backendData = nullptr;
};
bool ValidAnswer(UINT type, int answer);
// Shows a message box and waits for its answer; callable from any thread.
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type, UINT helpId);
void AnswerBox(const std::shared_ptr<MessageBoxState>& box, int answer);

// What shows the windows. Every call but Wait/Wake is made on the thread that
// owns the window.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  virtual void Created(HWND hwnd) {}
  virtual void Changed(HWND hwnd) {}
  virtual void Destroying(HWND hwnd) {}
  // Blocks the owner thread of `queue` (whose lock `lock` holds) until
  // `ready()` or the clock reaches `deadlineMs`.
  virtual void Wait(MessageQueue& queue, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                    const std::function<bool()>& ready) = 0;
  virtual void Wake(MessageQueue& queue) {}
  virtual void ShowMessageBox(const std::shared_ptr<MessageBoxState>& box) {}
  virtual void CloseMessageBox(const std::shared_ptr<MessageBoxState>& box) {}
  // Returns the chosen command of a popup menu, 0 for none.
  virtual UINT TrackPopupMenu(HMENU menu, HWND owner) = 0;
  // A pointer click on the control's widget, through the toolkit's own
  // event handling (false when the backend has no widgets).
  virtual bool ClickWidget(HWND control) { return false; }
  virtual bool SaveImage(HWND window, const std::string& path) { return false; }
  // A popup menu that is up: its picture (when `imagePath` is given), then
  // item `index` (none when negative) chosen with the keyboard. Called from
  // any thread; false when no menu is up.
  virtual bool ChooseFromShownMenu(int index, const std::string& imagePath) { return false; }
  // The dialog base units in pixels: the average character width and the
  // line height of the controls' text (Windows' small dialog font here).
  virtual void DialogBaseUnits(int* x, int* y) {
    *x = 6;
    *y = 13;
  }
  // True when the backend has nothing left to show of what it was told.
  virtual bool Idle() { return true; }
  // The real toolkit only: the screen's window of a window or of an open
  // message box once mapped (0 before), positions inside it, and the
  // controls whose text does not fit them.
  virtual unsigned long ScreenWindow(HWND window) { return 0; }
  virtual unsigned long BoxScreenWindow(uint64_t serial) { return 0; }
  virtual unsigned long MenuScreenWindow() { return 0; }
  virtual bool WidgetCentre(HWND control, int* x, int* y) { return false; }
  virtual bool BoxButtonCentre(uint64_t serial, int answer, int* x, int* y) { return false; }
  virtual std::vector<testing::TextOverflow> Overflows(HWND window) { return {}; }
  virtual std::vector<testing::TextOverflow> BoxOverflows(uint64_t serial) { return {}; }
  virtual uint64_t OffThreadCalls() { return 0; }
  // A notification-area icon was added (NIM_ADD), changed (NIM_MODIFY) or
  // removed (NIM_DELETE); called on the thread that asked.
  virtual void NotifyIcon(DWORD message, const testing::TrayIconState& icon) {}
};
Backend& CurrentBackend();
// A program's start: the real toolkit on the display, or the headless
// backend when OSTREL_UI=headless asks for it (or a test chose one). False,
// with the reason on stderr, when there is no display to show windows on.
bool StartProgramBackend(const char* program);
// Tells the backend of a change of `hwnd`'s record (on its owner thread).
void NotifyChanged(HWND hwnd);

}  // namespace ostrel::ui
