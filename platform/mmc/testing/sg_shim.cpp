/*
 * Implements the fake SG system. Nodes are kept in a map by path, descriptors map back to paths,
 * and every public method takes the one mutex. Open and Close track the exclusive holder, refusing
 * O_EXCL the way a block device does while the node is held or mounted. Ioctl answers
 * SG_GET_VERSION_NUM and SG_IO. An SG_IO either takes the next queued Answer or runs the CDB on
 * the backing emulated drive through ExecuteScsi, turns the ASPI result into sg_io_hdr fields, and
 * then lets the queued Answer's non-zero fields override them.
 */
#include "sg_shim.h"

#include <fcntl.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "aspi/aspi_srb.h"

namespace ostrel::mmc::testing {

namespace {
constexpr char kRoutePrefix[] = "/dev/sgshim-";
constexpr uint16_t kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDidError = 0x07, kDriverSense = 0x08;
}  // namespace

// Creates a node on first use for a path that is the prefix plus exactly one character, and that
// character names the backing drive: "/dev/sgshim-E" is backed by drive 'E'. Any other unknown
// path gives null.
CSgShim::Node* CSgShim::Find(const std::string& path) {
  auto it = nodes_.find(path);
  if (it != nodes_.end()) return &it->second;
  const size_t n = sizeof kRoutePrefix - 1;
  if (path.size() == n + 1 && path.compare(0, n, kRoutePrefix) == 0) {
    Node& node = nodes_[path];
    node.Backing = path[n];
    return &node;
  }
  return nullptr;
}

void CSgShim::AddNode(const std::string& path, char backing) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces any node already at the path, so its queued answers, command count and exclusive
  // holder start over.
  nodes_[path] = Node{};
  nodes_[path].Backing = backing;
}

// Like the other setters, this does nothing for an unknown path that lacks the prefix form.
void CSgShim::FailOpen(const std::string& path, int error) {
  std::lock_guard<std::mutex> g(mu_);
  if (Node* n = Find(path)) n->OpenErrno = error;
}

void CSgShim::SetNotScsi(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (Node* n = Find(path)) n->NotScsi = true;
}

void CSgShim::SetPeripheralType(const std::string& path, uint8_t type) {
  std::lock_guard<std::mutex> g(mu_);
  if (Node* n = Find(path)) n->PeripheralType = type;
}

void CSgShim::SetMountPoint(const std::string& path, const std::string& mountPoint) {
  std::lock_guard<std::mutex> g(mu_);
  if (Node* n = Find(path)) n->Mounted = mountPoint;
}

void CSgShim::QueueAnswer(const std::string& path, const Answer& answer) {
  std::lock_guard<std::mutex> g(mu_);
  if (Node* n = Find(path)) n->Answers.push_back(answer);
}

uint32_t CSgShim::LastTimeoutMs() {
  std::lock_guard<std::mutex> g(mu_);
  return lastTimeout_;
}

int CSgShim::Commands(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  Node* n = Find(path);
  return n ? n->Commands : 0;
}

bool CSgShim::HeldExclusively(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  Node* n = Find(path);
  return n && n->ExclusiveFd >= 0;
}

int CSgShim::Open(const std::string& path, int flags) {
  std::lock_guard<std::mutex> g(mu_);
  Node* n = Find(path);
  if (!n) return errno = ENOENT, -1;
  if (n->OpenErrno) return errno = n->OpenErrno, -1;
  // As a block device: an exclusive open fails while another exclusive
  // opener holds the node or a file system on it is mounted.
  if ((flags & O_EXCL) && (n->ExclusiveFd >= 0 || !n->Mounted.empty())) return errno = EBUSY, -1;
  // Descriptors count up from 1000 and are never reused within one shim.
  int fd = nextFd_++;
  fds_[fd] = path;
  if (flags & O_EXCL) n->ExclusiveFd = fd;
  return fd;
}

void CSgShim::Close(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  // Only closing the exclusive descriptor releases the node's hold.
  if (Node* n = Find(it->second); n && n->ExclusiveFd == fd) n->ExclusiveFd = -1;
  fds_.erase(it);
}

std::string CSgShim::MountPoint(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  Node* n = Find(path);
  return n ? n->Mounted : "";
}

