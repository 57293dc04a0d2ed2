// The resources of the user-interface tests: a dialog shaped like the
// suite's format dialog, a small one for the real toolkit, and a menu.
#pragma once

namespace ostrel::ui::test {

// Dialog 104 has no DEFPUSHBUTTON, so Enter there falls back to sending IDOK; dialog 120's default
// button is 1003. WS_GROUP splits 104's radios into two groups: 1012 with 1013, and 1031, 1032,
// 1026 and 1033, the last group ended by check box 1020. Check box 1027 shares 1020's place but is
// created hidden. Menu 118 holds an empty popup, and string 118 holds a newline.
inline const char* kCatalog = R"(OSTREL-RESOURCES 1
STRINGTABLE
101 "Test Program"
111 "About Test(&A)..."
118 "Tray Test\nTray"
175 "Warning"
217 "WARNING: everything goes.\nTo continue, please click OK. To quit, please click CANCEL"
END
DIALOG 104
CAPTION "Format Disc"
SIZE 260, 200
STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
COMBOBOX 1000, 10, 8, 160, 80, CBS_DROPDOWNLIST | WS_TABSTOP
CONTROL "", 1001, "msctls_progress32", WS_BORDER, 10, 170, 240, 10
LTEXT "", 1007, 10, 24, 240, 10
GROUPBOX "Format Types", 1008, 10, 38, 110, 40
AUTORADIOBUTTON "Quick format", 1012, 16, 50, 90, 10, WS_GROUP | WS_TABSTOP
AUTORADIOBUTTON "Full format", 1013, 16, 62, 90, 10
GROUPBOX "Options", 1009, 130, 38, 120, 80, WS_GROUP
AUTORADIOBUTTON "UDF 1.50", 1031, 136, 50, 50, 10, WS_GROUP | WS_TABSTOP
AUTORADIOBUTTON "UDF 2.00", 1032, 136, 62, 50, 10
AUTORADIOBUTTON "UDF 2.50", 1026, 190, 50, 50, 10
AUTORADIOBUTTON "UDF 2.60", 1033, 190, 62, 50, 10
AUTOCHECKBOX "Support MRW", 1020, 136, 76, 100, 10, WS_GROUP
AUTOCHECKBOX "Full mirror", 1027, 136, 76, 100, 10, NOT WS_VISIBLE
AUTOCHECKBOX "Verify after format", 1021, 136, 88, 100, 10
LTEXT "Label:", 1014, 10, 90, 30, 10
EDITTEXT 1015, 40, 88, 80, 12, ES_AUTOHSCROLL
LTEXT "88:88:88", 1028, 10, 150, 60, 10
PUSHBUTTON "Begin", 1041, 80, 130, 50, 14
PUSHBUTTON "Close", 2, 140, 130, 50, 14
PUSHBUTTON "Help", 9, 200, 130, 50, 14
END
DIALOG 120
CAPTION "Small Test"
SIZE 160, 70
LTEXT "Clicks: 0", 1001, 10, 10, 140, 10
AUTOCHECKBOX "Remember", 1002, 10, 24, 100, 10
DEFPUSHBUTTON "Press", 1003, 10, 45, 60, 14
PUSHBUTTON "Close", 2, 90, 45, 60, 14
END
DIALOG 121
CAPTION "Broken"
SIZE 10, 10
FROB 1, 2
END
MENU 118
POPUP "Tray" {
  MENUITEM "Format ", 32793
  MENUITEM "Write Protect", 32794
  POPUP "Eject Disc" {
  }
  MENUITEM SEPARATOR
  MENUITEM "About", 32797
}
END
)";

}  // namespace ostrel::ui::test
