// The notification area and HTML help.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ostrel/ui/testing.h"
#include "ostrel/ui/win_api.h"
#include "ui_core.h"

extern char** environ;

namespace {

std::mutex g_shellMu;
std::vector<ostrel::ui::testing::TrayIconState>& Icons() {
  // Allocated once and never destroyed, so the list stays usable while static objects are torn
  // down at exit. g_shellMu guards it, as it does the help-file list.
  static auto* icons = new std::vector<ostrel::ui::testing::TrayIconState>();
  return *icons;
}
std::vector<std::string>& HelpFiles() {
  static auto* files = new std::vector<std::string>();
  return *files;
}

}  // namespace

namespace {

// Applies one notification-area message to the icon list under g_shellMu and copies the resulting
// icon into *changed, so the backend can be told after the lock is released. Icons are keyed by
// window and id. NIM_ADD fails on a key already present, NIM_MODIFY and NIM_DELETE fail on an
// absent one, and any other message returns FALSE.
BOOL UpdateIcons(DWORD message, PNOTIFYICONDATAA data, ostrel::ui::testing::TrayIconState* changed) {
  std::lock_guard<std::mutex> g(g_shellMu);
  auto& icons = Icons();
  auto it = std::find_if(icons.begin(), icons.end(),
                         [&](const auto& i) { return i.window == data->hWnd && i.id == data->uID; });
  // Only fields whose NIF_ flag is set are copied; an unset flag keeps the icon's old value.
  auto apply = [&](ostrel::ui::testing::TrayIconState& icon) {
    if (data->uFlags & NIF_MESSAGE) icon.callbackMessage = data->uCallbackMessage;
    if (data->uFlags & NIF_ICON) icon.icon = data->hIcon;
    // strnlen bounds the tip by the buffer size, so a tip with no terminator is cut at the
    // buffer's end.
    if (data->uFlags & NIF_TIP) icon.tip = std::string(data->szTip, strnlen(data->szTip, sizeof data->szTip));
  };
  switch (message) {
    case NIM_ADD: {
      if (it != icons.end()) return FALSE;
      ostrel::ui::testing::TrayIconState icon;
      icon.window = data->hWnd;
      icon.id = data->uID;
      apply(icon);
      icons.push_back(icon);
      *changed = icon;
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == icons.end()) return FALSE;
      apply(*it);
      *changed = *it;
      return TRUE;
    case NIM_DELETE:
      if (it == icons.end()) return FALSE;
      *changed = *it;
      icons.erase(it);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

// The icons are kept here (the tests read them); the backend shows them.
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
  if (!data) return FALSE;
  ostrel::ui::testing::TrayIconState changed;
  if (!UpdateIcons(message, data, &changed)) return FALSE;
  ostrel::ui::CurrentBackend().NotifyIcon(message, changed);
  return TRUE;
}

HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data) {
  if (!file || !*file) return nullptr;
  std::string path(file);
  // A Windows-style path such as docs\help.chm becomes docs/help.chm.
  std::replace(path.begin(), path.end(), '\\', '/');
  struct stat st;
  // Only an existing regular file is recorded and opened; a missing path or a directory returns
  // null.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  {
    std::lock_guard<std::mutex> g(g_shellMu);
    HelpFiles().push_back(path);
  }
  // With a desktop, the desktop's opener shows the file: the path is one
  // argument of a fixed program, never a command line.
  const char* display = std::getenv("DISPLAY");
  const char* opener = "/usr/bin/xdg-open";
  // The file is opened only with a non-empty DISPLAY, a backend other than headless and an
  // executable opener; otherwise it is just recorded.
  if (display && *display && std::strcmp(ostrel::ui::CurrentBackend().Name(), "headless") != 0 &&
      access(opener, X_OK) == 0) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(opener), path.data(), nullptr};
    if (posix_spawn(&pid, opener, nullptr, nullptr, argv, environ) == 0) {
      // A detached thread reaps the child so it does not linger as a zombie.
      std::thread([pid] {
        int status;
        waitpid(pid, &status, 0);
      }).detach();
    }
  }
  // Without a caller, a fixed non-null handle is returned so the call still reads as success.
  return caller ? caller : reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0));
}

namespace ostrel::ui::testing {

std::vector<TrayIconState> TrayIcons() {
  std::lock_guard<std::mutex> g(g_shellMu);
  return Icons();
}

std::vector<std::string> OpenedHelpFiles() {
  std::lock_guard<std::mutex> g(g_shellMu);
  return HelpFiles();
}

// Posts the icon's callback message to its window, with the icon id as wParam and the mouse
// message as lParam. Returns false when no icon matches or its callback message is 0.
bool NotifyIconEvent(HWND window, UINT iconId, UINT mouseMessage) {
  UINT callback = 0;
  {
    std::lock_guard<std::mutex> g(g_shellMu);
    for (auto& i : Icons())
      if (i.window == window && i.id == iconId) callback = i.callbackMessage;
  }
  if (!callback) return false;
  return ostrel::ui::PostToWindow(window, callback, iconId, static_cast<LPARAM>(mouseMessage)) != FALSE;
}

}  // namespace ostrel::ui::testing
