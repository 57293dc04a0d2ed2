#include "latchmere_app.h"

#include "latchmere_dlg.h"

BEGIN_MESSAGE_MAP(CLatchmereApp, CWinApp)
  ON_COMMAND(IDHELP, &CLatchmereApp::OnHelp)
  ON_COMMAND(ID_HELP, &CLatchmereApp::OnHelp)
END_MESSAGE_MAP()

CLatchmereApp::CLatchmereApp() : CWinApp("Latchmere") {}

BOOL CLatchmereApp::InitInstance() {
  ostrel::RegisterBuiltinResources(kLatchmereCatalog);
  AfxEnableControlContainer();

  const LanguageChoice choice = LanguageFor(GetSystemDefaultLangID());
  const std::string folder = ProgramFolder();
  m_languageLibrary = LoadLanguageCatalog(choice, folder);
  if (m_languageLibrary) AfxSetResourceHandle(m_languageLibrary);
  m_helpFile = choice.HelpFile;
  m_helpPath = folder + m_helpFile;
  m_pszHelpFilePath = m_helpPath.c_str();

  CLatchmereDlg dlg(m_lpCmdLine ? m_lpCmdLine : "");
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}

int CLatchmereApp::ExitInstance() {
  if (m_languageLibrary) {
    AfxSetResourceHandle(nullptr);
    FreeLibrary(m_languageLibrary);
    m_languageLibrary = nullptr;
  }
  return CWinApp::ExitInstance();
}

void CLatchmereApp::OnHelp() { ::HtmlHelpA(nullptr, m_helpPath.c_str(), HH_DISPLAY_TOPIC, 0); }
