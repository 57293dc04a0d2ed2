// State shared by the kernel substitute's modules.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nt/ke.h"
#include "nt/security.h"
#include "ostrel/clock.h"

struct LoHeldLock {
  const void* Lock;
  PCLOCK_CLASS Class;
  ULONG Count;
};

struct _EPROCESS {
  ULONG_PTR Id;
  std::string Name;
  bool System;
  uint64_t Privileges = 0;  // bit n: privilege n held (a test process's)
  PHANDLE_RESOLVER HandleResolver = nullptr;  // a program's process in another Linux process
  PVOID HandleResolverContext = nullptr;
};

struct _KTHREAD {
  DISPATCHER_HEADER Header;  // a thread object: signalled when the thread ends
  std::atomic<int> RefCount{1};
  ULONG Id = 0;
  PEPROCESS Process = nullptr;
  bool System = false;
  bool Terminated = false;
  KIRQL Irql = PASSIVE_LEVEL;
  LONG CriticalRegion = 0;
  // Current and base priority; every process of the substitute has the
  // base priority of NT's normal class (KI_PROCESS_BASE_PRIORITY).
  KPRIORITY Priority = 8;
  KPRIORITY BasePriority = 8;
  PVOID TopLevelIrp = nullptr;
  struct _DEVICE_OBJECT* DeviceToVerify = nullptr;
  LIST_ENTRY UserApcQueue;  // guarded by the dispatcher lock
  std::vector<LoHeldLock> HeldLocks;  // guarded by the lock-order mutex
  ULONG_PTR StackLow = 0;
  ULONG_PTR StackHigh = 0;
  PUSER_APC_SINK UserApcSink = nullptr;  // a thread of a program in another process
  PVOID UserApcSinkContext = nullptr;
  LONG SinkCalls = 0;  // calls of the sink under way (dispatcher lock)
};

// The dispatcher database: one lock for every dispatcher object, resource
// and fast mutex. A thread that waits for some of them registers a wait
// block with a condition of its own, which only a change of one of those
// objects (or KiWakeAll) notifies: a set event or a released resource wakes
// its own waiters, not every waiting thread. Waiters re-check their
// condition on every notification. Other waits use the one shared
// condition, which KiWakeAll notifies.
std::mutex& KiDispatcherLock();
std::condition_variable& KiDispatcherCondition();

struct KiWaitBlock {
  // Registered for its lifetime; made and destroyed with the dispatcher lock
  // held. `object` names the one lock or object waited for; `headers` the
  // dispatcher objects of a wait for several.
  explicit KiWaitBlock(const void* object);
  KiWaitBlock(DISPATCHER_HEADER* const* headers, ULONG count);
  ~KiWaitBlock();
  KiWaitBlock(const KiWaitBlock&) = delete;
  KiWaitBlock& operator=(const KiWaitBlock&) = delete;
  bool WaitsFor(const void* object) const;

  std::condition_variable Cv;
  const void* Object = nullptr;
  DISPATCHER_HEADER* const* Headers = nullptr;
  ULONG Count = 0;
  KiWaitBlock* Next = nullptr;
  KiWaitBlock* Prev = nullptr;
};
// Notifies the waits for `object` (dispatcher lock held).
void KiWakeWaitersOf(const void* object);
// Notifies every wait (takes the dispatcher lock).
void KiWakeAll();
// How many notifications registered waits have had, for the tests of who
// is woken.
uint64_t KiWaitNotifications();

// Converts a kernel timeout (NULL forever, negative relative, positive
// absolute, 100-ns units) into a clock deadline in milliseconds.
uint64_t KiDeadlineFromTimeout(PLARGE_INTEGER timeout);
// Bug check unless waiting is allowed at the current IRQL.
void KiAssertCanWait(PLARGE_INTEGER timeout);
// Bug check unless the caller may use an executive resource.
void KiAssertResourceContext(const void* resource);

void KiReferenceThread(PKTHREAD thread);
void KiDereferenceThread(PKTHREAD thread);
// Delivers the current thread's user APCs (the dispatcher lock not held).
bool KiDeliverUserApcs();
bool KiUserApcPending(PKTHREAD thread);  // dispatcher lock held

// Idle tracking for the virtual-time driver.
bool KiTimersIdle();  // no armed timer is due
bool KiDpcsIdle();
bool KiWorkQueuesIdle();
uint64_t KiNextTimerDue();  // earliest armed timer, or Clock::kForever
