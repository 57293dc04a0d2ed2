// CLatchmereApp: Latchmere's application object. It picks the language
// catalog and the help file by the system's default language, runs the
// write-protect dialog modally and ends with it.
#pragma once

#include <afxwin.h>

#include <string>

// The language catalog and help file of one system language.
struct LanguageChoice {
  const char* Library = nullptr;  // satellite catalog file name, null: the program's own English
  const char* HelpFile = "OstrelDiscEn.chm";
};

LanguageChoice LanguageFor(LANGID language);

// The folder of the running program, ending in a slash.
std::string ProgramFolder();

// Loads the satellite catalog of `choice` from `folder` by its full path;
// null when the language has none or the file is missing or unreadable.
HMODULE LoadLanguageCatalog(const LanguageChoice& choice, const std::string& folder);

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
