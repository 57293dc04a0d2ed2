#include "ostrel_format_app.h"

#include "ostrel_format_dlg.h"

BEGIN_MESSAGE_MAP(COstrelFormatApp, CWinApp)
  ON_COMMAND(IDHELP, &COstrelFormatApp::OnHelp)
  ON_COMMAND(ID_HELP, &COstrelFormatApp::OnHelp)
END_MESSAGE_MAP()

COstrelFormatApp::COstrelFormatApp() : CWinApp("OstrelFormat") {}

BOOL COstrelFormatApp::InitInstance() {
  ostrel::RegisterBuiltinResources(kOstrelFormatCatalog);
  InitCommonControls();
  AfxEnableControlContainer();

  const LanguageChoice language = LanguageFor(GetSystemDefaultLangID());
  const std::string folder = ProgramFolder();
  m_languageLibrary = LoadLanguageCatalog(language, folder);
  if (m_languageLibrary) AfxSetResourceHandle(m_languageLibrary);
  m_helpFile = language.HelpFile;
  m_helpPath = folder + m_helpFile;
  m_pszHelpFilePath = m_helpPath.c_str();

  SetRegistryKey(kFormatRegistryKey);

  COstrelFormatDlg dlg(m_lpCmdLine ? m_lpCmdLine : "");
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}

int COstrelFormatApp::ExitInstance() {
  if (m_languageLibrary) {
    AfxSetResourceHandle(nullptr);
    FreeLibrary(m_languageLibrary);
    m_languageLibrary = nullptr;
  }
  return CWinApp::ExitInstance();
}

void COstrelFormatApp::OnHelp() { ::HtmlHelpA(nullptr, m_helpPath.c_str(), HH_DISPLAY_TOPIC, 0); }
