/*
 * Records which choice ended the eject prompt: each button handler stores its Answer in m_result
 * before ending the dialog, so Result() tells close, eject and cancel apart.
 */
#include "get_info_dlg.h"

BEGIN_MESSAGE_MAP(CGetInfo, CDialog)
  ON_BN_CLICKED(IDC_CLOSE_DISC, &CGetInfo::OnCloseDisc)
  ON_BN_CLICKED(IDC_EJECT_DISC, &CGetInfo::OnEjectDisc)
  ON_BN_CLICKED(IDC_CANCEL_CHOICE, &CGetInfo::OnCancelChoice)
END_MESSAGE_MAP()

CGetInfo::CGetInfo(CWnd* parent) : CDialog(107, parent) { m_prompt.LoadString(209); }

void CGetInfo::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Text(dx, IDC_PROMPT, m_prompt);
}

void CGetInfo::OnCloseDisc() {
  m_result = kClose;
  // Close and eject both end with IDOK, so only Result() tells them apart.
  EndDialog(IDOK);
}

void CGetInfo::OnEjectDisc() {
  m_result = kEject;
  EndDialog(IDOK);
}

void CGetInfo::OnCancelChoice() {
  m_result = kCancel;
  EndDialog(IDCANCEL);
}

void CGetInfo::OnCancel() {
  m_result = kCancel;
  CDialog::OnCancel();
}
