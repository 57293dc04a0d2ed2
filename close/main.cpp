// Close: finalizes the disc in a writer so that other drives can read it.
// The class library's entry (ostrel_ui_main) runs this object.
#include "close_app.h"

CCloseApp theApp;
