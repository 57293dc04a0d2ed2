// Commands to Linux optical drives through SG_IO, answered in the emulated
// drive's form.
#include "ostrel/mmc/sg_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "aspi/aspi_srb.h"
#include "mmc/mmc_opcodes.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// Host statuses of the kernel's SCSI midlayer (the DID_ codes) and of ASPI
// that the drive layer does not name.
enum : uint16_t {
  kDidOk = 0x00, kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDidTimeOut = 0x03, kDidBadTarget = 0x04,
  kDidAbort = 0x05, kDidParity = 0x06, kDidReset = 0x08, kDidImmRetry = 0x0C, kDidRequeue = 0x0D,
  kDidTransportDisrupted = 0x0E,
};
enum : uint16_t { kDriverBusy = 0x01, kDriverTimeout = 0x06 };
constexpr uint8_t kHastatBusReset = 0x0E;
constexpr uint8_t kStatusTaskSetFull = 0x28;

class CKernelSg : public SgSystem {
 public:
  int Open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int Ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void Close(int fd) override { ::close(fd); }

  // The block device of the node (an sg node names its block device in
  // sysfs), then that device's line in the mount table.
  std::string MountPoint(const std::string& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    dev_t dev = st.st_rdev;
    if (S_ISCHR(st.st_mode)) {
      std::string base = path.substr(path.rfind('/') + 1);
      DIR* d = opendir(("/sys/class/scsi_generic/" + base + "/device/block").c_str());
      if (!d) return "";
      std::string block;
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') block = e->d_name;
      closedir(d);
      if (block.empty() || stat(("/dev/" + block).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
      dev = st.st_rdev;
    } else if (!S_ISBLK(st.st_mode)) {
      return "";
    }
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream l(line);
      std::string id, parent, devno, root, point;
      l >> id >> parent >> devno >> root >> point;
      if (devno != want) continue;
      std::string out;  // the table writes a space as \040
      for (size_t i = 0; i < point.size(); ++i) {
        if (point[i] == '\\' && i + 3 < point.size()) {
          out += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
          i += 3;
        } else {
          out += point[i];
        }
      }
      return out;
    }
    return "";
  }

  std::string OwnerGroup(const std::string& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    group* g = getgrgid(st.st_gid);
    return g ? g->gr_name : "";
  }
};

CKernelSg g_kernel;

// An open node; closed when the last command that uses it has ended.
struct COpenNode {
  COpenNode(SgSystem* system, int fd) : System(system), Fd(fd) {}
  ~COpenNode() { System->Close(Fd); }
  SgSystem* System;
  int Fd;
};

// This process's descriptors of device nodes: commands use the shared one,
// or the exclusive one while an exclusive session holds the node. A command
// runs outside the lock, so a long command on one drive holds up no other.
struct DeviceFd {
  std::shared_ptr<COpenNode> Node;
  bool Exclusive = false;
  std::string Problem;
};

std::mutex g_mu;
SgSystem* g_system = &g_kernel;
// Never destroyed: descriptors still open at exit are the kernel's to close,
// and a test's fake system may be gone by then.
std::map<std::string, DeviceFd>& Devices() {
  static auto* devices = new std::map<std::string, DeviceFd>;
  return *devices;
}

// Opens for commands: writing needs the node open for writing, and a drive
// without a disc opens only without waiting for one.
int OpenForCommands(const std::string& path, int extra) {
  int fd = g_system->Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | extra);
  if (fd < 0 && (errno == EROFS) && extra == 0) fd = g_system->Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

std::string OpenProblem(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
      return "no such device node: " + path + " (an optical drive is /dev/sr0 or /dev/sgN: ls /dev/sr*)";
    case EACCES:
    case EPERM: {
      std::string group = g_system->OwnerGroup(path);
      if (group.empty()) group = "that owns it";
      else group = "'" + group + "' that owns it";
      return "permission denied opening " + path + ": add your user to the group " + group +
             " (usermod -aG GROUP USER, then log in again)";
    }
    case EBUSY:
      return path + " is held exclusively by another program (a burner or player, or a mount): close it and try again";
    case ENXIO:
    case ENODEV:
      return "no device behind " + path + " (is the drive connected and its driver loaded?)";
    default:
      return "cannot open " + path + ": " + std::strerror(error);
  }
}

uint8_t OpenStatus(int error) {
  switch (error) {
    case EBUSY: return SS_ASPI_IS_BUSY;
    case EACCES:
    case EPERM: return SS_NO_ASPI;
    default: return SS_NO_DEVICE;
  }
}

bool BlockTransfer(uint8_t op) {
  switch (op) {
    case kRead10: case kRead12: case kReadCd: case kReadCdMsf:
    case kWrite10: case kWrite12: case kWriteAndVerify10:
      return true;
    default:
      return false;
  }
}

