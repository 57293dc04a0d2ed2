// Events, mutexes and semaphores of one process, and their creation by name
// (named ones are shared between processes: named_objects.cpp).
#include <cstring>
#include <functional>
#include <vector>

#include "kernel_objects.h"
#include "ostrel/win32_remote.h"
#include "ostrel/win32_sync.h"

namespace ostrel::detail {
namespace {

// Private event. When manual is false, a successful TryAcquire clears the signal, so each set lets
// only one acquire through. When manual is true, it stays set until Set(false).
class Event : public KernelObject {
 public:
  Event(bool manual, bool initial) : KernelObject(ObjectType::Event), manual_(manual), signaled_(initial) {}
  bool IsSignaled(DWORD) override { return signaled_; }
  bool TryAcquire(DWORD, bool*) override {
    if (!signaled_) return false;
    if (!manual_) signaled_ = false;
    return true;
  }
  void Set(bool on) { signaled_ = on; }
  bool Manual() const { return manual_; }
  // Kernels elsewhere that wait on this event (guarded by ObjectLock()).
  std::vector<std::function<void()>> sharedWith;

 private:
  bool manual_;
  bool signaled_;
};

// Recursive private mutex. count_ is the depth of the owner's holds, and owner_ is the owner's
// thread id, 0 when free.
class Mutex : public KernelObject {
 public:
  Mutex() : KernelObject(ObjectType::Mutex) {}
  // Signaled for a thread when the mutex is free or that thread already holds it, which is what
  // lets the owner acquire it again.
  bool IsSignaled(DWORD tid) override { return count_ == 0 || owner_ == tid; }
  bool TryAcquire(DWORD tid, bool* abandoned) override {
    if (!IsSignaled(tid)) return false;
    // The abandoned flag is reported once, to the next acquirer, and is then cleared whether or
    // not that caller passed a place to report it.
    if (abandoned && abandoned_) *abandoned = true;
    abandoned_ = false;
    owner_ = tid;
    ++count_;
    return true;
  }
  // Returns false when the caller does not own it.
  bool Release(DWORD tid) {
    if (count_ == 0 || owner_ != tid) return false;
    // Ownership ends only with the last hold. For example, two acquires need two releases, and a
    // third release returns false.
    if (--count_ == 0) owner_ = 0;
    return true;
  }
  // For a thread that ended: it drops every hold at once, whatever the depth, and marks the mutex
  // so the next TryAcquire reports abandonment. It does nothing when tid is not the owner.
  void Abandon(DWORD tid) {
    if (count_ && owner_ == tid) {
      count_ = 0;
      owner_ = 0;
      abandoned_ = true;
    }
  }

 private:
  DWORD owner_ = 0;
  DWORD count_ = 0;
  bool abandoned_ = false;
};

class Semaphore : public KernelObject {
 public:
  Semaphore(LONG initial, LONG maximum) : KernelObject(ObjectType::Semaphore), count_(initial), max_(maximum) {}
  bool IsSignaled(DWORD) override { return count_ > 0; }
  bool TryAcquire(DWORD, bool*) override {
    if (count_ <= 0) return false;
    --count_;
    return true;
  }
  // Fails without changing anything when n is not positive or the count would pass the maximum,
  // and previous is written only on success. For example, with count 0 and max 2, Release(2) gives
  // previous 0 and count 2, then Release(1) fails because 3 > 2.
  bool Release(LONG n, LONG* previous) {
    if (n <= 0 || count_ + n > max_) return false;
    if (previous) *previous = count_;
    count_ += n;
    return true;
  }

