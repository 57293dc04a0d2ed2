// The drive property page: what it shows for each drive model, the disc row
// and buttons, the busy broadcast for its own drive only, its one-second
// poll of its own drive, its buttons, and its release.
#include "drive/drive_lock.h"
#include "drive_lock.h"
#include "drive_page.h"
#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"
#include "provane_fixture.h"

namespace provane_test {
namespace {

// Each test makes drives with the fixture, opens the real page through CDiscShellExt::AddPages,
// and reads its controls back by ID.
class DrivePageTest : public ProvaneFixture {
 protected:
  // The page `ext` adds, shown on an interface thread of its own until closed.
  struct OpenPage {
    // Set by the interface thread once the sheet exists and polled by the test thread, hence
    // atomic.
    std::atomic<HWND> Window{nullptr};
    std::unique_ptr<ui::UiThread> Thread;
  };
  // Add callback that stores the handle where `parameter` points and accepts the page.
  static BOOL Accept(HPROPSHEETPAGE page, LPARAM parameter) {
    *reinterpret_cast<HPROPSHEETPAGE*>(parameter) = page;
    return TRUE;
  }
  // Returning FALSE makes AddDrivePage destroy the page it made.
  static BOOL Refuse(HPROPSHEETPAGE, LPARAM) { return FALSE; }

