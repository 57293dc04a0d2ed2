// Frame windows and the status bar.
#pragma once

#include <vector>

#include "ostrel/ui/cmenu.h"

class CFrameWnd : public CWnd {
 public:
  // Creates the frame with the title of string `id` (up to its first "\n")
  // and the menu of resource `id`; sends WM_CREATE. Hidden until shown
  // unless `style` has WS_VISIBLE.
  virtual BOOL LoadFrame(UINT id, DWORD style = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, CWnd* parent = nullptr,
                         void* context = nullptr);
  BOOL OnCmdMsg(UINT id, int code, CCmdUI* cmdUI) override;
  void ActivateFrame(int command = -1) { ShowWindow(command == -1 ? SW_SHOW : command); }

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  DECLARE_MESSAGE_MAP()
};

class CStatusBar : public CWnd {
 public:
  BOOL Create(CWnd* parent, DWORD style = WS_CHILD | WS_VISIBLE, UINT id = 0xE801);
  BOOL SetIndicators(const UINT* ids, int count);
  BOOL SetPaneText(int index, LPCTSTR text, BOOL update = TRUE);
  CString GetPaneText(int index) const;

 private:
  std::vector<CString> panes_;
};
