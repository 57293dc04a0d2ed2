// Latchmere's dialog over the headless backend on the emulated drive.
#include "latchmere_dlg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drive_lock.h"
#include "latchmere_test_support.h"
#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"

namespace latchmere_test {
namespace {

// The dialog, run modally on an interface thread of its own.
class DialogRun {
 public:
  explicit DialogRun(const std::string& arguments)
      : dlg_(arguments), ui_([this] { result_ = dlg_.DoModal(); }) {
    ui::WaitFor([&] { return (h_ = ui::FindWindowByCaption(kCaption)) != nullptr; });
    ui::WaitIdle();
  }
  ~DialogRun() {
    if (h_ && ui::State(h_, IDC_EXIT).enabled) ui::Click(h_, IDC_EXIT);
    ui_.Join();
  }
  HWND Window() const { return h_; }
  CLatchmereDlg& Dialog() { return dlg_; }
  ui::ControlState Toggle() const { return ui::State(h_, IDC_TOGGLE); }
  std::string Status() const { return ui::State(h_, IDC_STATUS).text; }
  // Clicks the toggle button and waits for the worker to report back.
  bool ToggleAndWait() {
    if (!ui::Click(h_, IDC_TOGGLE)) return false;
    ui::WaitIdle();
    if (!ui::WaitFor([&] { return !dlg_.ToggleRunning(); })) return false;
    return ui::WaitIdle();
  }
  bool Exit() {
    if (!ui::Click(h_, IDC_EXIT)) return false;
    return ui_.Join();
  }

 private:
  CLatchmereDlg dlg_;
  INT_PTR result_ = 0;
  UiThread ui_;
  HWND h_ = nullptr;
};

class LatchmereDlgTest : public LatchmereFixture {
 protected:
  ostrel::VirtualClockScope clock_{false};
};

constexpr const char* kInitialText = "Enable Write Protect";  // the template's, before any state was read
constexpr const char* kEnable = "Enable write protect ";
constexpr const char* kDisable = "Disable write protect ";

// profile x write-protect feature bits x disc-structure list x state: the
// button's text and state, and for an offered toggle what is sent, what the
// status says and that the new state comes back with the disc.
TEST_F(LatchmereDlgTest, ProtectionTable) {
  struct Row {
    uint16_t profile;
    const char* discState;
    bool protectedDisc;
    int featureBits;  // -1: the drive's own
    StructureListVariant list;
    bool offered;
    int mediaType;
  } rows[] = {
      {0x12, "blank", false, -1, StructureListVariant::AsDrive, true, 0},      // DVD-RAM
      {0x12, "blank", true, -1, StructureListVariant::AsDrive, true, 0},
      {0x13, "blank", false, -1, StructureListVariant::AsDrive, true, 0},      // DVD-RW restricted overwrite
      {0x14, "blank", true, -1, StructureListVariant::AsDrive, true, 0},       // DVD-RW sequential
      {0x1A, "formatted", false, -1, StructureListVariant::AsDrive, true, 0},  // DVD+RW
      {0x2A, "formatted", true, -1, StructureListVariant::AsDrive, true, 0},   // DVD+RW DL
      {0x41, "blank", false, -1, StructureListVariant::AsDrive, true, 1},      // BD-R SRM
      {0x43, "blank", true, -1, StructureListVariant::AsDrive, true, 1},       // BD-RE
      {0x43, "blank", false, 0x08, StructureListVariant::AsDrive, true, 1},    // BD bit alone suffices
      {0x43, "blank", false, 0x01, StructureListVariant::AsDrive, false, 0},   // no protection bits
      {0x12, "blank", false, 0x00, StructureListVariant::AsDrive, false, 0},   // drive cannot protect
      {0x1A, "formatted", true, 0x08, StructureListVariant::AsDrive, false, 0},  // BD bit on a DVD
      {0x14, "blank", false, -1, StructureListVariant::C0ReadOnly, false, 0},  // 0xC0 cannot be sent
      {0x43, "blank", true, -1, StructureListVariant::C0Missing, false, 0},    // no 0xC0 at all
      {0x1B, "blank", false, -1, StructureListVariant::AsDrive, false, 0},     // DVD+R
      {0x0A, "blank", false, -1, StructureListVariant::AsDrive, false, 0},     // CD-RW
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "profile 0x" << std::hex << r.profile << (r.protectedDisc ? " on" : " off")
                                    << " bits " << r.featureBits << " list " << static_cast<int>(r.list));
    MakeDrive('E', "bd", -1);
    InsertDisc('E', r.profile, r.protectedDisc, r.discState);
    SetDriveVariant({r.featureBits, r.list});
    ClearRecordedCommands();

    DialogRun run("E:");
    ASSERT_NE(run.Window(), nullptr);
    EXPECT_EQ(run.Toggle().enabled, r.offered);
    if (!r.offered) {
      EXPECT_EQ(run.Toggle().text, kInitialText);
      EXPECT_TRUE(RecordedCommands(0xBF).empty());
      continue;
    }
    const char* before = r.protectedDisc ? kDisable : kEnable;
    const char* after = r.protectedDisc ? kEnable : kDisable;
    EXPECT_EQ(run.Toggle().text, before);

    ASSERT_TRUE(run.ToggleAndWait());
    EXPECT_EQ(run.Status(), std::string(before) + "successfully");
    const auto sends = RecordedCommands(0xBF);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].Cdb[1] & 0x0F, r.mediaType);
    EXPECT_EQ(sends[0].DataOut[4], r.protectedDisc ? 0x00 : 0x02);
    EXPECT_EQ(DiscProtected('E'), !r.protectedDisc);
    EXPECT_TRUE(TrayOpen('E'));
    // The toggle button waits for the disc; the rest is usable again.
    EXPECT_FALSE(run.Toggle().enabled);
    EXPECT_EQ(run.Toggle().text, before);
    EXPECT_TRUE(ui::State(run.Window(), IDC_DRIVE_COMBO).enabled);
    EXPECT_TRUE(ui::State(run.Window(), IDC_EXIT).enabled);