  // When no page was added, the returned OpenPage has a null Window and no thread; callers check
  // Window before use.
  std::unique_ptr<OpenPage> Open(const std::string& drive) {
    CDiscShellExt* ext = NewExtension({drive + "\\"});
    HPROPSHEETPAGE page = nullptr;
    EXPECT_EQ(ext->AddPages(&Accept, reinterpret_cast<LPARAM>(&page)), S_OK);
    ext->Release();  // the page keeps the object alive
    auto open = std::make_unique<OpenPage>();
    if (!page) return open;
    OpenPage* raw = open.get();
    // The lambda captures the raw pointer, so the window handle lands in the OpenPage the caller
    // keeps.
    open->Thread = std::make_unique<ui::UiThread>([page, raw] { ostrel::com::RunPropertyPage(page, nullptr, &raw->Window); });
    // Waits first for the window and then for idle, so the checks see what the page showed on
    // opening.
    EXPECT_TRUE(ui::WaitFor([&] { return open->Window.load() != nullptr; }));
    EXPECT_TRUE(ui::WaitIdle());
    return open;
  }
  // OK sends PSN_APPLY before the sheet closes, and the join ends the interface thread.
  static void Close(OpenPage& page) {
    ASSERT_TRUE(ui::Click(page.Window, ostrel::com::kPropertySheetOk));
    ASSERT_TRUE(page.Thread->Join());
  }
  static std::string Text(HWND page, int id) { return ui::State(page, id).text; }
  static bool Shown(HWND page, int id) { return ui::State(page, id).visible; }
  // Always in the order Format, Erase, Write protect.
  static std::vector<bool> Buttons(HWND page) {
    return {ui::State(page, provane::kPageFormat).enabled, ui::State(page, provane::kPageErase).enabled,
            ui::State(page, provane::kPageProtect).enabled};
  }
};

// Profile 0 means no disc is inserted. State is handed to InsertDisc as given.
struct ModelCase {
  const char* Model;
  uint16_t Profile;
  const char* State;
  const char* Name;
  const char* Reads;
  const char* Writes;
  bool Mrw, LayerJump, Pow;
  const char* DiscType;
  std::vector<bool> Buttons;  // Format, Erase, Write protect
};

// Expected texts follow MediaNames, so every name ends in a blank. Writes never lists CD-ROM or
// DVD-ROM, because RefreshDrivePage masks them out.
TEST_F(DrivePageTest, ShowsWhatEachDriveModelReadsAndWrites) {
  const char* dvdReads =
      "CD-ROM DVD-ROM CD-R CD-RW DVD-RAM DVD-R DVD-R DL DVD-RW DVD+R DVD+R DL DVD+RW DVD+RW DL ";
  const char* dvdWrites = "CD-R CD-RW DVD-RAM DVD-R DVD-R DL DVD-RW DVD+R DVD+R DL DVD+RW DVD+RW DL ";
  // A blank CD-R gets Format only, a ROM disc gets no button, and with no disc the type reads "No
  // disc" and every button is off.
  const ModelCase cases[] = {
      {"cd-rw", 0x0A, "formatted", "OSTREL CD-RW CRW-4832 1.00", "CD-ROM CD-R CD-RW ", "CD-R CD-RW ", true, false,
       false, "CD-RW", {true, true, false}},
      {"cd-rw-nomrw", 0x09, "blank", "OSTREL CD-RW CRW-2410 1.00", "CD-ROM CD-R CD-RW ", "CD-R CD-RW ", false, false,
       false, "CD-R", {true, false, false}},
      {"dvd-rw", 0x1A, "blank", "OSTREL DVD+-RW DRW-1680 1.00", dvdReads, dvdWrites, true, false, false, "DVD+RW",
       {true, true, true}},
      {"dvd-r-dl", 0x16, "blank", "OSTREL DVD-R DL DRW2080 1.00", dvdReads, dvdWrites, true, true, false,
       "DVD-R DL", {true, false, false}},
      {"bd", 0x43, "formatted", "OSTREL BD-RE BDR-1200 1.00",
       "CD-ROM DVD-ROM CD-R CD-RW DVD-RAM DVD-R DVD-R DL DVD-RW DVD+R DVD+R DL DVD+RW DVD+RW DL BD-ROM BD-R BD-RE ",
       "CD-R CD-RW DVD-RAM DVD-R DVD-R DL DVD-RW DVD+R DVD+R DL DVD+RW DVD+RW DL BD-R BD-RE ", true, true, false,
       "BD-RE", {true, true, true}},
      {"bd-pow", 0x41, "blank", "OSTREL BD-RE BDR-2400 1.00",
       "CD-ROM DVD-ROM CD-R CD-RW DVD-RAM DVD-R DVD-R DL DVD-RW DVD+R DVD+R DL DVD+RW DVD+RW DL BD-ROM BD-R BD-RE ",
       "CD-R CD-RW DVD-RAM DVD-R DVD-R DL DVD-RW DVD+R DVD+R DL DVD+RW DVD+RW DL BD-R BD-RE ", true, true, true,
       "BD-R", {true, false, true}},
      {"rom", 0x10, "complete", "OSTREL BD-ROM BDC-100 1.00", "CD-ROM DVD-ROM CD-R CD-RW DVD-R BD-ROM ", "", false,
       false, false, "DVD-ROM", {false, false, false}},
      {"dvd-rw", 0, "", "OSTREL DVD+-RW DRW-1680 1.00", dvdReads, dvdWrites, true, false, false, "No disc",
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Model) + " " + c.DiscType);
    MakeDrive('E', c.Model);
    // Cases with Profile 0 leave drive E empty.
    if (c.Profile) InsertDisc('E', c.Profile, c.State);
    auto page = Open("E:");
    ASSERT_NE(page->Window.load(), nullptr);
    const HWND w = page->Window;
    EXPECT_EQ(Text(w, provane::kPageDriveName), c.Name);
    EXPECT_EQ(Text(w, provane::kPageReads), c.Reads);
    EXPECT_EQ(Text(w, provane::kPageWrites), c.Writes);
    EXPECT_EQ(Shown(w, provane::kPageMrwName), c.Mrw);
    EXPECT_EQ(Shown(w, provane::kPageMrwValue), c.Mrw);
    // The value text is checked only when its line is shown.
    if (c.Mrw) {
      EXPECT_EQ(Text(w, provane::kPageMrwValue), "Yes");
    }
    // For layer jump and pseudo-overwrite only the value control's visibility is checked.
    EXPECT_EQ(Shown(w, provane::kPageLayerJumpValue), c.LayerJump);
    EXPECT_EQ(Shown(w, provane::kPagePowValue), c.Pow);
    EXPECT_EQ(Text(w, provane::kPageDiscType), c.DiscType);
    EXPECT_EQ(Buttons(w), c.Buttons);
    Close(*page);
  }
}

// Change edits the disc after insertion; DriveChange edits the drive itself.
struct RowCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  const char* State;
  std::function<void(mmc::DiscState&)> Change;
  std::function<void(mmc::DriveState&)> DriveChange;
  const char* DiscType;
  std::vector<bool> Buttons;
};

