// One message queue per interface thread: posted and sent messages, calls
// run on the owner thread, WM_QUIT and timers on ostrel::Clock.
#include <algorithm>
#include <map>

#include "ostrel/clock.h"
#include "ostrel/ui/cwnd.h"
#include "ui_core.h"

namespace ostrel::ui {

// QueueHolder calls this when a thread ends, to drop the windows of the thread's queue.
void DropWindowsOfQueue(MessageQueue* queue);

namespace {

// g_queuesMu guards the thread-id-to-queue map. The map is allocated once and never deleted.
std::mutex g_queuesMu;
std::map<DWORD, std::shared_ptr<MessageQueue>>& Queues() {
  static auto* queues = new std::map<DWORD, std::shared_ptr<MessageQueue>>();
  return *queues;
}

// A null slot belongs to a posted item that nobody waits for. A non-null slot gets its result and
// done under the slot's mutex, which releases its waiter.
void Complete(const std::shared_ptr<SendSlot>& slot, LRESULT result) {
  if (!slot) return;
  std::lock_guard<std::mutex> g(slot->mu);
  slot->result = result;
  slot->done = true;
  slot->cv.notify_all();
}

// Ends the queue with its thread: pending senders are released with 0.
struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  // Runs when the owning thread exits, because t_queue is thread_local. The queue is removed from
  // the registry first, then marked dead under its mutex. After that, Push completes new sent
  // items with 0 instead of enqueuing them. Senders still pending get 0, while posted items and
  // timers are discarded.
  ~QueueHolder() {
    if (!queue) return;
    {
      std::lock_guard<std::mutex> g(g_queuesMu);
      Queues().erase(queue->threadId);
    }
    std::deque<QueuedItem> left;
    {
      std::lock_guard<std::mutex> g(queue->mu);
      queue->dead = true;
      left.swap(queue->items);
      queue->timers.clear();
    }
    for (auto& item : left) Complete(item.slot, 0);
    DropWindowsOfQueue(queue.get());
  }
};
thread_local QueueHolder t_queue;
// The stack of messages being dispatched on this thread; nested Dispatch calls push onto it.
thread_local std::vector<MSG> t_messages;

// A task item runs its function; any other item is dispatched to its window. The result is handed
// to the sender's slot, if there is one.
void RunItem(QueuedItem& item) {
  LRESULT result = item.task ? item.task() : Dispatch(item.hwnd, item.message, item.wParam, item.lParam);
  Complete(item.slot, result);
}

LRESULT WaitForSlot(const std::shared_ptr<SendSlot>& slot) {
  // An interface thread keeps answering messages sent to it while it waits,
  // so two interface threads sending to each other cannot lock up.
  if (auto own = CurrentQueueIfAny()) {
    // Only sent items (those with a slot) are run here; posted items wait for the thread's own
    // loop. A new sent item notifies the queue's cv, not this slot's cv, so the wait is capped at
    // 2 ms and the loop polls.
    for (;;) {
      {
        std::lock_guard<std::mutex> g(slot->mu);
        if (slot->done) return slot->result;
      }
      QueuedItem sent;
      bool have = false;
      {
        std::unique_lock<std::mutex> l(own->mu);
        auto it = std::find_if(own->items.begin(), own->items.end(), [](const QueuedItem& i) { return i.slot != nullptr; });
        if (it != own->items.end()) {
          sent = std::move(*it);
          own->items.erase(it);
          have = true;
        }
      }
      if (have) {
        RunItem(sent);
        continue;
      }
      std::unique_lock<std::mutex> l(slot->mu);
      slot->cv.wait_for(l, std::chrono::milliseconds(2), [&] { return slot->done; });
    }
  }
  // A thread without a queue just blocks. The wait cannot hang on a queue that died, because dead
  // queues complete their slots with 0.
  std::unique_lock<std::mutex> l(slot->mu);
  slot->cv.wait(l, [&] { return slot->done; });
  return slot->result;
}

std::shared_ptr<MessageQueue> QueueOfWindow(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  WindowRecord* rec = FindRecord(hwnd);
  return rec ? rec->queue : nullptr;
}

}  // namespace

// On a dead queue the item is not stored, and any sender is released at once with 0. wakeSerial is
// bumped so a waiting loop and QueueIdle both see that something arrived.
void MessageQueue::Push(QueuedItem item) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (dead) {
      Complete(item.slot, 0);
      return;
    }
    items.push_back(std::move(item));
    ++wakeSerial;
  }
  cv.notify_all();
  CurrentBackend().Wake(*this);
}

// Makes a waiting loop recheck its conditions, for example after a box is answered or a timer is
// added.
void MessageQueue::Wake() {
  {
    std::lock_guard<std::mutex> g(mu);
    ++wakeSerial;
  }
  cv.notify_all();
  CurrentBackend().Wake(*this);
}

