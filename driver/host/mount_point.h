// The mount program's checks and records around a mount point and a drive:
// the per-drive lock of the host, the record of where it mounted, and the
// clean-up of what a killed host left behind.
#pragma once

#include <string>

namespace udfhost {

// Why `path` cannot take a mount ("" when it can). A dead mount of ours
// (its host was killed) is detached first.
std::string CheckMountPoint(const std::string& path);

// Whether `path` is a mount point in this process's mount table, and of
// which type ("fuse.ostrel-udf" for ours).
bool IsMountPoint(const std::string& path, std::string* type);

// Detaches the mount at `path` (umount as root, else fusermount3 -u -z).
bool DetachMount(const std::string& path, bool lazy);

// `path` made absolute, without "." and ".." (a dead mount's own name kept).
std::string AbsolutePath(const std::string& path);

// The state root's one driver host: an exclusive lock for the life of the
// host process (`udfhost/host.lock`).
class CHostLock {
 public:
  ~CHostLock();
  // FALSE when a live host (or one starting or ending) holds it.
  bool TryTake();
  // Lets go of this process's descriptor only: the lock stays with the child
  // that inherited it (the host in the background).
  void HandOver();
  // Waits (at most `seconds`) until no host holds the lock.
  static bool WaitForRelease(int seconds);

 private:
  int fd_ = -1;
};

// The host's hold on a drive: an exclusive lock for the life of the host
// process (the kernel lets go when it dies) and the record of its mount
// point. Take fails when a live host holds the drive, with its mount point.
class CDriveHold {
 public:
  explicit CDriveHold(char letter);
  ~CDriveHold();
  // FALSE when a live host holds the drive (with its mount point) or the
  // hold's file cannot be opened (`OpenError`, an errno: out of
  // descriptors, say).
  bool Take(std::string* holderMountPoint);
  int OpenError() const { return openError_; }
  // What a host that died while holding the drive had mounted ("" if none).
  std::string StaleMountPoint() const { return stale_; }
  void Record(const std::string& mountPoint);
  void Release();
  // Lets go of this process's descriptor only: the hold stays with the
  // child that inherited it (the host in the background).
  void HandOver();

  // The mount point a live host of `letter` serves ("" when none).
  static std::string MountPointOf(char letter);
  // The drive whose host serves `mountPoint` (0 when none).
  static char DriveAt(const std::string& mountPoint);
  // Waits (at most `seconds`) until no host holds `letter`.
  static bool WaitForRelease(char letter, int seconds);
  // Sleeps until no host holds `letter`.
  static void AwaitRelease(char letter);

 private:
  char letter_;
  int fd_ = -1;
  int openError_ = 0;
  std::string stale_;
};

}  // namespace udfhost
