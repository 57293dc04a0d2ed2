#include "drive_page.h"

#include <cstring>
#include <map>
#include <mutex>

#include "disc_rules.h"
#include "disc_shell_ext.h"
#include "drive/drive_lock.h"
#include "drive_capabilities.h"
#include "provane_module.h"
#include "shlobj.h"

namespace provane {
namespace {

// What each open page knows: its object (and so its drive) and the ready
// state its own poll saw last. Pages of several drives may be open at once.
struct PageState {
  CDiscShellExt* Object = nullptr;
  bool LastReady = false;
};
std::mutex g_pagesMu;
// An object of the library, not of the heap: the shell unloads the library
// once no page is open, and the map goes with it.
std::map<HWND, PageState>& Pages() {
  static std::map<HWND, PageState> pages;
  return pages;
}

bool FindPage(HWND window, PageState* out) {
  std::lock_guard<std::mutex> g(g_pagesMu);
  auto it = Pages().find(window);
  if (it == Pages().end()) return false;
  *out = it->second;
  return true;
}

void ShowFeatureLine(HWND window, int nameId, int valueId, bool shown) {
  ShowWindow(GetDlgItem(window, nameId), shown ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(window, valueId), shown ? SW_SHOW : SW_HIDE);
  if (shown) SetWindowTextA(GetDlgItem(window, valueId), LoadText(kStrYes).c_str());
}

void EnableButtons(HWND window, const DiscRow& row) {
  EnableWindow(GetDlgItem(window, kPageFormat), row.Format);
  EnableWindow(GetDlgItem(window, kPageErase), row.Erase);
  EnableWindow(GetDlgItem(window, kPageProtect), row.WriteProtect);
}

// TEST UNIT READY of the page's own drive; the drive's state is not asked
// while another program holds it.
bool PollReady(CScsiDrv& drive, char letter, bool* ready) {
  if (shell_rules::DriveBusy(letter)) return false;
  CScsiDrv::CClaim claim(drive, letter);
  *ready = drive.TestUnitReady() == 0;
  return true;
}

}  // namespace

void AddDrivePage(CDiscShellExt* object, LPFNADDPROPSHEETPAGE add, LPARAM parameter) {
  const std::string title = LoadText(kStrTitle);
  PROPSHEETPAGEA page{};
  page.dwSize = sizeof page;
  page.dwFlags = PSP_USETITLE | PSP_USEREFPARENT | PSP_USECALLBACK;
  page.hInstance = ModuleInstance();
  if (const std::string* languageTemplate = LanguagePageTemplate()) {
    page.dwFlags |= PSP_DLGINDIRECT;
    page.pResource = languageTemplate->c_str();
  } else {
    page.pszTemplate = MAKEINTRESOURCE(kPageTemplateId);
  }
  page.pszTitle = title.c_str();
  page.pfnDlgProc = &DrivePageProc;
  page.lParam = reinterpret_cast<LPARAM>(object);
  page.pfnCallback = &DrivePageCallback;
  page.pcRefParent = ModuleCountCell();
  object->AddRef();
  HPROPSHEETPAGE handle = CreatePropertySheetPageA(&page);
  if (!handle) {
    object->Release();
    return;
  }
  // A refused page is destroyed; its release callback lets the object go,
  // so it is not released here a second time.
  if (!add(handle, parameter)) DestroyPropertySheetPage(handle);
}

UINT DrivePageCallback(HWND, UINT message, PROPSHEETPAGEA* page) {
  if (message == PSPCB_RELEASE && page && page->lParam) reinterpret_cast<CDiscShellExt*>(page->lParam)->Release();
  return 1;
}

INT_PTR DrivePageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  PageState state;
  switch (message) {
    case WM_INITDIALOG: {
      const auto* page = reinterpret_cast<const PROPSHEETPAGEA*>(lParam);
      if (!page) return FALSE;
      {
        std::lock_guard<std::mutex> g(g_pagesMu);
        Pages()[window] = PageState{reinterpret_cast<CDiscShellExt*>(page->lParam), false};
      }
      SetTimer(window, kPagePollTimer, kPagePollMs, nullptr);
      return TRUE;
    }
    case WM_CHILDACTIVATE:
      if (FindPage(window, &state)) RefreshDrivePage(window, state.Object, false);
      return FALSE;
    case WM_TIMER: {
      if (wParam != kPagePollTimer || !FindPage(window, &state)) return FALSE;
      bool ready = false;
      if (!PollReady(PageDrive(), state.Object->DriveLetter(), &ready)) return TRUE;
      if (ready != state.LastReady) {
        PageDrive().Shutdown();
        RefreshDrivePage(window, state.Object, !ready);
      }
      std::lock_guard<std::mutex> g(g_pagesMu);
      auto it = Pages().find(window);
      if (it != Pages().end()) it->second.LastReady = ready;
      return TRUE;
    }
    case WM_DEVICECHANGE: {
      if (!lParam || !FindPage(window, &state)) return FALSE;
      // The record's own size field comes first; nothing past it is read
      // unless it is a whole drive notice.
      uint32_t size = 0;
      std::memcpy(&size, reinterpret_cast<const void*>(lParam), sizeof size);
      char letter = 0;
      bool taken = false;
      if (ReadDriveLockNotice(wParam, reinterpret_cast<const void*>(lParam), size, &letter, &taken) &&
          letter == state.Object->DriveLetter())
        RefreshDrivePage(window, state.Object, taken);
      return FALSE;
    }
    case WM_COMMAND: {
      if (!FindPage(window, &state)) return FALSE;
      const char* program = nullptr;
      switch (LOWORD(wParam)) {
        case kPageFormat: program = "OstrelFormat.exe"; break;
        case kPageErase: program = "Erase.exe"; break;
        case kPageProtect: program = "Latchmere.exe"; break;
        default: return FALSE;
      }
      StartSuiteProgram(program, state.Object->DriveText());
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
      if (notice && notice->code == PSN_APPLY) SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
      return FALSE;
    }
    case WM_DESTROY: {
      KillTimer(window, kPagePollTimer);
      std::lock_guard<std::mutex> g(g_pagesMu);
      Pages().erase(window);
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void RefreshDrivePage(HWND window, CDiscShellExt* object, bool busy) {
  if (!object || !window || GetDriveTypeA(object->DriveText().c_str()) != DRIVE_CDROM) return;
  const char letter = object->DriveLetter();
  CScsiDrv& drive = PageDrive();
  // A drive that another program holds is not asked anything: its buttons go
  // off, the label's line says why and the rest of the page keeps what it
  // showed.
  const bool taken = shell_rules::DriveBusy(letter);
  if (!drive.InitAspi() || taken) {
    EnableButtons(window, DiscRow{});
    SetWindowTextA(GetDlgItem(window, kPageLabel), taken ? LoadText(kStrDriveInUse).c_str() : "");
    return;
  }
  DriveCapabilities caps;
  DiscRow row;
  std::string driveName;
  {
    CScsiDrv::CClaim claim(drive, letter);
    shell_rules::TakeUnitAttentions(drive);
    caps = ReadDriveCapabilities(drive);
    driveName = drive.GetDriveName(false);
    DiscInfo disc;
    drive.ReadDiscInfo(disc);
    row = DecideDiscRow(drive, caps, disc);
  }
  drive.Shutdown();
  SetWindowTextA(GetDlgItem(window, kPageReads), MediaNames(caps.Read).c_str());
  SetWindowTextA(GetDlgItem(window, kPageWrites), MediaNames(caps.Write & ~(kCdRom | kDvdRom)).c_str());
  SetWindowTextA(GetDlgItem(window, kPageDriveName), driveName.c_str());
  ShowFeatureLine(window, kPageMrwName, kPageMrwValue, caps.MountRainier);
  ShowFeatureLine(window, kPageLayerJumpName, kPageLayerJumpValue, caps.LayerJump);
  ShowFeatureLine(window, kPagePowName, kPagePowValue, caps.PseudoOverwrite);
  SetWindowTextA(GetDlgItem(window, kPageDiscType), row.Text.c_str());
  // A drive that is not ready (or said to be taken) offers no program.
  EnableButtons(window, busy ? DiscRow{} : row);
  if (busy) {
    SetWindowTextA(GetDlgItem(window, kPageLabel), "");
    return;
  }
  char label[97] = {};
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
  const std::string root = object->DriveText() + "\\";
  if (!GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0)) label[0] = 0;
  SetErrorMode(mode);
  SetWindowTextA(GetDlgItem(window, kPageLabel), label);
}

}  // namespace provane
