// The programs' end: "\\.\E:" and "\\.\OstrelUDF" as devices of the Win32
// substitute, each handle one connection to a host.
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/channel_io.h"
#include "drive/drive_letter.h"
#include "ostrel/devices.h"
#include "ostrel/stateroot.h"
#include "ostrel/volume_channel.h"
#include "ostrel/win32_remote.h"
#include "ostrel/win32_sync.h"
#include "ostrel/win32_errors.h"

namespace ostrel::volchannel {
namespace {

// ControlDeviceChangeEvent's event, once a part of the program asked for it.
std::atomic<HANDLE> g_controlChange{nullptr};

void ControlDeviceChanged() {
  if (HANDLE e = g_controlChange.load()) SetEvent(e);
}

// Why a host could not be reached, as CreateFile says it: no socket, or one
// nobody listens on (its host died), is no host at all (ERROR_FILE_NOT_FOUND,
// as for a device that is not there); anything else is a host that may serve
// a volume this program cannot reach.
DWORD ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EAGAIN:
      return ERROR_BUSY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

int Connect(const std::string& path, DWORD* error) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  *error = ERROR_GEN_FAILURE;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ConnectError(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = ConnectError(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// One connection. A reader thread takes everything the host sends: the
// replies, handed to the waiting request, and the host's calls (user-mode
// calls for this process's threads, questions about its handles), served at
// once. The host serves one request of a handle at a time, so a request
// waits for the one before.
class ChannelFile : public DeviceFile {
 public:
  ChannelFile(int fd, bool control) : link_(std::make_shared<Link>(fd)) {
    link_->Self = link_;
    link_->Control = control;
    reader_ = std::thread([link = link_] { link->Read(); });
  }
  ~ChannelFile() override {
    link_->ClosedHere = true;
    shutdown(link_->Fd, SHUT_RDWR);
    reader_.join();
  }

  // Sends one request and takes its answer; the status, or a broken
  // connection as `broken` (a device gone, for a handle the host served).
  uint32_t Call(WireRequest r, const void* in, void* out, uint32_t* returned,
                uint32_t broken = kStatusNoSuchDevice) {
    std::lock_guard<std::mutex> g(callMu_);
    r.Thread = KernelThreadId();
    // A host that refuses at once may close before the request is written:
    // its answer is read all the same (the reader sees the close after it).
    link_->Write(&r, sizeof r, in, r.InLength);
    std::unique_lock<std::mutex> l(link_->Mu);
    link_->Cv.wait(l, [&] { return link_->ReplyReady || link_->Broken; });
    if (!link_->ReplyReady) return broken;
    link_->ReplyReady = false;
    const WireReply& reply = link_->Reply;
    if (reply.OutLength > r.OutLength) return kStatusNoSuchDevice;
    if (reply.OutLength) std::memcpy(out, link_->ReplyData.data(), reply.OutLength);
    *returned = reply.OutLength;
    return reply.Status;
  }

  DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override {
    *returned = 0;
    if (inLength > kMaxTransfer || outLength > kMaxTransfer || (inLength && !in) || (outLength && !out))
      return ERROR_INVALID_PARAMETER;
    WireRequest r{kRequestMagic, kVersion, static_cast<uint16_t>(Op::Control), code, inLength, outLength, {}, 0};
    uint32_t n = 0;
    uint32_t status = Call(r, in, out, &n);
    *returned = n;
    return ChannelStatusToWin32(status);
  }

 private:
  struct Link {
    explicit Link(int fd) : Fd(fd) {}
    ~Link() { close(Fd); }

    bool Write(const void* record, size_t length, const void* data = nullptr, size_t dataLength = 0) {
      std::lock_guard<std::mutex> g(WriteMu);
      return WriteAll(Fd, record, length) && (!dataLength || WriteAll(Fd, data, dataLength));
    }

    void Read() {
      for (uint32_t magic; ReadAll(Fd, &magic, sizeof magic);) {
        if (magic == kReplyMagic) {
          WireReply reply{magic, 0, 0, 0};
          std::vector<char> data;
          if (!ReadAll(Fd, &reply.Status, sizeof reply - sizeof magic) || reply.OutLength > kMaxTransfer) break;
          data.resize(reply.OutLength);
          if (reply.OutLength && !ReadAll(Fd, data.data(), reply.OutLength)) break;
          std::lock_guard<std::mutex> g(Mu);
          Reply = reply;
          ReplyData.swap(data);
          ReplyReady = true;
          Cv.notify_all();
        } else if (magic == kCallMagic) {
          WireCall call{magic, 0, 0, 0, 0, 0, 0, 0, 0};
          if (!ReadAll(Fd, &call.Kind, sizeof call - sizeof magic)) break;
          if (call.Kind == uint32_t(CallKind::UserApc)) {
            // A thread that has ended takes no call; the host's kernel learns
            // nothing of it, as an NT kernel learns nothing of a call queued
            // to a thread that never waits alertably again.
            QueueUserApcToThread(call.Thread, call.Routine, ULONG_PTR(call.Context), ULONG_PTR(call.Arg1),
                                 ULONG_PTR(call.Arg2));
          } else if (call.Kind == uint32_t(CallKind::QueryHandle)) {
            AnswerHandle(call.Handle);
          } else {
            break;
          }
        } else {
          break;
        }
      }
      {
        std::lock_guard<std::mutex> g(Mu);
        Broken = true;
        Cv.notify_all();
      }
      // The host let go of the control device (it ended): whoever keeps a
      // handle of it learns so.
      if (Control && !ClosedHere) ControlDeviceChanged();
    }

    // Shares the event with the host's kernel, which learns of every SetEvent.
    void AnswerHandle(uint32_t handle) {
      std::weak_ptr<Link> self = Self;
      bool manual = false;
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
      bool event = handle && ShareEventWithKernel(
                                 h,
                                 [self, handle] {
                                   auto link = self.lock();
                                   WireRequest set{kRequestMagic, kVersion, uint16_t(Op::EventSet), handle, 0, 0,
                                                   {}, 0};
                                   if (link) link->Write(&set, sizeof set);
                                 },
                                 &manual);
      HandleKind kind = !event ? HandleKind::Unknown : manual ? HandleKind::ManualResetEvent : HandleKind::AutoResetEvent;
      WireRequest answer{kRequestMagic, kVersion, uint16_t(Op::HandleAnswer), handle, 0, uint32_t(kind), {}, 0};
      Write(&answer, sizeof answer);
    }

    const int Fd;
    bool Control = false;                // a handle of the control device
    std::atomic<bool> ClosedHere{false};  // the program closed the handle
    std::weak_ptr<Link> Self;
    std::mutex WriteMu;
    std::mutex Mu;
    std::condition_variable Cv;
    bool ReplyReady = false;
    bool Broken = false;
    WireReply Reply{};
    std::vector<char> ReplyData;
  };

  std::shared_ptr<Link> link_;
  std::thread reader_;
  std::mutex callMu_;
};

// Opens `target` on the host listening at `path`; null with *error set when
// no host answers or it refuses the open.
std::unique_ptr<DeviceFile> OpenOn(const std::string& path, const std::string& target, DWORD* error) {
  int fd = Connect(path, error);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<ChannelFile>(fd, target == kControlDeviceName);
  WireRequest r{kRequestMagic, kVersion, static_cast<uint16_t>(Op::Open), 0, 0, 0, {}, 0};
  std::memcpy(r.Target, target.c_str(), std::min(target.size(), sizeof r.Target - 1));
  uint32_t n = 0;
  // A host that drops the connection before it answers was reached and did
  // not say whether it serves the device.
  uint32_t status = file->Call(r, nullptr, nullptr, &n, kStatusPipeBroken);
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
    // Taken back when the module that holds this code is unloaded.
    static DeviceNamespaces own;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      own.Register(std::string(1, letter) + ":", [](const std::string& name, DWORD* error) {
        std::unique_ptr<DeviceFile> none;
        if (name.size() != 2) {
          *error = ERROR_FILE_NOT_FOUND;
          return none;
        }
        const char l = CDriveLetter::From(name[0]).Char();
        return OpenOn(ChannelSocketPath(), std::string(1, l) + ":", error);
      });
    }
    // The driver's control device, in the one host of the state root.
    // Programs on NT 5 and later name it in the global namespace.
    for (std::string prefix : {std::string(), std::string("Global\\")}) {
      own.Register(prefix + kControlDeviceName, [prefix](const std::string& name, DWORD* error) {
        std::unique_ptr<DeviceFile> none;
        if (name.size() != prefix.size() + sizeof kControlDeviceName - 1) {
          *error = ERROR_FILE_NOT_FOUND;
          return none;
        }
        return OpenOn(ChannelSocketPath(), kControlDeviceName, error);
      });
    }
  });
}

void* ControlDeviceChangeEvent() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_controlChange = event;
    // A host puts its socket in place once it listens (a rename): a thread
    // of this process sleeps in the kernel until then.
    const std::string folder = StateDir("udfhost");
    const std::string socket = ChannelSocketPath().substr(folder.size() + 1);
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
      if (fd >= 0) close(fd);
      return;
    }
    std::thread([fd, socket] {
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buffer + at);
          if (e->len && socket == e->name) ControlDeviceChanged();
          at += static_cast<ssize_t>(sizeof *e + e->len);
        }
      }
      close(fd);
    }).detach();
  });
  return g_controlChange.load();
}

}  // namespace ostrel::volchannel
