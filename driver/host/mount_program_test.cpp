// The mount program ostrel-udf as a user runs it: what it refuses, a disc
// served to Linux programs, and the ways a mount ends (its own unmount,
// fusermount3 -u, the host killed and the next mount cleaning up).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "fuse_session.h"
#include "mount_program_fixture.h"
#include "mount_point.h"
#include "udf_host.h"
#include "udf_nodes.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/stateroot.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/wait_for.h"

using namespace hosttest;

TEST_F(MountProgramTest, WhatCannotBeMountedIsRefusedWithAClearMessage) {
  std::string err;
  ostrel::mmc::DiscState blank;
  ASSERT_TRUE(ostrel::mmc::MakeDisc(0x1A, "complete", 4096, 0, blank, &err)) << err;
  std::string full = ostrel::StateDir("mnt") + "/full";
  std::filesystem::create_directories(full + "/something");
  struct Case {
    const char* What;
    std::function<void()> Prepare;
    std::string Args;
    int Code;
    std::string Message;
  } cases[] = {
      {"no arguments", [] {}, "", 1, "usage: ostrel-udf"},
      {"not a drive letter", [] {}, "KK " + mountPoint_, 1, "usage: ostrel-udf"},
      {"missing mount point", [] {}, "K: " + mountPoint_ + "/missing", 2, "(the mount point must exist)"},
      {"mount point not empty", [] {}, "K: " + full, 2, "not empty"},
      {"no such drive", [] {}, "Q: " + mountPoint_, 2, "there is no drive Q:"},
      {"no disc", [] { ostrel::mmc::RemoveDisc(kLetter, nullptr); }, "K: " + mountPoint_, 2,
       "there is no disc in drive K:"},
      {"not UDF", [&] { ASSERT_TRUE(ostrel::mmc::InsertDisc(kLetter, blank, "", &err)) << err; },
       "K: " + mountPoint_, 2, "holds no UDF volume"},
      {"not UDF, in the foreground", [] {}, "K: " + mountPoint_ + " -f", 2, "holds no UDF volume"},
  };
  for (const Case& c : cases) {
    c.Prepare();
    std::string out;
    EXPECT_EQ(c.Code, Run(c.Args, &out)) << c.What << ": " << out;
    EXPECT_NE(std::string::npos, out.find(c.Message)) << c.What << ": " << out;
    EXPECT_FALSE(Mounted()) << c.What;
  }
}

TEST_F(MountProgramTest, AMountedDiscServesLinuxProgramsAndItsUnmountEndsTheHostClean) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_TRUE(Mounted());
  EXPECT_EQ("mounted\n", LastWords());
  // The same drive a second time, and another mount on the same folder.
  std::string other = ostrel::StateDir("mnt") + "/other";
  std::filesystem::create_directories(other);
  EXPECT_EQ(2, Run("K: " + other, &out));
  EXPECT_NE(std::string::npos, out.find("drive K: is already mounted at " + mountPoint_)) << out;
  EXPECT_EQ(2, Run("K: " + mountPoint_, &out));
  EXPECT_NE(std::string::npos, out.find("already")) << out;

  struct stat st{};
  int statError = stat(mountPoint_.c_str(), &st) == 0 ? 0 : errno;
  std::string listing = Shell("ls -la " + Quote(mountPoint_));
  if (statError == 0) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(std::string::npos, listing.find("Long-File-Name.text")) << listing;
    // A listing names each entry by the inode stat gives it.
    if (DIR* dir = opendir(mountPoint_.c_str())) {
      int entries = 0;
      while (dirent* e = readdir(dir)) {
        if (e->d_name == std::string(".") || e->d_name == std::string("..")) continue;
        struct stat one{};
        ASSERT_EQ(0, lstat((mountPoint_ + "/" + e->d_name).c_str(), &one)) << e->d_name;
        EXPECT_EQ(one.st_ino, e->d_ino) << e->d_name;
        entries++;
      }
      closedir(dir);
      EXPECT_EQ(3, entries);
    }
    // Every file's contents, through cat and md5sum, equal what udfclient wrote.
    std::string ours = Shell("cd " + Quote(mountPoint_) + " && find . -type f | sort | xargs -d '\\n' md5sum");
    std::string theirs = Shell("cd " + Quote(files_) + " && find . -type f | sort | xargs -d '\\n' md5sum");
    EXPECT_EQ(theirs, ours);
    std::string copy = ostrel::StateDir("copy");
    int code = -1;
    Shell("cp -r " + Quote(mountPoint_) + "/. " + Quote(copy), &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ("", Shell("diff -r " + Quote(copy) + " " + Quote(files_)));
    // The files' sizes as du counts them (a folder's own size is the file
    // system's business: 4096 on the host's disk, 0 on the disc).
    const std::string du = " && find . -type f -print0 | sort -z | du -b --apparent-size --files0-from=-";
    EXPECT_EQ(Shell("cd " + Quote(files_) + du), Shell("cd " + Quote(mountPoint_) + du));
    char value[32] = {};
    ssize_t n = getxattr((mountPoint_ + "/empty.txt").c_str(), "user.dos.attributes", value, sizeof value);
    EXPECT_EQ(10, n) << std::strerror(errno);
    EXPECT_EQ(ENOENT, stat((mountPoint_ + "/no such file").c_str(), &st) == 0 ? 0 : errno);
    // The console format program takes the mounted drive: its session locks
    // and dismounts the volume through the host, formats the disc and lets
    // it go (the drive ejects it); the mount point reports the medium gone.
    // Pushed back in, the disc shows the new, empty volume (the whole disc,
    // larger than the old volume).
    std::string blocks = Shell("stat -f -c %b " + Quote(mountPoint_));
    const std::string& kept = data_["Long-File-Name.text"];
    int open_ = open((mountPoint_ + "/Long-File-Name.text").c_str(), O_RDONLY | O_CLOEXEC);
    std::string cached(kept.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(kept.size()), pread(open_, cached.data(), cached.size(), 0));
    out = Shell("printf 'y\\n' | timeout 120 " + std::string(std::getenv("OSTREL_BIN")) +
                    "/Plimsett K: /V:2.50 /L:NEWDISC /Q",
                &code);
    EXPECT_EQ(0, code) << out;
    std::string after = Shell("ls -A " + Quote(mountPoint_), &code);
    EXPECT_NE(0, code);
    EXPECT_NE(std::string::npos, after.find("No medium found")) << after;
    // A file open across the format reads nothing of the old volume.
    EXPECT_GT(0, pread(open_, cached.data(), cached.size(), 0)) << "the old volume's data was read after the format";
    close(open_);
    std::string error;
    ASSERT_TRUE(ostrel::mmc::CloseTray(kLetter, &error)) << error;
    after = Shell("ls -A " + Quote(mountPoint_), &code);
    EXPECT_EQ(0, code) << after;
    EXPECT_EQ("", after) << "the old files are gone with the old volume";
    EXPECT_LT(std::strtoull(blocks.c_str(), nullptr, 10),
              std::strtoull(Shell("stat -f -c %b " + Quote(mountPoint_)).c_str(), nullptr, 10));
  }
  // The program's own unmount: the host dismounts, shuts the driver down and
  // ends with no pool left behind.
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_FALSE(Mounted());
  if (statError == ENOSYS) GTEST_SKIP() << kNoCreate << ": the mount point answers ENOSYS";
  EXPECT_EQ(0, statError) << std::strerror(statError);
  EXPECT_HOST_ENDED_CLEAN();
}

