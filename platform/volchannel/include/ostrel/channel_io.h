// Whole reads and writes on a stream socket, shared by both ends of the
// channel and the driver host's mount requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel::volchannel {

// FALSE when the peer went away or the socket failed before `length` bytes.
bool ReadAll(int fd, void* data, size_t length);
bool WriteAll(int fd, const void* data, size_t length);

// Shuts a socket down once the clock passes a deadline, unless the reads it
// guards ended first (the object went): a peer may be slow, never silent for
// ever in the middle of an exchange.
class CSocketDeadline {
 public:
  CSocketDeadline(int fd, uint64_t limitMs);
  ~CSocketDeadline();
  CSocketDeadline(const CSocketDeadline&) = delete;
  CSocketDeadline& operator=(const CSocketDeadline&) = delete;

 private:
  struct Armed;
  std::shared_ptr<Armed> state_;
  uint64_t timer_ = 0;
};

}  // namespace ostrel::volchannel
