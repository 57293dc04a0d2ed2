// Close as a whole over the headless interface on the emulated drive: the
// command line, the eject choice with and without a helper device, the
// outcome shown, a drive another program holds, a running background format
// and the DVD-R DL warning.
#include "close_dlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "close_app.h"
#include "close_program_run.h"
#include "close_test_support.h"
#include "command_recorder.h"
#include "drive_lock.h"
#include "get_info_dlg.h"
#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/ui/testing.h"
#include "ostrel/volume_channel_server.h"

namespace close_test {
namespace {

namespace ui = ostrel::ui::testing;

class CloseDlgTest : public CloseFixture {
 protected:
  void SetUp() override {
    CloseFixture::SetUp();
    ostrel::RegisterBuiltinResources(kCloseCatalog);
    ui::UseHeadless();
    ui::ResetMessageBoxes();
    ClearRecordedCommands();
  }
  void TearDown() override { ui::ResetMessageBoxes(); }

  // A DVD-R as the format leaves it, in E: with or without a helper device.
  void FormattedDvdR(bool helper, uint16_t profile = 0x11) {
    MakeDrive('E', "bd", helper ? -2 : -1);
    InsertDisc('E', profile, "blank", 40000);
    FormatWriteOnce('E', profile, 40000);
    ClearRecordedCommands();
  }
  // Answers the eject choice with the button `id` once it is up.
  static bool Choose(int id) {
    HWND h = nullptr;
    if (!ui::WaitFor([&] { return (h = ui::FindWindowByCaption("Close")) != nullptr; })) {
      for (HWND w : ui::TopLevelWindows()) {
        ui::ControlState st;
        ui::GetState(w, &st);
        std::fprintf(stderr, "window '%s' visible %d\n", st.text.c_str(), st.visible);
      }
      return false;
    }
    ui::WaitIdle();
    return ui::Click(h, id);
  }
  static bool SessionClosed() {
    const mmc::DiscState d = Disc('E');
    return d.SessionCount == 2 || d.Status == mmc::DiscStatus::Complete;
  }