// Reads the first `kStart` bytes of `fd` in order, in small reads, as a
// program reads (each page checked against `data`): the host then stores the
// rest of the file ahead of the reader into the kernel's cache. Waits until
// a page well ahead of the reader is there (how far the store has got is the
// host's business; the kernel may also drop stored pages under pressure) and
// returns its index, 0 when none came.
constexpr size_t kStart = 256 << 10;
size_t ReadTheStartUntilStoredAhead(int fd, const std::string& data) {
  for (size_t at = 0; at < kStart; at += 4096) {
    char page[4096];
    EXPECT_EQ(4096, pread(fd, page, sizeof page, static_cast<off_t>(at)));
    if (std::memcmp(page, data.data() + at, sizeof page) != 0) {
      ADD_FAILURE() << "other bytes at " << at;
      return 0;
    }
  }
  void* map = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ADD_FAILURE() << std::strerror(errno);
    return 0;
  }
  const size_t pages = (data.size() + 4095) / 4096;
  std::vector<unsigned char> resident(pages);
  size_t ahead = 0;
  EXPECT_TRUE(ostrel::testing::WaitFor([&] {
    if (mincore(map, data.size(), resident.data()) != 0) return false;
    for (size_t p = pages - 1; p > (kStart >> 12) + 1; --p)
      if (resident[p] & 1) return (ahead = p) != 0;
    return false;
  })) << "nothing was stored ahead of the reader";
  munmap(map, data.size());
  return ahead;
}

// File data comes through the kernel's page cache: a disc changed under an
// open file must not be read from it. Once the change is seen (here by a
// lookup, which asks the drive), the open file reads nothing of the old disc,
// and a new open reads the new one.
TEST_F(MountProgramTest, NoStaleDataIsReadAfterTheDiscIsChangedUnderAnOpenFile) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string path = mountPoint_ + "/sub/big.bin";
  const std::string old = data_["sub/big.bin"];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOSYS) GTEST_SKIP() << kNoCreate;
  ASSERT_LE(0, fd) << std::strerror(errno);
  const size_t ahead = ReadTheStartUntilStoredAhead(fd, old);
  if (HasFailure()) {
    close(fd);
    return;
  }
  // Another disc with the same names and other bytes.
  std::remove(image_.c_str());
  InsertPopulatedDisc(12);
  if (HasFatalFailure()) {
    close(fd);
    return;
  }
  const std::string now = data_["sub/big.bin"];
  ASSERT_NE(old.substr(0, 4096), now.substr(0, 4096));
  struct stat st{};
  EXPECT_NE(0, stat((mountPoint_ + "/not on either disc").c_str(), &st));
  for (size_t at : {size_t{0}, kStart + 4096, ahead << 12, old.size() / 2, old.size() - 4096}) {
    std::string again(4096, '\0');
    ssize_t n = pread(fd, again.data(), again.size(), static_cast<off_t>(at));
    EXPECT_TRUE(n <= 0 || again.substr(0, size_t(n)) != old.substr(at, size_t(n)))
        << "the old disc's bytes at " << at << " were read after the change";
  }
  close(fd);
  std::string fresh = Shell("cat " + Quote(path) + " | md5sum");
  EXPECT_EQ(Shell("cat " + Quote(files_ + "/sub/big.bin") + " | md5sum"), fresh) << "a new open reads the new disc";
  UnmountClean();
}

