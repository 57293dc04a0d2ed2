// The window functions of the Win32 interface, for windows of this process.
#pragma once

#include <windows.h>

#include "ostrel/ui/ui_defs.h"

// Sending and posting. PostMessage reaches the windows of this process and,
// with HWND_BROADCAST, every listening window of every process.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
#define SendMessage SendMessageA
BOOL OstrelPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
#undef PostMessage
#define PostMessage OstrelPostMessage
void PostQuitMessage(int exitCode);
BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
#define GetMessage GetMessageA
BOOL IsWindow(HWND window);
HWND GetDlgItem(HWND dialog, int id);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
#define SendDlgItemMessage SendDlgItemMessageA

BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowTextA(HWND window, LPCSTR text);
#define SetWindowText SetWindowTextA
int GetWindowTextA(HWND window, LPSTR buffer, int maxCount);
#define GetWindowText GetWindowTextA
BOOL DestroyWindow(HWND window);
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
BOOL GetCursorPos(LPPOINT point);

// Timers: WM_TIMER to `window` every `elapseMs` of ostrel::Clock. Without a
// window a timer needs a procedure and goes to the calling thread.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Message boxes, callable from any thread. The owner waits behind the box.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
#define MessageBox MessageBoxA
BOOL MessageBeep(UINT type);

// Icons, menus and the notification area.
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
#define LoadIcon LoadIconA
#define IDI_APPLICATION MAKEINTRESOURCE(32512)
HMENU LoadMenuA(HINSTANCE instance, LPCSTR name);
#define LoadMenu LoadMenuA
HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
HMENU GetSubMenu(HMENU menu, int pos);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int pos);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int maxCount, UINT flags);
#define GetMenuString GetMenuStringA
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCSTR text);
#define AppendMenu AppendMenuA
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text);
#define InsertMenu InsertMenuA
BOOL ModifyMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text);
#define ModifyMenu ModifyMenuA
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);
UINT EnableMenuItem(HMENU menu, UINT item, UINT enable);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
HMENU GetSystemMenu(HWND window, BOOL revert);
// Shows a popup menu; sends WM_COMMAND with the choice to `owner` (or, with
// TPM_RETURNCMD, returns it).
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, LPCRECT rect);
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);
#define Shell_NotifyIcon Shell_NotifyIconA

// Common controls and the control container need no set-up here.
inline void InitCommonControls() {}

// HTML help: opens the help file `file` (a full path; "\" and "/" both
// separate folders). Null when the file does not exist.
HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data);
#define HtmlHelp HtmlHelpA
