// The session's worker threads. One thread at a time receives requests from
// the kernel and serves each itself, so a program that asks one thing after
// another (a walk: a listing, then the next folder's) is served by a thread
// that stays awake, not by each idle thread in turn. A request that may wait
// for something another request brings about (the kernel dropping pages
// that a read holds, a store ahead that waits for such a read) first hands
// the receiving to another worker (`MayWait`), started when none is idle;
// any other request does so once it is about to block in a wait of the
// platform (the clock's blocking hook: a lock another thread holds, the
// drive, the close queue's throttle), and not before, so a change that runs
// through (tar's create, write, set times and close of each file) wakes no
// other thread: no wait holds the only thread that could serve what it
// waits for. No more than `maxThreads` workers are started; while all of
// them wait, requests wait in the kernel as they would for a full pool.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct fuse_session;

namespace ostrel::fuse {

class CWorkerLoop {
 public:
  // `wake`: a file descriptor that turns readable once the session was
  // told to exit (fuse_session_exit), so that the worker waiting for the
  // kernel's next request ends then, not when something next touches the
  // mount; -1 for none.
  CWorkerLoop(fuse_session* session, unsigned maxThreads, int wake = -1);
  ~CWorkerLoop();

  // Serves on the calling thread and the workers it starts until the
  // session ends (unmounted, or exited and then asked once more); 0 or a
  // negative errno, as fuse_session_loop_mt returns.
  int Run();

  // The calling thread's request may wait on another request: when this
  // thread is the one receiving, another worker receives from now on.
  // Nothing on any other thread (a worker that handed off already, the
  // session's own threads).
  static void MayWait();

  // Workers started so far (the calling thread of Run among them).
  unsigned Threads() const;

 private:
  void Work();
  void HandOff();  // the receiving thread's MayWait
  // Waits until the kernel has a request or the session is to end: TRUE
  // for a request.
  bool AwaitRequest() const;

  fuse_session* session_;
  const unsigned maxThreads_;
  const int wake_;
  // Guards every member below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool receiving_ = false;  // a worker receives (or serves what it received)
  bool ending_ = false;
  int error_ = 0;
  unsigned idle_ = 0;       // workers waiting to receive
  unsigned started_ = 1;    // Run's own thread and those below
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::fuse
