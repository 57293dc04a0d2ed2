#include "mount_requests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mount_point.h"
#include "ostrel/channel_io.h"
#include "ostrel/clock.h"
#include "ostrel/stateroot.h"

namespace {

using ostrel::volchannel::WriteAll;

// A host's side that records what reached it.
struct MountRecorder {
  std::mutex Mu;
  std::vector<std::pair<char, std::string>> Mounts;
  int operator()(char letter, const std::string& point, std::string* message) {
    std::lock_guard<std::mutex> g(Mu);
    Mounts.emplace_back(letter, point);
    *message = "mounted";
    return 0;
  }
};

int ConnectToMountSocket() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = ostrel::StateDir("udfhost") + "/mnt.sock";
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return fd;
}

// Whether the host closed the connection (within `waitMs`, a failure bound).
bool HungUp(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

class MountRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }
  void TearDown() override { server_.Stop(); }

  // The request as the mount program sends it, answered within a failure
  // bound (the host answers at once).
  int Ask(char letter, const std::string& point, std::string* message) {
    auto answer = std::async(std::launch::async, [=] {
      int code = -1;
      std::string said;
      bool answered = udfhost::AskHostToMount(letter, point, &code, &said);
      return std::make_pair(answered ? code : -1, said);
    });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to the request for " << letter;
      answer.wait();  // the host's own limit ends it
      return -2;
    }
    auto [code, said] = answer.get();
    *message = said;
    return code;
  }

  MountRecorder recorder_;
  udfhost::CMountRequestServer server_{
      [this](char letter, const std::string& point, std::string* message) { return recorder_(letter, point, message); }};
};

}  // namespace

TEST_F(MountRequestTest, ADriveIsALetterAToZOfEitherCaseAndTheMountPointAnAbsolutePath) {
  struct Case {
    char Letter;
    const char* Point;
    int Code;
    char Reached;  // the letter the host mounts; 0 when refused before
  } const cases[] = {
      {'F', "/m", 0, 'F'},   {'f', "/m", 0, 'F'},  {'a', "/m", 0, 'A'}, {'Z', "/m", 0, 'Z'},
      {'@', "/m", 1, 0},     {'[', "/m", 1, 0},    {'`', "/m", 1, 0},   {'{', "/m", 1, 0},
      {'1', "/m", 1, 0},     {'\xFF', "/m", 1, 0}, {'\0', "/m", 1, 0},  {'F', "m", 1, 0},
      {'F', "./m", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "letter 0x" << std::hex << int(static_cast<unsigned char>(c.Letter))
                                    << " at " << c.Point);
    {
      std::lock_guard<std::mutex> g(recorder_.Mu);
      recorder_.Mounts.clear();
    }
    std::string message;
    EXPECT_EQ(c.Code, Ask(c.Letter, c.Point, &message)) << message;
    std::lock_guard<std::mutex> g(recorder_.Mu);
    if (c.Reached) {
      ASSERT_EQ(1u, recorder_.Mounts.size());
      EXPECT_EQ(c.Reached, recorder_.Mounts[0].first);
      EXPECT_EQ(c.Point, recorder_.Mounts[0].second);
    } else {
      EXPECT_TRUE(recorder_.Mounts.empty());
      EXPECT_NE(std::string::npos,
                message.find(c.Point[0] == '/' ? "a drive letter is A to Z" : "must be an absolute path"))
          << message;
    }
  }
}

TEST_F(MountRequestTest, SlowAndSilentPeersHoldUpNoRequestAndAreCutAtTheWholeRequestsLimit) {
  ostrel::VirtualClockScope clock(false);
  const size_t armed = ostrel::Clock::Instance().Timers();
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(ConnectToMountSocket());
  // A peer that sends a byte now and then, each within a per-read limit.
  int trickle = ConnectToMountSocket();
  const char head[4] = {'F', 0, 2, 0};
  ASSERT_TRUE(WriteAll(trickle, head, 1));
  std::string message;
  EXPECT_EQ(0, Ask('F', "/m", &message)) << "an honest request is answered while the others wait";
  // The four waiting requests' limits run from when the host took them:
  // time moves on once all four are armed.
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitTimers(armed + 4));
  ostrel::Clock::Instance().Advance(udfhost::kMountRequestLimitMs - 2000);
  EXPECT_TRUE(WriteAll(trickle, head + 1, 1));
  EXPECT_FALSE(HungUp(trickle, 0));
  ostrel::Clock::Instance().Advance(4000);
  // The whole request did not come within the limit: every one of them is cut.
  EXPECT_TRUE(HungUp(trickle, 10000));
  for (int fd : silent) EXPECT_TRUE(HungUp(fd, 10000));
  for (int fd : silent) close(fd);
  close(trickle);
  std::lock_guard<std::mutex> g(recorder_.Mu);
  EXPECT_EQ(1u, recorder_.Mounts.size());
}

TEST_F(MountRequestTest, OutOfDescriptorsTheHostWaitsAndTellsTheTrueReason) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to start a thread.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors this test takes away";
#endif
  ostrel::VirtualClockScope clock(false);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = ostrel::StateDir("udfhost") + "/mnt.sock";
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, rlim_t(client) + 256);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> taken;
  for (int fd; taken.size() < 100000 && (fd = dup(client)) >= 0;) taken.push_back(fd);
  const int dupError = errno;
  const bool connected = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // The drive's hold cannot be opened: that is what the host says, not
  // that the drive is mounted.
  udfhost::CDriveHold hold('Q');
  std::string holder = "unchanged";
  const bool held = hold.Take(&holder);
  const int holdError = hold.OpenError();
  for (long i = 0; i < 50000000 && dupError == EMFILE && connected && server_.AcceptFailures() == 0; ++i)
    std::this_thread::yield();
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(EMFILE, dupError);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(held);
  EXPECT_EQ(EMFILE, holdError);
  EXPECT_EQ("unchanged", holder);
  ASSERT_GT(server_.AcceptFailures(), 0u);
  // The acceptor pauses on the clock and then takes the waiting request.
  const char request[] = {'Q', 0, 2, 0, '/', 'm'};
  ASSERT_TRUE(WriteAll(client, request, sizeof request));
  bool answered = false;
  for (int round = 0; round < 50 && !answered; ++round) {
    ostrel::Clock::Instance().Advance(100);
    pollfd p{client, POLLIN, 0};
    answered = poll(&p, 1, 100) == 1;
  }
  ASSERT_TRUE(answered) << "the acceptor went on accepting";
  unsigned char code = 0xEE;
  ASSERT_TRUE(ostrel::volchannel::ReadAll(client, &code, 1));
  EXPECT_EQ(0, code);
  close(client);
}
