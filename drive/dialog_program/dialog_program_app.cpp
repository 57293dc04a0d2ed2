/*
 * Runs a single-dialog program. InitInstance registers the built-in resources, loads the language
 * catalog chosen by the system language and makes it the resource handle, sets the help path and
 * runs the dialog modally. It then returns FALSE, so the application ends when the dialog closes.
 * ExitInstance restores the default resource handle before it frees the catalog.
 */
#include "dialog_program_app.h"

BEGIN_MESSAGE_MAP(CDialogProgramApp, CWinApp)
  ON_COMMAND(IDHELP, &CDialogProgramApp::OnHelp)
  ON_COMMAND(ID_HELP, &CDialogProgramApp::OnHelp)
END_MESSAGE_MAP()

CDialogProgramApp::CDialogProgramApp(const Setup& setup) : CWinApp(setup.Name), m_setup(setup) {}

BOOL CDialogProgramApp::InitInstance() {
  ostrel::RegisterBuiltinResources(m_setup.Catalog);
  if (m_setup.CommonControls) InitCommonControls();
  AfxEnableControlContainer();

  const LanguageChoice language = LanguageFor(GetSystemDefaultLangID());
  const std::string folder = ProgramFolder();
  m_languageLibrary = LoadLanguageCatalog(language, folder);
  if (m_languageLibrary) AfxSetResourceHandle(m_languageLibrary);
  m_helpFile = language.HelpFile;
  m_helpPath = folder + m_helpFile;
  // m_pszHelpFilePath points into m_helpPath's buffer, so m_helpPath must not change while that
  // pointer is in use.
  m_pszHelpFilePath = m_helpPath.c_str();

  if (m_setup.RegistryKey) SetRegistryKey(m_setup.RegistryKey);

  std::unique_ptr<CDialog> dialog = MakeDialog(m_lpCmdLine ? m_lpCmdLine : "");
  m_pMainWnd = dialog.get();
  dialog->DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}

int CDialogProgramApp::ExitInstance() {
  if (m_languageLibrary) {
    AfxSetResourceHandle(nullptr);
    FreeLibrary(m_languageLibrary);
    m_languageLibrary = nullptr;
  }
  return CWinApp::ExitInstance();
}

void CDialogProgramApp::OnHelp() { ::HtmlHelpA(nullptr, m_helpPath.c_str(), HH_DISPLAY_TOPIC, 0); }
