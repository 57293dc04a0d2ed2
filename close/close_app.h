// CCloseApp: Close's application object. It picks the language catalog by
// the system's default language and creates the hidden progress window,
// which is the program's main window: the program ends when it is destroyed.
#pragma once

#include <afxwin.h>

#include <string>

#include "language_resources.h"

class CCloseDlg;

// The program's own English resources (built in from Close.rc).
extern const char* const kCloseCatalog;

class CCloseApp : public CWinApp {
 public:
  CCloseApp();

  BOOL InitInstance() override;
  int ExitInstance() override;

  HMODULE LanguageLibrary() const { return m_languageLibrary; }
  CCloseDlg* Dialog() const { return m_dialog; }

 private:
  HMODULE m_languageLibrary = nullptr;
  CCloseDlg* m_dialog = nullptr;
};
