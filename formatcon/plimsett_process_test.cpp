// Plimsett as a program of its own, with a second program holding the drive.
#include <signal.h>

#include "ostrel/testing/child_process.h"
#include "plimsett_test_support.h"

namespace plimsett::testing {
namespace {

using ostrel::testing::ChildProcess;
using ostrel::testing::ShellOutput;
using ostrel::testing::SuiteProgram;
using ostrel::testing::TestProgram;

class PlimsettProcess : public PlimsettDriveFixture {
 protected:
  // Reads lines until `line`; false when the output ends first.
  static bool ReadUntil(ChildProcess& child, const std::string& line, std::vector<std::string>* seen = nullptr) {
    for (int i = 0; i < 100; ++i) {
      std::string l = child.ReadLine(20000);
      if (seen) seen->push_back(l);
      if (l == line) return true;
      if (l.empty() && i > 40) return false;
    }
    return false;
  }
};

TEST_F(PlimsettProcess, ADriveHeldByAnotherProgramIsRefused) {
  MakeDrive("dvd-rw");
  Insert(0x1A, "blank", 40000);
  ChildProcess holder(TestProgram("plimsett_hold_drive"), {"E"});
  ASSERT_EQ(holder.ReadLine(), "held");
  ChildProcess plimsett(SuiteProgram("Plimsett"), {"E:"});
  plimsett.CloseInput();
  std::vector<std::string> lines;
  EXPECT_TRUE(ReadUntil(plimsett, "Access denied.", &lines));
  EXPECT_EQ(plimsett.Wait(), 2);
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_FALSE(DiscNow().Formatted);
}

// A drive whose state the platform cannot read is named as damaged, in the
// words of the drive tool, before the program's own refusal.
TEST_F(PlimsettProcess, ADamagedDriveIsNamedAsSuch) {
  MakeDrive("dvd-rw");
  Insert(0x1A, "blank", 40000);
  ASSERT_EQ(unlink((ostrel::mmc::DriveDir('E') + "/lock").c_str()), 0);
  EXPECT_EQ(ShellOutput("'" + SuiteProgram("Plimsett") + "' E: </dev/null 2>&1; echo \"exit $?\""),
            "drive E: is damaged: its lock file is missing (remove it and create it again)\n"
            "No recorder.\n"
            "exit 1\n");
}

TEST_F(PlimsettProcess, TheDriveIsCheckedAgainAfterTheQuestion) {
  MakeDrive("dvd-rw");
  Insert(0x1A, "blank", 40000);
  ChildProcess plimsett(SuiteProgram("Plimsett"), {"E:"});
  ASSERT_TRUE(ReadUntil(plimsett, "Proceed with format(Y/N)?"));
  // Another program takes the drive while the question waits.
  ChildProcess holder(TestProgram("plimsett_hold_drive"), {"E"});
  ASSERT_EQ(holder.ReadLine(), "held");
  plimsett.Write("y\n");
  EXPECT_TRUE(ReadUntil(plimsett, "Access denied."));
  EXPECT_EQ(plimsett.Wait(), 2);
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_FALSE(DiscNow().Formatted);
}

TEST_F(PlimsettProcess, FormatsADvdPlusRwAndReleasesTheDrive) {
  MakeDrive("dvd-rw-nomrw");
  Insert(0x1A, "blank", 40000);
  ChildProcess plimsett(SuiteProgram("Plimsett"), {"E:", "/V:2.50", "/Q", "/L:FROM", "A", "PROCESS"});
  plimsett.Write("y\n");
  plimsett.CloseInput();
  std::vector<std::string> lines;
  EXPECT_TRUE(ReadUntil(plimsett, "Format complete.", &lines));
  EXPECT_EQ(plimsett.Wait(), 0);
  const std::vector<std::string> expected = {"Warning! All data on disc will be lost.", "Proceed with format(Y/N)?", "",
                                             "Start formatting.", "Volume label is:FROM A PROCESS", "Erasing disc...",
                                             "Formatting disc...", "Creating file system structures...",
                                             "Verifying...", "Format complete."};
  EXPECT_EQ(lines, expected);
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(DiscNow().FormattedBlocks), {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.LogicalVolumeIdentifier, "FROM A PROCESS");
  // The drive is free again: a second program may take it.
  ChildProcess holder(TestProgram("plimsett_hold_drive"), {"E"});
  EXPECT_EQ(holder.ReadLine(), "held");
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
}

// In a locale of plain ASCII the label's other bytes are UTF-8: the disc gets
// the label shown, whole.
TEST_F(PlimsettProcess, ALabelOfAnyCharactersInAnAsciiLocale) {
  MakeDrive("dvd-rw-nomrw");
  Insert(0x1A, "blank", 40000);
  const std::string label = "Caf\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80";  // "Café€中😀"
  const std::string saved = std::getenv("LC_ALL") != nullptr ? std::getenv("LC_ALL") : "";
  setenv("LC_ALL", "C", 1);
  ChildProcess plimsett(SuiteProgram("Plimsett"), {"E:", "/Q", "/V:2.50", "/L:" + label});
  if (saved.empty()) unsetenv("LC_ALL");
  else setenv("LC_ALL", saved.c_str(), 1);
  plimsett.Write("y\n");
  plimsett.CloseInput();
  std::vector<std::string> lines;
  EXPECT_TRUE(ReadUntil(plimsett, "Format complete.", &lines));
  EXPECT_EQ(plimsett.Wait(), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Volume label is:" + label), lines.end());
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(DiscNow().FormattedBlocks), {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.LogicalVolumeIdentifier, label);
  EXPECT_EQ(r.VolumeIdentifier, label);
}

// An interrupted console never leaves the format half done with the medium
// locked: output to a pipe whose reader has gone, and Ctrl-C while the drive
// is held, both let the run end through the session's end steps.
class PlimsettInterrupted : public PlimsettProcess {
 protected:
  void SetUp() override {
    PlimsettProcess::SetUp();
    MakeDrive("dvd-rw-nomrw");
    Insert(0x1A, "blank", 40000);
  }
  void ExpectFormattedAndReleased() {
    ASSERT_TRUE(DiscNow().Formatted);
    udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(DiscNow().FormattedBlocks), {});
    EXPECT_TRUE(r.Ok()) << r.Summary();
    ostrel::mmc::CDriveSession s(letter_);
    ASSERT_TRUE(s.Valid());
    EXPECT_FALSE(s.Drive().Prevent);
    EXPECT_TRUE(s.Drive().Blocks.empty());
  }
};

TEST_F(PlimsettInterrupted, OutputToAClosedPipe) {
  const std::string command = "echo y | '" + SuiteProgram("Plimsett") + "' E: /V:2.00 /Q | head -5 >/dev/null";
  ChildProcess shell("/bin/sh", {"-c", command});
  EXPECT_EQ(shell.Wait(), 0);
  ExpectFormattedAndReleased();
}

TEST_F(PlimsettInterrupted, CtrlCWhileTheDriveIsHeld) {
  ChildProcess plimsett(SuiteProgram("Plimsett"), {"E:", "/V:2.00", "/Q"});
  plimsett.Write("y\n");
  plimsett.CloseInput();
  ASSERT_TRUE(ReadUntil(plimsett, "Erasing disc..."));
  ASSERT_EQ(::kill(plimsett.Pid(), SIGINT), 0);
  EXPECT_TRUE(ReadUntil(plimsett, "Format complete."));
  EXPECT_EQ(plimsett.Wait(), 0);
  ExpectFormattedAndReleased();
}

}  // namespace
}  // namespace plimsett::testing
