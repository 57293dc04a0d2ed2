#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/channel_io.h"
#include "ostrel/clock.h"
#include "ostrel/volume_channel_server.h"

namespace ostrel::volchannel {
namespace {

// A peer may be slow, never silent in the middle of an exchange: a request
// begun, the first request of a connection, an answer the host asked for
// must arrive within this time, or the connection ends.
constexpr uint64_t kPeerReadLimitMs = 10000;
// After accept fails for want of descriptors or memory, the next try waits.
constexpr uint64_t kAcceptPauseMs = 200;

// Reads `length` bytes that must come within the peer's read limit.
bool ReadWithin(int fd, void* data, size_t length) {
  CSocketDeadline deadline(fd, kPeerReadLimitMs);
  return ReadAll(fd, data, length);
}


// The host's side of one connection towards its program. Everything written
// on the socket goes through it, so replies and calls do not interleave.
class PeerLink : public IPeerLink {
 public:
  PeerLink(int fd, IChannelHandler& handler) : fd_(fd), handler_(handler), server_(std::this_thread::get_id()) {}

  bool Write(const void* record, size_t length, const void* data = nullptr, size_t dataLength = 0) {
    std::lock_guard<std::mutex> g(writeMu_);
    return !closed_ && WriteAll(fd_, record, length) && (!dataLength || WriteAll(fd_, data, dataLength));
  }
  void MarkClosed() {
    std::lock_guard<std::mutex> g(writeMu_);
    closed_ = true;
  }
  void SetHandle(void* handle) { handle_ = handle; }
  bool Broken() const { return broken_; }

  HandleKind QueryHandle(uint32_t handle) override {
    WireCall call{kCallMagic, uint32_t(CallKind::QueryHandle), 0, 0, 0, 0, 0, handle, 0};
    // Only the connection's thread reads the socket.
    if (std::this_thread::get_id() != server_ || broken_ || !Write(&call, sizeof call)) return HandleKind::Unknown;
    // Events the program sets meanwhile are taken on the way; a program that
    // does not answer in time is dropped.
    for (WireRequest r; ReadWithin(fd_, &r, sizeof r);) {
      if (r.Magic != kRequestMagic || r.Version != kVersion || r.InLength != 0) break;
      if (r.Op == uint16_t(Op::EventSet)) {
        handler_.EventSet(handle_, r.Code);
        continue;
      }
      if (r.Op != uint16_t(Op::HandleAnswer) || r.Code != handle) break;
      return r.OutLength <= uint32_t(HandleKind::ManualResetEvent) ? HandleKind(r.OutLength) : HandleKind::Unknown;
    }
    broken_ = true;  // the program broke the exchange: the connection ends
    return HandleKind::Unknown;
  }

  bool PostUserApc(uint32_t thread, uint32_t routine, uint64_t context, uint64_t arg1, uint64_t arg2) override {
    WireCall call{kCallMagic, uint32_t(CallKind::UserApc), thread, routine, context, arg1, arg2, 0, 0};
    return Write(&call, sizeof call);
  }

 private:
  int fd_;
  IChannelHandler& handler_;
  const std::thread::id server_;
  void* handle_ = nullptr;
  bool broken_ = false;  // the connection's thread only
  std::mutex writeMu_;
  bool closed_ = false;
};

}  // namespace


// One connection as the acceptor sees it.
struct Connection {
  std::thread Thread;
  void* Handle = nullptr;  // once opened; null again once it is closing
  bool Idle = false;       // waiting for the next request of an open handle
  uint64_t IdleSinceMs = 0;
  bool Reclaimed = false;  // ended by the host to make room
};

struct CChannelServer::State {
  IChannelHandler& Handler;
  std::string Path;
  int Listener = -1;
  std::thread Acceptor;
  std::mutex Mu;
  std::map<int, Connection> Connections;  // socket -> its connection
  size_t Reclaimed = 0;                   // of Connections, those ending to make room
  std::vector<std::thread> Finished;      // threads whose connection ended
  bool Stopping = false;
  uint64_t AcceptFailures = 0;  // accepts that failed for want of resources (tests)

