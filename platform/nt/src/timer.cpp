// Timers on ostrel::Clock and DPCs run at DISPATCH_LEVEL on a DPC thread.
#include <map>
#include <thread>

#include "kernel_internal.h"

namespace {

// Each arming of a timer gets a token; the clock callback finds its timer
// only through a live token, so a cancelled or re-armed timer never fires a
// stale expiry (and its memory may be freed after KeCancelTimer).
struct TimerRegistry {
  std::map<uint64_t, PKTIMER> Armed;  // token -> timer; dispatcher lock
  // Tokens start at 1 and only grow, so a freed timer's token is never reused.
  uint64_t NextToken = 1;
};
TimerRegistry& Timers() {
  static auto* r = new TimerRegistry();
  return *r;
}

// Guarded by its own Mu, not the dispatcher lock. Queued and Done count DPCs ever queued and ever
// finished or removed, and Running is true while a routine runs outside the lock.
struct DpcQueue {
  std::mutex Mu;
  std::condition_variable Cv;
  LIST_ENTRY Unused;
  std::vector<PKDPC> Queue;
  uint64_t Queued = 0;
  uint64_t Done = 0;
  bool Running = false;
  bool Started = false;
};
DpcQueue& Dpcs() {
  static auto* q = new DpcQueue();
  return *q;
}

void DpcThread() {
  PsMarkCurrentThreadSystem(TRUE);
  DpcQueue& q = Dpcs();
  std::unique_lock<std::mutex> l(q.Mu);
  for (;;) {
    q.Cv.wait(l, [&] { return !q.Queue.empty(); });
    // DPCs run in FIFO order. Inserted is cleared before the routine runs, so a routine may queue
    // its own DPC again.
    PKDPC dpc = q.Queue.front();
    q.Queue.erase(q.Queue.begin());
    dpc->Inserted = FALSE;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    q.Running = true;
    l.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    routine(dpc, ctx, a1, a2);
    // A routine must return at DISPATCH_LEVEL; otherwise the bug check names the routine and the
    // IRQL.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(routine), KeGetCurrentIrql(), 0, 0);
    KeLowerIrql(old);
    l.lock();
    q.Running = false;
    q.Done++;
    q.Cv.notify_all();
  }
}

uint64_t DueMsFrom(LARGE_INTEGER due) {
  LARGE_INTEGER t = due;
  // A zero due time is converted as -1 instead of 0.
  if (t.QuadPart == 0) t.QuadPart = -1;
  return KiDeadlineFromTimeout(&t);
}

void TimerExpired(uint64_t token);

// The caller holds the dispatcher lock. Each arming gets a fresh token, kept both in the map and
// in Generation so DisarmLocked can find the entry; the clock callback captures only the token.
void ArmLocked(PKTIMER timer, uint64_t dueMs) {
  uint64_t token = Timers().NextToken++;
  Timers().Armed[token] = timer;
  timer->Generation = token;
  timer->Header.Inserted = 1;
  timer->Header.SignalState = 0;
  timer->DueTime.QuadPart = dueMs;
  timer->ClockTimerId = ostrel::Clock::Instance().AddTimer(dueMs, [token] { TimerExpired(token); });
}

// Returns whether the timer was armed. After the token is erased, a clock callback already under
// way finds nothing.
bool DisarmLocked(PKTIMER timer) {
  if (!timer->Header.Inserted) return false;
  Timers().Armed.erase(timer->Generation);
  ostrel::Clock::Instance().CancelTimer(timer->ClockTimerId);
  timer->Header.Inserted = 0;
  return true;
}

void TimerExpired(uint64_t token) {
  PKDPC dpc = nullptr;
  {
    std::lock_guard<std::mutex> g(KiDispatcherLock());
    auto it = Timers().Armed.find(token);
    // A stale token, from a timer cancelled or re-armed since, is ignored.
    if (it == Timers().Armed.end()) return;
    PKTIMER timer = it->second;
    Timers().Armed.erase(it);
    timer->Header.Inserted = 0;
    timer->Header.SignalState = 1;
    dpc = timer->Dpc;
    // A periodic timer is re-armed from the current time plus Period under a new token, not from
    // its old due time.
    if (timer->Period > 0) ArmLocked(timer, ostrel::Clock::Instance().NowMs() + static_cast<uint64_t>(timer->Period));
    // The DPC is queued while the dispatcher lock is held, so the lock order is the dispatcher
    // lock, then the DPC queue's mutex.
    if (dpc) KeInsertQueueDpc(dpc, nullptr, nullptr);
  }
  KiWakeAll();
}

}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->Inserted = FALSE;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2) {
  DpcQueue& q = Dpcs();
  std::lock_guard<std::mutex> g(q.Mu);
  // A DPC already queued is refused, and its arguments are not updated.
  if (dpc->Inserted) return FALSE;
  // The single DPC thread is started by the first insert and runs for the rest of the program.
  if (!q.Started) {
    q.Started = true;
    std::thread(DpcThread).detach();
  }
  dpc->Inserted = TRUE;
  dpc->SystemArgument1 = arg1;
  dpc->SystemArgument2 = arg2;
  q.Queue.push_back(dpc);
  q.Queued++;
  q.Cv.notify_all();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  DpcQueue& q = Dpcs();
  std::lock_guard<std::mutex> g(q.Mu);
  if (!dpc->Inserted) return FALSE;
  for (auto it = q.Queue.begin(); it != q.Queue.end(); ++it) {
    if (*it == dpc) {
      q.Queue.erase(it);
      // A removed DPC counts as done. For example, with Queued 3, Done 2 and the third DPC
      // removed, Done becomes 3 and a pending flush can finish.
      q.Done++;
      break;
    }
  }
  dpc->Inserted = FALSE;
  q.Cv.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  DpcQueue& q = Dpcs();
  std::unique_lock<std::mutex> l(q.Mu);
  // Waits only for DPCs queued before the call, until each has finished or been removed and
  // nothing is running; later inserts are not waited for.
  uint64_t target = q.Queued;
  // On the clock, so that a test sees this thread wait.
  ostrel::Clock::Instance().WaitUntil(l, q.Cv, ostrel::Clock::kForever,
                                      [&] { return q.Done >= target && !q.Running; });
}

