// The stand-in file manager's window: the optical drives in a list, the
// drive's context menu with the extensions' items (the button, or the
// context-menu key, stands for the right click), and its property pages.
#pragma once

#include <afxwin.h>

#include "drive_handlers.h"

extern const char* const kShellHostCatalog;

namespace shellhost {

inline constexpr UINT kMainDialog = 100;
inline constexpr int kDriveList = 1000;
inline constexpr int kDiscCommands = 1001;
inline constexpr int kProperties = 1002;
inline constexpr int kStatus = 1003;
// The host's own items of the drive's menu.
inline constexpr UINT kOpenItem = 1;
inline constexpr UINT kPropertiesItem = 2;

class CShellHostDlg : public CDialog {
 public:
  CShellHostDlg() : CDialog(kMainDialog) {}

  // "E:\\" of the chosen drive; "" when there is none.
  std::string ChosenDrive() const;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnDiscCommands();
  afx_msg void OnProperties();

 private:
  void ShowProperties(const std::string& drive);

  CComboBox m_drives;
  CDriveHandlers m_handlers;

  DECLARE_MESSAGE_MAP()
};

}  // namespace shellhost
