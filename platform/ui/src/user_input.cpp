/*
 * Performs user actions on windows by sending the messages a control and its parent would get.
 * Button, combo and edit changes are made with messages to the control, then reported to the
 * parent as WM_COMMAND notifications through NotifyParent. Window records are read under the
 * window lock, which is released before any message is sent. Dialog keys and the close box go
 * through IDOK, IDCANCEL or WM_SYSCOMMAND and respect disabled buttons and a greyed Close.
 * UserCanReach decides whether a window could take input at all.
 */
#include <algorithm>

#include "ostrel/ui/win_api.h"
#include "ui_input.h"

namespace ostrel::ui {

// Walks back to the nearest child with WS_GROUP, or to the first child, then forward to the next
// WS_GROUP. In dialog 104, clicking 1032 gives 1031, 1032, 1026 and 1033. A window with no parent,
// or one not among its parent's children, is its own group.
std::vector<HWND> GroupOf(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  WindowRecord* parent = rec ? FindRecord(rec->parent) : nullptr;
  if (!parent) return {hwnd};
  const auto& c = parent->children;
  auto at = std::find(c.begin(), c.end(), hwnd);
  if (at == c.end()) return {hwnd};
  auto first = at;
  while (first != c.begin()) {
    WindowRecord* r = FindRecord(*first);
    if (r && (r->style & WS_GROUP)) break;
    --first;
  }
  std::vector<HWND> group{*first};
  for (auto it = first + 1; it != c.end(); ++it) {
    WindowRecord* r = FindRecord(*it);
    if (r && (r->style & WS_GROUP)) break;
    group.push_back(*it);
  }
  return group;
}

void NotifyParent(HWND control, UINT code) {
  HWND parent;
  int id;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(control);
    if (!rec) return;
    parent = rec->parent;
    id = rec->id;
  }
  // The notification carries the control's id and code in wParam and its handle in lParam.
  SendToWindow(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
}

void ClickButton(HWND hwnd) {
  DWORD type;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec || rec->kind != Kind::Button) return;
    type = rec->style & BS_TYPEMASK;
  }
  if (type == BS_AUTOCHECKBOX) {
    SendToWindow(hwnd, BM_SETCHECK, SendToWindow(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  } else if (type == BS_AUTO3STATE) {
    // A three-state box cycles unchecked, checked, indeterminate and back.
    SendToWindow(hwnd, BM_SETCHECK, (SendToWindow(hwnd, BM_GETCHECK, 0, 0) + 1) % 3, 0);
  } else if (type == BS_AUTORADIOBUTTON) {
    for (HWND other : GroupOf(hwnd)) {
      WindowRecord* r = FindRecord(other);
      if (!r || r->kind != Kind::Button) continue;
      DWORD t = r->style & BS_TYPEMASK;
      // Check boxes inside a radio group are left alone.
      if (t != BS_AUTORADIOBUTTON && t != BS_RADIOBUTTON) continue;
      SendToWindow(other, BM_SETCHECK, other == hwnd ? BST_CHECKED : BST_UNCHECKED, 0);
    }
  }
  // Sent for every button type, push buttons included.
  NotifyParent(hwnd, BN_CLICKED);
}

void SelectComboItem(HWND hwnd, int index) {
  SendToWindow(hwnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  NotifyParent(hwnd, CBN_SELCHANGE);
  NotifyParent(hwnd, CBN_SELENDOK);
}

void TypeIntoEdit(HWND hwnd, const std::string& text) {
  size_t limit = static_cast<size_t>(SendToWindow(hwnd, EM_GETLIMITTEXT, 0, 0));
  // Replaces the whole text rather than appending to it: with a limit of 5, "abcdefg" becomes
  // "abcde".
  std::string typed = text.substr(0, std::min(text.size(), limit));  // the field takes no more
  SendToWindow(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
  NotifyParent(hwnd, EN_UPDATE);
  NotifyParent(hwnd, EN_CHANGE);
}

void DialogEnterKey(HWND dialog) {
  HWND defButton = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(dialog);
    if (!rec) return;
    for (HWND c : rec->children) {
      WindowRecord* r = FindRecord(c);
      // The first default push button in tab order wins.
      if (r && r->kind == Kind::Button && (r->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
        defButton = c;
        break;
      }
    }
  }
  if (!defButton) {
    HWND ok = GetDlgItem(dialog, IDOK);
    if (ok && !IsWindowEnabled(ok)) return;
    // Without an OK control, IDOK is still sent, with a null lParam.
    SendToWindow(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    return;
  }
  if (!IsWindowEnabled(defButton) || !IsWindowVisible(defButton)) return;  // the dialog only beeps
  NotifyParent(defButton, BN_CLICKED);
}

void DialogCancelKey(HWND dialog) {
  HWND cancel = GetDlgItem(dialog, IDCANCEL);
  if (cancel && !IsWindowEnabled(cancel)) return;  // the dialog only beeps
  // A missing Cancel still sends IDCANCEL, with a null lParam.
  SendToWindow(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
}

void CloseBoxPressed(HWND window) {
  // A greyed Close in the system menu greys the close box too.
  const UINT state = GetMenuState(GetSystemMenu(window, FALSE), SC_CLOSE, MF_BYCOMMAND);
  // A result of -1 means there is no Close item, which counts as enabled.
  if (state != static_cast<UINT>(-1) && (state & (MF_GRAYED | MF_DISABLED))) return;
  SendToWindow(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void SystemMenuKey(HWND window) {
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(window);
    if (!rec || !(rec->style & WS_SYSMENU)) return;
  }
  const UINT command = static_cast<UINT>(
      TrackPopupMenu(GetSystemMenu(window, FALSE), TPM_RETURNCMD, 0, 0, 0, window, nullptr));
  if (command) SendToWindow(window, WM_SYSCOMMAND, command, 0);
}

bool UserCanReach(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  if (!rec) return false;
  // Climbs parents only while the style has WS_CHILD, so it stops at the top-level window and
  // never checks an owner. Every window on the way must be enabled and visible, and the top-level
  // one must not wait behind a modal.
  for (WindowRecord* r = rec; r; r = (r->style & WS_CHILD) ? FindRecord(r->parent) : nullptr) {
    if (!r->enabled || !r->visible) return false;
    if (!(r->style & WS_CHILD) && r->modalBlockers > 0) return false;
  }
  return true;
}

}  // namespace ostrel::ui
