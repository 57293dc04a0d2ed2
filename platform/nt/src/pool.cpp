// Tagged pool: every block carries a header with its tag and size, and a
// count per tag gives the leak report; paged pool is refused at
// DISPATCH_LEVEL, and the n-th allocation of a tag can be made to fail. An
// allocation takes no lock unless a failure is armed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <mutex>
#include <thread>

#include "kernel_internal.h"
#include "nt/ex.h"

namespace {

constexpr ULONG kLiveMagic = 0x6C6F6F50;   // "Pool"
constexpr ULONG kFreedMagic = 0x65657246;  // "Free"

// Precedes every block; its size keeps the caller's block 16-byte aligned.
struct alignas(16) BlockHeader {
  ULONG Magic;
  ULONG Tag;
  ULONG Paged;
  SIZE_T Size;
};
static_assert(sizeof(BlockHeader) % 16 == 0);

// Blocks and bytes still allocated for one tag. Slots are claimed once and
// never given back; tags are few.
enum SlotState : int { SlotFree, SlotClaiming, SlotClaimed };
struct TagUsage {
  std::atomic<int> State{SlotFree};
  ULONG Tag = 0;  // set before State becomes SlotClaimed
  std::atomic<int64_t> Allocations{0};
  std::atomic<int64_t> Bytes{0};
};
constexpr size_t kTagSlots = 4096;

struct Pool {
  // Pool keeps the memory it grew by, as the system's pools do: freed blocks
  // serve the next allocations instead of going back to the system, to be
  // faulted in afresh page by page (a volume mounted again allocates the
  // same records again). Large blocks too (a packet cache's 8.5 MB buffer
  // at every mount that writes): the C library would map each on its own
  // and unmap it when freed.
  Pool() {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  TagUsage Usage[kTagSlots];
  std::mutex Mu;  // guards the countdowns and the system size
  std::atomic<bool> FailArmed{false};
  std::map<ULONG, ULONG> FailCountdown;  // tag -> allocations left before the failing one
  MM_SYSTEMSIZE SystemSize = MmMediumSystem;
};
Pool& ThePool() {
  static auto* p = new Pool();
  return *p;
}

// The tag's slot, claimed when `claim` (NULL when the tag has none).
TagUsage* UsageOf(Pool& p, ULONG tag, bool claim) {
  size_t at = (tag * 2654435761u) % kTagSlots;
  for (size_t probe = 0; probe < kTagSlots; ++probe, at = (at + 1) % kTagSlots) {
    TagUsage& u = p.Usage[at];
    int state = u.State.load(std::memory_order_acquire);
    if (state == SlotFree) {
      if (!claim) return nullptr;  // a free slot ends the probe
      if (u.State.compare_exchange_strong(state, SlotClaiming, std::memory_order_acq_rel)) {
        u.Tag = tag;
        u.State.store(SlotClaimed, std::memory_order_release);
        return &u;
      }
    }
    while (state != SlotClaimed) {  // another thread claims it (it may be preempted between its two stores)
      std::this_thread::yield();
      state = u.State.load(std::memory_order_acquire);
    }
    if (u.Tag == tag) return &u;
  }
  KeBugCheckEx(BAD_POOL_CALLER, 0x9B, tag, kTagSlots, 0);  // more tags than slots
}

bool FailThisOne(Pool& p, ULONG tag) {
  if (!p.FailArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(p.Mu);
  auto it = p.FailCountdown.find(tag);
  if (it == p.FailCountdown.end() || --it->second != 0) return false;
  p.FailCountdown.erase(it);
  p.FailArmed = !p.FailCountdown.empty();
  return true;
}

}  // namespace

std::string ExTagName(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  int t = static_cast<int>(type);
  bool raise = (t & POOL_RAISE_IF_ALLOCATION_FAILURE) != 0;
  bool paged = (t & 1) != 0;
  if (paged && KeGetCurrentIrql() >= DISPATCH_LEVEL)
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, bytes, KeGetCurrentIrql(), tag, 0);
  Pool& p = ThePool();
  auto* header = FailThisOne(p, tag) ? nullptr : static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
  if (!header) {
    if (raise) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
  }
  *header = BlockHeader{kLiveMagic, tag, paged, bytes};
  void* block = header + 1;
  std::memset(block, 0xCD, bytes);  // pool is not zeroed: show reliance on it
  TagUsage* u = UsageOf(p, tag, true);
  u->Allocations.fetch_add(1, std::memory_order_relaxed);
  u->Bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return block;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, TAG("None")); }

