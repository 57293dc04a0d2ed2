// The query library over emulated writers: its answers by profile and disc
// state, letters that are not writers, a drive still becoming ready, busy
// drives (no command reaches them), two callers on two letters at once, and
// the library loaded by full path with its two exports.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "drive_lock.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/clock.h"
#include "ostrel/com/server_library.h"
#include "ostrel/mmc/send_recorder.h"
#include "ostrel_api.h"
#include "shell_drives.h"

namespace shell_test {
namespace {

namespace rec = ostrel::mmc::testing;

// The discs' profiles by the names of the one profile table (`mmc` here is the
// emulated drive's namespace).
using ::mmc::kProfileBdRe;
using ::mmc::kProfileBdRSrm;
using ::mmc::kProfileCdR;
using ::mmc::kProfileCdRw;
using ::mmc::kProfileDvdPlusRw;
using ::mmc::kProfileDvdR;
using ::mmc::kProfileDvdRam;
using ::mmc::kProfileDvdRDlSequential;
using ::mmc::kProfileDvdRom;
using ::mmc::kProfileDvdRwRestrictedOverwrite;
using ::mmc::kProfileNone;

// Runs the two exports directly against emulated drives and counts the SCSI commands each drive
// receives.
class QueryTest : public ::testing::Test {
 protected:
  // Each test starts with no drives and an empty command record, so command counts see only that
  // test's traffic.
  void SetUp() override {
    RemoveAllDrives();
    rec::ClearRecordedCommands();
  }
  static size_t CommandsTo(char letter) {
    size_t n = 0;
    for (const auto& c : rec::RecordedCommands())
      if (c.Letter == static_cast<uint8_t>(letter)) ++n;
    return n;
  }
};

// One row of the table test: a drive model, a disc, changes to disc and drive state, and the two
// answers expected.
struct DiscCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;  // kProfileNone: no disc
  const char* State;
  // Applied to the disc when it is inserted, while DriveChange alters the drive afterward.
  std::function<void(mmc::DiscState&)> Change;
  std::function<void(mmc::DriveState&)> DriveChange;
  bool Persistent;
  bool Formatable;
};

TEST_F(QueryTest, AnswersFollowProfileAndDiscState) {
  const auto none = [](mmc::DiscState&) {};
  const auto plain = [](mmc::DriveState&) {};
  // Builds a disc change that sets the last track's free block count to n.
  const auto freeBlocks = [](uint32_t n) { return [n](mmc::DiscState& d) { SetLastTrackFree(d, n); }; };
  const auto swpp = [](mmc::DriveState& d) { d.Swpp = true; };
  const auto pwp = [](mmc::DiscState& d) { d.PersistentWriteProtect = true; };
  // Neighbouring rows pin thresholds: an appendable BD-R is formatable with 0x8000 free blocks but
  // not 0x7FFF, and a pseudo-overwrite BD-R needs 0x18000 rather than 0x17FFF. Software write
  // protection blocks formatting on DVD+RW but not on DVD-RW, and a DVD-ROM is ready yet never
  // formatable.
  const DiscCase cases[] = {
      {"no disc", "dvd-rw", kProfileNone, "", none, plain, false, false},
      {"blank DVD+RW", "dvd-rw", kProfileDvdPlusRw, "blank", none, plain, true, true},
      {"DVD+RW, software write protection", "dvd-rw", kProfileDvdPlusRw, "formatted", none, swpp, true, false},
      {"DVD-RW restricted overwrite, software write protection", "dvd-rw", kProfileDvdRwRestrictedOverwrite, "formatted", none, swpp, true, true},
      {"CD-RW written", "cd-rw", kProfileCdRw, "complete", none, plain, true, true},
      {"blank CD-R", "cd-rw", kProfileCdR, "blank", none, plain, true, true},
      {"DVD-R, last session open", "dvd-rw", kProfileDvdR, "appendable", none, plain, true, true},
      {"DVD-R closed", "dvd-rw", kProfileDvdR, "complete", none, plain, true, false},
      {"blank DVD-R DL", "dvd-r-dl", kProfileDvdRDlSequential, "blank", none, plain, true, true},
      {"DVD-R DL written", "dvd-r-dl", kProfileDvdRDlSequential, "appendable", none, plain, true, false},
      {"DVD-RAM", "dvd-rw", kProfileDvdRam, "formatted", none, plain, true, true},
      {"DVD-RAM write protected", "dvd-rw", kProfileDvdRam, "formatted", pwp, plain, true, false},
      {"DVD-ROM", "dvd-rw", kProfileDvdRom, "complete", none, plain, true, false},
      {"BD-RE", "bd", kProfileBdRe, "formatted", none, plain, true, true},
      {"blank BD-R", "bd", kProfileBdRSrm, "blank", none, plain, true, true},
      {"BD-R, 0x7FFF blocks free", "bd", kProfileBdRSrm, "appendable", freeBlocks(0x7FFF), plain, true, false},
      {"BD-R, 0x8000 blocks free", "bd", kProfileBdRSrm, "appendable", freeBlocks(0x8000), plain, true, true},
      {"BD-R pseudo-overwrite, 0x17FFF free", "bd-pow", kProfileBdRSrm, "pow", freeBlocks(0x17FFF), plain, true, false},
      {"BD-R pseudo-overwrite, 0x18000 free", "bd-pow", kProfileBdRSrm, "pow", freeBlocks(0x18000), plain, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDrive('E', c.Model);
    // A zero profile leaves the drive without a disc, so both answers are false.
    if (c.Profile) InsertDisc('E', c.Profile, c.State, c.Change);
    ChangeDrive('E', c.DriveChange);
    EXPECT_EQ(OSTRELAPI_DiscPersistent('E'), c.Persistent);
    EXPECT_EQ(OSTRELAPI_DiscFormatable('E'), c.Formatable);
    // Either case names the drive.
    EXPECT_EQ(OSTRELAPI_DiscFormatable('e'), c.Formatable);
  }
}

TEST_F(QueryTest, LettersThatAreNotWritersAnswerFalse) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', kProfileDvdPlusRw);
  MakeDrive('F', "rom");
  InsertDisc('F', kProfileDvdRom, "complete");
  // F holds a ready disc but is not a writer; C has no drive; '1' and '\0' name no drive at all.
  for (char letter : {'F', 'C', '1', '\0'}) {
    SCOPED_TRACE(letter);
    EXPECT_FALSE(OSTRELAPI_DiscPersistent(letter));
    EXPECT_FALSE(OSTRELAPI_DiscFormatable(letter));
  }
  // E answering true shows the false answers above come from the letter alone.
  EXPECT_TRUE(OSTRELAPI_DiscPersistent('E'));
}

TEST_F(QueryTest, DriveStillBecomingReadyIsAskedOnce) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', kProfileDvdPlusRw);
  // The drive becomes ready an hour from now, so every query meets a drive still becoming ready.
  ChangeDrive('E', [](mmc::DriveState& d) { d.ReadyAtMs = ostrel::Clock::Instance().WallMicros() / 1000 + 3600000; });
  rec::ClearRecordedCommands();
  EXPECT_FALSE(OSTRELAPI_DiscFormatable('E'));
  // DiscReady returns on the first TEST UNIT READY's sense code without asking IsUnitReady, which
  // would send a second one.
  EXPECT_EQ(rec::RecordedCommands(::mmc::kTestUnitReady).size(), 1u) << "no second TEST UNIT READY";
}

