// CTrayIcon: the program's icon in the notification area.
#pragma once

#include <afxwin.h>

class CMainFrame;

class CTrayIcon : public CCmdTarget {
 public:
  // The icon's id is `id`; its tip the string of that id (at most 128
  // characters). Shown once SetIcon is called.
  CTrayIcon(UINT id, CMainFrame* frame);
  ~CTrayIcon() override;
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  void SetNotificationWnd(CWnd* window, UINT message);
  // Tip from the string `id`, icon from the icon resource `id`: added when
  // there was none, changed otherwise, removed when `id` is 0.
  BOOL SetIcon(UINT id);
  // A mouse message on the icon (wParam the icon's id, lParam the message):
  // the popup menu on a right-button release, Format on a left double-click.
  virtual LRESULT OnTrayNotification(WPARAM id, LPARAM event);

  UINT Id() const { return data_.uID; }

 private:
  NOTIFYICONDATA data_{};
  CMainFrame* frame_;
  bool shown_ = false;
};
