// One host, four volumes: a peer locks, dismounts and unlocks one of them
// through its volume device (as NT lets any program, without the lock)
// while programs write on all four. The dismounted volume's open files
// fail from then on (never a write said to be on the disc that is not);
// what was synced before the first dismount stays; the other volumes and
// the host go on untouched.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mount_program_fixture.h"
#include "win32_volume_client.h"

namespace hosttest {
namespace {

constexpr uint32_t kFsctlLockVolume = 0x00090018;
constexpr uint32_t kFsctlUnlockVolume = 0x0009001C;
constexpr uint32_t kFsctlDismountVolume = 0x00090020;
// No single step of a program may wait longer than this for the host.
constexpr double kHangSeconds = 10;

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

// The longest any one step took, over every thread.
class CLongestStep {
 public:
  template <typename Step>
  auto Time(Step step) {
    const auto start = std::chrono::steady_clock::now();
    auto result = step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> g(mu_);
    longest_ = std::max(longest_, seconds);
    return result;
  }
  double Seconds() {
    std::lock_guard<std::mutex> g(mu_);
    return longest_;
  }

 private:
  std::mutex mu_;
  double longest_ = 0;
};

int StormRounds() {
  const char* rounds = std::getenv("OSTREL_STORM_ROUNDS");
  return rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 30;
}

TEST_F(MountProgramTest, APeersDismountsOfOneVolumeFailItsOpenFilesAndLeaveTheOtherVolumesAlone) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(InsertSecondDrive());
  std::vector<std::string> others{secondPoint_};
  for (char letter : {'M', 'N'}) {
    others.push_back(InsertDrive(letter));
    ASSERT_FALSE(HasFatalFailure());
  }
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  const char* letters[] = {"L:", "M:", "N:"};
  for (size_t i = 0; i < others.size(); ++i) ASSERT_EQ(0, Run(std::string(letters[i]) + " " + Quote(others[i]), &out)) << out;

  // Synced before the first dismount: it stays.
  const std::string kept = Pattern(40000, 'k');
  ASSERT_EQ(0, WriteSynced(mountPoint_ + "/kept.bin", kept));
  const std::string stormedPath = mountPoint_ + "/stormed.bin";
  int stormed = open(stormedPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_LE(0, stormed) << std::strerror(errno);

  // The writers go on while the storm lasts (each bounded).
  const int rounds = StormRounds(), writes = 20 * rounds;
  CLongestStep longest;
  std::atomic<bool> dismounted{false}, stop{false};
  std::atomic<int> otherErrors{0}, otherRounds{0}, stormedErrors{0}, falseSuccesses{0};
  std::string otherFirstError;
  std::mutex firstErrorMu;
  // The other volumes: files written and synced, every one must succeed.
  std::vector<std::thread> writers;
  for (size_t v = 0; v < others.size(); ++v)
    writers.emplace_back([&, v] {
      for (int i = 0; i < writes && !stop; ++i) {
        const std::string path = others[v] + "/w" + std::to_string(i % 6) + ".bin";
        int err = longest.Time([&] { return WriteSynced(path, Pattern(9000 + i, char('a' + i % 20))); });
        if (err && otherErrors++ == 0) {
          std::lock_guard<std::mutex> g(firstErrorMu);
          otherFirstError = others[v] + ": " + std::strerror(err);
        }
        ++otherRounds;
      }
    });
  // The stormed volume's writer, on a file opened before the dismounts:
  // once one has happened, no write of it may be said to be on the disc.
  // `synced` is the file as its last successful fsync left it; a block
  // written since, whose fsync failed, may be on the disc as well (the
  // kernel may have sent it before the dismount) or not.
  constexpr size_t kBlock = 4096, kBlocks = 16;
  std::string synced;
  std::vector<std::vector<char>> triedSince(kBlocks);
  writers.emplace_back([&] {
    std::string file;
    for (int i = 0; i < writes && !stop; ++i) {
      const bool after = dismounted;
      const char seed = char('A' + i % 50);
      const std::string block = Pattern(kBlock, seed);
      const size_t at = size_t(i) % kBlocks * kBlock;
      const bool ok = longest.Time([&] {
        return pwrite(stormed, block.data(), block.size(), off_t(at)) == ssize_t(block.size()) && fsync(stormed) == 0;
      });
      if (file.size() < at + kBlock) file.resize(at + kBlock);
      file.replace(at, kBlock, block);
      triedSince[at / kBlock].push_back(seed);
      if (!ok) {
        ++stormedErrors;
      } else if (after) {
        ++falseSuccesses;
      } else {
        synced = file;
        for (auto& tried : triedSince) tried.clear();
      }
    }
  });
  // The storm: lock (refused while files are open), dismount, unlock.
  int dismounts = 0;
  for (int round = 0; round < rounds; ++round) {
    uint32_t error = 0;
    void* volume = longest.Time([&] { return OpenDevice("K:", &error); });
    if (!volume) continue;  // the volume is being mounted again
    longest.Time([&] { return Control(volume, kFsctlLockVolume); });
    if (longest.Time([&] { return Control(volume, kFsctlDismountVolume); }) == 0) {
      ++dismounts;
      dismounted = true;
    }
    longest.Time([&] { return Control(volume, kFsctlUnlockVolume); });
    CloseDevice(volume);
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  close(stormed);

  EXPECT_LT(0, dismounts);
  EXPECT_LT(0, stormedErrors) << "the dismounted volume's open file went on";
  EXPECT_EQ(0, falseSuccesses) << "a write and fsync on the dismounted volume's file said it was written";
  EXPECT_EQ(0, otherErrors) << "the other volumes' first failure: " << otherFirstError << " (of " << otherRounds
                            << " rounds)";
  EXPECT_GT(kHangSeconds, longest.Seconds()) << "a program waited that long for one step";
  RecordProperty("longest_step_ms", int(longest.Seconds() * 1000));
  // The host serves every volume still, and lets each go.
  const std::string last = Pattern(12000, 'l');
  for (const std::string& point : others) {
    EXPECT_EQ(0, WriteSynced(point + "/last.bin", last));
    EXPECT_EQ(last, Shell("cat " + Quote(point + "/last.bin")));
  }
  EXPECT_EQ(kept, Shell("cat " + Quote(mountPoint_ + "/kept.bin")));
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(0, Run("-u " + Quote(others[i]), &out)) << out;
    EXPECT_EQ("clean\n", LastWords(letters[i][0]));
  }
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_EQ("clean\n", LastWords('K'));
  EXPECT_TRUE(udfhost::CHostLock::WaitForRelease(30)) << "the host ended after the last unmount";
  // Mounted again: what was synced before the first dismount is there.
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  EXPECT_EQ(kept, Shell("cat " + Quote(mountPoint_ + "/kept.bin")));
  const std::string onDisc = Shell("cat " + Quote(stormedPath));
  EXPECT_LE(synced.size(), onDisc.size()) << "the stormed file lost what it synced";
  for (size_t b = 0; b * kBlock < onDisc.size() && b < kBlocks; ++b) {
    const std::string block = onDisc.substr(b * kBlock, kBlock);
    bool known = synced.size() > b * kBlock && block == synced.substr(b * kBlock, kBlock);
    for (char seed : triedSince[b]) known = known || block == Pattern(kBlock, seed);
    EXPECT_TRUE(known) << "block " << b << " of the stormed file is neither what was synced nor a later write";
  }
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
}

}  // namespace
}  // namespace hosttest
