// The driver host: what it refuses to mount, and how it serves a disc to
// the bridge and to the suite's programs over the volume device channel.
#include <fcntl.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "prompt/prompt_channel_block.h"

#include "driver_lifetime.h"
#include "nt/harness.h"
#include "nt/ntstatus.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/volume_channel_server.h"
#include "udf_host.h"
#include "udf_nodes.h"
#include "host_test_support.h"
#include "win32_volume_client.h"

namespace f = ostrel::fuse;

namespace {

constexpr uint64_t kRoot = f::CInodeTable::kRoot;

using namespace ostrel::mmc;
using hosttest::HostTest;
using hosttest::kLetter;
using hosttest::kNoCreate;

// A peer that says nothing of its handles and takes every user-mode call.
struct SilentLink : ostrel::volchannel::IPeerLink {
  ostrel::volchannel::HandleKind QueryHandle(uint32_t) override { return ostrel::volchannel::HandleKind::Unknown; }
  bool PostUserApc(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) override { return true; }
};

// A host with the disc in K: mounted.
class MountedHostTest : public HostTest {
 protected:
  void StartHost() {
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }
  void StopHost() { EXPECT_CLEAN_STOP(host_); }
  // Stopped clean and started again: what it serves next is read from the disc.
  void RestartHost() {
    StopHost();
    ASSERT_NO_FATAL_FAILURE(StartHost());
  }
  // A driver that does not serve what the bridge sent (ENOSYS): the host
  // stops and the test is skipped (IsSkipped tells).
  void SkipIfUnserved(int result, const std::string& what = "") {
    if (result != ENOSYS) return;
    StopHost();
    if (!IsSkipped()) GTEST_SKIP() << kNoCreate << what;
  }
  // The populated disc mounted writable, its driver loaded and its host
  // started (callers check HasFatalFailure() || IsSkipped() after).
  void StartWritableHost() {
    InsertPopulatedDisc();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(host_.Bridge().Writable(getpid()));
  }
  udfhost::CUdfHost host_{kLetter};
};

}  // namespace

// A refusal says in words what is wrong; a status the words cannot name
// stays in brackets for whoever reads further.
TEST(MountFailureMessageTest, SaysWhatIsWrongInWordsWithTheStatusInBrackets) {
  struct Case {
    NTSTATUS Status;
    const char* Message;
  };
  for (const Case& c : {Case{STATUS_NO_MEDIA_IN_DEVICE, "there is no disc in drive K:"},
                        Case{STATUS_UNRECOGNIZED_VOLUME, "the disc in drive K: holds no UDF volume"},
                        Case{STATUS_DISK_CORRUPT_ERROR,
                             "the disc in drive K: cannot be mounted: the file system on it is damaged (status 0xC0000032)"},
                        Case{STATUS_IO_DEVICE_ERROR,
                             "the disc in drive K: cannot be mounted: the drive could not read it (status 0xC0000185)"},
                        Case{STATUS_ACCESS_DENIED, "the disc in drive K: cannot be mounted (status 0xC0000022)"}})
    EXPECT_EQ(c.Message, udfhost::MountFailureMessage('K', c.Status));
}

TEST_F(HostTest, AMountIsRefusedWithAClearMessageAndLeavesNothingBehind) {
  std::string err;
  DiscState blank;
  ASSERT_TRUE(MakeDisc(0x1A, "complete", 4096, 0, blank, &err)) << err;
  void* hold = nullptr;  // another program's hold on the drive
  struct Case {
    const char* What;
    char Letter;
    std::function<void()> Prepare;
    std::string Message;
  } cases[] = {
      {"no drive", 'Q', [] {}, "there is no drive Q:"},
      {"no disc", kLetter, [] { RemoveDisc(kLetter, nullptr); }, "there is no disc in drive K:"},
      {"not UDF", kLetter, [&] { ASSERT_TRUE(InsertDisc(kLetter, blank, "", &err)) << err; },
       "the disc in drive K: holds no UDF volume"},
      // A good disc in a drive another program of the suite holds (a format
      // run has its volume dismounted and others' commands blocked).
      {"in use", kLetter,
       [&] {
         InsertPopulatedDisc();
         hold = hosttest::HoldDrive(kLetter);
         ASSERT_NE(nullptr, hold);
       },
       "drive K: is in use by another program"},
  };
  for (const Case& c : cases) {
    c.Prepare();
    if (HasFatalFailure() || IsSkipped()) return;
    udfhost::CUdfHost host(c.Letter);
    std::string error;
    EXPECT_FALSE(host.Start(&error)) << c.What;
    EXPECT_EQ(c.Message, error.substr(0, c.Message.size())) << c.What << ": " << error;
    EXPECT_TRUE(host.Drives().empty()) << c.What << ": the drive was let go";
    EXPECT_EQ("", host.Stop()) << c.What;
    EXPECT_EQ(nullptr, IoLookupDevice(u"\\OstrelUDF")) << c.What << ": the driver is unloaded";
    EXPECT_TRUE(UdfHostPoolInUse().empty()) << c.What << ExFormatLeakReport(UdfHostPoolInUse());
  }
  hosttest::ReleaseDrive(hold);
}