// A write through another descriptor reaches a reader whose descriptor was
// open before it, also where the host had stored the old bytes ahead of the
// reader into the kernel's cache, a new open, and the disc after a remount.
TEST_F(MountProgramTest, AWriteIsReadThroughEveryDescriptorAndAfterARemount) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NE(std::string::npos, out.find("(read-write)")) << out;
  const std::string path = mountPoint_ + "/sub/big.bin";
  std::string expected = data_["sub/big.bin"];
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, reader) << std::strerror(errno);
  const size_t ahead = ReadTheStartUntilStoredAhead(reader, expected);
  if (HasFailure()) {
    close(reader);
    return;
  }
  // Pages the reader read, pages stored ahead of it, and one the reader never
  // asked for, each partly overwritten.
  const std::vector<size_t> places = {100, kStart - 1000, std::min((ahead << 12) + 10, expected.size() - 6000),
                                     expected.size() - 3000};
  int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_LE(0, writer) << std::strerror(errno);
  for (size_t at : places) {
    const std::string bytes(2000, static_cast<char>('A' + at % 26));
    ASSERT_EQ(ssize_t(bytes.size()), pwrite(writer, bytes.data(), bytes.size(), static_cast<off_t>(at)));
    expected.replace(at, bytes.size(), bytes);
  }
  EXPECT_EQ(0, close(writer)) << std::strerror(errno);
  auto readsNewBytes = [&](int fd, const char* through) {
    for (size_t at : places) {
      const size_t from = at & ~size_t{4095};
      std::string page(8192, '\0');
      const ssize_t n = pread(fd, page.data(), page.size(), static_cast<off_t>(from));
      ASSERT_LT(0, n) << through << " at " << at;
      EXPECT_EQ(expected.substr(from, size_t(n)), page.substr(0, size_t(n))) << through << " at " << at;
    }
  };
  readsNewBytes(reader, "the reader's descriptor");
  close(reader);
  const std::string file = files_ + "/expected.bin";
  {
    std::ofstream(file, std::ios::binary) << expected;
  }
  const std::string sum = Shell("md5sum < " + Quote(file));
  EXPECT_EQ(sum, Shell("md5sum < " + Quote(path))) << "a new open";
  ASSERT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_HOST_ENDED_CLEAN();
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  int again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, again) << std::strerror(errno);
  readsNewBytes(again, "after the remount");
  close(again);
  EXPECT_EQ(sum, Shell("md5sum < " + Quote(path))) << "the whole file after the remount";
  UnmountClean();
}

// `dd bs=1 conv=notrunc` into a file: each one-byte write goes through to
// the disc on new blocks. The file must use its range once (plus the blocks
// its entry on the disc still names), not a page per write, and a flush of
// the volume (fsync of the mount's folder) with the file still open gives
// those back too.
TEST_F(MountProgramTest, OneByteWritesIntoAFileUseItsRangeOnce) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  auto freeBytes = [&] {
    struct statvfs fs{};
    EXPECT_EQ(0, statvfs(mountPoint_.c_str(), &fs)) << std::strerror(errno);
    return uint64_t(fs.f_bavail) * fs.f_frsize;
  };
  const uint64_t atStart = freeBytes();
  const std::string path = mountPoint_ + "/sub/big.bin";
  std::string expected = data_["sub/big.bin"];
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_LE(0, fd) << std::strerror(errno);
  // 2,000 bytes one by one over the file's first two pages.
  for (size_t i = 0; i < 2000; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    const size_t at = i * 4;
    ASSERT_EQ(1, pwrite(fd, &byte, 1, static_cast<off_t>(at))) << i << ": " << std::strerror(errno);
    expected[at] = byte;
  }
  EXPECT_LE(atStart - freeBytes(), uint64_t{8192}) << "space taken by 2,000 one-byte writes";
  int folder = open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, folder) << std::strerror(errno);
  EXPECT_EQ(0, fsync(folder)) << std::strerror(errno);
  close(folder);
  EXPECT_EQ(atStart, freeBytes()) << "after the volume flush, the file still open";
  EXPECT_EQ(0, close(fd)) << std::strerror(errno);
  const std::string file = files_ + "/expected.bin";
  {
    std::ofstream(file, std::ios::binary) << expected;
  }
  EXPECT_EQ(Shell("md5sum < " + Quote(file)), Shell("md5sum < " + Quote(path)));
  ASSERT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_HOST_ENDED_CLEAN();
}

