#define FUSE_USE_VERSION 314
#include "worker_loop.h"

#include "ostrel/clock.h"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

namespace ostrel::fuse {

namespace {

// The loop the calling thread works for, and whether it holds the receiving.
thread_local CWorkerLoop* t_loop = nullptr;
thread_local bool t_receiving = false;

}  // namespace

CWorkerLoop::CWorkerLoop(fuse_session* session, unsigned maxThreads, int wake)
    : session_(session), maxThreads_(maxThreads < 2 ? 2 : maxThreads), wake_(wake) {}

CWorkerLoop::~CWorkerLoop() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

unsigned CWorkerLoop::Threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

int CWorkerLoop::Run() {
  Work();
  std::vector<std::thread> threads;
  {
    // Every worker ends once it is done with its request; none is started
    // after the end.
    std::lock_guard<std::mutex> g(mu_);
    threads = std::move(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> g(mu_);
  return error_;
}

void CWorkerLoop::MayWait() {
  if (t_loop && t_receiving) t_loop->HandOff();
}

void CWorkerLoop::HandOff() {
  t_receiving = false;
  std::lock_guard<std::mutex> g(mu_);
  receiving_ = false;
  if (ending_) return;
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (started_ < maxThreads_) {
    started_++;
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "fuse-worker");
      Work();
    });
  }
  // Else every worker serves a request: the first to end one receives.
}

bool CWorkerLoop::AwaitRequest() const {
  if (wake_ < 0) return true;  // the read itself waits
  pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (fuse_session_exited(session_)) return false;
    int n = poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return true;  // the read says what is wrong
    if (n > 0 && fds[1].revents) return !fuse_session_exited(session_);
    if (n > 0) return true;  // a request, or the kernel let go (the read ends the loop)
  }
}

void CWorkerLoop::Work() {
  t_loop = this;
  // A request about to block in a wait of the platform hands the
  // receiving on first, whatever it is.
  ostrel::Clock::SetBlockingHook(&CWorkerLoop::MayWait);
  fuse_buf buffer{};
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    idle_++;
    cv_.wait(g, [&] { return ending_ || !receiving_; });
    idle_--;
    if (ending_) break;
    receiving_ = true;
    t_receiving = true;
    g.unlock();
    // Serves what comes in until a request hands the receiving off.
    bool end = false;
    int error = 0;
    while (t_receiving) {
      if (!AwaitRequest()) {
        end = true;
        break;
      }
      int n = fuse_session_receive_buf(session_, &buffer);
      if (n == -EINTR && !fuse_session_exited(session_)) continue;
      if (n > 0) fuse_session_process_buf(session_, &buffer);
      if (n <= 0 || fuse_session_exited(session_)) {
        end = true;
        error = n < 0 && !fuse_session_exited(session_) ? n : 0;
        break;
      }
    }
    g.lock();
    if (end) {
      t_receiving = false;
      receiving_ = false;
      ending_ = true;
      if (error && !error_) error_ = error;
      cv_.notify_all();
      break;
    }
  }
  g.unlock();
  ostrel::Clock::SetBlockingHook(nullptr);
  t_loop = nullptr;
  std::free(buffer.mem);
}

}  // namespace ostrel::fuse
