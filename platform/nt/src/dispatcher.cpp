// Dispatcher objects (events, kernel mutexes, semaphores, thread objects,
// timers as waitable objects) and the waits on them.
#include <algorithm>

#include "kernel_internal.h"
#include "nt/ex.h"

namespace {
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kEpochDelta = 116444736000000000LL;
}  // namespace

// The lock is allocated once and never deleted, so it stays usable while static objects are
// destroyed at exit. It guards the wait list, the notification count and every signal state, owner
// and set count below.
std::mutex& KiDispatcherLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::condition_variable& KiDispatcherCondition() {
  static std::condition_variable* c = new std::condition_variable();
  return *c;
}

namespace {
// Doubly linked list of blocked waits: each KiWaitBlock links itself in when constructed and
// unlinks when destroyed, so an entry lives exactly as long as its wait's scope.
KiWaitBlock* g_waitBlocks = nullptr;  // the registered waits (dispatcher lock)
// Counts every wake sent to a wait block, so a caller comparing two reads of KiWaitNotifications
// can tell that some wait was woken in between.
uint64_t g_notifications = 0;         // (dispatcher lock)

void Notify(KiWaitBlock* b) {
  g_notifications++;
  b->Cv.notify_one();
}

// Pushes at the head; in the shown code blocks are built only inside WaitObjects with the
// dispatcher lock held.
void Register(KiWaitBlock* b) {
  b->Next = g_waitBlocks;
  if (g_waitBlocks) g_waitBlocks->Prev = b;
  g_waitBlocks = b;
}
}  // namespace

KiWaitBlock::KiWaitBlock(const void* object) : Object(object) { Register(this); }

KiWaitBlock::KiWaitBlock(DISPATCHER_HEADER* const* headers, ULONG count) : Headers(headers), Count(count) {
  Register(this);
}

// Runs when WaitObjects' block leaves its scope, which happens before the unique_lock declared
// outside it is released, so the list is still guarded.
KiWaitBlock::~KiWaitBlock() {
  if (Prev) Prev->Next = Next;
  else g_waitBlocks = Next;
  if (Next) Next->Prev = Prev;
}

// A block made for one object matches by Object; a block made for an array matches any of its
// Count headers.
bool KiWaitBlock::WaitsFor(const void* object) const {
  if (Object == object) return true;
  for (ULONG i = 0; i < Count; ++i)
    if (Headers[i] == object) return true;
  return false;
}

// The caller holds the dispatcher lock. A wait for all objects is woken even when others are still
// unsignalled; its ready predicate then sends it back to sleep.
void KiWakeWaitersOf(const void* object) {
  for (KiWaitBlock* b = g_waitBlocks; b; b = b->Next)
    if (b->WaitsFor(object)) Notify(b);
}

uint64_t KiWaitNotifications() {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return g_notifications;
}

// Wakes every registered wait and then the shared condition used by alertable delays. That
// condition is notified after the lock is released.
void KiWakeAll() {
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    for (KiWaitBlock* b = g_waitBlocks; b; b = b->Next) Notify(b);
  }
  KiDispatcherCondition().notify_all();
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
  // Microseconds times 10 gives 100-ns units, shifted to the 1601 epoch: a wall time of 1,000,000
  // µs (one second past 1970) gives kEpochDelta + 10,000,000.
  time->QuadPart = ostrel::Clock::Instance().WallMicros() * 10 + kEpochDelta;
}
ULONGLONG KeQueryInterruptTime() { return ostrel::Clock::Instance().NowMs() * 10000ULL; }
void KeQueryTickCount(PLARGE_INTEGER ticks) {
  // One tick is 10 ms, consistent with KeQueryTimeIncrement's 100000 × 100 ns. For example, 25 ms
  // gives 2 ticks.
  ticks->QuadPart = static_cast<LONGLONG>(ostrel::Clock::Instance().NowMs() / 10);
}
ULONG KeQueryTimeIncrement() { return 100000; }

uint64_t KiDeadlineFromTimeout(PLARGE_INTEGER timeout) {
  if (!timeout) return ostrel::Clock::kForever;
  uint64_t now = ostrel::Clock::Instance().NowMs();
  LONGLONG t = timeout->QuadPart;
  if (t < 0) {
    uint64_t rel = (static_cast<uint64_t>(-t) + 9999) / 10000;  // round up to whole ms
    return now + rel;
  }
  if (t == 0) return now;
  LARGE_INTEGER sys;
  KeQuerySystemTime(&sys);
  // An absolute time already reached means no wait at all.
  if (t <= sys.QuadPart) return now;
  return now + static_cast<uint64_t>((t - sys.QuadPart + 9999) / 10000);
}

// ---- Events ------------------------------------------------------------------------

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // A notification event stays signalled until it is reset. A synchronization event is cleared by
  // the single wait that takes it (Consume).
  event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  event->Header.SignalState = state ? 1 : 0;
  event->Header.Inserted = 0;
  event->SetCount = 0;
}

LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
  LONG previous;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    // The count grows even when the event is already signalled, so a waiter holding a snapshot
    // sees every set, including one that a reset undoes before the waiter runs.
    event->SetCount++;
    KiWakeWaitersOf(&event->Header);
  }
  return previous;
}

LONG KeResetEvent(PKEVENT event) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}
void KeClearEvent(PKEVENT event) { KeResetEvent(event); }
LONG KeReadStateEvent(PKEVENT event) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return event->Header.SignalState;
}

// ---- Kernel mutexes and semaphores ----------------------------------------------------

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
  mutex->Header.Type = MutantObject;
  // A SignalState of 1 means free. Each acquisition decrements it, so 0 means owned once and -1
  // means owned recursively twice.
  mutex->Header.SignalState = 1;
  mutex->OwnerThread = nullptr;
  mutex->LockClass = nullptr;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  PKTHREAD me = KeGetCurrentThread();
  LONG previous;
  bool released = false;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    // The stop fires for any caller that is not the owner, including when no thread owns the
    // mutex.
    if (mutex->OwnerThread != me)
      KeBugCheckEx(0x39 /* THREAD_NOT_MUTEX_OWNER */, reinterpret_cast<ULONG_PTR>(mutex),
                   reinterpret_cast<ULONG_PTR>(me), 0, 0);
    previous = mutex->Header.SignalState;
    // Example: owned twice (-1), the first release gives 0 and the mutex stays owned. The second
    // release gives 1, clears the owner and wakes its waiters.
    if (++mutex->Header.SignalState == 1) {
      mutex->OwnerThread = nullptr;
      released = true;
      KiWakeWaitersOf(&mutex->Header);
    }
  }
  // Outside the lock, this undoes the single KeEnterCriticalRegion and order-checker note that
  // WaitObjects made when the mutex was newly owned. Recursive acquisitions add neither.
  if (released) {
    LoNoteReleased(mutex, mutex->LockClass);
    KeLeaveCriticalRegion();
  }
  return previous;
}

LONG KeReadStateMutex(PKMUTEX mutex) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return mutex->Header.SignalState;
}

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit) {
  semaphore->Header.Type = SemaphoreObject;
  semaphore->Header.SignalState = count;
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  LONG previous;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    previous = semaphore->Header.SignalState;
    // The raise is thrown inside the lock_guard's scope, so unwinding releases the lock and the
    // count stays as it was. Example: count 1, Limit 2, adjustment 2 gives 3 > 2, so it raises.
    if (adjustment <= 0 || previous + adjustment > semaphore->Limit) ExRaiseStatus(static_cast<NTSTATUS>(0xC0000047UL));  // STATUS_SEMAPHORE_LIMIT_EXCEEDED
    semaphore->Header.SignalState += adjustment;
    KiWakeWaitersOf(&semaphore->Header);
  }
  return previous;
}

// ---- Waits -----------------------------------------------------------------------------