TEST_F(MountedHostTest, TheBridgeListsStatsAndReadsWhatUdfclientWrote) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ostrel::fuse::CNtBridge& bridge = host_.Bridge();
  pid_t me = getpid();
  ostrel::fuse::NodeAttributes root;
  int rootError = bridge.GetAttr(me, kRoot, &root);
  SkipIfUnserved(rootError);
  if (IsSkipped()) return;
  ASSERT_EQ(0, rootError);
  EXPECT_TRUE(root.Directory);
  // The root's times, which the driver does not report, are the volume's
  // creation: recent, not 1601 (0 in NT time).
  constexpr int64_t kNtTimeOf2020 = 132223104000000000LL;
  EXPECT_GT(root.WriteTime, kNtTimeOf2020);
  EXPECT_EQ(root.WriteTime, root.CreationTime);
  // The root lists the bridge's "." and "..", then the disc's names.
  uint64_t dir = 0;
  ASSERT_EQ(0, bridge.OpenDir(me, kRoot, &dir));
  std::vector<std::string> names;
  std::map<std::string, uint64_t> listedNumbers;  // the numbers the listing itself tells
  ASSERT_EQ(0, bridge.ReadDir(dir, 0, [&](const ostrel::fuse::DirectoryEntry& e, uint64_t) {
    names.push_back(e.Name);
    EXPECT_TRUE(e.Identified) << e.Name;
    if (e.Identified) {
      EXPECT_EQ(ostrel::fuse::CInodeTable::SerialOf(e.FileId), e.Attributes.Serial) << e.Name;
    }
    listedNumbers[e.Name] = e.Attributes.Serial;
    return true;
  }));
  std::sort(names.begin() + 2, names.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", "Long-File-Name.text", "empty.txt", "sub"}), names);
  // A listing resumed from a position goes on from there.
  std::vector<std::string> rest;
  ASSERT_EQ(0, bridge.ReadDir(dir, 3, [&](const ostrel::fuse::DirectoryEntry& e, uint64_t) {
    rest.push_back(e.Name);
    return true;
  }));
  EXPECT_EQ(2u, rest.size());
  EXPECT_EQ(0, bridge.ReleaseDir(dir));
  // They are the numbers lookups give.
  EXPECT_EQ(root.Serial, listedNumbers["."]);
  for (const char* name : {"Long-File-Name.text", "empty.txt", "sub"}) {
    ostrel::fuse::NodeAttributes a;
    ASSERT_EQ(0, bridge.Lookup(me, kRoot, name, &a)) << name;
    EXPECT_EQ(a.Serial, listedNumbers[name]) << name;
  }
  // Every file reads back as written, through lookups from the root.
  for (auto& [name, data] : data_) {
    uint64_t parent = kRoot;
    ostrel::fuse::NodeAttributes a;
    std::string leaf = name;
    if (name.rfind("sub/", 0) == 0) {
      leaf = name.substr(4);
      ASSERT_EQ(0, bridge.Lookup(me, parent, "sub", &a));
      EXPECT_TRUE(a.Directory);
      parent = a.Inode;
    }
    ASSERT_EQ(0, bridge.Lookup(me, parent, leaf, &a)) << name;
    EXPECT_FALSE(a.Directory);
    EXPECT_EQ(data.size(), a.Size) << name;
    uint64_t file = 0;
    ASSERT_EQ(0, bridge.Open(me, a.Inode, O_RDONLY, &file));
    std::string read;
    for (size_t got = 1; got != 0;) {
      ASSERT_EQ(0, bridge.Read(file, read.size(), 128 * 1024, [&](const char* bytes, size_t length) {
        read.append(bytes, length);
        got = length;
      })) << name;
    }
    EXPECT_TRUE(read == data) << name << ": " << read.size() << " bytes read";
    EXPECT_EQ(0, bridge.Release(file));
    std::string attributes;
    EXPECT_EQ(0, bridge.GetXattr(me, a.Inode, ostrel::fuse::kDosAttributesXattr, &attributes));
    EXPECT_EQ(10u, attributes.size()) << attributes;
  }
  // What the driver refuses reaches the caller as an errno; the host stays up.
  ostrel::fuse::NodeAttributes missing;
  EXPECT_EQ(ENOENT, bridge.Lookup(me, kRoot, "no such file", &missing));
  uint64_t handle = 0;
  EXPECT_EQ(EISDIR, bridge.Open(me, root.Inode, O_RDWR, &handle));
  // Attributes of namespaces the volume keeps none of are not supported
  // (ls -l then stops asking for each file); other user names are absent.
  ostrel::fuse::NodeAttributes empty;
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "empty.txt", &empty));
  const std::pair<const char*, int> xattrs[] = {{"system.posix_acl_access", EOPNOTSUPP},
                                                {"security.selinux", EOPNOTSUPP},
                                                {"trusted.overlay.opaque", EOPNOTSUPP},
                                                {"user.mime_type", ENODATA}};
  for (const auto& [name, error] : xattrs) {
    std::string value;
    EXPECT_EQ(error, bridge.GetXattr(me, empty.Inode, name, &value)) << name;
  }
  EXPECT_EQ(0, bridge.GetAttr(me, kRoot, &root));
  EXPECT_EQ(0u, bridge.OpenHandles());
  StopHost();
}

