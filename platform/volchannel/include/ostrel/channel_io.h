// Whole reads and writes on a stream socket, shared by both ends of the
// channel and the driver host's mount requests.
#pragma once

#include <cstddef>

namespace ostrel::volchannel {

// FALSE when the peer went away or the socket failed before `length` bytes.
bool ReadAll(int fd, void* data, size_t length);
bool WriteAll(int fd, const void* data, size_t length);

}  // namespace ostrel::volchannel
