/*
 * Records a stop and ends the process: KeBugCheckEx builds a record, hands it to an observer if
 * one is set, prints it to stderr, then aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace {
std::atomic<PBUGCHECK_OBSERVER> g_observer{nullptr};
}

void KeSetBugCheckObserver(PBUGCHECK_OBSERVER observer) { g_observer = observer; }

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  BUGCHECK_RECORD r{code, {p1, p2, p3, p4}};
  // The observer is only called, not awaited for a decision: the abort below follows whatever it
  // does.
  if (auto obs = g_observer.load()) obs(r);
  std::fprintf(stderr, "*** STOP: 0x%08X (0x%llX,0x%llX,0x%llX,0x%llX)\n", code, static_cast<unsigned long long>(p1),
               static_cast<unsigned long long>(p2), static_cast<unsigned long long>(p3),
               static_cast<unsigned long long>(p4));
  std::fflush(stderr);
  std::abort();
}
