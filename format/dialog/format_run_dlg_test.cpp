// A format run from the dialog over the headless backend on the emulated
// drive: the warning, the run on its worker thread with its progress, the
// result or error shown, and a drive that another program holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "drive_lock.h"
#include "format_dialog_test_support.h"
#include "ostrel/volume_channel_server.h"
#include "ostrel/testing/child_process.h"
#include "udfcheck.h"

namespace format_dialog_test {
namespace {

constexpr const char* kWarning =
    "WARNING: Formating will erase ALL data on this disc.\nTo continue, please click OK. To quit, please click CANCEL";

class FormatRunTest : public FormatDialogFixture {
 protected:
  ostrel::VirtualClockScope clock_{false};

  // Clicks Begin, answers the warning with OK and the result box with OK,
  // and moves the clock until the run has reported back. Every bar position
  // seen on the way is kept.
  bool RunToEnd(DialogRun& run, std::vector<int>* positions) {
    const uint32_t before = run.Dialog().RunsFinished();
    ui::ScriptAnswers({IDOK, IDOK});
    if (!ui::Click(run.Window(), IDC_BEGIN)) return false;
    for (int i = 0; i < 20000 && run.Dialog().RunsFinished() == before; ++i) {
      ui::AdvanceClock(250, 250);
      ui::WaitIdle();
      positions->push_back(run.State(IDC_PROGRESS).pos);
      // Neither the poll, nor the run's own notices, nor a control update
      // gives the controls back while the run holds the drive.
      // (The states count when the run was still on after they were read:
      // the dialog clears its flag before it gives the controls back.)
      bool anyEnabled = false;
      for (int id : {IDC_BEGIN, IDCANCEL, IDC_WRITER_LIST, IDC_UDF150, IDC_LABEL})
        anyEnabled = anyEnabled || run.State(id).enabled;
      if (run.Dialog().FormatRunning()) {
        EXPECT_FALSE(anyEnabled) << "a control was usable during the run";
      }
    }
    ui::WaitIdle();
    positions->push_back(run.State(IDC_PROGRESS).pos);
    return run.Dialog().RunsFinished() != before;
  }

  static std::string DiscImage(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() ? s.DiscDir() + "/image" : std::string();
  }
};

TEST_F(FormatRunTest, WarningCancelLeavesEverythingUntouched) {
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "formatted");
  DialogRun run("E:");
  ASSERT_TRUE(run.State(IDC_BEGIN).enabled);
  const uint32_t mask = run.Dialog().EnableMask();
  ClearRecordedCommands();
  ui::ScriptAnswers({IDCANCEL});
  ASSERT_TRUE(ui::Click(run.Window(), IDC_BEGIN));
  ui::WaitIdle();
  const auto boxes = ui::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kWarning);
  EXPECT_EQ(boxes[0].caption, "Warning");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION | MB_OKCANCEL));
  EXPECT_TRUE(RecordedCommands().empty()) << "no command reached the drive";
  EXPECT_FALSE(run.Dialog().FormatRunning());
  EXPECT_EQ(run.Dialog().EnableMask(), mask);
  for (int id : {IDC_BEGIN, IDCANCEL, IDC_WRITER_LIST, IDC_QUICK, IDC_LABEL}) EXPECT_TRUE(run.State(id).enabled) << id;
  EXPECT_TRUE(run.Close());
}

