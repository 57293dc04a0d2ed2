#include "close_app.h"

#include "close_dlg.h"

namespace {

struct CatalogRow {
  LANGID Language;
  const char* Library;
};

constexpr CatalogRow kCatalogs[] = {
    {1028, "TCRes.dll"}, {1031, "GeRes.dll"}, {1036, "FrRes.dll"}, {1040, "ItRes.dll"},
    {1041, "JaRes.dll"}, {1042, "KoRes.dll"}, {1043, "DuRes.dll"}, {1049, "RuRes.dll"},
    {2052, "SCRes.dll"}, {2070, "PoRes.dll"}, {3082, "SpRes.dll"},
};

}  // namespace

const char* CatalogFor(LANGID language) {
  for (const auto& row : kCatalogs)
    if (row.Language == language) return row.Library;
  return nullptr;
}

std::string ProgramFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

CCloseApp::CCloseApp() : CWinApp("Close") {}

BOOL CCloseApp::InitInstance() {
  ostrel::RegisterBuiltinResources(kCloseCatalog);
  AfxEnableControlContainer();
  SetRegistryKey("Vevid UR/OZA/RU");

  // The catalog is loaded by its full path from the program's folder: a file
  // of that name elsewhere on a search path is never taken.
  const char* library = CatalogFor(GetSystemDefaultLangID());
  const std::string folder = ProgramFolder();
  if (library != nullptr && !folder.empty()) m_languageLibrary = LoadLibraryA((folder + library).c_str());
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
    AfxSetResourceHandle(nullptr);
    FreeLibrary(m_languageLibrary);
    m_languageLibrary = nullptr;
  }
  return CWinApp::ExitInstance();
}
