// Menus: loaded from "MENU" resources or built, shown by the backend.
#include <atomic>
#include <cstring>
#include <map>
#include <sstream>

#include "ostrel/ui/cmenu.h"
#include "ostrel/ui/cwinapp.h"
#include "ostrel/ui/testing.h"
#include "ui_core.h"

namespace ostrel::ui {
namespace {

// MakeItem fills id for plain items and popup for MF_POPUP items. Flags hold the MF_ state bits.
struct MenuItem {
  UINT flags = 0;
  UINT id = 0;
  std::string text;
  HMENU popup = nullptr;
};
struct MenuData {
  std::vector<MenuItem> items;
  bool popup = false;
};

// One recursive mutex guards both maps. It is recursive because DestroyMenu calls itself for
// submenus while holding it.
std::recursive_mutex g_menuMu;
std::map<HMENU, MenuData>& Menus() {
  // The map is allocated once and never deleted, so it stays usable during static destruction, for
  // example from ~CMenu.
  static auto* menus = new std::map<HMENU, MenuData>();
  return *menus;
}
// Caches the wrappers made by CMenu::FromHandle, one per handle. DestroyMenu drops the entry for a
// handle it destroys.
std::map<HMENU, std::unique_ptr<CMenu>>& Wrappers() {
  static auto* wrappers = new std::map<HMENU, std::unique_ptr<CMenu>>();
  return *wrappers;
}
std::atomic<uintptr_t> g_nextMenu{0x20000};

HMENU NewMenu(bool popup) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  // Each call takes a distinct counter value as its handle, so handles are not reused while the
  // counter runs.
  HMENU menu = reinterpret_cast<HMENU>(g_nextMenu.fetch_add(4));
  Menus()[menu].popup = popup;
  return menu;
}

// Callers must hold g_menuMu. The returned pointer stays valid until that handle's entry is
// erased.
MenuData* Find(HMENU menu) {
  auto it = Menus().find(menu);
  return it == Menus().end() ? nullptr : &it->second;
}

// The item `item` names, by command id (searching popups) or by position.
MenuItem* Locate(HMENU menu, UINT item, UINT flags, HMENU* owner = nullptr, size_t* index = nullptr) {
  MenuData* m = Find(menu);
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return nullptr;
    if (owner) *owner = menu;
    if (index) *index = item;
    return &m->items[item];
  }
  // By command, the search is depth-first. A match inside an earlier popup beats a later top-level
  // item, and owner and index name the submenu that actually holds the match.
  for (size_t i = 0; i < m->items.size(); ++i) {
    MenuItem& it = m->items[i];
    // Popup and separator entries never match by id, because their id field is not set from the
    // caller's value.
    if (!(it.flags & MF_POPUP) && !(it.flags & MF_SEPARATOR) && it.id == item) {
      if (owner) *owner = menu;
      if (index) *index = i;
      return &it;
    }
    if (it.popup)
      if (MenuItem* found = Locate(it.popup, item, flags, owner, index)) return found;
  }
  return nullptr;
}

MenuItem MakeItem(UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  MenuItem it;
  // MF_BYPOSITION only says how a call addresses an item, so it is not kept in the stored flags.
  it.flags = flags & ~MF_BYPOSITION;
  if (flags & MF_POPUP)
    it.popup = reinterpret_cast<HMENU>(idOrPopup);
  else
    it.id = static_cast<UINT>(idOrPopup);
  if (text && !(flags & MF_SEPARATOR)) it.text = text;
  return it;
}

