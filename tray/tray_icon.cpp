/*
 * Keeps one notification-area icon through Shell_NotifyIcon, with shown_ recording whether it was
 * added so SetIcon picks add, modify or delete, and hands right-button releases and left
 * double-clicks on it to the frame's tray menu.
 */
#include "tray_icon.h"

#include <cstring>

#include "main_frame.h"

namespace {

void CopyTip(NOTIFYICONDATA& data, UINT id) {
  CString tip;
  tip.LoadString(id);
  std::memset(data.szTip, 0, sizeof data.szTip);
  // The memset leaves the last byte zero, so the tip stays terminated even when the string is cut
  // short.
  std::strncpy(data.szTip, tip, sizeof data.szTip - 1);
}

}  // namespace

CTrayIcon::CTrayIcon(UINT id, CMainFrame* frame) : frame_(frame) {
  data_.cbSize = 488;
  data_.uID = id;
  CopyTip(data_, id);
}

CTrayIcon::~CTrayIcon() { SetIcon(0); }

void CTrayIcon::SetNotificationWnd(CWnd* window, UINT message) {
  data_.hWnd = window ? window->m_hWnd : nullptr;
  data_.uCallbackMessage = message;
}

BOOL CTrayIcon::SetIcon(UINT id) {
  if (id == 0) {
    if (!shown_) return TRUE;
    shown_ = false;
    data_.uFlags = 0;
    return Shell_NotifyIcon(NIM_DELETE, &data_);
  }
  CopyTip(data_, id);
  data_.hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(id) : ::LoadIconA(nullptr, MAKEINTRESOURCEA(id));
  data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  const DWORD message = shown_ ? NIM_MODIFY : NIM_ADD;
  // A failed modify keeps shown_ true, since the icon added earlier is still there.
  shown_ = Shell_NotifyIcon(message, &data_) != FALSE || shown_;
  return shown_;
}

LRESULT CTrayIcon::OnTrayNotification(WPARAM id, LPARAM event) {
  if (id != data_.uID || (event != WM_RBUTTONUP && event != WM_LBUTTONDBLCLK)) return 0;
  frame_->ShowTrayMenu(event == WM_RBUTTONUP);
  return 1;
}
