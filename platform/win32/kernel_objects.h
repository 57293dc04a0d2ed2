// Internal: the kernel objects behind Win32 handles, and the one lock and
// condition variable on which every in-process wait sleeps.
#pragma once

#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>

#include "ostrel/win32_types.h"

namespace ostrel::detail {

// Guards the signal state of every in-process object; notified whenever any
// object may have become signalled, an APC was queued or a thread ended.
std::mutex& ObjectLock();
std::condition_variable& ObjectCv();
void NotifyWaiters();
// For a state that changed outside ObjectLock() (a shared object's): takes
// the lock once first, so that a waiter that has just found the old state is
// already asleep and hears the notification.
void NotifyWaitersOfOutsideChange();

enum class ObjectType { Event, Mutex, Semaphore, Thread, Process, Device, File, Other };

class KernelObject {
 public:
  explicit KernelObject(ObjectType type) : type_(type) {}
  virtual ~KernelObject() = default;
  ObjectType Type() const { return type_; }

  // Called with ObjectLock() held. `tid` is the waiting thread.
  virtual bool IsSignaled(DWORD tid) { return false; }
  // Takes what the satisfied wait consumes (auto-reset, ownership, a count).
  // Returns false if another waiter or process got there first. Sets
  // *abandoned when a mutex whose owner died is granted.
  virtual bool TryAcquire(DWORD tid, bool* abandoned) { return IsSignaled(tid); }
  // True when the state lives in another process's reach.
  virtual bool IsShared() const { return false; }
  // Called before a thread blocks on the object (outside ObjectLock()): a
  // shared object makes sure that a change made by another process wakes
  // this process's waiters.
  virtual void PrepareToBlock() {}
  virtual std::string Name() const { return {}; }

 private:
  ObjectType type_;
};

using ObjectPtr = std::shared_ptr<KernelObject>;

HANDLE InsertHandle(ObjectPtr object);
// Null (and ERROR_INVALID_HANDLE set) for an unknown handle. Resolves the
// pseudo-handles of the current thread and process.
ObjectPtr LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, ObjectType type) {
  ObjectPtr object = LookupHandle(handle);
  if (!object || object->Type() != type) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// The current thread's object (created on first use for threads the layer
// did not start, such as main).
ObjectPtr CurrentThreadObject();
// Runs the calling thread's queued APCs; returns true if any ran.
bool RunQueuedApcs();
bool HasQueuedApcs();
// Called when a mutex is granted to or released by the current thread.
void NoteMutexOwned(const ObjectPtr& mutex, bool owned);

// Named objects shared with other processes (named_objects.cpp).
// Returns null with *error set on failure; *existed tells whether it was there.
ObjectPtr CreateSharedObject(ObjectType type, const std::string& name, bool manualReset, bool initialState,
                             bool create, bool* existed, DWORD* error);

}  // namespace ostrel::detail
