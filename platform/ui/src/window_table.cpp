// The table of windows of this process.
#include <algorithm>
#include <atomic>
#include <map>

#include "ostrel/ui/cwnd.h"
#include "ui_core.h"

namespace ostrel::ui {
namespace {

std::map<HWND, std::unique_ptr<WindowRecord>>& Table() {
  // The table is allocated on the heap and never deleted, so it stays usable during static
  // destruction at exit.
  static auto* table = new std::map<HWND, std::unique_ptr<WindowRecord>>();
  return *table;
}

// Handles start at 0x10000 and step by 4, so the first window gets 0x10000 and the second 0x10004.
// No handle is handed out twice.
std::atomic<uintptr_t> g_nextHandle{0x10000};

}  // namespace

std::recursive_mutex& WindowLock() {
  // Like the table, the lock is never destroyed. Being recursive, it lets callers that already
  // hold it call FindRecord and the other functions here.
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

WindowRecord* FindRecord(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  auto it = Table().find(hwnd);
  // A record marked destroyed counts as absent, though it stays in the table until RemoveRecord.
  return it == Table().end() || it->second->destroyed ? nullptr : it->second.get();
}

HWND NewWindowHandle() { return reinterpret_cast<HWND>(g_nextHandle.fetch_add(4)); }

WindowRecord* AddRecord(std::unique_ptr<WindowRecord> record) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* raw = record.get();
  // A record with the same handle replaces the one already there.
  Table()[record->hwnd] = std::move(record);
  return raw;
}

void RemoveRecord(HWND hwnd) {
  std::unique_ptr<WindowRecord> gone;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    auto it = Table().find(hwnd);
    if (it == Table().end()) return;
    gone = std::move(it->second);
    Table().erase(it);
    // The parent is looked up after the erase. A missing or destroyed parent's list is left as it
    // is.
    if (WindowRecord* parent = FindRecord(gone->parent)) {
      auto& c = parent->children;
      c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
    }
  }
  // The record's own wrapper object goes with it, outside the lock.
}

std::vector<HWND> TopLevelWindows() {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  std::vector<HWND> out;
  for (auto& [hwnd, rec] : Table())
    if (!rec->destroyed && !(rec->style & WS_CHILD)) out.push_back(hwnd);
  return out;
}

HWND TopLevelOf(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  // The climb goes up while the style has WS_CHILD and stops at the last live ancestor. Null comes
  // back only for an unknown or destroyed handle.
  while (rec && (rec->style & WS_CHILD)) {
    WindowRecord* parent = FindRecord(rec->parent);
    if (!parent) break;
    rec = parent;
  }
  return rec ? rec->hwnd : nullptr;
}

// Called when a thread with windows ends: its windows go without messages,
// as their objects are gone with the thread's stack.
void DropWindowsOfQueue(MessageQueue* queue) {
  std::vector<std::unique_ptr<WindowRecord>> gone;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    for (auto it = Table().begin(); it != Table().end();) {
      // Records match by the queue they were created on. They are moved out so that they are freed
      // after the lock is released, when gone goes out of scope.
      if (it->second->queue.get() == queue) {
        gone.push_back(std::move(it->second));
        it = Table().erase(it);
      } else {
        ++it;
      }
    }
  }
  // StopListening runs outside the lock. These windows get no WM_DESTROY and their timers are not
  // removed.
  for (auto& rec : gone) StopListening(rec->hwnd);
}

}  // namespace ostrel::ui