// Many new files written one after another: the oldest records are written
// back and torn down while the later ones are still being written (more
// than the delayed closes kept). A listing, and the copy a shell glob
// makes through it, must give every file its size: the kernel takes a
// listing's size as the file's, so a stale 0 reads as an empty file.
TEST_F(MountProgramTest, NewFilesKeepTheirSizesInAListingAfterTheirRecordsWent) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string dir = mountPoint_ + "/many";
  const std::string copies = files_ + "/copies";
  Shell("mkdir " + Quote(dir) + " " + Quote(copies) + " && for i in $(seq 1 200); do echo \"file $i\" > " + Quote(dir) +
        "/s_$i.txt; done && cp " + Quote(dir) + "/s_*.txt " + Quote(copies) + "/");
  EXPECT_EQ("0\n", Shell("find " + Quote(dir) + " -type f -size 0 | wc -l")) << "files listed as empty";
  EXPECT_EQ("0\n", Shell("grep -L file " + Quote(copies) + "/* | wc -l")) << "files copied empty";
  EXPECT_EQ("file 7\n", Shell("cat " + Quote(copies) + "/s_7.txt"));
  ASSERT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_HOST_ENDED_CLEAN();
}

// The state root's one host serves both drives: the second mount asks it,
// the first drive's unmount leaves the second served, and the host ends
// after the last.
TEST_F(MountProgramTest, OneHostServesEveryDriveUntilTheLastUnmount) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(InsertSecondDrive());
  const std::string& second = secondPoint_;
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  ASSERT_EQ(0, Run("L: " + Quote(second), &out)) << out;
  udfhost::CHostLock lock;
  EXPECT_FALSE(lock.TryTake()) << "a host runs";
  const std::string sum = " && find . -type f | sort | xargs -d '\\n' md5sum";
  const std::string theirs = Shell("cd " + Quote(files_) + sum);
  EXPECT_EQ(theirs, Shell("cd " + Quote(second) + sum));
  EXPECT_EQ(0, Run("-u K:", &out)) << out;
  EXPECT_FALSE(Mounted());
  EXPECT_EQ("clean\n", LastWords(kLetter));
  EXPECT_EQ(theirs, Shell("cd " + Quote(second) + sum)) << "the other drive is still served";
  EXPECT_FALSE(lock.TryTake()) << "the host serves the other drive";
  EXPECT_EQ(0, Run("-u " + Quote(second), &out)) << out;
  EXPECT_TRUE(udfhost::CHostLock::WaitForRelease(30)) << "the host ended after the last unmount";
  EXPECT_EQ("clean\n", LastWords('L'));
}

TEST_F(MountProgramTest, AKilledHostsMountIsClearedByTheNextMountAndFusermountEndsAHostClean) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  {
    ostrel::testing::ChildProcess host(Program(), {"K:", mountPoint_, "-f"});
    // The host says so once the mount is served.
    ASSERT_EQ("ostrel-udf: drive K: is mounted at " + mountPoint_ + " (read-write)", host.ReadLine(120000));
    ASSERT_TRUE(Mounted());
    host.Kill();
  }
  struct stat st{};
  EXPECT_NE(0, stat(mountPoint_.c_str(), &st));
  EXPECT_EQ(ENOTCONN, errno) << "the dead host's mount is left";
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  EXPECT_TRUE(Mounted());
  int code = -1;
  Shell("fusermount3 -u " + Quote(mountPoint_), &code);
  EXPECT_EQ(0, code);
  EXPECT_TRUE(udfhost::CDriveHold::WaitForRelease(kLetter, 30));
  EXPECT_HOST_ENDED_CLEAN();
}

// A host serving in the background keeps what it says on stderr (a stop of
// the driver says its code there before the process ends) in the state
// root, and the unmount of a host that died without last words shows it.
TEST_F(MountProgramTest, AHostThatDiesLeavesItsLastMessageForTheUnmount) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  const pid_t host = BackgroundHostPid();
  ASSERT_GT(host, 0) << "no host of this state root runs";
  const std::string stop = "*** STOP: 0x000000E3 (0x1,0x2,0x3,0x4)";
  {
    std::ofstream err("/proc/" + std::to_string(host) + "/fd/2");
    err << stop << "\n";
  }
  kill(host, SIGKILL);
  EXPECT_EQ(3, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("the host ended before it let the drive go")) << out;
  EXPECT_NE(std::string::npos, out.find(stop)) << out;
}

