// Creating and destroying windows.
#include <strings.h>

#include "ostrel/ui/cwinapp.h"
#include "ostrel/ui/cwnd.h"
#include "ui_core.h"

namespace ostrel::ui {

// Class names are compared without regard to case, and unknown names become Kind::Window. The
// style argument is not consulted.
Kind KindFromClassName(const std::string& className, DWORD style) {
  const char* c = className.c_str();
  if (strcasecmp(c, "BUTTON") == 0) return Kind::Button;
  if (strcasecmp(c, "STATIC") == 0) return Kind::Static;
  if (strcasecmp(c, "EDIT") == 0) return Kind::Edit;
  if (strcasecmp(c, "COMBOBOX") == 0) return Kind::ComboBox;
  if (strcasecmp(c, "msctls_progress32") == 0) return Kind::Progress;
  if (strcasecmp(c, "msctls_statusbar32") == 0) return Kind::StatusBar;
  return Kind::Window;
}

// StatusBar, Window and any other kind without a case here get a plain CWnd.
CWnd* MakeControlWrapper(Kind kind) {
  switch (kind) {
    case Kind::Button:
      return new CButton();
    case Kind::Static:
      return new CStatic();
    case Kind::Edit:
      return new CEdit();
    case Kind::ComboBox:
      return new CComboBox();
    case Kind::Progress:
      return new CProgressCtrl();
    default:
      return new CWnd();
  }
}

void NotifyChanged(HWND hwnd) { CurrentBackend().Changed(hwnd); }

HWND CreateWindowRecord(Kind kind, const std::string& text, DWORD style, const RECT& rect, HWND parent, int id,
                        CWnd* wnd) {
  auto rec = std::make_unique<WindowRecord>();
  HWND hwnd = NewWindowHandle();
  rec->hwnd = hwnd;
  rec->kind = kind;
  rec->text = text;
  rec->style = style;
  rec->rect = rect;
  rec->parent = parent;
  rec->id = id;
  // visible, enabled and readOnly are derived from the style bits; readOnly is set only for edits.
  rec->visible = (style & WS_VISIBLE) != 0;
  rec->enabled = (style & WS_DISABLED) == 0;
  rec->readOnly = kind == Kind::Edit && (style & ES_READONLY);
  rec->queue = CurrentQueue();
  // When the caller passes no CWnd, the record owns a wrapper made for its kind, and the wrapper
  // is freed with the record.
  if (!wnd) {
    rec->ownedWrapper.reset(MakeControlWrapper(kind));
    wnd = rec->ownedWrapper.get();
  }
  rec->wnd = wnd;
  wnd->m_hWnd = hwnd;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    // A child is linked into its parent's list under the lock. If the parent is not live, null is
    // returned and the unlinked record is freed.
    if (style & WS_CHILD) {
      WindowRecord* p = FindRecord(parent);
      if (!p) return nullptr;
      p->children.push_back(hwnd);
    }
    AddRecord(std::move(rec));
  }
  CurrentBackend().Created(hwnd);
  // Only top-level windows listen for broadcasts; DestroyWindowNow stops them.
  if (!(style & WS_CHILD)) ListenForBroadcasts(hwnd);
  return hwnd;
}

void DestroyWindowNow(HWND hwnd) {
  std::vector<HWND> children;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec) return;
    children = rec->children;
  }
  // WM_DESTROY reaches the window before its children are destroyed. WM_NCDESTROY comes after
  // them, once its timers, listening and backend view are gone.
  Dispatch(hwnd, WM_DESTROY, 0, 0);
  for (HWND c : children) DestroyWindowNow(c);
  RemoveTimersOf(hwnd);
  StopListening(hwnd);
  CurrentBackend().Destroying(hwnd);
  Dispatch(hwnd, WM_NCDESTROY, 0, 0);
  CWnd* wnd = nullptr;
  CWnd* wrapper = nullptr;
  bool topLevel;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    // The record is looked up again, since a handler may have destroyed the window in the
    // meantime.
    if (!rec) return;
    rec->destroyed = true;
    wnd = rec->wnd;
    wrapper = rec->ownedWrapper.get();
    topLevel = !(rec->style & WS_CHILD);
  }
  // Both the owned wrapper and a caller's CWnd lose the handle before RemoveRecord frees the
  // record.
  if (wrapper) wrapper->m_hWnd = nullptr;
  if (wnd && wnd != wrapper) wnd->m_hWnd = nullptr;
  RemoveRecord(hwnd);
  CWinApp* app = AfxGetApp();
  // The main-window pointer is cleared first. A caller's CWnd gets PostNcDestroy only after its
  // record is gone, and before the quit is posted.
  bool wasMain = topLevel && app && app->m_pMainWnd && app->m_pMainWnd == wnd;
  if (wasMain) app->m_pMainWnd = nullptr;
  if (wnd && wnd != wrapper) wnd->PostNcDestroy();
  // The end of the main window ends the program's message loop.
  if (wasMain) PostQuitMessage(0);
}

}  // namespace ostrel::ui
