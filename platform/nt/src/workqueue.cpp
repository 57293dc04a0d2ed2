// System work queues: bounded pools of system threads per queue type.
#include <deque>
#include <thread>

#include "kernel_internal.h"
#include "nt/ex.h"

namespace {

// One per queue type; Mu guards every field, and Cv wakes workers when an item arrives.
struct WorkQueue {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<PWORK_QUEUE_ITEM> Items;
  // Limit of the pool; threads up to it are started by ExQueueWorkItem, not here.
  ULONG Threads = 0;
  // Threads started so far; it never goes down, since workers never exit.
  ULONG Started = 0;
  // Items taken off the queue whose routine has not returned yet; counted so that idleness covers
  // running items as well as queued ones.
  ULONG Busy = 0;
  KPRIORITY Priority = 12;  // a new thread's; the thread keeps what its items leave
};

WorkQueue& Queue(WORK_QUEUE_TYPE type) {
  // Allocated once and never freed, so the pointer each detached worker holds stays valid for the
  // life of the process.
  static auto* queues = [] {
    auto* q = new WorkQueue[3];
    q[CriticalWorkQueue].Threads = 5;
    q[CriticalWorkQueue].Priority = 13;
    q[DelayedWorkQueue].Threads = 4;
    q[DelayedWorkQueue].Priority = 12;
    q[HyperCriticalWorkQueue].Threads = 1;
    q[HyperCriticalWorkQueue].Priority = 15;
    return q;
  }();
  // Delayed maps to slot 1, HyperCritical to slot 2, and any other value to slot 0, the critical
  // queue.
  return queues[type == DelayedWorkQueue ? 1 : type == HyperCriticalWorkQueue ? 2 : 0];
}

void Worker(WorkQueue* q) {
  PsMarkCurrentThreadSystem(TRUE);
  KeSetPriorityThread(KeGetCurrentThread(), q->Priority);
  std::unique_lock<std::mutex> l(q->Mu);
  for (;;) {
    q->Cv.wait(l, [&] { return !q->Items.empty(); });
    PWORK_QUEUE_ITEM item = q->Items.front();
    q->Items.pop_front();
    // Counted before the lock is dropped, so KiWorkQueuesIdle never sees an empty queue with the
    // item not yet counted as busy.
    q->Busy++;
    l.unlock();
    // Routine and parameter are read before the call, since the routine may reuse, requeue or free
    // the item.
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    item->List.Flink = nullptr;
    routine(parameter);
    // A routine must return at PASSIVE_LEVEL, outside any critical region and with LoHeldCount at
    // zero; otherwise the system bug-checks, naming the routine, the IRQL, the item and the
    // critical-region count.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || KiCriticalRegionCount() != 0 || LoHeldCount() != 0)
      KeBugCheckEx(WORKER_THREAD_RETURNED_AT_BAD_IRQL, reinterpret_cast<ULONG_PTR>(routine), KeGetCurrentIrql(),
                   reinterpret_cast<ULONG_PTR>(item), KiCriticalRegionCount());
    l.lock();
    q->Busy--;
  }
}

}  // namespace

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE type) {
  if (!item->WorkerRoutine) KeBugCheckEx(WORKER_INVALID, 1, reinterpret_cast<ULONG_PTR>(item), 0, 0);
  WorkQueue& q = Queue(type);
  std::lock_guard<std::mutex> g(q.Mu);
  // A linear scan of the waiting items; an item already taken by a worker is not found, so it may
  // be queued again while its routine runs.
  for (PWORK_QUEUE_ITEM queued : q.Items)  // the same item twice corrupts the queue
    if (queued == item) KeBugCheckEx(WORKER_INVALID, 2, reinterpret_cast<ULONG_PTR>(item), 0, 0);
  // Starts every missing thread of the pool at once, on the first item queued and after the limit
  // has been raised.
  while (q.Started < q.Threads) {
    q.Started++;
    std::thread(Worker, &q).detach();
  }
  q.Items.push_back(item);
  q.Cv.notify_one();
}

void ExSetWorkQueueThreads(WORK_QUEUE_TYPE type, ULONG threads) {
  WorkQueue& q = Queue(type);
  std::lock_guard<std::mutex> g(q.Mu);
  // Ignored unless it exceeds the threads already started; before the first item is queued that
  // count is 0, so any nonzero value is taken, including one below the default.
  if (threads > q.Started) q.Threads = threads;
}

ULONG ExWorkQueueThreads(WORK_QUEUE_TYPE type) {
  WorkQueue& q = Queue(type);
  std::lock_guard<std::mutex> g(q.Mu);
  return q.Threads;
}

bool KiWorkQueuesIdle() {
  for (auto type : {CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue}) {
    WorkQueue& q = Queue(type);
    std::lock_guard<std::mutex> g(q.Mu);
    // Each queue is locked on its own in turn, so the answer is a snapshot taken one queue at a
    // time.
    if (!q.Items.empty() || q.Busy) return false;
  }
  return true;
}
