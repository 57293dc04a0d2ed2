// Lock-order checker over the classed locks each thread holds.
#include <algorithm>

#include "kernel_internal.h"

namespace {

std::mutex& LoMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::atomic<PLOCK_ORDER_HANDLER> g_handler{nullptr};
std::atomic<ULONG> g_violations{0};

void Report(const LoHeldLock& held, const void* lock, PCLOCK_CLASS cls) {
  g_violations++;
  LOCK_ORDER_VIOLATION v{held.Class, cls, held.Lock, lock};
  if (auto h = g_handler.load()) {
    h(v);
    return;
  }
  std::fprintf(stderr, "lock order: '%s' (rank %u) taken while holding '%s' (rank %u)\n", cls->Name, cls->Rank,
               held.Class->Name, held.Class->Rank);
  KeBugCheckEx(LOCK_ORDER_BUGCHECK, LOCK_ORDER_VIOLATION_PARAMETER, reinterpret_cast<ULONG_PTR>(lock),
               reinterpret_cast<ULONG_PTR>(held.Lock), cls->Rank);
}

}  // namespace

void LoCheckAcquire(const void* lock, PCLOCK_CLASS cls) {
  if (!cls) return;
  PKTHREAD me = KeGetCurrentThread();
  LoHeldLock bad{};
  bool violation = false;
  {
    std::lock_guard<std::mutex> g(LoMutex());
    for (auto& h : me->HeldLocks)
      if (h.Lock == lock) return;  // recursive acquisition
    for (auto& h : me->HeldLocks) {
      bool ok;
      if (h.Class->Flags & LOCK_CLASS_LEAF) {
        ok = false;
      } else if (h.Class->Rank == cls->Rank) {
        ok = (cls->Flags & LOCK_CLASS_SAME_RANK) != 0;
      } else {
        ok = h.Class->Rank < cls->Rank;
      }
      if (!ok) {
        bad = h;
        violation = true;
        break;
      }
    }
  }
  if (violation) Report(bad, lock, cls);
}

void LoNoteAcquired(const void* lock, PCLOCK_CLASS cls) {
  if (!cls) return;
  PKTHREAD me = KeGetCurrentThread();
  std::lock_guard<std::mutex> g(LoMutex());
  for (auto& h : me->HeldLocks) {
    if (h.Lock == lock) {
      h.Count++;
      return;
    }
  }
  me->HeldLocks.push_back({lock, cls, 1});
}

void LoNoteReleasedForThread(const void* lock, PCLOCK_CLASS cls, PKTHREAD thread) {
  if (!cls || !thread) return;
  std::lock_guard<std::mutex> g(LoMutex());
  auto& held = thread->HeldLocks;
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->Lock == lock) {
      if (--it->Count == 0) held.erase(it);
      return;
    }
  }
}

void LoNoteReleased(const void* lock, PCLOCK_CLASS cls) { LoNoteReleasedForThread(lock, cls, KeGetCurrentThread()); }

ULONG LoHeldCount() {
  PKTHREAD me = KeGetCurrentThread();
  std::lock_guard<std::mutex> g(LoMutex());
  return static_cast<ULONG>(me->HeldLocks.size());
}

void LoSetViolationHandler(PLOCK_ORDER_HANDLER handler) { g_handler = handler; }
ULONG LoViolationCount() { return g_violations.load(); }
void LoResetViolationCount() { g_violations = 0; }
