// Threads, processes, IRQL, critical regions and user-mode APCs.
#include <pthread.h>

#include <thread>

#include "kernel_internal.h"

namespace {

// Every thread starts in this process, and PsMarkCurrentThreadSystem returns threads to it;
// PsDeleteTestProcess never deletes it.
_EPROCESS g_systemProcess{4, "System", true};
// Each new thread or test process takes the next value of its counter atomically, so IDs are not
// reused while the program runs.
std::atomic<ULONG> g_nextThreadId{100};
std::atomic<ULONG_PTR> g_nextProcessId{1000};

// Reads the calling OS thread's stack: StackLow is its lowest address and StackHigh is StackLow
// plus the stack size. If the attributes cannot be read, the limits keep their old values, which
// are zero for a new thread.
void ReadStackLimits(PKTHREAD t) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    t->StackLow = reinterpret_cast<ULONG_PTR>(addr);
    t->StackHigh = t->StackLow + size;
    pthread_attr_destroy(&attr);
  }
}

// Marking the thread terminated and draining its queue happen under the same lock that
// KeInsertQueueApc checks, so no APC can be queued after the drain. Rundown routines run only
// after the lock is released and waiters are woken, so a rundown routine may take the dispatcher
// lock itself.
void RunDownApcs(PKTHREAD t) {
  std::vector<PKAPC> pending;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    t->Terminated = true;
    t->Header.SignalState = 1;
    while (!IsListEmpty(&t->UserApcQueue)) {
      PKAPC apc = CONTAINING_RECORD(RemoveHeadList(&t->UserApcQueue), KAPC, ApcListEntry);
      apc->Inserted = FALSE;
      pending.push_back(apc);
    }
  }
  KiWakeAll();
  for (PKAPC apc : pending) {
    if (apc->RundownRoutine) apc->RundownRoutine(apc);
  }
}

// Owns the current OS thread's thread object. At thread exit its destructor runs down pending user
// APCs and drops one reference, so a thread object that a handle still references outlives its OS
// thread until ZwClose.
struct ThreadHolder {
  PKTHREAD Thread = nullptr;
  ~ThreadHolder() {
    if (!Thread) return;
    RunDownApcs(Thread);
    KiDereferenceThread(Thread);
  }
};
thread_local ThreadHolder t_holder;

}  // namespace

PEPROCESS PsInitialSystemProcess = &g_systemProcess;

// Creates the thread object lazily on the first call from each OS thread, so any function here
// works from a plain std::thread. A new thread belongs to the system process, starts unsignaled,
// and takes its stack limits from the OS.
PKTHREAD KeGetCurrentThread() {
  if (!t_holder.Thread) {
    auto* t = new _KTHREAD();
    t->Header.Type = ThreadObject;
    t->Header.SignalState = 0;
    t->Id = g_nextThreadId++;
    t->Process = &g_systemProcess;
    InitializeListHead(&t->UserApcQueue);
    ReadStackLimits(t);
    t_holder.Thread = t;
  }
  return t_holder.Thread;
}

void KiReferenceThread(PKTHREAD thread) { thread->RefCount++; }
void KiDereferenceThread(PKTHREAD thread) {
  // The object is freed when the last reference goes; the owning ThreadHolder, if any, still
  // points at it.
  if (--thread->RefCount == 0) delete thread;
}

PEPROCESS PsGetCurrentProcess() { return KeGetCurrentThread()->Process; }
PEPROCESS PsGetThreadProcess(PETHREAD thread) { return thread->Process; }
BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread->System; }
BOOLEAN PsIsThreadTerminating(PETHREAD thread) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return thread->Terminated ? TRUE : FALSE;
}
ULONG_PTR PsGetProcessId(PEPROCESS process) { return process->Id; }

// Test processes get IDs from their own counter. Deleting ignores null and the system process.
PEPROCESS PsCreateTestProcess(const char* name) { return new _EPROCESS{g_nextProcessId++, name, false}; }
void PsDeleteTestProcess(PEPROCESS process) {
  if (process && process != &g_systemProcess) delete process;
}
void PsSetCurrentThreadProcess(PEPROCESS process) { KeGetCurrentThread()->Process = process; }
// Marking a thread as system also moves it into the system process; unmarking leaves its process
// as it is.
void PsMarkCurrentThreadSystem(BOOLEAN system) {
  PKTHREAD t = KeGetCurrentThread();
  t->System = system;
  if (system) t->Process = &g_systemProcess;
}