// Another disc that reuses the file ids of the first: once an open lands on
// its volume, nothing of the first is served under the old numbers. The old
// inodes are gone (ESTALE), a handle of the first disc answers ESTALE, and a
// name reaches the new disc's file with its size and bytes.
TEST_F(MountedHostTest, AnotherDiscForgetsTheInodesAndHandlesOfTheFirst) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ostrel::fuse::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  ostrel::fuse::NodeAttributes first;
  int lookup = bridge.Lookup(me, kRoot, "Long-File-Name.text", &first);
  SkipIfUnserved(lookup);
  if (IsSkipped()) return;
  ASSERT_EQ(0, lookup);
  uint64_t old = 0;
  ASSERT_EQ(0, bridge.Open(me, first.Inode, O_RDONLY, &old));

  InsertDiscWith({{"empty.txt", 3000}, {"Long-File-Name.text", 100}, {"sub/big.bin", 5000}}, 12);
  ASSERT_FALSE(HasFatalFailure());
  ostrel::fuse::NodeAttributes second;
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "Long-File-Name.text", &second));
  EXPECT_EQ(100u, second.Size);
  EXPECT_NE(first.Inode, second.Inode) << "the old inode would read the old disc";
  ostrel::fuse::NodeAttributes stale;
  EXPECT_EQ(ESTALE, bridge.GetAttr(me, first.Inode, &stale));
  std::string read;
  EXPECT_EQ(ESTALE, bridge.Read(old, 0, 4096, [&](const char* bytes, size_t length) { read.assign(bytes, length); }));
  EXPECT_TRUE(read.empty());
  uint64_t now = 0;
  ASSERT_EQ(0, bridge.Open(me, second.Inode, O_RDONLY, &now));
  EXPECT_EQ(0, bridge.Read(now, 0, 4096, [&](const char* bytes, size_t length) { read.assign(bytes, length); }));
  EXPECT_TRUE(read == data_["Long-File-Name.text"]) << read.size() << " bytes read";
  EXPECT_EQ(0, bridge.Release(now));
  EXPECT_EQ(0, bridge.Release(old));
  StopHost();
}

// Linux programs name files exactly: names that differ only in case are
// files of their own, each with its size and bytes, and a name in another
// case is none. A long name carries the short name Windows programs see.
TEST_F(MountedHostTest, NamesThatDifferOnlyInCaseReachTheirOwnFiles) {
  InsertDiscWith({{"README", 100}, {"ReadMe", 2000}, {"readme", 30000}, {"A-Rather-Long-Name.text", 10}});
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ostrel::fuse::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  std::set<uint64_t> inodes;
  for (const char* name : {"README", "ReadMe", "readme"}) {
    SCOPED_TRACE(name);
    ostrel::fuse::NodeAttributes a;
    int lookup = bridge.Lookup(me, kRoot, name, &a);
    SkipIfUnserved(lookup);
    if (IsSkipped()) return;
    ASSERT_EQ(0, lookup);
    EXPECT_EQ(data_[name].size(), a.Size);
    inodes.insert(a.Inode);
    uint64_t file = 0;
    ASSERT_EQ(0, bridge.Open(me, a.Inode, O_RDONLY, &file));
    std::string read;
    ASSERT_EQ(0, bridge.Read(file, 0, 64 * 1024, [&](const char* bytes, size_t length) { read.assign(bytes, length); }));
    EXPECT_TRUE(read == data_[name]) << read.size() << " bytes read";
    EXPECT_EQ(0, bridge.Release(file));
  }
  EXPECT_EQ(3u, inodes.size()) << "one inode each";
  ostrel::fuse::NodeAttributes none;
  EXPECT_EQ(ENOENT, bridge.Lookup(me, kRoot, "rEADME", &none));
  ostrel::fuse::NodeAttributes longName;
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "A-Rather-Long-Name.text", &longName));
  std::string shortName;
  EXPECT_EQ(0, bridge.GetXattr(me, longName.Inode, ostrel::fuse::kShortNameXattr, &shortName));
  EXPECT_FALSE(shortName.empty());
  EXPECT_EQ(std::string::npos, shortName.find(' ')) << shortName;
  std::vector<std::string> names;
  EXPECT_EQ(0, bridge.ListXattr(me, longName.Inode, &names));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), ostrel::fuse::kShortNameXattr));
  StopHost();
}

TEST_F(MountedHostTest, TheVolumeDeviceChannelLocksAndDismountsTheMountedVolume) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ostrel::volchannel::CChannelServer channel(host_);
  std::string error;
  ASSERT_TRUE(channel.Start(&error)) << error;
  constexpr uint32_t kInvalidFunction = 1, kAccessDenied = 5;
  uint32_t why = 0;
  void* volume = hosttest::OpenDevice("K:", &why);
  if (!volume) {
    channel.Stop();
    StopHost();
    if (why == kInvalidFunction) GTEST_SKIP() << kNoCreate << " (no volume open)";
    FAIL() << "the volume open failed with " << why;
  }
  uint32_t locked = hosttest::Control(volume, FSCTL_LOCK_VOLUME);
  if (locked == kInvalidFunction) {
    hosttest::CloseDevice(volume);
    channel.Stop();
    StopHost();
    GTEST_SKIP() << "the driver does not serve the volume controls yet";
  }
  EXPECT_EQ(0u, locked);
  // A second handle cannot take the lock the first holds.
  if (void* other = hosttest::OpenDevice("K:", &why)) {
    EXPECT_EQ(kAccessDenied, hosttest::Control(other, FSCTL_LOCK_VOLUME));
    hosttest::CloseDevice(other);
  }
  EXPECT_EQ(0u, hosttest::Control(volume, FSCTL_DISMOUNT_VOLUME));
  EXPECT_EQ(0u, hosttest::Control(volume, FSCTL_UNLOCK_VOLUME));
  hosttest::CloseDevice(volume);
  // The disc is mounted afresh at the volume's next use, and served on.
  ostrel::fuse::NodeAttributes root;
  EXPECT_EQ(0, host_.Bridge().GetAttr(getpid(), kRoot, &root));
  channel.Stop();
  StopHost();
}

