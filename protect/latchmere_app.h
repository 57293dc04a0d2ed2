// CLatchmereApp: Latchmere's application object. It picks the language
// catalog and the help file by the system's default language, runs the
// write-protect dialog modally and ends with it.
#pragma once

#include <afxwin.h>

#include <string>

#include "language_resources.h"

// The program's own English resources (built in from Latchmere.rc).
extern const char* const kLatchmereCatalog;

class CLatchmereApp : public CWinApp {
 public:
  CLatchmereApp();

  BOOL InitInstance() override;
  int ExitInstance() override;
  afx_msg void OnHelp();

  HMODULE LanguageLibrary() const { return m_languageLibrary; }
  const std::string& HelpFile() const { return m_helpFile; }

 private:
  HMODULE m_languageLibrary = nullptr;
  std::string m_helpFile;
  std::string m_helpPath;

  DECLARE_MESSAGE_MAP()
};