  ostrel::VirtualClockScope clock_{true};
};

// Started without a display and without asking for headless, the program
// says why and ends before it touches the drive.
TEST_F(CloseDlgTest, WithoutADisplayTheProgramEndsAtOnce) {
  FormattedDvdR(false);
  const std::string said = ostrel::testing::ShellOutput(
      "env -u DISPLAY -u OSTREL_UI '" + ostrel::testing::SuiteProgram("Close") + "' E: -s 2>&1; echo \"exit $?\"");
  EXPECT_NE(said.find("Close: no X display"), std::string::npos) << said;
  EXPECT_NE(said.find("exit 2"), std::string::npos) << said;
  EXPECT_FALSE(SessionClosed());
  EXPECT_FALSE(DriveOf('E').Prevent);
}

TEST_F(CloseDlgTest, CommandLineText) {
  EXPECT_EQ(CloseCommandText(" E: -s ", "Close E: -s", "/opt/Close"), "E: -s");
  EXPECT_EQ(CloseCommandText("", "/opt/Close   E", "/opt/Close"), "E") << "the text after the last blank";
  EXPECT_EQ(CloseCommandText("", "\"/opt/My Discs/Close\"", "/opt/My Discs/Close"), "")
      << "a blank in the program's own path names no drive";
  EXPECT_EQ(CloseCommandText("", "/opt/My Discs/Close", "/opt/My Discs/Close"), "");
  EXPECT_EQ(ElapsedText("Elapsed Time", 3725), "Elapsed Time 01:02:05");

  struct Row {
    uint8_t profile;
    bool background;
    uint32_t seconds;
  } rows[] = {{0x09, false, 80}, {0x0A, true, 180}, {0x0A, false, 0}, {0x1A, true, 180}, {0x11, false, 60},
              {0x1B, false, 40}, {0x41, false, 40}, {0x12, false, 0}, {0x00, false, 0}};
  for (const Row& r : rows) EXPECT_EQ(LookupCloseTime(r.profile, r.background), r.seconds) << int(r.profile);
}

TEST_F(CloseDlgTest, CommandLineChoosesTheDrive) {
  MakeDrive('E', "bd", -1);
  struct Case {
    const char* arguments;
    bool chosen;
    int ejectChoice;
  } cases[] = {{"E: -s", true, 0}, {"e", true, 1}, {"-s E:", false, 0}, {"Z:", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    InsertDisc('E', 0x12, "blank");  // DVD-RAM: nothing to close; the last run ejected it
    ui::ResetMessageBoxes();
    ui::SetAnswerPolicy([](const ui::MessageBoxRecord&) { return IDOK; });
    ProgramRun run(c.arguments);
    if (c.chosen && c.ejectChoice == 1) {
      ASSERT_TRUE(Choose(IDC_CANCEL_CHOICE));
    }
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.App().ejectChoice, c.ejectChoice);
    EXPECT_EQ(run.App().workerResult, c.chosen ? (c.ejectChoice ? 0 : 1) : -1);
    if (!c.chosen) {
      EXPECT_TRUE(ui::MessageBoxes().empty()) << "ends silently";
    }
  }
}

TEST_F(CloseDlgTest, NoMediumIsTold) {
  MakeDrive('E', "bd", -1);
  ui::SetAnswerPolicy([](const ui::MessageBoxRecord&) { return IDOK; });
  ProgramRun run("E:");
  ASSERT_TRUE(run.Join());
  ASSERT_EQ(ui::MessageBoxes().size(), 1u);
  EXPECT_EQ(ui::MessageBoxes()[0].text, "No Media in the driver.");
  EXPECT_EQ(ui::MessageBoxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
  EXPECT_EQ(run.App().workerResult, -1);
}

// "Close Disc" closes the disc, says so and lets the disc go: through the
// helper device, or without one by lifting the removal lock and ejecting.
TEST_F(CloseDlgTest, CloseDiscWithAndWithoutHelperDevice) {
  for (bool helper : {true, false}) {
    SCOPED_TRACE(helper ? "helper device" : "no helper device");
    FormattedDvdR(helper);
    ui::ResetMessageBoxes();
    ui::SetAnswerPolicy([](const ui::MessageBoxRecord&) { return IDOK; });
    ProgramRun run("E");
    ASSERT_TRUE(Choose(IDC_CLOSE_DISC));
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.App().workerResult, 1);
    EXPECT_EQ(run.App().closeResult, 0u);
    EXPECT_TRUE(SessionClosed());
    ASSERT_EQ(ui::MessageBoxes().size(), 1u);
    EXPECT_EQ(ui::MessageBoxes()[0].text, "Finalize disc successful!");
    EXPECT_EQ(ui::MessageBoxes()[0].caption, "Notice");
    EXPECT_EQ(ui::MessageBoxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONINFORMATION));
    const mmc::DriveState drive = DriveOf('E');
    EXPECT_FALSE(drive.Prevent && !helper) << "removal allowed again";
    EXPECT_TRUE(drive.TrayOpen) << "the disc comes out";
    EXPECT_EQ(drive.HelperSignals > 0, helper);
    EXPECT_EQ(drive.VolumeLocks, drive.VolumeUnlocks);
    EXPECT_FALSE(IsDriveLocked('E')) << "the drive is given back";
  }
}

TEST_F(CloseDlgTest, EjectAndCancelLeaveTheDiscOpen) {
  struct Case {
    bool helper;
    int button;
    bool trayOpen;
  } cases[] = {{true, IDC_EJECT_DISC, true}, {false, IDC_EJECT_DISC, true}, {false, IDC_CANCEL_CHOICE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.helper << " " << c.button);
    FormattedDvdR(c.helper);
    ui::ResetMessageBoxes();
    ProgramRun run("E:");
    ASSERT_TRUE(Choose(c.button));
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.App().workerResult, 0);
    EXPECT_FALSE(SessionClosed());
    EXPECT_TRUE(RecordedCommands(0x5B).empty());
    const mmc::DriveState drive = DriveOf('E');
    EXPECT_EQ(drive.TrayOpen, c.trayOpen);
    EXPECT_FALSE(drive.Prevent);
    EXPECT_TRUE(ui::MessageBoxes().empty());
  }
}

// The close did not do its work: the outcome says so. The closing commands
// refused; the padding write answered by a drive that lost power (and its
// cache) meanwhile; a write-protected disc, on which nothing can be closed.
TEST_F(CloseDlgTest, FailedCloseIsNotReportedAsSuccess) {
  struct Case {
    const char* what;
    int opcode;  // the fault's command, -1 none
    int remaining;
    uint8_t key, asc, ascq;
  } cases[] = {
      {"close track and session refused", 0x5B, -1, 3, 0x0C, 0},
      {"power cut at the padding", 0x2A, 1, 6, 0x29, 0},
      {"write-protected DVD-RAM", -1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.opcode < 0) {
      MakeDrive('E', "bd", -2);
      InsertDisc('E', 0x12, "formatted");
      mmc::CDriveSession s('E');
      s.Disc()->PersistentWriteProtect = true;
      s.MarkDiscDirty();
    } else {
      FormattedDvdR(true);
      mmc::Fault fault;
      fault.Opcode = c.opcode;
      fault.Remaining = c.remaining;
      fault.Key = c.key, fault.Asc = c.asc, fault.Ascq = c.ascq;
      AddFault('E', fault);
    }
    ui::ResetMessageBoxes();
    ui::SetAnswerPolicy([](const ui::MessageBoxRecord&) { return IDOK; });
    ProgramRun run("E: -s");
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.App().workerResult, 1);
    EXPECT_NE(run.App().closeResult, 0u);
    ASSERT_EQ(ui::MessageBoxes().size(), 1u);
    EXPECT_EQ(ui::MessageBoxes()[0].text, "Finalize disc failed!");
    EXPECT_EQ(ui::MessageBoxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
  }
}

