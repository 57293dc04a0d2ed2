// The disc in an emulated drive as a reader finds it: what READ returns for
// every block it may address, in address order. The image file behind a disc
// is not that on every medium: a BD-R in pseudo-overwrite keeps the first
// recording of each overwritten cluster in place and the newer one in its
// spare area, and a sequential disc's image holds blocks no READ reaches.
#pragma once

#include <string>

namespace ostrel::mmc {

// Writes the disc of drive `letter` to `path`: blocks 0 up to READ
// CAPACITY's last, each as READ gives it, a block not recorded as zeros. The
// drive is held for the copy, so no command changes the disc meanwhile.
// Reads nothing through the command path: no command is logged and no unit
// attention is taken. False with a message when there is no disc or a file
// cannot be read or written.
bool WriteDiscAsRead(char letter, const std::string& path, std::string* error);

}  // namespace ostrel::mmc