// The request's outcome from the kernel's answer.
ScsiResult FromHeader(const sg_io_hdr_t& h, const ScsiRequest& r, const uint8_t* sense) {
  ScsiResult res;
  res.Transferred = r.DataLength > static_cast<uint32_t>(std::max(h.resid, 0))
                        ? r.DataLength - static_cast<uint32_t>(std::max(h.resid, 0))
                        : 0;
  const bool check = (h.status & 0x7E) == STATUS_CHKCOND;
  if (check && h.sb_len_wr >= 14 && (sense[0] & 0x7E) == 0x70) {
    res.AspiStatus = SS_ERR;
    res.TargetStatus = STATUS_CHKCOND;
    std::memcpy(res.Sense, sense, std::min<size_t>(h.sb_len_wr, sizeof res.Sense));
    return res;
  }
  if (check && h.sb_len_wr >= 4 && (sense[0] & 0x7E) == 0x72) {
    // Descriptor-format sense, in the fixed form the callers read.
    res.AspiStatus = SS_ERR;
    res.TargetStatus = STATUS_CHKCOND;
    res.Sense[0] = 0x70;
    res.Sense[2] = sense[1] & 0x0F;
    res.Sense[7] = 10;
    res.Sense[12] = sense[2];
    res.Sense[13] = sense[3];
    return res;
  }
  switch (h.host_status) {
    case kDidOk: break;
    case kDidNoConnect:
    case kDidBadTarget: res.AspiStatus = SS_NO_DEVICE; return res;
    case kDidBusBusy:
    case kDidImmRetry:
    case kDidRequeue:
    case kDidTransportDisrupted: res.AspiStatus = SS_ASPI_IS_BUSY; return res;
    case kDidTimeOut: res.AspiStatus = SS_ERR, res.HostStatus = HASTAT_TIMEOUT; return res;
    case kDidAbort: res.AspiStatus = SS_ABORTED; return res;
    case kDidReset: res.AspiStatus = SS_ERR, res.HostStatus = kHastatBusReset; return res;
    case kDidParity:
    default: res.AspiStatus = SS_ERR, res.HostStatus = HASTAT_PHASE_ERR; return res;
  }
  switch (h.driver_status & 0x0F) {
    case kDriverTimeout: res.AspiStatus = SS_ERR, res.HostStatus = HASTAT_TIMEOUT; return res;
    case kDriverBusy: res.AspiStatus = SS_ASPI_IS_BUSY; return res;
    default: break;
  }
  const uint8_t status = h.status & 0xFE;
  if (status == STATUS_BUSY || status == kStatusTaskSetFull) {
    res.AspiStatus = SS_ASPI_IS_BUSY;
    res.TargetStatus = status;
    return res;
  }
  if (status != STATUS_GOOD && status != 0x04 /* condition met */) {
    // A check condition without sense, a reservation conflict: failed, with
    // nothing more to tell.
    res.AspiStatus = SS_ERR;
    res.TargetStatus = status;
    return res;
  }
  // A block transfer that moved less than asked did not do its work.
  if (h.resid > 0 && BlockTransfer(r.Cdb[0])) {
    res.AspiStatus = SS_ERR;
    res.HostStatus = HASTAT_DO_DU;
    return res;
  }
  res.AspiStatus = SS_COMP;
  return res;
}

ScsiResult Failure(uint8_t status) {
  ScsiResult res;
  res.AspiStatus = status;
  return res;
}

uint8_t IoctlStatus(int error) {
  switch (error) {
    case ENODEV:
    case ENXIO: return SS_NO_DEVICE;
    case EBUSY:
    case EAGAIN: return SS_ASPI_IS_BUSY;
    case EPERM:
    case EACCES: return SS_NO_ASPI;
    case EINVAL:
    case EFAULT:
    case EOVERFLOW: return SS_INVALID_SRB;
    case ENOMEM: return SS_INSUFFICIENT_RESOURCES;
    default: return SS_ABORTED;
  }
}

ScsiResult Run(int fd, const ScsiRequest& r) {
  uint8_t sense[32] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = r.DataLength == 0 ? SG_DXFER_NONE : r.Direction == kDirOut ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
  h.cmd_len = r.CdbLength;
  h.mx_sb_len = sizeof sense;
  h.dxfer_len = r.DataLength;
  h.dxferp = r.Data;
  h.cmdp = const_cast<uint8_t*>(r.Cdb);
  h.sbp = sense;
  h.timeout = SgTimeoutMs(r);
  if (g_system->Ioctl(fd, SG_IO, &h) != 0) return Failure(IoctlStatus(errno));
  return FromHeader(h, r, sense);
}

}  // namespace

void SetSgSystem(SgSystem* system) {
  std::lock_guard<std::mutex> g(g_mu);
  Devices().clear();
  g_system = system ? system : &g_kernel;
}

