// Executive resources and fast mutexes over the dispatcher lock.
#include <vector>

#include "kernel_internal.h"
#include "nt/ex.h"

// Shared owners of one resource, each with its recursion count. Entries are erased when their
// count reaches zero, so a non-null Find means the thread holds the resource shared.
struct ResourceOwnerTable {
  std::vector<std::pair<PKTHREAD, ULONG>> Owners;
  ULONG* Find(PKTHREAD t) {
    for (auto& o : Owners)
      if (o.first == t) return &o.second;
    return nullptr;
  }
};

namespace {

// Shared-acquire policies. Normal lets a thread that already holds the resource shared recurse
// past exclusive waiters but makes new readers yield to them. StarveExclusive ignores exclusive
// waiters. WaitForExclusive yields to them even when recursing.
enum class SharedKind { Normal, StarveExclusive, WaitForExclusive };

// A resource never initialized, or already deleted (SharedOwners is nulled then), bug-checks here.
void CheckInitialized(PERESOURCE r) {
  if (!r->Initialized || !r->SharedOwners)
    KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(r), 0, 0, 0x10);
}

// Ownership is first read under the dispatcher lock. The lock is then dropped so LoCheckAcquire
// runs only for a fresh acquire that may wait, then retaken to wait and record. Recursive acquires
// and tries without waiting skip the order check.
BOOLEAN AcquireShared(PERESOURCE r, BOOLEAN wait, SharedKind kind) {
  KiAssertResourceContext(r);
  CheckInitialized(r);
  PKTHREAD me = KeGetCurrentThread();
  bool mineAlready;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    mineAlready = r->ExclusiveOwner == me || r->SharedOwners->Find(me);
  }
  if (!mineAlready && wait) LoCheckAcquire(r, r->LockClass);
  {
    std::unique_lock<std::mutex> l(KiDispatcherLock());
    auto grantable = [&] {
      // An exclusive owner asking for shared access is granted at once and only raises
      // ExclusiveCount (see below).
      if (r->ExclusiveOwner == me) return true;
      if (r->ExclusiveOwner) return false;
      bool mine = r->SharedOwners->Find(me) != nullptr;
      switch (kind) {
        case SharedKind::StarveExclusive:
          return true;
        case SharedKind::Normal:
          return mine || r->NumberOfExclusiveWaiters == 0;
        case SharedKind::WaitForExclusive:
          return r->NumberOfExclusiveWaiters == 0;
      }
      return false;
    };
    if (!grantable()) {
      // Failing without waiting counts no contention and no waiter.
      if (!wait) return FALSE;
      r->NumberOfSharedWaiters++;
      r->ContentionCount++;
      KiWaitBlock block(r);
      // The predicate is re-checked on each wake-up, so release, convert and exclusive-waiter
      // changes must wake this block.
      ostrel::Clock::Instance().WaitUntil(l, block.Cv, ostrel::Clock::kForever, grantable);
      r->NumberOfSharedWaiters--;
    }
    if (r->ExclusiveOwner == me) {
      r->ExclusiveCount++;
    } else if (ULONG* c = r->SharedOwners->Find(me)) {
      (*c)++;
    } else {
      r->SharedOwners->Owners.push_back({me, 1});
    }
  }
  LoNoteAcquired(r, r->LockClass);
  return TRUE;
}

}  // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE r) {
  // Zeroing clears owners, counts and waiters before the owner table is allocated; Initialized is
  // set last.
  std::memset(static_cast<void*>(r), 0, sizeof(*r));
  r->SharedOwners = new ResourceOwnerTable();
  r->Initialized = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE r) {
  CheckInitialized(r);
  PKTHREAD me = KeGetCurrentThread();
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    // The deleting thread may still hold it (a file system frees a record it
    // holds once nothing else can reach it); any other holder or waiter is a bug.
    bool othersOwn = (r->ExclusiveOwner && r->ExclusiveOwner != me);
    for (auto& o : r->SharedOwners->Owners)
      if (o.first != me) othersOwn = true;
    // Any holder other than the caller, or any waiter, bug-checks the delete.
    if (othersOwn || r->NumberOfExclusiveWaiters || r->NumberOfSharedWaiters)
      KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1006, reinterpret_cast<ULONG_PTR>(r), 0, 0);
    mine = r->ExclusiveOwner == me || !r->SharedOwners->Owners.empty();
  }
  if (mine) {
    while (ExIsResourceAcquiredSharedLite(r)) ExReleaseResourceLite(r);
  }
  delete r->SharedOwners;
  r->SharedOwners = nullptr;
  LoForgetLock(r);
  r->Initialized = FALSE;
  return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE r, BOOLEAN wait) {
  KiAssertResourceContext(r);
  CheckInitialized(r);
  PKTHREAD me = KeGetCurrentThread();
  bool recursive;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    recursive = r->ExclusiveOwner == me;
    // A shared owner asking for exclusive access waits for itself forever.
    if (!recursive && r->SharedOwners->Find(me) && wait)
      KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1007, reinterpret_cast<ULONG_PTR>(r), 0, 0);
  }
  if (!recursive && wait) LoCheckAcquire(r, r->LockClass);
  {
    std::unique_lock<std::mutex> l(KiDispatcherLock());
    auto grantable = [&] {
      // Granted only on recursion, or when there is neither an exclusive owner nor any shared
      // owner.
      return r->ExclusiveOwner == me || (!r->ExclusiveOwner && r->SharedOwners->Owners.empty());
    };
    if (!grantable()) {
      if (!wait) return FALSE;
      r->NumberOfExclusiveWaiters++;
      r->ContentionCount++;
      {
        KiWaitBlock block(r);
        ostrel::Clock::Instance().WaitUntil(l, block.Cv, ostrel::Clock::kForever, grantable);
      }
      r->NumberOfExclusiveWaiters--;
      // The waiter count changed: shared requests may re-check.
      KiWakeWaitersOf(r);
    }
    // A first acquire takes the count from 0 to 1; a recursive one adds to it.
    r->ExclusiveOwner = me;
    r->ExclusiveCount++;
  }
  LoNoteAcquired(r, r->LockClass);
  return TRUE;
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE r, BOOLEAN wait) { return AcquireShared(r, wait, SharedKind::Normal); }
BOOLEAN ExAcquireSharedStarveExclusive(PERESOURCE r, BOOLEAN wait) {
  return AcquireShared(r, wait, SharedKind::StarveExclusive);
}
BOOLEAN ExAcquireSharedWaitForExclusive(PERESOURCE r, BOOLEAN wait) {
  return AcquireShared(r, wait, SharedKind::WaitForExclusive);
}