// One driver serves every drive: a second drive mounts beside the first,
// and the first's going leaves the second served; a handle of the gone
// drive's volume answers nothing more.
TEST_F(MountedHostTest, OneDriverServesEveryDriveAndOneDrivesGoingLeavesTheOthers) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr char kOther = 'L';
  ASSERT_NO_FATAL_FAILURE(InsertCopyInto(kOther));
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::string error;
  ASSERT_TRUE(host_.Mount(kOther, &error)) << error;
  EXPECT_EQ((std::vector<char>{kLetter, kOther}), host_.Drives());
  ostrel::volchannel::CChannelServer channel(host_);
  ASSERT_TRUE(channel.Start(&error)) << error;
  uint32_t why = 0;
  void* volume = hosttest::OpenDevice("K:", &why);
  ASSERT_NE(nullptr, volume) << why;
  EXPECT_EQ("", host_.Detach(kLetter));
  EXPECT_EQ(std::vector<char>{kOther}, host_.Drives());
  EXPECT_NE(0u, hosttest::Control(volume, FSCTL_LOCK_VOLUME)) << "the gone drive's volume answers no more";
  hosttest::CloseDevice(volume);
  EXPECT_EQ(nullptr, hosttest::OpenDevice("K:", &why));
  ostrel::fuse::NodeAttributes a;
  EXPECT_EQ(0, host_.Bridge(kOther)->Lookup(getpid(), kRoot, "empty.txt", &a))
      << "the other drive is still served";
  if (void* other = hosttest::OpenDevice("L:", &why)) {
    EXPECT_EQ(0u, hosttest::Control(other, FSCTL_LOCK_VOLUME));
    hosttest::CloseDevice(other);
  }
  channel.Stop();
  StopHost();
}

TEST_F(MountedHostTest, SimulatedProcessesOfGoneCallersAreEnded) {
  InsertEmptyDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Callers that have ended, each asking once.
  std::vector<pid_t> gone;
  for (int i = 0; i < 80; ++i) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    gone.push_back(child);
  }
  ostrel::fuse::NodeAttributes a;
  for (pid_t pid : gone) host_.Bridge().GetAttr(pid, kRoot, &a);
  host_.Bridge().GetAttr(getpid(), kRoot, &a);
  EXPECT_LE(host_.Bridge().Processes(), 65u) << "the gone callers' processes were ended";
  EXPECT_GE(host_.Bridge().Processes(), 1u) << "a live caller's process is kept";
  StopHost();
}

// A peer whose threads come and go: the records of its threads go with its
// connection instead of staying for the host's life.
TEST_F(MountedHostTest, ThePeersThreadRecordsGoWithItsConnection) {
  InsertEmptyDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const size_t before = udfhost::CUdfHost::RemoteThreadRecords();
  for (int connection = 0; connection < 3; ++connection) {
    void* handle = nullptr;
    ASSERT_EQ(0u, host_.Open(ostrel::volchannel::kControlDeviceName, getpid(), std::make_shared<SilentLink>(), &handle));
    for (uint32_t thread = 1; thread <= 50; ++thread) {
      uint32_t information = 0;
      host_.Control(handle, 1000 * connection + thread, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &information);
    }
    EXPECT_EQ(before + 50, udfhost::CUdfHost::RemoteThreadRecords()) << "one record per thread of the peer";
    host_.Close(handle);
    EXPECT_EQ(before, udfhost::CUdfHost::RemoteThreadRecords()) << "its records went with the connection";
  }
  StopHost();
}

// A peer that keeps its connection while its threads come and go: the
// records of threads that have ended go as new ones come, those of threads
// still running stay.
TEST_F(MountedHostTest, ThePeersEndedThreadsRecordsGoWhileItsConnectionStays) {
  InsertEmptyDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const size_t before = udfhost::CUdfHost::RemoteThreadRecords();
  void* handle = nullptr;
  ASSERT_EQ(0u, host_.Open(ostrel::volchannel::kControlDeviceName, getpid(), std::make_shared<SilentLink>(), &handle));
  // The calls of one connection come one at a time, each from its thread.
  std::mutex calls;
  auto callOnce = [&] {
    std::lock_guard<std::mutex> g(calls);
    uint32_t information = 0;
    host_.Control(handle, static_cast<uint32_t>(syscall(SYS_gettid)), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0,
                  &information);
  };
  constexpr size_t kRunning = 70, kEnded = 200;
  std::mutex mu;
  std::condition_variable cv;
  size_t called = 0;
  bool release = false;
  std::vector<std::thread> running;
  for (size_t i = 0; i < kRunning; ++i)
    running.emplace_back([&] {
      callOnce();
      std::unique_lock<std::mutex> l(mu);
      ++called;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return called == kRunning; });
  }
  for (size_t i = 0; i < kEnded; ++i) std::thread(callOnce).join();
  const size_t records = udfhost::CUdfHost::RemoteThreadRecords() - before;
  EXPECT_GE(records, kRunning) << "the records of running threads stay";
  EXPECT_LE(records, 2 * kRunning) << "the records of ended threads went";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : running) t.join();
  host_.Close(handle);
  EXPECT_EQ(before, udfhost::CUdfHost::RemoteThreadRecords()) << "the rest went with the connection";
  StopHost();
}