// Parses the body of a menu resource into `menu`; returns the next line index.
bool ParseMenu(const std::vector<std::string>& lines, size_t* at, HMENU menu, bool nested, std::string* error) {
  while (*at < lines.size()) {
    // *at is shared with nested calls. A POPUP's recursive call consumes the popup's lines, and
    // the caller resumes after its closing END.
    std::string line = lines[(*at)++];
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    line = line.substr(b);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line == "}" || line == "END") {
      if (!nested) {
        *error = "unbalanced end of popup";
        return false;
      }
      return true;
    }
    // Opening braces and BEGIN are skipped without counting. Only closers end a level.
    if (line == "{" || line == "BEGIN" || line[0] == '#') continue;
    std::string text;
    size_t q1 = line.find('"'), q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    // Text is whatever lies between the first two quotes on the line. A line without a pair leaves
    // text empty.
    if (q1 != std::string::npos && q2 != std::string::npos) text = line.substr(q1 + 1, q2 - q1 - 1);
    // This check must come before the plain MENUITEM prefix check, which would also match it.
    if (line.rfind("MENUITEM SEPARATOR", 0) == 0) {
      AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    } else if (line.rfind("MENUITEM", 0) == 0) {
      if (q2 == std::string::npos) {
        *error = "MENUITEM needs a text";
        return false;
      }
      std::string rest = line.substr(q2 + 1);
      size_t comma = rest.find(',');
      if (comma == std::string::npos) {
        *error = "MENUITEM needs an id";
        return false;
      }
      // For MENUITEM "&Open", 100, GRAYED the rest is ", 100, GRAYED", so idText is " 100",
      // strtoul skips the space and gives 100, and the option " GRAYED" adds MF_GRAYED.
      std::istringstream in(rest.substr(comma + 1));
      std::string idText;
      std::getline(in, idText, ',');
      // Base 0 also accepts hex ids written as 0x...; text that is not a number yields id 0.
      UINT id = static_cast<UINT>(std::strtoul(idText.c_str(), nullptr, 0));
      UINT flags = MF_STRING;
      std::string opt;
      while (std::getline(in, opt, ',')) {
        if (opt.find("GRAYED") != std::string::npos) flags |= MF_GRAYED;
        if (opt.find("CHECKED") != std::string::npos) flags |= MF_CHECKED;
      }
      AppendMenuA(menu, flags, id, text.c_str());
    } else if (line.rfind("POPUP", 0) == 0) {
      HMENU sub = NewMenu(true);
      // The submenu is filled completely before its POPUP item is appended to the parent.
      if (!ParseMenu(lines, at, sub, true, error)) return false;
      AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
    } else {
      *error = "unknown menu statement: " + line;
      return false;
    }
  }
  // Running out of lines inside a popup is an error, but it is the normal end at the top level.
  if (nested) {
    *error = "popup without its end";
    return false;
  }
  return true;
}

void Snapshot(HMENU menu, std::vector<testing::MenuItemState>* out) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m) return;
  for (const MenuItem& it : m->items) {
    testing::MenuItemState s;
    s.id = it.id;
    s.text = it.text;
    // An item counts as disabled when either MF_GRAYED or MF_DISABLED is set.
    s.enabled = !(it.flags & (MF_GRAYED | MF_DISABLED));
    s.checked = (it.flags & MF_CHECKED) != 0;
    s.isDefault = (it.flags & MF_DEFAULT) != 0;
    s.separator = (it.flags & MF_SEPARATOR) != 0;
    s.popup = it.popup != nullptr;
    if (it.popup) Snapshot(it.popup, &s.children);
    out->push_back(s);
  }
}

}  // namespace

void UpdateMenuItems(HMENU menu, CCmdTarget* target) {
  std::vector<MenuItem> items;
  {
    std::lock_guard<std::recursive_mutex> g(g_menuMu);
    MenuData* m = Find(menu);
    if (!m) return;
    // The items are copied and the lock released before any handler runs. This lets OnCmdMsg
    // handlers call EnableMenuItem and similar functions without changing the vector being
    // iterated.
    items = m->items;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& it = items[i];
    if (it.flags & MF_SEPARATOR) continue;
    if (it.popup) {
      UpdateMenuItems(it.popup, target);
      continue;
    }
    CCmdUI ui;
    ui.m_nID = it.id;
    ui.m_nIndex = static_cast<UINT>(i);
    ui.m_hMenu = menu;
    // The CCmdUI carries the menu and the position, so the update handler can change this exact
    // item.
    target->OnCmdMsg(it.id, static_cast<int>(CN_UPDATE_COMMAND_UI), &ui);
  }
}

}  // namespace ostrel::ui

