// What the processes that use one drive share besides its state files, and
// what each process keeps of a drive between commands.
//
// The head of a drive's lock file is mapped by every process that opens a
// CDriveSession on it. It holds the drive's lock, a robust process-shared
// mutex (a command takes it without a system call when no one else holds it;
// a holder that dies hands it on as if it had let go), and is read and
// written only while that lock is held. It carries generation numbers, so
// that a process knows without re-reading (or even stat-ing) the state files
// whether the copies it parsed are still current, plus the counters every
// command moves (command count, log size, write-cache undo size), so that a
// plain READ or WRITE rewrites no state file at all, and the tail of the
// command log not yet written to its file, so that logging a command costs no
// system call either.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_state.h"
#include "ostrel/mmc/drive_store.h"

namespace ostrel::mmc {

inline constexpr uint32_t kDriveSharedMagic = 0x4D4D4353;  // "SCMM"
inline constexpr uint32_t kDriveSharedLayout = 2;
inline constexpr size_t kDriveSharedSize = 64 * 1024;
inline constexpr size_t kLogBufferOffset = 4096;  // the log's buffered tail, up to the end of the mapping
inline constexpr size_t kLogBufferSize = kDriveSharedSize - kLogBufferOffset;

struct DriveShared {
  uint32_t Magic;
  uint32_t Layout;
  uint64_t Nonce;         // new for every drive made at this path
  uint64_t DriveGen;      // bumped whenever drive.state is replaced
  uint64_t DiscGen;       // bumped whenever the disc's disc.state is replaced
  uint64_t ImageGen;      // bumped whenever the disc's image file is replaced
  uint64_t CommandCount;
  uint64_t LogBytes;      // size of command.log
  uint64_t LogEpoch;      // bumped when command.log is rotated
  uint64_t UndoBytes;     // size of the disc's cache.undo; 0: the write cache is clean
  uint64_t UndoEpoch;     // bumped when the write cache is committed or dropped
  uint64_t LastWriteOffset;  // image offset and length of the last write while caching
  uint64_t LastWriteBlocks;
  uint64_t LogBuffered;   // bytes of the log's tail held in the mapping, not yet in command.log
  pthread_mutex_t Lock;   // the drive's lock (robust, process-shared)
  // The speed model's deadline (speed_model.h): the wall time in microseconds
  // the drive is busy until, and the wall time it was last charged at. Zero
  // (as a lock file of the earlier layout has them): idle.
  int64_t BusyUntilUs;
  int64_t ChargedAtUs;
};
static_assert(sizeof(DriveShared) <= kLogBufferOffset);

// One process's view of one drive; guarded by Mu (one command at a time per
// drive within the process) and, across processes, by the drive's lock.
struct CDriveSession::Cache {
  std::mutex Mu;
  std::string Root;       // the drive's directory
  pid_t OwnerPid = 0;     // the process that opened the descriptors below
  int LockFd = -1;
  DriveShared* Shared = nullptr;
  uint64_t Nonce = 0;
  uint64_t DriveGen = 0;
  DriveState DriveValue;
  bool DriveLoaded = false;
  // drive.state as it is on disk while DriveGen is current, and the command
  // count written in it: a save that would write the same text again (the
  // count aside, which the shared page carries) leaves the file alone.
  std::string DriveText;
  uint64_t DriveTextCount = 0;
  std::string DiscDirLoaded;
  uint64_t DiscGen = 0;
  DiscState DiscValue;
  bool DiscLoaded = false;
  std::string DiscText;  // disc.state as it is on disk while DiscGen is current
  int ImageFd = -1;
  std::string ImageDir;
  uint64_t ImageGen = 0;
  int LogFd = -1;
  uint64_t LogEpoch = 0;
  // Write cache: the image blocks whose content at the last synchronisation
  // is already kept in cache.undo, and those the cache holds (not yet on the
  // medium), as far as this process has read the file.
  std::string UndoDir;
  uint64_t UndoEpoch = 0;
  uint64_t UndoBytesSeen = 0;
  ExtentSet UndoSaved;
  ExtentSet UndoPending;

  void CloseFiles();   // descriptors and mapping, without touching any lock
  void Forget();       // everything parsed or opened
};

}  // namespace ostrel::mmc
