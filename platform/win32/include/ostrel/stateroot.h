// The state root: one directory that holds what the suite's processes share on
// this machine (registry hives, named kernel objects, broadcast endpoints, the
// drive map and emulated discs). OSTREL_ROOT overrides the default, so every
// test can have its own.
#pragma once

#include <string>

namespace ostrel {

// The state root, created (mode 0700) on first use. Ends without a slash.
const std::string& StateRoot();
// A sub-directory of the state root, created on first use.
std::string StateDir(const std::string& name);
// Forgets the cached root so the next call reads OSTREL_ROOT again (tests).
void ResetStateRootForTests();

// Replaces `path` with `data` so that a reader sees the old or the new file,
// never a mix, even if this process dies in the middle (write, fsync, rename).
bool AtomicWriteFile(const std::string& path, const std::string& data);
bool ReadWholeFile(const std::string& path, std::string& data);

}  // namespace ostrel
