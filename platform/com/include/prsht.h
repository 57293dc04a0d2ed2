// Property-sheet pages, as an extension adds them to the shell's property
// sheet of an item. A page is made from a dialog template and a dialog
// procedure; the sheet shows it and, when the page is destroyed, calls its
// callback with PSPCB_RELEASE (once, whether or not the page was ever shown).
#pragma once

#include <windows.h>

#include <atomic>

#include "ostrel/ui/win_api.h"

typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

struct PROPSHEETPAGEA;
typedef UINT (*LPFNPSPCALLBACKA)(HWND, UINT, PROPSHEETPAGEA*);

struct PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  // The template: a resource id of hInstance, or with PSP_DLGINDIRECT the
  // template's text itself.
  union {
    LPCSTR pszTemplate;
    const char* pResource;
  };
  HICON hIcon;
  LPCSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKA pfnCallback;
  UINT* pcRefParent;
};
typedef PROPSHEETPAGEA* LPPROPSHEETPAGEA;

struct PropertyPage__;
typedef PropertyPage__* HPROPSHEETPAGE;

#define PSP_DEFAULT 0x0000u
#define PSP_DLGINDIRECT 0x0001u
#define PSP_USETITLE 0x0008u
#define PSP_USEREFPARENT 0x0040u
#define PSP_USECALLBACK 0x0080u
#define PSPCB_RELEASE 1
#define PSPCB_CREATE 2

#define WM_NOTIFY 0x004Eu
#define WM_CHILDACTIVATE 0x0022u
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
#define PSN_FIRST (0U - 200U)
#define PSN_APPLY (PSN_FIRST - 2)

typedef BOOL (*LPFNADDPROPSHEETPAGE)(HPROPSHEETPAGE, LPARAM);

// Copies the record; with PSP_USEREFPARENT the count *pcRefParent rises
// until the page is destroyed.
HPROPSHEETPAGE CreatePropertySheetPageA(const PROPSHEETPAGEA* page);
#define CreatePropertySheetPage CreatePropertySheetPageA
// Destroys a page that was never added to a sheet (its window too, if it has
// one), calling its release callback.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);

namespace ostrel::com {
// The sheet the host shows: the page's window (a top-level dialog titled with
// the page's title, with an OK button), created on the calling thread, which
// must run the message loop. Null when the template cannot be found.
HWND ShowPropertyPage(HPROPSHEETPAGE page, HWND owner);
// Shows the sheet and runs the calling thread's messages until the page is
// closed (by OK, Cancel or the close box); `shown` receives its window first.
// -1 when the page cannot be shown (it is destroyed then).
INT_PTR RunPropertyPage(HPROPSHEETPAGE page, HWND owner, std::atomic<HWND>* shown = nullptr);
// OK on the sheet: the page gets PSN_APPLY, then the sheet closes and the
// page is destroyed. Also what the OK button does.
void ApplyAndClosePropertyPage(HWND pageWindow);
// Closes the sheet without applying; the page is destroyed.
void ClosePropertyPage(HWND pageWindow);
// The id of the sheet's OK button.
inline constexpr int kPropertySheetOk = 1;
}  // namespace ostrel::com
