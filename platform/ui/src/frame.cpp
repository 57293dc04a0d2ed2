/*
 * Builds frame windows and status bars on top of the window-record layer. LoadFrame takes its
 * title and its menu from resources that share one id. It creates the window record, attaches the
 * menu to it, and then sends WM_CREATE itself so that OnCreate can cancel creation. Commands the
 * frame does not handle go on to the application object. The status bar keeps its pane texts in
 * its own vector and mirrors only pane 0 into the window text.
 */
#include "ostrel/ui/cframe.h"

#include "ostrel/ui/cwinapp.h"
#include "ui_core.h"

using namespace ostrel::ui;

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
  ON_WM_CREATE()
END_MESSAGE_MAP()

BOOL CFrameWnd::LoadFrame(UINT id, DWORD style, CWnd* parent, void* context) {
  CString title;
  title.LoadString(id);
  // Only the text before the first newline becomes the title, so "Editor\nDoc" gives "Editor".
  int nl = title.Find('\n');
  if (nl >= 0) title = title.Left(nl);
  RECT r{0, 0, 640, 480};
  HMENU menu = ::LoadMenuA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id));
  // WS_CHILD is removed because a frame is a top-level or owned window, never a child.
  HWND hwnd = CreateWindowRecord(Kind::Frame, title.str(), style & ~WS_CHILD, r, parent ? parent->m_hWnd : nullptr, 0, this);
  if (!hwnd) {
    if (menu) ::DestroyMenu(menu);
    return FALSE;
  }
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    // The menu handle is stored on the record under the window lock, before WM_CREATE, so OnCreate
    // can already see it.
    if (WindowRecord* rec = FindRecord(hwnd)) rec->menu = menu;
  }
  CREATESTRUCTA cs{context, nullptr, menu, parent ? parent->m_hWnd : nullptr, 480, 640, 0, 0,
                   static_cast<LONG>(style), title, "Frame", 0};
  // A WM_CREATE handler that returns -1 causes the new window to be destroyed and LoadFrame to
  // fail.
  if (SendToWindow(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    ::DestroyWindow(hwnd);
    return FALSE;
  }
  return TRUE;
}

int CFrameWnd::OnCreate(LPCREATESTRUCT cs) { return 0; }

BOOL CFrameWnd::OnCmdMsg(UINT id, int code, CCmdUI* cmdUI) {
  if (CWnd::OnCmdMsg(id, code, cmdUI)) return TRUE;
  CWinApp* app = AfxGetApp();
  return app ? app->OnCmdMsg(id, code, cmdUI) : FALSE;
}

BOOL CStatusBar::Create(CWnd* parent, DWORD style, UINT id) {
  RECT r{0, 0, 0, 20};
  return CWnd::Create("msctls_statusbar32", "", style | WS_CHILD, r, parent, id);
}

BOOL CStatusBar::SetIndicators(const UINT* ids, int count) {
  // A negative count gives no panes. Separator ids keep an empty string, so indices still match
  // the ids array.
  panes_.assign(static_cast<size_t>(count > 0 ? count : 0), CString());
  for (int i = 0; i < count; ++i)
    if (ids && ids[i] != ID_SEPARATOR) panes_[static_cast<size_t>(i)].LoadString(ids[i]);
  if (!panes_.empty()) SetWindowTextA(panes_[0]);
  return TRUE;
}

BOOL CStatusBar::SetPaneText(int index, LPCTSTR text, BOOL) {
  if (index < 0 || static_cast<size_t>(index) >= panes_.size()) return FALSE;
  panes_[static_cast<size_t>(index)] = text;
  // Only pane 0 is shown through the window text. The other panes are just stored.
  if (index == 0) SetWindowTextA(text);
  return TRUE;
}

CString CStatusBar::GetPaneText(int index) const {
  return index < 0 || static_cast<size_t>(index) >= panes_.size() ? CString() : panes_[static_cast<size_t>(index)];
}
