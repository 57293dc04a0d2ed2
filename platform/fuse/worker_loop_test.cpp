// The session's workers, on a FUSE mount of a few names whose requests say
// which thread served them: requests one after another are served by one
// thread, and a request that waits for another hands the receiving on.
#define FUSE_USE_VERSION 314
#include "worker_loop.h"

#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "fuse_session.h"
#include "ostrel/clock.h"

namespace ostrel::fuse {
namespace {

// What the mount's requests saw; guarded by Mu.
struct Served {
  std::mutex Mu;
  std::condition_variable Cv;
  std::set<std::thread::id> Threads;  // threads that answered a lookup or getattr
  bool Released = false;              // the root's attributes were asked while "wait" waited
  bool Waiting = false;               // "wait" is waiting for it
};

Served& Of(fuse_req_t req) { return *static_cast<Served*>(fuse_req_userdata(req)); }

fuse_entry_param Entry(fuse_ino_t ino) {
  fuse_entry_param e{};
  e.ino = ino;
  e.attr.st_ino = ino;
  e.attr.st_mode = S_IFREG | 0444;
  return e;  // nothing is kept by the kernel: every stat is a request
}

void Note(Served& s) {
  std::lock_guard<std::mutex> g(s.Mu);
  s.Threads.insert(std::this_thread::get_id());
}

void Lookup(fuse_req_t req, fuse_ino_t, const char* name) {
  Served& s = Of(req);
  Note(s);
  // "wait" says it may wait before it waits; "block" only blocks, in a
  // wait of the clock, as a driver's lock or event does.
  const bool says = std::strcmp(name, "wait") == 0;
  if (says || std::strcmp(name, "block") == 0) {
    if (says) CWorkerLoop::MayWait();
    std::unique_lock<std::mutex> g(s.Mu);
    s.Waiting = true;
    s.Cv.notify_all();
    // Bounded only so that a loop that cannot serve "release" fails the test
    // instead of hanging it.
    auto& clock = ostrel::Clock::Instance();
    if (!clock.WaitUntil(g, s.Cv, clock.NowMs() + 20000, [&] { return s.Released; }))
      return void(fuse_reply_err(req, ETIMEDOUT));
  } else if (std::strcmp(name, "file") != 0) {
    return void(fuse_reply_err(req, ENOENT));
  }
  fuse_entry_param e = Entry(2);
  fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Served& s = Of(req);
  Note(s);
  if (ino == FUSE_ROOT_ID) {
    std::lock_guard<std::mutex> g(s.Mu);
    s.Released = s.Waiting;
    s.Cv.notify_all();
  }
  struct stat st{};
  st.st_ino = ino;
  st.st_mode = ino == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0444;
  fuse_reply_attr(req, &st, 0);
}

class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!FuseUsable(&why)) GTEST_SKIP() << why;
    char pattern[] = "/tmp/worker-loop-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    const char* argv[] = {"worker_loop_test", "-o", "ro,fsname=worker-loop-test"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    session_ = fuse_session_new(&args, &ops, sizeof ops, &served_);
    fuse_opt_free_args(&args);
    ASSERT_NE(nullptr, session_);
    ASSERT_EQ(0, fuse_session_mount(session_, dir_.c_str()));
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      fuse_session_exit(session_);
      fuse_session_unmount(session_);  // the receiving worker's read ends
    }
    if (loop_.joinable()) loop_.join();
    if (session_) fuse_session_destroy(session_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Serve(unsigned threads, int wake = -1) {
    workers_ = std::make_unique<CWorkerLoop>(session_, threads, wake);
    loop_ = std::thread([this] {
      result_ = workers_->Run();
      ended_.set_value();
    });
  }

  // A lookup that waits until the root's attributes are asked, and that
  // request served meanwhile: two workers are started.
  void ServeARequestBesideOneThatWaits(const std::string& name = "wait") {
    std::thread waiter([&] {
      struct stat st{};
      EXPECT_EQ(0, stat((dir_ + "/" + name).c_str(), &st)) << std::strerror(errno);
    });
    {
      std::unique_lock<std::mutex> g(served_.Mu);
      served_.Cv.wait(g, [&] { return served_.Waiting; });
    }
    struct stat st{};
    // (Not a lookup: the kernel may let one lookup of a folder run at a time.)
    EXPECT_EQ(0, stat(dir_.c_str(), &st)) << std::strerror(errno);
    waiter.join();
  }

  std::string dir_;
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  Served served_;
  std::unique_ptr<CWorkerLoop> workers_;
  std::thread loop_;
  int result_ = -1;
  std::promise<void> ended_;
};

TEST_F(WorkerLoopTest, RequestsOneAfterAnotherAreServedByOneThreadThatStaysAwake) {
  Serve(4);
  for (int i = 0; i < 40; ++i) {
    struct stat st{};
    ASSERT_EQ(0, stat((dir_ + "/file").c_str(), &st)) << std::strerror(errno);
  }
  std::lock_guard<std::mutex> g(served_.Mu);
  EXPECT_EQ(1u, served_.Threads.size());
  EXPECT_EQ(1u, workers_->Threads()) << "no request waited: no second worker was needed";
}

// A request that waits for another's effect, as a change waits for the
// kernel to drop pages that a read holds: with the receiving handed on, the
// other request is served and both end; the loop ends with the unmount.
// The same for a request that said nothing and blocks in a wait of the
// clock (a change that meets a lock or the drive): it hands the receiving
// on as it blocks.
class WorkerLoopHandOffTest : public WorkerLoopTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorkerLoopHandOffTest, ARequestThatWaitsHandsTheReceivingToAnotherWorker) {
  Serve(2);
  ServeARequestBesideOneThatWaits(GetParam());
  EXPECT_EQ(2u, workers_->Threads());
  fuse_session_exit(session_);
  fuse_session_unmount(session_);
  mounted_ = false;
  loop_.join();
  EXPECT_EQ(0, result_);
}

INSTANTIATE_TEST_SUITE_P(SaidOrBlocked, WorkerLoopHandOffTest, ::testing::Values("wait", "block"));

// An exit while every worker waits (the one receiving for the kernel's next
// request, the other idle) ends the loop at once when the wake descriptor
// says so: nothing needs to touch the mount first.
TEST_F(WorkerLoopTest, AnExitEndsAnIdleLoopWithoutAnotherRequest) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_LE(0, wake);
  Serve(2, wake);
  ServeARequestBesideOneThatWaits();
  ASSERT_EQ(2u, workers_->Threads());
  fuse_session_exit(session_);
  eventfd_write(wake, 1);
  // Bounded only so that a loop still waiting in its read fails the test.
  EXPECT_EQ(std::future_status::ready, ended_.get_future().wait_for(std::chrono::seconds(60)))
      << "the loop still waits for a request";
  if (HasFailure()) fuse_session_unmount(session_);  // its read ends, so TearDown can join it
  loop_.join();
  EXPECT_EQ(0, result_);
  close(wake);
}

}  // namespace
}  // namespace ostrel::fuse