// The unmount waits for the host as long as its report of the write-back
// moves, and gives up only once nothing has moved for the stall time (here
// two seconds): on a host that stopped, saying so; the host, going on
// later, still ends clean.
TEST_F(MountProgramTest, TheUnmountGivesUpOnlyOnAHostWhereNothingMoves) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ostrel::testing::ChildProcess host(Program(), {"K:", mountPoint_, "-f"});
  ASSERT_EQ("ostrel-udf: drive K: is mounted at " + mountPoint_ + " (read-write)", host.ReadLine(120000));
  {
    std::ofstream(mountPoint_ + "/stopped.txt", std::ios::binary) << std::string(100000, 'S');
  }
  kill(host.Pid(), SIGSTOP);
  std::string out;
  int code = -1;
  out = Shell("OSTREL_UNMOUNT_STALL_SECONDS=2 timeout 60 " + Program() + " -u " + Quote(mountPoint_), &code);
  kill(host.Pid(), SIGCONT);
  EXPECT_EQ(3, code) << out;
  EXPECT_NE(std::string::npos, out.find("ostrel-udf: the host of drive K: did not end: nothing moved for 2 s")) << out;
  EXPECT_EQ(0, host.WaitFor(60000)) << "the host ended once it went on (bounded wait)";
  EXPECT_HOST_ENDED_CLEAN();
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  std::ifstream in(mountPoint_ + "/stopped.txt", std::ios::binary);
  EXPECT_EQ(std::string(100000, 'S'), std::string(std::istreambuf_iterator<char>(in), {}));
  in.close();
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
}

// SIGTERM or SIGINT to an idle host (its workers waiting for the kernel's
// next request) ends it at once, as its unmount would: the mount point let
// go, what programs wrote on the disc, the last words "clean".
TEST_F(MountProgramTest, ASignalEndsAnIdleHostPromptlyAndCleanly) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::map<int, std::string> written = {{SIGTERM, std::string(300000, 'T')}, {SIGINT, "interrupted\n"}};
  for (const auto& [sig, bytes] : written) {
    SCOPED_TRACE(strsignal(sig));
    ostrel::testing::ChildProcess host(Program(), {"K:", mountPoint_, "-f"});
    ASSERT_EQ("ostrel-udf: drive K: is mounted at " + mountPoint_ + " (read-write)", host.ReadLine(120000));
    {
      std::ofstream(mountPoint_ + "/signal-" + std::to_string(sig) + ".txt", std::ios::binary) << bytes;
    }
    kill(host.Pid(), sig);
    EXPECT_EQ(0, host.WaitFor(60000)) << "the host ended (bounded wait: it still ran after a minute)";
    EXPECT_FALSE(Mounted());
    EXPECT_HOST_ENDED_CLEAN();
  }
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  for (const auto& [sig, bytes] : written) {
    std::ifstream in(mountPoint_ + "/signal-" + std::to_string(sig) + ".txt", std::ios::binary);
    EXPECT_EQ(bytes, std::string(std::istreambuf_iterator<char>(in), {})) << strsignal(sig);
  }
  UnmountClean();
}

// The number stat shows for a file is the disc's own identity of it: the
// same through another mount of the disc whatever order the names are found
// in, the one a listing gives, and one for each file.
TEST_F(MountProgramTest, InodeNumbersAreTheDiscsOwnAcrossRemountsAndListings) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::vector<std::string> names = {"empty.txt", "Long-File-Name.text", "sub", "sub/big.bin"};
  auto numbers = [&](bool reversed) {
    std::map<std::string, ino_t> found;
    std::vector<std::string> order = names;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& name : order) {
      struct stat st{};
      EXPECT_EQ(0, stat((mountPoint_ + "/" + name).c_str(), &st)) << name << ": " << std::strerror(errno);
      found[name] = st.st_ino;
    }
    return found;
  };
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  const std::map<std::string, ino_t> first = numbers(false);
  EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;
  // Listed first this time, then stated in the other order.
  std::map<std::string, ino_t> listed;
  if (DIR* dir = opendir(mountPoint_.c_str())) {
    while (dirent* e = readdir(dir)) listed[e->d_name] = e->d_ino;
    closedir(dir);
  }
  const std::map<std::string, ino_t> second = numbers(true);
  EXPECT_EQ(first, second);
  for (const char* name : {"empty.txt", "Long-File-Name.text", "sub"})
    EXPECT_EQ(first.at(name), listed[name]) << name;
  std::set<ino_t> distinct;
  for (const auto& [name, number] : first) distinct.insert(number);
  EXPECT_EQ(names.size(), distinct.size());
  UnmountClean();
}

