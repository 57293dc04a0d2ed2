// Lock-order checker over the classed locks each thread holds.
#include <algorithm>
#include <unordered_map>

#include "kernel_internal.h"

namespace {

// Allocated once and never destroyed, so the mutex stays usable during static destruction at
// process exit.
std::mutex& LoMutex() {
  static auto* m = new std::mutex();
  return *m;
}
// When set, the handler receives every report in place of the message and bug check.
std::atomic<PLOCK_ORDER_HANDLER> g_handler{nullptr};
std::atomic<ULONG> g_violations{0};
// Counts reports made while the thread had entered an exception; these never bug check and never
// count as violations.
std::atomic<ULONG> g_excepted{0};
thread_local const LOCK_ORDER_EXCEPTION* t_exception = nullptr;

// Maps a lock to its parent lock for tree-class checks; LoSetLockParent fills it and LoForgetLock
// removes an entry.
std::unordered_map<const void*, const void*>& Parents() {  // guarded by LoMutex
  static auto* m = new std::unordered_map<const void*, const void*>();
  return *m;
}

// Whether `lock` is an ancestor of `descendant` (LoMutex held).
bool IsAncestor(const void* lock, const void* descendant) {
  auto& parents = Parents();
  const void* p = descendant;
  // Follows at most 4096 parent links, so a cycle in the map ends the walk with false. With
  // child->dir->root, IsAncestor(root, child) finds dir and then root, and returns true.
  for (int depth = 0; depth < 4096; ++depth) {
    auto it = parents.find(p);
    if (it == parents.end() || !it->second) return false;
    p = it->second;
    if (p == lock) return true;
  }
  return false;
}

void Report(const LoHeldLock& held, const void* lock, PCLOCK_CLASS cls) {
  LOCK_ORDER_VIOLATION v{held.Class, cls, held.Lock, lock, t_exception};
  if (v.Exception) {
    g_excepted++;
    if (auto h = g_handler.load()) h(v);
    return;
  }
  g_violations++;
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

// Called before an acquisition. Each held lock is compared with the wanted one, and the first
// conflict is reported. A lock the thread already holds returns at once, so recursion is never an
// inversion.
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
      // A held leaf lock forbids taking any other classed lock, whatever its rank.
      if (h.Class->Flags & LOCK_CLASS_LEAF) {
        ok = false;
      } else if (h.Class->Rank == cls->Rank && (cls->Flags & LOCK_CLASS_TREE)) {
        // Holding child (rank 30, tree) and wanting dir: IsAncestor(dir, child) is true, so ok is
        // false. Two children of one directory pass.
        ok = !IsAncestor(lock, h.Lock);  // a child, then its parent: the order inverted
      } else if (h.Class->Rank == cls->Rank) {
        ok = (cls->Flags & LOCK_CLASS_SAME_RANK) != 0;
      } else {
        // Lower ranks must come first: holding rank 40 and wanting rank 10 gives 40 < 10, which is
        // false, so it is reported.
        ok = h.Class->Rank < cls->Rank;
      }
      if (!ok) {
        bad = h;
        violation = true;
        break;
      }
    }
  }
  // Report runs after LoMutex is released, so a handler that calls back into these functions does
  // not block on the non-recursive mutex.
  if (violation) Report(bad, lock, cls);
}

// Called after the acquisition succeeds. A repeated acquisition only raises Count, so each
// acquisition needs its own release.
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

// Releases can be made for another thread. An unknown lock is ignored, and the record is dropped
// only when its count reaches zero.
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

void LoSetLockParent(const void* lock, const void* parent) {
  std::lock_guard<std::mutex> g(LoMutex());
  Parents()[lock] = parent;
}

void LoForgetLock(const void* lock) {
  std::lock_guard<std::mutex> g(LoMutex());
  Parents().erase(lock);
}

// Per thread: every report until LoLeaveException carries this exception and is counted as
// excepted.
void LoEnterException(const LOCK_ORDER_EXCEPTION* exception) { t_exception = exception; }
void LoLeaveException() { t_exception = nullptr; }
ULONG LoExceptedCount() { return g_excepted.load(); }

void LoSetViolationHandler(PLOCK_ORDER_HANDLER handler) { g_handler = handler; }
ULONG LoViolationCount() { return g_violations.load(); }
// Clears both counts; the handler stays set.
void LoResetViolationCount() {
  g_violations = 0;
  g_excepted = 0;
}
