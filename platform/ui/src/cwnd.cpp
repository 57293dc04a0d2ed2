/*
 * Implements message maps and command routing, menu-item updates through CCmdUI, the CWnd wrapper
 * over window records, and thin control classes that send messages to their own handle. Each HWND
 * has a WindowRecord, found with FindRecord while holding the recursive WindowLock. The record's
 * wnd field names the object that receives its messages, falling back to ownedWrapper when that
 * object detaches or is destroyed. WindowProc passes messages to OnWndMsg: WM_COMMAND goes through
 * OnCommand and OnCmdMsg, while other messages go to the first message-map entry for that message
 * along the chain of base maps, and anything unhandled goes to DefWindowProc. The virtual On*
 * handlers hand the message being dispatched to the default procedure through Default.
 */
#include "ostrel/ui/cwnd.h"

#include <strings.h>

#include <cstdlib>
#include <string>

#include "ostrel/ui/cdialog.h"
#include "ostrel/ui/cmenu.h"
#include "ostrel/ui/cwinapp.h"
#include "ui_core.h"

using namespace ostrel::ui;

// ---- command targets ----

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // This is the root map. Its single entry has a null pfn, which ends the entry scan, and its null
  // base-map pointer ends the chain walk.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
  // The walk starts at the most derived map and then follows each base map.
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->nMessage != message) continue;
      if (message == WM_COMMAND) {
        // A command entry matches on notification code and an inclusive id range. An entry
        // covering 100 to 105 matches id 103.
        if (e->nCode == code && id >= e->nID && id <= e->nLastID) return e;
      } else {
        // Other messages match on the message alone. The first hit wins, so a derived map
        // overrides its base.
        return e;
      }
    }
  }
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, int code, CCmdUI* cmdUI) {
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, static_cast<UINT>(code), id);
  if (!e) return FALSE;
  LRESULT result = 0;
  // The handler receives the id and code packed into wParam and the CCmdUI pointer in lParam. The
  // LRESULT it writes is discarded, and its BOOL is returned.
  return e->pfn(this, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(cmdUI), &result);
}

void CCmdUI::Enable(BOOL on) {
  // The change is recorded even when there is no menu to update.
  m_bEnableChanged = TRUE;
  if (m_hMenu) ::EnableMenuItem(m_hMenu, m_nIndex, MF_BYPOSITION | (on ? MF_ENABLED : MF_GRAYED));
}
void CCmdUI::SetCheck(int check) {
  if (m_hMenu) ::CheckMenuItem(m_hMenu, m_nIndex, MF_BYPOSITION | (check ? MF_CHECKED : MF_UNCHECKED));
}
void CCmdUI::SetText(LPCSTR text) {
  if (!m_hMenu) return;
  // The grayed, disabled, checked and default bits are passed into the ModifyMenuA flags, so
  // changing the text keeps those states.
  UINT state = ::GetMenuState(m_hMenu, m_nIndex, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
  ::ModifyMenuA(m_hMenu, m_nIndex, MF_BYPOSITION | MF_STRING | state, m_nID, text);
}

// ---- CWnd ----

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
  // Only a handle that still has a record is destroyed.
  if (m_hWnd && FindRecord(m_hWnd)) ::DestroyWindow(m_hWnd);
  // A window outliving its object must not reach it any more.
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  if (WindowRecord* rec = FindRecord(m_hWnd))
    if (rec->wnd == this) rec->wnd = rec->ownedWrapper.get();
}

CWnd* CWnd::FromHandle(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  return rec ? rec->wnd : nullptr;
}

void CWnd::Attach(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  // An unknown handle is ignored, and m_hWnd is left unchanged.
  if (!rec) return;
  rec->wnd = this;
  m_hWnd = hwnd;
}

HWND CWnd::Detach() {
  HWND hwnd = m_hWnd;
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  if (WindowRecord* rec = FindRecord(hwnd))
    if (rec->wnd == this) rec->wnd = rec->ownedWrapper.get();
  m_hWnd = nullptr;
  return hwnd;
}

