/*
 * Tests for the volume channel that drive the server two ways: through the emulated Win32 calls
 * (CreateFileA, DeviceIoControl, CloseHandle) and through raw sockets that write wire requests by
 * hand. RecordingHandler is the server's handler; it records targets, control codes and closes
 * under its own mutex, and the tests read those records under that mutex. Each ChannelTest starts
 * a fresh server in SetUp, and the server's destructor stops it. The tests about time pin the
 * process clock with VirtualClockScope and move it forward by hand, then give sockets a little
 * real time to show the effect.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "ostrel/channel_io.h"
#include "ostrel/clock.h"
#include "ostrel/volume_channel_server.h"
#include "ostrel/win32_files.h"
#include "ostrel/win32_sync.h"

using namespace ostrel::volchannel;

namespace {

// Echoes the input reversed and records what reached it.
class RecordingHandler : public IChannelHandler {
 public:
  // Every target is recorded, refused ones too. The handle is the count of targets so far, so the
  // first open of a test gets 1 and the second gets 2; the reclaim test relies on this numbering.
  uint32_t Open(const std::string& target, pid_t peer, std::shared_ptr<IPeerLink>, void** handle) override {
    std::lock_guard<std::mutex> g(mu_);
    targets_.push_back(target);
    // The host serves drive K: and the control device.
    if (target != "K:" && target != kControlDeviceName) return kStatusNoSuchDevice;
    peer_ = peer;
    *handle = reinterpret_cast<void*>(uintptr_t(targets_.size()));  // one of its own per open
    return openStatus_;
  }
  // A handle listed in kept_ may never be ended to make room, however long it has been idle.
  bool MayReclaim(void* handle) override {
    std::lock_guard<std::mutex> g(mu_);
    return !kept_.count(handle);
  }
  // The input is written reversed into the output, up to the shorter of the two lengths. For
  // example, "abc" with an 8-byte output gives n = 3 and "cba". The server then sends back at most
  // min(information, OutLength) bytes.
  uint32_t Control(void* handle, uint32_t, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* information) override {
    std::lock_guard<std::mutex> g(mu_);
    codes_.push_back(code);
    auto* from = static_cast<const char*>(in);
    auto* to = static_cast<char*>(out);
    uint32_t n = std::min(inLength, outLength);
    for (uint32_t i = 0; i < n; ++i) to[i] = from[inLength - 1 - i];
    *information = n;
    return controlStatus_;
  }
  // Waiters are woken on each close, because the server calls Close from the connection's thread
  // after the socket ends.
  void Close(void* handle) override {
    std::lock_guard<std::mutex> g(mu_);
    closes_++;
    closed_.push_back(handle);
    cv_.notify_all();
  }
  // This waits in real time, not on the virtual clock, and returns false if fewer than count
  // closes arrive within 10 s.
  bool WaitForCloses(int count) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return closes_ >= count; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::vector<uint32_t> codes_;
  std::set<void*> kept_;  // handles the host may not close to make room
  std::vector<void*> closed_;
  pid_t peer_ = 0;
  int closes_ = 0;
  uint32_t openStatus_ = kStatusSuccess;
  uint32_t controlStatus_ = kStatusSuccess;
};

// This connects straight to the host's socket, bypassing the Win32 layer. A failed connect is
// recorded as a test failure, but the descriptor is still returned.
int ConnectRaw() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = ChannelSocketPath();
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return fd;
}

class ChannelTest : public ::testing::Test {
 protected:
  // If Start fails, the test stops here with the server's own error text.
  void SetUp() override {
    RegisterVolumeChannelDevices();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }
  // The handler is declared before the server, so the server is destroyed first; its Stop joins
  // every thread that still calls the handler.
  RecordingHandler handler_;
  CChannelServer server_{handler_};
};

}  // namespace

TEST_F(ChannelTest, AVolumeHandleCarriesControlsToTheHostAndItsCloseEndsTheOpen) {
  HANDLE h = CreateFileA("\\\\.\\k:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  char in[3] = {'a', 'b', 'c'}, out[8] = {};
  DWORD n = 0;
  // With "abc" in and 8 bytes out, the handler returns 3 bytes, so n is 3.
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, in, 3, out, sizeof out, &n, nullptr));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(std::string("cba"), std::string(out, n));
  // From here on, every control fails with this status, and the caller must see it as GetLastError
  // after a false return.
  handler_.controlStatus_ = kStatusAccessDenied;
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  CloseHandle(h);
  ASSERT_TRUE(handler_.WaitForCloses(1));
  // The lock is taken because server threads write these fields; WaitForCloses has already
  // confirmed the open ended.
  std::lock_guard<std::mutex> g(handler_.mu_);
  EXPECT_EQ(std::vector<std::string>{"K:"}, handler_.targets_);
  EXPECT_EQ(getpid(), handler_.peer_) << "the host sees which process asks";
  EXPECT_EQ((std::vector<uint32_t>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}), handler_.codes_);
}

TEST_F(ChannelTest, TheControlDeviceIsReachedThroughTheHostAndUnservedDrivesAreNotFound) {
  HANDLE control = CreateFileA("\\\\.\\OstrelUDF", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, control);
  CloseHandle(control);
  ASSERT_TRUE(handler_.WaitForCloses(1));
  EXPECT_EQ(std::vector<std::string>{"OstrelUDF"}, handler_.targets_);
  // An unserved drive and names that merely begin with a served one must all give
  // ERROR_FILE_NOT_FOUND.
  for (const char* name : {"\\\\.\\J:", "\\\\.\\K:x", "\\\\.\\OstrelUDFx"}) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) << name;
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError()) << name;
  }
  // An open the host refuses gives no handle.
  handler_.openStatus_ = kStatusAccessDenied;
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\K:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(ChannelTest, MalformedRequestsAreRefusedAndTheConnectionDropped) {
  // The fields after the operation are the code, input length, output length and target. An open
  // carries "K:" with both lengths zero, as WellFormed requires.
  WireRequest open{kRequestMagic, kVersion, uint16_t(Op::Open), 0, 0, 0, "K:", 0};
  WireRequest control{kRequestMagic, kVersion, uint16_t(Op::Control), FSCTL_LOCK_VOLUME, 0, 0, {}, 0};
  // This works on a copy, so the base open and control requests stay valid for the other cases.
  auto with = [](WireRequest r, auto change) {
    change(r);
    return r;
  };
  // Traced through Serve: bad magic, other version, unknown operation, overlong lengths and an
  // unterminated name fail WellFormed. HandleAnswer is not an operation WellFormed accepts. A
  // control or EventSet before the open, or a second open, fails the rule that the open comes once
  // and first.
  struct Case {
    const char* What;
    std::vector<WireRequest> Sent;  // the last one is refused
  } cases[] = {
      {"bad magic", {with(open, [](WireRequest& r) { r.Magic = 0; })}},
      {"other version", {with(open, [](WireRequest& r) { r.Version = kVersion + 1; })}},
      {"unknown operation", {with(open, [](WireRequest& r) { r.Op = 9; })}},
      {"control before open", {control}},
      {"second open", {open, open}},
      {"unterminated name", {with(open, [](WireRequest& r) { std::memset(r.Target, 'K', sizeof r.Target); })}},
      {"input too long", {open, with(control, [](WireRequest& r) { r.InLength = kMaxTransfer + 1; })}},
      {"output too long", {open, with(control, [](WireRequest& r) { r.OutLength = kMaxTransfer + 1; })}},
      {"event set before open", {with(control, [](WireRequest& r) { r.Op = uint16_t(Op::EventSet); })}},
      {"answer nobody asked for", {open, with(control, [](WireRequest& r) { r.Op = uint16_t(Op::HandleAnswer); })}},
  };
  // Every request gets a reply. Any earlier open is answered with success, so only the last reply
  // must carry kStatusInvalidParameter.
  for (const Case& c : cases) {
    int fd = ConnectRaw();
    WireReply reply{};
    for (const WireRequest& r : c.Sent) {
      ASSERT_TRUE(WriteAll(fd, &r, sizeof r));
      ASSERT_TRUE(ReadAll(fd, &reply, sizeof reply)) << c.What;
    }
    EXPECT_EQ(kStatusInvalidParameter, reply.Status) << c.What;
    char byte;
    // A recv of zero means the server closed its end after refusing.
    EXPECT_EQ(0, recv(fd, &byte, 1, 0)) << c.What << ": the host hung up";
    close(fd);
  }
  std::lock_guard<std::mutex> g(handler_.mu_);
  // Opens may have reached the handler, but no control did.
  EXPECT_TRUE(handler_.codes_.empty()) << "no malformed request reached the handler";
}

TEST_F(ChannelTest, ASecondHostOfTheStateRootIsRefusedAndADeadHostsSocketIsTakenOver) {
  RecordingHandler other;
  CChannelServer second(other);
  std::string error;
  // Start finds a server that accepts a connection on the path and refuses to take it over.
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(std::string::npos, error.find("another driver host serves this state root")) << error;
  server_.Stop();
  EXPECT_NE(0, access(ChannelSocketPath().c_str(), F_OK)) << "a stopped host removes its socket";
  // A socket file whose host is gone (bound, never listening).
  std::string path = ChannelSocketPath();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  // The socket is bound but never listened on, so a connect to it is refused. Start then treats
  // the file as stale and renames its own socket over it.
  ASSERT_EQ(0, bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a));
  close(dead);
  CChannelServer revived(other);
  ASSERT_TRUE(revived.Start(&error)) << error;
  HANDLE h = CreateFileA("\\\\.\\K:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h) << "the new host answers";
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  revived.Stop();
}

// A program that keeps the control device learns when a host comes and when
// its host goes: the change event is set, nothing polls.
TEST_F(ChannelTest, TheControlDevicesComingAndGoingSetTheChangeEvent) {
  auto event = static_cast<HANDLE>(ControlDeviceChangeEvent());
  ASSERT_NE(nullptr, event);
  HANDLE control = CreateFileA("\\\\.\\OstrelUDF", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, control);
  // A zero wait takes any signal left from earlier, so the later waits see only what this test
  // causes.
  WaitForSingleObject(event, 0);  // whatever came before
  // The program's own close is no change.
  HANDLE mine = CreateFileA("\\\\.\\OstrelUDF", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, mine);
  CloseHandle(mine);
  ASSERT_TRUE(handler_.WaitForCloses(1));
  server_.Stop();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000)) << "the host went";
  // A second zero wait times out, so stopping signals the event only once.
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(event, 0)) << "once";
  CloseHandle(control);
  // Once its host has stopped, the control device can no longer be opened.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\OstrelUDF", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  RecordingHandler other;
  CChannelServer next(other);
  std::string error;
  ASSERT_TRUE(next.Start(&error)) << error;
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000)) << "a host came";
  control = CreateFileA("\\\\.\\OstrelUDF", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, control) << "and serves the control device at once";
  if (control != INVALID_HANDLE_VALUE) CloseHandle(control);
  next.Stop();
}

// Whether the host hung up on `fd` (a read sees the end), waiting at most a
// little real time for it.
bool HungUp(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

WireRequest OpenRequest() { return {kRequestMagic, kVersion, uint16_t(Op::Open), 0, 0, 0, "K:", 0}; }

// Each round moves the clock a minute, past the 10 s limit on a peer that is partway through a
// message. Three connections are each stuck partway: the first request never sent, a header cut in
// half, and an input of 8 with only 4 bytes sent. The open but idle handle waits for its next
// first byte with no deadline, so it must survive.
TEST_F(ChannelTest, PeersSilentInTheMiddleOfAMessageAreDroppedAndIdleHandlesKept) {
  ostrel::VirtualClockScope clock(false);
  const WireRequest open = OpenRequest();
  WireReply reply{};
  int silent = ConnectRaw();  // never opens
  int half = ConnectRaw();    // half an open
  ASSERT_TRUE(WriteAll(half, &open, sizeof open / 2));
  int halfBody = ConnectRaw();  // a control whose input stops half way
  ASSERT_TRUE(WriteAll(halfBody, &open, sizeof open));
  ASSERT_TRUE(ReadAll(halfBody, &reply, sizeof reply));
  WireRequest control{kRequestMagic, kVersion, uint16_t(Op::Control), FSCTL_LOCK_VOLUME, 8, 8, {}, 0};
  ASSERT_TRUE(WriteAll(halfBody, &control, sizeof control));
  ASSERT_TRUE(WriteAll(halfBody, "1234", 4));
  int idle = ConnectRaw();  // an open handle nobody uses for a while
  ASSERT_TRUE(WriteAll(idle, &open, sizeof open));
  ASSERT_TRUE(ReadAll(idle, &reply, sizeof reply));
  bool dropped[3] = {};
  const int fds[3] = {silent, half, halfBody};
  for (int round = 0; round < 50 && !(dropped[0] && dropped[1] && dropped[2]); ++round) {
    ostrel::Clock::Instance().Advance(60000);
    for (int i = 0; i < 3; ++i) dropped[i] = dropped[i] || HungUp(fds[i], 100);
  }
  EXPECT_TRUE(dropped[0]) << "a connection that never opens";
  EXPECT_TRUE(dropped[1]) << "half a request";
  EXPECT_TRUE(dropped[2]) << "half a request's input";
  // With no input, the handler reports 0 bytes. The server then sends min(0, 8) = 0 bytes, so the
  // reply is the header alone.
  control.InLength = 0;
  ASSERT_TRUE(WriteAll(idle, &control, sizeof control));
  std::vector<char> answer(sizeof reply);
  ASSERT_TRUE(ReadAll(idle, answer.data(), sizeof reply)) << "the idle handle still serves";
  for (int fd : {silent, half, halfBody, idle}) close(fd);
  // Only the two connections whose open succeeded reach Handler.Close.
  EXPECT_TRUE(handler_.WaitForCloses(2));
}

TEST_F(ChannelTest, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own when it checks a
  // thread's start (a pipe to probe memory); with none left it reports a
  // fault that is not there.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors this test takes away";
#endif
  ostrel::VirtualClockScope clock(false);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = ChannelSocketPath();
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // Every descriptor taken: the host's accept fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  // The limit is only ever lowered, to 256 above the client socket. The dup loop can then exhaust
  // it without holding an unbounded number of descriptors.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, rlim_t(client) + 256);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> taken;
  for (int fd; taken.size() < 100000 && (fd = dup(client)) >= 0;) taken.push_back(fd);
  const int dupError = errno;
  // The client socket already exists, so connect needs no new descriptor while the host's accept4
  // fails with EMFILE.
  const bool connected = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // The host's accept fails (a bounded wait for that state).
  for (long i = 0; i < 50000000 && dupError == EMFILE && connected && server_.AcceptFailures() == 0; ++i)
    std::this_thread::yield();
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(EMFILE, dupError);
  ASSERT_TRUE(connected);
  ASSERT_GT(server_.AcceptFailures(), 0u);
  // The acceptor pauses on the clock and then takes the waiting connection.
  const WireRequest open = OpenRequest();
  ASSERT_TRUE(WriteAll(client, &open, sizeof open));
  bool answered = false;
  for (int round = 0; round < 50 && !answered; ++round) {
    // The acceptor pauses on the clock after each such failure, so moving the clock ends its
    // pause; each round then allows 100 ms of real time for the reply.
    ostrel::Clock::Instance().Advance(1000);
    pollfd p{client, POLLIN, 0};
    answered = poll(&p, 1, 100) == 1;
  }
  ASSERT_TRUE(answered) << "the acceptor went on accepting";
  WireReply reply{};
  ASSERT_TRUE(ReadAll(client, &reply, sizeof reply));
  EXPECT_EQ(kStatusSuccess, reply.Status);
  close(client);
}

TEST_F(ChannelTest, ConnectionsBeyondTheLimitAreRefusedNotLeftWaiting) {
  // Without clock movement, no handle reaches kIdleReclaimMs, so MakeRoom has nothing to end and
  // the extra connection is refused.
  ostrel::VirtualClockScope clock(false);  // none of them idle long enough to give way
  std::vector<int> held;
  const WireRequest open = OpenRequest();
  WireReply reply{};
  for (size_t i = 0; i < CChannelServer::kMaxConnections; ++i) {
    held.push_back(ConnectRaw());
    ASSERT_TRUE(WriteAll(held.back(), &open, sizeof open));
    ASSERT_TRUE(ReadAll(held.back(), &reply, sizeof reply));
  }
  int extra = ConnectRaw();
  timeval bound{30, 0};  // a failure bound only: the refusal comes at once
  // If the refusal never came, ReadAll would fail after 30 s instead of hanging.
  setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ASSERT_TRUE(ReadAll(extra, &reply, sizeof reply));
  EXPECT_EQ(kStatusInsufficientResources, reply.Status);
  EXPECT_TRUE(HungUp(extra, 10000));
  close(extra);
  close(held.back());
  held.pop_back();
  ASSERT_TRUE(handler_.WaitForCloses(1));
  // A place is free again (the host notices the ended connection first).
  HANDLE h = INVALID_HANDLE_VALUE;
  // Serve calls Handler.Close before it removes the connection from the server's map. A first
  // attempt can therefore still find every place taken, so the open is retried.
  for (int tries = 0; tries < 1000 && h == INVALID_HANDLE_VALUE; ++tries)
    h = CreateFileA("\\\\.\\K:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  for (int fd : held) close(fd);
}

// A peer is allowed only when its uid equals the host's effective uid.
TEST(ChannelPeerTest, OnlyPeersOfTheHostsOwnUserAreServed) {
  EXPECT_TRUE(CChannelServer::PeerAllowed(geteuid()));
  EXPECT_FALSE(CChannelServer::PeerAllowed(geteuid() + 1));
}

TEST_F(ChannelTest, AHandleIdleTheLongestGivesWayWhenEveryPlaceIsTakenUnlessTheHostKeepsIt) {
  ostrel::VirtualClockScope clock(false);
  std::vector<int> held;
  const WireRequest open = OpenRequest();
  WireReply reply{};
  {
    std::lock_guard<std::mutex> g(handler_.mu_);
    // The first open gets handle 1, since targets_ counts from one.
    handler_.kept_.insert(reinterpret_cast<void*>(uintptr_t(1)));  // the first open: a lock it holds, say
  }
  for (size_t i = 0; i < CChannelServer::kMaxConnections; ++i) {
    held.push_back(ConnectRaw());
    ASSERT_TRUE(WriteAll(held.back(), &open, sizeof open));
    ASSERT_TRUE(ReadAll(held.back(), &reply, sizeof reply));
    // Each handle's idle time starts 1 ms after the one before, so held[0] is the oldest, held[1]
    // the next, and so on.
    ostrel::Clock::Instance().Advance(1);  // each idle since a moment of its own
  }
  // Not idle long enough yet: the new one is refused.
  HANDLE h = CreateFileA("\\\\.\\K:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  // This is the Win32 error for an insufficient-resources refusal. The refused connection never
  // reaches Open, so the handle numbering is unchanged.
  EXPECT_EQ(DWORD(1450), GetLastError());
  // Now every held handle has been idle at least kIdleReclaimMs. MakeRoom skips handle 1 because
  // it is kept and ends the oldest of the rest, which is handle 2 on held[1]. The reclaimed
  // connection is no longer counted against the limit while it ends.
  ostrel::Clock::Instance().Advance(CChannelServer::kIdleReclaimMs);
  h = CreateFileA("\\\\.\\K:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h) << "an idle handle gave way";
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(HungUp(held[1], 10000)) << "the one idle the longest that may go";
  EXPECT_FALSE(HungUp(held[0], 0)) << "the one the host keeps";
  EXPECT_FALSE(HungUp(held[2], 0));
  ASSERT_TRUE(handler_.WaitForCloses(1));
  {
    std::lock_guard<std::mutex> g(handler_.mu_);
    EXPECT_EQ(std::vector<void*>{reinterpret_cast<void*>(uintptr_t(2))}, handler_.closed_);
  }
  CloseHandle(h);
  for (int fd : held) close(fd);
}
