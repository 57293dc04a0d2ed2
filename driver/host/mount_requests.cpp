#include "mount_requests.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "ostrel/channel_io.h"
#include "ostrel/stateroot.h"

namespace udfhost {

using ostrel::volchannel::ReadAll;
using ostrel::volchannel::WriteAll;

namespace {

constexpr size_t kMaxPath = 4096;
// A peer that sends half a request is dropped after this long.
constexpr int kPeerSeconds = 10;

std::string SocketPath() { return ostrel::StateDir("udfhost") + "/mnt.sock"; }

bool Address(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The request on the wire: letter, path length (u16), path.
struct RequestHead {
  char Letter;
  uint8_t Reserved;
  uint16_t PathLength;
};

}  // namespace

bool AskHostToMount(char letter, const std::string& mountPoint, int* code, std::string* message) {
  sockaddr_un a;
  if (mountPoint.size() > kMaxPath || !Address(SocketPath(), &a)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  RequestHead head{letter, 0, static_cast<uint16_t>(mountPoint.size())};
  unsigned char answer = 0;
  bool answered = WriteAll(fd, &head, sizeof head) && WriteAll(fd, mountPoint.data(), mountPoint.size()) &&
                  ReadAll(fd, &answer, 1);
  if (answered) {
    *code = answer;
    message->clear();
    char buffer[512];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) message->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answered;
}

struct CMountRequestServer::State {
  MountFn Mount;
  std::string Path;
  int Listener = -1;
  std::thread Acceptor;

  void Serve() {
    for (;;) {
      int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // stopped
      }
      Answer(fd);
      close(fd);
    }
  }

  void Answer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) return;
    timeval limit{kPeerSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    RequestHead head{};
    std::string path;
    if (!ReadAll(fd, &head, sizeof head) || head.PathLength == 0 || head.PathLength > kMaxPath) return;
    path.resize(head.PathLength);
    if (!ReadAll(fd, path.data(), path.size()) || path.find('\0') != std::string::npos) return;
    std::string message;
    auto code = static_cast<unsigned char>(Mount(head.Letter, path, &message));
    if (WriteAll(fd, &code, 1)) WriteAll(fd, message.data(), message.size());
  }
};

CMountRequestServer::CMountRequestServer(MountFn mount) : state_(std::make_unique<State>()) {
  state_->Mount = std::move(mount);
}

CMountRequestServer::~CMountRequestServer() { Stop(); }

bool CMountRequestServer::Start(std::string* error) {
  State& s = *state_;
  s.Path = SocketPath();
  sockaddr_un a;
  if (!Address(s.Path, &a)) {
    *error = "the state root's path is too long for a socket: " + s.Path;
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Only the host that holds the state root's host lock gets here: a socket
  // file that is already there was left by one that died.
  unlink(s.Path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(s.Path.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0) {
    *error = "cannot serve " + s.Path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  s.Listener = fd;
  s.Acceptor = std::thread([&s] { s.Serve(); });
  return true;
}

void CMountRequestServer::Stop() {
  State& s = *state_;
  if (s.Listener < 0) return;
  unlink(s.Path.c_str());
  shutdown(s.Listener, SHUT_RDWR);
  s.Acceptor.join();
  close(s.Listener);
  s.Listener = -1;
}

}  // namespace udfhost