// The previous process is saved in state and restored by KeUnstackDetachProcess. Nested attaches
// each need their own state, detached in reverse order.
void KeStackAttachProcess(PEPROCESS process, KAPC_STATE* state) {
  PKTHREAD t = KeGetCurrentThread();
  state->Process = t->Process;
  t->Process = process;
}
void KeUnstackDetachProcess(KAPC_STATE* state) { KeGetCurrentThread()->Process = state->Process; }

// NT's rules: setting a thread's priority sets its base priority too; a
// base priority is set as an increment over the process's, and moves the
// current priority with it, kept inside the variable range (1 to 15) for a
// thread of a variable-priority process and never below the new base.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  // Only 1 through HIGH_PRIORITY is accepted; anything else bug checks. Base and current priority
  // are set together, and the old current priority is returned.
  if (priority < LOW_PRIORITY + 1 || priority > HIGH_PRIORITY)
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, priority, 0, 0);
  std::lock_guard<std::mutex> lock(KiDispatcherLock());
  KPRIORITY old = thread->Priority;
  thread->BasePriority = priority;
  thread->Priority = priority;
  return old;
}
KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  std::lock_guard<std::mutex> lock(KiDispatcherLock());
  return thread->Priority;
}
LONG KeSetBasePriorityThread(PKTHREAD thread, LONG increment) {
  std::lock_guard<std::mutex> lock(KiDispatcherLock());
  const KPRIORITY oldBase = thread->BasePriority;
  // The increment is relative to the process base, and the result is clamped to 1..15. The current
  // priority moves by the same delta and then stays inside base..15. For example, with an old base
  // of process+2, a priority of process+5 and an increment of 4, the base becomes process+4, the
  // priority becomes process+7 (if those stay ≤15), and 2 is returned.
  KPRIORITY base = KI_PROCESS_BASE_PRIORITY + increment;
  if (base < LOW_PRIORITY + 1) base = LOW_PRIORITY + 1;
  if (base > LOW_REALTIME_PRIORITY - 1) base = LOW_REALTIME_PRIORITY - 1;
  KPRIORITY priority = thread->Priority + (base - oldBase);
  if (priority > LOW_REALTIME_PRIORITY - 1) priority = LOW_REALTIME_PRIORITY - 1;
  if (priority < base) priority = base;
  thread->BasePriority = base;
  thread->Priority = priority;
  // Returns the old base as an increment. If a clamp cut the earlier setting, this can differ from
  // the increment the caller passed then.
  return oldBase - KI_PROCESS_BASE_PRIORITY;
}
LONG KeQueryBasePriorityThread(PKTHREAD thread) {
  std::lock_guard<std::mutex> lock(KiDispatcherLock());
  return thread->BasePriority - KI_PROCESS_BASE_PRIORITY;
}

// Reports the limits read when the thread object was made; these are zero if the read failed, or
// the host's limits after KeSwitchCurrentThreadForHarness.
void IoGetStackLimits(PULONG_PTR low, PULONG_PTR high) {
  PKTHREAD t = KeGetCurrentThread();
  *low = t->StackLow;
  *high = t->StackHigh;
}

PVOID KiGetTopLevelIrp() { return KeGetCurrentThread()->TopLevelIrp; }
void KiSetTopLevelIrp(PVOID value) { KeGetCurrentThread()->TopLevelIrp = value; }
struct _DEVICE_OBJECT* KiGetDeviceToVerify(PETHREAD thread) {
  // Atomic because one thread may set or read another thread's field.
  return __atomic_load_n(&thread->DeviceToVerify, __ATOMIC_SEQ_CST);
}
void KiSetDeviceToVerify(PETHREAD thread, struct _DEVICE_OBJECT* device) {
  __atomic_store_n(&thread->DeviceToVerify, device, __ATOMIC_SEQ_CST);
}

// ---- IRQL and critical regions ---------------------------------------------------

