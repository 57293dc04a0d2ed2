/*
 * Lists every drive letter whose type is optical. For the chosen drive, it builds a popup menu
 * with two host items plus the extensions' items, runs the chosen command, or shows the property
 * pages one after another. Handlers are created per action through m_handlers and released before
 * FreeUnused runs.
 */
#include "shell_host_dlg.h"

namespace shellhost {

BEGIN_MESSAGE_MAP(CShellHostDlg, CDialog)
  ON_BN_CLICKED(kDiscCommands, &CShellHostDlg::OnDiscCommands)
  ON_BN_CLICKED(kProperties, &CShellHostDlg::OnProperties)
END_MESSAGE_MAP()

void CShellHostDlg::DoDataExchange(CDataExchange* dx) { DDX_Control(dx, kDriveList, m_drives); }

BOOL CShellHostDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // As the file manager lists them: every letter whose drive is optical.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (GetDriveTypeA(root.c_str()) == DRIVE_CDROM) m_drives.AddString(("Optical Drive (" + root.substr(0, 2) + ")").c_str());
  }
  m_drives.SetCurSel(0);
  const bool any = m_drives.GetCount() > 0;
  GetDlgItem(kDiscCommands)->EnableWindow(any);
  GetDlgItem(kProperties)->EnableWindow(any);
  SetDlgItemText(kStatus, any ? "" : "No optical drive.");
  return TRUE;
}

std::string CShellHostDlg::ChosenDrive() const {
  const int chosen = m_drives.GetCurSel();
  if (chosen < 0) return "";
  CString text;
  m_drives.GetLBText(chosen, text);
  const std::string item = static_cast<const char*>(text);
  const size_t open = item.rfind('(');
  // "Optical Drive (E:)" gives the two characters after the last '(' plus a backslash, "E:\\"; an
  // item without '(' gives "".
  return open == std::string::npos ? "" : item.substr(open + 1, 2) + "\\";
}

void CShellHostDlg::OnDiscCommands() {
  const std::string drive = ChosenDrive();
  if (drive.empty()) return;
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, kOpenItem, "Open");
  AppendMenuA(menu, MF_STRING, kPropertiesItem, "Properties");
  // Extension items go in at position 1, between Open and Properties.
  auto parts = m_handlers.AddMenuItems(menu, 1, drive, CMF_NORMAL | CMF_EXPLORE);
  // TPM_RETURNCMD makes the call return the chosen id, or 0 when the menu is dismissed.
  const UINT chosen = static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, m_hWnd, nullptr));
  DestroyMenu(menu);
  if (chosen >= kFirstExtensionId && chosen <= kLastExtensionId) {
    const HRESULT hr = m_handlers.InvokeAndRelease(parts, chosen, m_hWnd);
    SetDlgItemText(kStatus, hr == S_OK ? "Started." : "The program could not be started.");
  } else {
    // Id 0 lies in no part's range, so this only releases the handlers.
    m_handlers.InvokeAndRelease(parts, 0, m_hWnd);
    if (chosen == kPropertiesItem) ShowProperties(drive);
  }
  // Every handler is released by now, so DllCanUnloadNow can allow unloading.
  m_handlers.FreeUnused();
}

void CShellHostDlg::OnProperties() {
  const std::string drive = ChosenDrive();
  if (!drive.empty()) ShowProperties(drive);
  m_handlers.FreeUnused();
}

void CShellHostDlg::ShowProperties(const std::string& drive) {
  // One page at a time stands for the sheet's tabs.
  for (HPROPSHEETPAGE page : m_handlers.Pages(drive)) ostrel::com::RunPropertyPage(page, m_hWnd);
}

}  // namespace shellhost
