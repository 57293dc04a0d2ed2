/*
 * Holds the single application object and the process-wide resource handle, and drives program
 * startup. AfxWinMain fills in the argument tail, the instance handle and, if it is empty, the
 * application name; it then starts the backend and calls InitInstance, after which Run pumps
 * messages until quit and returns ExitInstance's result. g_resources, guarded by g_resourceMu,
 * selects a language library: string and text lookups try it first and fall back to the program's
 * own resources.
 */
#include "ostrel/ui/cwinapp.h"

#include <libgen.h>

#include <cstring>

#include "ostrel/ui/cmenu.h"
#include "ui_core.h"

using namespace ostrel::ui;

namespace {
// Set by each CWinApp constructor. The destructor clears it only if it still points to that
// object.
CWinApp* g_app = nullptr;
// Null stands for the program itself.
HINSTANCE g_resources = nullptr;
std::mutex g_resourceMu;

// The arguments of a Windows command line: what follows the program's path.
std::string ArgumentTail(const char* commandLine) {
  // For example, "\"C:\Prog Files\x.exe\"  -a b" skips the quoted path and the blanks after it,
  // leaving "-a b". An unquoted path ends at the first blank or tab.
  const char* p = commandLine ? commandLine : "";
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') ++p;
    // With an unclosed quote the whole line is consumed, so the tail is empty.
    if (*p) ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}
}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR appName) {
  g_app = this;
  if (appName) {
    appName_ = appName;
    // The public pointer refers to the member string, so it stays valid as long as the object
    // does.
    m_pszAppName = appName_.c_str();
  }
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

// Returns the quit code that Run stored in m_msgCur.
int CWinApp::ExitInstance() { return m_msgCur; }

int CWinApp::Run() {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> g(q->mu);
    // loopDepth counts the message loops running on this queue; it is raised for the time this
    // loop pumps.
    ++q->loopDepth;
  }
  // The loop ends once PumpOne sets quit.
  bool quit = false;
  while (!quit) PumpOne(true, nullptr, &quit, false);
  {
    std::lock_guard<std::mutex> g(q->mu);
    --q->loopDepth;
    // The quit code is copied while the lock is held, before ExitInstance reads it.
    m_msgCur = q->quitCode;
  }
  return ExitInstance();
}

void CWinApp::SetRegistryKey(LPCTSTR key) {
  registryKey_ = key ? key : "";
  m_pszRegistryKey = registryKey_.c_str();
  // The public pointers refer to member strings, so they stay valid until the next call.
  profileName_ = appName_;
  m_pszProfileName = profileName_.c_str();
}

void CWinApp::SetRegistryKey(UINT stringId) {
  CString key;
  // If the load fails, the key stays empty and the registry key is set to "".
  key.LoadString(stringId);
  SetRegistryKey(key);
}

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id)); }
HICON CWinApp::LoadStandardIcon(LPCTSTR name) const { return ::LoadIconA(nullptr, name); }

void CWinApp::OnHelp() {
  if (m_pszHelpFilePath) ::HtmlHelpA(nullptr, m_pszHelpFilePath, HH_DISPLAY_TOPIC, 0);
}

CWinApp* AfxGetApp() { return g_app; }
CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }
HINSTANCE AfxGetInstanceHandle() { return GetModuleHandleA(nullptr); }

HINSTANCE AfxGetResourceHandle() {
  std::lock_guard<std::mutex> g(g_resourceMu);
  return g_resources ? g_resources : GetModuleHandleA(nullptr);
}

void AfxSetResourceHandle(HINSTANCE resources) {
  std::lock_guard<std::mutex> g(g_resourceMu);
  // Storing the program's own handle as null makes null the only form of "the program", so the
  // lookups below skip a redundant first attempt.
  g_resources = resources == GetModuleHandleA(nullptr) ? nullptr : resources;
}

BOOL AfxEnableControlContainer() { return TRUE; }
BOOL AfxInitRichEdit() { return TRUE; }

int AfxMessageBox(LPCTSTR text, UINT type, UINT helpId) {
  CWnd* main = AfxGetMainWnd();
  const char* caption = g_app ? g_app->m_pszAppName : "";
  return ostrel::ui::ShowMessageBox(main ? main->m_hWnd : nullptr, text ? text : "", caption, type, helpId);
}

int AfxMessageBox(UINT stringId, UINT type, UINT helpId) {
  CString text;
  text.LoadString(stringId);
  // A help id of -1 means "use the string id as the help id".
  return AfxMessageBox(text, type, helpId == static_cast<UINT>(-1) ? stringId : helpId);
}

namespace ostrel::ui {

bool LoadResourceString(UINT id, std::string* text) {
  HINSTANCE resources;
  {
    std::lock_guard<std::mutex> g(g_resourceMu);
    // The handle is copied under the lock, and the search then runs without holding it.
    resources = g_resources;
  }
  // A language library that lacks a string leaves the program's English one.
  if (resources && FindResourceString(resources, id, text)) return true;
  return FindResourceString(nullptr, id, text);
}

bool LoadResourceText(const char* type, UINT id, std::string* text) {
  HINSTANCE resources;
  {
    std::lock_guard<std::mutex> g(g_resourceMu);
    resources = g_resources;
  }
  if (resources && FindResourceText(resources, type, id, text)) return true;
  return FindResourceText(nullptr, type, id, text);
}

}  // namespace ostrel::ui

int AfxWinMain(int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  if (!app) return -1;
  // These are static because the app keeps raw pointers into them after this function returns.
  static std::string cmdLine, appName;
  cmdLine = ArgumentTail(GetCommandLineA());
  app->m_lpCmdLine = cmdLine.c_str();
  app->m_hInstance = GetModuleHandleA(nullptr);
  // An empty name is replaced by the title string, or failing that by the executable's file name
  // without its extension.
  if (!*app->m_pszAppName) {
    std::string title;
    if (LoadResourceString(AFX_IDS_APP_TITLE, &title)) {
      appName = title;
    } else {
      char path[MAX_PATH];
      DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
      std::string p(path, n);
      size_t slash = p.find_last_of("/\\");
      // For example, "/opt/x/Writer.exe" becomes "Writer.exe", then "Writer".
      appName = p.substr(slash == std::string::npos ? 0 : slash + 1);
      size_t dot = appName.rfind('.');
      // The dot > 0 test keeps a name that starts with a dot, such as ".hidden", whole.
      if (dot != std::string::npos && dot > 0) appName.resize(dot);
    }
    app->m_pszAppName = appName.c_str();
  }
  // If the backend fails to start, the program returns 2 without calling InitInstance.
  if (!ostrel::ui::StartProgramBackend(app->m_pszAppName)) return 2;
  if (!app->InitInstance()) {
    // When InitInstance fails, any main window it created is destroyed before ExitInstance
    // supplies the exit code.
    if (app->m_pMainWnd && app->m_pMainWnd->m_hWnd) app->m_pMainWnd->DestroyWindow();
    return app->ExitInstance();
  }
  return app->Run();
}
