// WaitForSingleObject, WaitForMultipleObjects, Sleep and their alertable
// forms. Every time-out runs on ostrel::Clock.
#include <vector>

#include "kernel_objects.h"
#include "ostrel/clock.h"
#include "ostrel/win32_sync.h"

using namespace ostrel::detail;

// All four wait calls end here. Every handle is resolved first, and one unknown handle fails the
// call before any waiting. The clock then re-evaluates trySatisfy under ObjectLock on each wake of
// ObjectCv until it returns true or the deadline passes.
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<ObjectPtr> objects;
  for (DWORD i = 0; i < count; ++i) {
    ObjectPtr object = LookupHandle(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  ostrel::Clock& clock = ostrel::Clock::Instance();
  // INFINITE maps to kForever. Any other time-out becomes an absolute time on the shared clock, so
  // advancing a virtual clock can expire it.
  const uint64_t deadline = milliseconds == INFINITE ? ostrel::Clock::kForever : clock.NowMs() + milliseconds;
  const DWORD tid = GetCurrentThreadId();
  DWORD result = WAIT_TIMEOUT;
  bool apcDue = false;

  // Runs with ObjectLock held. For an alertable wait, queued APCs win over signaled objects.
  auto trySatisfy = [&]() -> bool {
    if (alertable && HasQueuedApcs()) {
      apcDue = true;
      return true;
    }
    // Acquires only after every object is signaled, so no object is taken from a set that cannot
    // complete. One abandoned object makes the whole result WAIT_ABANDONED_0.
    if (waitAll) {
      for (auto& o : objects)
        if (!o->IsSignaled(tid)) return false;
      bool abandoned = false;
      for (auto& o : objects) o->TryAcquire(tid, &abandoned);
      result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      return true;
    }
    // The lowest-indexed object that is signaled and acquired wins; for the third handle the
    // result is WAIT_OBJECT_0 + 2.
    for (DWORD i = 0; i < count; ++i) {
      bool abandoned = false;
      if (objects[i]->IsSignaled(tid) && objects[i]->TryAcquire(tid, &abandoned)) {
        result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    }
    return false;
  };

  // A zero time-out is a single poll, so no object is prepared to block.
  if (milliseconds != 0)
    for (auto& o : objects) o->PrepareToBlock();
  {
    std::unique_lock<std::mutex> lock(ObjectLock());
    clock.WaitUntil(lock, ObjectCv(), deadline, trySatisfy);
  }
  // APCs run only after the lock scope has closed.
  if (apcDue) {
    RunQueuedApcs();
    return WAIT_IO_COMPLETION;
  }
  if (result != WAIT_TIMEOUT) {
    for (DWORD i = 0; i < count; ++i) {
      // With at most 64 handles, the low six bits give the index for both WAIT_OBJECT_0 and
      // WAIT_ABANDONED_0 results; 0x82 & 0x3F is 2.
      bool granted = waitAll || i == (result & 0x3F);
      if (granted && objects[i]->Type() == ObjectType::Mutex) NoteMutexOwned(objects[i], true);
    }
  }
  return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

// Not alertable, so it goes straight to the clock and never checks APCs.
void Sleep(DWORD milliseconds) {
  ostrel::Clock::Instance().SleepMs(milliseconds == INFINITE ? ostrel::Clock::kForever : milliseconds);
}

// Returns 0 on time-out, or WAIT_IO_COMPLETION after running the queued APCs.
DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  ostrel::Clock& clock = ostrel::Clock::Instance();
  const uint64_t deadline = milliseconds == INFINITE ? ostrel::Clock::kForever : clock.NowMs() + milliseconds;
  bool apcDue;
  {
    std::unique_lock<std::mutex> lock(ObjectLock());
    apcDue = clock.WaitUntil(lock, ObjectCv(), deadline, [] { return HasQueuedApcs(); });
  }
  if (apcDue) {
    RunQueuedApcs();
    return WAIT_IO_COMPLETION;
  }
  return 0;
}
