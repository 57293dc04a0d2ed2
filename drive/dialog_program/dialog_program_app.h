// CDialogProgramApp: the application object of a program that is one modal
// dialog (the format and write-protect programs). It registers the program's
// own English resources, picks the language catalog and the help file by the
// system's default language, runs the program's dialog modally and ends with
// it. Help opens the help file from the program's folder.
#pragma once

#include <afxwin.h>

#include <memory>
#include <string>

#include "language_resources.h"

class CDialogProgramApp : public CWinApp {
 public:
  struct Setup {
    const char* Name;                    // the application's name
    const char* Catalog;                 // the program's own English resources
    bool CommonControls = false;         // initialise the common controls first
    const char* RegistryKey = nullptr;   // the class library's registry key; none when null
  };
  explicit CDialogProgramApp(const Setup& setup);

  BOOL InitInstance() override;
  int ExitInstance() override;
  afx_msg void OnHelp();

  HMODULE LanguageLibrary() const { return m_languageLibrary; }
  const std::string& HelpFile() const { return m_helpFile; }

 protected:
  // The program's dialog, for its command-line arguments.
  virtual std::unique_ptr<CDialog> MakeDialog(const std::string& arguments) = 0;

 private:
  Setup m_setup;
  HMODULE m_languageLibrary = nullptr;
  std::string m_helpFile;
  std::string m_helpPath;

  DECLARE_MESSAGE_MAP()
};
