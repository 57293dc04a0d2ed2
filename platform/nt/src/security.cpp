// Privileges, share access, the handle table and the VPB spin lock.
#include "nt/security.h"

#include <map>
#include <mutex>

#include "kernel_internal.h"

// Provides object types, generic access mapping, privilege checks, share-access accounting, a
// handle table and the VPB spin lock. Share-access calls keep per-file counts in a SHARE_ACCESS
// record, fed by flags that RecordAccess writes into the file object. Handles live in one
// mutex-guarded table keyed by value, with a side index from file object to handle.
// ObReferenceObjectByHandle asks a per-process resolver first and falls back to that table. The
// VPB lock is created on first use and tagged with its own lock class.
struct OBJECT_TYPE {
  const char* Name;
};

namespace {
const OBJECT_TYPE kFileType{"File"};
const OBJECT_TYPE kEventType{"Event"};
}  // namespace

// Types are told apart by address: the comparisons below test these pointers, never Name.
POBJECT_TYPE IoFileObjectType = &kFileType;
POBJECT_TYPE ExEventObjectType = &kEventType;

ACCESS_MASK IoMapGenericFileAccess(ACCESS_MASK desired) {
  // Generic bits are removed and replaced by their file-specific sets, and other bits pass
  // through. Example: GENERIC_READ | SYNCHRONIZE becomes FILE_GENERIC_READ | SYNCHRONIZE.
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (desired & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (desired & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (desired & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// ---- Privileges -----------------------------------------------------------------------

BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode) {
  // Kernel-mode callers and the system process pass every check.
  if (mode == KernelMode) return TRUE;
  PEPROCESS process = PsGetCurrentProcess();
  if (process->System) return TRUE;
  // Privileges are one 64-bit mask, so only LowPart 0..63 with HighPart 0 can be held.
  if (privilege.HighPart != 0 || privilege.LowPart >= 64) return FALSE;
  return (__atomic_load_n(&process->Privileges, __ATOMIC_SEQ_CST) >> privilege.LowPart) & 1;
}

void PsSetProcessPrivilegeForTest(PEPROCESS process, ULONG privilege, BOOLEAN held) {
  // Only the low six bits of privilege choose the bit.
  uint64_t bit = uint64_t{1} << (privilege & 63);
  if (held) {
    __atomic_or_fetch(&process->Privileges, bit, __ATOMIC_SEQ_CST);
  } else {
    __atomic_and_fetch(&process->Privileges, ~bit, __ATOMIC_SEQ_CST);
  }
}

// ---- Share access -------------------------------------------------------------------------

namespace {
void RecordAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT fo) {
  // Execute counts as read for sharing, and append counts as write.
  fo->ReadAccess = (desiredAccess & (FILE_EXECUTE | FILE_READ_DATA)) != 0;
  fo->WriteAccess = (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  fo->DeleteAccess = (desiredAccess & DELETE) != 0;
  fo->SharedRead = (desiredShareAccess & FILE_SHARE_READ) != 0;
  fo->SharedWrite = (desiredShareAccess & FILE_SHARE_WRITE) != 0;
  fo->SharedDelete = (desiredShareAccess & FILE_SHARE_DELETE) != 0;
}
// Opens with none of read, write or delete are left out of every count.
bool CountsForSharing(PFILE_OBJECT fo) { return fo->ReadAccess || fo->WriteAccess || fo->DeleteAccess; }
// sign is +1 to add this open's flags to the totals and -1 to take them back; each flag counts as
// 0 or 1.
void AddOpen(PFILE_OBJECT fo, PSHARE_ACCESS s, int sign) {
  s->OpenCount += sign;
  s->Readers += sign * fo->ReadAccess;
  s->Writers += sign * fo->WriteAccess;
  s->Deleters += sign * fo->DeleteAccess;
  s->SharedRead += sign * fo->SharedRead;
  s->SharedWrite += sign * fo->SharedWrite;
  s->SharedDelete += sign * fo->SharedDelete;
}
}  // namespace

NTSTATUS IoCheckShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT fo,
                            PSHARE_ACCESS s, BOOLEAN update) {
  RecordAccess(desiredAccess, desiredShareAccess, fo);
  // An open for attributes or synchronisation only neither conflicts nor counts.
  if (!CountsForSharing(fo)) return STATUS_SUCCESS;
  ULONG opens = s->OpenCount;
  // Checked both ways: every existing open must share the new access, and the new open must share
  // every existing access. Example: one open reads and shares read only, so a new write open fails
  // because SharedWrite 0 < OpenCount 1.
  if ((fo->ReadAccess && s->SharedRead < opens) || (fo->WriteAccess && s->SharedWrite < opens) ||
      (fo->DeleteAccess && s->SharedDelete < opens) || (s->Readers && !fo->SharedRead) ||
      (s->Writers && !fo->SharedWrite) || (s->Deleters && !fo->SharedDelete))
    return STATUS_SHARING_VIOLATION;
  // With update FALSE the call only checks; the open can be recorded later with
  // IoUpdateShareAccess.
  if (update) AddOpen(fo, s, 1);
  return STATUS_SUCCESS;
}

void IoSetShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT fo, PSHARE_ACCESS s) {
  RecordAccess(desiredAccess, desiredShareAccess, fo);
  *s = SHARE_ACCESS{};
  if (CountsForSharing(fo)) AddOpen(fo, s, 1);
}

void IoUpdateShareAccess(PFILE_OBJECT fo, PSHARE_ACCESS s) {
  if (CountsForSharing(fo)) AddOpen(fo, s, 1);
}

void IoRemoveShareAccess(PFILE_OBJECT fo, PSHARE_ACCESS s) {
  if (!CountsForSharing(fo)) return;
  if (s->OpenCount == 0)  // removing an open that was never counted corrupts the record
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1010, reinterpret_cast<ULONG_PTR>(fo),
                 reinterpret_cast<ULONG_PTR>(s), 0);
  // Uses the flags RecordAccess stored at open, so they must not change between open and removal.
  AddOpen(fo, s, -1);
}