ERESOURCE_THREAD ExGetCurrentResourceThread() { return reinterpret_cast<ERESOURCE_THREAD>(KeGetCurrentThread()); }

// Exclusive ownership is checked before shared; a thread that holds neither bug-checks. Waiters
// are woken on every release, even when the thread still holds a count.
void ExReleaseResourceForThreadLite(PERESOURCE r, ERESOURCE_THREAD thread) {
  CheckInitialized(r);
  auto* t = reinterpret_cast<PKTHREAD>(thread);
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    if (r->ExclusiveOwner == t) {
      if (--r->ExclusiveCount == 0) r->ExclusiveOwner = nullptr;
    } else if (ULONG* c = r->SharedOwners->Find(t)) {
      if (--*c == 0) {
        auto& o = r->SharedOwners->Owners;
        for (auto it = o.begin(); it != o.end(); ++it) {
          if (it->first == t) {
            o.erase(it);
            break;
          }
        }
      }
    } else {
      KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(r), thread, 0, 0);
    }
    KiWakeWaitersOf(r);
  }
  LoNoteReleasedForThread(r, r->LockClass, t);
}

void ExReleaseResourceLite(PERESOURCE r) { ExReleaseResourceForThreadLite(r, ExGetCurrentResourceThread()); }

// The whole recursion count moves to a new shared entry; exclusive twice becomes shared twice. No
// existing entry can exist, since a shared acquire by the exclusive owner only raised
// ExclusiveCount.
void ExConvertExclusiveToSharedLite(PERESOURCE r) {
  PKTHREAD me = KeGetCurrentThread();
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    if (r->ExclusiveOwner != me) KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(r), 0, 0, 1);
    r->SharedOwners->Owners.push_back({me, r->ExclusiveCount});
    r->ExclusiveOwner = nullptr;
    r->ExclusiveCount = 0;
    KiWakeWaitersOf(r);
  }
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE r) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return r->ExclusiveOwner == KeGetCurrentThread();
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE r) {
  PKTHREAD me = KeGetCurrentThread();
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  if (r->ExclusiveOwner == me) return r->ExclusiveCount;
  // After delete SharedOwners is null, so the query reports 0 instead of failing.
  ULONG* c = r->SharedOwners ? r->SharedOwners->Find(me) : nullptr;
  return c ? *c : 0;
}
ULONG ExIsResourceAcquiredLite(PERESOURCE r) { return ExIsResourceAcquiredSharedLite(r); }

