// A new user's walk on every kind of medium, through the mount program: the
// disc formatted by the console format program, mounted, changed by the
// usual Linux programs (user_walk.sh), unmounted and mounted again. The disc
// then holds what the same walk left in a folder of the host's disk, our
// checker accepts it, and the outside readers read it as the mount does,
// the write-once kinds (formatted with a virtual allocation table) too.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "mount_program_fixture.h"
#include "ostrel/mmc/disc_readout.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udfcheck.h"

namespace {

using namespace hosttest;

// Files the walk leaves with holes (unrecorded extents on the disc), which
// 7-Zip does not extract ("Unsupported Method").
const std::set<std::string> kWithHoles = {"tree/sparse.bin", "synced/sparse.bin", "tree/small/f04"};

class MountMatrixTest : public MountProgramTest, public ::testing::WithParamInterface<Medium> {
 protected:
  void SetUp() override {
    MountProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"git", "rsync", "tar", "7z", "udfclient", "udfdump"})
      ASSERT_TRUE(HaveTool(tool)) << tool << " is not installed (tools/install-deps.sh installs it)";
    work_ = ostrel::StateDir("walk");
    std::filesystem::create_directories(work_ + "/src");
    std::filesystem::create_directories(work_ + "/ref");
  }

  std::string Walk(const std::string& args) { return Must("bash " + Quote(OSTREL_USER_WALK) + " " + args); }

  // A blank disc of the medium's kind, of `blocks`, in its writer K:,
  // formatted by the console format program and loaded.
  void FormatInWriter(const Medium& medium, uint32_t blocks) {
    ASSERT_NO_FATAL_FAILURE(InsertWriter(medium.Model));
    ASSERT_NO_FATAL_FAILURE(FormatBlankDisc(medium, blocks, "MATRIX"));
    Must(std::string(std::getenv("OSTREL_BIN")) + "/drivectl load K");
  }

  // The disc as the outside readers and the checker take it: what READ
  // finds, block after block up to the last one a reader may address (on a
  // write-once disc the last recorded one, where they look for the virtual
  // allocation table; on a BD-R in pseudo-overwrite the moved clusters
  // where reads find them, not the image file's first recording).
  std::string ReaderImage() {
    const std::string copy = work_ + "/recorded.img";
    std::string err;
    EXPECT_TRUE(ostrel::mmc::WriteDiscAsRead(kLetter, copy, &err)) << err;
    return copy;
  }

  std::string work_;
};

