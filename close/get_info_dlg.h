// CGetInfo: the eject choice (template 107) offered before a close:
// "Close Disc", "Eject Disc" or "Cancel".
#pragma once

#include <afxwin.h>

inline constexpr int IDC_PROMPT = 1009;
inline constexpr int IDC_EJECT_DISC = 1007;
inline constexpr int IDC_CANCEL_CHOICE = 1008;
inline constexpr int IDC_CLOSE_DISC = 1029;

class CGetInfo : public CDialog {
 public:
  enum Answer { kClose = 1, kEject = 2, kCancel = 3 };

  explicit CGetInfo(CWnd* parent = nullptr);
  int Result() const { return m_result; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnCancel() override;  // Escape is the cancel path as well
  afx_msg void OnCloseDisc();
  afx_msg void OnEjectDisc();
  afx_msg void OnCancelChoice();

 private:
  CString m_prompt;
  int m_result = kCancel;

  DECLARE_MESSAGE_MAP()
};
