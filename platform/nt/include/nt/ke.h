// Kernel core: threads and processes, IRQL, critical regions, bug checks,
// dispatcher objects and waits, spin locks, interlocked operations, timers,
// DPCs and user-mode APCs. All time goes through ostrel::Clock.
#pragma once

#include <atomic>

#include "nt/lockorder.h"
#include "nt/ntstatus.h"

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

typedef LONG KPRIORITY;
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// The base priority of every process of the substitute (NT's normal class).
#define KI_PROCESS_BASE_PRIORITY 8

struct _EPROCESS;
typedef _EPROCESS* PEPROCESS;
typedef _EPROCESS* PKPROCESS;
struct _KTHREAD;
typedef _KTHREAD* PKTHREAD;
typedef _KTHREAD* PETHREAD;
struct _DEVICE_OBJECT;
struct _IRP;

// ---- Bug checks -------------------------------------------------------------
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define APC_INDEX_MISMATCH 0x00000001
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#define RESOURCE_NOT_OWNED 0x000000E3
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL 0x000000E1
#define WORKER_INVALID 0x000000E4
#define DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS 0x000000CB
#define UDFS_FILE_SYSTEM 0x0000009B

struct BUGCHECK_RECORD {
  ULONG Code;
  ULONG_PTR Parameter[4];
};

// Records the stop, prints "*** STOP: 0x%08X (p1, p2, p3, p4)" to stderr and
// aborts the process.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] inline void KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }
// The last bug check seen (for a handler installed by a test before the abort).
typedef void (*PBUGCHECK_OBSERVER)(const BUGCHECK_RECORD& r);
void KeSetBugCheckObserver(PBUGCHECK_OBSERVER observer);

// ---- Processes and threads ---------------------------------------------------
struct KAPC;

PKTHREAD KeGetCurrentThread();
inline PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
PEPROCESS PsGetCurrentProcess();
inline PEPROCESS IoGetCurrentProcess() { return PsGetCurrentProcess(); }
PEPROCESS PsGetThreadProcess(PETHREAD thread);
BOOLEAN PsIsSystemThread(PETHREAD thread);
// TRUE once the thread has ended (its object may still be referenced).
BOOLEAN PsIsThreadTerminating(PETHREAD thread);
inline BOOLEAN IoIsSystemThread(PETHREAD thread) { return PsIsSystemThread(thread); }
ULONG_PTR PsGetProcessId(PEPROCESS process);
extern PEPROCESS PsInitialSystemProcess;

// Test and harness helpers: user processes and making the calling thread a
// thread of one. A plain thread that never called one of these is a thread of
// the system process.
PEPROCESS PsCreateTestProcess(const char* name);
void PsDeleteTestProcess(PEPROCESS process);
void PsSetCurrentThreadProcess(PEPROCESS process);
void PsMarkCurrentThreadSystem(BOOLEAN system);

struct KAPC_STATE {
  PEPROCESS Process;
};
void KeStackAttachProcess(PEPROCESS process, KAPC_STATE* state);
void KeUnstackDetachProcess(KAPC_STATE* state);

// Sets the current and the base priority (1 to 31; any other value stops
// the system, as NT's assertion would); returns the old current priority.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
// Base priority = the process's + increment, kept in 1 to 15; the current
// priority moves by as much (at most 15, at least the new base). Returns
// the old increment.
LONG KeSetBasePriorityThread(PKTHREAD thread, LONG increment);
LONG KeQueryBasePriorityThread(PKTHREAD thread);

void IoGetStackLimits(PULONG_PTR low, PULONG_PTR high);

// Per-thread state the I/O manager and FsRtl keep.
PVOID KiGetTopLevelIrp();
void KiSetTopLevelIrp(PVOID value);
struct _DEVICE_OBJECT* KiGetDeviceToVerify(PETHREAD thread);
void KiSetDeviceToVerify(PETHREAD thread, struct _DEVICE_OBJECT* device);

typedef NTSTATUS (*PKSTART_ROUTINE_STATUS)(PVOID);
typedef void (*PKSTART_ROUTINE)(PVOID);
// System threads: the handle is waitable with KeWaitForSingleObject after
// ObReferenceObjectByHandle-free use (it is the thread's dispatcher object).
NTSTATUS PsCreateSystemThread(PHANDLE handle, ACCESS_MASK access, PVOID attributes, HANDLE process,
                              PVOID clientId, PKSTART_ROUTINE routine, PVOID context);
NTSTATUS ZwClose(HANDLE handle);

// ---- IRQL and critical regions -----------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
BOOLEAN KeAreApcsDisabled();
ULONG KiCriticalRegionCount();

// ---- Dispatcher objects --------------------------------------------------------
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  SemaphoreObject = 5,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };
// A wait given the reason DelayExecution is a pause that its objects may cut
// short: on the virtual clock its time-out is a sleep's end (it moves time on
// as a sleep does), where any other wait's time-out is a bound that only
// time reaching it ends.
enum KWAIT_REASON { Executive = 0, DelayExecution = 4, UserRequest = 6, WrUserRequest = 13 };
enum WAIT_TYPE { WaitAll, WaitAny };

struct KEVENT {
  DISPATCHER_HEADER Header;
  // Sets of a notification event so far: a set releases every thread that
  // waits for the event alone at that moment, even when the event is
  // cleared again before the thread runs (NT satisfies its wait list at
  // the set).
  ULONG SetCount;
};
typedef KEVENT* PKEVENT;
typedef KEVENT* PRKEVENT;

