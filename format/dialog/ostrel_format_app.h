// COstrelFormatApp: the windowed format program's application object. It
// initialises the common controls, picks the language catalog and the help
// file by the system's default language, sets the class library's registry
// key, runs the format dialog modally and ends with it (`CDialogProgramApp`).
#pragma once

#include "dialog_program_app.h"

// The program's own English resources (built in from OstrelFormat.rc).
extern const char* const kOstrelFormatCatalog;

inline constexpr const char kFormatRegistryKey[] = "Format CD/DVD/BD";

class COstrelFormatApp : public CDialogProgramApp {
 public:
  COstrelFormatApp();

 protected:
  std::unique_ptr<CDialog> MakeDialog(const std::string& arguments) override;
};
