// Tagged pool: every block is tracked by tag for the leak report, paged pool
// is refused at DISPATCH_LEVEL, and the n-th allocation of a tag can be made
// to fail.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "kernel_internal.h"
#include "nt/ex.h"

namespace {

struct Block {
  ULONG Tag;
  SIZE_T Size;
  bool Paged;
};

struct Pool {
  std::mutex Mu;
  std::map<const void*, Block> Blocks;
  std::map<ULONG, ULONG> FailCountdown;  // tag -> allocations left before the failing one
  MM_SYSTEMSIZE SystemSize = MmMediumSystem;
};
Pool& ThePool() {
  static auto* p = new Pool();
  return *p;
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
  bool fail = false;
  {
    std::lock_guard<std::mutex> g(p.Mu);
    auto it = p.FailCountdown.find(tag);
    if (it != p.FailCountdown.end() && --it->second == 0) {
      fail = true;
      p.FailCountdown.erase(it);
    }
  }
  void* block = fail ? nullptr : std::malloc(bytes ? bytes : 1);
  if (!block) {
    if (raise) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
  }
  std::memset(block, 0xCD, bytes);  // pool is not zeroed: show reliance on it
  std::lock_guard<std::mutex> g(p.Mu);
  p.Blocks[block] = Block{tag, bytes, paged};
  return block;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, TAG("None")); }

namespace {
void FreeChecked(PVOID p, bool checkTag, ULONG tag) {
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> g(pool.Mu);
    auto it = pool.Blocks.find(p);
    if (it == pool.Blocks.end()) KeBugCheckEx(BAD_POOL_CALLER, 0x46, reinterpret_cast<ULONG_PTR>(p), 0, 0);
    if (checkTag && it->second.Tag != tag)
      KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(p), it->second.Tag, tag);
    if (!it->second.Paged && KeGetCurrentIrql() > DISPATCH_LEVEL)
      KeBugCheckEx(BAD_POOL_CALLER, 0x07, reinterpret_cast<ULONG_PTR>(p), 0, 0);
    if (it->second.Paged && KeGetCurrentIrql() >= DISPATCH_LEVEL)
      KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(p), KeGetCurrentIrql(), 0, 0);
    pool.Blocks.erase(it);
  }
  std::free(p);
}
}  // namespace

void ExFreePool(PVOID p) { FreeChecked(p, false, 0); }
void ExFreePoolWithTag(PVOID p, ULONG tag) { FreeChecked(p, true, tag); }

std::vector<POOL_TAG_USAGE> ExPoolLeakReport(const char* prefix) {
  std::string want = prefix ? prefix : "";
  std::map<std::string, POOL_TAG_USAGE> byName;
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  for (auto& [addr, b] : p.Blocks) {
    std::string name = ExTagName(b.Tag);
    if (name.compare(0, want.size(), want) != 0) continue;
    auto& u = byName[name];
    u.Tag = b.Tag;
    u.Allocations++;
    u.Bytes += b.Size;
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
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  SIZE_T n = 0;
  for (auto& [addr, b] : p.Blocks)
    if (b.Tag == tag) n++;
  return n;
}

void ExPoolFailNthAllocation(ULONG tag, ULONG nth) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  if (nth == 0) {
    p.FailCountdown.erase(tag);
  } else {
    p.FailCountdown[tag] = nth;
  }
}

void ExPoolClearFailures() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> g(p.Mu);
  p.FailCountdown.clear();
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