    // Empty drive at the next tick; the status stays.
    ASSERT_TRUE(ui::TickUntil([&] { return !run.Toggle().enabled; }, 2));
    ui::AdvanceClock(1000);
    ui::WaitIdle();
    EXPECT_FALSE(run.Toggle().enabled);
    EXPECT_EQ(run.Status(), std::string(before) + "successfully");

    // The disc is loaded again: it kept its new state.
    std::string error;
    ASSERT_TRUE(mmc::CloseTray('E', &error)) << error;
    ASSERT_TRUE(ui::TickUntil([&] { return run.Toggle().enabled; }));
    EXPECT_EQ(run.Toggle().text, after);
    EXPECT_EQ(run.Status(), "");
    EXPECT_TRUE(run.Exit());
  }
}

TEST_F(LatchmereDlgTest, CommandLineChoosesTheDrive) {
  EXPECT_EQ(RequestedDriveLetter("F:"), 'F');
  EXPECT_EQ(RequestedDriveLetter("  f "), 'F');
  EXPECT_EQ(RequestedDriveLetter(""), 0) << "no arguments ask for no drive";
  EXPECT_EQ(RequestedDriveLetter("   "), 0);

  MakeDrive('E', "bd", -1);
  MakeDrive('F', "dvd-rw", -1);
  InsertDisc('F', 0x12, true);
  struct Case {
    const char* arguments;
    int selection;
  } cases[] = {{"f:", 1}, {"F", 1}, {"E:", 0}, {"Z:", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    DialogRun run(c.arguments);
    const auto combo = ui::State(run.Window(), IDC_DRIVE_COMBO);
    ASSERT_EQ(combo.items.size(), 2u) << (combo.items.empty() ? "" : combo.items[0]);
    EXPECT_EQ(combo.items[0], "E: OSTREL BD-RE BDR-1200 1.00");
    EXPECT_EQ(combo.curSel, c.selection);
    // The chosen drive's disc decides the button.
    EXPECT_EQ(run.Toggle().enabled, c.selection == 1);
  }

  // Choosing the other drive in the list follows its disc.
  DialogRun run("E:");
  EXPECT_FALSE(run.Toggle().enabled);
  ASSERT_TRUE(ui::SelectItem(run.Window(), IDC_DRIVE_COMBO, 1));
  ui::WaitIdle();
  EXPECT_TRUE(run.Toggle().enabled);
  EXPECT_EQ(run.Toggle().text, kDisable);
}

TEST_F(LatchmereDlgTest, RemovingTheDiscEmptiesTheState) {
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x43, false);
  DialogRun run("E:");
  ASSERT_TRUE(run.Toggle().enabled);
  std::string error;
  ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
  ASSERT_TRUE(ui::TickUntil([&] { return !run.Toggle().enabled; }, 2));
  InsertDisc('E', 0x1B, false);  // DVD+R: nothing to switch
  ui::TickUntil([] { return false; }, 3);
  EXPECT_FALSE(run.Toggle().enabled);
  ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
  ui::TickUntil([] { return false; }, 2);
  InsertDisc('E', 0x12, true);
  ASSERT_TRUE(ui::TickUntil([&] { return run.Toggle().enabled; }));
  EXPECT_EQ(run.Toggle().text, kDisable);
}

