/*
 * Creates the drive extensions registered for one drive and keeps track of their server libraries
 * until each may be unloaded. NewHandler loads a class through its registration, initialises it
 * with a drop data object holding the drive root, and returns the interface asked for.
 * AddMenuItems and Pages use it for context-menu and property-sheet handlers. The MenuPart list
 * must go back to InvokeAndRelease before FreeUnused can find libraries willing to unload.
 */
#include "drive_handlers.h"

namespace shellhost {

// Libraries whose DllCanUnloadNow still refuses stay loaded.
CDriveHandlers::~CDriveHandlers() { FreeUnused(); }

void* CDriveHandlers::NewHandler(REFCLSID clsid, REFIID iid, const std::string& drive) {
  IClassFactory* factory = nullptr;
  HMODULE module = nullptr;
  if (FAILED(ostrel::com::GetServerClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory), &module)))
    return nullptr;
  // One record per successful load, even for a class already recorded, so FreeUnused balances each
  // load with one free.
  libraries_.push_back({clsid, module});
  IShellExtInit* init = nullptr;
  const HRESULT made = factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
  factory->Release();
  if (FAILED(made)) return nullptr;
  IDataObject* data = ostrel::com::NewDropDataObject({drive});
  init->Initialize(nullptr, data, nullptr);
  data->Release();
  void* wanted = nullptr;
  init->QueryInterface(iid, &wanted);
  init->Release();
  return wanted;
}

std::vector<CDriveHandlers::MenuPart> CDriveHandlers::AddMenuItems(HMENU menu, UINT index, const std::string& drive,
                                                                   UINT flags) {
  std::vector<MenuPart> parts;
  UINT next = kFirstExtensionId;
  for (const CLSID& clsid : ostrel::com::DriveHandlers("ContextMenuHandlers")) {
    auto* handler = static_cast<IContextMenu*>(NewHandler(clsid, IID_IContextMenu, drive));
    if (!handler) continue;
    const HRESULT hr = handler->QueryContextMenu(menu, index, next, kLastExtensionId, flags);
    // The low word of a success result is the number of ids used: three items give 3, taking ids
    // 1000 to 1002, and the next handler starts at 1003. A failed handler still gets a part with
    // count 0, so it is released later.
    const UINT count = SUCCEEDED(hr) ? static_cast<UINT>(hr & 0xFFFF) : 0;
    parts.push_back({handler, next, count});
    next += count;
  }
  return parts;
}

HRESULT CDriveHandlers::InvokeAndRelease(std::vector<MenuPart>& parts, UINT id, HWND owner) {
  HRESULT result = S_FALSE;
  for (MenuPart& part : parts) {
    if (id >= part.First && id < part.First + part.Count) {
      // The verb is the offset within the handler's own range: id 1004 in a part starting at 1003
      // gives offset 1.
      CMINVOKECOMMANDINFO info{sizeof info, 0, owner, MAKEINTRESOURCEA(id - part.First), nullptr, nullptr,
                               SW_SHOWNORMAL, 0, nullptr};
      result = part.Menu->InvokeCommand(&info);
    }
    // Every handler is released, whether chosen or not. The list is cleared so none is released
    // twice, and S_FALSE stays when no part owns the id.
    part.Menu->Release();
  }
  parts.clear();
  return result;
}

std::vector<HPROPSHEETPAGE> CDriveHandlers::Pages(const std::string& drive) {
  std::vector<HPROPSHEETPAGE> pages;
  for (const CLSID& clsid : ostrel::com::DriveHandlers("PropertySheetHandlers")) {
    auto* handler = static_cast<IShellPropSheetExt*>(NewHandler(clsid, IID_IShellPropSheetExt, drive));
    if (!handler) continue;
    handler->AddPages(
        [](HPROPSHEETPAGE page, LPARAM list) {
          reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(list)->push_back(page);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&pages));
    handler->Release();
  }
  return pages;
}

void CDriveHandlers::FreeUnused() {
  for (auto it = libraries_.begin(); it != libraries_.end();) {
    auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(ostrel::com::GetServerProc(it->Module, "DllCanUnloadNow"));
    // A library that exports no DllCanUnloadNow is never freed here.
    if (canUnload && canUnload() == S_OK) {
      ostrel::com::FreeServerLibrary(it->Module);
      it = libraries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace shellhost