// Another program holds the drive: Close sends it nothing, not even the
// removal lock, and ends without a word.
TEST_F(CloseDlgTest, DriveHeldByAnotherProgramIsRefused) {
  FormattedDvdR(true);
  CDriveLockMutex other;
  ASSERT_TRUE(other.Take('E'));
  ProgramRun run("E: -s");
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(run.App().workerResult, 0);
  EXPECT_TRUE(RecordedCommands(0x1E).empty());
  EXPECT_TRUE(RecordedCommands(0x5B).empty());
  EXPECT_TRUE(ui::MessageBoxes().empty());
  EXPECT_FALSE(SessionClosed());
}

// A driver host serves the disc's volume but answers no open of it (every
// place of its channel taken): Close says why and leaves the disc open.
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

TEST_F(CloseDlgTest, AMountedVolumeOutOfReachIsNotClosedFromUnderItsMount) {
  FormattedDvdR(true);
  RefusingHost refusing;
  ostrel::volchannel::CChannelServer host(refusing);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  ui::SetAnswerPolicy([](const ui::MessageBoxRecord&) { return IDOK; });
  ProgramRun run("E: -s");
  ASSERT_TRUE(run.Join());
  host.Stop();
  EXPECT_EQ(run.App().workerResult, 0);
  EXPECT_FALSE(SessionClosed());
  EXPECT_TRUE(RecordedCommands(0x5B).empty());
  ASSERT_EQ(ui::MessageBoxes().size(), 1u);
  EXPECT_EQ(ui::MessageBoxes()[0].text,
            "The disc is mounted and its volume cannot be locked (error 1450); the disc was not changed. Unmount it "
            "and try again.");
  EXPECT_FALSE(IsDriveLocked('E')) << "the drive is given back";
}

TEST_F(CloseDlgTest, RunningBackgroundFormatIsHalted) {
  MakeDrive('E', "bd", -2);
  InsertDisc('E', 0x1A, "formatted");
  {
    mmc::CDriveSession s('E');
    s.Disc()->BackgroundStatus = 2;
    s.Disc()->BackgroundDoneMs = INT64_MAX / 2;  // still running when Close starts
    s.MarkDiscDirty();
  }
  ui::SetAnswerPolicy([](const ui::MessageBoxRecord&) { return IDOK; });
  ProgramRun run("E:");  // no eject choice: the disc needs closing
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(run.App().workerResult, 1);
  EXPECT_EQ(run.App().ejectChoice, 0);
  EXPECT_EQ(Disc('E').BackgroundStatus, 1) << "halted";
  ASSERT_EQ(ui::MessageBoxes().size(), 1u);
  EXPECT_EQ(ui::MessageBoxes()[0].text, "Finalize disc successful!");
}

TEST_F(CloseDlgTest, DualLayerWarningAnsweredNoWritesNothing) {
  FormattedDvdR(false, 0x15);
  ui::ScriptAnswers({IDNO});
  ProgramRun run("E: -s");
  ASSERT_TRUE(run.Join());
  ASSERT_EQ(ui::MessageBoxes().size(), 1u);
  const ui::MessageBoxRecord box = ui::MessageBoxes()[0];
  EXPECT_EQ(box.text, "Warning!If you close disc now, you can't append any data to the disc any more.");
  EXPECT_EQ(box.type & MB_TYPEMASK, static_cast<UINT>(MB_YESNO));
  EXPECT_EQ(box.type & MB_DEFMASK, static_cast<UINT>(MB_DEFBUTTON2));
  EXPECT_EQ(box.helpId, 254u);
  EXPECT_TRUE(RecordedCommands(0x2A).empty());
  EXPECT_FALSE(DriveOf('E').Prevent);
  EXPECT_FALSE(SessionClosed());
}

}  // namespace
}  // namespace close_test
