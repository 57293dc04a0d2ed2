// The Win32 window functions over the window table.
#include <atomic>
#include <cstring>

#include "ostrel/ui/cwinapp.h"
#include "ostrel/ui/win_api.h"
#include "ui_core.h"

using namespace ostrel::ui;

// The send is synchronous through SendToWindow, and the result is whatever the window's handler
// returns.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendToWindow(window, message, wParam, lParam);
}

BOOL OstrelPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // HWND_BROADCAST goes to the platform's PostMessageA. Any other handle is queued to that
  // window's own queue by PostToWindow.
  if (window == HWND_BROADCAST) return PostMessageA(window, message, wParam, lParam);
  return PostToWindow(window, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  // The quit state is set only on the calling thread's queue, under its mutex. Wake is called
  // after the lock is released so that a waiting pump sees quitPending.
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->quitPending = true;
    q->quitCode = exitCode;
  }
  q->Wake();
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  // Messages are dispatched as they are taken; this returns only for WM_QUIT.
  bool quit = false;
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> g(q->mu);
    // loopDepth counts the message loops running on this queue. It is raised before pumping and
    // lowered under the same mutex once the quit is seen. The window and filter arguments are not
    // used.
    ++q->loopDepth;
  }
  while (!quit) PumpOne(true, nullptr, &quit, false);
  std::lock_guard<std::mutex> g(q->mu);
  --q->loopDepth;
  // wParam carries the code given to PostQuitMessage. Returning FALSE ends the caller's loop, as
  // Win32 does on WM_QUIT.
  if (msg) *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, 0, {0, 0}};
  return FALSE;
}

// FindRecord reports a record marked destroyed as absent, so a window stops counting here as soon
// as its destruction is marked.
BOOL IsWindow(HWND window) { return FindRecord(window) ? TRUE : FALSE; }

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(dialog);
  if (!rec) return nullptr;
  // Only direct children are searched, in the order they were linked, and the first matching id
  // wins.
  for (HWND c : rec->children) {
    WindowRecord* r = FindRecord(c);
    if (r && r->id == id) return c;
  }
  return nullptr;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  // When no item has the id, 0 is returned and nothing is sent.
  return item ? SendToWindow(item, message, wParam, lParam) : 0;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  // The lambda runs on the window's owner thread. The record changes under the window lock, which
  // is released before the backend is notified and WM_ENABLE is dispatched, so handlers may call
  // back in.
  return static_cast<BOOL>(CallOnOwner(window, [=]() -> LRESULT {
    bool wasDisabled;
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(window);
      if (!rec) return 0;
      wasDisabled = !rec->enabled;
      rec->enabled = enable != FALSE;
      if (enable) rec->style &= ~WS_DISABLED; else rec->style |= WS_DISABLED;
    }
    NotifyChanged(window);
    // This fires only on a real change. For example, disabling an enabled window gives wasDisabled
    // false and enable false; these are equal, so WM_ENABLE is dispatched.
    if (wasDisabled == (enable != FALSE)) Dispatch(window, WM_ENABLE, enable, 0);
    // As in Win32, the result is nonzero when the window was disabled before the call.
    return wasDisabled;
  }));
}

BOOL IsWindowEnabled(HWND window) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(window);
  return rec && rec->enabled;
}

BOOL ShowWindow(HWND window, int command) {
  return static_cast<BOOL>(CallOnOwner(window, [=]() -> LRESULT {
    // Every command other than SW_HIDE shows the window, and the previous visibility is returned.
    bool was, now = command != SW_HIDE;
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(window);
      if (!rec) return 0;
      was = rec->visible;
      rec->visible = now;
      if (now) rec->style |= WS_VISIBLE; else rec->style &= ~WS_VISIBLE;
    }
    // WM_SHOWWINDOW and the backend notice are skipped when the visibility does not change.
    if (was != now) {
      Dispatch(window, WM_SHOWWINDOW, now, 0);
      NotifyChanged(window);
    }
    return was;
  }));
}

BOOL IsWindowVisible(HWND window) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(window);
  return rec && rec->visible;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
  return static_cast<BOOL>(CallOnOwner(window, [=]() -> LRESULT {
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(window);
      if (!rec) return FALSE;
      // Width and height become right and bottom: MoveWindow(w, 10, 20, 100, 50) stores {10, 20,
      // 110, 70}. The repaint flag is not used, and the backend is told in every case.
      rec->rect = RECT{x, y, x + width, y + height};
    }
    NotifyChanged(window);
    return TRUE;
  }));
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
  // A null text is sent as an empty string, so the handler always gets a pointer to a string.
  return static_cast<BOOL>(SendToWindow(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")));
}

int GetWindowTextA(HWND window, LPSTR buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  // The buffer is emptied first, so a handler that copies nothing still leaves a terminated
  // string.
  buffer[0] = 0;
  return static_cast<int>(SendToWindow(window, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(buffer)));
}

namespace ostrel::ui {
void DestroyWindowNow(HWND window);
}

BOOL DestroyWindow(HWND window) {
  // FALSE comes back only for an unknown handle. Otherwise destruction runs on the owner thread
  // and TRUE is returned.
  if (!FindRecord(window)) return FALSE;
  CallOnOwner(window, [=]() -> LRESULT {
    DestroyWindowNow(window);
    return TRUE;
  });
  return TRUE;
}

namespace {
HWND g_foreground = nullptr;
}
BOOL SetForegroundWindow(HWND window) {
  g_foreground = window;
  // The handle is stored even when it names no window. GetForegroundWindow checks it with
  // IsWindow, so a stale handle reads back as null.
  return IsWindow(window);
}
HWND GetForegroundWindow() { return IsWindow(g_foreground) ? g_foreground : nullptr; }
BOOL GetCursorPos(LPPOINT point) {
  // The point is always reported as the origin.
  if (point) *point = POINT{0, 0};
  return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  // A timer needs a window or a callback, and a given window must be live.
  if (!window && !proc) return 0;
  if (window && !IsWindow(window)) return 0;
  if (!window) {
    // A windowless timer with id 0 gets a process-wide id counted up from 1. An id the caller
    // gives is kept.
    static std::atomic<UINT_PTR> nextId{1};
    if (id == 0) id = nextId++;
  }
  // A windowed timer returns the caller's id, or 1 when the caller passed 0. A windowless one
  // returns its own id. 0 means AddTimer failed.
  return AddTimer(window, id, elapseMs, proc) ? (window ? (id ? id : 1) : id) : 0;
}

BOOL KillTimer(HWND window, UINT_PTR id) { return RemoveTimer(window, id) ? TRUE : FALSE; }

BOOL MessageBeep(UINT type) { return TRUE; }

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  // Icons are not drawn here; a handle names the icon resource.
  return reinterpret_cast<HICON>(reinterpret_cast<ULONG_PTR>(name) | 0x1000000u);
}
