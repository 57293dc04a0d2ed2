// COstrelFormatApp: the windowed format program's application object. It
// picks the language catalog and the help file by the system's default
// language, runs the format dialog modally and ends with it.
#pragma once

#include <afxwin.h>

#include <string>

#include "language_resources.h"

// The program's own English resources (built in from OstrelFormat.rc).
extern const char* const kOstrelFormatCatalog;

inline constexpr const char kFormatRegistryKey[] = "Format CD/DVD/BD";

class COstrelFormatApp : public CWinApp {
 public:
  COstrelFormatApp();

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
