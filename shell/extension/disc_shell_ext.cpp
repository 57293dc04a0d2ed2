/*
 * Implements the disc shell extension as one COM object answering three interfaces. Initialize
 * stores the selection, and QueryContextMenu or AddPages reads it through TakeSelectedDrive, which
 * accepts exactly one optical drive. QueryContextMenu gets commands from
 * provane::DecideMenuCommands over a claimed drive, inserts them between two separators and keeps
 * them in commands_ by offset. InvokeCommand and GetCommandString find nothing until
 * QueryContextMenu has filled that map. Each object holds a module reference for its lifetime.
 */
#include "disc_shell_ext.h"

#include <algorithm>
#include <cstring>

#include "SCSIDrv.h"
#include "disc_rules.h"
#include "drive/drive_letter.h"
#include "drive_page.h"
#include "provane_module.h"

CDiscShellExt::CDiscShellExt() { provane::AddModuleRef(); }

CDiscShellExt::~CDiscShellExt() {
  if (data_) data_->Release();
  commands_.clear();
  provane::ReleaseModuleRef();
}

HRESULT CDiscShellExt::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  // IUnknown maps to the IShellExtInit part, so asking any of the three parts for IUnknown gives
  // the same pointer.
  if (IsEqualIID(iid, IID_IShellExtInit) || IsEqualIID(iid, IID_IUnknown)) {
    *out = static_cast<IShellExtInit*>(this);
  } else if (IsEqualIID(iid, IID_IContextMenu)) {
    *out = static_cast<IContextMenu*>(this);
  } else if (IsEqualIID(iid, IID_IShellPropSheetExt)) {
    *out = static_cast<IShellPropSheetExt*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CDiscShellExt::AddRef() { return ++refs_; }

ULONG CDiscShellExt::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// AddRef comes before Release, so passing the same data object again never drops it to zero in
// between.
HRESULT CDiscShellExt::Initialize(LPCITEMIDLIST, IDataObject* data, HKEY) {
  if (data) data->AddRef();
  if (data_) data_->Release();
  data_ = data;
  return S_OK;
}

bool CDiscShellExt::TakeSelectedDrive() {
  // Nothing selected was handed over: there is no path to look at.
  if (!data_) return false;
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (FAILED(data_->GetData(&format, &medium))) return false;
  char path[MAX_PATH] = {};
  // The 0xFFFFFFFF index asks for the file count. Exactly one file with a path of at least two
  // characters is required; for example, "F:\\docs\\a.txt" passes and names drive F.
  const bool one = DragQueryFileA(medium.hGlobal, 0xFFFFFFFFu, nullptr, 0) == 1 &&
                   DragQueryFileA(medium.hGlobal, 0, path, sizeof path) >= 2;
  ReleaseStgMedium(&medium);
  if (!one) return false;
  const CDriveLetter letter = CDriveLetter::From(path[0]);
  if (!letter || path[1] != ':') return false;
  // Set before the drive type check, so it holds the letter even when that check fails.
  driveText_ = std::string(1, letter.Char()) + ':';
  return GetDriveTypeA(driveText_.c_str()) == DRIVE_CDROM;
}

HRESULT CDiscShellExt::QueryContextMenu(HMENU menu, UINT index, UINT idCmdFirst, UINT idCmdLast, UINT flags) {
  const auto none = MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
  if (!TakeSelectedDrive()) return none;
  // Drops earlier commands so offsets from a previous menu cannot be invoked.
  commands_.clear();
  // Only the normal menu, the verbs-only and the explorer menu get the
  // commands; the others are not asked about the disc at all.
  if ((flags & 0x0F) != 0 && !(flags & (CMF_VERBSONLY | CMF_EXPLORE))) return none;
  CScsiDrv drive;
  if (!drive.InitAspi()) return none;
  // A drive that another program holds is not sent anything: a command could
  // disturb a format or a close running on it.
  if (shell_rules::DriveBusy(DriveLetter())) return none;
  provane::MenuDecision decision;
  {
    // The claim covers only the queries behind the decision; it ends before Shutdown.
    CScsiDrv::CClaim claim(drive, DriveLetter());
    decision = provane::DecideMenuCommands(drive);
  }
  drive.Shutdown();
  if (!decision.Menu) return none;
  // As many commands as the ids the shell gave room for.
  const size_t room = idCmdLast >= idCmdFirst ? idCmdLast - idCmdFirst + 1 : 0;
  const size_t count = std::min(decision.Commands.size(), room);
  if (count == 0) return none;
  UINT position = index;
  InsertMenuA(menu, position++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
  for (UINT offset = 0; offset < count; ++offset) {
    provane::MenuCommand command = provane::MakeMenuCommand(decision.Commands[offset]);
    InsertMenuA(menu, position++, MF_BYPOSITION | MF_STRING, idCmdFirst + offset, command.Caption.c_str());
    // Keyed by the offset from idCmdFirst, which is what InvokeCommand and GetCommandString
    // receive.
    commands_[offset] = std::move(command);
  }
  InsertMenuA(menu, position, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
  // The code part counts the command ids used, not the separators.
  return MAKE_HRESULT(SEVERITY_SUCCESS, 0, count);
}

HRESULT CDiscShellExt::InvokeCommand(LPCMINVOKECOMMANDINFO info) {
  // A verb given as a string pointer has a non-zero high word and is refused; only an offset is
  // accepted.
  if (!info || HIWORD(reinterpret_cast<ULONG_PTR>(info->lpVerb)) != 0) return E_INVALIDARG;
  const auto it = commands_.find(LOWORD(reinterpret_cast<ULONG_PTR>(info->lpVerb)));
  if (it == commands_.end()) return S_FALSE;
  return LaunchProgram(it->second.Program, it->second.Arguments) ? S_OK : S_FALSE;
}

HRESULT CDiscShellExt::GetCommandString(UINT_PTR offset, UINT type, UINT*, LPSTR buffer, UINT size) {
  const auto it = commands_.find(static_cast<UINT>(offset));
  // No room: not even a terminator can be written.
  if (it == commands_.end() || !buffer || size == 0) return E_INVALIDARG;
  if (type & GCS_UNICODE) {
    auto* wide = reinterpret_cast<WCHAR*>(buffer);
    // Here size counts WCHARs: with size 64, at most 63 are copied, then the terminator.
    const size_t n = std::min<size_t>(it->second.Verb.size(), size - 1);
    std::memcpy(wide, it->second.Verb.data(), n * sizeof(WCHAR));
    wide[n] = 0;
  } else {
    // With size 6, five caption bytes are copied and the terminator goes at index 5; nothing past
    // size is written.
    const size_t n = std::min<size_t>(it->second.Caption.size(), size - 1);
    std::memcpy(buffer, it->second.Caption.data(), n);
    buffer[n] = 0;
  }
  return S_OK;
}

bool CDiscShellExt::LaunchProgram(const std::string& program, const std::string& arguments) {
  // Starts nothing without a program or a drive from TakeSelectedDrive. The drive text comes first
  // in the arguments; Close, for example, is started with "E: -s".
  if (program.empty() || driveText_.empty()) return false;
  return provane::StartSuiteProgram(program, driveText_ + arguments);
}

HRESULT CDiscShellExt::AddPages(LPFNADDPROPSHEETPAGE add, LPARAM parameter) {
  // Returns S_OK even when no page is added, so a missing callback or an unusable selection just
  // adds nothing.
  if (!add || !TakeSelectedDrive()) return S_OK;
  provane::AddDrivePage(this, add, parameter);
  return S_OK;
}

// Replacing pages is not supported: this always returns E_FAIL.
HRESULT CDiscShellExt::ReplacePage(UINT, LPFNADDPROPSHEETPAGE, LPARAM) { return E_FAIL; }
