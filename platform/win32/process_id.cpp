/*
 * Caches getpid() in an atomic. A pthread_atfork child handler clears the cache, so a forked child
 * reads its own id, not its parent's.
 */
#include "ostrel/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace ostrel {
namespace {
std::atomic<int> g_processId{0};
void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }
}  // namespace

int ProcessId() {
  // The handler is registered once, on the first call, before any id is cached.
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetProcessId);
  (void)registered;
  int pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace ostrel
