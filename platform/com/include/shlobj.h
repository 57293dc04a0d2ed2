// The shell's side of extensions: the interfaces a context-menu and
// property-sheet extension implements, the drive and volume queries and the
// change notice.
#pragma once

#include "objbase.h"
#include "prsht.h"

extern const IID IID_IShellExtInit;
extern const IID IID_IContextMenu;
extern const IID IID_IShellPropSheetExt;

typedef void* LPCITEMIDLIST;

struct IShellExtInit : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY progId) = 0;

 protected:
  ~IShellExtInit() = default;
};

struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;  // an offset (MAKEINTRESOURCE) or a verb text
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
};
typedef CMINVOKECOMMANDINFO* LPCMINVOKECOMMANDINFO;

#define CMF_NORMAL 0x00000000u
#define CMF_DEFAULTONLY 0x00000001u
#define CMF_VERBSONLY 0x00000002u
#define CMF_EXPLORE 0x00000004u
#define CMF_NOVERBS 0x00000008u
#define CMF_CANRENAME 0x00000010u
#define GCS_VERBA 0x00000000u
#define GCS_HELPTEXTA 0x00000001u
#define GCS_VALIDATEA 0x00000002u
#define GCS_UNICODE 0x00000004u
#define GCS_VERBW (GCS_VERBA | GCS_UNICODE)

struct IContextMenu : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT idCmdFirst, UINT idCmdLast,
                                                     UINT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE InvokeCommand(LPCMINVOKECOMMANDINFO info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR offset, UINT type, UINT* reserved, LPSTR buffer,
                                                     UINT size) = 0;

 protected:
  ~IContextMenu() = default;
};

struct IShellPropSheetExt : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddPages(LPFNADDPROPSHEETPAGE add, LPARAM parameter) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replace, LPARAM parameter) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};

// Drives and volumes. A letter that names an emulated drive is an optical
// drive; no other letter has a root.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6
UINT GetDriveTypeA(LPCSTR root);
#define GetDriveType GetDriveTypeA
// The volume name of the disc's mounted file system; no file system mounts
// the emulated discs for this process, so the call fails (ERROR_NOT_READY
// without a disc, else ERROR_UNRECOGNIZED_VOLUME).
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize);
#define GetVolumeInformation GetVolumeInformationA
#define SEM_FAILCRITICALERRORS 0x0001u
UINT SetErrorMode(UINT mode);

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000u
#define SHCNF_FLUSHNOWAIT 0x3000u
void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2);

namespace ostrel::com {
// Change notices sent so far in this process (event, flags), for tests.
struct ChangeNotice {
  LONG Event;
  UINT Flags;
};
std::vector<ChangeNotice> ChangeNotices();
}  // namespace ostrel::com
