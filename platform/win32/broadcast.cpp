// The WM_DEVICECHANGE broadcast between processes.
//
// Every listening window owns a datagram socket under <root>/broadcast named
// "app-<pid>-<n>" or "drv-<pid>-<n>". A broadcast sends one datagram to each,
// in name order; datagrams between two sockets arrive in order, so every
// listener sees one sender's messages in send order. Sockets of processes
// that died refuse the connection and are removed.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "ostrel/clock.h"
#include "ostrel/stateroot.h"
#include "ostrel/win32_messages.h"

namespace ostrel {
namespace {

constexpr uint32_t kWireMagic = 0x4F42524Du;  // "MRBO"
// This is the largest record Broadcast will copy, and Receive sizes its buffer from it.
constexpr size_t kMaxRecord = 4096;

// The header is copied raw with memcpy, and the record bytes follow it directly, so the sender and
// the receiver must use the same layout.
struct WireHeader {
  uint32_t magic;
  uint32_t message;
  uint64_t wParam;
  uint32_t senderPid;
  uint32_t recordLength;
};

// The serial keeps the names of several endpoints in one process apart, since the pid alone would
// repeat.
std::atomic<unsigned> g_endpointSerial{0};

// A path is refused unless it leaves at least one byte free in sun_path; the memset zeroes that
// byte, which ends the name.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// Full paths are returned in sorted order, which is the order in which sends go out; if the
// directory cannot be opened, the list is empty.
std::vector<std::string> Endpoints(bool applications, bool drivers) {
  std::vector<std::string> names;
  std::string dir = StateDir("broadcast");
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if ((applications && name.rfind("app-", 0) == 0) || (drivers && name.rfind("drv-", 0) == 0))
        names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One unbound socket serves every send. Any failure to create it drops the whole broadcast without
// a word.
void SendToAll(const std::vector<uint8_t>& datagram, bool applications, bool drivers, bool skipOwnProcess) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const std::string own = "-" + std::to_string(getpid()) + "-";
  for (const std::string& path : Endpoints(applications, drivers)) {
    // Only the file name after the last slash is searched for "-<pid>-", so a pid that happens to
    // appear in the directory path is not matched. With pid 42, "app-42-0" is skipped but
    // "app-420-1" is not.
    if (skipOwnProcess && path.find(own, path.rfind('/')) != std::string::npos) continue;
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) continue;
    // A full mailbox is retried every 5 ms for up to 201 attempts, which is about one second,
    // before the broadcast moves on to the next listener.
    for (int attempt = 0;; ++attempt) {
      ssize_t n = sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                         sizeof addr);
      if (n >= 0) break;
      if (errno == ECONNREFUSED || errno == ENOENT) {
        unlink(path.c_str());  // its process is gone
        break;
      }
      // A full mailbox: give its owner a moment, then give up on it, as a
      // posted message to a hung window's full queue is lost.
      if ((errno != EAGAIN && errno != ENOBUFS) || attempt >= 200) break;
      usleep(5000);
    }
  }
  close(fd);
}

// Record sizes that each device type of a device broadcast can have.
bool RecordShapeValid(const uint8_t* data, size_t length) {
  // The header's dbch_size must equal the number of record bytes that actually arrived, and a
  // volume record must also be exactly the size of DEV_BROADCAST_VOLUME.
  if (length < sizeof(DEV_BROADCAST_HDR)) return false;
  DEV_BROADCAST_HDR header;
  std::memcpy(&header, data, sizeof header);
  if (header.dbch_size != length) return false;
  switch (header.dbch_devicetype) {
    case DBT_DEVTYP_VOLUME:
      return length == sizeof(DEV_BROADCAST_VOLUME);
    case DBT_DEVTYP_OEM:
    case DBT_DEVTYP_PORT:
    case DBT_DEVTYP_DEVICEINTERFACE:
    case DBT_DEVTYP_HANDLE:
      return true;
    default:
      return false;
  }
}

// The result is 1 once the datagram is handed to SendToAll, whatever happened to each listener; it
// is -1 with ERROR_INVALID_PARAMETER for a record that cannot be copied or for a pointer carried
// by another message.
long Broadcast(UINT message, WPARAM wParam, LPARAM lParam, bool applications, bool drivers, bool skipOwnProcess) {
  std::vector<uint8_t> datagram(sizeof(WireHeader));
  uint32_t recordLength = 0;
  if (message == WM_DEVICECHANGE && lParam) {
    const auto* record = reinterpret_cast<const uint8_t*>(lParam);
    DWORD size;
    // The record's length is taken from its first DWORD, the dbch_size of its header, and that
    // many bytes are copied.
    std::memcpy(&size, record, sizeof size);
    if (size < sizeof(DEV_BROADCAST_HDR) || size > kMaxRecord) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    recordLength = size;
    datagram.insert(datagram.end(), record, record + size);
  } else if (lParam) {
    // Only device broadcasts carry a record; a bare pointer means nothing
    // in another process.
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The header goes into the space reserved at the front only after the record has been appended
  // behind it.
  WireHeader header{kWireMagic, message, wParam, static_cast<uint32_t>(getpid()), recordLength};
  std::memcpy(datagram.data(), &header, sizeof header);
  SendToAll(datagram, applications, drivers, skipOwnProcess);
  return 1;
}

}  // namespace

