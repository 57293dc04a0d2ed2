// Latchmere: switches the persistent write protection of the disc in a
// writer. The class library's entry (ostrel_ui_main) runs this object.
#include "latchmere_app.h"

CLatchmereApp theApp;
