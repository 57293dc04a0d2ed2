// Our substitute for the class library's main header: the application,
// windows, dialogs, controls, menus and frames over the Win32 substitute.
#pragma once

#include <windows.h>

#include "ostrel/ui/cdialog.h"
#include "ostrel/ui/cframe.h"
#include "ostrel/ui/cmenu.h"
#include "ostrel/ui/cstring.h"
#include "ostrel/ui/cwinapp.h"
#include "ostrel/ui/cwnd.h"
#include "ostrel/ui/win_api.h"
