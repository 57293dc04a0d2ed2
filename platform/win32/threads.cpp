// Threads with exit codes, stack sizes, suspension, priorities and user APCs.
#include <pthread.h>

#include <deque>
#include <functional>
#include <limits.h>
#include <map>
#include <vector>

#include "kernel_objects.h"
#include "ostrel/win32_remote.h"
#include "ostrel/win32_sync.h"

namespace ostrel::detail {

void AbandonMutexesOf(DWORD tid, const std::vector<ObjectPtr>& owned);

namespace {

// Kernel object for a thread. It becomes signaled when the thread finishes and stays that way, and
// TryAcquire consumes nothing, so every waiter on a finished thread succeeds.
class Thread : public KernelObject {
 public:
  Thread() : KernelObject(ObjectType::Thread) {}
  bool IsSignaled(DWORD) override { return finished; }
  bool TryAcquire(DWORD, bool*) override { return finished; }

  // All below guarded by ObjectLock().
  DWORD tid = 0;
  bool finished = false;
  // Set at creation from CREATE_SUSPENDED. It holds Trampoline before the start routine until
  // ResumeThread clears it.
  bool suspended = false;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  std::deque<std::function<void()>> apcs;
  // Kept by NoteMutexOwned so that Finish can abandon whatever the thread still holds when it
  // ends.
  std::vector<ObjectPtr> ownedMutexes;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// This thread's object, set by Trampoline or, for threads that CreateThread did not start, by
// CurrentThreadObject on first use.
thread_local std::shared_ptr<Thread> t_self;

// Threads by id, for the user-mode calls another process's kernel sends
// (a thread that ended has expired here).
std::mutex g_byIdMu;
std::map<DWORD, std::weak_ptr<Thread>>& ThreadsById() {
  // Allocated once and never freed, so the map is not destroyed at exit. Entries are weak, so the
  // map keeps no thread object alive.
  static auto* threads = new std::map<DWORD, std::weak_ptr<Thread>>();
  return *threads;
}
void NoteThreadId(const std::shared_ptr<Thread>& thread) {
  std::lock_guard<std::mutex> g(g_byIdMu);
  auto& threads = ThreadsById();
  // Each call first drops entries whose thread object is gone, then adds this one. An id reused by
  // a later thread replaces the old entry.
  for (auto it = threads.begin(); it != threads.end();) it = it->second.expired() ? threads.erase(it) : ++it;
  threads[thread->tid] = thread;
}

// Raised by ExitThread to unwind the thread's stack back to its start.
struct ThreadExit {
  DWORD code;
};

void Finish(const std::shared_ptr<Thread>& self, DWORD code) {
  std::vector<ObjectPtr> owned;
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    // The list is taken out under the lock and abandoned after the lock is released, because
    // AbandonMutexesOf takes ObjectLock itself and std::mutex is not recursive.
    owned.swap(self->ownedMutexes);
  }
  if (!owned.empty()) AbandonMutexesOf(self->tid, owned);
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    self->exitCode = code;
    // finished is set only after the mutexes are abandoned, so whoever sees the thread finished
    // also finds them abandoned. APCs that never ran are dropped.
    self->finished = true;
    self->apcs.clear();
  }
  NotifyWaiters();
}

void* Trampoline(void* arg) {
  auto* holder = static_cast<std::shared_ptr<Thread>*>(arg);
  // holder is the heap copy CreateThread passed through void*. It is moved out and deleted here,
  // so CreateThread deletes it only when pthread_create fails.
  std::shared_ptr<Thread> self = std::move(*holder);
  delete holder;
  t_self = self;
  {
    std::unique_lock<std::mutex> lock(ObjectLock());
    self->tid = GetCurrentThreadId();
    // Publishing tid wakes a CreateThread that waits for the id. The thread then blocks while
    // suspended, until ResumeThread clears the flag.
    ObjectCv().notify_all();
    ObjectCv().wait(lock, [&] { return !self->suspended; });
  }
  NoteThreadId(self);
  DWORD code;
  try {
    code = self->start(self->parameter);
  } catch (const ThreadExit& exit) {
    code = exit.code;
  }
  Finish(self, code);
  t_self.reset();
  return nullptr;
}

}  // namespace

ObjectPtr CurrentThreadObject() {
  if (!t_self) {
    t_self = std::make_shared<Thread>();
    t_self->tid = GetCurrentThreadId();
    NoteThreadId(t_self);
  }
  return t_self;
}

bool HasQueuedApcs() {
  return t_self && !t_self->apcs.empty();
}

// Takes one APC at a time under the lock and runs it with the lock released, so an APC may queue
// another, which this loop then runs too. Returns whether any ran.
bool RunQueuedApcs() {
  if (!t_self) return false;
  bool ran = false;
  for (;;) {
    std::function<void()> apc;
    {
      std::lock_guard<std::mutex> g(ObjectLock());
      if (t_self->apcs.empty()) break;
      apc = std::move(t_self->apcs.front());
      t_self->apcs.pop_front();
    }
    apc();
    ran = true;
  }
  return ran;
}

void NoteMutexOwned(const ObjectPtr& mutex, bool owned) {
  auto self = std::static_pointer_cast<Thread>(CurrentThreadObject());
  std::lock_guard<std::mutex> g(ObjectLock());
  auto& list = self->ownedMutexes;
  // A recursive acquire calls this again, and the check keeps each mutex in the list once. A
  // removal drops the first match.
  if (owned) {
    for (auto& m : list)
      if (m == mutex) return;
    list.push_back(mutex);
  } else {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == mutex) {
        list.erase(it);
        return;
      }
  }
}

}  // namespace ostrel::detail