KIRQL KeGetCurrentIrql() { return KeGetCurrentThread()->Irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  PKTHREAD t = KeGetCurrentThread();
  // Raising to a level below the current one bug checks with both levels as arguments.
  if (newIrql < t->Irql) KeBugCheckEx(0x9 /* IRQL_NOT_GREATER_OR_EQUAL */, t->Irql, newIrql, 0, 0);
  *oldIrql = t->Irql;
  t->Irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  PKTHREAD t = KeGetCurrentThread();
  // Lowering to a level above the current one bug checks.
  if (newIrql > t->Irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t->Irql, newIrql, 1, 0);
  t->Irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// Critical regions nest. Leaving one that was never entered bug checks with APC_INDEX_MISMATCH.
void KeEnterCriticalRegion() { KeGetCurrentThread()->CriticalRegion++; }
void KeLeaveCriticalRegion() {
  PKTHREAD t = KeGetCurrentThread();
  if (t->CriticalRegion <= 0) KeBugCheckEx(APC_INDEX_MISMATCH, 0, t->CriticalRegion, 0, 0);
  t->CriticalRegion--;
}
BOOLEAN KeAreApcsDisabled() {
  PKTHREAD t = KeGetCurrentThread();
  // APCs count as disabled inside any critical region or at APC_LEVEL or above.
  return t->CriticalRegion != 0 || t->Irql >= APC_LEVEL;
}
ULONG KiCriticalRegionCount() { return static_cast<ULONG>(KeGetCurrentThread()->CriticalRegion); }

void KiAssertCanWait(PLARGE_INTEGER timeout) {
  KIRQL irql = KeGetCurrentIrql();
  // At DISPATCH_LEVEL or above only a zero timeout, a poll, is allowed. A null timeout means
  // waiting forever and bug checks, just as a nonzero timeout does.
  bool zeroTimeout = timeout && timeout->QuadPart == 0;
  if (irql >= DISPATCH_LEVEL && !zeroTimeout) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, 0);
}

void KiAssertResourceContext(const void* resource) {
  PKTHREAD t = KeGetCurrentThread();
  // Resources must be used below DISPATCH_LEVEL and either inside a critical region or at
  // APC_LEVEL.
  if (t->Irql >= DISPATCH_LEVEL)
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(resource), t->Irql, 0, 0);
  if (t->CriticalRegion == 0 && t->Irql < APC_LEVEL)
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1002, reinterpret_cast<ULONG_PTR>(resource), 0, 0);
}

// ---- System threads -----------------------------------------------------------------

NTSTATUS PsCreateSystemThread(PHANDLE handle, ACCESS_MASK, PVOID, HANDLE, PVOID, PKSTART_ROUTINE routine,
                              PVOID context) {
  // Shared by the caller and the new thread through shared_ptr, so whichever finishes last frees
  // it.
  struct Start {
    PKSTART_ROUTINE Routine;
    PVOID Context;
    PKTHREAD Thread = nullptr;
    std::mutex Mu;
    std::condition_variable Cv;
  };
  auto start = std::make_shared<Start>();
  start->Routine = routine;
  start->Context = context;
  std::thread([start] {
    PsMarkCurrentThreadSystem(TRUE);
    PKTHREAD me = KeGetCurrentThread();
    // The handle's reference is added before the thread object is published, so the new thread's
    // own exit cannot free it while the caller still holds it.
    KiReferenceThread(me);  // the handle's reference
    {
      std::lock_guard<std::mutex> g(start->Mu);
      start->Thread = me;
    }
    start->Cv.notify_all();
    start->Routine(start->Context);
  }).detach();
  std::unique_lock<std::mutex> l(start->Mu);
  // The caller returns only once the thread object exists; the routine may already be running.
  start->Cv.wait(l, [&] { return start->Thread != nullptr; });
  // The handle value is the thread object itself. When no handle is wanted, the handle's reference
  // is dropped at once.
  if (handle) {
    *handle = start->Thread;
  } else {
    KiDereferenceThread(start->Thread);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  auto* t = static_cast<PKTHREAD>(handle);
  // Only thread handles are accepted, recognized by their header type. Closing one drops the
  // reference its creation added.
  if (!t || t->Header.Type != ThreadObject) return STATUS_INVALID_HANDLE;
  KiDereferenceThread(t);
  return STATUS_SUCCESS;
}

// ---- User-mode APCs --------------------------------------------------------------------

void KeInitializeApc(PRKAPC apc, PKTHREAD thread, KAPC_ENVIRONMENT, PKKERNEL_ROUTINE kernelRoutine,
                     PKRUNDOWN_ROUTINE rundownRoutine, PKNORMAL_ROUTINE normalRoutine, KPROCESSOR_MODE mode,
                     PVOID normalContext) {
  // Zeroing the whole APC also leaves Inserted false and the system arguments null.
  std::memset(apc, 0, sizeof(*apc));
  apc->Thread = thread;
  apc->KernelRoutine = kernelRoutine;
  apc->RundownRoutine = rundownRoutine;
  apc->NormalRoutine = normalRoutine;
  apc->ApcMode = mode;
  apc->NormalContext = normalContext;
}

BOOLEAN KeInsertQueueApc(PRKAPC apc, PVOID arg1, PVOID arg2, KPRIORITY) {
  PKTHREAD target = apc->Thread;
  // A user-mode APC for a thread with a sink is not queued. It is offered to the sink outside the
  // lock, and SinkCalls is counted so that PsEndRemoteUserThread waits for the call to return.
  if (target->UserApcSink && apc->ApcMode == UserMode) {
    {
      std::lock_guard<std::mutex> g(KiDispatcherLock());
      if (apc->Inserted || target->Terminated) return FALSE;
      ++target->SinkCalls;  // the thread's end waits for this call
    }
    const BOOLEAN taken =
        target->UserApcSink(target->UserApcSinkContext, apc->NormalRoutine, apc->NormalContext, arg1, arg2);
    {
      std::lock_guard<std::mutex> g(KiDispatcherLock());
      --target->SinkCalls;
    }
    // The wake follows the decrement, so an ending thread waiting for SinkCalls to reach zero
    // rechecks.
    KiWakeAll();
    if (!taken) return FALSE;
    PKNORMAL_ROUTINE normal = apc->NormalRoutine;
    PVOID ctx = apc->NormalContext;
    // Once the sink takes the APC, only the kernel routine runs here, on the inserting thread,
    // with local copies. The normal routine is not called here.
    if (apc->KernelRoutine) apc->KernelRoutine(apc, &normal, &ctx, &arg1, &arg2);
    return TRUE;
  }
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    // An APC already queued, or aimed at a terminated thread, is refused. Otherwise its arguments
    // are stored and it is added to the tail of the thread's queue.
    if (apc->Inserted || apc->Thread->Terminated) return FALSE;
    apc->SystemArgument1 = arg1;
    apc->SystemArgument2 = arg2;
    apc->Inserted = TRUE;
    InsertTailList(&apc->Thread->UserApcQueue, &apc->ApcListEntry);
  }
  KiWakeAll();
  return TRUE;
}

