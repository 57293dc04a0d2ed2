// The installable file system manager substitute (see ifsmgr.h).
#include "ostrel/vxd/ifsmgr.h"

#include <cstring>
#include <mutex>

#include "ostrel/vxd/vmm.h"

namespace vxd {
namespace {

// All of the manager's process-wide state sits behind Lock. Each element of Hooks is a heap slot
// holding the hook that was on top before the next one was installed. Top is the hook that calls
// enter first; nullptr means no hook is installed.
struct IfsState {
  std::mutex Lock;
  int Version = 0x22;
  bool FailRegister = false;
  std::vector<pIFSFunc> Mounts;
  std::vector<pIFSFileHookFunc*> Hooks;  // each slot holds the hook below it; back() is the top
  pIFSFileHookFunc Top = nullptr;
};

IfsState& State() {
  static IfsState s;
  return s;
}

// The size 0x110000 lets the highest seg:off, 0xFFFF:0xFFFF (0xFFFF0 + 0xFFFF = 0x10FFEF), still
// land inside the array.
uint8_t g_v86Memory[0x110000];

// Sits below every installed hook and calls the file system's function directly, ignoring the
// drive, function number, resource type and code page.
int BottomHook(pIFSFunc fsdFn, int, int, int, int, ioreq* ir) { return fsdFn(ir); }

}  // namespace

// Real-mode addressing is segment times 16 plus offset, so 0x1234:0x0010 maps to byte 0x12350 of
// the array.
uint8_t* Map_Flat(uint16_t segment, uint16_t offset) { return g_v86Memory + (uint32_t(segment) << 4) + offset; }

int IFSMgr_Get_Version() { return State().Version; }

// The mount id is the 1-based count of registered routines. Once FailRegister is set, every
// registration is refused with -1 and nothing is stored.
int IFSMgr_RegisterMount(pIFSFunc mount, int, int) {
  IfsState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (s.FailRegister) return -1;
  s.Mounts.push_back(mount);
  return static_cast<int>(s.Mounts.size());
}

struct fsdlock {
  fsdlock* Next;
  uint32_t Pos;
  uint32_t Length;
  uint32_t Pid;
  void* Fh;
};

namespace {
// Ranges are half-open and summed in 64 bits, so Pos + Length cannot wrap past 4 GiB. For a lock
// at 100 of length 10, a request at 110 of length 5 gives c = 110 and b = 110, so there is no
// overlap.
bool Overlaps(const fsdlock* l, uint32_t pos, uint32_t length) {
  uint64_t a = l->Pos, b = uint64_t(l->Pos) + l->Length, c = pos, d = uint64_t(pos) + length;
  return a < d && c < b;
}
}  // namespace

// An overlap with any lock fails, even one the same pid and handle hold. A new lock goes at the
// head of the list. The call returns 8 when the heap gives no memory.
int IFSMgr_LockFile(LockList* list, uint32_t pos, uint32_t length, uint32_t pid, void* fh, uint32_t) {
  for (fsdlock* l = *list; l != nullptr; l = l->Next)
    if (Overlaps(l, pos, length)) return ERROR_LOCK_VIOLATION;
  void* mem = _HeapAllocate(sizeof(fsdlock), HEAPZEROINIT);
  if (mem == nullptr) return 8;
  *static_cast<fsdlock*>(mem) = fsdlock{*list, pos, length, pid, fh};
  *list = static_cast<fsdlock*>(mem);
  return 0;
}

// Only a lock with the exact same range, pid and handle is released; the first such match is
// unlinked and freed.
int IFSMgr_UnlockFile(LockList* list, uint32_t pos, uint32_t length, uint32_t pid, void* fh, uint32_t) {
  for (fsdlock** at = list; *at != nullptr; at = &(*at)->Next) {
    fsdlock* l = *at;
    if (l->Pos == pos && l->Length == length && l->Pid == pid && l->Fh == fh) {
      *at = l->Next;
      _HeapFree(l, 0);
      return 0;
    }
  }
  return ERROR_LOCK_VIOLATION;
}

// The pointer-to-pointer walk advances only past a lock it keeps, so unlinking a lock never skips
// the one after it. A null fh matches every handle.
void IFSMgr_RemoveLocks(LockList* list, uint32_t pid, void* fh) {
  for (fsdlock** at = list; *at != nullptr;) {
    fsdlock* l = *at;
    if ((pid == 0xFFFFFFFF || l->Pid == pid) && (fh == nullptr || l->Fh == fh)) {
      *at = l->Next;
      _HeapFree(l, 0);
    } else {
      at = &l->Next;
    }
  }
}

// A caller's own locks, those matching both pid and fh, never block its access.
int IFSMgr_CheckLocks(LockList list, uint32_t pos, uint32_t length, uint32_t pid, void* fh, uint32_t) {
  for (fsdlock* l = list; l != nullptr; l = l->Next)
    if (Overlaps(l, pos, length) && !(l->Pid == pid && l->Fh == fh)) return ERROR_LOCK_VIOLATION;
  return 0;
}

namespace {
// What an open with this sharing mode lets others do: bit 0 read, bit 1 write.
int Allowed(uint8_t share) {
  switch (share & 0x70) {
    case SHARE_DENYREADWRITE: return 0;
    case SHARE_DENYWRITE: return 1;
    case SHARE_DENYREAD: return 2;
    case SHARE_DENYNONE: return 3;
    default: return 0;  // compatibility mode: exclusive between handles here
  }
}
int Wants(uint8_t access) {
  switch (access & 0x07) {
    case ACCESS_READONLY: return 1;
    case ACCESS_WRITEONLY: return 2;
    default: return 3;
  }
}
}  // namespace

// The check runs both ways: what the new open wants must be allowed by each existing open's share
// mode, and each existing open's access must be allowed by the new share mode. For example, a new
// read-only open with deny-write (wants 1, allows 1) against an existing read-write deny-none open
// gives 3 & ~1 = 2, a sharing violation. The enumeration stops after 100000 entries.
int IFSMgr_CheckAccessConflict(uint8_t access, uint8_t share, AccessEnumFn enumerate, void* context) {
  uint8_t a = 0, s = 0;
  for (int i = 0; i < 100000 && enumerate(context, i, &a, &s); ++i) {
    if ((Wants(access) & ~Allowed(s)) != 0 || (Wants(a) & ~Allowed(share)) != 0) return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

// Only ASCII a-z and Latin-1 0xE0-0xFE are folded, skipping 0xF7; 0xFF is returned unchanged.
uint16_t UniToUpper(uint16_t c) {
  if (c >= 'a' && c <= 'z') return uint16_t(c - 32);
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return uint16_t(c - 32);
  return c;
}

namespace {
// A missing terminator stops the count at 4096 characters.
size_t WideLength(const uint16_t* s) {
  size_t n = 0;
  while (s[n] != 0 && n < 4096) ++n;
  return n;
}
// On a mismatch the last '*' takes one more name character and matching resumes after it. For
// "A*C" against "ABBC", the star takes "B" and then "BB" before 'C' matches the last character.
bool MatchLong(const uint16_t* p, size_t pn, const uint16_t* n, size_t nn) {
  // Iterative '*' matching with one back-track point.
  size_t i = 0, j = 0, star = SIZE_MAX, mark = 0;
  while (j < nn) {
    if (i < pn && (p[i] == '?' || UniToUpper(p[i]) == UniToUpper(n[j]))) {
      ++i, ++j;
    } else if (i < pn && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (star != SIZE_MAX) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  // What is left may only be stars, or a period and stars ("*.*" takes a name without extension).
  while (i < pn && p[i] == '*') ++i;
  if (i < pn && p[i] == '.') {
    size_t k = i + 1;
    while (k < pn && p[k] == '*') ++k;
    if (k == pn) i = k;
  }
  return i == pn;
}
}  // namespace

// The DOS form needs both strings to be exactly 11 characters; a '?' in the pattern matches any
// one character.
bool IFSMgr_MetaMatch(const uint16_t* pattern, const uint16_t* name, int mode) {
  size_t pn = WideLength(pattern), nn = WideLength(name);
  if (mode == UFLG_DOS) {
    if (pn != 11 || nn != 11) return false;
    for (size_t i = 0; i < 11; ++i)
      if (pattern[i] != '?' && UniToUpper(pattern[i]) != UniToUpper(name[i])) return false;
    return true;
  }
  return MatchLong(pattern, pn, name, nn);
}

// The date word holds years since 1980 in bits 15-9, the month in 8-5 and the day in 4-0. The time
// word holds the hour in 15-11, the minute in 10-5 and seconds/2 in 4-0. A bad month or a zero day
// gives a zero time; hour and minute are not checked.
_FILETIME IFSMgr_DosToNetTime(uint32_t dos) {
  uint32_t date = dos >> 16, time = dos & 0xFFFF;
  int year = 1980 + int(date >> 9), month = int((date >> 5) & 15), day = int(date & 31);
  int hour = int(time >> 11), minute = int((time >> 5) & 63), second = int(time & 31) * 2;
  if (month < 1 || month > 12 || day < 1) return {0, 0};
  // Days since 1601-01-01 (civil calendar).
  auto daysFromCivil = [](int y, int m, int d) {
    // Counting years from March puts the leap day at the end of the year, so day-of-year needs no
    // leap test.
    y -= m <= 2;
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return int64_t(era) * 146097 + doe;
  };
  int64_t days = daysFromCivil(year, month, day) - daysFromCivil(1601, 1, 1);
  // Seconds are scaled by 10^7 into 100-nanosecond ticks since 1601.
  uint64_t t = (uint64_t(days) * 86400 + uint64_t(hour) * 3600 + uint64_t(minute) * 60 + uint64_t(second)) * 10000000ull;
  return {uint32_t(t), uint32_t(t >> 32)};
}

// Copying stops at a NUL, after inBytes/2 characters, or once max bytes are written.
uint32_t UniToBCS(uint8_t* out, const uint16_t* in, uint32_t inBytes, uint32_t max) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < inBytes / 2 && n < max; ++i) {
    if (in[i] == 0) break;
    out[n++] = in[i] <= 0xFF ? uint8_t(in[i]) : uint8_t('_');
  }
  return n;
}

// The new slot holds the previous top, or BottomHook when the chain is empty, so the installed
// hook passes a call on through *slot. The slot stays valid until that hook is removed.
ppIFSFileHookFunc IFSMgr_InstallFileSystemApiHook(pIFSFileHookFunc hook) {
  IfsState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto* slot = new pIFSFileHookFunc(s.Top == nullptr ? BottomHook : s.Top);
  s.Hooks.push_back(slot);
  s.Top = hook;
  return slot;
}

// A restored BottomHook turns back into nullptr, keeping Top null exactly when no hook is
// installed.
int IFSMgr_RemoveFileSystemApiHook(pIFSFileHookFunc hook) {
  IfsState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (s.Top != hook || s.Hooks.empty()) return -1;  // only the top hook can go here
  s.Top = *s.Hooks.back();
  if (s.Top == BottomHook) s.Top = nullptr;
  delete s.Hooks.back();
  s.Hooks.pop_back();
  return 0;
}

namespace ifs {

// The element lengths and the total exclude the trailing zero word. For "\a\bc" the words are {14,
// 4, 4, 'a', 6, 'b', 'c', 0}. A UTF-8 lead byte keeps its payload bits and each continuation byte
// adds 6: C3 A9 gives 3 << 6 | 0x29 = 0xE9. Code points above 0xFFFF become '_'.
std::vector<uint8_t> ParsePath(const std::string& path) {
  std::vector<uint16_t> words{0, 4};
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && (path[i] == '\\' || path[i] == '/')) ++i;
    if (i >= path.size()) break;
    std::vector<uint16_t> chars;
    while (i < path.size() && path[i] != '\\' && path[i] != '/') {
      unsigned char c = static_cast<unsigned char>(path[i]);
      uint32_t cp = c;
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (extra) cp = c & (0x3F >> extra);
      ++i;
      for (int k = 0; k < extra && i < path.size(); ++k, ++i) cp = cp << 6 | (static_cast<unsigned char>(path[i]) & 0x3F);
      chars.push_back(cp > 0xFFFF ? uint16_t('_') : uint16_t(cp));
    }
    words.push_back(uint16_t(2 + 2 * chars.size()));
    words.insert(words.end(), chars.begin(), chars.end());
  }
  words[0] = uint16_t(words.size() * 2);
  words.push_back(0);
  std::vector<uint8_t> out(words.size() * 2);
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

// The routines are copied under the lock and called without it. The call returns 2 when none is
// registered. *result holds the packet of the last routine tried.
int MountDrive(DCB* dcb, ioreq* result) {
  std::vector<pIFSFunc> mounts;
  {
    std::lock_guard<std::mutex> g(State().Lock);
    mounts = State().Mounts;
  }
  int error = 2;
  for (pIFSFunc mount : mounts) {
    ioreq ir{};
    ir.ir_flags = IR_FSD_MOUNT;
    ir.ir_aux2 = dcb->DCB_drive_lttr_equiv;
    ir.ir_aux1 = reinterpret_cast<uintptr_t>(dcb->DCB_vrp_ptr);
    mount(&ir);
    error = ir.ir_error;
    if (result != nullptr) *result = ir;
    if (error == 0) break;
  }
  return error;
}

namespace {
// The nth entry is the IFS function number the hook chain sees for volume function n.
constexpr int kVolumeIfsFn[NUM_VOLFUNC] = {IFSFN_DELETE,      IFSFN_DIR,         IFSFN_FILEATTRIB,  IFSFN_FLUSH,
                                           IFSFN_GETDISKINFO, IFSFN_OPEN,        IFSFN_RENAME,      IFSFN_SEARCH,
                                           IFSFN_QUERY,       IFSFN_DISCONNECT,  IFSFN_UNCPIPEREQ,  IFSFN_IOCTL16DRIVE,
                                           IFSFN_GETDISKPARMS, IFSFN_FINDOPEN,   IFSFN_DASDIO};
// Top is read under the lock but called outside it. With no hook installed, the call goes straight
// to BottomHook.
int ThroughHooks(pIFSFunc fn, int ifsFn, int drive, ioreq& ir) {
  pIFSFileHookFunc top;
  {
    std::lock_guard<std::mutex> g(State().Lock);
    top = State().Top;
  }
  if (top == nullptr) top = BottomHook;
  return top(fn, ifsFn, drive, 0, 0, &ir);
}
}  // namespace

// Returns 1 when the VRP has no function table or vfn is out of range. The drive number passed to
// hooks is the 0-based letter plus 1.
int CallVolume(VRP* vrp, int vfn, ioreq& ir) {
  if (vrp->VRP_fsd_entry == nullptr || vfn < 0 || vfn >= NUM_VOLFUNC) return 1;
  ir.ir_rh = vrp->VRP_fsd_hvol;
  return ThroughHooks(vrp->VRP_fsd_entry->vfn_func[vfn], kVolumeIfsFn[vfn], vrp->VRP_device->DCB_drive_lttr_equiv + 1, ir);
}

int CallHandle(pIFSFunc fn, int ifsFn, int drive, ioreq& ir) { return ThroughHooks(fn, ifsFn, drive, ir); }

}  // namespace ifs

namespace testing {
// Frees every hook slot so that no leftover chain survives into the next test.
void ResetIfs() {
  IfsState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Version = 0x22;
  s.FailRegister = false;
  s.Mounts.clear();
  for (auto* h : s.Hooks) delete h;
  s.Hooks.clear();
  s.Top = nullptr;
}
void SetIfsVersion(int version) { State().Version = version; }
void FailRegisterMount(bool fail) { State().FailRegister = fail; }
}  // namespace testing

}  // namespace vxd
