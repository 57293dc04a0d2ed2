// Whole reads and writes of a disc image file (a read past the end gives zeros).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace ostrel::mmc {

inline bool FullPread(int fd, uint8_t* buf, size_t len, off_t off) {
  while (len) {
    ssize_t n = pread(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      std::fill(buf, buf + len, 0);
      return true;
    }
    buf += n, len -= static_cast<size_t>(n), off += n;
  }
  return true;
}

inline bool FullPwrite(int fd, const uint8_t* buf, size_t len, off_t off) {
  while (len) {
    ssize_t n = pwrite(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n, len -= static_cast<size_t>(n), off += n;
  }
  return true;
}

}  // namespace ostrel::mmc