ULONG ExGetExclusiveWaiterCount(PERESOURCE r) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return r->NumberOfExclusiveWaiters;
}
ULONG ExGetSharedWaiterCount(PERESOURCE r) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return r->NumberOfSharedWaiters;
}

// ---- Fast mutexes ------------------------------------------------------------------

void ExInitializeFastMutex(PFAST_MUTEX m) {
  // Count 1 means free and 0 means held; waiters test for 1.
  m->Count = 1;
  m->Owner = nullptr;
  m->Contention = 0;
  KeInitializeEvent(&m->Event, SynchronizationEvent, FALSE);
  m->OldIrql = PASSIVE_LEVEL;
  m->LockClass = nullptr;
}

namespace {

void AcquireFast(PFAST_MUTEX m) {
  PKTHREAD me = KeGetCurrentThread();
  if (me->Irql > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(m), me->Irql, 0, 0);
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    // The check runs before LoCheckAcquire, so a recursive acquire bug-checks here instead of
    // deadlocking.
    if (m->Owner == me)  // not recursive: this thread would wait for itself
      KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1005, reinterpret_cast<ULONG_PTR>(m), 0, 0);
  }
  // Runs with the dispatcher lock dropped, between the recursion check and the wait.
  LoCheckAcquire(m, m->LockClass);
  {
    std::unique_lock<std::mutex> l(KiDispatcherLock());
    if (m->Count != 1) {
      m->Contention++;
      KiWaitBlock block(m);
      // Contention is counted once per blocked acquire, not once per wake-up.
      ostrel::Clock::Instance().WaitUntil(l, block.Cv, ostrel::Clock::kForever, [&] { return m->Count == 1; });
    }
    m->Count = 0;
    m->Owner = me;
  }
  LoNoteAcquired(m, m->LockClass);
}

void ReleaseFast(PFAST_MUTEX m) {
  PKTHREAD me = KeGetCurrentThread();
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    if (m->Owner != me) KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1008, reinterpret_cast<ULONG_PTR>(m), 0, 0);
    m->Owner = nullptr;
    m->Count = 1;
    KiWakeWaitersOf(m);
  }
  LoNoteReleased(m, m->LockClass);
}

}  // namespace

void ExAcquireFastMutex(PFAST_MUTEX m) {
  AcquireFast(m);
  KIRQL old;
  // The IRQL is raised only after the mutex is held. OldIrql is written only by the owner and
  // restored at release.
  KeRaiseIrql(APC_LEVEL, &old);
  m->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX m) {
  PKTHREAD me = KeGetCurrentThread();
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    // Never waits, so there is neither a recursion check nor an order check. A thread that already
    // owns the mutex simply gets FALSE.
    if (m->Count != 1) return FALSE;
    m->Count = 0;
    m->Owner = me;
  }
  LoNoteAcquired(m, m->LockClass);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  m->OldIrql = old;
  return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX m) {
  // Read before ReleaseFast, because once released another owner may overwrite OldIrql.
  KIRQL old = m->OldIrql;
  ReleaseFast(m);
  KeLowerIrql(old);
}

void ExAcquireFastMutexUnsafe(PFAST_MUTEX m) {
  // The unsafe variants require APCs to be disabled already and leave the IRQL unchanged.
  if (!KeAreApcsDisabled())
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1009, reinterpret_cast<ULONG_PTR>(m), 0, 0);
  AcquireFast(m);
}
void ExReleaseFastMutexUnsafe(PFAST_MUTEX m) { ReleaseFast(m); }
