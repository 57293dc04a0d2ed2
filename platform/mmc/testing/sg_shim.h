// A fake Linux device node for the SG_IO path: each node is answered by an
// emulated drive of the drive map, in the shapes the kernel gives (status,
// sense, host and driver status, residual, errno), and a test may replace the
// kernel's next answer on a node with a failure of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostrel/mmc/sg_device.h"

namespace ostrel::mmc::testing {

class CSgShim : public SgSystem {
 public:
  // The kernel's answer to one SG_IO, in place of the drive's.
  struct Answer {
    int Errno = 0;            // the ioctl fails with this
    uint16_t HostStatus = 0;  // DID_ codes
    uint16_t DriverStatus = 0;
    uint8_t Status = 0;       // SAM status byte
    std::vector<uint8_t> Sense;
    int Resid = 0;
    bool RunOnDrive = false;  // the drive runs the command; the fields above then change its answer
  };

  // A node answered by the emulated drive `backing`; nodes named
  // "/dev/sgshim-L" are answered by drive L without being added.
  void AddNode(const std::string& path, char backing);
  void FailOpen(const std::string& path, int error);  // every open, until cleared with 0
  void SetNotScsi(const std::string& path);            // answers no SG ioctl
  void SetPeripheralType(const std::string& path, uint8_t type);
  void SetMountPoint(const std::string& path, const std::string& mountPoint);
  void SetOwnerGroup(const std::string& group) { group_ = group; }
  void QueueAnswer(const std::string& path, const Answer& answer);
  // The time-out of the last SG_IO and how many SG_IOs reached the drive.
  uint32_t LastTimeoutMs();
  int Commands(const std::string& path);
  bool HeldExclusively(const std::string& path);

  int Open(const std::string& path, int flags) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void Close(int fd) override;
  std::string MountPoint(const std::string& path) override;
  std::string OwnerGroup(const std::string&) override { return group_; }

 private:
  struct Node {
    char Backing = 0;
    int OpenErrno = 0;
    bool NotScsi = false;
    int PeripheralType = -1;
    std::string Mounted;
    std::deque<Answer> Answers;
    int Commands = 0;
    int ExclusiveFd = -1;
    int Opens = 0;
  };
  Node* Find(const std::string& path);  // with mu_ held
  std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<int, std::string> fds_;
  int nextFd_ = 1000;
  uint32_t lastTimeout_ = 0;
  std::string group_;
};

}  // namespace ostrel::mmc::testing
