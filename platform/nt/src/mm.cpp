// MDLs and per-process user memory.
#include <cstdlib>

#include "io_internal.h"

namespace {

struct UserRegion {
  SIZE_T Size;
  PEPROCESS Process;
};
struct UserMemory {
  std::mutex Mu;
  std::map<ULONG_PTR, UserRegion> Regions;  // start -> region
};
UserMemory& Memory() {
  static auto* m = new UserMemory();
  return *m;
}

// The owner of [a, a+len) when it lies in user memory, or NULL for system
// memory. A range that straddles a region's end is owned by nobody valid.
bool FindOwner(const void* address, SIZE_T length, PEPROCESS* owner, bool* whole) {
  auto a = reinterpret_cast<ULONG_PTR>(address);
  UserMemory& m = Memory();
  std::lock_guard<std::mutex> g(m.Mu);
  auto it = m.Regions.upper_bound(a);
  if (it != m.Regions.begin()) {
    auto prev = std::prev(it);
    if (a >= prev->first && a < prev->first + prev->second.Size) {
      *owner = prev->second.Process;
      *whole = a + length <= prev->first + prev->second.Size;
      return true;
    }
  }
  if (it != m.Regions.end() && length && a + length > it->first) {  // runs into a region
    *owner = it->second.Process;
    *whole = false;
    return true;
  }
  return false;
}

constexpr ULONG kMdlTag = TAG("Mdl ");

}  // namespace

PVOID MmAllocateUserBuffer(PEPROCESS process, SIZE_T bytes) {
  void* p = std::calloc(bytes ? bytes : 1, 1);
  UserMemory& m = Memory();
  std::lock_guard<std::mutex> g(m.Mu);
  m.Regions[reinterpret_cast<ULONG_PTR>(p)] = UserRegion{bytes ? bytes : 1, process};
  return p;
}

void MmFreeUserBuffer(PVOID buffer) {
  if (!buffer) return;
  {
    UserMemory& m = Memory();
    std::lock_guard<std::mutex> g(m.Mu);
    m.Regions.erase(reinterpret_cast<ULONG_PTR>(buffer));
  }
  std::free(buffer);
}

PVOID MmAccessUserBuffer(PVOID buffer, SIZE_T length) {
  PEPROCESS owner = nullptr;
  bool whole = true;
  if (FindOwner(buffer, length, &owner, &whole) && (!whole || owner != PsGetCurrentProcess()))
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  return buffer;
}

namespace {
void Probe(const void* address, SIZE_T length, ULONG alignment) {
  if (length == 0) return;
  if (alignment > 1 && (reinterpret_cast<ULONG_PTR>(address) & (alignment - 1)))
    ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
  PEPROCESS owner = nullptr;
  bool whole = true;
  if (!FindOwner(address, length, &owner, &whole) || !whole || owner != PsGetCurrentProcess())
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
}  // namespace

void ProbeForRead(const void* address, SIZE_T length, ULONG alignment) { Probe(address, length, alignment); }
void ProbeForWrite(PVOID address, SIZE_T length, ULONG alignment) { Probe(address, length, alignment); }

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
  if (!mdl) return nullptr;
  std::memset(mdl, 0, sizeof(*mdl));
  mdl->Size = sizeof(MDL);
  auto a = reinterpret_cast<ULONG_PTR>(va);
  mdl->StartVa = reinterpret_cast<PVOID>(a & ~ULONG_PTR(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(a & (PAGE_SIZE - 1));
  mdl->ByteCount = length;
  if (irp) {
    if (secondary) {
      PMDL* p = &irp->MdlAddress;
      while (*p) p = &(*p)->Next;
      *p = mdl;
    } else {
      irp->MdlAddress = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  if (mdl->MdlFlags & MDL_PAGES_LOCKED)
    KeBugCheckEx(DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, reinterpret_cast<ULONG_PTR>(mdl), 0, 0, 0);
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation) {
  PVOID va = MmGetMdlVirtualAddress(mdl);
  PEPROCESS owner = nullptr;
  bool whole = true;
  bool user = FindOwner(va, mdl->ByteCount, &owner, &whole);
  if (mode == UserMode) {
    if (!user || !whole || owner != PsGetCurrentProcess()) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  } else if (user && (!whole || owner != PsGetCurrentProcess())) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  mdl->Process = PsGetCurrentProcess();
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  if (operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

void MmUnlockPages(PMDL mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x100C, reinterpret_cast<ULONG_PTR>(mdl), 0, 0);
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
  mdl->MappedSystemVa = nullptr;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x100B, reinterpret_cast<ULONG_PTR>(mdl), 0, 0);
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  return mdl->MappedSystemVa;
}
