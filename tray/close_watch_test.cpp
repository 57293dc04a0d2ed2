// The close watchers: what a signal of the helper filter does to the disc,
// by the disc's state and the drive's.
#include <gtest/gtest.h>

#include "drive_watch.h"
#include "ostrel/clock.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_sense.h"
#include "ostrel/ui/testing.h"
#include "testing/tray_test_support.h"

namespace tray_test {
namespace {

using ostrel::testing::WaitFor;

class CloseWatchTest : public TrayFixture {
 protected:
  // Waits until the watcher has handled `rounds` signals in all.
  static bool WaitRounds(const std::shared_ptr<DriveWatch>& watch, int rounds) {
    return WaitFor([&] { return watch->Rounds.load() >= rounds; });
  }
  static bool EventSet(char letter) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, DriveCloseEventName(letter).c_str());
    if (!h) return false;
    const bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return set;
  }
};

TEST_F(CloseWatchTest, WatchersOnlyForDrivesWithAHelperDevice) {
  MakeDrive('E');
  MakeDrive('F', -1);
  MakeDrive('G');
  CDriveWatchMap map;
  DriveScanThread(&map);
  auto watches = map.Watches();
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(watches[0]->Letter, 'E');
  EXPECT_EQ(watches[1]->Letter, 'G');
  for (const auto& w : watches) {
    EXPECT_NE(w->Thread, nullptr);
    EXPECT_NE(w->CloseEvent, nullptr);
  }
  // The event is the one the filter was handed: the eject button reaches it.
  EXPECT_EQ(DriveCloseEventName('E'), "KSO Ostrel CloseEvent4");
  EXPECT_FALSE(map.Add('E')) << "a drive is watched once";
}

TEST_F(CloseWatchTest, DiscStateDecidesWhatASignalDoes) {
  struct Case {
    const char* what;
    uint16_t profile;
    const char* state;  // "" : no disc, tray open
    bool mutexHeld, helperBusy;
    CloseWatchAction action;
    bool released;  // the helper was signalled (and the disc came out)
  } cases[] = {
      {"tray open", 0, "", false, false, CloseWatchAction::TrayOpen, false},
      {"another program formats the drive", kProfileCdR, "appendable", true, false, CloseWatchAction::DriveBusy,
       false},
      {"helper reports the drive busy", kProfileCdR, "appendable", false, true, CloseWatchAction::DriveBusy, false},
      {"finalized CD-R", kProfileCdR, "complete", false, false, CloseWatchAction::Released, true},
      {"blank CD-R", kProfileCdR, "blank", false, false, CloseWatchAction::Released, true},
      {"BD-R in pseudo-overwrite", kProfileBdRSrm, "pow", false, false, CloseWatchAction::Released, true},
  };
  MakeDrive('E');
  CDriveWatchMap map;
  ASSERT_TRUE(map.Add('E'));
  auto watch = map.Find('E');
  int rounds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.state) {
      InsertDisc('E', c.profile, c.state);
    } else {
      std::string error;
      ASSERT_TRUE(mmc::OpenTray('E', true, &error)) << error;
    }
    CDriveLockMutex mutex;
    if (c.mutexHeld) {
      ASSERT_TRUE(mutex.Take('E'));
    }
    SetHelperBusy('E', c.helperBusy);
    const uint32_t signals = HelperSignals('E');
    PressEject('E');
    ASSERT_TRUE(WaitRounds(watch, ++rounds));
    EXPECT_EQ(watch->LastAction.load(), c.action);
    EXPECT_EQ(HelperSignals('E'), signals + (c.released ? 1 : 0));
    if (c.released) {
      EXPECT_TRUE(TrayOpen('E'));
    }
    EXPECT_FALSE(EventSet('E')) << "the event is reset";
    SetHelperBusy('E', false);
  }
  EXPECT_TRUE(ProgramArgs("Close").empty()) << "no disc here needed closing";
}

