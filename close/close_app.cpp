/*
 * Sets up and tears down the application: registers built-in resources, uses a language catalog
 * for resources when one loads, and creates the modeless close dialog as the main window.
 */
#include "close_app.h"

#include "close_dlg.h"

CCloseApp::CCloseApp() : CWinApp("Close") {}

BOOL CCloseApp::InitInstance() {
  ostrel::RegisterBuiltinResources(kCloseCatalog);
  AfxEnableControlContainer();
  SetRegistryKey("Vevid UR/OZA/RU");

  m_languageLibrary = LoadLanguageCatalog(LanguageFor(GetSystemDefaultLangID()), ProgramFolder());
  if (m_languageLibrary) AfxSetResourceHandle(m_languageLibrary);

  m_dialog = new CCloseDlg(m_lpCmdLine ? m_lpCmdLine : "");
  m_pMainWnd = m_dialog;
  m_dialog->Create(IDD_CLOSE);
  return TRUE;
}

int CCloseApp::ExitInstance() {
  delete m_dialog;
  m_dialog = nullptr;
  if (m_languageLibrary) {
    // The resource handle is cleared before the library is freed, so no later resource load
    // reaches the unloaded module.
    AfxSetResourceHandle(nullptr);
    FreeLibrary(m_languageLibrary);
    m_languageLibrary = nullptr;
  }
  return CWinApp::ExitInstance();
}
