// The state root: one directory that holds what the suite's processes share on
// this machine (registry hives, named kernel objects, broadcast endpoints, the
// drive map and emulated discs). OSTREL_ROOT overrides the default, so every
// test can have its own.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

// The state root, created (mode 0700) on first use. Ends without a slash.
// Without OSTREL_ROOT it is $XDG_STATE_HOME/ostrel, else
// $HOME/.local/state/ostrel, else $TMPDIR/ostrel-UID (/tmp by default). A
// process whose root, named or picked, is not a private folder of its user
// (a link, another owner, writable by others) ends with kExitUnsafeStateRoot
// and a message.
const std::string& StateRoot();
inline constexpr int kExitUnsafeStateRoot = 125;
// The suite's processes talk through local sockets under the root, whose
// addresses hold at most 107 characters; a socket's name below the root
// ("broadcast/app-PID-N" and the like) takes at most kMaxSocketNameUnderRoot.
// A longer root ends the process with kExitStateRootTooLong and a message
// rather than leaving it deaf to the others.
inline constexpr size_t kMaxSocketNameUnderRoot = 40;
inline constexpr size_t kMaxStateRootLength = 107 - 1 - kMaxSocketNameUnderRoot;
inline constexpr int kExitStateRootTooLong = 124;
// A temporary file beside a file being replaced, created with O_EXCL (a name
// that exists is removed first, never opened through); -1 on failure.
int CreateTempFile(const std::string& path);
// Creates the folders of `path` that are missing, each 0700 whatever the
// umask (the suite's folders are the user's alone).
void MakeDirs(const std::string& path);
// Creates the folder `path` (its parent must exist) or adopts the one there:
// true when it is a folder of this user's, no link, that nobody else may
// write to (or, with `adoptWritable`, one others may write to as well), which
// is then made 0700; false for anything else.
bool MakePrivateFolder(const std::string& path, bool adoptWritable = false);
// A sub-directory of the state root, created on first use; one that is not
// a private folder (a link, say) ends the process as an unsafe root does.
std::string StateDir(const std::string& name);
// Forgets the cached root so the next call reads OSTREL_ROOT again (tests).
void ResetStateRootForTests();

// Replaces `path` with `data` so that a reader sees the old or the new file,
// never a mix, even if this process dies in the middle (write, fsync, rename).
bool AtomicWriteFile(const std::string& path, const std::string& data);
// A symbolic link at `path` is not followed: the read fails.
bool ReadWholeFile(const std::string& path, std::string& data);

// The points inside AtomicWriteFile at which a test may stop a writer: the
// temporary file is created (empty), half written, wholly written, synced and
// closed, and renamed over the old file.
enum class AtomicWriteStep { kCreated, kHalfWritten, kWritten, kSynced, kRenamed };
const char* AtomicWriteStepName(AtomicWriteStep step);
// Test-only fault switch: `hook` is called at every step of every atomic write
// of this process (nullptr removes it). A test's writer process stops itself
// there so that the test can kill it at a known point.
void SetAtomicWriteHookForTests(void (*hook)(AtomicWriteStep));

}  // namespace ostrel
