#include "ostrel_format_app.h"

#include "ostrel_format_dlg.h"

namespace {

struct LanguageRow {
  LANGID Language;
  FormatLanguage Choice;
};

constexpr LanguageRow kLanguages[] = {
    {1028, {"TCRes.dll", "OstrelDiscTC.chm"}}, {1031, {"GeRes.dll", "OstrelDiscGe.chm"}},
    {1036, {"FrRes.dll", "OstrelDiscFr.chm"}}, {1040, {"ItRes.dll", "OstrelDiscIt.chm"}},
    {1041, {"JaRes.dll", "OstrelDiscJa.chm"}}, {1042, {"KoRes.dll", "OstrelDiscKo.chm"}},
    {1043, {"DuRes.dll", "OstrelDiscDu.chm"}}, {1049, {"RuRes.dll", "OstrelDiscRu.chm"}},
    {2052, {"SCRes.dll", "OstrelDiscSC.chm"}}, {2070, {"PoRes.dll", "OstrelDiscPo.chm"}},
    {3082, {"SpRes.dll", "OstrelDiscSp.chm"}},
};

}  // namespace

FormatLanguage FormatLanguageFor(LANGID language) {
  for (const auto& row : kLanguages)
    if (row.Language == language) return row.Choice;
  return FormatLanguage{};
}

std::string FormatProgramFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

HMODULE LoadFormatCatalog(const FormatLanguage& language, const std::string& folder) {
  if (language.Library == nullptr || folder.empty()) return nullptr;
  // By full path from the program's folder: a file of that name elsewhere on
  // a search path is never taken.
  return LoadLibraryA((folder + language.Library).c_str());
}

BEGIN_MESSAGE_MAP(COstrelFormatApp, CWinApp)
  ON_COMMAND(IDHELP, &COstrelFormatApp::OnHelp)
  ON_COMMAND(ID_HELP, &COstrelFormatApp::OnHelp)
END_MESSAGE_MAP()

COstrelFormatApp::COstrelFormatApp() : CWinApp("OstrelFormat") {}

BOOL COstrelFormatApp::InitInstance() {
  ostrel::RegisterBuiltinResources(kOstrelFormatCatalog);
  InitCommonControls();
  AfxEnableControlContainer();

  const FormatLanguage language = FormatLanguageFor(GetSystemDefaultLangID());
  const std::string folder = FormatProgramFolder();
  m_languageLibrary = LoadFormatCatalog(language, folder);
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