BOOL CWnd::Create(LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                  void* context) {
  return CreateEx(0, className, windowName, style, rect, parent, id, context);
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id, void* param) {
  // A child window needs a parent that already has a handle.
  if ((style & WS_CHILD) && (!parent || !parent->m_hWnd)) return FALSE;
  Kind kind = KindFromClassName(className ? className : "", style);
  HWND hwnd = CreateWindowRecord(kind, windowName ? windowName : "", style, rect, parent ? parent->m_hWnd : nullptr,
                                 static_cast<int>(id), this);
  if (!hwnd) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    // The extended style is not passed to CreateWindowRecord, so it is stored on the record
    // afterwards.
    if (WindowRecord* rec = FindRecord(hwnd)) rec->exStyle = exStyle;
  }
  // CREATESTRUCTA lists its fields as cy, cx, y, x, which is why height comes before width and top
  // before left.
  CREATESTRUCTA cs{param, nullptr, nullptr, parent ? parent->m_hWnd : nullptr,
                   static_cast<int>(rect.bottom - rect.top), static_cast<int>(rect.right - rect.left),
                   static_cast<int>(rect.top), static_cast<int>(rect.left), static_cast<LONG>(style), windowName,
                   className, exStyle};
  // If the WM_CREATE handler returns -1, creation is aborted: the window is destroyed and FALSE is
  // returned.
  if (SendToWindow(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    ::DestroyWindow(hwnd);
    return FALSE;
  }
  return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

LRESULT CWnd::SendMessageA(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageA(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::OstrelPostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::OstrelPostMessage(m_hWnd, message, wParam, lParam);
}
LRESULT CWnd::SendDlgItemMessageA(int id, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::SendDlgItemMessageA(m_hWnd, id, message, wParam, lParam);
}
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}
void CWnd::MoveWindow(LPCRECT r, BOOL repaint) {
  ::MoveWindow(m_hWnd, r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
}

// Screen coordinates: the sum of the offsets of the window and its parents.
void CWnd::GetWindowRect(LPRECT rect) const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  if (!rec) {
    *rect = RECT{0, 0, 0, 0};
    return;
  }
  *rect = rec->rect;
  // Only WS_CHILD windows add their parent's offset, and the walk stops at the first parent that
  // is not a child. A child at (10,20), inside a child at (5,5), inside a top-level window at
  // (100,100), gets left 115 and top 125.
  for (WindowRecord* p = (rec->style & WS_CHILD) ? FindRecord(rec->parent) : nullptr; p;
       p = (p->style & WS_CHILD) ? FindRecord(p->parent) : nullptr) {
    rect->left += p->rect.left;
    rect->right += p->rect.left;
    rect->top += p->rect.top;
    rect->bottom += p->rect.top;
  }
}
void CWnd::GetClientRect(LPRECT rect) const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  *rect = rec ? RECT{0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top} : RECT{0, 0, 0, 0};
}
void CWnd::ScreenToClient(LPPOINT point) const {
  RECT r;
  // Because the client area has no offset, the window's screen origin is also its client origin.
  GetWindowRect(&r);
  point->x -= r.left;
  point->y -= r.top;
}
void CWnd::ScreenToClient(LPRECT rect) const {
  RECT r;
  GetWindowRect(&r);
  rect->left -= r.left;
  rect->right -= r.left;
  rect->top -= r.top;
  rect->bottom -= r.top;
}

