// Writes a drive loses on its side while the host lives, as a user meets
// them through the mount program on each kind of medium: the drive's power
// cut with writes in its cache, a synchronisation that fails and loses the
// cache, writes the drive refuses. Each is a loss: the fsync that follows
// and every later one fail with EIO, the volume takes no new file, and the
// unmount says what was lost and exits 3. A power cut that finds nothing
// unsynchronised loses nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "mount_program_fixture.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/write_journal.h"
#include "ostrel/testing/wait_for.h"

namespace {

using namespace hosttest;

class DriveLossTest : public MountProgramTest, public ::testing::WithParamInterface<Medium> {
 protected:
  static void TearDownTestSuite() {
    int code = -1;
    Shell("rm -rf " + Quote(::testing::TempDir()) + "/drive-loss-" + std::to_string(getpid()) + "-*", &code);
  }

  // The medium formatted by the console format program in K: and mounted.
  // Formatted once per medium (a CD-RW's format takes seconds) and kept
  // beside the test's folders; each test gets a fresh copy of it.
  void MountFormatted() {
    const Medium& m = GetParam();
    const std::string kept = ::testing::TempDir() + "/drive-loss-" + std::to_string(getpid()) + "-" + m.Name;
    const std::string disc = ::testing::TempDir() + "/drive-loss-" + std::to_string(getpid()) + "-disc";
    ASSERT_NO_FATAL_FAILURE(InsertWriter(m.Model));
    if (!std::filesystem::exists(kept + "/image")) {
      ASSERT_NO_FATAL_FAILURE(FormatBlankDisc(m, m.Blocks, "LOSS"));
      std::string formatted;
      {
        ostrel::mmc::CDriveSession drive(kLetter);
        formatted = drive.DiscDir();
      }
      Must("rm -rf " + Quote(kept) + " && mkdir -p " + Quote(kept) + " && cp --sparse=always " +
           Quote(formatted + "/image") + " " + Quote(formatted + "/disc.state") + " " + Quote(kept));
    }
    Must("rm -rf " + Quote(disc) + " && cp -r --sparse=always " + Quote(kept) + " " + Quote(disc));
    std::string err;
    ASSERT_TRUE(ostrel::mmc::InsertRecordedDisc(kLetter, disc, &err)) << err;
    std::string out;
    ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
    ASSERT_NE(std::string::npos, out.find("(read-write)")) << out;
  }