using namespace ostrel::ui;

HMENU CreateMenu() { return NewMenu(false); }
HMENU CreatePopupMenu() { return NewMenu(true); }

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m) return FALSE;
  std::vector<HMENU> subs;
  // Submenu handles are collected first because erasing the entry invalidates m.
  for (auto& it : m->items)
    if (it.popup) subs.push_back(it.popup);
  Menus().erase(menu);
  Wrappers().erase(menu);
  // Destroying recurses through the whole popup tree while the recursive lock is still held.
  for (HMENU s : subs) DestroyMenu(s);
  return TRUE;
}

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
  // Only integer resource ids are supported. A string name returns null.
  if (!IS_INTRESOURCE(name)) return nullptr;
  UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
  std::string text, error;
  if (!LoadResourceText("MENU", id, &text)) return nullptr;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  HMENU menu = NewMenu(false);
  size_t at = 0;
  if (!ParseMenu(lines, &at, menu, false, &error)) {
    // A parse failure destroys the partial menu together with any popups already attached, and the
    // error text is discarded.
    DestroyMenu(menu);
    return nullptr;
  }
  return menu;
}

HMENU GetSubMenu(HMENU menu, int pos) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return nullptr;
  // Returns null for a plain item as well as for a position out of range.
  return m->items[static_cast<size_t>(pos)].popup;
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int pos) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return static_cast<UINT>(-1);
  const MenuItem& it = m->items[static_cast<size_t>(pos)];
  // Popup items and bad positions both report -1.
  return it.popup ? static_cast<UINT>(-1) : it.id;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuItem* it = Locate(menu, item, flags);
  // Returns every stored flag bit of the item, or -1 when it is not found.
  return it ? it->flags : static_cast<UINT>(-1);
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int maxCount, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuItem* it = Locate(menu, item, flags);
  if (!it) return 0;
  // With no buffer, returns the full length so a caller can size one.
  if (!buffer || maxCount <= 0) return static_cast<int>(it->text.size());
  // At most maxCount - 1 characters are copied. With text "Open" and maxCount 3 the result is "Op"
  // and the return value is 2.
  size_t n = std::min(it->text.size(), static_cast<size_t>(maxCount) - 1);
  std::memcpy(buffer, it->text.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m) return FALSE;
  m->items.push_back(MakeItem(flags, idOrPopup, text));
  return TRUE;
}

BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m) return FALSE;
  if (flags & MF_BYPOSITION) {
    size_t at = position >= m->items.size() ? m->items.size() : position;  // -1 appends
    m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), MakeItem(flags, idOrPopup, text));
    return TRUE;
  }
  HMENU owner = nullptr;
  size_t index = 0;
  // By command, the new item goes before the matching item, inside whichever submenu holds it.
  if (!Locate(menu, position, flags, &owner, &index)) return FALSE;
  auto& items = Find(owner)->items;
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), MakeItem(flags, idOrPopup, text));
  return TRUE;
}