// Writes acknowledged to programs that the drive then refuses (as a DVD-R
// drive refuses a write below its next writable address): an fsync after
// the refusal is EIO every time, never success, and the unmount says what
// was lost, in its exit code, its message and the host's last words. A
// mount whose writes all reached the disc ends clean (the other tests).
TEST_F(MountProgramTest, WritesTheDriveRefusedAreReportedByFsyncAndTheUnmount) {
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NE(std::string::npos, out.find("(read-write)")) << out;
  // Acknowledged: written and closed, held in memory for the write-back.
  const std::string first = mountPoint_ + "/acknowledged.txt";
  {
    std::ofstream(first, std::ios::binary) << std::string(20000, 'a');
  }
  ASSERT_EQ(std::string(20000, 'a'), Shell("cat " + Quote(first)));
  // Written too, not yet synced (the flush timer may take either to the
  // drive before or after the refusals begin: both are lost).
  const std::string second = mountPoint_ + "/synced.txt";
  int fd = open(second.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_LE(0, fd) << std::strerror(errno);
  ASSERT_EQ(6, write(fd, "synced", 6));
  ASSERT_NO_FATAL_FAILURE(RefuseEveryWrite(kLetter));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "the fsync whose writes the drive refused" : "an fsync after it");
    errno = 0;
    EXPECT_EQ(-1, fsync(fd));
    EXPECT_EQ(EIO, errno) << std::strerror(errno);
  }
  close(fd);
  EXPECT_EQ(3, Run("-u " + Quote(mountPoint_), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("drive K: was unmounted, but not clean")) << out;
  EXPECT_NE(std::string::npos, out.find("writes lost: what programs were told was written did not all reach "
                                        "the disc")) << out;
  EXPECT_FALSE(Mounted());
  const std::string words = LastWords();
  EXPECT_EQ(0u, words.rfind("writes lost:", 0)) << words;
  EXPECT_NE(std::string::npos, words.find("that the drive did not take")) << words;
}

// A mount with -f that asked a running host stays until its drive's mount
// ends and then exits as `ostrel-udf -u` would: 0 after a clean end, 3 with
// the host's last words when the drive refused writes.
TEST_F(MountProgramTest, AForegroundMountServedByAnotherHostExitsWithItsDrivesLastWords) {
  InsertPopulatedDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(InsertSecondDrive());
  const std::string& second = secondPoint_;
  std::string out;
  ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), &out)) << out;  // starts the host
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the drive refused writes" : "every write reached the disc");
    ostrel::testing::ChildProcess asked("/bin/sh", {"-c", "exec " + Program() + " L: " + Quote(second) + " -f 2>&1"});
    ASSERT_EQ("ostrel-udf: drive L: is mounted at " + second + " (read-write)", asked.ReadLine(120000));
    std::ofstream(second + "/written.txt", std::ios::binary) << std::string(20000, 'w');
    const std::string synced = second + "/synced.txt";
    int fd = open(synced.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd) << std::strerror(errno);
    ASSERT_EQ(6, write(fd, "synced", 6));
    if (refused) {
      ASSERT_NO_FATAL_FAILURE(RefuseEveryWrite('L'));
    }
    EXPECT_EQ(refused ? -1 : 0, fsync(fd));
    close(fd);
    int code = -1;
    Shell("fusermount3 -u " + Quote(second), &code);
    EXPECT_EQ(0, code);
    std::string said;
    for (std::string line; !(line = asked.ReadLine(60000)).empty();) said += line + "\n";
    EXPECT_EQ(refused ? 3 : 0, asked.Wait()) << said;
    EXPECT_EQ(refused, said.find("drive L: was unmounted, but not clean") != std::string::npos) << said;
    EXPECT_EQ(refused, said.find("writes lost:") != std::string::npos) << said;
    EXPECT_EQ(refused, LastWords('L').rfind("writes lost:", 0) == 0) << LastWords('L');
  }
  UnmountClean();
}

// A disc that takes no changes (here: in a drive that cannot write it) is
// mounted read-only and the program says so; every change a program tries
// fails with EROFS and leaves the disc as it was.
TEST_F(MountProgramTest, ADiscThatTakesNoChangesIsMountedReadOnly) {
  model_ = "rom";
  std::string out;
  MountPopulatedDisc(&out);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_NE(std::string::npos, out.find("drive K: is mounted at " + mountPoint_ + " (read-only")) << out;
  struct statvfs fs{};
  ASSERT_EQ(0, statvfs(mountPoint_.c_str(), &fs));
  EXPECT_TRUE(fs.f_flag & ST_RDONLY);
  const std::string m = Quote(mountPoint_);
  for (const std::string& change :
       {"touch " + m + "/new.txt", "mkdir " + m + "/dir", "echo x >> " + m + "/empty.txt", "rm " + m + "/empty.txt",
        "mv " + m + "/empty.txt " + m + "/sub/", "rmdir " + m + "/sub", "truncate -s 0 " + m + "/Long-File-Name.text",
        "touch -d 2001-01-01 " + m + "/empty.txt", "chmod 644 " + m + "/empty.txt", "ln -s x " + m + "/link"}) {
    int code = 0;
    std::string said = Shell(change, &code);
    EXPECT_NE(0, code) << change;
    EXPECT_NE(std::string::npos, said.find("Read-only file system")) << change << ": " << said;
  }
  std::string ours = Shell("cd " + m + " && find . | sort && md5sum empty.txt Long-File-Name.text sub/big.bin");
  EXPECT_EQ(Shell("cd " + Quote(files_) + " && find . | sort && md5sum empty.txt Long-File-Name.text sub/big.bin"),
            ours);
  EXPECT_EQ(0, Run("-u " + m, &out)) << out;
  EXPECT_HOST_ENDED_CLEAN();
}