  // A new file of `bytes` written (not synced); its descriptor.
  int Write(const std::string& name, size_t bytes) {
    const int fd = open((mountPoint_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_LE(0, fd) << name << ": " << std::strerror(errno);
    if (fd < 0) return fd;
    const std::string data(bytes, static_cast<char>('a' + name.size() % 26));
    EXPECT_EQ(ssize_t(bytes), write(fd, data.data(), bytes)) << std::strerror(errno);
    return fd;
  }

  static void ExpectFsyncFails(int fd, const char* which) {
    SCOPED_TRACE(which);
    errno = 0;
    EXPECT_EQ(-1, fsync(fd));
    EXPECT_EQ(EIO, errno) << std::strerror(errno);
  }

  // After a loss the volume takes no new file: it is refused (EROFS), or
  // its fsync fails. Tried twice: the first refusal has the volume verified.
  void ExpectNoNewFileIsKept() {
    for (const char* name : {"after-1.bin", "after-2.bin"}) {
      SCOPED_TRACE(name);
      const int fd = open((mountPoint_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        EXPECT_EQ(EROFS, errno) << std::strerror(errno);
        continue;
      }
      const std::string data(70000, 'n');
      (void)!write(fd, data.data(), data.size());
      ExpectFsyncFails(fd, "the new file's fsync");
      close(fd);
    }
  }

  // The unmount says what was lost, and why when the drive told it.
  void ExpectUnmountSaysLost(const char* why) {
    std::string out;
    EXPECT_EQ(3, Run("-u " + Quote(mountPoint_), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("drive K: was unmounted, but not clean")) << out;
    const std::string words = LastWords();
    EXPECT_EQ(0u, words.rfind("writes lost:", 0)) << words;
    if (why) {
      EXPECT_NE(std::string::npos, words.find(why)) << words;
    }
  }

  void PowerCutWithNothingUnsynchronised();
  void PowerCutWithWritesInTheCache();
  void SynchronisationThatLosesTheCache();
  void WritesRefusedForAWhile();
};

// The drive alone loses power with nothing of the volume in its cache (just
// mounted): nothing is lost. The command that meets its reset is sent
// again, the write parameters it forgot (a CD-RW's packet writing) are
// given again, and the volume goes on writable and ends clean.
void DriveLossTest::PowerCutWithNothingUnsynchronised() {
  ASSERT_NO_FATAL_FAILURE(MountFormatted());
  std::string err;
  ASSERT_EQ(0, ostrel::mmc::PowerCut(kLetter, false, &err)) << "the mount left nothing in the drive's cache " << err;
  const int fd = Write("after-cut.bin", 100000);
  ASSERT_LE(0, fd);
  EXPECT_EQ(0, fsync(fd)) << std::strerror(errno);
  close(fd);
  std::string out;
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_EQ("clean\n", LastWords());
}

// The drive alone loses power while the flush has written into its cache
// and not yet synchronised it: the drive then answers with a power-on reset
// and carries on, but what its cache held is gone.
void DriveLossTest::PowerCutWithWritesInTheCache() {
  ASSERT_NO_FATAL_FAILURE(MountFormatted());
  std::string cacheFile;
  {
    ostrel::mmc::CDriveSession drive(kLetter);
    cacheFile = drive.DiscDir() + "/cache.undo";
  }
  // A slow drive: the flush's writes wait in its cache for seconds before
  // the synchronisation at its end.
  Must(std::string(std::getenv("OSTREL_BIN")) + "/drivectl set K speed 1x-cd");
  int lost = 0, fd = -1;
  // The cut must come between a write and the synchronisation; a try that
  // found the cache synchronised already (nothing lost) is made again.
  for (int attempt = 0; attempt < 3 && lost == 0; ++attempt) {
    if (fd >= 0) close(fd);
    fd = Write("copied-" + std::to_string(attempt) + ".bin", 200000);
    ASSERT_LE(0, fd);
    int flushed = 0, flushError = 0;
    std::thread flush([&] {
      flushed = fsync(fd);
      flushError = errno;
    });
    ASSERT_TRUE(ostrel::testing::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::file_size(cacheFile, ec) > 0 && !ec;
    })) << "the flush wrote into the drive's cache";
    std::string err;
    lost = ostrel::mmc::PowerCut(kLetter, false, &err);
    ASSERT_LE(0, lost) << err;
    flush.join();
    if (lost) {
      EXPECT_EQ(-1, flushed) << "the fsync during which the drive lost its cache";
      EXPECT_EQ(EIO, flushError) << std::strerror(flushError);
    }
  }
  ASSERT_LT(0, lost) << "the cut came while the drive's cache held writes";
  ExpectFsyncFails(fd, "the fsync after the cut");
  ExpectFsyncFails(fd, "a later fsync");
  close(fd);
  ExpectNoNewFileIsKept();
  ExpectUnmountSaysLost("the drive was reset or lost power");
}

// SYNCHRONIZE CACHE fails and the drive's cache is lost with it (a deferred
// error): the writes it had acknowledged never reach the disc, and the next
// synchronisation succeeds with nothing to write.
void DriveLossTest::SynchronisationThatLosesTheCache() {
  ASSERT_NO_FATAL_FAILURE(MountFormatted());
  ASSERT_NO_FATAL_FAILURE(AddFault(kLetter, 0x35, 0x03, 0x0C, 0x00, 1, true));
  const int fd = Write("synced.bin", 100000);
  ASSERT_LE(0, fd);
  ExpectFsyncFails(fd, "the fsync whose synchronisation failed");
  ExpectFsyncFails(fd, "a later fsync");
  close(fd);
  ExpectNoNewFileIsKept();
  ExpectUnmountSaysLost("a write it had taken failed later (sense 03/0C/00)");
}

// The drive refuses writes for a while (as a DVD-R drive refuses one below
// its next writable address) and then takes them again: the volume stays
// read-only, even where a verify finds the disc changed by the volume's own
// writes before (a write-once disc's next writable address moved) and
// mounts it again.
void DriveLossTest::WritesRefusedForAWhile() {
  ASSERT_NO_FATAL_FAILURE(MountFormatted());
  const int before = Write("before.bin", 100000);
  ASSERT_LE(0, before);
  EXPECT_EQ(0, fsync(before)) << std::strerror(errno);
  close(before);
  ASSERT_NO_FATAL_FAILURE(RefuseEveryWrite(kLetter));
  const int fd = Write("refused.bin", 100000);
  ASSERT_LE(0, fd);
  ExpectFsyncFails(fd, "the fsync whose writes the drive refused");
  Must(std::string(std::getenv("OSTREL_BIN")) + "/drivectl clear-faults K");
  ExpectFsyncFails(fd, "a later fsync");
  close(fd);
  ExpectNoNewFileIsKept();
  ExpectUnmountSaysLost(nullptr);
}

// Each on a fresh copy of the medium formatted once.
TEST_P(DriveLossTest, EachLossOnTheDrivesSideFailsEveryLaterFsyncAndTheUnmount) {
  {
    SCOPED_TRACE("the drive's power cut with nothing unsynchronised");
    PowerCutWithNothingUnsynchronised();
  }
  {
    SCOPED_TRACE("the drive's power cut with writes in its cache");
    PowerCutWithWritesInTheCache();
  }
  {
    SCOPED_TRACE("a synchronisation that fails and loses the cache");
    SynchronisationThatLosesTheCache();
  }
  {
    SCOPED_TRACE("writes refused for a while");
    WritesRefusedForAWhile();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, DriveLossTest,
    ::testing::Values(Medium{"dvd_plus_rw_200", "dvd-rw-nomrw", "dvd+rw", "2.00", nullptr, 20000},
                      Medium{"bd_re_250", "bd", "bd-re", "2.50", nullptr, 20000},
                      Medium{"cd_rw_200", "cd-rw-nomrw", "cd-rw", "2.00", nullptr, 20000},
                      Medium{"dvd_r_200", "dvd-rw-nomrw", "dvd-r", "2.00", nullptr, 200000}),
    [](const ::testing::TestParamInfo<Medium>& i) { return std::string(i.param.Name); });

}  // namespace
