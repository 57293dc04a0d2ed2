/*
 * Names the program, supplies its built-in English catalog and creates the write-protect dialog
 * from the arguments.
 */
#include "latchmere_app.h"

#include "latchmere_dlg.h"

CLatchmereApp::CLatchmereApp() : CDialogProgramApp({.Name = "Latchmere", .Catalog = kLatchmereCatalog}) {}

std::unique_ptr<CDialog> CLatchmereApp::MakeDialog(const std::string& arguments) {
  return std::make_unique<CLatchmereDlg>(arguments);
}