 private:
  LONG count_;
  LONG max_;
};

// Checks a kernel object name the way the object manager does.
bool ValidObjectName(const char* name, DWORD* error) {
  size_t length = std::strlen(name);
  // A name of MAX_PATH characters or more is refused, so the longest accepted is MAX_PATH - 1.
  if (length >= MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  const char* rest = name;
  if (!std::strncmp(name, "Global\\", 7)) rest += 7;
  else if (!std::strncmp(name, "Local\\", 6)) rest += 6;
  if (std::strchr(rest, '\\')) {
    *error = ERROR_BAD_PATHNAME;
    return false;
  }
  return true;
}

// Shared by the create and open calls for events and mutexes. create selects creating, or joining
// an existing object, over opening only, and manual and initial matter only when an event is made.
// The last error is set on every path: ERROR_SUCCESS, ERROR_ALREADY_EXISTS or the failure code.
HANDLE CreateOrOpen(ObjectType type, LPCSTR name, bool manual, bool initial, bool create) {
  // Unnamed objects are private to this process, and opening one with no name is an invalid
  // parameter. Any type other than Event gets a mutex here, since only event and mutex calls reach
  // this function.
  if (!name || !*name) {
    if (!create) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    if (type == ObjectType::Event) return InsertHandle(std::make_shared<Event>(manual, initial));
    return InsertHandle(std::make_shared<Mutex>());
  }
  DWORD error = 0;
  if (!ValidObjectName(name, &error)) {
    SetLastError(error);
    return nullptr;
  }
  bool existed = false;
  // CreateSharedObject reports through existed whether the name was already in use, and through
  // error why it failed.
  ObjectPtr object = CreateSharedObject(type, name, manual, initial, create, &existed, &error);
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE handle = InsertHandle(object);
  // ERROR_ALREADY_EXISTS is set only on a create that joined an existing object. A successful open
  // reports ERROR_SUCCESS.
  SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

// For a thread that ended, abandons the private mutexes in owned that tid still holds; shared
// mutexes are skipped here. Waiters are then notified so one of them can take an abandoned mutex.
void AbandonMutexesOf(DWORD tid, const std::vector<ObjectPtr>& owned) {
  std::lock_guard<std::mutex> g(ObjectLock());
  for (auto& m : owned)
    if (m->Type() == ObjectType::Mutex && !m->IsShared()) static_cast<Mutex&>(*m).Abandon(tid);
  NotifyWaiters();
}

bool ReleaseOwnedMutex(const ObjectPtr& mutex, DWORD tid) {
  std::lock_guard<std::mutex> g(ObjectLock());
  // The caller must pass a private mutex, since the cast does not check the type.
  return static_cast<Mutex&>(*mutex).Release(tid);
}

}  // namespace ostrel::detail

using namespace ostrel::detail;

namespace ostrel::detail {
// Shared-object entry points (named_objects.cpp).
bool SharedSetEvent(const ObjectPtr& event, bool on);
int SharedReleaseMutex(const ObjectPtr& mutex, DWORD tid);  // 1 released, 0 not owner, 2 still owned
}  // namespace ostrel::detail

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return CreateOrOpen(ObjectType::Event, name, manualReset, initialState, true);
}
HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return CreateOrOpen(ObjectType::Event, name, false, false, false); }

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  HANDLE handle = CreateOrOpen(ObjectType::Mutex, name, false, false, true);
  // The mutex is taken by a zero-timeout wait. The create's last error is saved around it so that
  // ERROR_ALREADY_EXISTS still reaches the caller.
  if (handle && initialOwner) {
    DWORD error = GetLastError();
    WaitForSingleObject(handle, 0);
    SetLastError(error);
  }
  return handle;
}
HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return CreateOrOpen(ObjectType::Mutex, name, false, false, false); }

static BOOL ChangeEvent(HANDLE handle, bool on) {
  auto object = LookupHandle(handle);
  if (!object || object->Type() != ObjectType::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->IsShared()) return SharedSetEvent(object, on) ? TRUE : FALSE;
  // The kernel callbacks are copied under the lock and called after it is released, so none of
  // them runs while ObjectLock is held. They are called only on a set, not on a reset.
  std::vector<std::function<void()>> kernels;
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    auto& event = static_cast<Event&>(*object);
    event.Set(on);
    if (on) kernels = event.sharedWith;
  }
  NotifyWaiters();
  for (auto& tell : kernels) tell();
  return TRUE;
}

// Registers onSet to run on every later set of a private event, and reports the event's reset mode
// through manualReset, which must not be null. Shared events and other handles return false.
bool ostrel::ShareEventWithKernel(HANDLE handle, std::function<void()> onSet, bool* manualReset) {
  auto object = LookupHandle(handle);
  if (!object || object->Type() != ObjectType::Event || object->IsShared()) return false;
  std::lock_guard<std::mutex> g(ObjectLock());
  auto& event = static_cast<Event&>(*object);
  event.sharedWith.push_back(std::move(onSet));
  *manualReset = event.Manual();
  return true;
}

BOOL SetEvent(HANDLE event) { return ChangeEvent(event, true); }
BOOL ResetEvent(HANDLE event) { return ChangeEvent(event, false); }

BOOL ReleaseMutex(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object || object->Type() != ObjectType::Mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD tid = GetCurrentThreadId();
  bool released;
  bool fully;
  // Both branches yield released, meaning the caller owned the mutex, and fully, meaning no hold
  // is left.
  if (object->IsShared()) {
    int r = SharedReleaseMutex(object, tid);
    released = r != 0;
    fully = r == 1;
  } else {
    released = ReleaseOwnedMutex(object, tid);
    std::lock_guard<std::mutex> g(ObjectLock());
    // IsSignaled(0) asks whether the mutex is free after this release, which is false while
    // recursive holds remain.
    fully = released && object->IsSignaled(0);
  }
  if (!released) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only a full release takes the mutex off this thread's owned list, the list Finish uses to
  // abandon what a dying thread held.
  if (fully) NoteMutexOwned(object, false);
  NotifyWaiters();
  return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
  // The counts must meet 0 <= initial <= maximum with a positive maximum. For example, (1, 2) is
  // accepted, while (3, 2) and (0, 0) are not.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount || (name && *name)) {
    // Named semaphores are not used by the suite.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<Semaphore>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, PLONG previousCount) {
  auto semaphore = LookupAs<Semaphore>(handle, ObjectType::Semaphore);
  if (!semaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> g(ObjectLock());
    ok = semaphore->Release(releaseCount, previousCount);
  }
  // Any failed Release, including one with a non-positive count, reports ERROR_TOO_MANY_POSTS.
  if (!ok) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  NotifyWaiters();
  return TRUE;
}