uint32_t SgTimeoutMs(const ScsiRequest& r) {
  constexpr uint32_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  const uint8_t* c = r.Cdb;
  switch (c[0]) {
    case kFormatUnit: {
      // The immediate bit is in the parameter list's header.
      const bool immediate = r.Direction == kDirOut && r.Data && r.DataLength >= 2 && (r.Data[1] & 0x02);
      return immediate ? 2 * kMinute : 4 * kHour;  // a full BD-RE certification at 2x
    }
    case kBlank: return (c[1] & 0x10) ? 2 * kMinute : 2 * kHour;  // a full DVD-RW blank at 1x
    case kCloseTrackSession: return (c[1] & 0x01) ? 2 * kMinute : kHour;  // a DVD-R DL finalization
    case kSynchronizeCache: return (c[1] & 0x02) ? 2 * kMinute : 30 * kMinute;
    case kRead10: case kRead12: case kReadCd: case kReadCdMsf:
    case kWrite10: case kWrite12: case kWriteAndVerify10: case kVerify10:
    case kReserveTrack: case kSendOpcInformation: case kRepairTrack: case kSetStreaming:
    case kStartStopUnit: case kLoadUnloadMedium:
      return 2 * kMinute;  // a slow spin-up, OPC or recovery on the way
    default: return 30 * kSecond;
  }
}

ScsiResult ExecuteOnDevice(const std::string& path, const ScsiRequest& r) {
  if (!r.Cdb || r.CdbLength < 6 || r.CdbLength > 16 || (r.DataLength > 0 && !r.Data)) return Failure(SS_INVALID_SRB);
  std::shared_ptr<COpenNode> node;
  {
    std::lock_guard<std::mutex> g(g_mu);
    DeviceFd& d = Devices()[path];
    if (!d.Node) {
      int fd = OpenForCommands(path, 0);
      if (fd < 0) {
        const int error = errno;
        d.Problem = OpenProblem(path, error);
        return Failure(OpenStatus(error));
      }
      d.Node = std::make_shared<COpenNode>(g_system, fd);
    }
    node = d.Node;
  }
  ScsiResult res = Run(node->Fd, r);
  std::lock_guard<std::mutex> g(g_mu);
  DeviceFd& d = Devices()[path];
  if (res.AspiStatus == SS_NO_DEVICE && d.Node == node && !d.Exclusive) {
    // Unplugged, or replaced: the next command opens the node again.
    d.Node.reset();
    d.Problem = "no device behind " + path + " any more (unplugged?)";
  } else {
    d.Problem.clear();
  }
  return res;
}

std::string DeviceProblem(const std::string& path) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = Devices().find(path);
  return it == Devices().end() ? "" : it->second.Problem;
}

bool ProbeDevice(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  int fd;
  {
    std::lock_guard<std::mutex> g(g_mu);
    fd = OpenForCommands(path, 0);
    if (fd < 0) return fail(OpenProblem(path, errno));
  }
  int version = 0;
  const bool scsi = g_system->Ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000;
  uint8_t inquiry[36] = {};
  const uint8_t cdb[6] = {kInquiry, 0, 0, 0, sizeof inquiry, 0};
  ScsiResult res;
  if (scsi) res = Run(fd, ScsiRequest{cdb, 6, kDirIn, inquiry, sizeof inquiry});
  g_system->Close(fd);
  if (!scsi) return fail(path + " is not a SCSI device (give an optical drive such as /dev/sr0 or /dev/sg1)");
  if (res.AspiStatus != SS_COMP) return fail(path + " does not answer INQUIRY (is the drive powered and connected?)");
  const int type = inquiry[0] & 0x1F;
  if (type != 0x05)
    return fail(path + " is not an optical drive (its SCSI peripheral device type is " + std::to_string(type) + ")");
  return true;
}

bool HoldDeviceExclusively(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> g(g_mu);
  DeviceFd& d = Devices()[path];
  if (d.Exclusive) return true;
  const std::string mounted = g_system->MountPoint(path);
  if (!mounted.empty()) {
    if (error)
      *error = "a file system on " + path + " is mounted at " + mounted + ": unmount it first (umount '" + mounted +
               "'); the suite does not unmount it for you";
    return false;
  }
  // The shared descriptor is let go first: the kernel counts it as another
  // opener of the node.
  d.Node.reset();
  int fd = OpenForCommands(path, O_EXCL);
  if (fd < 0) {
    if (error) *error = OpenProblem(path, errno);
    return false;
  }
  d.Node = std::make_shared<COpenNode>(g_system, fd);
  d.Exclusive = true;
  return true;
}

void ReleaseDevice(const std::string& path) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = Devices().find(path);
  if (it != Devices().end() && it->second.Exclusive) Devices().erase(it);
}

std::string DeviceMountPoint(const std::string& path) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_system->MountPoint(path);
}

bool EjectDevice(const std::string& path) {
  const uint8_t allow[6] = {kPreventAllowMediumRemoval, 0, 0, 0, 0, 0};
  const uint8_t eject[6] = {kStartStopUnit, 0, 0, 0, 0x02, 0};
  ExecuteOnDevice(path, ScsiRequest{allow, 6, kDirNone, nullptr, 0});
  return ExecuteOnDevice(path, ScsiRequest{eject, 6, kDirNone, nullptr, 0}).AspiStatus == SS_COMP;
}

}  // namespace ostrel::mmc