bool KiUserApcPending(PKTHREAD thread) { return !IsListEmpty(&thread->UserApcQueue); }

bool KiDeliverUserApcs() {
  PKTHREAD t = KeGetCurrentThread();
  bool any = false;
  for (;;) {
    PKAPC apc;
    {
      // One APC is taken per pass under the lock and its routines run outside it, so a routine may
      // queue further APCs, which this loop also delivers.
      std::lock_guard<std::mutex> g(KiDispatcherLock());
      if (IsListEmpty(&t->UserApcQueue)) break;
      apc = CONTAINING_RECORD(RemoveHeadList(&t->UserApcQueue), KAPC, ApcListEntry);
      apc->Inserted = FALSE;
    }
    any = true;
    PKNORMAL_ROUTINE normal = apc->NormalRoutine;
    PVOID ctx = apc->NormalContext, a1 = apc->SystemArgument1, a2 = apc->SystemArgument2;
    // The kernel routine may replace the normal routine, context or arguments through the
    // pointers, and a null normal routine skips the call.
    if (apc->KernelRoutine) apc->KernelRoutine(apc, &normal, &ctx, &a1, &a2);
    if (normal) normal(ctx, a1, a2);
  }
  return any;
}

BOOLEAN KeTestAlertThread(KPROCESSOR_MODE mode) {
  // A kernel-mode test returns FALSE without looking at the queue.
  if (mode != UserMode) return FALSE;
  return KiDeliverUserApcs() ? TRUE : FALSE;
}

// ---- Threads of programs in other processes ------------------------------------------------

PKTHREAD PsCreateRemoteUserThread(PEPROCESS process, PUSER_APC_SINK sink, PVOID sinkContext) {
  // The thread object is tied to no OS thread and is never current by itself. User APCs for it go
  // to the sink, and the caller ends it with PsEndRemoteUserThread.
  auto* t = new _KTHREAD();
  t->Header.Type = ThreadObject;
  t->Header.SignalState = 0;
  t->Id = g_nextThreadId++;
  t->Process = process;
  InitializeListHead(&t->UserApcQueue);
  t->UserApcSink = sink;
  t->UserApcSinkContext = sinkContext;
  return t;
}

void PsEndRemoteUserThread(PKTHREAD thread) {
  // Rundown sets Terminated, so no new sink call starts. The wait then lets calls already under
  // way finish before the reference is dropped.
  RunDownApcs(thread);
  {
    // Once ended, no call reaches the sink: its context may go.
    std::unique_lock<std::mutex> l(KiDispatcherLock());
    KiDispatcherCondition().wait(l, [&] { return thread->SinkCalls == 0; });
  }
  KiDereferenceThread(thread);
}

PKTHREAD KeSwitchCurrentThreadForHarness(PKTHREAD thread) {
  PKTHREAD previous = KeGetCurrentThread();
  // The host thread's own identity keeps its stack limits for the call.
  thread->StackLow = previous->StackLow;
  thread->StackHigh = previous->StackHigh;
  // The given thread becomes current for this OS thread; the previous one is returned so the
  // caller can switch back.
  t_holder.Thread = thread;
  return previous;
}