void CWnd::SetWindowTextA(LPCTSTR text) { ::SetWindowTextA(m_hWnd, text); }
int CWnd::GetWindowTextA(LPTSTR buffer, int maxCount) const { return ::GetWindowTextA(m_hWnd, buffer, maxCount); }
void CWnd::GetWindowTextA(CString& text) const {
  // The buffer holds the length plus one for the terminator. The count actually copied decides the
  // result, so text that shrank meanwhile is not padded.
  int n = GetWindowTextLength();
  std::string buffer(static_cast<size_t>(n) + 1, '\0');
  int got = ::GetWindowTextA(m_hWnd, buffer.data(), n + 1);
  text = CString(buffer.data(), got);
}
int CWnd::GetWindowTextLength() const {
  return static_cast<int>(::SendMessageA(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
}
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
int CWnd::GetDlgCtrlID() const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  return rec ? rec->id : 0;
}
void CWnd::SetDlgItemText(int id, LPCTSTR text) { ::SetWindowTextA(::GetDlgItem(m_hWnd, id), text); }
int CWnd::GetDlgItemText(int id, CString& text) const {
  CWnd* item = GetDlgItem(id);
  if (!item) {
    text.Empty();
    return 0;
  }
  item->GetWindowTextA(text);
  return text.GetLength();
}
void CWnd::SetDlgItemInt(int id, UINT value, BOOL isSigned) {
  // In signed mode the value is reinterpreted as int, so 0xFFFFFFFF is shown as "-1".
  std::string s = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  SetDlgItemText(id, s.c_str());
}
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL isSigned) const {
  CString text;
  GetDlgItemText(id, text);
  text.Trim();
  char* end = nullptr;
  long long v = isSigned ? std::strtoll(text, &end, 10) : static_cast<long long>(std::strtoull(text, &end, 10));
  // Success requires non-empty text that was consumed entirely. " 12 " trims to "12" and succeeds;
  // "12a" fails and returns 0.
  bool ok = !text.IsEmpty() && end && *end == 0;
  if (translated) *translated = ok;
  return ok ? static_cast<UINT>(v) : 0;
}
void CWnd::CheckDlgButton(int id, UINT check) { SendDlgItemMessageA(id, BM_SETCHECK, check, 0); }
UINT CWnd::IsDlgButtonChecked(int id) const {
  return static_cast<UINT>(::SendDlgItemMessageA(m_hWnd, id, BM_GETCHECK, 0, 0));
}
void CWnd::CheckRadioButton(int firstId, int lastId, int checkId) {
  // Every id in the inclusive range is set. A checkId outside the range unchecks them all.
  for (int id = firstId; id <= lastId; ++id) CheckDlgButton(id, id == checkId ? BST_CHECKED : BST_UNCHECKED);
}
int CWnd::GetCheckedRadioButton(int firstId, int lastId) {
  for (int id = firstId; id <= lastId; ++id)
    if (IsDlgButtonChecked(id) == BST_CHECKED) return id;
  // Returns 0 when no button in the range is checked.
  return 0;
}
CWnd* CWnd::GetParent() const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  return rec ? FromHandle(rec->parent) : nullptr;
}
HICON CWnd::SetIcon(HICON icon, BOOL big) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  if (!rec) return nullptr;
  // A reference into the record, so the assignment updates it; the previous icon is returned.
  HICON& slot = big ? rec->bigIcon : rec->smallIcon;
  HICON old = slot;
  slot = icon;
  return old;
}
HICON CWnd::GetIcon(BOOL big) const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  return rec ? (big ? rec->bigIcon : rec->smallIcon) : nullptr;
}
BOOL CWnd::SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
CMenu* CWnd::GetSystemMenu(BOOL revert) { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, revert)); }
CMenu* CWnd::GetMenu() const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  return rec && rec->menu ? CMenu::FromHandle(rec->menu) : nullptr;
}
BOOL CWnd::SetMenu(CMenu* menu) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  if (!rec) return FALSE;
  // Only the menu handle is stored, not the CMenu object.
  rec->menu = menu ? menu->m_hMenu : nullptr;
  return TRUE;
}
DWORD CWnd::GetStyle() const {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(m_hWnd);
  return rec ? rec->style : 0;
}
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapseMs, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapseMs, proc); }
BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
int CWnd::MessageBoxA(LPCTSTR text, LPCTSTR caption, UINT type) {
  // A null caption defaults to the application name, or "" when there is no application.
  if (!caption) caption = AfxGetApp() ? AfxGetApp()->m_pszAppName : "";
  return ::MessageBoxA(m_hWnd, text, caption, type);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_COMMAND) {
    // A command that no map entry handles returns FALSE, so WindowProc runs the default procedure.
    if (!OnCommand(wParam, lParam)) return FALSE;
    *result = 0;
    return TRUE;
  }
  // Code and id are 0 because only WM_COMMAND entries compare them.
  const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
  if (!e) return FALSE;
  return e->pfn(this, wParam, lParam, result);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  // The low word of wParam is the command id and the high word is the notification code.
  return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefaultProc(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
  const MSG* msg = CurrentMessage();
  // Outside message dispatch there is no current message, so the result is 0.
  return msg ? DefWindowProc(msg->message, msg->wParam, msg->lParam) : 0;
}

int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
BOOL CWnd::OnDeviceChange(UINT, DWORD_PTR) { return static_cast<BOOL>(Default()); }
void CWnd::OnShowWindow(BOOL, UINT) { Default(); }

// ---- controls ----

int CButton::GetCheck() const { return static_cast<int>(::SendMessageA(m_hWnd, BM_GETCHECK, 0, 0)); }
void CButton::SetCheck(int check) { ::SendMessageA(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0); }
UINT CButton::GetState() const { return static_cast<UINT>(::SendMessageA(m_hWnd, BM_GETSTATE, 0, 0)); }

