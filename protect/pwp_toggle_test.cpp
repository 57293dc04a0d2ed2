// The protection toggle's worker on the emulated drive: what reaches the
// drive, in which order, and what the status line says.
#include "pwp_toggle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "drive_lock.h"
#include "latchmere_test_support.h"
#include "ostrel/testing/child_process.h"

namespace latchmere_test {
namespace {

// The notices the worker sends, each with the number of drive commands sent
// before it.
struct Notice {
  WPARAM Event;
  DWORD Recipients;
  uint32_t Flag;
  // Lets a test place each notice among the drive commands.
  size_t CommandsBefore;
};
// Guards g_notices, which RecordNotice fills from the worker's calls.
std::mutex g_noticeMu;
std::vector<Notice> g_notices;

// Replaces the broadcast sender: copies the DriveLockBroadcast that lParam points to, keeps its
// Flag, the event and the recipients, and returns 1.
long RecordNotice(DWORD, LPDWORD recipients, UINT, WPARAM wParam, LPARAM lParam) {
  DriveLockBroadcast record;
  std::memcpy(&record, reinterpret_cast<const void*>(lParam), sizeof record);
  // Counted before taking g_noticeMu, so the count reflects the commands sent up to this notice.
  const size_t before = RecordedCommands().size();
  std::lock_guard<std::mutex> g(g_noticeMu);
  g_notices.push_back({wParam, *recipients, record.Flag, before});
  return 1;
}

class PwpToggleTest : public LatchmereFixture {
 protected:
  void SetUp() override {
    LatchmereFixture::SetUp();
    {
      std::lock_guard<std::mutex> g(g_noticeMu);
      g_notices.clear();
    }
    SetDriveLockNoticeSender(&RecordNotice);
  }
  void TearDown() override {
    // Restores the real sender so later tests broadcast as usual.
    SetDriveLockNoticeSender(&BroadcastSystemMessageA);
    LatchmereFixture::TearDown();
  }
  static std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> g(g_noticeMu);
    return g_notices;
  }
  static PwpToggleRequest Request(char letter, uint8_t profile, bool isProtected) {
    PwpToggleRequest r;
    r.Letter = letter;
    r.Profile = profile;
    r.Protected = isProtected;
    // These texts are the ones the tests compare whole status lines against.
    r.EnableText = "Enable write protect ";
    r.DisableText = "Disable write protect ";
    r.FailText = "fail";
    r.SuccessText = "successfully";
    return r;
  }
  // A fresh CScsiDrv for each run but the fixture's cache_, so a second Run in one test reuses the
  // list already read.
  PwpToggleResult Run(const PwpToggleRequest& request) {
    CScsiDrv drive;
    EXPECT_TRUE(drive.InitAspi());
    return PwpWorkerThread(drive, cache_, request);
  }
  // The operation codes of the commands that change the drive or the disc,
  // with PREVENT/ALLOW told apart: 0x1E1 prevent, 0x1E0 allow.
  static std::vector<int> ChangingCommands() {
    std::vector<int> out;
    for (const auto& c : RecordedCommands()) {
      // Bit 0 of byte 4 is the prevent bit: a prevent becomes 0x1E1, an allow 0x1E0.
      if (c.Cdb[0] == 0x1E) out.push_back(0x1E0 | (c.Cdb[4] & 1));
      // Other commands, such as the structure reads, are left out.
      if (c.Cdb[0] == 0xBF || c.Cdb[0] == 0x1B) out.push_back(c.Cdb[0]);
    }
    return out;
  }
  CFormatListCache cache_;
};

TEST_F(PwpToggleTest, UnprotectedDvdRamIsProtectedAndEjectedWithoutHelper) {
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x12, false);
  // Cleared after the setup so only the worker's commands are counted.
  ClearRecordedCommands();

  const PwpToggleResult result = Run(Request('E', 0x12, false));
  EXPECT_FALSE(result.Refused);
  EXPECT_EQ(result.Code, 0u);
  EXPECT_EQ(result.Status, "Enable write protect successfully");

  const auto sends = RecordedCommands(0xBF);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].Cdb[1] & 0x0F, 0) << "media type 0";
  EXPECT_EQ(sends[0].Cdb[7], 0xC0);
  // Bytes 8 and 9 give the parameter list length high byte first: 0 and 8 give 8.
  EXPECT_EQ(sends[0].Cdb[8] << 8 | sends[0].Cdb[9], 8);
  EXPECT_EQ(sends[0].DataOut, (std::vector<uint8_t>{0, 6, 0, 0, 0x02, 0, 0, 0}));
  // Removal prevented around the send, then the disc ejected with START STOP UNIT.
  EXPECT_EQ(ChangingCommands(), (std::vector<int>{0x1E1, 0xBF, 0x1E0, 0x1B}));
  const auto ejects = RecordedCommands(0x1B);
  EXPECT_EQ(ejects[0].Cdb[4] & 0x03, 0x02) << "LoEj set, Start clear";

  // Taken before the send; released afterwards, drivers first.
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].Flag, 1u);
  EXPECT_EQ(notices[0].Event, 0xFFFFu);
  // The taken notice comes before at least one command other than the eject.
  EXPECT_LT(notices[0].CommandsBefore, RecordedCommands().size() - RecordedCommands(0x1B).size());
  EXPECT_EQ(notices[1].Event, 0x8000u);
  EXPECT_EQ(notices[1].Recipients, static_cast<DWORD>(BSM_INSTALLABLEDRIVERS));
  EXPECT_EQ(notices[2].Event, 0xFFFFu);
  EXPECT_EQ(notices[2].Flag, 0u);
  // Equal to the total count, so this notice follows every command, the eject included.
  EXPECT_EQ(notices[1].CommandsBefore, RecordedCommands().size()) << "released after the eject";

  EXPECT_TRUE(DiscProtected('E'));
  EXPECT_TRUE(TrayOpen('E'));
  EXPECT_FALSE(RemovalPrevented('E'));
  EXPECT_FALSE(IsDriveLocked('E')) << "the DriveLockMutex is given back";
}

