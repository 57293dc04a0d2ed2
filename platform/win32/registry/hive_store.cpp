/*
 * Keeps one process's copy of one hive file in step with the disk. Read refreshes from the header
 * alone when generation and nonce still match the cached tree, and reparses the whole file only
 * when they differ. Write takes the hive's flock and refreshes with every byte checked. It then
 * runs the caller's change and, on success, bumps the generation, draws a new nonce and replaces
 * the file. loaded_, onDisk_ and reportedDamage_ record whether the cache is usable, whether it
 * came from a file, and whether damage has been reported. Volatile keys are dropped whenever the
 * tree's boot id differs from the machine's.
 */
#include "hive_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "hive_file.h"
#include "ostrel/stateroot.h"

namespace ostrel::reg {

namespace {

std::string g_bootIdOverride;

std::string ReadMachineBootId() {
  std::string id;
  // A read failure gives an empty id; otherwise trailing newlines and spaces are stripped, so the
  // id compares equal to the one saved in a hive.
  if (!ReadWholeFile("/proc/sys/kernel/random/boot_id", id)) return {};
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

uint64_t NewNonce() {
  uint64_t v = 0;
  // Any short or failed read falls through to the time-based value.
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // No entropy to be had: time and process id still tell two writers apart.
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (static_cast<uint64_t>(getpid()) << 40);
}

// Reads from offset 0 with pread, so no file position is involved. It stops at end of file, for
// example when the file shrank after fstat, and returns true only when exactly size bytes arrived.
bool ReadAt(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    // A read interrupted by a signal is retried; any other error or end of file ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return done == size;
}

// Fsyncs the directory so the rename that put the new hive in place survives a crash; failures are
// ignored.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Holds an exclusive flock on a lock file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    // Created on demand with owner-only permissions; only the lock on it matters, never its
    // content.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Blocks until no other process holds the lock, retrying when a signal interrupts the wait.
    while (flock(fd_, LOCK_EX) < 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  // Closing the descriptor releases the flock.
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

const std::string& CurrentBootId() {
  // Read once per process; a non-empty override wins on every call.
  static const std::string machine = ReadMachineBootId();
  return g_bootIdOverride.empty() ? machine : g_bootIdOverride;
}

void SetBootIdOverride(const std::string& bootId) { g_bootIdOverride = bootId; }

HiveStore::HiveStore(std::string folder, std::string fileStem, std::string hiveName)
    : folder_(std::move(folder)), stem_(std::move(fileStem)), hiveName_(std::move(hiveName)) {
  path_ = folder_ + "/" + stem_ + ".hive";
  lockPath_ = folder_ + "/" + stem_ + ".lock";
}

bool HiveStore::Exists() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0;
}

LONG HiveStore::Damaged(const std::string& why) {
  if (!reportedDamage_) {
    std::fprintf(stderr, "ostrel registry: damaged hive file %s (%s); left untouched\n", path_.c_str(),
                 why.c_str());
    reportedDamage_ = true;
  }
  loaded_ = false;
  return ERROR_BADDB;
}

LONG HiveStore::Refresh(bool full) {
  int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ERROR_REGISTRY_IO_FAILED;
    // A missing file reads as an empty new hive. The tree is reset only when nothing was loaded
    // yet or the loaded tree came from a file that is now gone, so a fresh tree never written is
    // kept.
    if (!loaded_ || onDisk_) tree_.Reset(hiveName_, CurrentBootId());
    loaded_ = true;
    onDisk_ = false;
    reportedDamage_ = false;
    return ERROR_SUCCESS;
  }
  std::string bytes;
  struct stat st;
  // A header-only refresh reads at most 48 bytes; a shorter file is then refused by the header
  // check. A full refresh reads everything.
  bool readOk = fstat(fd, &st) == 0 && ReadAt(fd, bytes, full ? static_cast<size_t>(st.st_size)
                                                               : std::min<size_t>(kHiveHeaderSize, st.st_size));
  close(fd);
  if (!readOk) return ERROR_REGISTRY_IO_FAILED;

  HiveHeader header;
  if (std::string err = ParseHiveHeader(bytes, header); !err.empty()) return Damaged(err);
  // Generation and nonce together name one written version, so a match means the cached tree is
  // that file's content.
  bool cached = loaded_ && onDisk_ && header.generation == tree_.generation && header.nonce == tree_.nonce;
  if (cached && full) {
    // The version we hold, but check the bytes on disk before a writer replaces them.
    if (header.bodyLength != bytes.size() - kHiveHeaderSize) return Damaged("file length does not match its header");
    if (Crc32(bytes.data() + kHiveHeaderSize, bytes.size() - kHiveHeaderSize) != header.bodyCrc) {
      return Damaged("body checksum mismatch");
    }
  }
  if (!cached) {
    if (!full) {
      // Reopened by path, because the first read fetched only the header.
      fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
      // The file may have been replaced since the header read; whatever this
      // open sees is one whole version.
      readOk = fstat(fd, &st) == 0 && ReadAt(fd, bytes, static_cast<size_t>(st.st_size));
      close(fd);
      if (!readOk) return ERROR_REGISTRY_IO_FAILED;
    }
    // ParseHive changes tree_ only on success; on failure Damaged clears loaded_, so the next call
    // reads the file again.
    if (std::string err = ParseHive(bytes, tree_); !err.empty()) return Damaged(err);
    loaded_ = true;
    onDisk_ = true;
    reportedDamage_ = false;
  }
  // Also runs on a cached tree. The drop stays in memory until the next write saves it together
  // with the new boot id.
  if (tree_.bootId != CurrentBootId()) {
    // First look at this hive since the machine started: volatile keys are gone.
    tree_.DropVolatile();
    tree_.bootId = CurrentBootId();
  }
  return ERROR_SUCCESS;
}

void HiveStore::SweepStaleTemps() {
  // Called under the write lock: no writer of this hive is busy, so any temp
  // file of it was left by a writer that died.
  swept_ = true;
  DIR* dir = opendir(folder_.c_str());
  if (!dir) return;
  std::string prefix = stem_ + ".hive.tmp.";
  while (dirent* e = readdir(dir)) {
    // rfind at position 0 only tests for the prefix.
    if (std::string(e->d_name).rfind(prefix, 0) == 0) unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
}

LONG HiveStore::Read(const std::function<LONG(HiveTree&)>& fn) {
  // No lock is taken: the file is replaced whole, so one open sees one version.
  LONG rc = Refresh(false);
  if (rc != ERROR_SUCCESS) return rc;
  return fn(tree_);
}

LONG HiveStore::Write(const std::function<LONG(HiveTree&, bool& changed)>& fn) {
  FileLock lock(lockPath_);
  // If the lock cannot be had, the call fails and nothing is written.
  if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
  LONG rc = Refresh(true);
  if (rc != ERROR_SUCCESS) return rc;
  if (!swept_) SweepStaleTemps();
  bool changed = false;
  rc = fn(tree_, changed);
  // An unchanged tree needs no write, whatever fn returned.
  if (!changed) return rc;
  if (rc != ERROR_SUCCESS) {
    loaded_ = false;  // a failed change may have left the tree half done
    return rc;
  }
  tree_.generation++;
  // The nonce lets the header alone tell this version apart even from another written with the
  // same generation number.
  tree_.nonce = NewNonce();
  if (!AtomicWriteFile(path_, SerializeHive(tree_))) {
    // The tree already carries the change and the new generation; clearing loaded_ makes the next
    // refresh reload what is on disk.
    loaded_ = false;
    return ERROR_REGISTRY_IO_FAILED;
  }
  SyncFolder(folder_);
  onDisk_ = true;
  return ERROR_SUCCESS;
}

}  // namespace ostrel::reg