// ---- Handles ---------------------------------------------------------------------------------

namespace {
struct HandleEntry {
  PVOID Object;
  POBJECT_TYPE Type;
  ACCESS_MASK Granted;
  PEPROCESS Process;
};
struct HandleTable {
  std::mutex Mu;
  // Handle values start at 4 and step by 4, so 0 is never handed out and no value is reused.
  ULONG_PTR Next = 4;
  std::map<ULONG_PTR, HandleEntry> Entries;
  // Maps each file object to the handle most recently inserted for it.
  std::map<PFILE_OBJECT, ULONG_PTR> FileHandles;
};
HandleTable& Handles() {
  // Created once and never deleted.
  static auto* t = new HandleTable();
  return *t;
}
}  // namespace

HANDLE ObHarnessInsertHandle(PVOID object, POBJECT_TYPE type, ACCESS_MASK grantedAccess) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> g(t.Mu);
  ULONG_PTR h = t.Next;
  t.Next += 4;
  // The inserting process is recorded so that lookups from another process are rejected.
  t.Entries[h] = HandleEntry{object, type, grantedAccess, PsGetCurrentProcess()};
  if (type == IoFileObjectType) t.FileHandles[static_cast<PFILE_OBJECT>(object)] = h;
  return reinterpret_cast<HANDLE>(h);
}

NTSTATUS ObHarnessCloseHandle(HANDLE handle) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> g(t.Mu);
  auto it = t.Entries.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == t.Entries.end()) return STATUS_INVALID_HANDLE;
  if (it->second.Type == IoFileObjectType) t.FileHandles.erase(static_cast<PFILE_OBJECT>(it->second.Object));
  t.Entries.erase(it);
  return STATUS_SUCCESS;
}

HANDLE IoHarnessFileHandle(PFILE_OBJECT fo) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> g(t.Mu);
  auto it = t.FileHandles.find(fo);
  return it == t.FileHandles.end() ? nullptr : reinterpret_cast<HANDLE>(it->second);
}

BOOLEAN IoHarnessHandleAccess(PFILE_OBJECT fo, ACCESS_MASK* grantedAccess) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> g(t.Mu);
  auto it = t.FileHandles.find(fo);
  if (it == t.FileHandles.end()) return FALSE;
  *grantedAccess = t.Entries[it->second].Granted;
  return TRUE;
}

void PsSetProcessHandleResolver(PEPROCESS process, PHANDLE_RESOLVER resolver, PVOID context) {
  process->HandleResolver = resolver;
  process->HandleResolverContext = context;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, POBJECT_HANDLE_INFORMATION info) {
  *object = nullptr;
  PEPROCESS process = PsGetCurrentProcess();
  // A resolver, when set, is asked first; if it fails, lookup falls back to the shared table.
  if (process->HandleResolver) {
    HandleEntry r{nullptr, nullptr, 0, process};
    if (process->HandleResolver(process->HandleResolverContext, handle, &r.Type, &r.Object, &r.Granted) ==
        STATUS_SUCCESS) {
      NTSTATUS status = STATUS_SUCCESS;
      if (type && type != r.Type) status = STATUS_OBJECT_TYPE_MISMATCH;
      else if (mode == UserMode && (desiredAccess & ~r.Granted)) status = STATUS_ACCESS_DENIED;
      if (!NT_SUCCESS(status)) {
        // A rejected object is dereferenced here, so a successful resolver must return it
        // referenced.
        ObDereferenceObject(r.Object);
        return status;
      }
      if (info) *info = OBJECT_HANDLE_INFORMATION{0, r.Granted};
      *object = r.Object;
      return STATUS_SUCCESS;
    }
  }
  HandleEntry e;
  {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> g(t.Mu);
    auto it = t.Entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.Entries.end() || it->second.Process != PsGetCurrentProcess()) return STATUS_INVALID_HANDLE;
    // The entry is copied under the lock and checked after release, so a concurrent close does not
    // change this result.
    e = it->second;
  }
  if (type && type != e.Type) return STATUS_OBJECT_TYPE_MISMATCH;
  // Kernel-mode callers skip the access check. User-mode requests are mapped from generic to file
  // rights, and every remaining bit must be granted.
  if (mode == UserMode && (IoMapGenericFileAccess(desiredAccess) & ~e.Granted)) return STATUS_ACCESS_DENIED;
  // The reference taken here belongs to the caller.
  ObReferenceObject(e.Object);
  if (info) *info = OBJECT_HANDLE_INFORMATION{0, e.Granted};
  *object = e.Object;
  return STATUS_SUCCESS;
}

// ---- VPB spin lock -------------------------------------------------------------------------------

namespace {
const LOCK_CLASS kVpbLockClass{"VPB spin lock", 0xFFFF, LOCK_CLASS_LEAF};
KSPIN_LOCK& VpbLock() {
  // Created and given its lock class on first use; static initialisation makes this happen once.
  static auto* lock = [] {
    auto* l = new KSPIN_LOCK();
    KeInitializeSpinLock(l);
    l->LockClass = &kVpbLockClass;
    return l;
  }();
  return *lock;
}
}  // namespace

// Both calls go through VpbLock, so the lock exists before it is first acquired.
void IoAcquireVpbSpinLock(PKIRQL irql) { KeAcquireSpinLock(&VpbLock(), irql); }
void IoReleaseVpbSpinLock(KIRQL irql) { KeReleaseSpinLock(&VpbLock(), irql); }