// Changes made through the mount reach the disc. The driver is set to take
// changes in these tests (before it accepted them by default); a disc
// is served by a host and a FUSE session
// in this process, changed by Linux programs, unmounted, and mounted again
// by the program: everything reads back as the same changes left a folder
// of the host's disk, and what the programs saw on the way is what they saw
// there.
class MountChangeTest : public MountProgramTest {
 protected:
  // Runs `changes` (bash, in the folder named by $0) in a folder of the
  // host's disk, then through the mount of a host in this process, which is
  // unmounted and stopped: the outputs must agree, the stop must leave
  // nothing of the driver behind, and the disc mounted again by the program
  // must hold what the folder holds.
  void ExpectTheSameChanges(const std::string& changes) {
    const std::string m = Quote(mountPoint_);
    const std::string expected = ostrel::StateDir("expected");
    std::filesystem::remove_all(expected);
    std::filesystem::create_directories(expected);
    int code = -1;
    const std::string run = "bash -c " + Quote("set -e; cd \"$0\"; " + changes) + " ";
    const std::string seen = Shell(run + Quote(expected), &code);
    ASSERT_EQ(0, code) << seen;
    {
      std::string error;
      udfhost::CUdfHost host(kLetter);
      ASSERT_TRUE(host.LoadDriver(&error)) << error;
      UdfData.ChangesAccepted = TRUE;
      ASSERT_TRUE(host.Start(&error)) << error;
      auto session = std::make_unique<ostrel::fuse::CFuseSession>(host.Bridge(), "K:");
      ASSERT_TRUE(session->Mount(mountPoint_, &error, false)) << error;
      std::thread loop([&] { session->Loop(); });
      EXPECT_TRUE(session->Writable()) << "the disc was mounted read-only";
      std::string out = Shell(run + m, &code);
      EXPECT_EQ(0, code) << out;
      EXPECT_EQ(seen, out) << "the programs saw through the mount what they saw on the host's disk";
      EXPECT_EQ("", Shell("diff -r " + m + " " + Quote(expected))) << "the mount shows the changes";
      Shell("fusermount3 -u " + m, &code);
      EXPECT_EQ(0, code);
      loop.join();
      session.reset();
      EXPECT_EQ("", host.Stop()) << "the driver left nothing behind";
    }
    std::string out;
    ASSERT_EQ(0, Run("K: " + m, &out)) << out;
    EXPECT_EQ("", Shell("diff -r " + m + " " + Quote(expected))) << "the disc holds the changes";
    EXPECT_EQ(0, Run("-u " + m, &out)) << out;
    EXPECT_HOST_ENDED_CLEAN();
  }
};