TEST_P(MountMatrixTest, AUsersWalkIsOnTheDiscAfterARemountAndOutsideReadersAgree) {
  const Medium& medium = GetParam();
  ASSERT_NO_FATAL_FAILURE(FormatInWriter(medium, medium.Blocks));
  const std::string m = Quote(mountPoint_), src = Quote(work_ + "/src"), ref = Quote(work_ + "/ref");
  std::string out;
  ASSERT_EQ(0, Run("K: " + m, &out)) << out;

  EXPECT_NE(std::string::npos, out.find("(read-write)")) << out;
  Walk("source " + src);
  Walk("apply " + src + " " + ref);
  Walk("apply " + src + " " + m);
  EXPECT_EQ(0, Run("-u " + m, &out)) << out;
  EXPECT_EQ("clean\n", LastWords()) << "every acknowledged change reached the disc and nothing was kept";

  // Mounted again: what the walk left, its times and a sound clone.
  ASSERT_EQ(0, Run("K: " + m, &out)) << out;
  EXPECT_EQ("", Must("diff -r -x .git " + ref + " " + m));
  EXPECT_EQ(Walk("times " + ref), Walk("times " + m));
  EXPECT_EQ(Walk("clone " + ref), Walk("clone " + m));
  EXPECT_EQ("", Must("diff -r " + ref + "/clone/.git/objects " + m + "/clone/.git/objects"));
  // What the mount shows, kept for the outside readers.
  const std::string seen = Quote(work_ + "/seen");
  Must("cp -r " + m + " " + seen);
  const std::string files = Must("cd " + seen + " && find . -type f | sed 's|^\\./||' | sort");
  EXPECT_EQ(0, Run("-u " + m, &out)) << out;
  EXPECT_EQ("clean\n", LastWords());

  const std::string image = ReaderImage();
  const udfcheck::CheckResult check = udfcheck::CheckUdfImage(image, udfcheck::CheckOptions{});
  std::string errors;
  for (const auto& e : check.Errors) errors += e + "\n";
  EXPECT_TRUE(check.Errors.empty()) << errors;

  // udfdump names every file the mount showed.
  std::string dumped;
  {
    std::istringstream lines(Must("timeout 60 udfdump -b 2048 -t " + Quote(image)));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(":Rootdir/", 0) == 0) names.insert(line.substr(9));
    for (const std::string& name : names) dumped += name + "\n";
  }
  EXPECT_EQ(files, dumped) << "udfdump";

  // udfclient extracts the whole volume as the mount showed it.
  const std::string byUdfclient = work_ + "/udfclient";
  std::filesystem::create_directories(byUdfclient);
  std::string top;
  for (const auto& e : std::filesystem::directory_iterator(work_ + "/seen")) top += " " + e.path().filename().string();
  Shell("printf 'cd " + udfdrv::testing::UdfclientVolume(image) + "\\nlcd " + byUdfclient + "\\nmget" + top +
        "\\nquit\\n' | timeout 120 udfclient -b 2048 " + Quote(image));
  EXPECT_EQ("", Must("diff -r " + seen + " " + Quote(byUdfclient))) << "udfclient";

  // 7-Zip extracts everything but the files with holes, and says which.
  if (medium.No7zBecause) {
    std::cout << medium.Name << ": not read by 7-Zip, " << medium.No7zBecause << "\n";
    return;
  }
  const std::string by7z = work_ + "/7z";
  int code = -1;
  std::string said = Shell("7z x -y -tudf -o" + Quote(by7z) + " " + Quote(image), &code);
  std::set<std::string> unsupported;
  {
    std::istringstream lines(said);
    const std::string mark = "ERROR: Unsupported Method : ";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(mark, 0) == 0) unsupported.insert(line.substr(mark.size()));
  }
  for (const std::string& name : unsupported) EXPECT_TRUE(kWithHoles.count(name)) << "7z could not read " << name;
  std::string exclude;
  for (const std::string& name : kWithHoles) exclude += " -x " + std::filesystem::path(name).filename().string();
  EXPECT_EQ("", Must("diff -r" + exclude + " " + seen + " " + Quote(by7z))) << "7z";
}

// Bad input and faults through the mount of a DVD+RW, one table: what the
// program doing it is told, and a volume our checker accepts after the
// unmount, with what was acknowledged on it after a remount.
class MountFaultsTest : public MountMatrixTest {};