// Only TEST UNIT READY's exact "medium not present" (02/3A/00: a slot-loading
// drive has no tray to report) spares the feature queries; a tray drive's
// 02/3A/01 is asked on. Either way the emptied drive offers nothing.
TEST_F(LatchmereDlgTest, NoMediumAnswerSparesTheFeatureQueries) {
  struct Case {
    const char* Model;
    bool FeaturesAsked;
  };
  for (const Case& c : {Case{"dvd-slot", false}, Case{"dvd-rw", true}}) {
    SCOPED_TRACE(c.Model);
    MakeDrive('E', c.Model, -1);
    InsertDisc('E', 0x12, false);
    DialogRun run("E:");
    ASSERT_TRUE(run.Toggle().enabled);
    std::string error;
    ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
    ClearRecordedCommands();
    ASSERT_TRUE(ui::TickUntil([&] { return !run.Toggle().enabled; }, 2));
    EXPECT_FALSE(RecordedCommands(0x00).empty());
    EXPECT_EQ(!RecordedCommands(0x46).empty(), c.FeaturesAsked);
  }
}

TEST_F(LatchmereDlgTest, WithoutWritersNothingIsOffered) {
  MakeDrive('R', "rom", -1);
  DialogRun run("");
  EXPECT_TRUE(ui::State(run.Window(), IDC_DRIVE_COMBO).items.empty());
  EXPECT_FALSE(run.Toggle().enabled);
  EXPECT_TRUE(ui::State(run.Window(), IDC_EXIT).enabled);
  ClearRecordedCommands();
  ui::AdvanceClock(3000);
  ui::WaitIdle();
  EXPECT_TRUE(RecordedCommands().empty()) << "no medium polling without a writer";
  EXPECT_TRUE(run.Exit());
}