BOOL ModifyMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuItem* it = Locate(menu, position, flags);
  if (!it) return FALSE;
  *it = MakeItem(flags, idOrPopup, text);
  return TRUE;
}

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  HMENU owner = nullptr;
  size_t index = 0;
  // Only unlinks the item. A popup it pointed to stays registered and usable.
  if (!Locate(menu, position, flags, &owner, &index)) return FALSE;
  auto& items = Find(owner)->items;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  HMENU popup = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(g_menuMu);
    MenuItem* it = Locate(menu, position, flags);
    if (!it) return FALSE;
    // The popup handle is read before removal because the item is gone afterwards.
    popup = it->popup;
  }
  BOOL ok = RemoveMenu(menu, position, flags);
  if (popup) DestroyMenu(popup);
  return ok;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  // enable serves both as the addressing mode (MF_BYPOSITION) and as the new GRAYED/DISABLED bits.
  // The previous bits are returned.
  MenuItem* it = Locate(menu, item, enable);
  if (!it) return static_cast<UINT>(-1);
  UINT old = it->flags & (MF_GRAYED | MF_DISABLED);
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuItem* it = Locate(menu, item, check);
  if (!it) return static_cast<DWORD>(-1);
  DWORD old = it->flags & MF_CHECKED;
  // Only the MF_CHECKED bit changes. The old value returned is 0 or MF_CHECKED.
  it->flags = (it->flags & ~MF_CHECKED) | (check & MF_CHECKED);
  return old;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  MenuData* m = Find(menu);
  if (!m) return FALSE;
  MenuItem* target = Locate(menu, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
  // An item of -1 with no match is allowed and clears the default mark.
  if (!target && item != static_cast<UINT>(-1)) return FALSE;
  // Marks are cleared on this menu's own items only.
  for (auto& it : m->items) it.flags &= ~MF_DEFAULT;
  if (target) target->flags |= MF_DEFAULT;
  return TRUE;
}