  explicit State(IChannelHandler& handler) : Handler(handler) {}
  void Accept();
  bool MakeRoom();
  void Serve(int fd);
  bool ReadRequest(int fd, WireRequest* r, void* handle);
  void SetIdle(int fd, void* handle, bool idle);
  bool Answer(PeerLink& link, uint32_t status, uint32_t information, const void* out, uint32_t outLength);
};

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A well-formed request: known operation, lengths within the limits, and an
// open names its device with a terminated string.
bool WellFormed(const WireRequest& r) {
  if (r.Magic != kRequestMagic || r.Version != kVersion) return false;
  if (r.InLength > kMaxTransfer || r.OutLength > kMaxTransfer) return false;
  if (r.Op == static_cast<uint16_t>(Op::Open))
    return std::memchr(r.Target, 0, sizeof r.Target) != nullptr && r.InLength == 0 && r.OutLength == 0;
  if (r.Op == static_cast<uint16_t>(Op::EventSet)) return r.InLength == 0 && r.OutLength == 0;
  return r.Op == static_cast<uint16_t>(Op::Control);
}

}  // namespace

bool CChannelServer::PeerAllowed(uid_t peerUid) { return peerUid == geteuid(); }

uint64_t CChannelServer::AcceptFailures() const {
  std::lock_guard<std::mutex> g(state_->Mu);
  return state_->AcceptFailures;
}

CChannelServer::CChannelServer(IChannelHandler& handler) : state_(std::make_unique<State>(handler)) {}

CChannelServer::~CChannelServer() { Stop(); }

bool CChannelServer::Start(std::string* error) {
  State& s = *state_;
  s.Path = ChannelSocketPath();
  // Bound and listening under a name of its own first, then put in place:
  // a program that sees the socket appear can connect at once.
  const std::string fresh = s.Path + ".new";
  sockaddr_un a, at;
  if (!MakeAddress(s.Path, &a) || !MakeAddress(fresh, &at)) {
    *error = "the state root's path is too long for a socket: " + s.Path;
    return false;
  }
  // Left behind by a host that died, unless one still answers on it.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    *error = "another driver host serves this state root";
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  unlink(fresh.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || chmod(fresh.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0 || rename(fresh.c_str(), s.Path.c_str()) != 0) {
    *error = "cannot serve " + s.Path + ": " + std::strerror(errno);
    unlink(fresh.c_str());
    close(fd);
    return false;
  }
  s.Listener = fd;
  s.Acceptor = std::thread([&s] { s.Accept(); });
  return true;
}

void CChannelServer::Stop() {
  State& s = *state_;
  if (s.Listener < 0) return;
  {
    std::lock_guard<std::mutex> g(s.Mu);
    s.Stopping = true;
    for (auto& [fd, c] : s.Connections) shutdown(fd, SHUT_RDWR);
  }
  shutdown(s.Listener, SHUT_RDWR);
  s.Acceptor.join();
  close(s.Listener);
  s.Listener = -1;
  unlink(s.Path.c_str());
  std::vector<std::thread> connections;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(s.Mu);
    for (auto& [fd, c] : s.Connections) connections.push_back(std::move(c.Thread));
    s.Connections.clear();
    s.Reclaimed = 0;
    finished.swap(s.Finished);
  }
  for (auto& thread : connections) thread.join();
  for (auto& thread : finished) thread.join();
}

void CChannelServer::State::Accept() {
  for (;;) {
    int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      {
        std::lock_guard<std::mutex> g(Mu);
        if (Stopping) return;
      }
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS) {
        // The peer waits in the backlog until a descriptor is free again.
        {
          std::lock_guard<std::mutex> g(Mu);
          ++AcceptFailures;
        }
        Clock::Instance().SleepMs(kAcceptPauseMs);
        continue;
      }
      // The listener itself failed: the channel refuses from now on instead
      // of leaving programs waiting in connect.
      unlink(Path.c_str());
      shutdown(Listener, SHUT_RDWR);
      return;
    }
    std::lock_guard<std::mutex> g(Mu);
    if (Stopping) {
      close(fd);
      return;
    }
    for (auto& t : Finished) t.join();
    Finished.clear();
    if (Connections.size() - Reclaimed >= kMaxConnections && !MakeRoom()) {
      // Refused at once, so the program learns it instead of waiting.
      WireReply refused{kReplyMagic, kStatusInsufficientResources, 0, 0};
      send(fd, &refused, sizeof refused, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    Connections[fd].Thread = std::thread([this, fd] { Serve(fd); });
  }
}