void CEdit::LimitText(int maxChars) { ::SendMessageA(m_hWnd, EM_LIMITTEXT, static_cast<WPARAM>(maxChars), 0); }
UINT CEdit::GetLimitText() const { return static_cast<UINT>(::SendMessageA(m_hWnd, EM_GETLIMITTEXT, 0, 0)); }
void CEdit::SetSel(int start, int end, BOOL) {
  ::SendMessageA(m_hWnd, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
}
void CEdit::ReplaceSel(LPCTSTR text, BOOL) { ::SendMessageA(m_hWnd, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text)); }
int CEdit::GetLineCount() const { return static_cast<int>(::SendMessageA(m_hWnd, EM_GETLINECOUNT, 0, 0)); }
// EM_LINESCROLL takes characters in wParam and lines in lParam, the reverse of this method's
// parameter order.
void CEdit::LineScroll(int lines, int chars) {
  ::SendMessageA(m_hWnd, EM_LINESCROLL, static_cast<WPARAM>(chars), static_cast<LPARAM>(lines));
}
BOOL CEdit::SetReadOnly(BOOL readOnly) {
  return static_cast<BOOL>(::SendMessageA(m_hWnd, EM_SETREADONLY, static_cast<WPARAM>(readOnly), 0));
}

int CComboBox::AddString(LPCTSTR text) {
  return static_cast<int>(::SendMessageA(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}
int CComboBox::InsertString(int index, LPCTSTR text) {
  return static_cast<int>(
      ::SendMessageA(m_hWnd, CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
}
int CComboBox::DeleteString(UINT index) { return static_cast<int>(::SendMessageA(m_hWnd, CB_DELETESTRING, index, 0)); }
void CComboBox::ResetContent() { ::SendMessageA(m_hWnd, CB_RESETCONTENT, 0, 0); }
int CComboBox::GetCount() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCOUNT, 0, 0)); }
int CComboBox::GetCurSel() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0)); }
int CComboBox::SetCurSel(int select) {
  return static_cast<int>(::SendMessageA(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(select), 0));
}
// The buffer must hold GetLBTextLen(index) + 1 characters.
int CComboBox::GetLBText(int index, LPTSTR buffer) const {
  return static_cast<int>(
      ::SendMessageA(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
}
void CComboBox::GetLBText(int index, CString& text) const {
  int n = GetLBTextLen(index);
  // A negative length, meaning an error, yields empty text.
  if (n < 0) {
    text.Empty();
    return;
  }
  std::string buffer(static_cast<size_t>(n) + 1, '\0');
  GetLBText(index, buffer.data());
  text = buffer.c_str();
}
int CComboBox::GetLBTextLen(int index) const {
  return static_cast<int>(::SendMessageA(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
}
int CComboBox::FindStringExact(int startAfter, LPCTSTR text) const {
  return static_cast<int>(
      ::SendMessageA(m_hWnd, CB_FINDSTRINGEXACT, static_cast<WPARAM>(startAfter), reinterpret_cast<LPARAM>(text)));
}
DWORD_PTR CComboBox::GetItemData(int index) const {
  return static_cast<DWORD_PTR>(::SendMessageA(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}
int CComboBox::SetItemData(int index, DWORD_PTR data) {
  return static_cast<int>(
      ::SendMessageA(m_hWnd, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
}

// The two shorts are packed into the low and high words of lParam.
void CProgressCtrl::SetRange(short low, short high) { ::SendMessageA(m_hWnd, PBM_SETRANGE, 0, MAKELPARAM(low, high)); }
void CProgressCtrl::SetRange32(int low, int high) {
  ::SendMessageA(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
}
void CProgressCtrl::GetRange(int& low, int& high) const {
  // A wParam of TRUE asks PBM_GETRANGE for the low limit, and FALSE asks for the high limit.
  low = static_cast<int>(::SendMessageA(m_hWnd, PBM_GETRANGE, TRUE, 0));
  high = static_cast<int>(::SendMessageA(m_hWnd, PBM_GETRANGE, FALSE, 0));
}
int CProgressCtrl::SetPos(int pos) { return static_cast<int>(::SendMessageA(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0)); }
int CProgressCtrl::GetPos() const { return static_cast<int>(::SendMessageA(m_hWnd, PBM_GETPOS, 0, 0)); }
int CProgressCtrl::OffsetPos(int delta) {
  return static_cast<int>(::SendMessageA(m_hWnd, PBM_DELTAPOS, static_cast<WPARAM>(delta), 0));
}
int CProgressCtrl::SetStep(int step) { return static_cast<int>(::SendMessageA(m_hWnd, PBM_SETSTEP, static_cast<WPARAM>(step), 0)); }
int CProgressCtrl::StepIt() { return static_cast<int>(::SendMessageA(m_hWnd, PBM_STEPIT, 0, 0)); }
