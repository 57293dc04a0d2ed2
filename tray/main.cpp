// Tray: the suite's resident program in the notification area.
// The class library's entry (ostrel_ui_main) runs this object.
#include "tray_app.h"

CTrayApp theApp;
