#include "latchmere_app.h"

#include "latchmere_dlg.h"

namespace {

struct LanguageRow {
  LANGID Language;
  LanguageChoice Choice;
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

LanguageChoice LanguageFor(LANGID language) {
  for (const auto& row : kLanguages)
    if (row.Language == language) return row.Choice;
  return LanguageChoice{};
}

std::string ProgramFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

HMODULE LoadLanguageCatalog(const LanguageChoice& choice, const std::string& folder) {
  if (choice.Library == nullptr || folder.empty()) return nullptr;
  // By full path from the install folder: a file of that name elsewhere on a
  // search path is never taken.
  return LoadLibraryA((folder + choice.Library).c_str());
}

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
