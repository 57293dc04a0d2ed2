// CWnd and the standard controls.
#pragma once

#include "ostrel/ui/cstring.h"
#include "ostrel/ui/msgmap.h"
#include "ostrel/ui/win_api.h"

// A CWnd object wraps one window through its handle m_hWnd. Messages enter at WindowProc and are
// looked up in the class's message maps by OnWndMsg; the afx_msg handlers are what message-map
// entries call. Attach and Detach join and part an object and a window without creating or
// destroying the window. The control classes add methods but no data members, so each one is a
// CWnd with calls suited to its kind of control.
class CMenu;

class CWnd : public CCmdTarget {
 public:
  // Null while no window is attached; GetSafeHwnd and the HWND conversion then return null as
  // well.
  HWND m_hWnd = nullptr;

  CWnd() = default;
  ~CWnd() override;
  // Copying is deleted because a copy would hold the same m_hWnd as the original.
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND GetSafeHwnd() const { return m_hWnd; }
  // Implicit, so a CWnd can be passed wherever the Win32 functions expect an HWND.
  operator HWND() const { return m_hWnd; }
  // The object that stands for `hwnd` (a wrapper for a control).
  static CWnd* FromHandle(HWND hwnd);

  // Creates a child control or a window of class "BUTTON", "STATIC", "EDIT",
  // "COMBOBOX", "msctls_progress32" or a plain window (any other name).
  virtual BOOL Create(LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                      UINT id, void* context = nullptr);
  BOOL CreateEx(DWORD exStyle, LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect,
                CWnd* parent, UINT id, void* param = nullptr);
  virtual BOOL DestroyWindow();

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
  void GetWindowRect(LPRECT rect) const;  // screen coordinates
  void GetClientRect(LPRECT rect) const;
  // Converts in place, from screen coordinates to coordinates relative to this window's client
  // area.
  void ScreenToClient(LPRECT rect) const;
  void ScreenToClient(LPPOINT point) const;
  void SetWindowText(LPCTSTR text);
  int GetWindowText(LPTSTR buffer, int maxCount) const;
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  CWnd* GetDlgItem(int id) const;
  int GetDlgCtrlID() const;
  void SetDlgItemText(int id, LPCTSTR text);
  int GetDlgItemText(int id, CString& text) const;
  void SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE);
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void CheckRadioButton(int firstId, int lastId, int checkId);
  int GetCheckedRadioButton(int firstId, int lastId);
  CWnd* GetParent() const;
  // Owner and parent are not told apart here: the owner is always the parent window.
  CWnd* GetOwner() const { return GetParent(); }
  HICON SetIcon(HICON icon, BOOL big);
  HICON GetIcon(BOOL big) const;
  // Stubs with fixed behavior: IsIconic always reports that the window is not minimized, and
  // Invalidate, UpdateWindow, DrawMenuBar and CenterWindow below do nothing. Code that relies on
  // them to repaint or move a window sees no effect.
  BOOL IsIconic() const { return FALSE; }
  void Invalidate(BOOL erase = TRUE) {}
  void UpdateWindow() {}
  BOOL SetForegroundWindow();
  CMenu* GetSystemMenu(BOOL revert);
  CMenu* GetMenu() const;
  BOOL SetMenu(CMenu* menu);
  void DrawMenuBar() {}
  void CenterWindow(CWnd* alternateOwner = nullptr) {}
  DWORD GetStyle() const;

  UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs, TIMERPROC proc);
  BOOL KillTimer(UINT_PTR id);
  int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);

  // Entry of every message to this window.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // Called after the window is gone; a self-owning object may delete itself.
  virtual void PostNcDestroy() {}

 protected:
  // Looks the message up in the message maps; false when nobody took it.
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Default processing of the message being handled.
  LRESULT Default();

  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnDestroy();
  afx_msg void OnClose();
  afx_msg void OnPaint();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnSysCommand(UINT id, LPARAM lParam);
  afx_msg BOOL OnDeviceChange(UINT eventType, DWORD_PTR data);
  afx_msg void OnShowWindow(BOOL show, UINT status);

 public:
  // Detaches this object from its window without destroying the window
  // (the window system calls this when the window goes away).
  HWND Detach();
  void Attach(HWND hwnd);

  // The macro ends with a protected: label, so any member declared after it in this class would
  // become protected.
  DECLARE_MESSAGE_MAP()
};

class CButton : public CWnd {
 public:
  int GetCheck() const;
  void SetCheck(int check);
  UINT GetState() const;
};

class CStatic : public CWnd {
 public:
  // Always sets the big icon through CWnd::SetIcon and returns that call's result.
  HICON SetIcon(HICON icon) { return CWnd::SetIcon(icon, TRUE); }
};

class CEdit : public CWnd {
 public:
  void LimitText(int maxChars = 0);
  // Casts the limit to int and forwards it to LimitText.
  void SetLimitText(UINT maxChars) { LimitText(static_cast<int>(maxChars)); }
  UINT GetLimitText() const;
  void SetSel(int start, int end, BOOL noScroll = FALSE);
  void ReplaceSel(LPCTSTR text, BOOL canUndo = FALSE);
  int GetLineCount() const;
  void LineScroll(int lines, int chars = 0);
  BOOL SetReadOnly(BOOL readOnly = TRUE);
};

class CComboBox : public CWnd {
 public:
  int AddString(LPCTSTR text);
  int InsertString(int index, LPCTSTR text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int select);
  int GetLBText(int index, LPTSTR buffer) const;
  void GetLBText(int index, CString& text) const;
  int GetLBTextLen(int index) const;
  int FindStringExact(int startAfter, LPCTSTR text) const;
  DWORD_PTR GetItemData(int index) const;
  int SetItemData(int index, DWORD_PTR data);
};

class CProgressCtrl : public CWnd {
 public:
  // The bounds are short, so this form covers only -32768..32767; SetRange32 takes int bounds.
  void SetRange(short low, short high);
  void SetRange32(int low, int high);
  // Reports the current bounds through the two references.
  void GetRange(int& low, int& high) const;
  int SetPos(int pos);
  int GetPos() const;
  int OffsetPos(int delta);
  int SetStep(int step);
  int StepIt();
};
