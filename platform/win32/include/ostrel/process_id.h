// This process's id without a system call each time: the emulated drive asks
// for it on every command. A forked child gets its own.
#pragma once

namespace ostrel {
int ProcessId();
}  // namespace ostrel