TEST_P(MountFaultsTest, EachFaultReachesTheProgramAsItsErrnoAndLeavesASoundVolume) {
  const std::string m = Quote(mountPoint_);
  const std::string two = Quote(work_ + "/two");
  struct Case {
    const char* What;
    uint32_t Blocks;
    std::string Command;    // run on the mount; its output must hold Said
    std::string Said;
    std::string AfterRemount;  // run after the remount; must succeed
  } cases[] = {
      {"a name too long", 60000, "touch " + m + "/" + std::string(255, 'n') + "; touch " + m + "/" + std::string(256, 'n'),
       "File name too long", "test -z \"$(ls -A " + m + ")\""},
      {"the disc full", 8000, "dd if=/dev/zero of=" + m + "/big bs=1M count=40 status=none; echo x > " + m + "/after",
       "No space left on device", "test -s " + m + "/big && test x = $(cat " + m + "/after)"},
      {"two programs writing one file", 60000,
       "head -c 4M /dev/urandom > " + two + ".a; head -c 4M /dev/urandom > " + two + ".b; : > " + m + "/shared; "
       "dd if=" + two + ".a of=" + m + "/shared bs=64k conv=notrunc status=none & "
       "dd if=" + two + ".b of=" + m + "/shared bs=64k seek=64 conv=notrunc status=none; wait; "
       "cat " + two + ".a " + two + ".b | cmp - " + m + "/shared && echo same",
       "same", "cat " + two + ".a " + two + ".b | cmp - " + m + "/shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Medium& k = GetParam();
    std::string out;
    ASSERT_NO_FATAL_FAILURE(FormatInWriter(k, c.Blocks));
    ASSERT_EQ(0, Run("K: " + m, &out)) << out;
    int code = 0;
    const std::string said = Shell(c.Command, &code);
    EXPECT_NE(std::string::npos, said.find(c.Said)) << said;
    EXPECT_EQ(0, Run("-u " + m, &out)) << out;
    EXPECT_EQ("clean\n", LastWords());
    const udfcheck::CheckResult check = udfcheck::CheckUdfImage(ReaderImage(), udfcheck::CheckOptions{});
    std::string errors;
    for (const auto& e : check.Errors) errors += e + "\n";
    EXPECT_TRUE(check.Errors.empty()) << errors;
    ASSERT_EQ(0, Run("K: " + m, &out)) << out;
    Must(c.AfterRemount);
    EXPECT_EQ(0, Run("-u " + m, &out)) << out;
  }
}

// The disc pulled out of its drive (the tray forced open) under a program
// writing a file: what it wrote is lost, and it is told so (EIO from the
// write, fsync and close), not that the disc is write-protected; the mount
// point shows no medium, not the gone disc's files; and the unmount lets
// the volume go, saying the writes were lost.
TEST_P(MountFaultsTest, ADiscPulledOutUnderAWriterGivesItEioAndTheMountLetsItGo) {
  const Medium& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(FormatInWriter(k, k.Blocks));
  const std::string m = Quote(mountPoint_);
  std::string out;
  ASSERT_EQ(0, Run("K: " + m, &out)) << out;
  const int fd = open((mountPoint_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_LE(0, fd) << std::strerror(errno);
  std::string chunk(64 * 1024, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7 + i / 4096);
  auto writeChunk = [&]() -> int {
    return write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size()) ? 0 : errno;
  };
  for (int i = 0; i < 16; ++i) ASSERT_EQ(0, writeChunk()) << "before the disc went";
  Must(std::string(std::getenv("OSTREL_BIN")) + "/drivectl eject K --force");
  // Writes go on until one meets the gone disc, or as far as the caches take them.
  int writeError = 0;
  for (int i = 0; i < 480 && writeError == 0; ++i) writeError = writeChunk();
  if (writeError != 0) {
    EXPECT_EQ(EIO, writeError) << std::strerror(writeError);
  }
  EXPECT_EQ(-1, fsync(fd));
  EXPECT_EQ(EIO, errno) << std::strerror(errno);
  EXPECT_EQ(-1, close(fd));
  EXPECT_EQ(EIO, errno) << std::strerror(errno);
  struct stat st{};
  EXPECT_EQ(-1, stat((mountPoint_ + "/big.bin").c_str(), &st)) << "the gone disc's file is shown";
  EXPECT_EQ(ENOMEDIUM, errno) << std::strerror(errno);
  // What the writer wrote before the disc went was lost: the unmount says
  // so, and lets the volume go all the same.
  EXPECT_EQ(3, Run("-u " + m, &out)) << out;
  const std::string words = LastWords();
  EXPECT_EQ(0u, words.rfind("writes lost:", 0)) << words;
  EXPECT_EQ(std::string::npos, words.find("kept")) << "the volume of the gone disc was let go: " << words;
  EXPECT_EQ(std::string::npos, words.find("pool")) << words;
}

INSTANTIATE_TEST_SUITE_P(DvdPlusRw, MountFaultsTest,
                         ::testing::Values(Medium{"dvd_plus_rw_200", "dvd-rw-nomrw", "dvd+rw", "2.00"}),
                         [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.Name); });

// What 7-Zip lacks for the write-once kinds.
constexpr char kNoVat[] = "it does not map a volume through a virtual allocation table";

// Each kind with the UDF revision a new user would choose for it.
INSTANTIATE_TEST_SUITE_P(
    Media, MountMatrixTest,
    ::testing::Values(Medium{"dvd_plus_rw_200", "dvd-rw-nomrw", "dvd+rw", "2.00"},
                      Medium{"bd_re_250", "bd", "bd-re", "2.50"},
                      Medium{"cd_rw_200", "cd-rw-nomrw", "cd-rw", "2.00"},
                      Medium{"dvd_ram_200", "dvd-rw-nomrw", "dvd-ram", "2.00"},
                      Medium{"dvd_plus_rw_260", "dvd-rw-nomrw", "dvd+rw", "2.60"},
                      Medium{"dvd_r_200", "dvd-rw-nomrw", "dvd-r", "2.00", kNoVat},
                      Medium{"bd_r_250", "bd-pow", "bd-r", "2.50", kNoVat},
                      Medium{"bd_r_pow_260", "bd-pow", "bd-r", "2.60", nullptr, 100000}),
    [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.Name); });

}  // namespace