HMENU GetSystemMenu(HWND window, BOOL revert) {
  // The window lock is held while the menu functions take g_menuMu, so this path locks the window
  // first and the menu second.
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(window);
  if (!rec) return nullptr;
  // Reverting destroys the window's menu so that the next call builds a fresh default one.
  if (revert) {
    if (rec->systemMenu) DestroyMenu(rec->systemMenu);
    rec->systemMenu = nullptr;
    return nullptr;
  }
  if (!rec->systemMenu) {
    rec->systemMenu = NewMenu(true);
    AppendMenuA(rec->systemMenu, MF_STRING, SC_MOVE, "&Move");
    AppendMenuA(rec->systemMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(rec->systemMenu, MF_STRING, SC_CLOSE, "&Close");
  }
  return rec->systemMenu;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, LPCRECT rect) {
  // A menu with no items or an owner that is not a window fails before anything is shown.
  if (!GetMenuItemCount(menu) || !IsWindow(owner)) return FALSE;
  // The backend returns the chosen command id, or 0 when nothing was chosen.
  UINT choice = CurrentBackend().TrackPopupMenu(menu, owner);
  if (choice) {
    std::lock_guard<std::recursive_mutex> g(g_menuMu);
    MenuItem* it = Locate(menu, choice, MF_BYCOMMAND);
    if (!it || (it->flags & (MF_GRAYED | MF_DISABLED))) choice = 0;  // a disabled item cannot be chosen
  }
  // With TPM_RETURNCMD the id itself is returned, or 0, instead of sending a command.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(choice);
  // The command is posted rather than sent, so the handler runs after this call returns. TRUE is
  // returned even when nothing was chosen.
  if (choice && !(flags & TPM_NONOTIFY)) PostToWindow(owner, WM_COMMAND, MAKEWPARAM(choice, 0), 0);
  return TRUE;
}

// ---- CMenu ----

CMenu::~CMenu() {
  // Only handles this object took ownership of through Attach are destroyed.
  if (owned_ && m_hMenu) ::DestroyMenu(m_hMenu);
}

// Returns the cached wrapper for a registered handle and creates it on first use. The cache owns
// the wrapper, so callers must not delete it.
CMenu* CMenu::FromHandle(HMENU menu) {
  if (!menu) return nullptr;
  std::lock_guard<std::recursive_mutex> g(g_menuMu);
  if (!Find(menu)) return nullptr;
  auto& w = Wrappers()[menu];
  if (!w) {
    w = std::make_unique<CMenu>();
    w->m_hMenu = menu;
  }
  return w.get();
}

BOOL CMenu::Attach(HMENU menu) {
  m_hMenu = menu;
  // Attach marks the handle as owned, so the destructor will destroy it.
  owned_ = true;
  return menu != nullptr;
}
// Gives up ownership without destroying the handle.
HMENU CMenu::Detach() {
  HMENU m = m_hMenu;
  m_hMenu = nullptr;
  owned_ = false;
  return m;
}
BOOL CMenu::LoadMenu(UINT id) { return Attach(::LoadMenuA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id))); }
BOOL CMenu::CreateMenu() { return Attach(::CreateMenu()); }
BOOL CMenu::CreatePopupMenu() { return Attach(::CreatePopupMenu()); }
BOOL CMenu::DestroyMenu() {
  BOOL ok = ::DestroyMenu(m_hMenu);
  m_hMenu = nullptr;
  owned_ = false;
  return ok;
}
CMenu* CMenu::GetSubMenu(int pos) const { return FromHandle(::GetSubMenu(m_hMenu, pos)); }
UINT CMenu::GetMenuItemCount() const { return static_cast<UINT>(::GetMenuItemCount(m_hMenu)); }
UINT CMenu::GetMenuItemID(int pos) const { return ::GetMenuItemID(m_hMenu, pos); }
UINT CMenu::GetMenuState(UINT item, UINT flags) const { return ::GetMenuState(m_hMenu, item, flags); }
int CMenu::GetMenuString(UINT item, CString& text, UINT flags) const {
  // The first call only measures the text. The second copies it with room for the terminator. An
  // unknown item gives length 0 and an empty string.
  int n = ::GetMenuStringA(m_hMenu, item, nullptr, 0, flags);
  std::string buffer(static_cast<size_t>(n) + 1, '\0');
  n = ::GetMenuStringA(m_hMenu, item, buffer.data(), n + 1, flags);
  text = CString(buffer.data(), n);
  return n;
}
BOOL CMenu::AppendMenu(UINT flags, UINT_PTR idOrPopup, LPCTSTR text) { return ::AppendMenuA(m_hMenu, flags, idOrPopup, text); }
BOOL CMenu::InsertMenu(UINT position, UINT flags, UINT_PTR idOrPopup, LPCTSTR text) {
  return ::InsertMenuA(m_hMenu, position, flags, idOrPopup, text);
}
BOOL CMenu::ModifyMenu(UINT position, UINT flags, UINT_PTR idOrPopup, LPCTSTR text) {
  return ::ModifyMenuA(m_hMenu, position, flags, idOrPopup, text);
}
BOOL CMenu::DeleteMenu(UINT position, UINT flags) { return ::DeleteMenu(m_hMenu, position, flags); }
BOOL CMenu::RemoveMenu(UINT position, UINT flags) { return ::RemoveMenu(m_hMenu, position, flags); }
UINT CMenu::EnableMenuItem(UINT item, UINT enable) { return ::EnableMenuItem(m_hMenu, item, enable); }
UINT CMenu::CheckMenuItem(UINT item, UINT check) { return ::CheckMenuItem(m_hMenu, item, check); }
BOOL CMenu::SetDefaultItem(UINT item, BOOL byPosition) { return ::SetMenuDefaultItem(m_hMenu, item, byPosition); }
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect) {
  if (!owner) return FALSE;
  // Update handlers run first, so enabled and checked states are current before the menu is shown.
  UpdateMenuItems(m_hMenu, owner);
  return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner->m_hWnd, rect);
}

namespace ostrel::ui::testing {
// Returns a recursive copy of the menu's items for tests. An unknown handle gives an empty list.
std::vector<MenuItemState> MenuItems(HMENU menu) {
  std::vector<MenuItemState> out;
  Snapshot(menu, &out);
  return out;
}
}  // namespace ostrel::ui::testing
