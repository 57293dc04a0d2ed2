// One host, two volumes: a peer locks, dismounts and unlocks one of them
// through its volume device (as NT lets any program, without the lock)
// while programs write on both. What was synced before stays; the other
// volume and the host go on untouched.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "mount_program_fixture.h"
#include "win32_volume_client.h"

namespace hosttest {
namespace {

constexpr uint32_t kFsctlLockVolume = 0x00090018;
constexpr uint32_t kFsctlUnlockVolume = 0x0009001C;
constexpr uint32_t kFsctlDismountVolume = 0x00090020;

std::string Pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 61);
  return s;
}

// Writes and fsyncs `bytes` at `path`; 0 or the first errno.
int WriteSynced(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : errno;
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  return err;
}

TEST_F(MountProgramTest, APeersDismountsOfOneVolumeLeaveTheOtherVolumeAndTheHostAlone) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(InsertSecondDrive());
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  ASSERT_EQ(0, Run("L: " + Quote(secondPoint_), &out)) << out;

  // Synced before the first dismount: it stays.
  const std::string kept = Pattern(40000, 'k');
  ASSERT_EQ(0, WriteSynced(mountPoint_ + "/kept.bin", kept));
  const std::string stormedPath = mountPoint_ + "/stormed.bin";
  int stormed = open(stormedPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_LE(0, stormed) << std::strerror(errno);

  std::atomic<bool> stop{false};
  std::atomic<int> otherErrors{0}, otherRounds{0};
  std::string otherFirstError;
  // The other volume: files written and synced, every one must succeed.
  std::thread other([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      int err = WriteSynced(secondPoint_ + "/w" + std::to_string(i % 6) + ".bin", Pattern(9000 + i, char('a' + i % 20)));
      if (err && otherErrors++ == 0) otherFirstError = std::strerror(err);
      ++otherRounds;
    }
  });
  // The stormed volume's writer, on a file opened before the dismounts
  // (what it is told is not checked here: the volume the verify finds to be
  // the same disc comes back, and its files with it).
  std::thread writer([&] {
    const std::string block = Pattern(4096, 's');
    for (int i = 0; i < 400 && !stop; ++i)
      if (pwrite(stormed, block.data(), block.size(), off_t(i % 16) * 4096) == ssize_t(block.size())) fsync(stormed);
  });
  // The storm: lock (refused while files are open), dismount, unlock.
  int dismounts = 0;
  for (int round = 0; round < 30; ++round) {
    uint32_t error = 0;
    void* volume = OpenDevice("K:", &error);
    if (!volume) continue;  // the volume is being mounted again
    Control(volume, kFsctlLockVolume);
    if (Control(volume, kFsctlDismountVolume) == 0) ++dismounts;
    Control(volume, kFsctlUnlockVolume);
    CloseDevice(volume);
  }
  stop = true;
  writer.join();
  other.join();
  close(stormed);

  EXPECT_LT(0, dismounts);
  EXPECT_EQ(0, otherErrors) << "the other volume's first failure: " << otherFirstError << " (of " << otherRounds
                            << " rounds)";
  // The host serves both still, and lets both go.
  const std::string last = Pattern(12000, 'l');
  EXPECT_EQ(0, WriteSynced(secondPoint_ + "/last.bin", last));
  EXPECT_EQ(last, Shell("cat " + Quote(secondPoint_ + "/last.bin")));
  EXPECT_EQ(kept, Shell("cat " + Quote(mountPoint_ + "/kept.bin")));
  EXPECT_EQ(0, Run("-u " + Quote(secondPoint_), &out)) << out;
  EXPECT_EQ("clean\n", LastWords('L'));
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_EQ("clean\n", LastWords('K'));
  EXPECT_TRUE(udfhost::CHostLock::WaitForRelease(30)) << "the host ended after the last unmount";
  // Mounted again: what was synced before the first dismount is there.
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  EXPECT_EQ(kept, Shell("cat " + Quote(mountPoint_ + "/kept.bin")));
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
}

}  // namespace
}  // namespace hosttest