// A CD-R with an open session: Close runs with the drive letter and the
// watcher waits for it; a signal that comes meanwhile is dropped.
TEST_F(CloseWatchTest, OpenDiscRunsCloseAndWaitsForIt) {
  MakeProgram("Close", true);
  MakeDrive('E');
  InsertOpenCdR('E');
  CDriveWatchMap map;
  ASSERT_TRUE(map.Add('E'));
  auto watch = map.Find('E');

  PressEject('E');
  ASSERT_TRUE(WaitForProgram("Close"));
  EXPECT_EQ(ProgramArgs("Close").substr(0, 2), "E|");
  PressEject('E');  // while Close runs
  // The watcher is this process's one thread on the clock: once it sleeps it
  // is waiting for Close (one that went on would have counted its round
  // before it slept again), and the signal is still pending.
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleepers(1)) << "the watcher sleeps";
  EXPECT_EQ(watch->Rounds.load(), 0) << "the watcher waits for Close";
  EXPECT_TRUE(EventSet('E')) << "the second signal is not taken while Close runs";
  EXPECT_EQ(HelperSignals('E'), 0u);
  ReleaseProgram("Close");
  ASSERT_TRUE(WaitRounds(watch, 1));
  EXPECT_EQ(watch->LastAction.load(), CloseWatchAction::ClosedWithClose);
  EXPECT_FALSE(EventSet('E')) << "the signal that came while Close ran is dropped";

  // The watcher goes on: the next signal is handled (the disc now finalized).
  InsertDisc('E', kProfileCdR, "complete");
  PressEject('E');
  ASSERT_TRUE(WaitRounds(watch, 2));
  EXPECT_EQ(watch->LastAction.load(), CloseWatchAction::Released);
  EXPECT_EQ(watch->Rounds.load(), 2);
}

// The eject button pressed soon after a load: the watcher's questions meet
// the load's unit attention, which is read away before the disc's state is
// asked; a disc whose state cannot be read is handed to Close, which tells
// the user, and is never released as if it needed nothing.
TEST_F(CloseWatchTest, DiscStateIsReadPastTheLoadsUnitAttentionAndNeverGuessed) {
  MakeProgram("Close", false);
  MakeDrive('E');
  InsertOpenCdR('E');
  CDriveWatchMap map;
  ASSERT_TRUE(map.Add('E'));
  auto watch = map.Find('E');
  int rounds = 0;
  for (const char* what : {"unit attention of a load", "disc information that does not read"}) {
    SCOPED_TRACE(what);
    ForgetProgramRun("Close");
    {
      mmc::CDriveSession s('E');
      if (std::string(what) == "unit attention of a load") {
        s.Drive().UnitAttentions.push_back(::mmc::kAscMediumChanged);
      } else {
        mmc::Fault f;
        f.Opcode = ::mmc::kReadDiscInformation;
        f.Remaining = -1;
        f.Key = ::mmc::kSenseMediumError;
        f.Asc = ::mmc::kAscUnrecoveredReadError >> 8;
        s.Drive().Faults.push_back(f);
      }
      s.MarkDriveDirty();
    }
    PressEject('E');
    ASSERT_TRUE(WaitRounds(watch, ++rounds));
    EXPECT_EQ(watch->LastAction.load(), CloseWatchAction::ClosedWithClose);
    EXPECT_EQ(ProgramArgs("Close").substr(0, 2), "E|");
    EXPECT_EQ(HelperSignals('E'), 0u);
    EXPECT_FALSE(TrayOpen('E'));
  }
}

// Without Close in the install folder, without a folder, without the suite
// key (which the watcher reports): the disc is left as it is, nothing is
// looked for in the current folder, and the watcher goes on.
TEST_F(CloseWatchTest, CloseThatCannotStartLeavesTheWatcherRunning) {
  ostrel::ui::testing::UseHeadless();
  ostrel::ui::testing::ResetMessageBoxes();
  ostrel::ui::testing::SetAnswerPolicy([](const auto&) { return IDOK; });
  MakeDrive('E');
  InsertOpenCdR('E');
  for (const char* folder : {"folder without Close", "empty folder value", "no suite key"}) {
    SCOPED_TRACE(folder);
    if (std::string(folder) == "empty folder value") {
      CRegistryKey key(HKEY_LOCAL_MACHINE);
      ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, kSuiteKeyPath, KEY_ALL_ACCESS));
      ASSERT_TRUE(key.WriteString(kInstallFolderValue, ""));
    } else if (std::string(folder) == "no suite key") {
      SetInstallFolder("");
    }
    CDriveWatchMap map;
    ASSERT_TRUE(map.Add('E'));
    auto watch = map.Find('E');
    PressEject('E');
    ASSERT_TRUE(WaitRounds(watch, 1));
    EXPECT_EQ(watch->LastAction.load(), CloseWatchAction::CloseNotStarted);
    PressEject('E');
    ASSERT_TRUE(WaitRounds(watch, 2));
    EXPECT_EQ(watch->LastAction.load(), CloseWatchAction::CloseNotStarted);
  }
  auto boxes = ostrel::ui::testing::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Register Fail");
  ostrel::ui::testing::ResetMessageBoxes();
}

}  // namespace
}  // namespace tray_test
