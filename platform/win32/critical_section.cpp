// Critical sections: recursive locks of one process.
#include <mutex>

#include "ostrel/win32_sync.h"

namespace {
// Casts the section's opaque impl pointer back to its mutex, so it is valid only between
// InitializeCriticalSection and DeleteCriticalSection.
std::recursive_mutex* Impl(LPCRITICAL_SECTION section) {
  return static_cast<std::recursive_mutex*>(section->impl);
}
}  // namespace

// Each section owns one heap recursive_mutex, so a thread may enter again while inside; it must
// leave once for each entry.
void InitializeCriticalSection(LPCRITICAL_SECTION section) { section->impl = new std::recursive_mutex(); }
// The spin count is ignored and TRUE is returned.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}
void EnterCriticalSection(LPCRITICAL_SECTION section) { Impl(section)->lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return Impl(section)->try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(LPCRITICAL_SECTION section) { Impl(section)->unlock(); }
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete Impl(section);
  // Cleared so the section holds no dangling pointer; it must be initialized again before any use.
  section->impl = nullptr;
}