TEST_F(QueryTest, BusyDriveIsNotAskedAnything) {
  MakeDrive('E', "dvd-rw", -2);
  InsertDisc('E', kProfileDvdPlusRw);
  {
    // While the lock is held, both exports must answer false without sending E a single command.
    CDriveLockMutex held;  // another program of the suite formats the disc
    ASSERT_TRUE(held.Take('E'));
    rec::ClearRecordedCommands();
    EXPECT_FALSE(OSTRELAPI_DiscPersistent('E'));
    EXPECT_FALSE(OSTRELAPI_DiscFormatable('e'));
    EXPECT_EQ(CommandsTo('E'), 0u);
  }
  SetHelperBusy('E', true);
  rec::ClearRecordedCommands();
  EXPECT_FALSE(OSTRELAPI_DiscFormatable('E'));
  EXPECT_EQ(CommandsTo('E'), 0u);
  SetHelperBusy('E', false);
  // Once the helper is free the same query answers true, so the earlier false came from the busy
  // state.
  EXPECT_TRUE(OSTRELAPI_DiscFormatable('E'));
}

// Each thread counts its wrong answers: false for E, true for F. Without the exports' call lock,
// one thread's drive selection could land between the other's selection and questions.
TEST_F(QueryTest, TwoCallersOnTwoLettersGetTheirOwnAnswers) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', kProfileDvdPlusRw);  // formatable
  MakeDrive('F', "dvd-rw");
  InsertDisc('F', kProfileDvdR, "complete");  // not formatable
  constexpr int kRounds = 15;
  int wrongE = 0, wrongF = 0;
  std::thread e([&] {
    for (int i = 0; i < kRounds; ++i) wrongE += OSTRELAPI_DiscFormatable('E') ? 0 : 1;
  });
  std::thread f([&] {
    for (int i = 0; i < kRounds; ++i) wrongF += OSTRELAPI_DiscFormatable('F') ? 1 : 0;
  });
  e.join();
  f.join();
  EXPECT_EQ(wrongE, 0);
  EXPECT_EQ(wrongF, 0);
}

TEST_F(QueryTest, LibraryLoadedByFullPathExportsBothQueries) {
  MakeDrive('E', "bd");
  InsertDisc('E', kProfileBdRSrm, "complete");
  const char* bin = std::getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  // Loading by bare name must fail; only the full path under OSTREL_BIN works.
  EXPECT_EQ(ostrel::com::LoadServerLibrary("OstrelApi.so"), nullptr);  // never by bare name
  HMODULE library = ostrel::com::LoadServerLibrary(std::string(bin) + "/OstrelApi.so");
  ASSERT_NE(library, nullptr);
  auto persistent = reinterpret_cast<bool (*)(char)>(ostrel::com::GetServerProc(library, "OSTRELAPI_DiscPersistent"));
  auto formatable = reinterpret_cast<bool (*)(char)>(ostrel::com::GetServerProc(library, "OSTRELAPI_DiscFormatable"));
  ASSERT_NE(persistent, nullptr);
  ASSERT_NE(formatable, nullptr);
  // A mangled member name of CScsiDrv must not resolve, showing only the two queries are visible.
  EXPECT_EQ(ostrel::com::GetServerProc(library, "_ZN8CScsiDrv8InitAspiEv"), nullptr);  // nothing else is exported
  EXPECT_TRUE(persistent('e'));
  EXPECT_FALSE(formatable('E'));
  EXPECT_TRUE(ostrel::com::FreeServerLibrary(library));
}

}  // namespace
}  // namespace shell_test