// The Locked suffix means the caller already holds mu.
bool MessageQueue::TimerDueLocked(uint64_t now) const {
  for (auto& t : timers)
    if (t.dueMs <= now) return true;
  return false;
}

// Returns Clock::kForever when there are no timers, so a wait has no deadline.
uint64_t MessageQueue::NextTimerDueLocked() const {
  uint64_t due = Clock::kForever;
  for (auto& t : timers) due = std::min(due, t.dueMs);
  return due;
}

// Creates and registers the queue on the thread's first call. From then on CurrentQueueIfAny
// reports it, and boxes and sends on this thread run a nested loop instead of blocking.
std::shared_ptr<MessageQueue> CurrentQueue() {
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    std::lock_guard<std::mutex> g(g_queuesMu);
    Queues()[t_queue.queue->threadId] = t_queue.queue;
  }
  return t_queue.queue;
}

std::shared_ptr<MessageQueue> CurrentQueueIfAny() { return t_queue.queue; }

std::vector<std::shared_ptr<MessageQueue>> AllQueues() {
  std::lock_guard<std::mutex> g(g_queuesMu);
  std::vector<std::shared_ptr<MessageQueue>> out;
  for (auto& [id, q] : Queues()) out.push_back(q);
  return out;
}

// The innermost message being dispatched on this thread, or nullptr when none is.
const MSG* CurrentMessage() { return t_messages.empty() ? nullptr : &t_messages.back(); }

bool QueueIdle(MessageQueue& q) {
  std::lock_guard<std::mutex> g(q.mu);
  if (q.dead) return true;
  // An interface thread outside any message loop is busy running code.
  if (q.loopDepth == 0 || !q.items.empty() || q.quitPending) return false;
  // Idle means the thread is inside a loop and has started waiting, with no Wake since the wait
  // began and no timer due. A dead queue always counts as idle.
  return q.waiting && q.wakeSerial == q.waitSerial && !q.TimerDueLocked(Clock::Instance().NowMs());
}

// Does one step, in this order: the oldest sent item, else the oldest posted item, else a pending
// quit, else the earliest timer that is due. Returns true if it ran something. Returns false when
// exit holds, on a quit, or when nothing was ready and wait is false.
bool PumpOne(bool wait, const std::function<bool()>& exit, bool* quit, bool keepQuit) {
  auto q = CurrentQueue();
  std::unique_lock<std::mutex> l(q->mu);
  for (;;) {
    // exit runs while q->mu is held, so it must not lock that mutex itself.
    if (exit && exit()) return false;
    auto it = std::find_if(q->items.begin(), q->items.end(), [](const QueuedItem& i) { return i.slot != nullptr; });
    if (it == q->items.end() && !q->items.empty()) it = q->items.begin();
    if (it != q->items.end()) {
      QueuedItem item = std::move(*it);
      q->items.erase(it);
      l.unlock();
      RunItem(item);
      return true;
    }
    // With keepQuit, quitPending stays set. RunNestedLoop passes true, so a WM_QUIT that ends a
    // box's inner loop also ends every enclosing loop.
    if (q->quitPending) {
      if (quit) *quit = true;
      if (!keepQuit) q->quitPending = false;
      return false;
    }
    uint64_t now = Clock::Instance().NowMs();
    if (q->TimerDueLocked(now)) {
      auto due = std::min_element(q->timers.begin(), q->timers.end(),
                                  [](const TimerEntry& a, const TimerEntry& b) { return a.dueMs < b.dueMs; });
      // The next due time counts from now, not from the old due time, so missed periods are not
      // made up. A period of 0 is treated as 1 ms.
      due->dueMs = now + std::max<UINT>(due->periodMs, 1);
      TimerEntry fire = *due;
      l.unlock();
      if (fire.proc)
        fire.proc(fire.hwnd, WM_TIMER, fire.id, static_cast<DWORD>(now));
      else
        Dispatch(fire.hwnd, WM_TIMER, fire.id, 0);
      return true;
    }
    if (!wait) return false;
    // waitSerial records the wake count at the start of the wait. QueueIdle compares it with
    // wakeSerial to tell whether anything has happened since.
    q->waiting = true;
    q->waitSerial = q->wakeSerial;
    const uint64_t serial = q->wakeSerial;
    // Wakes on a new item, a quit, any Wake, or a timer falling due. The deadline passed in is the
    // next timer's due time.
    CurrentBackend().Wait(*q, l, q->NextTimerDueLocked(), [&] {
      return !q->items.empty() || q->quitPending || q->wakeSerial != serial ||
             q->TimerDueLocked(Clock::Instance().NowMs());
    });
    q->waiting = false;
  }
}