// Every place is taken: the handle idle the longest, when it has been idle
// a while and holds nothing its close would undo, is ended to make room, so
// handles a program keeps and forgets cannot keep the suite's programs out
// (Mu held). FALSE when none may go.
bool CChannelServer::State::MakeRoom() {
  const uint64_t now = Clock::Instance().NowMs();
  int idlest = -1;
  uint64_t since = 0;
  for (auto& [fd, c] : Connections) {
    if (!c.Idle || c.Reclaimed || now - c.IdleSinceMs < kIdleReclaimMs || !Handler.MayReclaim(c.Handle)) continue;
    if (idlest < 0 || c.IdleSinceMs < since) {
      idlest = fd;
      since = c.IdleSinceMs;
    }
  }
  if (idlest < 0) return false;
  Connections[idlest].Reclaimed = true;
  ++Reclaimed;
  shutdown(idlest, SHUT_RDWR);
  return true;
}

void CChannelServer::State::SetIdle(int fd, void* handle, bool idle) {
  std::lock_guard<std::mutex> g(Mu);
  auto it = Connections.find(fd);
  if (it == Connections.end()) return;
  it->second.Handle = handle;
  it->second.Idle = idle;
  if (idle) it->second.IdleSinceMs = Clock::Instance().NowMs();
}

// Reads the next request's header: the first of a connection must come
// within the limit; on an open handle the first byte may be long in coming
// (the handle idle meanwhile), the rest must follow within the limit.
bool CChannelServer::State::ReadRequest(int fd, WireRequest* r, void* handle) {
  auto* p = reinterpret_cast<char*>(r);
  if (!handle) return ReadWithin(fd, p, sizeof *r);
  SetIdle(fd, handle, true);
  bool begun = ReadAll(fd, p, 1);
  SetIdle(fd, handle, false);
  return begun && ReadWithin(fd, p + 1, sizeof *r - 1);
}

bool CChannelServer::State::Answer(PeerLink& link, uint32_t status, uint32_t information, const void* out,
                                   uint32_t outLength) {
  WireReply r{kReplyMagic, status, information, outLength};
  return link.Write(&r, sizeof r, out, outLength);
}

void CChannelServer::State::Serve(int fd) {
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  void* handle = nullptr;
  bool opened = false;
  auto link = std::make_shared<PeerLink>(fd, Handler);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || !PeerAllowed(peer.uid)) {
    Answer(*link, kStatusAccessDenied, 0, nullptr, 0);
  } else {
    std::vector<char> in, out;
    for (WireRequest r; !link->Broken() && ReadRequest(fd, &r, opened ? handle : nullptr);) {
      bool open = r.Op == static_cast<uint16_t>(Op::Open);
      if (!WellFormed(r) || open == opened) {  // one open, first
        Answer(*link, kStatusInvalidParameter, 0, nullptr, 0);
        break;
      }
      if (r.Op == static_cast<uint16_t>(Op::EventSet)) {
        Handler.EventSet(handle, r.Code);
        continue;
      }
      in.resize(r.InLength);
      if (r.InLength && !ReadWithin(fd, in.data(), r.InLength)) break;
      if (open) {
        uint32_t status = Handler.Open(r.Target, peer.pid, link, &handle);
        opened = status == kStatusSuccess;
        link->SetHandle(handle);
        if (!Answer(*link, status, 0, nullptr, 0) || !opened) break;
        continue;
      }
      out.assign(r.OutLength, 0);
      uint32_t information = 0;
      uint32_t status =
          Handler.Control(handle, r.Thread, r.Code, in.data(), r.InLength, out.data(), r.OutLength, &information);
      uint32_t returned = std::min(information, r.OutLength);
      if (!Answer(*link, status, information, out.data(), returned)) break;
    }
  }
  SetIdle(fd, nullptr, false);  // no longer one the acceptor may end
  if (opened) Handler.Close(handle);
  link->MarkClosed();
  std::lock_guard<std::mutex> g(Mu);
  close(fd);
  auto it = Connections.find(fd);
  if (it != Connections.end()) {
    if (it->second.Reclaimed) --Reclaimed;
    Finished.push_back(std::move(it->second.Thread));
    Connections.erase(it);
  }
}

}  // namespace ostrel::volchannel
