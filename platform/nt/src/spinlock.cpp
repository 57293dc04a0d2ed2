// Spin locks: raise to DISPATCH_LEVEL and spin; a leaf for the order checker
// when classed.
#include <thread>

#include "kernel_internal.h"

namespace {
// KeReleaseSpinLock calls this after the lock is free and the IRQL is lowered. It is atomic, so a
// test can set it while other threads release locks.
std::atomic<PSPIN_LOCK_RELEASE_HOOK> g_releaseHook{nullptr};
}  // namespace

void KeSetSpinLockReleaseHookForTest(PSPIN_LOCK_RELEASE_HOOK hook) { g_releaseHook = hook; }

void KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->Owner = nullptr; }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  PKTHREAD me = KeGetCurrentThread();
  // The caller must already be at DISPATCH_LEVEL or above. KeAcquireSpinLock raises before it
  // calls here.
  if (me->Irql < DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(lock), me->Irql, 0, 0);
  // A second acquire by the owner would spin forever, so it bug-checks instead.
  if (lock->Owner.load() == me)
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1003, reinterpret_cast<ULONG_PTR>(lock), 0, 0);
  // The order checker sees the acquire before the spin. The lock is noted as held only once it is
  // owned.
  LoCheckAcquire(lock, lock->LockClass);
  PKTHREAD expected = nullptr;
  // A failed compare_exchange writes the current owner into expected, so expected is reset to
  // nullptr before each retry.
  while (!lock->Owner.compare_exchange_weak(expected, me)) {
    expected = nullptr;
    std::this_thread::yield();
  }
  LoNoteAcquired(lock, lock->LockClass);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  PKTHREAD me = KeGetCurrentThread();
  // Only the owning thread may release the lock.
  if (lock->Owner.load() != me)
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1004, reinterpret_cast<ULONG_PTR>(lock), 0, 0);
  // The checker drops the lock before Owner is cleared, so a thread that takes it next is not seen
  // as a conflict.
  LoNoteReleased(lock, lock->LockClass);
  lock->Owner.store(nullptr);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(newIrql);
  if (auto hook = g_releaseHook.load()) hook(lock);
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  // Returns the old tail, or null when the list was empty.
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Blink;
  InsertTailList(head, entry);
  KeReleaseSpinLock(lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  // Returns the old head, or null when the list was empty.
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertHeadList(head, entry);
  KeReleaseSpinLock(lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  // Null on an empty list. The list is left unchanged then.
  PLIST_ENTRY e = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  KeReleaseSpinLock(lock, old);
  return e;
}