// Returns true when exit became true, and false when the loop ended through WM_QUIT. loopDepth
// tells QueueIdle that the thread is inside a loop.
bool RunNestedLoop(const std::function<bool()>& exit) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> g(q->mu);
    ++q->loopDepth;
  }
  bool quit = false;
  for (;;) {
    bool ran = PumpOne(true, exit, &quit, true);
    if (!ran) break;
  }
  {
    std::lock_guard<std::mutex> g(q->mu);
    --q->loopDepth;
  }
  return !quit;
}

// A handle with no record gives 0. The window lock is released before the handler runs, and the
// message stays on t_messages for the length of the call.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec) return 0;
    wnd = rec->wnd;
  }
  t_messages.push_back(MSG{hwnd, message, wParam, lParam, 0, {0, 0}});
  LRESULT r = wnd ? wnd->WindowProc(message, wParam, lParam) : DefaultProc(hwnd, message, wParam, lParam);
  t_messages.pop_back();
  return r;
}

// On the owning thread the message is dispatched directly, without going through the queue. An
// unknown window sets ERROR_INVALID_WINDOW_HANDLE and returns 0.
LRESULT SendToWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto q = QueueOfWindow(hwnd);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (q->threadId == GetCurrentThreadId()) return Dispatch(hwnd, message, wParam, lParam);
  auto slot = std::make_shared<SendSlot>();
  QueuedItem item;
  item.hwnd = hwnd;
  item.message = message;
  item.wParam = wParam;
  item.lParam = lParam;
  item.slot = slot;
  q->Push(std::move(item));
  return WaitForSlot(slot);
}

// The queued item holds record, which keeps it alive until the item has been handled.
BOOL PostToWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                  std::shared_ptr<std::vector<uint8_t>> record) {
  auto q = QueueOfWindow(hwnd);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  QueuedItem item;
  item.hwnd = hwnd;
  item.message = message;
  item.wParam = wParam;
  item.lParam = lParam;
  item.record = std::move(record);
  q->Push(std::move(item));
  return TRUE;
}

// Works like SendToWindow, but runs fn on the owner thread. For an unknown window it returns 0
// without running fn.
LRESULT CallOnOwner(HWND hwnd, std::function<LRESULT()> fn) {
  auto q = QueueOfWindow(hwnd);
  if (!q) return 0;
  if (q->threadId == GetCurrentThreadId()) return fn();
  auto slot = std::make_shared<SendSlot>();
  QueuedItem item;
  item.hwnd = hwnd;
  item.task = std::move(fn);
  item.slot = slot;
  q->Push(std::move(item));
  return WaitForSlot(slot);
}

// Does not wait: the result fn returns is thrown away.
bool PostTaskToOwner(HWND hwnd, std::function<LRESULT()> fn) {
  auto q = QueueOfWindow(hwnd);
  if (!q) return false;
  QueuedItem item;
  item.hwnd = hwnd;
  item.task = std::move(fn);
  q->Push(std::move(item));
  return true;
}

// A null hwnd puts the timer on the calling thread's queue, creating the queue if needed. Setting
// the same (hwnd, id) again replaces the entry and restarts its countdown.
bool AddTimer(HWND hwnd, UINT_PTR id, UINT periodMs, TIMERPROC proc) {
  auto q = hwnd ? QueueOfWindow(hwnd) : CurrentQueue();
  if (!q) return false;
  {
    std::lock_guard<std::mutex> g(q->mu);
    TimerEntry entry{hwnd, id, periodMs, Clock::Instance().NowMs() + std::max<UINT>(periodMs, 1), proc};
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
    if (it != q->timers.end())
      *it = entry;
    else
      q->timers.push_back(entry);
  }
  // Wakes a waiting loop so it recomputes its deadline to take in the new timer.
  q->Wake();
  return true;
}

// With a null hwnd this only looks at an existing queue; unlike AddTimer, it never creates one.
bool RemoveTimer(HWND hwnd, UINT_PTR id) {
  auto q = hwnd ? QueueOfWindow(hwnd) : CurrentQueueIfAny();
  if (!q) return false;
  std::lock_guard<std::mutex> g(q->mu);
  auto it = std::find_if(q->timers.begin(), q->timers.end(),
                         [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q->timers.end()) return false;
  q->timers.erase(it);
  return true;
}

// Removes every timer of hwnd, whatever its id.
void RemoveTimersOf(HWND hwnd) {
  auto q = QueueOfWindow(hwnd);
  if (!q) return;
  std::lock_guard<std::mutex> g(q->mu);
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(), [&](const TimerEntry& t) { return t.hwnd == hwnd; }),
                  q->timers.end());
}

}  // namespace ostrel::ui
