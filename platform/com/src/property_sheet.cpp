// Property-sheet pages and the one-page sheet the host shows: the page is a
// dialog built from its template whose messages go to the page's dialog
// procedure first.
#include <atomic>
#include <memory>
#include <mutex>

#include "afxwin.h"
#include "ostrel/ui/cdialog.h"
#include "prsht.h"

struct PropertyPage__ {
  PROPSHEETPAGEA record{};
  std::string templateText;  // the template of an indirect page, kept with the page
  std::string title;
  class CPageWindow* window = nullptr;
  bool modal = false;  // run by RunPropertyPage: its loop ends with the page
};

namespace {

void ChangeRefParent(PropertyPage__* page, int delta) {
  const PROPSHEETPAGEA& r = page->record;
  if (!(r.dwFlags & PSP_USEREFPARENT) || !r.pcRefParent) return;
  // The count belongs to the page's library, which may be released on
  // another thread: it changes atomically.
  std::atomic_ref<UINT> count(*r.pcRefParent);
  if (delta > 0) {
    ++count;
  } else {
    --count;
  }
}

// The end of a page: its release callback once, then the record.
void ReleasePage(PropertyPage__* page) {
  ChangeRefParent(page, -1);
  if ((page->record.dwFlags & PSP_USECALLBACK) && page->record.pfnCallback)
    page->record.pfnCallback(nullptr, PSPCB_RELEASE, &page->record);
  delete page;
}

}  // namespace

class CPageWindow : public CDialog {
 public:
  explicit CPageWindow(PropertyPage__* page) : page_(page) {}

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COMMAND && LOWORD(wParam) == ostrel::com::kPropertySheetOk) {
      ostrel::com::ApplyAndClosePropertyPage(m_hWnd);
      return 0;
    }
    if ((message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) || message == WM_CLOSE) {
      ostrel::com::ClosePropertyPage(m_hWnd);
      return 0;
    }
    if (message == WM_INITDIALOG) lParam = reinterpret_cast<LPARAM>(&page_->record);
    if (page_->record.pfnDlgProc && page_->record.pfnDlgProc(m_hWnd, message, wParam, lParam)) return TRUE;
    return CDialog::WindowProc(message, wParam, lParam);
  }

  // The window is gone: the page ends with it.
  void PostNcDestroy() override {
    PropertyPage__* page = page_;
    page->window = nullptr;
    const bool modal = page->modal;
    delete this;
    ReleasePage(page);
    if (modal) PostQuitMessage(0);
  }

 private:
  PropertyPage__* page_;
};

HPROPSHEETPAGE CreatePropertySheetPageA(const PROPSHEETPAGEA* record) {
  if (!record || record->dwSize < sizeof(PROPSHEETPAGEA) || !record->pfnDlgProc) return nullptr;
  auto* page = new PropertyPage__;
  page->record = *record;
  if (record->dwFlags & PSP_DLGINDIRECT) {
    if (!record->pResource) {
      delete page;
      return nullptr;
    }
    page->templateText = record->pResource;
    page->record.pResource = page->templateText.c_str();
  }
  if ((record->dwFlags & PSP_USETITLE) && record->pszTitle) {
    page->title = record->pszTitle;
    page->record.pszTitle = page->title.c_str();
  }
  ChangeRefParent(page, +1);
  return page;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (!page) return FALSE;
  if (page->window) {
    ostrel::com::ClosePropertyPage(page->window->m_hWnd);
    return TRUE;
  }
  ReleasePage(page);
  return TRUE;
}

namespace ostrel::com {

HWND ShowPropertyPage(HPROPSHEETPAGE page, HWND owner) {
  if (!page || page->window) return nullptr;
  std::string text;
  if (page->record.dwFlags & PSP_DLGINDIRECT) {
    text = page->templateText;
  } else if (!IS_INTRESOURCE(page->record.pszTemplate) ||
             !ostrel::FindResourceText(page->record.hInstance, "DIALOG",
                                       static_cast<UINT>(reinterpret_cast<ULONG_PTR>(page->record.pszTemplate)),
                                       &text)) {
    return nullptr;
  }
  ui::DialogTemplate t;
  std::string error;
  if (!ui::ParseDialogTemplate(text, &t, &error)) return nullptr;
  // The sheet around the page: its title and an OK button under it.
  if (!page->title.empty()) t.caption = page->title;
  t.style = (t.style & ~(WS_CHILD | DS_MODALFRAME)) | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
  ui::DialogControlTemplate ok;
  ok.className = "BUTTON";
  ok.text = "OK";
  ok.id = kPropertySheetOk;
  ok.style = BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE;
  ok.cx = 50;
  ok.cy = 14;
  ok.x = t.cx - ok.cx - 7;
  ok.y = t.cy + 4;
  t.cy += 22;
  t.controls.push_back(ok);
  auto* window = new CPageWindow(page);
  page->window = window;
  if (!window->CreateFromParsedTemplate(t, CWnd::FromHandle(owner), false)) {
    if (page->window == window) {  // no window was made: the page stays the caller's
      page->window = nullptr;
      delete window;
    }
    return nullptr;
  }
  // The sheet activates its page.
  ::SendMessageA(window->m_hWnd, WM_CHILDACTIVATE, 0, 0);
  return window->m_hWnd;
}

INT_PTR RunPropertyPage(HPROPSHEETPAGE page, HWND owner, std::atomic<HWND>* shown) {
  HWND window = ShowPropertyPage(page, owner);
  if (!window) {
    DestroyPropertySheetPage(page);
    return -1;
  }
  page->modal = true;
  if (shown) shown->store(window);
  MSG msg;
  GetMessageA(&msg, nullptr, 0, 0);
  return 0;
}

void ApplyAndClosePropertyPage(HWND pageWindow) {
  auto* window = dynamic_cast<CPageWindow*>(CWnd::FromHandle(pageWindow));
  if (!window) return;
  NMHDR notice{pageWindow, 0, PSN_APPLY};
  window->WindowProc(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice));
  ClosePropertyPage(pageWindow);
}

void ClosePropertyPage(HWND pageWindow) {
  if (auto* window = dynamic_cast<CPageWindow*>(CWnd::FromHandle(pageWindow))) window->DestroyWindow();
}

}  // namespace ostrel::com
