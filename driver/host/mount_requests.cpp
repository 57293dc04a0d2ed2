/*
 * Carries mount requests between the mount program and the driver host over a Unix stream socket
 * in the state root. AskHostToMount connects, writes a RequestHead and the path, then reads one
 * code byte and everything after it, until the host closes, as the message. On the host, Start
 * binds the socket and starts an acceptor thread running Serve, which gives each connection its
 * own thread running Answer. Answer checks the peer and the request, calls Mount, replies, then
 * moves its own thread into Finished, where Serve joins it on the next accept. Stop, also run by
 * the destructor, sets Stopping under Mu and joins every thread.
 */
#include "mount_requests.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "drive/drive_letter.h"
#include "ostrel/channel_io.h"
#include "ostrel/clock.h"
#include "ostrel/stateroot.h"

namespace udfhost {

using ostrel::volchannel::ReadAll;
using ostrel::volchannel::WriteAll;

namespace {

constexpr size_t kMaxPath = 4096;
// After accept fails for want of descriptors or memory, the next try waits.
constexpr uint64_t kAcceptPauseMs = 200;

std::string SocketPath() { return ostrel::StateDir("udfhost") + "/mnt.sock"; }

// Fails unless the path and its terminating NUL both fit in sun_path.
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
  // The cast cannot truncate: the path was already limited to kMaxPath, which fits in 16 bits.
  RequestHead head{letter, 0, static_cast<uint16_t>(mountPoint.size())};
  unsigned char answer = 0;
  bool answered = WriteAll(fd, &head, sizeof head) && WriteAll(fd, mountPoint.data(), mountPoint.size()) &&
                  ReadAll(fd, &answer, 1);
  if (answered) {
    *code = answer;
    message->clear();
    char buffer[512];
    // The host closes the connection after its message, so reading to end of file collects all of
    // it.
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
  mutable std::mutex Mu;
  std::map<int, std::thread> Requests;  // socket -> the thread serving it
  std::vector<std::thread> Finished;    // threads whose request ended
  bool Stopping = false;
  uint64_t AcceptFailures = 0;

  void Serve() {
    for (;;) {
      int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        {
          std::lock_guard<std::mutex> g(Mu);
          // Stop shuts the listener down to make accept fail; checking Stopping first turns that
          // failure into a clean exit rather than an error.
          if (Stopping) return;
        }
        // These errors concern only one connection, so accepting simply goes on.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS) {
          // The program waits in the backlog until a descriptor is free.
          {
            std::lock_guard<std::mutex> g(Mu);
            ++AcceptFailures;
          }
          ostrel::Clock::Instance().SleepMs(kAcceptPauseMs);
          continue;
        }
        // The listener itself failed: programs are refused from now on
        // (and start a host of their own once this one ends).
        unlink(Path.c_str());
        return;
      }
      std::lock_guard<std::mutex> g(Mu);
      if (Stopping) {
        close(fd);
        return;
      }
      // Threads in Finished have already given up Mu and are returning, so joining them while Mu
      // is held cannot deadlock.
      for (std::thread& t : Finished) t.join();
      Finished.clear();
      // With 64 requests under way, a 65th is refused with kHostBusy.
      if (Requests.size() >= kMaxMountRequests) {
        Refuse(fd, kHostBusy, "the driver host is busy with other mount requests (try again)");
        close(fd);
        continue;
      }
      // The thread is added while Mu is held, so its Answer cannot look itself up in Requests
      // before the entry exists.
      Requests.emplace(fd, std::thread([this, fd] { Answer(fd); }));
    }
  }

  // The sends never block and never raise SIGPIPE, so a peer that does not read cannot stall the
  // acceptor.
  static void Refuse(int fd, int code, const std::string& message) {
    const auto c = static_cast<unsigned char>(code);
    if (send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
      send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads the whole request within the limit; FALSE when the peer was slow,
  // went away or sent a malformed one.
  static bool Read(int fd, RequestHead* head, std::string* path) {
    // A single deadline covers the whole request, not each read.
    ostrel::volchannel::CSocketDeadline deadline(fd, kMountRequestLimitMs);
    // A zero length is rejected here, which lets Answer call path.front() safely.
    if (!ReadAll(fd, head, sizeof *head) || head->PathLength == 0 || head->PathLength > kMaxPath) return false;
    path->resize(head->PathLength);
    return ReadAll(fd, path->data(), path->size()) && path->find('\0') == std::string::npos;
  }

  void Answer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    RequestHead head{};
    std::string path;
    // A peer with another user id, or a request that fails to arrive whole, gets no reply; the
    // connection is just closed.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid() &&
        Read(fd, &head, &path)) {
      std::string message;
      int code = kBadRequest;
      const char letter = CDriveLetter::From(head.Letter).Char();
      if (!letter) {
        char shown[8];
        // For example, the byte 0xFF is shown as "0xFF", which fits in the buffer with its NUL.
        std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(head.Letter));
        message = std::string("no drive is named ") + shown + ": a drive letter is A to Z";
      } else if (path.front() != '/') {
        // Another process's working folder means nothing to the host.
        message = path + ": the mount point must be an absolute path";
      } else {
        code = Mount(letter, path, &message);
      }
      const auto c = static_cast<unsigned char>(code);
      if (WriteAll(fd, &c, 1)) WriteAll(fd, message.data(), message.size());
    }
    // Closing and erasing under the same lock means a new connection that reuses this descriptor
    // number cannot be added to Requests until the old entry is gone.
    std::lock_guard<std::mutex> g(Mu);
    close(fd);
    auto it = Requests.find(fd);
    if (it != Requests.end()) {
      Finished.push_back(std::move(it->second));
      Requests.erase(it);
    }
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
  // The backlog is 8; a connection waiting in it is taken on a later accept.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(s.Path.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0) {
    *error = "cannot serve " + s.Path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  s.Listener = fd;
  // The lambda captures State by reference; this is safe because State lives behind state_ and
  // does not move.
  s.Acceptor = std::thread([&s] { s.Serve(); });
  return true;
}

void CMountRequestServer::Stop() {
  State& s = *state_;
  // Stop returns at once after a first Stop or a failed Start, so the destructor can always call
  // it.
  if (s.Listener < 0) return;
  // Removing the socket file first makes new AskHostToMount calls fail to connect.
  unlink(s.Path.c_str());
  {
    std::lock_guard<std::mutex> g(s.Mu);
    s.Stopping = true;
    // A request still being read ends; one being mounted is answered.
    for (auto& [fd, thread] : s.Requests) shutdown(fd, SHUT_RD);
  }
  shutdown(s.Listener, SHUT_RDWR);
  s.Acceptor.join();
  close(s.Listener);
  s.Listener = -1;
  // The lists are swapped out under the lock and joined outside it, because each Answer thread
  // takes Mu before it ends.
  std::map<int, std::thread> requests;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(s.Mu);
    requests.swap(s.Requests);
    finished.swap(s.Finished);
  }
  for (auto& [fd, thread] : requests) thread.join();
  for (std::thread& thread : finished) thread.join();
}

uint64_t CMountRequestServer::AcceptFailures() const {
  std::lock_guard<std::mutex> g(state_->Mu);
  return state_->AcceptFailures;
}

}  // namespace udfhost
