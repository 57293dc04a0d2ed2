// What the user does to a window, run on its owner thread: shared by the
// test driver and the real toolkit's widgets.
#pragma once

#include <string>
#include <vector>

#include "ui_core.h"

namespace ostrel::ui {

// The radio or check buttons of `hwnd`'s group (up to the next WS_GROUP).
std::vector<HWND> GroupOf(HWND hwnd);
// A click on a button: toggles check boxes, checks a radio and clears the
// rest of its group, then tells the parent (BN_CLICKED).
void ClickButton(HWND hwnd);
void SelectComboItem(HWND hwnd, int index);
void TypeIntoEdit(HWND hwnd, const std::string& text);
// The dialog manager's Enter (default button, else IDOK) and Escape or close
// box (IDCANCEL, unless a Cancel button is there and disabled).
void DialogEnterKey(HWND dialog);
void DialogCancelKey(HWND dialog);
// The caption's close box (nothing while the system menu's Close is greyed)
// and Alt+Space (the system menu, its choice sent as WM_SYSCOMMAND).
void CloseBoxPressed(HWND window);
void SystemMenuKey(HWND window);
void NotifyParent(HWND control, UINT code);
// True when the user could act on `hwnd` now.
bool UserCanReach(HWND hwnd);

}  // namespace ostrel::ui
