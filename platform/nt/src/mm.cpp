// MDLs and per-process user memory.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "io_internal.h"

namespace {

// User memory lives at addresses of a reserved, inaccessible range: no thread
// reaches it there, as no thread of another process could on NT. The bytes
// are kept elsewhere (the backing) and reached through the owner's address
// translation (MmAccessUserBuffer) or a locked MDL's system address.
constexpr SIZE_T kArenaBytes = SIZE_T{256} << 20;

struct UserRegion {
  SIZE_T Size;
  PEPROCESS Process;
  char* Backing;
  bool Owned = true;  // the backing goes with the region
};
struct UserMemory {
  std::mutex Mu;
  char* Arena = nullptr;
  SIZE_T Used = 0;
  std::map<ULONG_PTR, UserRegion> Regions;         // start -> region
  std::multimap<SIZE_T, ULONG_PTR> FreeRanges;     // page-rounded size -> start
};
UserMemory& Memory() {
  static auto* m = new UserMemory();
  return *m;
}

std::atomic<char*> g_arena{nullptr};
struct sigaction g_previousSegv;

bool InArena(ULONG_PTR a) {
  auto base = reinterpret_cast<ULONG_PTR>(g_arena.load());
  return base && a >= base && a < base + kArenaBytes;
}

// A driver touched a user buffer at its user address.
void OnSegv(int sig, siginfo_t* info, void* context) {
  auto a = reinterpret_cast<ULONG_PTR>(info->si_addr);
  if (InArena(a)) {
    static const char kText[] = "user buffer reached at its user address (only the owner's translation or a locked MDL reaches it)\n";
    ssize_t ignored = write(2, kText, sizeof kText - 1);
    (void)ignored;
    KeBugCheckEx(0x50 /* PAGE_FAULT_IN_NONPAGED_AREA */, a, 0, 0, 0);
  }
  if (g_previousSegv.sa_flags & SA_SIGINFO) {
    g_previousSegv.sa_sigaction(sig, info, context);
  } else if (g_previousSegv.sa_handler != SIG_DFL && g_previousSegv.sa_handler != SIG_IGN) {
    g_previousSegv.sa_handler(sig);
  } else {
    signal(SIGSEGV, SIG_DFL);  // the fault repeats and ends the process
  }
}

void ReserveArena(UserMemory& m) {
  void* p = mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) KeBugCheckEx(0x1A /* MEMORY_MANAGEMENT */, 1, 0, 0, 0);
  m.Arena = static_cast<char*>(p);
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &g_previousSegv);
  g_arena = m.Arena;
}

// The user region holding [a, a+len), with whether the range lies inside it;
// FALSE for system memory. A range that runs into a region is owned by
// nobody valid.
bool FindRegion(const void* address, SIZE_T length, UserRegion* region, ULONG_PTR* start, bool* whole) {
  auto a = reinterpret_cast<ULONG_PTR>(address);
  UserMemory& m = Memory();
  std::lock_guard<std::mutex> g(m.Mu);
  auto it = m.Regions.upper_bound(a);
  if (it != m.Regions.begin()) {
    auto prev = std::prev(it);
    if (a >= prev->first && a < prev->first + prev->second.Size) {
      *region = prev->second;
      *start = prev->first;
      *whole = a + length <= prev->first + prev->second.Size;
      return true;
    }
  }
  if (it != m.Regions.end() && length && a + length > it->first) {
    *region = it->second;
    *start = it->first;
    *whole = false;
    return true;
  }
  if (InArena(a)) {  // freed user memory: nobody's
    *region = UserRegion{0, nullptr, nullptr};
    *start = a;
    *whole = false;
    return true;
  }
  return false;
}

bool FindOwner(const void* address, SIZE_T length, PEPROCESS* owner, bool* whole) {
  UserRegion r;
  ULONG_PTR start;
  if (!FindRegion(address, length, &r, &start, whole)) return false;
  *owner = r.Process;
  return true;
}

// The backing of a user address (the address itself for system memory).
PVOID Translate(PVOID address) {
  UserRegion r;
  ULONG_PTR start;
  bool whole;
  if (!FindRegion(address, 0, &r, &start, &whole) || !r.Backing) return address;
  return r.Backing + (reinterpret_cast<ULONG_PTR>(address) - start);
}

constexpr ULONG kMdlTag = TAG("Mdl ");

}  // namespace

namespace {

// The addresses a region of `size` bytes takes: whole pages, and above 64 KB
// a power of two, so that buffers of many sizes (the bridge's requests) use
// the arena's freed ranges again rather than fill it.
SIZE_T SpanOf(SIZE_T size) {
  SIZE_T span = (size + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1);
  if (span <= SIZE_T{64} << 10) return span;
  SIZE_T power = SIZE_T{64} << 10;
  while (power < span) power <<= 1;
  return power;
}

PVOID NewRegion(PEPROCESS process, SIZE_T size, char* backing, bool owned) {
  const SIZE_T span = SpanOf(size);
  UserMemory& m = Memory();
  std::lock_guard<std::mutex> g(m.Mu);
  if (!m.Arena) ReserveArena(m);
  ULONG_PTR start;
  auto reuse = m.FreeRanges.find(span);
  if (reuse != m.FreeRanges.end()) {
    start = reuse->second;
    m.FreeRanges.erase(reuse);
  } else {
    if (m.Used + span > kArenaBytes) KeBugCheckEx(0x1A /* MEMORY_MANAGEMENT */, 2, m.Used, span, 0);
    start = reinterpret_cast<ULONG_PTR>(m.Arena) + m.Used;
    m.Used += span;
  }
  m.Regions[start] = UserRegion{size, process, backing, owned};
  return reinterpret_cast<PVOID>(start);
}

}  // namespace

PVOID MmAllocateUserBuffer(PEPROCESS process, SIZE_T bytes) {
  SIZE_T size = bytes ? bytes : 1;
  return NewRegion(process, size, static_cast<char*>(std::calloc(size, 1)), true);
}

PVOID MmHarnessMapUserBuffer(PEPROCESS process, PVOID bytes, SIZE_T length) {
  if (!bytes || !length) return MmAllocateUserBuffer(process, 0);  // nothing to reach
  return NewRegion(process, length, static_cast<char*>(bytes), false);
}

void MmFreeUserBuffer(PVOID buffer) {
  if (!buffer) return;
  char* backing = nullptr;
  {
    UserMemory& m = Memory();
    std::lock_guard<std::mutex> g(m.Mu);
    auto it = m.Regions.find(reinterpret_cast<ULONG_PTR>(buffer));
    if (it == m.Regions.end()) return;
    if (it->second.Owned) backing = it->second.Backing;
    m.FreeRanges.emplace(SpanOf(it->second.Size), it->first);
    m.Regions.erase(it);
  }
  std::free(backing);
}

PVOID MmAccessUserBuffer(PVOID buffer, SIZE_T length) {
  PEPROCESS owner = nullptr;
  bool whole = true;
  if (!FindOwner(buffer, length, &owner, &whole)) return buffer;
  if (!whole || owner != PsGetCurrentProcess()) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  return Translate(buffer);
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
  mdl->MappedSystemVa = Translate(MmGetMdlVirtualAddress(mdl));  // the system's alias of the pages
  return mdl->MappedSystemVa;
}