// Whole runs on rewritable discs: the bar never moves back and ends full,
// the success is shown, and the disc holds a sound volume with the label.
TEST_F(FormatRunTest, FullRunOnRewritableDiscs) {
  struct Case {
    const char* name;
    const char* model;
    uint16_t profile;
    const char* state;
    uint32_t capacity;
    int revisionId;
    uint16_t revision;
  } cases[] = {
      {"DVD+RW", "dvd-rw-nomrw", 0x1A, "blank", 40000, IDC_UDF200, 0x200},
      {"CD-RW", "cd-rw-nomrw", 0x0A, "blank", 20000, IDC_UDF150, 0x150},
      {"DVD-RAM", "dvd-rw", 0x12, "blank", 40000, IDC_UDF250, 0x250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::ResetMessageBoxes();
    // Long commands take virtual seconds, so the drive's progress reports
    // and the timer's steps both move the bar.
    MakeDrive('E', c.model, -1, 9000);
    Insert('E', c.profile, c.state, c.capacity);
    DialogRun run("E:");
    ASSERT_TRUE(run.State(IDC_BEGIN).enabled);
    ASSERT_TRUE(ui::Click(run.Window(), c.revisionId));
    ASSERT_TRUE(ui::TypeText(run.Window(), IDC_LABEL, "DIALOG TEST"));
    ui::WaitIdle();

    std::vector<int> positions;
    ASSERT_TRUE(RunToEnd(run, &positions));
    EXPECT_EQ(run.Dialog().LastRunResult(), 0u) << std::hex << run.Dialog().LastRunResult();
    for (size_t i = 1; i < positions.size(); ++i) ASSERT_GE(positions[i], positions[i - 1]) << "at sample " << i;
    EXPECT_EQ(positions.back(), 100);
    EXPECT_TRUE(std::any_of(positions.begin(), positions.end(), [](int p) { return p > 0 && p < 100; }))
        << "the bar moved on the way, not only at the end";
    const auto boxes = ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Format completed successfully.");
    EXPECT_EQ(boxes[1].caption, "Success");
    EXPECT_EQ(boxes[1].type, static_cast<UINT>(MB_ICONINFORMATION | MB_OK));
    EXPECT_NE(run.State(IDC_ELAPSED).text, "88:88:88");

    // Begin waits for the disc; the list and Close are usable again.
    EXPECT_FALSE(run.State(IDC_BEGIN).enabled);
    EXPECT_TRUE(run.State(IDCANCEL).enabled);
    EXPECT_TRUE(run.State(IDC_WRITER_LIST).enabled);
    EXPECT_TRUE(TrayOpen('E')) << "without a helper device the disc comes out";

    const mmc::DiscState disc = DiscNow('E');
    const uint32_t blocks = disc.FormattedBlocks != 0 ? disc.FormattedBlocks : disc.Capacity;
    const std::string copy = std::string(std::getenv("OSTREL_ROOT")) + "/volume.img";
    std::filesystem::copy_file(DiscImage('E'), copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(copy, uint64_t(blocks) * 2048);
    const udfcheck::CheckResult r = udfcheck::CheckUdfImage(copy, udfcheck::CheckOptions{});
    EXPECT_TRUE(r.Ok()) << r.Summary();
    EXPECT_EQ(r.LogicalVolumeIdentifier, "DIALOG TEST");
    EXPECT_EQ(r.Revision, c.revision);

    // The disc back in the drive: the poll offers it again.
    std::string error;
    ASSERT_TRUE(mmc::CloseTray('E', &error)) << error;
    SettleUnitAttention('E');
    EXPECT_TRUE(ui::TickUntil([&] { return run.State(IDC_BEGIN).enabled; }));
    EXPECT_TRUE(run.Close());
  }
}

// Write-once discs get a volume with a virtual allocation table, written
// after the bridge in the disc's open track.
TEST_F(FormatRunTest, FullRunOnWriteOnceDiscs) {
  struct Case {
    const char* name;
    const char* model;
    uint16_t profile;
  } cases[] = {{"DVD+R", "dvd-rw", 0x1B}, {"DVD-R", "dvd-rw", 0x11}, {"BD-R", "bd", 0x41}, {"CD-R", "cd-rw", 0x09}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::ResetMessageBoxes();
    MakeDrive('E', c.model, -1, 3000);
    Insert('E', c.profile, "blank", 0);
    DialogRun run("E:");
    ASSERT_TRUE(run.State(IDC_BEGIN).enabled);
    ASSERT_TRUE(run.Dialog().CurrentOptions().WriteOnce);
    EXPECT_EQ(run.State(IDC_LABEL).text.rfind("VAT ", 0), 0u);
    std::vector<int> positions;
    ASSERT_TRUE(RunToEnd(run, &positions));
    EXPECT_EQ(run.Dialog().LastRunResult(), 0u) << std::hex << run.Dialog().LastRunResult();
    for (size_t i = 1; i < positions.size(); ++i) ASSERT_GE(positions[i], positions[i - 1]) << "at sample " << i;
    EXPECT_EQ(positions.back(), 100);
    ASSERT_EQ(ui::MessageBoxes().size(), 2u);
    EXPECT_EQ(ui::MessageBoxes()[1].caption, "Success");
    const mmc::DiscState disc = DiscNow('E');
    ASSERT_FALSE(disc.Tracks.empty());
    EXPECT_GT(disc.Tracks[0].Nwa, disc.Tracks[0].Start + 256) << "bridge and volume written";
    EXPECT_TRUE(run.Close());
  }
}

TEST_F(FormatRunTest, DriveFailureIsShownAndTheDiscIsOfferedAgain) {
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank");
  mmc::Fault fault;
  fault.Opcode = 0x04;  // FORMAT UNIT
  fault.Key = 0x04;
  fault.Asc = 0x44;
  fault.Remaining = -1;
  AddFault('E', fault);
  DialogRun run("E:");
  const uint32_t mask = run.Dialog().EnableMask();
  std::vector<int> positions;
  ASSERT_TRUE(RunToEnd(run, &positions));
  EXPECT_EQ(run.Dialog().LastRunResult(), 0x04044400u);
  const auto boxes = ui::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Hardware error.\n SK=0x04 ASC=0x44 ASCQ=0x00 ");
  EXPECT_EQ(boxes[1].caption, "Error");
  EXPECT_EQ(boxes[1].type, static_cast<UINT>(MB_ICONERROR | MB_OK));
  EXPECT_EQ(run.Dialog().EnableMask(), mask);
  EXPECT_TRUE(run.State(IDC_BEGIN).enabled);
  EXPECT_TRUE(run.State(IDCANCEL).enabled);
  EXPECT_TRUE(run.State(IDC_WRITER_LIST).enabled) << "another writer can be chosen";
  EXPECT_TRUE(run.Close());
}

// A driver host serves the drive's volume but answers no open of it (every
// place of its channel taken): the run does not begin, says why, and sends
// the drive nothing that would change the disc.
class RefusingHost : public ostrel::volchannel::IChannelHandler {
 public:
  uint32_t Open(const std::string&, pid_t, std::shared_ptr<ostrel::volchannel::IPeerLink>, void**) override {
    return ostrel::volchannel::kStatusInsufficientResources;
  }
  uint32_t Control(void*, uint32_t, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
    return ostrel::volchannel::kStatusSuccess;
  }
  void Close(void*) override {}
};

TEST_F(FormatRunTest, AMountedVolumeOutOfReachIsNotFormattedAndTheDialogSaysWhy) {
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank");
  RefusingHost refusing;
  ostrel::volchannel::CChannelServer host(refusing);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  DialogRun run("E:");
  ClearRecordedCommands();
  std::vector<int> positions;
  ASSERT_TRUE(RunToEnd(run, &positions));
  const auto boxes = ui::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text,
            "The disc is mounted and its volume cannot be locked (error 1450); the disc was not changed. Unmount it "
            "and try again.");
  EXPECT_EQ(boxes[1].type, static_cast<UINT>(MB_ICONERROR | MB_OK));
  for (const auto& c : RecordedCommands())
    EXPECT_TRUE(c.Cdb[0] != 0x04 && c.Cdb[0] != 0x2A && c.Cdb[0] != 0xA1) << "command 0x" << std::hex << int(c.Cdb[0]);
  EXPECT_FALSE(IsDriveLocked('E'));
  host.Stop();
  EXPECT_TRUE(run.Close());
}

// Another program holds the drive, in another process: its helper says busy
// (only the controls are refreshed), or it took the DriveLockMutex after the
// last refresh (the run ends at once, nothing shown, nothing sent, and only
// Close is offered until the drive is free again).
TEST_F(FormatRunTest, BusyDriveIsRefused) {
  MakeDrive('E', "dvd-rw", -2);
  Insert('E', 0x12);
  DialogRun run("E:");
  ASSERT_TRUE(run.State(IDC_BEGIN).enabled);

  SetHelperBusy('E', true);
  ClearRecordedCommands();
  ASSERT_TRUE(ui::Click(run.Window(), IDC_BEGIN));
  ui::WaitIdle();
  EXPECT_TRUE(ui::MessageBoxes().empty()) << "no warning for a busy drive";
  EXPECT_FALSE(run.State(IDC_BEGIN).enabled);
  EXPECT_EQ(run.Dialog().EnableMask(), 0x400u);
  SetHelperBusy('E', false);
  ASSERT_TRUE(ui::SelectItem(run.Window(), IDC_WRITER_LIST, 0));
  ui::WaitIdle();
  ASSERT_TRUE(run.State(IDC_BEGIN).enabled);

  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  other.Write("take\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ClearRecordedCommands();
  const uint32_t finished = run.Dialog().RunsFinished();
  ui::ScriptAnswers({IDOK});
  ASSERT_TRUE(ui::Click(run.Window(), IDC_BEGIN));
  ASSERT_TRUE(ui::WaitFor([&] { return run.Dialog().RunsFinished() != finished; }));
  ui::WaitIdle();
  EXPECT_EQ(ui::MessageBoxes().size(), 1u) << "the warning only";
  for (const auto& c : RecordedCommands())
    EXPECT_TRUE(c.Cdb[0] != 0x1E && c.Cdb[0] != 0x04 && c.Cdb[0] != 0x2A && c.Cdb[0] != 0xA1)
        << "command 0x" << std::hex << int(c.Cdb[0]);
  EXPECT_FALSE(run.State(IDC_BEGIN).enabled);
  EXPECT_TRUE(run.State(IDCANCEL).enabled) << "the dialog can still be closed";

  other.Write("release notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitFor([&] { return run.State(IDC_BEGIN).enabled; })) << "the notice refreshed the dialog";
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_TRUE(run.Close());
}

TEST_F(FormatRunTest, EnterStartsOnlyWhenBeginIsOffered) {
  MakeDrive('E', "dvd-rw");
  DialogRun run("E:");
  ASSERT_FALSE(run.State(IDC_BEGIN).enabled);
  ASSERT_TRUE(ui::PressEnter(run.Window()));
  ui::WaitIdle();
  EXPECT_TRUE(ui::MessageBoxes().empty());
  EXPECT_TRUE(ui::FindWindowByCaption(kCaption) != nullptr) << "Enter does not end the dialog";

  Insert('E', 0x12);
  ASSERT_TRUE(ui::TickUntil([&] { return run.State(IDC_BEGIN).enabled; }));
  ui::ScriptAnswers({IDCANCEL});
  ASSERT_TRUE(ui::PressEnter(run.Window()));
  ui::WaitIdle();
  ASSERT_EQ(ui::MessageBoxes().size(), 1u);
  EXPECT_EQ(ui::MessageBoxes()[0].text, kWarning);
  EXPECT_TRUE(run.Close());
}

}  // namespace
}  // namespace format_dialog_test