TEST_F(PwpToggleTest, ProtectedBdReIsReleasedThroughTheHelperDevice) {
  MakeDrive('E', "bd", -2);
  InsertDisc('E', 0x43, true);
  ClearRecordedCommands();
  // Read first so the check below counts exactly one signal from this run.
  const uint32_t signalsBefore = HelperSignals('E');

  const PwpToggleResult result = Run(Request('E', 0x43, true));
  EXPECT_EQ(result.Code, 0u);
  EXPECT_EQ(result.Status, "Disable write protect successfully");

  const auto lists = RecordedCommands(0xAD);
  ASSERT_EQ(lists.size(), 1u);
  // The list is read with format 0xFF before the send.
  EXPECT_EQ(lists[0].Cdb[7], 0xFF);
  EXPECT_EQ(lists[0].Cdb[1] & 0x0F, 1) << "the list of a BD is read with media type 1";
  const auto sends = RecordedCommands(0xBF);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].Cdb[1] & 0x0F, 1);
  EXPECT_EQ(sends[0].DataOut[4], 0x00);
  EXPECT_EQ(ChangingCommands(), (std::vector<int>{0x1E1, 0xBF, 0x1E0})) << "the helper ejects, not START STOP UNIT";
  EXPECT_EQ(HelperSignals('E'), signalsBefore + 1);
  EXPECT_FALSE(DiscProtected('E'));

  // The disc comes back unprotected; the list is kept for its next toggle.
  std::string error;
  ASSERT_TRUE(mmc::CloseTray('E', &error)) << error;
  // Clearing the unit attention after the tray closes lets the second run meet a settled drive.
  SettleUnitAttention('E');
  ClearRecordedCommands();
  Run(Request('E', 0x43, false));
  // No list read: the cache kept from the first run served it.
  EXPECT_TRUE(RecordedCommands(0xAD).empty());
  EXPECT_TRUE(DiscProtected('E'));
}

TEST_F(PwpToggleTest, NothingSwitchedShowsFailAndStillGivesTheDiscBack) {
  struct Case {
    const char* what;
    StructureListVariant list;
    bool rejectSend;
    // How many sends the case expects to reach the drive.
    size_t sends;
  } cases[] = {
      {"no 0xC0 entry", StructureListVariant::C0Missing, false, 0},
      {"0xC0 not sendable", StructureListVariant::C0ReadOnly, false, 0},
      {"the drive rejects the send", StructureListVariant::AsDrive, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDrive('E', "bd", -1);
    InsertDisc('E', 0x1A, false);
    SetDriveVariant({-1, c.list});
    if (c.rejectSend) {
      mmc::Fault f;
      f.Opcode = 0xBF;
      f.Key = 0x05;
      f.Asc = 0x24;
      AddFault('E', f);
    }
    ClearRecordedCommands();
    // Needed because cache_ outlives the loop: without it the next case would reuse the previous
    // case's list and miss its variant.
    cache_.Clear();

    const PwpToggleResult result = Run(Request('E', 0x1A, false));
    EXPECT_EQ(result.Status, "Enable write protect fail");
    EXPECT_NE(result.Code, 0u);
    if (c.rejectSend) {
      // The expected code carries the fault's opcode 0xBF, sense key 0x05 and ASC 0x24 in its top
      // three bytes.
      EXPECT_EQ(result.Code, 0xBF052400u);
    }
    EXPECT_EQ(RecordedCommands(0xBF).size(), c.sends);
    EXPECT_FALSE(DiscProtected('E'));
    // Even a failed toggle gives the disc back and releases the drive.
    EXPECT_TRUE(TrayOpen('E'));
    EXPECT_FALSE(RemovalPrevented('E'));
    EXPECT_FALSE(IsDriveLocked('E'));
  }
}

TEST_F(PwpToggleTest, DriveHeldByAnotherProgramGetsNoCommand) {
  MakeDrive('E', "bd", -2);
  InsertDisc('E', 0x12, false);

  // Another process holds the drive (a format in progress there).
  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  other.Write("take\n");
  // Waits for "ok" so the peer holds the lock before Run.
  ASSERT_EQ(other.ReadLine(), "ok");
  ClearRecordedCommands();
  PwpToggleResult result = Run(Request('E', 0x12, false));
  EXPECT_TRUE(result.Refused);
  EXPECT_TRUE(RecordedCommands().empty()) << "not even PREVENT/ALLOW, which would undo the other program's lock";
  EXPECT_TRUE(Notices().empty());
  EXPECT_FALSE(TrayOpen('E'));
  EXPECT_FALSE(DiscProtected('E'));
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);

  // The helper filter says the drive is busy.
  SetHelperBusy('E', true);
  // The second refusal path: the lock is free but the helper reports busy.
  result = Run(Request('E', 0x12, false));
  EXPECT_TRUE(result.Refused);
  EXPECT_TRUE(RecordedCommands().empty());
  EXPECT_FALSE(IsDriveLocked('E')) << "a refused toggle holds nothing";
  SetHelperBusy('E', false);

  // With the helper free again the toggle goes through, so neither refusal left the drive held.
  result = Run(Request('E', 0x12, false));
  EXPECT_FALSE(result.Refused);
  EXPECT_TRUE(DiscProtected('E'));
}

}  // namespace
}  // namespace latchmere_test
