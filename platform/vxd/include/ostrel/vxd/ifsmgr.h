// The Windows 9x installable file system manager, as far as the suite's
// virtual devices use it: version and mount registration, the request packet
// (ioreq) with parsed paths, the volume and handle function tables in IFS
// order, the file-system API hook chain, byte-range locks and access
// conflicts, name matching, time and Unicode conversions. The host's side
// mounts a drive and calls a file system's entries through the hook chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/vxd/ios.h"

namespace vxd {

struct ioreq;
using pIFSFunc = int (*)(ioreq* ir);

// A parsed path: total length in bytes (header included), the prefix
// length, then elements of {length in bytes (header included), characters}.
// The root is a path of total length 4.
struct PathElement {
  uint16_t pe_length;
  uint16_t pe_unichars[1];
};
struct ParsedPath {
  uint16_t pp_totalLength;
  uint16_t pp_prefixLength;
  PathElement pp_elements[1];
};
using path_t = ParsedPath*;

// 16-bit client registers of a DOS call.
struct Client_Reg_Struc {
  uint32_t Client_EAX, Client_EBX, Client_ECX, Client_EDX;
  uint16_t Client_DS, Client_ES;
  uint32_t Client_Flags;  // bit 0: carry
};
constexpr uint32_t CF_Mask = 1;
// The first megabyte as a V86 client sees it; seg:off maps into it.
uint8_t* Map_Flat(uint16_t segment, uint16_t offset);

struct hndlmisc;
struct hndlfunc {
  pIFSFunc hf_read;
  pIFSFunc hf_write;
  const hndlmisc* hf_misc;
};

struct ioreq {
  uint32_t ir_length;
  uint8_t ir_flags;
  uint8_t ir_user;
  uint16_t ir_sfn;
  uint32_t ir_pid;
  path_t ir_ppath;
  uintptr_t ir_aux1;
  void* ir_data;
  uint16_t ir_options;
  int16_t ir_error;
  void* ir_rh;       // resource (volume) handle
  void* ir_fh;       // file handle
  uint32_t ir_pos;
  uintptr_t ir_aux2;
  uintptr_t ir_aux3;
  uint32_t ir_attr;
  uint32_t ir_size;
  uint32_t ir_dostime;
  hndlfunc* ir_hfunc;  // filled in by an open or find
};

// Volume functions, in IFS order.
enum {
  VFN_DELETE, VFN_DIR, VFN_FILEATTRIB, VFN_FLUSH, VFN_GETDISKINFO, VFN_OPEN, VFN_RENAME, VFN_SEARCH, VFN_QUERY,
  VFN_DISCONNECT, VFN_UNCPIPEREQ, VFN_IOCTL16DRIVE, VFN_GETDISKPARMS, VFN_FINDOPEN, VFN_DASDIO, NUM_VOLFUNC
};
// Handle functions, in IFS order.
enum { HM_SEEK, HM_CLOSE, HM_COMMIT, HM_FILELOCKS, HM_FILETIMES, HM_PIPEREQUEST, HM_HANDLEINFO, HM_ENUMHANDLE, NUM_HNDLMISC };

constexpr uint16_t IFS_VERSION = 0x030A;
constexpr uint8_t IFS_REVISION = 0x10;

struct volfunc {
  uint16_t vfn_version;
  uint8_t vfn_revision;
  uint8_t vfn_size;
  pIFSFunc vfn_func[NUM_VOLFUNC];
};
struct hndlmisc {
  uint16_t hm_version;
  uint8_t hm_revision;
  uint8_t hm_size;
  pIFSFunc hm_func[NUM_HNDLMISC];
};

// Mount sub-functions (ir_flags).
constexpr uint8_t IR_FSD_MOUNT = 0;
// Open access (ir_flags) and actions (ir_options).
constexpr uint8_t ACCESS_READONLY = 0;
constexpr uint8_t ACCESS_WRITEONLY = 1;
constexpr uint8_t ACCESS_READWRITE = 2;
constexpr uint8_t SHARE_COMPATIBILITY = 0x00;
constexpr uint8_t SHARE_DENYREADWRITE = 0x10;
constexpr uint8_t SHARE_DENYWRITE = 0x20;
constexpr uint8_t SHARE_DENYREAD = 0x30;
constexpr uint8_t SHARE_DENYNONE = 0x40;
constexpr uint16_t ACTION_OPENEXISTING = 0x01;
constexpr uint16_t ACTION_REPLACEEXISTING = 0x02;
constexpr uint16_t ACTION_CREATENEW = 0x10;
constexpr uint16_t ACTION_OPENALWAYS = 0x11;

// File attributes.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_LABEL = 0x08;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_FLAG_WILDCARDS = 0x80000000;
constexpr uint32_t FILE_FLAG_IS_LFN = 0x10000000;
constexpr uint32_t FILE_FLAG_HAS_STAR = 0x04000000;

struct _FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

struct _WIN32_FIND_DATA {
  uint32_t dwFileAttributes;
  _FILETIME ftCreationTime;
  _FILETIME ftLastAccessTime;
  _FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  uint16_t cFileName[260];
  uint16_t cAlternateFileName[14];
};

struct _BY_HANDLE_FILE_INFORMATION {
  uint32_t bhfi_dwFileAttributes;
  _FILETIME bhfi_ftCreationTime;
  _FILETIME bhfi_ftLastAccessTime;
  _FILETIME bhfi_ftLastWriteTime;
  uint32_t bhfi_dwVolumeSerialNumber;
  uint32_t bhfi_nFileSizeHigh;
  uint32_t bhfi_nFileSizeLow;
  uint32_t bhfi_nNumberOfLinks;
  uint32_t bhfi_nFileIndexHigh;
  uint32_t bhfi_nFileIndexLow;
};

// The DOS search record: a 21-byte key the file system may use (bytes
// 13-16 hold its own context), then the entry found.
#pragma pack(push, 1)
struct srch_entry {
  uint8_t se_key[21];
  uint8_t se_attrib;
  uint16_t se_time;
  uint16_t se_date;
  uint32_t se_size;
  char se_name[13];
};
#pragma pack(pop)

// Errors of the services.
constexpr int ERROR_WRITE_PROTECT = 19;
constexpr int ERROR_SHARING_VIOLATION = 32;
constexpr int ERROR_LOCK_VIOLATION = 33;

int IFSMgr_Get_Version();
// Returns a mount id, or -1.
int IFSMgr_RegisterMount(pIFSFunc mount, int version, int network);

// Byte-range locks: a lock list per file, owned by the file system.
struct fsdlock;
using LockList = fsdlock*;
int IFSMgr_LockFile(LockList* list, uint32_t pos, uint32_t length, uint32_t pid, void* fh, uint32_t options);
int IFSMgr_UnlockFile(LockList* list, uint32_t pos, uint32_t length, uint32_t pid, void* fh, uint32_t options);
// Removes the locks of `pid` (all when pid is 0xFFFFFFFF).
void IFSMgr_RemoveLocks(LockList* list, uint32_t pid, void* fh);
int IFSMgr_CheckLocks(LockList list, uint32_t pos, uint32_t length, uint32_t pid, void* fh, uint32_t access);

// Access conflicts: the file system lists the existing opens of a file
// with `enumerate(context, index, &access, &share)` (false after the last).
using AccessEnumFn = bool (*)(void* context, int index, uint8_t* access, uint8_t* share);
int IFSMgr_CheckAccessConflict(uint8_t access, uint8_t share, AccessEnumFn enumerate, void* context);

// Name matching: mode 1 compares 11-character FCB forms ('?' any one);
// mode 5 matches long names with '*' and '?' (case-insensitive).
constexpr int UFLG_DOS = 1;
constexpr int UFLG_NT = 5;
bool IFSMgr_MetaMatch(const uint16_t* pattern, const uint16_t* name, int mode);

// DOS date (high word) and time (low word) to a 64-bit file time.
_FILETIME IFSMgr_DosToNetTime(uint32_t dosDateTime);
uint16_t UniToUpper(uint16_t c);
// Wide to the system character set (Latin-1; others become '_'); returns
// the bytes written (at most `max`, no terminator).
uint32_t UniToBCS(uint8_t* out, const uint16_t* in, uint32_t inBytes, uint32_t max);

// The file-system API hook chain: every call the host makes passes it.
// `drive` is 1 for A:.
using pIFSFileHookFunc = int (*)(pIFSFunc fsdFn, int fn, int drive, int resType, int codePage, ioreq* ir);
using ppIFSFileHookFunc = pIFSFileHookFunc*;
ppIFSFileHookFunc IFSMgr_InstallFileSystemApiHook(pIFSFileHookFunc hook);
int IFSMgr_RemoveFileSystemApiHook(pIFSFileHookFunc hook);

// Function numbers the hook sees (the IFS numbering).
constexpr int IFSFN_READ = 0;
constexpr int IFSFN_WRITE = 1;
constexpr int IFSFN_FINDNEXT = 2;
constexpr int IFSFN_FCNNEXT = 3;
constexpr int IFSFN_SEEK = 10;
constexpr int IFSFN_CLOSE = 11;
constexpr int IFSFN_COMMIT = 12;
constexpr int IFSFN_FILELOCKS = 13;
constexpr int IFSFN_FILETIMES = 14;
constexpr int IFSFN_PIPEREQUEST = 15;
constexpr int IFSFN_HANDLEINFO = 16;
constexpr int IFSFN_ENUMHANDLE = 17;
constexpr int IFSFN_FINDCLOSE = 18;
constexpr int IFSFN_FCNCLOSE = 19;
constexpr int IFSFN_CONNECT = 30;
constexpr int IFSFN_DELETE = 31;
constexpr int IFSFN_DIR = 32;
constexpr int IFSFN_FILEATTRIB = 33;
constexpr int IFSFN_FLUSH = 34;
constexpr int IFSFN_GETDISKINFO = 35;
constexpr int IFSFN_OPEN = 36;
constexpr int IFSFN_RENAME = 37;
constexpr int IFSFN_SEARCH = 38;
constexpr int IFSFN_QUERY = 39;
constexpr int IFSFN_DISCONNECT = 40;
constexpr int IFSFN_UNCPIPEREQ = 41;
constexpr int IFSFN_IOCTL16DRIVE = 42;
constexpr int IFSFN_GETDISKPARMS = 43;
constexpr int IFSFN_FINDOPEN = 44;
constexpr int IFSFN_DASDIO = 45;

// The host's side.
namespace ifs {
// Builds a parsed path from "\dir\name" (UTF-8; wildcard flags are the caller's).
std::vector<uint8_t> ParsePath(const std::string& path);
// Offers the drive's VRP to every registered mount routine; returns the
// last ir_error (0 once one took it). The VRP then holds the volume.
int MountDrive(DCB* dcb, ioreq* result = nullptr);
// Calls a volume function / a handle function through the hook chain.
int CallVolume(VRP* vrp, int vfn, ioreq& ir);
int CallHandle(pIFSFunc fn, int ifsFn, int drive, ioreq& ir);  // drive 1 = A:
}  // namespace ifs

namespace testing {
void ResetIfs();
void SetIfsVersion(int version);          // default 0x22
void FailRegisterMount(bool fail);
}  // namespace testing

}  // namespace vxd