namespace {

bool Satisfiable(DISPATCHER_HEADER* h, PKTHREAD me) {
  if (h->Type == MutantObject) {
    auto* m = reinterpret_cast<PKMUTEX>(h);
    // An owner may take its mutex again even at SignalState 0 or below, which is what allows
    // recursive acquisition.
    return m->Header.SignalState > 0 || m->OwnerThread == me;
  }
  return h->SignalState > 0;
}

// Takes the object for the waiter (dispatcher lock held). Returns true when a
// mutex was newly owned, so the caller can record it for the order checker.
bool Consume(DISPATCHER_HEADER* h, PKTHREAD me) {
  switch (h->Type) {
    case EventSynchronizationObject:
    // Notification events fall to the default and are left signalled; only auto-clearing objects
    // lose their state here.
    case TimerSynchronizationObject:
      h->SignalState = 0;
      return false;
    case SemaphoreObject:
      h->SignalState--;
      return false;
    case MutantObject: {
      auto* m = reinterpret_cast<PKMUTEX>(h);
      bool fresh = m->OwnerThread == nullptr;
      m->OwnerThread = me;
      m->Header.SignalState--;
      return fresh;
    }
    default:
      return false;
  }
}

// Lock-order checks run before the dispatcher lock is taken. Under the lock, the function blocks
// on its own wait block until ready() or the deadline, then takes the objects. Critical-region
// entry and APC delivery happen after the lock is released.
NTSTATUS WaitObjects(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE waitType, KWAIT_REASON reason,
                     KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  KiAssertCanWait(timeout);
  PKTHREAD me = KeGetCurrentThread();
  bool userAlertable = alertable && mode == UserMode;
  // A mutex the thread does not own yet is checked for lock order first.
  for (ULONG i = 0; i < count; ++i) {
    if (objects[i]->Type == MutantObject) {
      auto* m = reinterpret_cast<PKMUTEX>(objects[i]);
      if (m->OwnerThread != me) LoCheckAcquire(m, m->LockClass);
    }
  }
  uint64_t deadline = KiDeadlineFromTimeout(timeout);
  NTSTATUS result = STATUS_TIMEOUT;
  std::vector<PKMUTEX> newlyOwned;
  bool apc = false;
  {
    std::unique_lock<std::mutex> l(KiDispatcherLock());
    // A wait for any of its objects is satisfied by a notification event's
    // set that happens while it waits, whatever the event's state when the
    // thread runs again. (A wait for all needs them signalled together.)
    std::vector<ULONG> setsAtStart(count);
    for (ULONG i = 0; i < count; ++i)
      if (objects[i]->Type == EventNotificationObject) setsAtStart[i] = reinterpret_cast<PKEVENT>(objects[i])->SetCount;
    auto satisfied = [&](ULONG i) {
      return Satisfiable(objects[i], me) || (objects[i]->Type == EventNotificationObject &&
                                             reinterpret_cast<PKEVENT>(objects[i])->SetCount != setsAtStart[i]);
    };
    auto ready = [&] {
      if (userAlertable && KiUserApcPending(me)) return true;
      if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; ++i)
          if (satisfied(i)) return true;
        return false;
      }
      for (ULONG i = 0; i < count; ++i)
        if (!Satisfiable(objects[i], me)) return false;
      return true;
    };
    // If the clock has moved on since KiDeadlineFromTimeout, a zero timeout goes to the clock with
    // a deadline it has already reached instead of taking this branch.
    if (deadline == ostrel::Clock::Instance().NowMs() && timeout && timeout->QuadPart == 0) {
      // a poll: no wait at all
    } else {
      auto& clock = ostrel::Clock::Instance();
      // Woken by a change of its objects; a user APC's queueing wakes every
      // wait (KiWakeAll).
      KiWaitBlock block(objects, count);
      if (reason == DelayExecution) {
        clock.PauseUntil(l, block.Cv, deadline, ready);
      } else {
        clock.WaitUntil(l, block.Cv, deadline, ready);
      }
    }
    // A pending user APC wins: no object is taken even if some are signalled.
    if (userAlertable && KiUserApcPending(me)) {
      apc = true;
    } else if (waitType == WaitAny) {
      // The lowest satisfied index wins and only that object is consumed. Example: if objects 0
      // and 2 are both signalled, the result is STATUS_WAIT_0 and object 2 keeps its state.
      for (ULONG i = 0; i < count; ++i) {
        if (satisfied(i)) {
          if (Consume(objects[i], me)) newlyOwned.push_back(reinterpret_cast<PKMUTEX>(objects[i]));
          result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
          break;
        }
      }
    } else if (ready()) {
      for (ULONG i = 0; i < count; ++i)
        if (Consume(objects[i], me)) newlyOwned.push_back(reinterpret_cast<PKMUTEX>(objects[i]));
      result = STATUS_SUCCESS;
    }
  }
  // There is one critical region per newly owned mutex, left again by KeReleaseMutex on the final
  // release.
  for (PKMUTEX m : newlyOwned) {
    KeEnterCriticalRegion();  // owning a kernel mutex disables normal kernel APCs
    LoNoteAcquired(m, m->LockClass);
  }
  if (apc) {
    KiDeliverUserApcs();
    return STATUS_USER_APC;
  }
  return result;
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  // A single object is a wait for any of one, so success returns STATUS_WAIT_0.
  return WaitObjects(1, &h, WaitAny, reason, mode, alertable, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout, PVOID) {
  std::vector<DISPATCHER_HEADER*> headers(count);
  for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
  return WaitObjects(count, headers.data(), waitType, reason, mode, alertable, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
  KiAssertCanWait(interval);
  bool userAlertable = alertable && mode == UserMode;
  // Pending APCs are delivered before any sleep, so the call returns without waiting at all.
  if (userAlertable && KiDeliverUserApcs()) return STATUS_USER_APC;
  uint64_t deadline = KiDeadlineFromTimeout(interval);
  auto& clock = ostrel::Clock::Instance();
  uint64_t now = clock.NowMs();
  if (!userAlertable) {
    // A zero or past deadline returns at once, without touching the dispatcher lock.
    if (deadline > now) clock.SleepMs(deadline - now);
    return STATUS_SUCCESS;
  }
  // Alertable: wake early for a user APC.
  PKTHREAD me = KeGetCurrentThread();
  {
    std::unique_lock<std::mutex> l(KiDispatcherLock());
    // Waits on the shared condition that KiWakeAll notifies when a user APC is queued.
    clock.WaitUntil(l, KiDispatcherCondition(), deadline, [&] { return KiUserApcPending(me); });
  }
  // Whether it woke early or reached the deadline, STATUS_USER_APC is returned only if delivery
  // reports something delivered.
  if (KiDeliverUserApcs()) return STATUS_USER_APC;
  return STATUS_SUCCESS;
}