// A stale socket file of the same name is unlinked before binding. If any step fails, fd_ stays or
// becomes -1, and Receive then returns false.
BroadcastEndpoint::BroadcastEndpoint(Kind kind) {
  path_ = StateDir("broadcast") + (kind == Kind::Application ? "/app-" : "/drv-") + std::to_string(getpid()) +
          "-" + std::to_string(g_endpointSerial++);
  sockaddr_un addr;
  if (!FillAddress(path_, &addr)) return;
  unlink(path_.c_str());
  // The socket is non-blocking, so Receive can do its own waiting against the Clock deadline.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

BroadcastEndpoint::~BroadcastEndpoint() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

// A datagram that is too short or malformed is counted in dropped_ and skipped, and the wait goes
// on. The deadline uses Clock, so a virtual clock governs the timeout; the call returns false on
// timeout or on a socket error.
bool BroadcastEndpoint::Receive(BroadcastMessage* out, DWORD timeoutMs) {
  if (fd_ < 0) return false;
  Clock& clock = Clock::Instance();
  const uint64_t deadline = timeoutMs == INFINITE ? Clock::kForever : clock.NowMs() + timeoutMs;
  // The one spare byte means a datagram longer than the largest valid one is cut to this size, and
  // it then shows a record length that no valid sender produces.
  std::vector<uint8_t> buffer(sizeof(WireHeader) + kMaxRecord + 1);
  for (;;) {
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      WireHeader header;
      size_t length = static_cast<size_t>(n);
      if (length < sizeof header) {
        ++dropped_;
        continue;
      }
      std::memcpy(&header, buffer.data(), sizeof header);
      const uint8_t* record = buffer.data() + sizeof header;
      size_t recordLength = length - sizeof header;
      // A message with no record is accepted for any message number, but a record is accepted only
      // with WM_DEVICECHANGE and only in a valid shape.
      bool valid = header.magic == kWireMagic && header.recordLength == recordLength &&
                   (recordLength == 0 || (header.message == WM_DEVICECHANGE && RecordShapeValid(record, recordLength)));
      if (!valid) {
        ++dropped_;
        continue;
      }
      out->message = header.message;
      out->wParam = static_cast<WPARAM>(header.wParam);
      out->senderPid = header.senderPid;
      out->record.assign(record, record + recordLength);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const uint64_t now = clock.NowMs();
    if (now >= deadline) return false;
    // On the real clock the socket is waited for until the deadline; a
    // virtual clock's deadline is seen in short slices.
    int slice = 2;
    // On the real clock, poll waits for the time left, capped at INT_MAX ms, or without limit for
    // INFINITE. For example, with 300 ms left it blocks for up to 300 ms.
    if (!clock.IsVirtual()) slice = deadline == Clock::kForever ? -1 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, slice);
  }
}

namespace {
// The pointer is atomic, so SetWindowMessageHook can replace it while PostMessageA reads it on
// another thread.
std::atomic<WindowPoster> g_windowPoster{nullptr};
}  // namespace

void SetWindowMessageHook(WindowPoster post) { g_windowPoster = post; }

namespace detail {
// Raw bytes go to every endpoint, including those of this process, and get no header or checks.
void SendRawBroadcastForTests(const std::vector<uint8_t>& bytes) { SendToAll(bytes, true, true, false); }
}  // namespace detail

}  // namespace ostrel

long BroadcastSystemMessageA(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam) {
  // A null recipients pointer means all components; BSM_ALLCOMPONENTS is compared as a whole
  // value, and other bits pick applications or drivers one by one.
  DWORD who = recipients ? *recipients : BSM_ALLCOMPONENTS;
  bool applications = who == BSM_ALLCOMPONENTS || (who & BSM_APPLICATIONS);
  bool drivers = who == BSM_ALLCOMPONENTS || (who & BSM_INSTALLABLEDRIVERS);
  return ostrel::Broadcast(message, wParam, lParam, applications, drivers, (flags & BSF_IGNORECURRENTTASK) != 0);
}

// A broadcast post reaches applications only, never drivers, and includes this process's own
// windows. Any other window goes to the installed poster, and fails with
// ERROR_INVALID_WINDOW_HANDLE when there is none.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window != HWND_BROADCAST) {
    if (ostrel::WindowPoster post = ostrel::g_windowPoster) return post(window, message, wParam, lParam);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return ostrel::Broadcast(message, wParam, lParam, true, false, false) > 0 ? TRUE : FALSE;
}