struct KMUTEX {
  DISPATCHER_HEADER Header;  // SignalState 1 when free
  PKTHREAD OwnerThread;
  PCLOCK_CLASS LockClass;
};
typedef KMUTEX* PKMUTEX;
typedef KMUTEX KMUTANT;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
typedef KSEMAPHORE* PKSEMAPHORE;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(PKEVENT event);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);

// Timeout: NULL waits forever; negative is relative, positive absolute system
// time, both in 100-ns units. A wait with a non-zero timeout at DISPATCH_LEVEL
// or above is a bug check (IRQL_NOT_LESS_OR_EQUAL).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
#define KeWaitForMutexObject KeWaitForSingleObject
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PVOID waitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- Spin locks and interlocked operations ------------------------------------
struct KSPIN_LOCK {
  std::atomic<PKTHREAD> Owner{nullptr};
  PCLOCK_CLASS LockClass = nullptr;
};
typedef KSPIN_LOCK* PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
// Test control: called on the releasing thread right after KeReleaseSpinLock,
// where a real processor may be preempted; a test widens race windows here.
typedef void (*PSPIN_LOCK_RELEASE_HOOK)(PKSPIN_LOCK lock);
void KeSetSpinLockReleaseHookForTest(PSPIN_LOCK_RELEASE_HOOK hook);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// The unsigned counters the drivers keep in ULONG fields.
inline ULONG InterlockedIncrement(volatile ULONG* p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(volatile ULONG* p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

// ---- Timers and DPCs ----------------------------------------------------------
struct KDPC;
typedef void (*PKDEFERRED_ROUTINE)(KDPC* dpc, PVOID context, PVOID arg1, PVOID arg2);

struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  BOOLEAN Inserted;  // on the DPC queue
};
typedef KDPC* PKDPC;
typedef KDPC* PRKDPC;

struct KTIMER {
  DISPATCHER_HEADER Header;  // Inserted: armed
  ULARGE_INTEGER DueTime;    // clock milliseconds of the expiry
  PKDPC Dpc;
  LONG Period;
  uint64_t ClockTimerId;
  uint64_t Generation;
};
typedef KTIMER* PKTIMER;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits until every DPC queued or running when it was called has finished.
void KeFlushQueuedDpcs();

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Returns TRUE when the timer was already armed (it is re-armed).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// Returns TRUE when the timer was armed (it will now not expire).
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- System time ----------------------------------------------------------------
void KeQuerySystemTime(PLARGE_INTEGER time);
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER ticks);  // ticks of 10 ms
ULONG KeQueryTimeIncrement();                 // 100000 (10 ms)

// ---- User-mode APCs -------------------------------------------------------------
typedef void (*PKNORMAL_ROUTINE)(PVOID normalContext, PVOID arg1, PVOID arg2);
typedef void (*PKKERNEL_ROUTINE)(KAPC* apc, PKNORMAL_ROUTINE* normalRoutine, PVOID* normalContext,
                                 PVOID* arg1, PVOID* arg2);
typedef void (*PKRUNDOWN_ROUTINE)(KAPC* apc);
enum KAPC_ENVIRONMENT { OriginalApcEnvironment, AttachedApcEnvironment, CurrentApcEnvironment };

struct KAPC {
  PKTHREAD Thread;
  PKKERNEL_ROUTINE KernelRoutine;
  PKRUNDOWN_ROUTINE RundownRoutine;
  PKNORMAL_ROUTINE NormalRoutine;
  PVOID NormalContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  KPROCESSOR_MODE ApcMode;
  BOOLEAN Inserted;
  LIST_ENTRY ApcListEntry;
};
typedef KAPC* PKAPC;
typedef KAPC* PRKAPC;

void KeInitializeApc(PRKAPC apc, PKTHREAD thread, KAPC_ENVIRONMENT env, PKKERNEL_ROUTINE kernelRoutine,
                     PKRUNDOWN_ROUTINE rundownRoutine, PKNORMAL_ROUTINE normalRoutine, KPROCESSOR_MODE mode,
                     PVOID normalContext);
// A user-mode APC is delivered when its thread waits alertably in user mode:
// the kernel routine runs, then the normal routine, and the wait returns
// STATUS_USER_APC. Returns FALSE when the thread has ended.
BOOLEAN KeInsertQueueApc(PRKAPC apc, PVOID arg1, PVOID arg2, KPRIORITY increment);
// Delivers pending user APCs of the current thread; TRUE when any ran.
BOOLEAN KeTestAlertThread(KPROCESSOR_MODE mode);

// ---- Threads of programs in other processes (harness) -------------------------------
// A thread of a user process whose user-mode half runs in another Linux
// process (a program reaching the driver host through the volume device
// channel). Its system calls run on the host thread that serves them, which
// takes its identity for the call (KeSwitchCurrentThreadForHarness); a
// user-mode APC queued to it goes to its sink, which hands the call to the
// user-mode half, where it runs when that thread waits alertably. The sink
// answers FALSE when that thread is gone; the insertion then fails as for an
// ended thread. The APC's kernel routine runs once the sink took the call.
typedef BOOLEAN (*PUSER_APC_SINK)(PVOID sinkContext, PKNORMAL_ROUTINE normalRoutine, PVOID normalContext,
                                  PVOID arg1, PVOID arg2);
PKTHREAD PsCreateRemoteUserThread(PEPROCESS process, PUSER_APC_SINK sink, PVOID sinkContext);
// The thread ends (it is signalled and takes no more APCs) once a call of
// its sink under way has returned, so the sink's context may be freed
// afterwards; the creator's reference is dropped, references the driver took
// keep the object.
void PsEndRemoteUserThread(PKTHREAD thread);
// The calling host thread runs as `thread` until switched back; returns the
// identity it had.
PKTHREAD KeSwitchCurrentThreadForHarness(PKTHREAD thread);
