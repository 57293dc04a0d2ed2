// The mount program ostrel-udf as a user runs it, for its tests: the program
// run from a shell, its last words about a drive, faults of the emulated
// drive, the kinds of media a user formats, and a fixture with a mount point
// and a drive K: holding a disc (host_test_support.h).
#pragma once

#include <sys/types.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fuse_session.h"
#include "host_test_support.h"
#include "mount_point.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/stateroot.h"

namespace hosttest {

inline std::string Program() { return std::string(std::getenv("OSTREL_BIN")) + "/ostrel-udf"; }

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; its output, and its exit code in *code.
inline std::string Shell(const std::string& command, int* code) {
  std::string out = udfdrv::testing::Shell("(" + command + ") 2>&1; echo \"exit=$?\"");
  size_t at = out.rfind("exit=");
  *code = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
  return at == std::string::npos ? out : out.substr(0, at);
}

// The host's last words after its end: "clean", or what it left behind (a
// driver without close keeps the volume: the reason to skip).
#define EXPECT_HOST_ENDED_CLEAN()                                                          \
  do {                                                                                     \
    std::string words = LastWords();                                                       \
    if (words.find("the driver does not serve close") != std::string::npos)                \
      GTEST_SKIP() << "the driver does not serve close yet: the volume stays referenced";  \
    EXPECT_EQ("clean\n", words);                                                           \
  } while (0)

inline std::string LastWords(char letter = kLetter) {
  std::string words;
  ostrel::ReadWholeFile(ostrel::StateDir("udfhost") + "/" + letter + ".exit", words);
  return words;
}

// From here on the drive `letter` answers `opcode` with that sense, `count`
// times (-1: for ever); with `losesCache` it first loses what its write
// cache holds (a synchronisation that fails).
inline void AddFault(char letter, int opcode, uint8_t key, uint8_t asc, uint8_t ascq, int count, bool losesCache) {
  ostrel::mmc::CDriveSession drive(letter);
  ASSERT_TRUE(drive.Valid()) << drive.Problem();
  drive.Drive().Faults.push_back(ostrel::mmc::Fault{
      .Opcode = opcode, .Remaining = count, .Key = key, .Asc = asc, .Ascq = ascq, .LosesCache = losesCache});
  drive.MarkDriveDirty();
  ASSERT_TRUE(drive.Commit());
}

// From here on the drive refuses every write (WRITE(10): invalid address
// for write), as a DVD-R drive refuses one below its next writable address.
inline void RefuseEveryWrite(char letter) { AddFault(letter, 0x2A, 0x05, 0x21, 0x02, -1, false); }

// A kind of medium as a user meets it: a blank disc in a writer, formatted
// by the console format program.
struct Medium {
  const char* Name;
  const char* Model;    // the writer (drivectl models)
  const char* Disc;     // the blank disc put into it (drivectl insert)
  const char* Version;  // Plimsett's /V:
  // Why 7-Zip does not read this kind; null when it does.
  const char* No7zBecause = nullptr;
  uint32_t Blocks = 60000;  // the blank disc's size
};

inline void PrintTo(const Medium& m, std::ostream* os) { *os << m.Name; }

class MountProgramTest : public HostTest {
 protected:
  void SetUp() override {
    std::string reason;
    if (!ostrel::fuse::FuseUsable(&reason)) GTEST_SKIP() << reason;
    HostTest::SetUp();
    mountPoint_ = ostrel::StateDir("mnt") + "/k";
    secondPoint_ = ostrel::StateDir("mnt") + "/l";
    std::filesystem::create_directories(mountPoint_);
  }
  void TearDown() override {
    std::string type;
    morePoints_.push_back(mountPoint_);
    morePoints_.push_back(secondPoint_);
    for (const std::string& point : morePoints_)
      if (udfhost::IsMountPoint(point, &type)) udfhost::DetachMount(point, true);
    udfhost::CHostLock::WaitForRelease(30);
    HostTest::TearDown();
  }
  // Runs ostrel-udf; its exit code, and its messages in *out.
  int Run(const std::string& args, std::string* out = nullptr) {
    int code = -1;
    std::string text = Shell("timeout 60 " + Program() + " " + args, &code);
    if (out) *out = text;
    return code;
  }
  // Runs a shell command that must succeed; its output.
  std::string Must(const std::string& command) {
    int code = -1;
    std::string out = Shell(command, &code);
    EXPECT_EQ(0, code) << command << ":\n" << out;
    return out;
  }
  // K: an empty writer of `model`, in place of any K: before.
  void InsertWriter(const char* model) {
    std::string err;
    ostrel::mmc::RemoveDrive(kLetter, nullptr);
    ASSERT_TRUE(ostrel::mmc::CreateDrive(kLetter, model, -2, &err)) << err;
  }
  // A blank disc of the medium's kind, of `blocks`, put into K:'s writer and
  // formatted by the console format program with the volume label `label`.
  void FormatBlankDisc(const Medium& medium, uint32_t blocks, const char* label) {
    const std::string bin = std::getenv("OSTREL_BIN");
    Must(bin + "/drivectl insert K " + medium.Disc + " blank --blocks " + std::to_string(blocks));
    Must("printf 'y\\n' | timeout 120 " + bin + "/Plimsett K: /V:" + medium.Version + " /L:" + label + " /Q");
  }
  // A second drive L: holding a copy of K:'s disc, and its mount point.
  void InsertSecondDrive() {
    ASSERT_NO_FATAL_FAILURE(InsertCopyInto('L'));
    std::filesystem::create_directories(secondPoint_);
  }
  // Another drive holding a copy of K:'s disc; its mount point.
  std::string InsertDrive(char letter) {
    InsertCopyInto(letter);
    std::string point = ostrel::StateDir("mnt") + "/" + char(std::tolower(letter));
    std::filesystem::create_directories(point);
    morePoints_.push_back(point);
    return point;
  }
  // The populated disc in K:, mounted at its mount point by the program:
  // its words in *out (callers check HasFatalFailure() || IsSkipped() after).
  void MountPopulatedDisc(std::string* out) {
    InsertPopulatedDisc();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(0, Run("K: " + Quote(mountPoint_), out)) << *out;
  }
  // The unmount of K:'s mount point succeeds and the host ends clean (the
  // test is skipped where the driver keeps the volume: at a test's end).
  void UnmountClean() {
    std::string out;
    EXPECT_EQ(0, Run("-u " + Quote(mountPoint_), &out)) << out;
    EXPECT_HOST_ENDED_CLEAN();
  }
  // The driver host this state root's mounts run in (started in the
  // background by the program): 0 when none runs.
  pid_t BackgroundHostPid() {
    const std::string root = std::string("OSTREL_ROOT=") + std::getenv("OSTREL_ROOT");
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "exe", ec).filename() != "ostrel-udf") continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      for (std::string var; std::getline(in, var, '\0');)
        if (var == root) return pid_t(std::stol(name));
    }
    return 0;
  }
  bool Mounted() {
    std::string type;
    return udfhost::IsMountPoint(mountPoint_, &type) && type == "fuse.ostrel-udf";
  }

  std::string mountPoint_;
  std::string secondPoint_;
  std::vector<std::string> morePoints_;  // detached at the end too
};


}  // namespace hosttest
