// CDiscShellExt: Provane's one object, the context menu, the shell's
// initialisation and the property page of an optical drive.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "menu_commands.h"
#include "shlobj.h"

class CDiscShellExt final : public IContextMenu, public IShellExtInit, public IShellPropSheetExt {
 public:
  CDiscShellExt();

  // IUnknown (one for all three parts).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IContextMenu
  HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT idCmdFirst, UINT idCmdLast,
                                             UINT flags) override;
  HRESULT STDMETHODCALLTYPE InvokeCommand(LPCMINVOKECOMMANDINFO info) override;
  HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR offset, UINT type, UINT* reserved, LPSTR buffer,
                                             UINT size) override;

  // IShellExtInit
  HRESULT STDMETHODCALLTYPE Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY progId) override;

  // IShellPropSheetExt
  HRESULT STDMETHODCALLTYPE AddPages(LPFNADDPROPSHEETPAGE add, LPARAM parameter) override;
  HRESULT STDMETHODCALLTYPE ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replace, LPARAM parameter) override;

  // The drive of the selected item: letter and colon.
  const std::string& DriveText() const { return driveText_; }
  char DriveLetter() const { return driveText_.empty() ? 0 : driveText_[0]; }
  // Starts `program` of the install folder for this drive, the drive text
  // followed directly by `arguments`.
  bool LaunchProgram(const std::string& program, const std::string& arguments);

 private:
  ~CDiscShellExt();
  // The optical drive of the one selected item; false for none, several
  // items, or a drive that is not optical.
  bool TakeSelectedDrive();

  std::atomic<ULONG> refs_{0};
  IDataObject* data_ = nullptr;
  std::string driveText_;
  std::map<UINT, provane::MenuCommand> commands_;
};
