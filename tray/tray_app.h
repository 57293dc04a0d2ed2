// CTrayApp: Tray's application object. One instance per user session: a
// second one ends at once. It picks the language catalog by the system's
// default language and builds the hidden frame.
#pragma once

#include <afxwin.h>

#include "language_resources.h"
#include "prompt/tray_instance.h"

// The program's own English resources (built in from Tray.rc).
extern const char* const kTrayCatalog;

// Overlapped window, title from the document.
inline constexpr DWORD kTrayFrameStyle = 0xCF8000;

class CMainFrame;

class CTrayApp : public CWinApp {
 public:
  CTrayApp();

  BOOL InitInstance() override;
  int ExitInstance() override;

  HMODULE LanguageLibrary() const { return m_languageLibrary; }
  CMainFrame* Frame() const { return m_frame; }

 private:
  HMODULE m_languageLibrary = nullptr;
  HANDLE m_instanceMutex = nullptr;
  CMainFrame* m_frame = nullptr;
};
