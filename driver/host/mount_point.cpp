/*
 * Mount-point checks and cross-process locks for the mount program. AbsolutePath normalises paths
 * so they compare equal to /proc/self/mountinfo entries and to the records under the udfhost state
 * folder. CDriveHold flocks <letter>.lock and writes its mount point to <letter>.mount. Release
 * deletes that record, so one found by a later Take was left by a host that died. CHostLock holds
 * host.lock the same way, and HandOver lets a forking parent drop its descriptor while the child
 * keeps the lock.
 */
#include "mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ostrel/clock.h"
#include "ostrel/stateroot.h"

namespace udfhost {

namespace {

constexpr char kOurType[] = "fuse.ostrel-udf";

// Gives, for example, <state>/udfhost/K.lock or <state>/udfhost/K.mount.
std::string HoldPath(char letter, const char* suffix) {
  return ostrel::StateDir("udfhost") + "/" + letter + suffix;
}

// Mount-table paths escape blanks and backslashes as octal.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is a backslash and three octal digits; for example \040 becomes a blank, and i
    // then skips the digits.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // "dir/" is "dir"
  std::filesystem::path whole = std::filesystem::canonical(p, ec);
  if (!ec) return whole.string();
  // A dead FUSE mount cannot be resolved: its parent can.
  std::filesystem::path parent = std::filesystem::canonical(p.parent_path(), ec);
  return ec ? p.string() : (parent / p.filename()).string();
}

namespace {

bool RunFusermount(const std::string& path, bool lazy) {
  const char* tool = access("/bin/fusermount3", X_OK) == 0 ? "/bin/fusermount3" : "/usr/bin/fusermount3";
  pid_t child = fork();
  if (child == 0) {
    execl(tool, tool, lazy ? "-uz" : "-u", path.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed; the parent then sees a nonzero exit.
    _exit(127);
  }
  int status = 0;
  // True only when the child was forked, reaped and exited with 0.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool IsMountPoint(const std::string& path, std::string* type) {
  std::string wanted = AbsolutePath(path);
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options ... - type source super
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Mountinfo escapes blanks in paths, so the field is decoded before it is compared.
    if (Unescape(point) != wanted) continue;
    size_t dash = line.find(" - ");
    std::istringstream tail(dash == std::string::npos ? "" : line.substr(dash + 3));
    // Overwrites *type on every match, so type must not be null.
    tail >> *type;
    found = true;  // the last one is on top
  }
  return found;
}

bool DetachMount(const std::string& path, bool lazy) {
  if (umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return true;
  // Only a lack of privilege falls back to fusermount3; other errors fail directly.
  if (errno != EPERM) return false;
  return RunFusermount(path, lazy);
}

std::string CheckMountPoint(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 && errno == ENOTCONN) {
    std::string type;
    // Only a stale mount of our own FUSE type is lazily detached; anything else is left for the
    // user.
    if (!IsMountPoint(path, &type) || type != kOurType || !DetachMount(path, true))
      return path + ": a mount whose file system is gone sits there; unmount it first (fusermount3 -u " + path + ")";
  }
  if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno) + " (the mount point must exist)";
  if (!S_ISDIR(st.st_mode)) return path + ": not a directory";
  std::string type;
  // Rejects stacking a mount on top of an existing one.
  if (IsMountPoint(path, &type)) return path + ": already a mount point (" + type + ")";
  DIR* d = opendir(path.c_str());
  if (!d) return path + ": " + std::strerror(errno);
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  if (!empty) return path + ": not empty (a disc is mounted on an empty folder only)";
  return "";
}

CDriveHold::CDriveHold(char letter) : letter_(letter) {}
CDriveHold::~CDriveHold() { Release(); }

bool CDriveHold::Take(std::string* holderMountPoint) {
  fd_ = open(HoldPath(letter_, ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    openError_ = errno;
    return false;
  }
  // Non-blocking: a live holder makes Take fail at once, returning the mount point that holder
  // recorded.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    close(fd_);
    fd_ = -1;
    *holderMountPoint = MountPointOf(letter_);
    return false;
  }
  std::string previous;
  // Release deletes the record, so a .mount found under a freshly taken lock was left by a host
  // that died.
  if (ostrel::ReadWholeFile(HoldPath(letter_, ".mount"), previous)) stale_ = previous;
  return true;
}

void CDriveHold::Record(const std::string& mountPoint) {
  ostrel::AtomicWriteFile(HoldPath(letter_, ".mount"), AbsolutePath(mountPoint));
}

void CDriveHold::Release() {
  if (fd_ < 0) return;
  // The record is deleted while the lock is still held, so no new holder can see it half-gone.
  unlink(HoldPath(letter_, ".mount").c_str());
  close(fd_);
  fd_ = -1;
}

void CDriveHold::HandOver() {
  // Closes without deleting the record; the lock stays with the child, which holds the same open
  // file.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string CDriveHold::MountPointOf(char letter) {
  std::string point;
  ostrel::ReadWholeFile(HoldPath(letter, ".mount"), point);
  return point;
}

char CDriveHold::DriveAt(const std::string& mountPoint) {
  std::string wanted = AbsolutePath(mountPoint);
  // Compares against each letter's record, A to Z; a letter without a record reads as "".
  for (char l = 'A'; l <= 'Z'; ++l)
    if (MountPointOf(l) == wanted) return l;
  return 0;
}

namespace {

// Waits (at most `seconds`) until nobody holds the lock file at `path`.
bool WaitForFreeLock(const std::string& path, int seconds) {
  // Polls every 50 ms, so seconds=30 gives up to 600 tries.
  for (int i = 0; i < seconds * 20; ++i) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // A lock file that cannot be opened counts as free, since no host has made one.
    if (fd < 0) return true;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    if (free) return true;
    ostrel::Clock::Instance().SleepMs(50);
  }
  return false;
}

}  // namespace

bool CDriveHold::WaitForRelease(char letter, int seconds) { return WaitForFreeLock(HoldPath(letter, ".lock"), seconds); }

void CDriveHold::AwaitRelease(char letter) {
  int fd = open(HoldPath(letter, ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Blocks until no exclusive holder remains, retrying when a signal interrupts the wait.
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  close(fd);
}

CHostLock::~CHostLock() { HandOver(); }

bool CHostLock::TryTake() {
  // Repeated calls keep the descriptor already held.
  if (fd_ >= 0) return true;
  fd_ = open((ostrel::StateDir("udfhost") + "/host.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  HandOver();
  return false;
}

void CHostLock::HandOver() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool CHostLock::WaitForRelease(int seconds) {
  return WaitForFreeLock(ostrel::StateDir("udfhost") + "/host.lock", seconds);
}

}  // namespace udfhost
