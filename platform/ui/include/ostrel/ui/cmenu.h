// Menus.
//
// A menu resource is "MENU <id>" in the program's catalog:
//   POPUP "Tray" {
//     MENUITEM "Format ", 32793
//     MENUITEM SEPARATOR
//     POPUP "Eject Disc" {
//     }
//     MENUITEM "About", 32797, GRAYED
//   }
// ("BEGIN"/"END" may stand for the braces when indented.)
#pragma once

#include "ostrel/ui/cwnd.h"

class CMenu : public CObject {
 public:
  HMENU m_hMenu = nullptr;
  CMenu() = default;
  ~CMenu() override;
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;

  static CMenu* FromHandle(HMENU menu);
  operator HMENU() const { return m_hMenu; }
  HMENU GetSafeHmenu() const { return m_hMenu; }
  BOOL Attach(HMENU menu);
  HMENU Detach();
  BOOL LoadMenu(UINT id);
  BOOL CreateMenu();
  BOOL CreatePopupMenu();
  BOOL DestroyMenu();

  CMenu* GetSubMenu(int pos) const;
  UINT GetMenuItemCount() const;
  UINT GetMenuItemID(int pos) const;
  UINT GetMenuState(UINT item, UINT flags) const;
  int GetMenuString(UINT item, CString& text, UINT flags) const;
  BOOL AppendMenu(UINT flags, UINT_PTR idOrPopup = 0, LPCTSTR text = nullptr);
  BOOL InsertMenu(UINT position, UINT flags, UINT_PTR idOrPopup = 0, LPCTSTR text = nullptr);
  BOOL ModifyMenu(UINT position, UINT flags, UINT_PTR idOrPopup = 0, LPCTSTR text = nullptr);
  BOOL DeleteMenu(UINT position, UINT flags);
  BOOL RemoveMenu(UINT position, UINT flags);
  UINT EnableMenuItem(UINT item, UINT enable);
  UINT CheckMenuItem(UINT item, UINT check);
  BOOL SetDefaultItem(UINT item, BOOL byPosition = FALSE);
  // Runs the update pass of `owner` over the items, shows the menu and
  // sends the choice to `owner` as WM_COMMAND.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect = nullptr);

 private:
  bool owned_ = false;
};

namespace ostrel::ui {
// Asks the update handlers of `target` (by command routing) about every
// command item of `menu`.
void UpdateMenuItems(HMENU menu, CCmdTarget* target);
}  // namespace ostrel::ui