using namespace ostrel::detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<Thread>();
  thread->start = start;
  thread->parameter = parameter;
  thread->suspended = (flags & CREATE_SUSPENDED) != 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nothing joins the pthread; waiting goes through the Thread object instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Sanitizers need far more stack than the Windows defaults; never go below
  // a generous floor.
  size_t floor = 1u << 20;
  // For example, the 64 KiB one test asks for becomes 1 MiB, while 4 MiB stays 4 MiB.
  size_t size = stackSize > floor ? stackSize : floor;
  pthread_attr_setstacksize(&attr, size);
  auto* holder = new std::shared_ptr<Thread>(thread);
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, Trampoline, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Only a caller that asks for the id waits for the new thread to run far
  // enough to know it; the others go on at once (a thread start costs a
  // round trip through the scheduler otherwise).
  if (threadId) {
    std::unique_lock<std::mutex> lock(ObjectLock());
    ObjectCv().wait(lock, [&] { return thread->tid != 0; });
    *threadId = thread->tid;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(thread);
}

// Unwinds to Trampoline's catch, running destructors on the way. Only threads started by
// CreateThread run under that catch.
void ExitThread(DWORD exitCode) { throw ThreadExit{exitCode}; }

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto thread = LookupAs<Thread>(handle, ObjectType::Thread);
  if (!thread || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(ObjectLock());
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD ResumeThread(HANDLE handle) {
  auto thread = LookupAs<Thread>(handle, ObjectType::Thread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    // Suspension is a flag, not a count: the result is 1 if the thread was suspended and 0
    // otherwise, and one resume always frees it.
    previous = thread->suspended ? 1 : 0;
    thread->suspended = false;
  }
  NotifyWaiters();
  return previous;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
  auto thread = LookupAs<Thread>(handle, ObjectType::Thread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(ObjectLock());
  thread->priority = priority;  // recorded; Linux threads of one user share one priority
  return TRUE;
}

int GetThreadPriority(HANDLE handle) {
  auto thread = LookupAs<Thread>(handle, ObjectType::Thread);
  if (!thread) return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
  std::lock_guard<std::mutex> g(ObjectLock());
  return thread->priority;
}

DWORD QueueUserAPC(PAPCFUNC apc, HANDLE handle, ULONG_PTR data) {
  auto thread = LookupAs<Thread>(handle, ObjectType::Thread);
  if (!thread || !apc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    // A finished thread accepts no APCs, so queuing to a thread that has ended returns 0.
    if (thread->finished) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // The bound call runs later on the target thread, when RunQueuedApcs drains the queue.
    thread->apcs.emplace_back([apc, data] { apc(data); });
  }
  NotifyWaiters();
  return 1;
}

namespace ostrel {

namespace {
std::mutex g_routinesMu;
// Registered routines in order; the index is what the address encodes.
std::vector<PNTAPCFUNC>& Routines() {
  static auto* routines = new std::vector<PNTAPCFUNC>();
  return *routines;
}
// Addresses a kernel is given start here, so that 0 stays "no routine".
constexpr DWORD kFirstRoutineAddress = 0x00401000;
}  // namespace

// Gives each routine a stable address: index i maps to kFirstRoutineAddress + 16 * i, and a known
// routine gets its earlier address. For example, the third routine registered gets 0x00401020.
DWORD UserModeAddress(PNTAPCFUNC routine) {
  std::lock_guard<std::mutex> g(g_routinesMu);
  auto& routines = Routines();
  for (size_t i = 0; i < routines.size(); ++i)
    if (routines[i] == routine) return kFirstRoutineAddress + static_cast<DWORD>(i) * 16;
  routines.push_back(routine);
  return kFirstRoutineAddress + static_cast<DWORD>(routines.size() - 1) * 16;
}

// The caller's id as recorded in its thread object, which is created if needed.
DWORD KernelThreadId() { return std::static_pointer_cast<Thread>(CurrentThreadObject())->tid; }

bool QueueUserApcToThread(DWORD tid, DWORD routine, ULONG_PTR context, ULONG_PTR arg1, ULONG_PTR arg2) {
  PNTAPCFUNC function = nullptr;
  {
    std::lock_guard<std::mutex> g(g_routinesMu);
    // Reverses UserModeAddress: 0x00401020 gives offset 0x20 and index 2. An address below the
    // first wraps in the unsigned subtraction and is refused by the first test, as is one off a
    // 16-byte step or past the table.
    DWORD offset = routine - kFirstRoutineAddress;
    if (routine >= kFirstRoutineAddress && offset % 16 == 0 && offset / 16 < Routines().size())
      function = Routines()[offset / 16];
  }
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard<std::mutex> g(g_byIdMu);
    auto it = ThreadsById().find(tid);
    if (it != ThreadsById().end()) thread = it->second.lock();
  }
  // Returns false when the address is unknown, the id is unregistered or its thread object is
  // gone, or the thread has finished.
  if (!function || !thread) return false;
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    if (thread->finished) return false;
    thread->apcs.emplace_back([function, context, arg1, arg2] { function(context, arg1, arg2); });
  }
  NotifyWaiters();
  return true;
}

}  // namespace ostrel