// A program that registers for the prompt and then never says what its event
// handles are holds no driver resource while the host waits for it: a second
// registration (a Tray starting) goes through meanwhile.
TEST_F(MountedHostTest, APeerStalledInThePromptRegistrationStopsNoOtherCaller) {
  InsertEmptyDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  namespace vc = ostrel::volchannel;
  struct Link : vc::IPeerLink {
    bool Stall = false;
    std::mutex Mu;
    std::condition_variable Cv;
    bool Asked = false, Released = false;
    vc::HandleKind QueryHandle(uint32_t) override {
      if (!Stall) return vc::HandleKind::AutoResetEvent;
      std::unique_lock<std::mutex> l(Mu);
      Asked = true;
      Cv.notify_all();
      Cv.wait_for(l, std::chrono::seconds(60), [&] { return Released; });  // bound only
      return vc::HandleKind::Unknown;
    }
    bool PostUserApc(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) override { return true; }
  };
  ASSERT_NO_FATAL_FAILURE(StartHost());
  prompt::PromptChannelBlock block{};
  block.Routine = 0x1000;
  for (uint32_t i = 0; i < prompt::kAnswerPairs; ++i) block.Pairs[i] = {100 + 2 * i, 101 + 2 * i};
  auto stalled = std::make_shared<Link>(), answering = std::make_shared<Link>();
  stalled->Stall = true;
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(0u, host_.Open(vc::kControlDeviceName, getpid(), stalled, &a));
  ASSERT_EQ(0u, host_.Open(vc::kControlDeviceName, getpid() + 1, answering, &b));
  auto registerOn = [&](void* handle, uint32_t thread) {
    uint32_t information = 0;
    return host_.Control(handle, thread, prompt::FSCTL_REGISTER_NOTIFY, &block, sizeof block, nullptr, 0, &information);
  };
  auto first = std::async(std::launch::async, [&] { return registerOn(a, 1); });
  {
    std::unique_lock<std::mutex> l(stalled->Mu);
    ASSERT_TRUE(stalled->Cv.wait_for(l, std::chrono::seconds(30), [&] { return stalled->Asked; }));
  }
  auto second = std::async(std::launch::async, [&] { return registerOn(b, 2); });
  const bool through = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;  // bound only
  {
    std::lock_guard<std::mutex> g(stalled->Mu);
    stalled->Released = true;
    stalled->Cv.notify_all();
  }
  EXPECT_TRUE(through) << "the second registration waited for the stalled peer";
  EXPECT_EQ(0u, second.get());
  EXPECT_NE(0u, first.get()) << "the stalled peer's registration fails";
  host_.Close(a);
  host_.Close(b);
  StopHost();
}

TEST_F(MountedHostTest, AMediumChangeReachesTheDriverAsAVerifyAndTheNewDiscIsServed) {
  InsertEmptyDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ostrel::fuse::CNtBridge& bridge = host_.Bridge();
  ostrel::fuse::NodeAttributes a;
  SkipIfUnserved(bridge.GetAttr(getpid(), kRoot, &a));
  if (IsSkipped()) return;
  EXPECT_EQ(ENOENT, bridge.Lookup(getpid(), kRoot, "empty.txt", &a));
  // The disc taken out: the medium is gone.
  ASSERT_TRUE(RemoveDisc(kLetter, nullptr));
  EXPECT_EQ(ENOMEDIUM, bridge.GetAttr(getpid(), kRoot, &a));
  // Another disc: the next open verifies, is sent again and lands on it.
  std::remove(image_.c_str());
  InsertPopulatedDisc();
  if (HasFatalFailure()) return;
  EXPECT_EQ(0, bridge.GetAttr(getpid(), kRoot, &a));
  EXPECT_EQ(0, bridge.Lookup(getpid(), kRoot, "empty.txt", &a));
  StopHost();
}