// Another program at work on the drive, in another process: its notices
// refresh the dialog, and a toggle pressed while it holds the drive sends
// nothing at all.
TEST_F(LatchmereDlgTest, BusyDriveIsRefused) {
  MakeDrive('E', "bd", -1);
  MakeDrive('F', "bd", -1);
  InsertDisc('E', 0x12, false);
  DialogRun run("E:");
  ASSERT_TRUE(run.Toggle().enabled);

  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  // The peer answers once its notice is in the dialog's mailbox; idle, the
  // dialog has handled it.
  other.Write("take notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  ASSERT_FALSE(run.Toggle().enabled) << "the taken notice refreshed the dialog";
  EXPECT_FALSE(ui::Click(run.Window(), IDC_TOGGLE));
  EXPECT_EQ(run.Status(), "The drive is in use by another program.");  // why the button is off

  other.Write("release notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  ASSERT_TRUE(run.Toggle().enabled) << "the released notice refreshed it again";
  EXPECT_EQ(run.Status(), "");

  // The other program takes the drive without a notice reaching the dialog
  // yet: the press finds the DriveLockMutex and leaves the drive alone.
  other.Write("take\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ClearRecordedCommands();
  ASSERT_TRUE(ui::Click(run.Window(), IDC_TOGGLE));
  ui::WaitIdle();
  EXPECT_FALSE(run.Dialog().ToggleRunning());
  for (const auto& c : RecordedCommands())
    EXPECT_TRUE(c.Cdb[0] != 0x1E && c.Cdb[0] != 0xBF && c.Cdb[0] != 0x1B) << "command 0x" << std::hex << int(c.Cdb[0]);
  EXPECT_FALSE(run.Toggle().enabled);
  EXPECT_FALSE(DiscProtected('E'));
  EXPECT_FALSE(TrayOpen('E'));
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
}

// A program that ends its work posts the released notice before it lets go
// of the drive's volume (the helper still reports the drive busy then), and
// the disc is out meanwhile: the dialog shows the drive as free once it is
// free, though no further notice comes and the drive's readiness does not
// change.
TEST_F(LatchmereDlgTest, DriveInUseIsToldOnlyWhileItIs) {
  MakeDrive('E', "bd", 0);
  InsertDisc('E', 0x12, false);
  DialogRun run("E:");
  ASSERT_TRUE(run.Toggle().enabled);
  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  SetHelperBusy('E', true);
  other.Write("take notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  ASSERT_EQ(run.Status(), "The drive is in use by another program.");
  std::string error;
  ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
  ui::TickUntil([] { return false; }, 2);
  other.Write("release notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(run.Status(), "The drive is in use by another program.") << "the helper still holds it";
  SetHelperBusy('E', false);
  EXPECT_TRUE(ui::TickUntil([&] { return run.Status().empty(); }, 3)) << run.Status();
  EXPECT_FALSE(run.Toggle().enabled) << "no disc";
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
}

// A format in another program holds the drive with TEST UNIT READY blocked
// to others, tells that it let go while its block still stands, and then
// ejects the disc: the drive was never ready to the dialog, but its answer
// changed from "not ready" to "no disc", and the dialog reads it again
// instead of offering a switch for the disc that went.
TEST_F(LatchmereDlgTest, ADiscEjectedWhileTheDriveWasNotReadyIsSeen) {
  MakeDrive('E', "dvd-rw", -1);
  InsertDisc('E', 0x1A, false, "formatted");
  DialogRun run("E:");
  ASSERT_TRUE(run.Toggle().enabled);
  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  mmc::Fault blocked;  // what the holder's command block answers to others
  blocked.Opcode = 0x00;
  blocked.Key = 0x02;
  blocked.Asc = 0x04;
  blocked.Remaining = -1;
  AddFault('E', blocked);
  other.Write("take notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  ui::TickUntil([] { return false; }, 2);
  ASSERT_EQ(run.Status(), "The drive is in use by another program.");
  other.Write("release notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  ASSERT_EQ(run.Status(), "");

  {
    mmc::CDriveSession s('E');
    s.Drive().Faults.clear();
    s.MarkDriveDirty();
  }
  std::string error;
  ASSERT_TRUE(mmc::OpenTray('E', true, &error)) << error;
  ui::TickUntil([] { return false; }, 2);
  EXPECT_FALSE(run.Toggle().enabled) << "the tray is open: no disc to protect";
  EXPECT_EQ(run.Status(), "");
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
}

TEST_F(LatchmereDlgTest, NoticeForAnotherDriveCausesNoRefresh) {
  MakeDrive('E', "bd", -1);
  MakeDrive('F', "bd", -1);
  InsertDisc('E', 0x12, false);
  DialogRun run("E:");
  ASSERT_TRUE(run.Toggle().enabled);

  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"F"});
  ClearRecordedCommands();
  // The peer answers once its notice is in the dialog's mailbox; idle, the
  // dialog has handled it.
  for (const char* notice : {"take notice\n", "release notice\n"}) {
    other.Write(notice);
    ASSERT_EQ(other.ReadLine(), "ok");
    ASSERT_TRUE(ui::WaitIdle());
    EXPECT_TRUE(RecordedCommands().empty()) << "a notice for F: refreshed the dialog: " << notice;
  }
  // A notice for E: refreshes it, so the dialog does take notices.
  ostrel::testing::ChildProcess onE(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  onE.Write("release notice\n");
  ASSERT_EQ(onE.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  // Exactly one refresh: the state read for E: once.
  size_t featureReads = 0;
  for (const auto& c : RecordedCommands()) {
    EXPECT_EQ(c.Letter, 'E');
    if (c.Cdb[0] == 0x46) ++featureReads;
  }
  EXPECT_EQ(featureReads, 1u);
  other.CloseInput();
  onE.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(onE.Wait(), 0);
}

TEST_F(LatchmereDlgTest, SystemMenuOpensAbout) {
  MakeDrive('E', "bd", -1);
  DialogRun run("");
  auto items = ui::MenuItems(::GetSystemMenu(run.Window(), FALSE));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().id, 16u);
  EXPECT_EQ(items.back().text, "About Latchmere(&A)...");
  ASSERT_TRUE(ui::ChooseSystemCommand(run.Window(), 16));
  HWND about = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] { return (about = ui::FindWindowByCaption("About Latchmere")) != nullptr; }));
  ui::WaitIdle();
  EXPECT_FALSE(ui::CanInteract(ui::FindControl(run.Window(), IDC_EXIT))) << "About is modal";
  ASSERT_TRUE(ui::Click(about, IDOK));
  ASSERT_TRUE(ui::WaitFor([&] { return ui::FindWindowByCaption("About Latchmere") == nullptr; }));
  // The dialog is enabled again once About's modal loop has returned on its
  // thread, a little after About's window went.
  ASSERT_TRUE(ui::WaitFor([&] { return ui::CanInteract(ui::FindControl(run.Window(), IDC_EXIT)); }));
  EXPECT_TRUE(run.Exit());
}

}  // namespace
}  // namespace latchmere_test
