// CLatchmereApp: Latchmere's application object. It picks the language
// catalog and the help file by the system's default language, runs the
// write-protect dialog modally and ends with it (`CDialogProgramApp`).
#pragma once

#include "dialog_program_app.h"

// The program's own English resources (built in from Latchmere.rc).
extern const char* const kLatchmereCatalog;

class CLatchmereApp : public CDialogProgramApp {
 public:
  CLatchmereApp();

 protected:
  std::unique_ptr<CDialog> MakeDialog(const std::string& arguments) override;
};
