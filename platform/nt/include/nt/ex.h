// Executive: raised statuses as C++ exceptions with try/except and
// try/finally helpers, tagged pool with a leak report and failure injection,
// lookaside lists, executive resources, fast mutexes and system work queues.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nt/ke.h"

// ---- Exceptions -----------------------------------------------------------------
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
// The code under which a C++ exception that is not a raised status is seen by
// an exception filter (the code Windows gives C++ exceptions).
#define EXCEPTION_CPLUSPLUS NTS(0xE06D7363)

struct EXCEPTION_RECORD {
  NTSTATUS ExceptionCode;
  ULONG ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  ULONG NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;

struct CONTEXT {
  ULONG_PTR Unused;
};
typedef CONTEXT* PCONTEXT;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;

// What ExRaiseStatus and ExRaiseException throw.
class NtStatusException : public std::exception {
 public:
  explicit NtStatusException(const EXCEPTION_RECORD& record) : Record(record) {}
  NTSTATUS Code() const { return Record.ExceptionCode; }
  const char* what() const noexcept override { return "raised NT status"; }
  EXCEPTION_RECORD Record;
};

[[noreturn]] void ExRaiseStatus(NTSTATUS status);
[[noreturn]] void ExRaiseException(PEXCEPTION_RECORD record);
#define RtlRaiseStatus ExRaiseStatus
// Raises STATUS_IN_PAGE_ERROR with the real I/O status as third parameter, as
// a failed page fault does.
[[noreturn]] void ExRaiseInPageError(NTSTATUS ioStatus);

// __try { body } __except (filter(GetExceptionInformation())) { handler(code) }
// The filter sees every exception out of the body: a raised status with its
// record, any other C++ exception as EXCEPTION_CPLUSPLUS. When it answers
// EXCEPTION_CONTINUE_SEARCH the exception goes on. Unlike structured
// exceptions, inner finally blocks have already run when the filter is asked.
template <typename Body, typename Filter, typename Handler>
void NtTryExcept(Body&& body, Filter&& filter, Handler&& handler) {
  NTSTATUS code;
  try {
    body();
    return;
  } catch (NtStatusException& e) {
    EXCEPTION_POINTERS p{&e.Record, nullptr};
    if (filter(&p) != EXCEPTION_EXECUTE_HANDLER) throw;
    code = e.Record.ExceptionCode;
  } catch (std::exception& e) {
    EXCEPTION_RECORD r{};
    r.ExceptionCode = EXCEPTION_CPLUSPLUS;
    r.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    r.ExceptionAddress = &e;
    EXCEPTION_POINTERS p{&r, nullptr};
    if (filter(&p) != EXCEPTION_EXECUTE_HANDLER) throw;
    code = r.ExceptionCode;
  }
  handler(code);
}

// __try { ... } __finally { ... }: a scope guard whose routine is told whether
// the scope is left by an exception (AbnormalTermination()).
template <typename Routine>
class NtFinally {
 public:
  explicit NtFinally(Routine routine) : routine_(std::move(routine)), uncaught_(std::uncaught_exceptions()) {}
  ~NtFinally() noexcept(false) {
    if (armed_) routine_(std::uncaught_exceptions() > uncaught_);
  }
  // Runs the routine now (normal termination) instead of at scope exit.
  void RunNow() {
    if (armed_) {
      armed_ = false;
      routine_(false);
    }
  }
  NtFinally(const NtFinally&) = delete;
  NtFinally& operator=(const NtFinally&) = delete;

 private:
  Routine routine_;
  int uncaught_;
  bool armed_ = true;
};

// ---- Pool -------------------------------------------------------------------------
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
inline PVOID ExAllocatePoolWithTag(int type, SIZE_T bytes, ULONG tag) {
  return ExAllocatePoolWithTag(static_cast<POOL_TYPE>(type), bytes, tag);
}
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
void ExFreePool(PVOID p);
void ExFreePoolWithTag(PVOID p, ULONG tag);

// Four-character tags as the debugger shows them: 'Udfn' is written TAG("Udfn").
constexpr ULONG TAG(const char (&s)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(s[0])) | static_cast<ULONG>(static_cast<UCHAR>(s[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(s[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(s[3])) << 24;
}
std::string ExTagName(ULONG tag);

struct POOL_TAG_USAGE {
  ULONG Tag;
  SIZE_T Allocations;  // blocks still allocated
  SIZE_T Bytes;
};
// Blocks still allocated, per tag, for tags whose name starts with `prefix`
// (all tags for an empty prefix); sorted by tag name.
std::vector<POOL_TAG_USAGE> ExPoolLeakReport(const char* prefix);
std::string ExFormatLeakReport(const std::vector<POOL_TAG_USAGE>& report);
SIZE_T ExPoolTagAllocations(ULONG tag);
// The `nth` allocation (1 = the next) with `tag` from now on fails.
void ExPoolFailNthAllocation(ULONG tag, ULONG nth);
void ExPoolClearFailures();

// ---- Lookaside lists ---------------------------------------------------------------
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE type, SIZE_T bytes, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID buffer);

struct GENERAL_LOOKASIDE {
  SINGLE_LIST_ENTRY ListHead;
  USHORT Depth;
  USHORT MaximumDepth;
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  KSPIN_LOCK Lock;
  bool Initialized;
};
struct NPAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
};
struct PAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
};
typedef NPAGED_LOOKASIDE_LIST* PNPAGED_LOOKASIDE_LIST;
typedef PAGED_LOOKASIDE_LIST* PPAGED_LOOKASIDE_LIST;

// Depth 0 takes the system default depth (4).
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry);
void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST list);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST list);
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST list, PVOID entry);