// A volume that takes no changes (here: its disc in a drive that cannot
// write it): every change the bridge is asked for is EROFS, reading goes on,
// and what POSIX asks that no volume keeps is refused as such whatever the
// volume.
TEST_F(MountedHostTest, EveryChangeOfAVolumeThatTakesNoneIsEROFS) {
  model_ = "rom";
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  f::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  f::NodeAttributes file, sub;
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "Long-File-Name.text", &file));
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "sub", &sub));
  EXPECT_FALSE(bridge.Writable(me));
  EXPECT_EQ(S_IFREG | 0444u, f::ModeOf(file, false));
  EXPECT_EQ(S_IFDIR | 0555u, f::ModeOf(sub, false));
  uint64_t handle = 0;
  f::NodeAttributes a;
  auto with = [](auto set) {
    f::AttributeChange c;
    set(c);
    return c;
  };
  struct Case {
    const char* What;
    std::function<int()> Change;
    int Errno;
  } cases[] = {
      {"open for writing", [&] { return bridge.Open(me, file.Inode, O_WRONLY, &handle); }, EROFS},
      {"open to truncate", [&] { return bridge.Open(me, file.Inode, O_RDONLY | O_TRUNC, &handle); }, EROFS},
      {"create", [&] { return bridge.Create(me, kRoot, "new.txt", O_CREAT | O_WRONLY, 0644, &a, &handle); }, EROFS},
      {"create over a file", [&] { return bridge.Create(me, kRoot, "empty.txt", O_CREAT | O_TRUNC, 0644, &a, &handle); },
       EROFS},
      {"mkdir", [&] { return bridge.MakeDirectory(me, kRoot, "dir", 0755, &a); }, EROFS},
      {"truncate", [&] { return bridge.SetAttributes(me, file.Inode, 0, with([](auto& c) { c.Size = 10; }), &a); },
       EROFS},
      {"touch", [&] { return bridge.SetAttributes(me, file.Inode, 0, with([](auto& c) { c.WriteTime = 1; }), &a); },
       EROFS},
      {"chmod u+w", [&] { return bridge.SetAttributes(me, file.Inode, 0, with([](auto& c) { c.Mode = 0644; }), &a); },
       EROFS},
      {"rename", [&] { return bridge.Rename(me, kRoot, "empty.txt", kRoot, "moved.txt", 0); }, EROFS},
      {"rename without replacing", [&] { return bridge.Rename(me, kRoot, "empty.txt", sub.Inode, "x", RENAME_NOREPLACE); },
       EROFS},
      {"unlink", [&] { return bridge.Unlink(me, kRoot, "empty.txt"); }, EROFS},
      {"rmdir", [&] { return bridge.RemoveDirectory(me, kRoot, "sub"); }, EROFS},
      // What no volume keeps, whether it takes changes or not.
      {"chmod +x", [&] { return bridge.SetAttributes(me, file.Inode, 0, with([](auto& c) { c.Mode = 0555; }), &a); },
       EPERM},
      {"chown", [&] { return bridge.SetAttributes(me, file.Inode, 0, with([](auto& c) { c.Owner = getuid() + 1; }), &a); },
       EPERM},
      {"exchange", [&] { return bridge.Rename(me, kRoot, "empty.txt", kRoot, "Long-File-Name.text", RENAME_EXCHANGE); },
       EINVAL},
      {"a name too long", [&] { return bridge.MakeDirectory(me, kRoot, std::string(256, 'n'), 0755, &a); }, ENAMETOOLONG},
      {"a name with the file system's separator", [&] { return bridge.Create(me, kRoot, "a\\b", O_CREAT, 0644, &a, &handle); },
       EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Errno, c.Change()) << c.What;
  EXPECT_EQ(0u, bridge.OpenHandles()) << "no refused change left a handle open";
  // What changes nothing is answered: chmod and chown to what it has.
  EXPECT_EQ(0, bridge.SetAttributes(me, file.Inode, 0, with([](auto& c) { c.Mode = 0444; c.Owner = getuid(); }), &a));
  EXPECT_EQ(file.Size, a.Size);
  // Reading goes on; an fsync of what was read has nothing to write.
  ASSERT_EQ(0, bridge.Open(me, file.Inode, O_RDONLY, &handle));
  EXPECT_EQ(0, bridge.Sync(me, handle));
  size_t written = 1;
  EXPECT_EQ(EBADF, bridge.Write(handle, 0, "x", 1, &written)) << "a handle opened for reading";
  EXPECT_EQ(0u, written);
  EXPECT_EQ(0, bridge.Release(handle));
  EXPECT_EQ(0, bridge.SyncVolume(me));
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "empty.txt", &a)) << "nothing was changed";
  StopHost();
}

// A write through a handle opened with O_SYNC (or O_DSYNC) returns once its
// data is on the disc: the drive's image holds it before anything else is
// asked of the driver (the write-back timers, on the test's clock, never
// ran). Plain writes wait in the caches, so this is the opener's choice.
TEST_F(MountedHostTest, ASynchronousWriteIsOnTheDiscAtItsReturn) {
  StartWritableHost();
  if (HasFatalFailure() || IsSkipped()) return;
  ostrel::fuse::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  std::string data(6000, '\0');
  std::mt19937 random(5);
  for (char& c : data) c = static_cast<char>(random());
  ostrel::fuse::NodeAttributes a;
  uint64_t handle = 0;
  ASSERT_EQ(0, bridge.Create(me, kRoot, "synced.bin", O_CREAT | O_WRONLY | O_SYNC, 0644, &a, &handle));
  size_t written = 0;
  ASSERT_EQ(0, bridge.Write(handle, 0, data.data(), data.size(), &written));
  ASSERT_EQ(data.size(), written);
  std::string disc;
  {
    CDriveSession s(kLetter);
    std::ifstream in(s.DiscDir() + "/image", std::ios::binary);
    disc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(std::string::npos, disc.find(data)) << "the data is not on the disc at the write's return";
  EXPECT_EQ(0, bridge.Release(handle));
  StopHost();
}

// A time set on a file by its name while a handle that wrote it is still
// open stays: FUSE ends the writer's handle after its close returned, and a
// program that sets the time after the close (tar x, cp -p) must not see the
// writer's cleanup move it again. A write after the time set moves it.
TEST_F(MountedHostTest, ATimeSetAfterTheWritersCloseStaysWhenItsHandleEndsLater) {
  StartWritableHost();
  if (HasFatalFailure() || IsSkipped()) return;
  f::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  const int64_t set = 125911584000000000;  // 2000-01-01, NT time
  for (const bool writeAgain : {false, true}) {
    SCOPED_TRACE(writeAgain ? "written after the time set" : "time set last");
    const std::string name = writeAgain ? "again.txt" : "kept.txt";
    f::NodeAttributes a;
    uint64_t handle = 0;
    ASSERT_EQ(0, bridge.Create(me, f::CInodeTable::kRoot, name, O_CREAT | O_WRONLY, 0644, &a, &handle));
    size_t written = 0;
    ASSERT_EQ(0, bridge.Write(handle, 0, "data", 4, &written));
    f::AttributeChange times;
    times.WriteTime = set;
    times.AccessTime = set;
    f::NodeAttributes after;
    ASSERT_EQ(0, bridge.SetAttributes(me, a.Inode, 0, times, &after));
    if (writeAgain) {
      ASSERT_EQ(0, bridge.Write(handle, 4, "more", 4, &written));
    }
    EXPECT_EQ(0, bridge.Release(handle));
    ASSERT_EQ(0, bridge.GetAttr(me, a.Inode, &after));
    if (writeAgain) {
      EXPECT_GT(after.WriteTime, set) << "a write after the time set moves it";
    } else {
      EXPECT_EQ(set, after.WriteTime) << "the writer's cleanup moved the time set after its close";
    }
  }
  StopHost();
}

// O_TRUNC on a file that exists empties it through the driver's overwrite,
// whether the file is opened or created over; a file the read-only
// attribute protects is refused (EACCES) and keeps its data; the emptied
// files are empty on the disc after the host starts again.
TEST_F(MountedHostTest, OTruncEmptiesAnExistingFileThroughTheDriver) {
  StartWritableHost();
  if (HasFatalFailure() || IsSkipped()) return;
  f::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  f::NodeAttributes file, sub, big, a;
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "Long-File-Name.text", &file));
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "sub", &sub));
  ASSERT_EQ(0, bridge.Lookup(me, sub.Inode, "big.bin", &big));
  ASSERT_EQ(5000u, file.Size);
  ASSERT_EQ(700000u, big.Size);

  uint64_t handle = 0;
  ASSERT_EQ(0, bridge.Open(me, file.Inode, O_WRONLY | O_TRUNC, &handle));
  ASSERT_EQ(0, bridge.GetAttr(me, file.Inode, &a, handle));
  EXPECT_EQ(0u, a.Size) << "open(O_TRUNC)";
  EXPECT_EQ(0, bridge.Release(handle));
  ASSERT_EQ(0, bridge.Create(me, sub.Inode, "big.bin", O_CREAT | O_TRUNC | O_WRONLY, 0644, &a, &handle));
  EXPECT_EQ(0u, a.Size) << "creat over the file";
  EXPECT_EQ(0, bridge.Release(handle));

  // The read-only attribute (no write bits) refuses the truncation.
  f::NodeAttributes empty;
  ASSERT_EQ(0, bridge.Lookup(me, kRoot, "empty.txt", &empty));
  const char data[] = "kept";
  ASSERT_EQ(0, bridge.Open(me, empty.Inode, O_WRONLY, &handle));
  size_t written = 0;
  ASSERT_EQ(0, bridge.Write(handle, 0, data, 4, &written));
  EXPECT_EQ(0, bridge.Release(handle));
  f::AttributeChange readOnly;
  readOnly.Mode = 0444;
  ASSERT_EQ(0, bridge.SetAttributes(me, empty.Inode, 0, readOnly, &a));
  EXPECT_EQ(EACCES, bridge.Open(me, empty.Inode, O_RDONLY | O_TRUNC, &handle));
  ASSERT_EQ(0, bridge.GetAttr(me, empty.Inode, &a));
  EXPECT_EQ(4u, a.Size) << "the refused truncation left the data";

  ASSERT_NO_FATAL_FAILURE(RestartHost());
  f::CNtBridge& again = host_.Bridge();
  ASSERT_EQ(0, again.Lookup(me, kRoot, "Long-File-Name.text", &file));
  ASSERT_EQ(0, again.Lookup(me, kRoot, "sub", &sub));
  ASSERT_EQ(0, again.Lookup(me, sub.Inode, "big.bin", &big));
  ASSERT_EQ(0, again.Lookup(me, kRoot, "empty.txt", &empty));
  EXPECT_EQ(0u, file.Size);
  EXPECT_EQ(0u, big.Size);
  EXPECT_EQ(4u, empty.Size);
  StopHost();
}

