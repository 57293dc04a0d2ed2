/*
 * Blocking socket I/O for the volume channel, plus a deadline for it. ReadAll and WriteAll loop
 * until every byte has moved, retry on EINTR, and fail on an error or when the peer closes.
 * WriteAll passes MSG_NOSIGNAL, so a closed peer gives an error instead of SIGPIPE.
 * CSocketDeadline arms a Clock timer that shuts the socket down when it fires, which makes blocked
 * reads and writes on that socket fail.
 */
#include "ostrel/channel_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "ostrel/clock.h"

namespace ostrel::volchannel {

bool ReadAll(int fd, void* data, size_t length) {
  auto* p = static_cast<char*>(data);
  while (length) {
    ssize_t n = recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
  auto* p = static_cast<const char*>(data);
  while (length) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

struct CSocketDeadline::Armed {
  std::mutex Mu;
  int Fd = -1;
};

// The callback holds its own reference to Armed, so the state stays valid after the deadline
// object is gone.
CSocketDeadline::CSocketDeadline(int fd, uint64_t limitMs) : state_(std::make_shared<Armed>()) {
  state_->Fd = fd;
  auto state = state_;
  timer_ = Clock::Instance().AddTimer(Clock::Instance().NowMs() + limitMs, [state] {
    std::lock_guard<std::mutex> g(state->Mu);
    if (state->Fd >= 0) shutdown(state->Fd, SHUT_RDWR);
  });
}

CSocketDeadline::~CSocketDeadline() {
  // The timer is cancelled first. The mutex below then makes a callback already running finish
  // before the socket is forgotten.
  Clock::Instance().CancelTimer(timer_);
  std::lock_guard<std::mutex> g(state_->Mu);
  state_->Fd = -1;  // a callback already under way does nothing
}

}  // namespace ostrel::volchannel