// ---- Executive resources ----------------------------------------------------------
struct ResourceOwnerTable;  // the shared owners and their counts
struct ERESOURCE {
  PKTHREAD ExclusiveOwner;  // NULL unless held exclusive
  ULONG ExclusiveCount;     // recursion of the exclusive owner
  ResourceOwnerTable* SharedOwners;
  ULONG NumberOfSharedWaiters;
  ULONG NumberOfExclusiveWaiters;
  ULONG ContentionCount;
  BOOLEAN Initialized;
  PCLOCK_CLASS LockClass;
};
typedef ERESOURCE* PERESOURCE;
typedef ULONG_PTR ERESOURCE_THREAD;

NTSTATUS ExInitializeResourceLite(PERESOURCE resource);
NTSTATUS ExDeleteResourceLite(PERESOURCE resource);
// All acquisitions require a critical region (or APC_LEVEL); waiting at
// DISPATCH_LEVEL is a bug check.
BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait);
BOOLEAN ExAcquireSharedStarveExclusive(PERESOURCE resource, BOOLEAN wait);
BOOLEAN ExAcquireSharedWaitForExclusive(PERESOURCE resource, BOOLEAN wait);
void ExReleaseResourceLite(PERESOURCE resource);
#define ExReleaseResource ExReleaseResourceLite
void ExReleaseResourceForThreadLite(PERESOURCE resource, ERESOURCE_THREAD thread);
ERESOURCE_THREAD ExGetCurrentResourceThread();
void ExConvertExclusiveToSharedLite(PERESOURCE resource);
BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE resource);
ULONG ExIsResourceAcquiredSharedLite(PERESOURCE resource);  // recursion count, exclusive included
ULONG ExGetExclusiveWaiterCount(PERESOURCE resource);
ULONG ExGetSharedWaiterCount(PERESOURCE resource);
ULONG ExIsResourceAcquiredLite(PERESOURCE resource);
inline void ExSetLockClass(PERESOURCE resource, PCLOCK_CLASS cls) { resource->LockClass = cls; }

// ---- Fast mutexes -------------------------------------------------------------------
struct FAST_MUTEX {
  LONG Count;  // 1 free
  PKTHREAD Owner;
  ULONG Contention;
  KEVENT Event;
  KIRQL OldIrql;
  PCLOCK_CLASS LockClass;
};
typedef FAST_MUTEX* PFAST_MUTEX;

void ExInitializeFastMutex(PFAST_MUTEX mutex);
// Raises to APC_LEVEL. Not recursive: taking it again on the owning thread is
// reported as a self-deadlock (bug check).
void ExAcquireFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);
// The unsafe forms neither raise nor lower IRQL (the caller is in a critical
// region or at APC_LEVEL).
void ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex);
void ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex);
inline void ExSetLockClass(PFAST_MUTEX mutex, PCLOCK_CLASS cls) { mutex->LockClass = cls; }
inline void ExSetLockClass(PKMUTEX mutex, PCLOCK_CLASS cls) { mutex->LockClass = cls; }
inline void ExSetLockClass(PKSPIN_LOCK lock, PCLOCK_CLASS cls) { lock->LockClass = cls; }

// ---- Work queues -----------------------------------------------------------------------
typedef void (*PWORKER_THREAD_ROUTINE)(PVOID parameter);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

struct WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
typedef WORK_QUEUE_ITEM* PWORK_QUEUE_ITEM;

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
  item->List.Flink = nullptr;
}
// Runs the item on a thread of the queue's bounded pool (critical 5 threads,
// delayed 4 by default), a system thread at PASSIVE_LEVEL. A routine that
// returns at raised IRQL, inside a critical region or holding a classed lock
// is a bug check.
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE type);
// Test set-up: pool size of a queue (before its first use).
void ExSetWorkQueueThreads(WORK_QUEUE_TYPE type, ULONG threads);
ULONG ExWorkQueueThreads(WORK_QUEUE_TYPE type);

// ---- System size --------------------------------------------------------------------------
enum MM_SYSTEMSIZE { MmSmallSystem, MmMediumSystem, MmLargeSystem };
MM_SYSTEMSIZE MmQuerySystemSize();
void MmSetSystemSizeForTest(MM_SYSTEMSIZE size);
