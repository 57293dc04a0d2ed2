// The drive store: the drive's lock across processes and the command log.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "drive_shared.h"
#include "mmc/mmc_profiles.h"
#include "mmc_test_support.h"

namespace ostrel::mmc::testing {
namespace {

class DriveStore : public DriveFixture {
 protected:
  void SetUp() override { Setup("bd", ::mmc::kProfileBdRe, "formatted", 80000); }
  std::vector<std::string> LogLines() {
    std::ifstream log(FlushedCommandLog(letter_));
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    return lines;
  }
};

// Lines are kept with the drive's shared state and reach the file when the
// buffer fills or a reader asks: every command of a process that has ended
// is there, in order, also past many buffer fills.
TEST_F(DriveStore, TheCommandLogHasEveryCommandOfEveryProcess) {
  const size_t before = LogLines().size();
  constexpr int kReads = 1500;  // about twice what the buffer holds
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kReads; ++i)
      if (Read10(static_cast<uint32_t>(i), 1).Sense() != 0) _exit(1);
    _exit(Tur().Sense() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(In({0x12, 0, 0, 0, 36}, 36).Sense(), 0u);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), before + kReads + 2);
  const std::string childPid = "pid=" + std::to_string(child) + " ";
  for (int i = 0; i < kReads; ++i) {
    const std::string& l = lines[before + static_cast<size_t>(i)];
    char lba[16];
    std::snprintf(lba, sizeof lba, "%08X", i);
    ASSERT_NE(l.find(childPid + "op=28 cdb=2800" + lba), std::string::npos) << i << ": " << l;
  }
  EXPECT_NE(lines[before + kReads].find(childPid + "op=00"), std::string::npos);
  EXPECT_NE(lines.back().find("pid=" + std::to_string(getpid()) + " op=12"), std::string::npos);
}

// A process killed while it holds the drive's lock does not keep the drive
// from the others.
TEST_F(DriveStore, AHolderKilledInsideACommandLetsTheDriveGo) {
  CHoldingChild holder([this] { return (new CDriveSession(letter_))->Valid(); });  // held until killed
  ASSERT_TRUE(holder.Holding());
  holder.Kill();
  EXPECT_EQ(Tur().Sense(), 0u);
  EXPECT_EQ(Read10(0, 1).Sense(), 0u);
}

// The disc's folder, the one the drive keeps and one the user names, is the
// user's alone whatever the umask, like the rest of the state root.
TEST_F(DriveStore, DiscFoldersArePrivateUnderAnyUmask) {
  const mode_t old = umask(0);
  DiscState d;
  std::string err;
  const std::string named = std::string(std::getenv("OSTREL_ROOT")) + "/at/some/disc";
  const bool made = MakeDisc(::mmc::kProfileBdRe, "formatted", 80000, 0, d, &err) && InsertDisc(letter_, d, named, &err);
  umask(old);
  ASSERT_TRUE(made) << err;
  for (const std::string& dir : {DriveDir(letter_) + "/disc", named, named.substr(0, named.rfind('/'))}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat image {};
  ASSERT_EQ(stat((named + "/image").c_str(), &image), 0);
  EXPECT_EQ(image.st_mode & 0777, 0600u);
}

// A lock file of the earlier layout (one page, no shared lock) is taken over
// with the drive's counters and without losing the disc.
TEST_F(DriveStore, ALockFileOfTheEarlierLayoutIsUpgraded) {
  const std::string path = DriveDir(letter_) + "/lock";
  uint64_t commands = 0;
  {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* h = static_cast<DriveShared*>(p);
    h->Layout = 1;
    commands = h->CommandCount;
    munmap(p, 4096);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
  }
  ASSERT_GT(commands, 0u);
  // Another process knows the drive by the same file and has to see it anew.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Tur().Sense() == 0 && Read10(10, 1).Sense() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CDriveSession s(letter_);
  ASSERT_TRUE(s.Valid()) << s.Problem();
  EXPECT_GE(s.Drive().CommandCount, commands + 2);
  EXPECT_NE(s.Disc(), nullptr);
}

}  // namespace
}  // namespace ostrel::mmc::testing