// Each case on a disc of its own. A file written again after its last
// close (appended to, also once its first size is on the disc, written in
// place, listed between the writes): what the listing shows, what a read
// returns and where the next append lands follow the file, not its File
// Entry as last written back, and the new file's directory waits for it no
// longer once it is written back, so that the stop lets the volume go. New
// files replaced or removed before they were ever written back leave their
// directory waiting for nothing either.
TEST_F(MountChangeTest, ProgramsSeeTheirChangesAsOnADiskAndTheDiscHoldsThemAfterARemount) {
  const struct {
    const char* What;
    const char* Changes;
  } cases[] = {
      {"new folders, files and copies",
       "mkdir made made/deeper; seq 1 200000 > made/big.txt; printf small > made/deeper/small.txt; "
       "cp made/big.txt made/copy.txt; head -c 5000 made/big.txt > top.txt; sync made/copy.txt"},
      {"a file written again after its close",
       "seq 1 1000 > log; sync log; echo appended >> log; ls -l log | cut -d\" \" -f5; cat log | md5sum; "
       "echo again >> log; stat -c %s log; printf new > fresh; printf XY | dd of=fresh conv=notrunc status=none; "
       "ls -l fresh | cut -d\" \" -f5; cat fresh; echo; echo end >> fresh; tail -c 4 fresh"},
      {"new files replaced and removed",
       "printf a > x; printf b > y; mv y x; cat x; mkdir d; printf c > d/z; mv d/z z; rm -r d; ls; "
       "sync x; printf e > x2; mv x2 x; cat x; printf f > gone; rm gone; ls"},
      {"a file written after its time was set",
       "printf a > t; touch -d 2001-02-03 t; stat -c %y t; echo b >> t; [ $(stat -c %Y t) -gt 1000000000 ] && "
       "echo newer; truncate -s 1 t; touch -d 2002-03-04 t; stat -c %y t"},
      // The name goes when unlink or rename returns; the open descriptor
      // keeps the file (read, written, no link) until its close; a new file
      // takes the name at once, also with O_EXCL (set -C).
      {"files removed and replaced while open",
       "printf hello > f; exec 3<>f; rm f; ls; [ -e f ] || echo gone; stat -L -c %h:%s /dev/fd/3; cat <&3; echo; "
       "echo more >&3; stat -L -c %h:%s /dev/fd/3; set -C; printf new > f; set +C; cat f; echo; exec 3>&-; ls; "
       "mkdir d; printf a > d/a; printf b > d/b; exec 4<d/b; mv d/a d/b; cat d/b; stat -L -c %h /dev/fd/4; "
       "cat <&4; echo; exec 4<&-; ls d; exec 5<d/b; rm d/b; rmdir d; exec 5<&-; ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_NO_FATAL_FAILURE(InsertEmptyDisc());  // a volume newfs_udf made
    if (IsSkipped()) return;
    ExpectTheSameChanges(c.Changes);
  }
}

// What POSIX asks of the read-write mount where NT answers otherwise, and
// the limits of the disc, as programs meet them through the mount: the
// root's times are set and kept (tar x sets them); names as long as an
// identifier holds (254 characters of 8 bits, 127 of 16) and no longer; a
// size no partition addresses is EFBIG, one past the disc ENOSPC; rename
// onto a folder or another kind; times beyond a disc's timestamp clamped.
TEST_F(MountProgramTest, TheMountAnswersWhatPosixAsksAndKeepsTheDiscsLimits) {
  InsertEmptyDisc();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string m = Quote(mountPoint_);
  std::string out;
  ASSERT_EQ(0, Run("K: " + m, &out)) << out;
  auto at = [&](const std::string& name) { return mountPoint_ + "/" + name; };
  auto error = [](int result) { return result == 0 ? 0 : errno; };

  int code = -1;
  out = Shell("mkdir -p " + m + "/../src/a && echo x > " + m + "/../src/a/x && tar cf " + m + "/../t.tar -C " + m +
                  "/../src . && tar xf " + m + "/../t.tar -C " + m + " && touch -d 2020-01-01 " + m,
              &code);
  EXPECT_EQ(0, code) << out;
  struct Name {
    std::string Name;
    int Errno;
  } names[] = {
      {std::string(254, 'a'), 0},
      {std::string(255, 'b'), ENAMETOOLONG},
      {[] { std::string n; for (int i = 0; i < 127; ++i) n += "\xe4\xb8\x80"; return n; }(), 0},  // U+4E00
      {[] { std::string n; for (int i = 0; i < 128; ++i) n += "\xe4\xb8\x80"; return n; }(), ENAMETOOLONG},
      {"\xc3\xa9" + std::string(253, 'c'), 0},  // Latin-1: 8 bits a character
  };
  for (const Name& n : names) {
    int fd = open(at(n.Name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(n.Errno, fd >= 0 ? 0 : errno) << n.Name.size() << " bytes";
    if (fd >= 0) close(fd);
  }
  ASSERT_EQ(0, close(open(at("f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
  EXPECT_EQ(EFBIG, error(truncate(at("f").c_str(), 999999999999999LL)));
  EXPECT_EQ(EFBIG, error(truncate(at("f").c_str(), (2048LL << 32) + 1)));
  EXPECT_EQ(ENOSPC, error(truncate(at("f").c_str(), 2048LL << 32))) << "a size a partition addresses";
  for (const char* dir : {"full", "full/x", "empty", "moved"}) ASSERT_EQ(0, mkdir(at(dir).c_str(), 0755));
  EXPECT_EQ(ENOTEMPTY, error(rename(at("moved").c_str(), at("full").c_str())));
  EXPECT_EQ(EISDIR, error(rename(at("f").c_str(), at("empty").c_str())));
  EXPECT_EQ(ENOTDIR, error(rename(at("moved").c_str(), at("f").c_str())));
  EXPECT_EQ(0, error(rename(at("moved").c_str(), at("empty").c_str()))) << "an empty folder is replaced";
  struct stat st{};
  EXPECT_EQ(ENOENT, error(stat(at("moved").c_str(), &st)));
  // Times a disc's timestamp cannot hold: the nearest it can.
  const struct {
    time_t Asked, Kept;
  } times[] = {{time_t{1} << 40, 253402300799}, {-(time_t{1} << 40), -11644473599}, {-1, -1}};
  for (const auto& t : times) {
    const timespec both[2] = {{t.Asked, 0}, {t.Asked, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, at("f").c_str(), both, 0)) << t.Asked;
    ASSERT_EQ(0, stat(at("f").c_str(), &st));
    EXPECT_EQ(t.Kept, st.st_mtim.tv_sec) << t.Asked;
  }

  ASSERT_EQ(0, Run("-u " + m, &out)) << out;
  ASSERT_EQ(0, Run("K: " + m, &out)) << out;
  EXPECT_EQ("2020-01-01 00:00:00\n", Shell("TZ=UTC stat -c %y " + m + " | cut -c1-19", &code)) << "the root's times";
  EXPECT_EQ("x\n", Shell("cat " + m + "/a/x", &code));
  EXPECT_EQ(0, Run("-u " + m, &out)) << out;
  EXPECT_HOST_ENDED_CLEAN();
}
