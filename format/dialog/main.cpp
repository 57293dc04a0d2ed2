// OstrelFormat: formats a disc in a writer for packet writing, from a dialog.
// The class library's entry (ostrel_ui_main) runs this object.
#include "ostrel_format_app.h"

COstrelFormatApp theApp;