// FUSE ends a handle (release) only after the program's close returned, and
// without waiting for it: a close ends the handle's open of the driver at
// once (flush), and a folder listed to its end is not held open, so what
// the program does next finds nothing of it in use. As `rm -r` and `mv` do
// right after `cp -r`: a folder whose file was just written is renamed, a
// tree whose folders were just listed is removed to its top; the handles
// end afterwards. A request on a handle after its close (a duplicate
// descriptor) opens the file again. Nothing is left when the host stops,
// and the disc holds the changes.
TEST_F(MountedHostTest, WhatAProgramClosedHoldsNothingBeforeFuseEndsItsHandle) {
  StartWritableHost();
  if (HasFatalFailure() || IsSkipped()) return;
  f::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  size_t written = 0;
  auto listAll = [&](uint64_t handle) {
    std::vector<std::string> names;
    EXPECT_EQ(0, bridge.ReadDir(handle, 0, [&](const f::DirectoryEntry& e, uint64_t) {
      names.push_back(e.Name);
      return true;
    }));
    return names;
  };
  f::NodeAttributes a, b, c, file;
  ASSERT_EQ(0, bridge.MakeDirectory(me, kRoot, "a", 0755, &a));
  ASSERT_EQ(0, bridge.MakeDirectory(me, a.Inode, "b", 0755, &b));
  ASSERT_EQ(0, bridge.MakeDirectory(me, kRoot, "c", 0755, &c));
  uint64_t written1 = 0, written2 = 0, listedA = 0, listedB = 0;
  ASSERT_EQ(0, bridge.Create(me, b.Inode, "f", O_CREAT | O_WRONLY, 0644, &file, &written1));
  ASSERT_EQ(0, bridge.Write(written1, 0, "gone", 4, &written));
  ASSERT_EQ(0, bridge.Flush(me, written1));
  ASSERT_EQ(0, bridge.Create(me, c.Inode, "g", O_CREAT | O_WRONLY, 0644, &file, &written2));
  ASSERT_EQ(0, bridge.Write(written2, 0, "kept", 4, &written));
  ASSERT_EQ(0, bridge.Flush(me, written2));
  ASSERT_EQ(0, bridge.Write(written2, 4, " too", 4, &written)) << "a duplicate descriptor writes on";
  ASSERT_EQ(0, bridge.Flush(me, written2));

  EXPECT_EQ(0, bridge.Rename(me, kRoot, "c", kRoot, "moved", 0));
  ASSERT_EQ(0, bridge.OpenDir(me, a.Inode, &listedA));
  EXPECT_EQ((std::vector<std::string>{".", "..", "b"}), listAll(listedA));
  ASSERT_EQ(0, bridge.OpenDir(me, b.Inode, &listedB));
  EXPECT_EQ((std::vector<std::string>{".", "..", "f"}), listAll(listedB));
  EXPECT_EQ(0, bridge.Unlink(me, b.Inode, "f"));
  EXPECT_EQ(0, bridge.RemoveDirectory(me, a.Inode, "b"));
  EXPECT_EQ(0, bridge.RemoveDirectory(me, kRoot, "a"));
  for (uint64_t h : {written1, written2, listedA, listedB}) EXPECT_EQ(0, bridge.Release(h));
  EXPECT_EQ(ENOENT, bridge.Lookup(me, kRoot, "a", &a));

  ASSERT_NO_FATAL_FAILURE(RestartHost());
  f::CNtBridge& again = host_.Bridge();
  EXPECT_EQ(ENOENT, again.Lookup(me, kRoot, "a", &a));
  f::NodeAttributes moved;
  ASSERT_EQ(0, again.Lookup(me, kRoot, "moved", &moved));
  ASSERT_EQ(0, again.Lookup(me, moved.Inode, "g", &file));
  EXPECT_EQ(8u, file.Size);
  StopHost();
}