namespace {
void FreeChecked(PVOID p, bool checkTag, ULONG tag) {
  if (!p) KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, 0, 0);
  auto* header = static_cast<BlockHeader*>(p) - 1;
  if (header->Magic != kLiveMagic) KeBugCheckEx(BAD_POOL_CALLER, 0x46, reinterpret_cast<ULONG_PTR>(p), 0, 0);
  if (checkTag && header->Tag != tag)
    KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(p), header->Tag, tag);
  if (!header->Paged && KeGetCurrentIrql() > DISPATCH_LEVEL)
    KeBugCheckEx(BAD_POOL_CALLER, 0x07, reinterpret_cast<ULONG_PTR>(p), 0, 0);
  if (header->Paged && KeGetCurrentIrql() >= DISPATCH_LEVEL)
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(p), KeGetCurrentIrql(), 0, 0);
  TagUsage* u = UsageOf(ThePool(), header->Tag, false);
  u->Allocations.fetch_sub(1, std::memory_order_relaxed);
  u->Bytes.fetch_sub(static_cast<int64_t>(header->Size), std::memory_order_relaxed);
  header->Magic = kFreedMagic;
  std::free(header);
}
}  // namespace

void ExFreePool(PVOID p) { FreeChecked(p, false, 0); }
void ExFreePoolWithTag(PVOID p, ULONG tag) { FreeChecked(p, true, tag); }

std::vector<POOL_TAG_USAGE> ExPoolLeakReport(const char* prefix) {
  std::string want = prefix ? prefix : "";
  std::map<std::string, POOL_TAG_USAGE> byName;
  for (TagUsage& u : ThePool().Usage) {
    if (u.State.load(std::memory_order_acquire) != SlotClaimed) continue;
    int64_t allocations = u.Allocations.load(std::memory_order_relaxed);
    if (allocations <= 0) continue;
    ULONG tag = u.Tag;
    std::string name = ExTagName(tag);
    if (name.compare(0, want.size(), want) != 0) continue;
    byName[name] = POOL_TAG_USAGE{tag, static_cast<SIZE_T>(allocations),
                                  static_cast<SIZE_T>(u.Bytes.load(std::memory_order_relaxed))};
  }
  std::vector<POOL_TAG_USAGE> out;
  for (auto& [name, u] : byName) out.push_back(u);
  return out;
}

std::string ExFormatLeakReport(const std::vector<POOL_TAG_USAGE>& report) {
  std::string s;
  for (auto& u : report)
    s += "pool tag '" + ExTagName(u.Tag) + "': " + std::to_string(u.Allocations) + " blocks, " +
         std::to_string(u.Bytes) + " bytes\n";
  return s;
}

SIZE_T ExPoolTagAllocations(ULONG tag) {
  TagUsage* u = UsageOf(ThePool(), tag, false);
  int64_t n = u ? u->Allocations.load(std::memory_order_relaxed) : 0;
  return n > 0 ? static_cast<SIZE_T>(n) : 0;
}

void ExPoolFailNthAllocation(ULONG tag, ULONG nth) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  if (nth == 0) {
    p.FailCountdown.erase(tag);
  } else {
    p.FailCountdown[tag] = nth;
  }
  p.FailArmed = !p.FailCountdown.empty();
}

void ExPoolClearFailures() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  p.FailCountdown.clear();
  p.FailArmed = false;
}

MM_SYSTEMSIZE MmQuerySystemSize() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  return p.SystemSize;
}
void MmSetSystemSizeForTest(MM_SYSTEMSIZE size) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  p.SystemSize = size;
}
