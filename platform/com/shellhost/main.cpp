// shellhost: a small stand-in for the file manager, for the suite's shell
// extension: it lists the optical drives, shows a drive's context menu with
// the items of the registered extensions and runs the chosen command, and
// shows the drive's property pages. The class library's entry runs this
// object.
#include "shell_host_dlg.h"

class CShellHostApp : public CWinApp {
 public:
  CShellHostApp() : CWinApp("shellhost") {}
  BOOL InitInstance() override {
    ostrel::RegisterBuiltinResources(kShellHostCatalog);
    shellhost::CShellHostDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
  }
};

CShellHostApp theApp;