// A program that starts another (as the exerciser starts the mount program
// for its other drives) has its descriptors copied into the child, which
// closes them at its exec or its exit: the kernel sends the flush of the
// program's handle with the child's pid. That is not the program's close:
// the file stays open, so a folder that holds it is still not renamed (NT's
// rule). The close of another thread of the program is the program's.
TEST_F(MountedHostTest, AChildsCloseOfAnInheritedDescriptorLeavesTheProgramsOpen) {
  StartWritableHost();
  if (HasFatalFailure() || IsSkipped()) return;
  namespace f = ostrel::fuse;
  f::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  const uint64_t root = f::CInodeTable::kRoot;
  f::NodeAttributes dir, file;
  ASSERT_EQ(0, bridge.MakeDirectory(me, root, "held", 0755, &dir));
  uint64_t handle = 0;
  ASSERT_EQ(0, bridge.Create(me, dir.Inode, "f", O_CREAT | O_RDWR, 0644, &file, &handle));
  // A child that lives until its pipe closes.
  int lifeline[2];
  ASSERT_EQ(0, pipe(lifeline));
  const pid_t child = fork();
  if (child == 0) {
    close(lifeline[1]);
    char c;
    (void)!read(lifeline[0], &c, 1);
    _exit(0);
  }
  close(lifeline[0]);
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, bridge.Flush(child, handle));
  EXPECT_EQ(EACCES, bridge.Rename(me, root, "held", root, "moved", 0)) << "the program's file is still open";
  std::thread([&] { EXPECT_EQ(0, bridge.Flush(pid_t(syscall(SYS_gettid)), handle)); }).join();
  EXPECT_EQ(0, bridge.Rename(me, root, "held", root, "moved", 0)) << "the program closed it";
  close(lifeline[1]);
  EXPECT_EQ(child, waitpid(child, nullptr, 0));
  EXPECT_EQ(0, bridge.Release(handle));
  StopHost();
}

// A folder longer than one query of the driver, listed as the kernel lists
// it: a few entries per call, each call going on from the offset of the
// last entry taken. Every name comes once, in the folder's order, across
// the queries; a rewind lists it all again.
TEST_F(MountedHostTest, AFolderOfSeveralQueriesIsListedPieceByPiece) {
  StartWritableHost();
  if (HasFatalFailure() || IsSkipped()) return;
  f::CNtBridge& bridge = host_.Bridge();
  const pid_t me = getpid();
  f::NodeAttributes dir, file;
  ASSERT_EQ(0, bridge.MakeDirectory(me, f::CInodeTable::kRoot, "long", 0755, &dir));
  // Long names: about 200 entries fill a query's 64 KB.
  const std::string stem(100, 'n');
  constexpr int kFiles = 500;
  std::set<std::string> made;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = stem + std::to_string(i);
    uint64_t handle = 0;
    ASSERT_EQ(0, bridge.Create(me, dir.Inode, name, O_CREAT | O_WRONLY, 0644, &file, &handle)) << name;
    ASSERT_EQ(0, bridge.Release(handle));
    made.insert(name);
  }
  uint64_t listing = 0;
  ASSERT_EQ(0, bridge.OpenDir(me, dir.Inode, &listing));
  auto inPieces = [&](size_t piece) {
    std::vector<std::string> names;
    uint64_t offset = 0;
    for (int calls = 0; calls < 2 * kFiles; ++calls) {
      size_t taken = 0;
      EXPECT_EQ(0, bridge.ReadDir(listing, offset, [&](const f::DirectoryEntry& e, uint64_t next) {
        if (taken == piece) return false;
        names.push_back(e.Name);
        offset = next;
        taken++;
        return true;
      }));
      if (taken == 0) break;
    }
    return names;
  };
  const std::vector<std::string> first = inPieces(7);
  ASSERT_EQ(size_t(kFiles) + 2, first.size());
  EXPECT_EQ(".", first[0]);
  EXPECT_EQ("..", first[1]);
  EXPECT_EQ(made, std::set<std::string>(first.begin() + 2, first.end())) << "each name once";
  EXPECT_EQ(first, inPieces(13)) << "a rewind lists the folder again, in the same order";
  EXPECT_EQ(0, bridge.ReleaseDir(listing));
  StopHost();
}
