// The programs' end: "\\.\E:" and "\\.\OstrelUDF" as devices of the Win32
// substitute, each handle one connection to a host.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "channel_io.h"
#include "drive/drive_letter.h"
#include "ostrel/devices.h"
#include "ostrel/stateroot.h"
#include "ostrel/volume_channel.h"
#include "ostrel/win32_errors.h"

namespace ostrel::volchannel {
namespace {

int Connect(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ChannelFile : public DeviceFile {
 public:
  explicit ChannelFile(int fd) : fd_(fd) {}
  ~ChannelFile() override { close(fd_); }

  // Sends one request and takes its answer; the status, or a broken
  // connection as STATUS_NO_SUCH_DEVICE.
  uint32_t Call(const WireRequest& r, const void* in, void* out, uint32_t* returned) {
    std::lock_guard<std::mutex> g(mu_);
    WireReply reply{};
    if (!WriteAll(fd_, &r, sizeof r) || (r.InLength && !WriteAll(fd_, in, r.InLength)) ||
        !ReadAll(fd_, &reply, sizeof reply) || reply.Magic != kReplyMagic || reply.OutLength > r.OutLength ||
        (reply.OutLength && !ReadAll(fd_, out, reply.OutLength)))
      return kStatusNoSuchDevice;
    *returned = reply.OutLength;
    return reply.Status;
  }

  DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override {
    *returned = 0;
    if (inLength > kMaxTransfer || outLength > kMaxTransfer || (inLength && !in) || (outLength && !out))
      return ERROR_INVALID_PARAMETER;
    WireRequest r{kRequestMagic, kVersion, static_cast<uint16_t>(Op::Control), code, inLength, outLength, {}};
    uint32_t n = 0;
    uint32_t status = Call(r, in, out, &n);
    *returned = n;
    return ChannelStatusToWin32(status);
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Opens `target` on the host listening at `path`; null with *error set when
// no host answers or it refuses the open.
std::unique_ptr<DeviceFile> OpenOn(const std::string& path, const std::string& target, DWORD* error) {
  int fd = Connect(path);
  if (fd < 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  auto file = std::make_unique<ChannelFile>(fd);
  WireRequest r{kRequestMagic, kVersion, static_cast<uint16_t>(Op::Open), 0, 0, 0, {}};
  std::memcpy(r.Target, target.c_str(), std::min(target.size(), sizeof r.Target - 1));
  uint32_t n = 0;
  uint32_t status = file->Call(r, nullptr, nullptr, &n);
  if (status != kStatusSuccess) {
    *error = ChannelStatusToWin32(status);
    return nullptr;
  }
  return file;
}

}  // namespace

void RegisterVolumeChannelDevices() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      RegisterDeviceNamespace(std::string(1, letter) + ":", [](const std::string& name, DWORD* error) {
        std::unique_ptr<DeviceFile> none;
        if (name.size() != 2) {
          *error = ERROR_FILE_NOT_FOUND;
          return none;
        }
        const char l = CDriveLetter::From(name[0]).Char();
        return OpenOn(ChannelSocketPath(l), std::string(1, l) + ":", error);
      });
    }
    // The driver's control device: every host loads the driver, so any of
    // them answers for it (the first by drive letter).
    RegisterDeviceNamespace(kControlDeviceName, [](const std::string& name, DWORD* error) {
      std::unique_ptr<DeviceFile> file;
      *error = ERROR_FILE_NOT_FOUND;
      if (name.size() != sizeof kControlDeviceName - 1) return file;
      for (char l = 'A'; l <= 'Z' && !file; ++l) {
        if (access(ChannelSocketPath(l).c_str(), F_OK) == 0) file = OpenOn(ChannelSocketPath(l), kControlDeviceName, error);
      }
      return file;
    });
  });
}

}  // namespace ostrel::volchannel
