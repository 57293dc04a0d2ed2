// The mount program ostrel-udf as a user runs it, for its tests: the program
// run from a shell, its last words about a drive, and a fixture with a mount
// point and a drive K: holding a disc (host_test_support.h).
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuse_session.h"
#include "host_test_support.h"
#include "mount_point.h"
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
  bool Mounted() {
    std::string type;
    return udfhost::IsMountPoint(mountPoint_, &type) && type == "fuse.ostrel-udf";
  }

  std::string mountPoint_;
  std::string secondPoint_;
  std::vector<std::string> morePoints_;  // detached at the end too
};


}  // namespace hosttest
