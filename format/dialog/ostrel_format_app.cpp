/*
 * Builds the program's application object from its name, built-in catalog, common-controls flag
 * and registry key, and makes the format dialog it runs.
 */
#include "ostrel_format_app.h"

#include "ostrel_format_dlg.h"

COstrelFormatApp::COstrelFormatApp()
    : CDialogProgramApp({.Name = "OstrelFormat",
                         .Catalog = kOstrelFormatCatalog,
                         .CommonControls = true,
                         .RegistryKey = kFormatRegistryKey}) {}

std::unique_ptr<CDialog> COstrelFormatApp::MakeDialog(const std::string& arguments) {
  return std::make_unique<COstrelFormatDlg>(arguments);
}
