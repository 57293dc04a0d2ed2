// Linux optical drives reached with the SG_IO ioctl: a drive of the drive map
// may be a device node (/dev/sr0, /dev/sgN) beside the emulated drives. The
// answers come back in the emulated drive's form (ScsiResult), so KsoAspi
// hands both kinds to its callers alike.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/mmc/mmc_drive.h"

namespace ostrel::mmc {

// The system calls of the SG_IO path; a test puts a fake device behind them.
class SgSystem {
 public:
  virtual ~SgSystem() = default;
  virtual int Open(const std::string& path, int flags) = 0;  // a descriptor, or -1 with errno set
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;  // -1 with errno set on failure
  virtual void Close(int fd) = 0;
  // Where a file system on the node's medium is mounted; "" when none is.
  virtual std::string MountPoint(const std::string& path) = 0;
  // The group that owns the node ("" when not known).
  virtual std::string OwnerGroup(const std::string& path) = 0;
};

// The kernel's calls unless a test set others (nullptr: back to the kernel).
// Descriptors opened through the previous system are forgotten.
void SetSgSystem(SgSystem* system);

// Opens `path` as a drive would be opened for commands and checks that it is
// a SCSI device that is an optical drive; false with a message that says what
// to do otherwise.
bool ProbeDevice(const std::string& path, std::string* error);

// Runs one command on the device node. Statuses: SS_COMP, SS_ERR (check
// condition with its sense, or a host failure named by HostStatus or a
// target status), SS_ASPI_IS_BUSY (the adapter or the drive is busy: send
// again), SS_NO_DEVICE (the node is gone or has no device), SS_NO_ASPI (the
// node may not be opened, or the command not sent, with this user's rights),
// SS_ABORTED, SS_INVALID_SRB, SS_INSUFFICIENT_RESOURCES.
ScsiResult ExecuteOnDevice(const std::string& path, const ScsiRequest& request);

// Why the last command on `path` could not reach it (empty after a command
// that reached it).
std::string DeviceProblem(const std::string& path);

// The time the kernel gives a command before it aborts it: a long command
// sent without the immediate bit gets its worst case.
uint32_t SgTimeoutMs(const ScsiRequest& request);

// The exclusive drive session: takes the node with O_EXCL for this process
// (the kernel then refuses other exclusive openers and mounts), refused while
// a file system on it is mounted; later commands of this process go through
// that descriptor until ReleaseDevice.
bool HoldDeviceExclusively(const std::string& path, std::string* error);
void ReleaseDevice(const std::string& path);

// Where a file system on the node's medium is mounted ("" none).
std::string DeviceMountPoint(const std::string& path);

// ALLOW MEDIUM REMOVAL and START STOP UNIT with eject.
bool EjectDevice(const std::string& path);

}  // namespace ostrel::mmc
