// The application object, the program's entry and the resource handle.
#pragma once

#include <string>

#include "ostrel/ui/cwnd.h"

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(LPCTSTR appName = nullptr);
  ~CWinApp() override;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance();
  // The message loop of the interface thread, until WM_QUIT.
  virtual int Run();

  // Makes the class library keep the program's settings under
  // "Software\<key>\<application>". Recorded in m_pszRegistryKey.
  void SetRegistryKey(LPCTSTR key);
  void SetRegistryKey(UINT stringId);
  HICON LoadIcon(UINT id) const;
  HICON LoadStandardIcon(LPCTSTR name) const;
  void Enable3dControls() {}
  void Enable3dControlsStatic() {}
  afx_msg void OnHelp();

  CWnd* m_pMainWnd = nullptr;
  HINSTANCE m_hInstance = nullptr;
  LPCTSTR m_lpCmdLine = "";   // the arguments after the program's path
  LPCTSTR m_pszAppName = "";  // title of message boxes
  LPCTSTR m_pszRegistryKey = nullptr;
  LPCTSTR m_pszProfileName = nullptr;
  LPCTSTR m_pszHelpFilePath = nullptr;
  int m_nCmdShow = SW_SHOWNORMAL;
  int m_msgCur = 0;

 private:
  std::string appName_, cmdLine_, registryKey_, profileName_;

  DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
// The module that strings, dialogs and menus come from: a language library
// once one was made the resource handle, else the program's own resources.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE resources);
BOOL AfxEnableControlContainer();
BOOL AfxInitRichEdit() ;
// Message boxes with the application's title as caption; callable from any
// thread.
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT stringId, UINT type = MB_OK, UINT helpId = static_cast<UINT>(-1));
// The class library's program entry: the application object's InitInstance,
// then Run when it returned TRUE, then ExitInstance (also after FALSE).
int AfxWinMain(int argc, char** argv);

namespace ostrel::ui {
// A string from the resource handle, else from the program's own resources.
bool LoadResourceString(UINT id, std::string* text);
// A resource blob ("DIALOG", "MENU") from the resource handle, else the
// program's own resources.
bool LoadResourceText(const char* type, UINT id, std::string* text);
}  // namespace ostrel::ui