bool KiDpcsIdle() {
  DpcQueue& q = Dpcs();
  std::lock_guard<std::mutex> g(q.Mu);
  return q.Queue.empty() && !q.Running;
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  // Zeroing leaves the timer unarmed and unsignaled, with no DPC and no period.
  std::memset(static_cast<void*>(timer), 0, sizeof(*timer));
  timer->Header.Type = type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  // The due time is converted before the lock is taken. Re-arming discards any earlier arming and
  // returns whether there was one; a period of 0 makes a one-shot timer.
  uint64_t dueMs = DueMsFrom(dueTime);
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  bool was = DisarmLocked(timer);
  timer->Dpc = dpc;
  timer->Period = periodMs;
  ArmLocked(timer, dueMs);
  return was ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  return DisarmLocked(timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  // The signal is set by expiry and cleared by each re-arm.
  return timer->Header.SignalState > 0;
}

bool KiTimersIdle() {
  uint64_t now = ostrel::Clock::Instance().NowMs();
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  for (auto& [token, timer] : Timers().Armed)
    if (timer->DueTime.QuadPart <= now) return false;
  return true;
}

// The earliest due time of an armed timer, or kForever.
uint64_t KiNextTimerDue() {
  std::lock_guard<std::mutex> g(KiDispatcherLock());
  uint64_t next = ostrel::Clock::kForever;
  for (auto& [token, timer] : Timers().Armed) next = std::min<uint64_t>(next, timer->DueTime.QuadPart);
  return next;
}