TEST_F(DrivePageTest, DiscRowAndButtonsFollowTheDisc) {
  const auto none = [](mmc::DiscState&) {};
  const auto plain = [](mmc::DriveState&) {};
  const auto pwp = [](mmc::DiscState& d) { d.PersistentWriteProtect = true; };
  // Returns a disc change that sets the last track's free blocks to `n`.
  const auto freeBlocks = [](uint32_t n) { return [n](mmc::DiscState& d) { SetLastTrackFree(d, n); }; };
  // The two BD-R rows differ only in free blocks: 0x7FFF leaves Format off and 0x8000 turns it on,
  // through shell_rules::BdRFormatable. The write-protected DVD-RAM keeps its write-protect
  // button.
  const RowCase cases[] = {
      {"CD-R closed", "cd-rw", 0x09, "complete", none, plain, "CD-R", {false, false, false}},
      {"DVD-R DL written", "dvd-r-dl", 0x15, "appendable", none, plain, "DVD-R DL", {false, false, false}},
      {"DVD-RAM", "dvd-rw", 0x12, "formatted", none, plain, "DVD-RAM", {true, true, true}},
      {"DVD-RAM write protected", "dvd-rw", 0x12, "formatted", pwp, plain, "DVD-RAM", {false, false, true}},
      // Software write protection stops the page's format and erase of a
      // DVD-RW, though the context menu offers both.
      {"DVD-RW, software write protection", "dvd-rw", 0x13, "formatted", none,
       [](mmc::DriveState& d) { d.Swpp = true; }, "DVD-RW", {false, false, true}},
      {"BD-R, 0x7FFF free", "bd", 0x41, "appendable", freeBlocks(0x7FFF), plain, "BD-R", {false, false, true}},
      {"BD-R, 0x8000 free", "bd", 0x41, "appendable", freeBlocks(0x8000), plain, "BD-R", {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDrive('E', c.Model);
    InsertDisc('E', c.Profile, c.State, c.Change);
    // Applied after InsertDisc, so the disc is already in when the drive state changes.
    ChangeDrive('E', c.DriveChange);
    auto page = Open("E:");
    ASSERT_NE(page->Window.load(), nullptr);
    EXPECT_EQ(Text(page->Window, provane::kPageDiscType), c.DiscType);
    EXPECT_EQ(Buttons(page->Window), c.Buttons);
    Close(*page);
  }
}

TEST_F(DrivePageTest, BusyNoticeForItsOwnDriveOnly) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', 0x1A);
  MakeDrive('F', "dvd-rw");
  auto page = Open("E:");
  const HWND w = page->Window;
  ASSERT_EQ(Buttons(w), (std::vector<bool>{true, true, true}));
  // Another program takes F: nothing changes on E's page.
  ostrel::testing::ChildProcess onF(ostrel::testing::TestProgram("drive_lock_peer"), {"F"});
  onF.Write("take notice\n");
  ASSERT_EQ(onF.ReadLine(), "ok");
  // A record that is not a whole drive notice is not read past its size.
  uint32_t shortRecord = 4;
  // This record claims only 4 bytes, its size field alone. The page must read no further and keep
  // its buttons.
  BroadcastSystemMessageA(BSF_POSTMESSAGE, nullptr, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&shortRecord));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(Buttons(w), (std::vector<bool>{true, true, true}));
  // Another program takes E: the buttons go off at once, and no command is sent.
  ostrel::testing::ChildProcess onE(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  onE.Write("take notice\n");
  ASSERT_EQ(onE.ReadLine(), "ok");
  // The notice for E: reaches RefreshDrivePage with taken set. That takes its busy path, which
  // clears the buttons and sets the label without sending a command.
  EXPECT_TRUE(ui::WaitFor([&] { return Buttons(w) == std::vector<bool>{false, false, false}; }));
  EXPECT_EQ(Text(w, provane::kPageLabel), "The drive is in use by another program.");  // why they are off
  // While it is held, the page's poll sends nothing either.
  rec::ClearRecordedCommands();
  ui::WaitFor([] { return false; }, 1500);
  EXPECT_EQ(CommandsTo('E'), 0u);
  // Releasing sends a notice with taken false, and the refresh turns the buttons back on.
  onE.Write("release notice\n");
  ASSERT_EQ(onE.ReadLine(), "ok");
  EXPECT_TRUE(ui::WaitFor([&] { return Buttons(w) == std::vector<bool>{true, true, true}; }));
  Close(*page);
}

TEST_F(DrivePageTest, EachPagePollsItsOwnDrive) {
  // Virtual time: the page timers fire only when the test advances the clock.
  ostrel::VirtualClockScope clock(true);
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', 0x1A);
  MakeDrive('F', "cd-rw");
  InsertDisc('F', 0x0A, "formatted");
  auto e = Open("E:");
  auto f = Open("F:");
  // One poll period, so each page polls its own drive once.
  ui::AdvanceClock(1000);
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(Text(e->Window, provane::kPageDiscType), "DVD+RW");
  EXPECT_EQ(Text(f->Window, provane::kPageDiscType), "CD-RW");
  // The disc leaves F: only F's page notices, within about a second.
  ASSERT_TRUE(mmc::RemoveDisc('F', nullptr));
  rec::ClearRecordedCommands();
  ui::AdvanceClock(1000);
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(Text(f->Window, provane::kPageDiscType), "No disc");
  EXPECT_EQ(Buttons(f->Window), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Text(e->Window, provane::kPageDiscType), "DVD+RW");
  EXPECT_EQ(Buttons(e->Window), (std::vector<bool>{true, true, true}));
  size_t pollsE = 0, pollsF = 0;
  // Counts opcode 0x00, the TEST UNIT READY each poll sends, per drive letter.
  for (const auto& c : rec::RecordedCommands(0x00)) (c.Letter == 'E' ? pollsE : pollsF) += 1;
  EXPECT_GE(pollsE, 1u);
  EXPECT_GE(pollsF, 1u);
  // Back in F: its page shows it again once the drive is ready.
  InsertDisc('F', 0x0A, "formatted");
  // Advances up to 30 poll periods, stopping as soon as F's page shows the disc again.
  for (int second = 0; second < 30 && Text(f->Window, provane::kPageDiscType) != "CD-RW"; ++second) {
    ui::AdvanceClock(1000);
    ASSERT_TRUE(ui::WaitIdle());
  }
  EXPECT_EQ(Text(f->Window, provane::kPageDiscType), "CD-RW");
  Close(*e);
  Close(*f);
}

TEST_F(DrivePageTest, ButtonsStartTheProgramsAndOkTellsTheShell) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', 0x1A);
  auto page = Open("E:");
  ASSERT_TRUE(ui::Click(page->Window, provane::kPageFormat));
  ASSERT_TRUE(ui::Click(page->Window, provane::kPageProtect));
  // Closing with OK must add exactly one change notice, the SHCNE_ASSOCCHANGED sent on PSN_APPLY.
  const auto before = ostrel::com::ChangeNotices().size();
  Close(*page);
  const auto notices = ostrel::com::ChangeNotices();
  ASSERT_EQ(notices.size(), before + 1);
  EXPECT_EQ(notices.back().Event, SHCNE_ASSOCCHANGED);
  std::vector<std::string> lines;
  for (const auto& s : StartedPrograms(2)) lines.push_back(s.Program + " " + s.Arguments);
  std::sort(lines.begin(), lines.end());
  // Sorted first, so the order in which the programs started does not matter. Each line is the
  // install folder and program, then the drive text "E:".
  EXPECT_EQ(lines, (std::vector<std::string>{folder_ + "Latchmere E:", folder_ + "OstrelFormat E:"}));
}

TEST_F(DrivePageTest, PageReleasesItsObjectOnce) {
  MakeDrive('E', "dvd-rw");
  // Refused by the sheet: the page is destroyed and the object released by
  // the page's own release alone (the fixture checks the module can unload).
  CDiscShellExt* ext = NewExtension({"E:\\"});
  // The refused page is destroyed, and its release callback drops the page's reference. Release
  // then returning 0 shows that no second release happened.
  EXPECT_EQ(ext->AddPages(&Refuse, 0), S_OK);
  EXPECT_EQ(ext->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  // Accepted and shown: the module stays in use until the page closes.
  auto page = Open("E:");
  // The shown page counts against the module through its pcRefParent cell until it closes.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  Close(*page);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  // Selections that get no page.
  for (const std::vector<std::string>& files : {std::vector<std::string>{}, {"E:\\", "F:\\"}, {"C:\\"}}) {
    CDiscShellExt* other = NewExtension(files);
    HPROPSHEETPAGE made = nullptr;
    EXPECT_EQ(other->AddPages(&Accept, reinterpret_cast<LPARAM>(&made)), S_OK);
    EXPECT_EQ(made, nullptr);
    other->Release();
  }
}

}  // namespace
}  // namespace provane_test
