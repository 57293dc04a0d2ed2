// COstrelFormatApp: the windowed format program's application object. It
// picks the language catalog and the help file by the system's default
// language, runs the format dialog modally and ends with it.
#pragma once

#include <afxwin.h>

#include <string>

// The language catalog and help file of one system language.
struct FormatLanguage {
  const char* Library = nullptr;  // satellite catalog file name, null: the program's own English
  const char* HelpFile = "OstrelDiscEn.chm";
};

FormatLanguage FormatLanguageFor(LANGID language);

// The folder of the running program, ending in a slash.
std::string FormatProgramFolder();

// Loads the satellite catalog of `language` from `folder` by its full path;
// null when the language has none or the file is missing or unreadable.
HMODULE LoadFormatCatalog(const FormatLanguage& language, const std::string& folder);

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
