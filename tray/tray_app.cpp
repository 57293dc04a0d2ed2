/*
 * Sets up and tears down Tray's process: InitInstance registers the built-in English resources,
 * stops when another instance already holds the named mutex, points MFC's resources at a language
 * catalog if one loads, and builds the hidden main frame; ExitInstance releases these in turn.
 */
#include "tray_app.h"

#include "main_frame.h"

CTrayApp::CTrayApp() : CWinApp("Tray") {}

BOOL CTrayApp::InitInstance() {
  ostrel::RegisterBuiltinResources(kTrayCatalog);
  // The handle stays open for the life of the process.
  m_instanceMutex = CreateMutexA(nullptr, FALSE, kTrayInstanceMutex);
  if (GetLastError() == ERROR_ALREADY_EXISTS) return FALSE;

  m_languageLibrary = LoadLanguageCatalog(LanguageFor(GetSystemDefaultLangID()), ProgramFolder());
  if (m_languageLibrary) AfxSetResourceHandle(m_languageLibrary);

  m_frame = new CMainFrame();
  if (!m_frame->LoadFrame(IDR_TRAY, kTrayFrameStyle)) {
    delete m_frame;
    m_frame = nullptr;
    return FALSE;
  }
  m_frame->ShowWindow(SW_HIDE);
  m_pMainWnd = m_frame;
  return TRUE;
}

int CTrayApp::ExitInstance() {
  delete m_frame;
  m_frame = nullptr;
  if (m_languageLibrary) {
    // Reset before FreeLibrary, so the resource handle never names an unloaded module.
    AfxSetResourceHandle(nullptr);
    FreeLibrary(m_languageLibrary);
    m_languageLibrary = nullptr;
  }
  if (m_instanceMutex) {
    CloseHandle(m_instanceMutex);
    m_instanceMutex = nullptr;
  }
  return CWinApp::ExitInstance();
}
