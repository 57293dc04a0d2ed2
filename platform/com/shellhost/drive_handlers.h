// The shell's side of the drive handlers: the extensions registered for
// drives, loaded by their registered full paths, asked for a context menu or
// property pages for one drive, and unloaded when they allow it.
#pragma once

#include <string>
#include <vector>

#include "ostrel/com/server_library.h"
#include "shlobj.h"

namespace shellhost {

// The ids the host leaves to the extensions' menu items.
inline constexpr UINT kFirstExtensionId = 1000;
inline constexpr UINT kLastExtensionId = 1999;

class CDriveHandlers {
 public:
  CDriveHandlers() = default;
  ~CDriveHandlers();
  CDriveHandlers(const CDriveHandlers&) = delete;
  CDriveHandlers& operator=(const CDriveHandlers&) = delete;

  // The context-menu handlers' items for `drive` ("E:\\") are added to `menu`
  // at `index`; returns the handlers that added items (each with its first id).
  struct MenuPart {
    IContextMenu* Menu;
    UINT First;
    UINT Count;
  };
  std::vector<MenuPart> AddMenuItems(HMENU menu, UINT index, const std::string& drive, UINT flags);
  // Runs the chosen id through the handler that owns it; releases them all.
  HRESULT InvokeAndRelease(std::vector<MenuPart>& parts, UINT id, HWND owner);

  // The property-sheet handlers' pages for `drive`.
  std::vector<HPROPSHEETPAGE> Pages(const std::string& drive);

  // Unloads each library whose DllCanUnloadNow allows it.
  void FreeUnused();

 private:
  // A new handler object of `clsid` initialised for `drive`, as `iid`.
  void* NewHandler(REFCLSID clsid, REFIID iid, const std::string& drive);

  struct Library {
    CLSID Class;
    HMODULE Module;
  };
  std::vector<Library> libraries_;
};

}  // namespace shellhost