int CSgShim::Ioctl(int fd, unsigned long request, void* arg) {
  char backing = 0;
  Answer answer;
  bool scripted = false;
  int peripheral = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return errno = EBADF, -1;
    Node* n = Find(it->second);
    // Find cannot fail here, because the path had a node at Open and nodes are never removed.
    if (n->NotScsi) return errno = ENOTTY, -1;
    if (request == SG_GET_VERSION_NUM) {
      *static_cast<int*>(arg) = 30536;
      return 0;
    }
    if (request != SG_IO) return errno = ENOTTY, -1;
    // This is stored before the header is checked, so even a rejected SG_IO sets the last
    // time-out.
    lastTimeout_ = static_cast<sg_io_hdr_t*>(arg)->timeout;
    if (!n->Answers.empty()) {
      answer = n->Answers.front();
      n->Answers.pop_front();
      scripted = true;
    }
    // A scripted answer that does not run on the drive leaves the count unchanged.
    if (!scripted || answer.RunOnDrive) n->Commands++;
    backing = n->Backing;
    peripheral = n->PeripheralType;
  }
  auto& h = *static_cast<sg_io_hdr_t*>(arg);
  // An invalid header still uses up the queued answer and the count taken above.
  if (h.interface_id != 'S' || !h.cmdp || h.cmd_len < 6 || h.cmd_len > 16) return errno = EINVAL, -1;
  h.status = h.masked_status = 0;
  h.host_status = h.driver_status = 0;
  h.sb_len_wr = 0;
  h.resid = 0;
  h.info = 0;
  // A scripted errno ends the call here. Without one, the status fields stay zero apart from the
  // overrides below.
  if (scripted && !answer.RunOnDrive) {
    if (answer.Errno) return errno = answer.Errno, -1;
  } else {
    ScsiRequest r;
    r.Cdb = h.cmdp;
    r.CdbLength = h.cmd_len;
    r.Direction = h.dxfer_direction == SG_DXFER_TO_DEV ? kDirOut : h.dxfer_direction == SG_DXFER_NONE ? kDirNone : kDirIn;
    r.Data = static_cast<uint8_t*>(h.dxferp);
    r.DataLength = h.dxfer_direction == SG_DXFER_NONE ? 0 : h.dxfer_len;
    ScsiResult res = ExecuteScsi(backing, r);
    if (res.AspiStatus == SS_INVALID_SRB) return errno = EINVAL, -1;
    // For INQUIRY (0x12) on a node with a set peripheral type, the low five bits of the first
    // returned byte are replaced and the top three are kept.
    if (peripheral >= 0 && h.cmdp[0] == 0x12 && r.DataLength > 0 && r.Data)
      r.Data[0] = static_cast<uint8_t>((r.Data[0] & 0xE0) | peripheral);
    // The residual is the length asked for minus the length moved, clamped at zero: 2048 asked and
    // 512 moved gives 1536.
    h.resid = static_cast<int>(r.DataLength - std::min(res.Transferred, r.DataLength));
    if (res.AspiStatus == SS_ERR) {
      h.status = res.TargetStatus;
      if (res.TargetStatus == STATUS_CHKCOND) {
        h.driver_status = kDriverSense;
        // Sense is cut to the caller's buffer size.
        h.sb_len_wr = static_cast<unsigned char>(std::min<size_t>(h.mx_sb_len, sizeof res.Sense));
        std::memcpy(h.sbp, res.Sense, h.sb_len_wr);
      }
      if (res.HostStatus) h.host_status = kDidError;
    } else if (res.AspiStatus == SS_ASPI_IS_BUSY) {
      h.host_status = kDidBusBusy;
    } else if (res.AspiStatus == SS_NO_DEVICE || res.AspiStatus == SS_INVALID_HA) {
      h.host_status = kDidNoConnect;
    } else if (res.AspiStatus != SS_COMP) {
      h.host_status = kDidError;
    }
  }
  // Only non-zero fields override, so an answer cannot force a field back to zero.
  if (scripted) {
    if (answer.HostStatus) h.host_status = answer.HostStatus;
    if (answer.DriverStatus) h.driver_status = answer.DriverStatus;
    if (answer.Status) h.status = answer.Status;
    if (!answer.Sense.empty()) {
      h.sb_len_wr = static_cast<unsigned char>(std::min<size_t>(h.mx_sb_len, answer.Sense.size()));
      std::memcpy(h.sbp, answer.Sense.data(), h.sb_len_wr);
    }
    if (answer.Resid) h.resid = answer.Resid;
  }
  // The status is shifted right one bit, as the sg driver reports it: CHECK CONDITION 0x02 gives
  // 0x01.
  h.masked_status = static_cast<unsigned char>(h.status >> 1);
  // Any non-zero status, host status or driver status sets SG_INFO_CHECK.
  if (h.status || h.host_status || h.driver_status) h.info |= SG_INFO_CHECK;
  return 0;
}

}  // namespace ostrel::mmc::testing
