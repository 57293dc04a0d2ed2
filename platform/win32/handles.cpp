// The process's handle table, the last-error value and handle operations.
#include <sys/syscall.h>
#include <unistd.h>

#include <unordered_map>

#include "kernel_objects.h"
#include "ostrel/devices.h"
#include "ostrel/process_id.h"
#include "ostrel/win32_sync.h"

namespace ostrel::detail {

namespace {
// One last-error value per thread, as on Windows; it starts at zero.
thread_local DWORD t_lastError = 0;

// Handles are multiples of 4 starting at 0x100, like Windows's.
std::mutex g_tableMu;
std::unordered_map<uintptr_t, ObjectPtr>& Table() {
  // Allocated once and never deleted, so the table is still valid during static destruction.
  static auto* table = new std::unordered_map<uintptr_t, ObjectPtr>();
  return *table;
}
// Only grows, so a closed handle's value is never handed out again: the first handle is 0x100, the
// next 0x104.
uintptr_t g_nextHandle = 0x100;

// Pseudo-handles that are never in the table: LookupHandle maps only kCurrentThread to an object,
// so CloseHandle on either fails with ERROR_INVALID_HANDLE.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}  // namespace

std::mutex& ObjectLock() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::condition_variable& ObjectCv() {
  static auto* cv = new std::condition_variable();
  return *cv;
}
void NotifyWaiters() { ObjectCv().notify_all(); }
void NotifyWaitersOfOutsideChange() {
  { std::lock_guard<std::mutex> g(ObjectLock()); }
  ObjectCv().notify_all();
}

HANDLE InsertHandle(ObjectPtr object) {
  std::lock_guard<std::mutex> g(g_tableMu);
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  Table().emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

ObjectPtr LookupHandle(HANDLE handle) {
  if (handle == kCurrentThread) return CurrentThreadObject();
  std::lock_guard<std::mutex> g(g_tableMu);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) {
    // Sets the last error only on a miss; a found handle leaves it unchanged.
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return it->second;
}

}  // namespace ostrel::detail

using namespace ostrel::detail;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  ObjectPtr doomed;  // destroyed outside the table lock
  {
    std::lock_guard<std::mutex> g(g_tableMu);
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == Table().end()) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    // Moved out so the object's destructor, which may close files or touch handles, runs after
    // g_tableMu is released.
    doomed = std::move(it->second);
    Table().erase(it);
  }
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD,
                     BOOL, DWORD options) {
  // Both processes must be the current-process pseudo-handle; access and inherit arguments are
  // ignored.
  if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || !target) {
    // Handles live in one process here; nothing can be carried to another.
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  ObjectPtr object = LookupHandle(source);
  // LookupHandle has already set ERROR_INVALID_HANDLE.
  if (!object) return FALSE;
  *target = InsertHandle(object);
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(ostrel::ProcessId()); }
// The kernel thread id from gettid, truncated to a DWORD.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

namespace ostrel {
std::string KernelObjectName(HANDLE handle) {
  ObjectPtr object = LookupHandle(handle);
  // Returns an empty name for an unknown handle, with the last error set by LookupHandle.
  return object ? object->Name() : std::string();
}
}  // namespace ostrel
