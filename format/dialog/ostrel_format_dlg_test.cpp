// The format dialog over the headless backend on the emulated drive: which
// formats and options each disc is offered, the writer list, the drive poll
// and the other programs' notices.
#include "ostrel_format_dlg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drive_lock.h"
#include "format_dialog_test_support.h"
#include "ostrel/testing/child_process.h"

namespace format_dialog_test {
namespace {

class FormatDialogTest : public FormatDialogFixture {
 protected:
  ostrel::VirtualClockScope clock_{false};
};

// A BD-R whose tracks hold `freeBlocks` blocks of room; `pow` formats it for
// pseudo-overwrite.
mmc::DiscState BdRWithRoom(bool pow, uint32_t freeBlocks) {
  mmc::DiscState d;
  std::string error;
  EXPECT_TRUE(mmc::MakeDisc(0x41, pow ? "pow" : "blank", 0, 0, d, &error)) << error;
  mmc::Track& t = d.Tracks.back();
  t.Nwa = t.Start + 2048;
  t.Lra = t.Nwa - 1;
  t.Size = t.Nwa - t.Start + freeBlocks;
  d.Status = mmc::DiscStatus::Incomplete;
  return d;
}

mmc::DiscState WithBackgroundStatus(uint16_t profile, uint8_t status) {
  mmc::DiscState d;
  std::string error;
  EXPECT_TRUE(mmc::MakeDisc(profile, status == 0 ? "blank" : "formatted", 0, 0, d, &error)) << error;
  d.BackgroundStatus = status;
  return d;
}

mmc::DiscState Protected(mmc::DiscState d) {
  d.PersistentWriteProtect = true;
  return d;
}

// profile x disc status x background format status x drive features x free
// blocks: the enable mask, the options the disc sets and the default label,
// at start-up and again after the first poll has refreshed the disc.
TEST_F(FormatDialogTest, EnableMaskTable) {
  struct Row {
    const char* name;
    const char* model;
    std::function<mmc::DiscState()> disc;  // null: no disc
    int formattableBits;
    uint32_t mask;
    bool writeOnce;
    int revision;  // -1: not checked
    const char* labelPrefix;
  } rows[] = {
      {"CD-R blank", "cd-rw", [] { return Disc(0x09); }, -1, 0x9FAD, true, -1, "VAT "},
      {"CD-R with data", "cd-rw", [] { return Disc(0x09, "complete"); }, -1, 0x400, true, -1, ""},
      {"CD-RW, MRW drive", "cd-rw", [] { return Disc(0x0A); }, -1, 0xBFFF, false, -1, "ST "},
      {"CD-RW, drive without MRW", "cd-rw-nomrw", [] { return Disc(0x0A); }, -1, 0xBFBF, false, -1, "ST "},
      {"DVD-RAM", "dvd-rw", [] { return Disc(0x12); }, -1, 0xBFAF, false, -1, "ST "},
      {"DVD-RAM protected", "dvd-rw", [] { return Protected(Disc(0x12)); }, -1, 0x400, false, -1, ""},
      {"DVD-RW", "dvd-rw", [] { return Disc(0x14); }, -1, 0x9FBF, false, -1, "ST "},
      {"DVD+RW never formatted", "dvd-rw", [] { return WithBackgroundStatus(0x1A, 0); }, -1, 0x9FAE, false, -1, "ST "},
      {"DVD+RW format stopped", "dvd-rw", [] { return WithBackgroundStatus(0x1A, 1); }, -1, 0x9FAD, false, -1, "ST "},
      {"DVD+RW format complete", "dvd-rw", [] { return WithBackgroundStatus(0x1A, 3); }, -1, 0x9FAF, false, -1, "ST "},
      {"DVD+R blank", "dvd-rw", [] { return Disc(0x1B); }, -1, 0x9FAD, true, -1, "VAT "},
      {"DVD+R with data", "dvd-rw", [] { return Disc(0x1B, "appendable"); }, -1, 0x400, true, -1, ""},
      {"DVD-R DL, layer-jump drive", "dvd-r-dl", [] { return Disc(0x15); }, -1, 0xDFBD, true, -1, "VAT "},
      {"DVD-R DL, drive without layer jump", "dvd-rw", [] { return Disc(0x15); }, -1, 0x9FBD, true, -1, "VAT "},
      {"DVD-R DL layer jump blank", "dvd-r-dl", [] { return Disc(0x16); }, -1, 0xDFBD, true, -1, "VAT "},
      {"DVD-R DL layer jump complete", "dvd-r-dl", [] { return Disc(0x16, "complete"); }, -1, 0x400, true, -1, ""},
      {"BD-RE", "bd", [] { return Disc(0x43); }, -1, 0xBFAF, false, -1, "ST "},
      {"BD-RE without quick certification", "bd", [] { return Disc(0x43); }, 0x0D, 0xBFAD, false, -1, "ST "},
      {"BD-RE without BD formats", "bd", [] { return Disc(0x43); }, 0x00, 0x400, false, -1, ""},
      {"BD-R SRM blank", "bd", [] { return Disc(0x41); }, -1, 0x1FAD, true, 2, "VAT "},
      {"BD-R blank, no BD formats", "bd", [] { return Disc(0x41); }, -2, 0x400, true, -1, ""},
      {"BD-R SRM 0x8000 free", "bd", [] { return BdRWithRoom(false, 0x8000); }, -1, 0x1FAD, true, 2, "VAT "},
      {"BD-R SRM 0x7FFF free", "bd", [] { return BdRWithRoom(false, 0x7FFF); }, -1, 0x400, true, -1, ""},
      {"BD-R POW 0x18000 free", "bd-pow", [] { return BdRWithRoom(true, 0x18000); }, -1, 0xB7A1, false, 3, "POW "},
      {"BD-R POW 0x17FFF free", "bd-pow", [] { return BdRWithRoom(true, 0x17FFF); }, -1, 0x400, false, 3, ""},
      {"BD-R RRM with data", "bd", [] { return Disc(0x42, "appendable"); }, -1, 0x400, false, -1, ""},
      {"no disc", "bd", nullptr, -1, 0x400, false, -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MakeDrive('E', r.model);
    if (r.disc) Insert('E', r.disc());
    SetDriveVariant({r.formattableBits});

    DialogRun run("E:");
    ASSERT_NE(run.Window(), nullptr);
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(run.Dialog().EnableMask(), r.mask) << std::hex << run.Dialog().EnableMask();
      EXPECT_EQ(run.State(IDC_BEGIN).enabled, (r.mask & 0x200) != 0);
      EXPECT_EQ(run.State(IDC_QUICK).enabled, (r.mask & 0x1) != 0);
      EXPECT_EQ(run.State(IDC_FULL).enabled, (r.mask & 0x2) != 0);
      EXPECT_EQ(run.State(IDC_UDF260).enabled, (r.mask & 0x8000) != 0);
      EXPECT_EQ(run.State(IDC_MRW).visible, (r.mask & 0x40) != 0);
      EXPECT_EQ(run.State(IDC_LAYER_JUMP).visible, (r.mask & 0x4000) != 0);
      EXPECT_TRUE(run.State(IDCANCEL).enabled);
      const FormatOptions o = run.Dialog().CurrentOptions();
      if (r.mask != 0x400) {
        EXPECT_EQ(o.WriteOnce, r.writeOnce);
      }
      if (r.revision >= 0) {
        EXPECT_EQ(o.RevisionIndex, r.revision);
      }
      const std::string label = run.State(IDC_LABEL).text;
      if (*r.labelPrefix == '\0')
        EXPECT_EQ(label, "");
      else
        EXPECT_EQ(label.rfind(r.labelPrefix, 0), 0u) << label;
      // Only the options the mask offers can be on.
      if ((r.mask & 0x2) == 0) {
        EXPECT_EQ(run.State(IDC_FULL).check, 0);
      }
    };
    check("start-up");
    ui::AdvanceClock(1000);
    ui::WaitIdle();
    check("first poll");
    EXPECT_TRUE(run.Close());
  }
}

// A rewritable disc after a write-once disc in the same dialog is offered a
// rewritable volume, not a virtual allocation table.
TEST_F(FormatDialogTest, RewritableDiscAfterWriteOnceDiscIsNotWriteOnce) {
  struct Case {
    const char* model;
    uint16_t writeOnce, rewritable;
  } cases[] = {{"cd-rw", 0x09, 0x0A}, {"bd", 0x41, 0x43}, {"dvd-rw", 0x1B, 0x1A}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    MakeDrive('E', c.model);
    Insert('E', c.writeOnce);
    DialogRun run("E:");
    ASSERT_TRUE(run.Dialog().CurrentOptions().WriteOnce);
    std::string error;
    ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
    ASSERT_TRUE(ui::TickUntil([&] { return run.Dialog().Profile() == 0; }));
    Insert('E', c.rewritable);
    ASSERT_TRUE(ui::TickUntil([&] { return run.Dialog().Profile() == c.rewritable; }));
    EXPECT_FALSE(run.Dialog().CurrentOptions().WriteOnce);
    EXPECT_FALSE(run.Dialog().CurrentOptions().PseudoOverwrite);
    EXPECT_EQ(run.State(IDC_LABEL).text.rfind("ST ", 0), 0u) << run.State(IDC_LABEL).text;
  }
}

// The small-disc flag picks the progress estimate of a run.
TEST_F(FormatDialogTest, SmallDiscFlag) {
  struct Case {
    const char* model;
    uint16_t profile;
    uint32_t capacity;
    bool small;
  } cases[] = {{"cd-rw", 0x0A, 20000, true}, {"cd-rw", 0x0A, 0, false}, {"dvd-rw", 0x12, 0, false},
               {"bd", 0x43, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.profile << " " << std::dec << c.capacity);
    MakeDrive('E', c.model);
    Insert('E', c.profile, "blank", c.capacity);
    DialogRun run("E:");
    EXPECT_EQ(run.Dialog().SmallDisc(), c.small);
  }
}

TEST_F(FormatDialogTest, RevisionChoiceShowsFullMirror) {
  MakeDrive('E', "dvd-rw");
  Insert('E', 0x12);
  DialogRun run("E:");
  EXPECT_FALSE(run.State(IDC_MRW).visible);
  EXPECT_FALSE(run.State(IDC_FULL_MIRROR).visible);
  ASSERT_TRUE(ui::Click(run.Window(), IDC_UDF250));
  ui::WaitIdle();
  EXPECT_TRUE(run.State(IDC_FULL_MIRROR).visible) << "UDF 2.50 offers the metadata mirror";
  EXPECT_EQ(run.State(IDC_FULL_MIRROR).rect.top, run.State(IDC_MRW).rect.top) << "in the place of the MRW check";
  ASSERT_TRUE(ui::Click(run.Window(), IDC_UDF200));
  ui::WaitIdle();
  EXPECT_FALSE(run.State(IDC_FULL_MIRROR).visible);
}

TEST_F(FormatDialogTest, DefaultLabelFollowsTheKindOfVolume) {
  SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 3;
  t.wDay = 7;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 1;
  EXPECT_EQ(DefaultLabel(true, false, t), "VAT 307-090501");
  EXPECT_EQ(DefaultLabel(false, true, t), "POW 307-090501");
  EXPECT_EQ(DefaultLabel(false, false, t), "ST 307-090501");
}

TEST_F(FormatDialogTest, CommandLinePreselectsTheWriter) {
  EXPECT_EQ(RequestedDriveLetter("e:"), 'E');
  EXPECT_EQ(RequestedDriveLetter("  f "), 'F');
  EXPECT_EQ(RequestedDriveLetter(""), 0) << "no arguments ask for no drive";

  MakeDrive('E', "bd");
  MakeDrive('F', "dvd-rw");
  MakeDrive('R', "rom");
  Insert('F', 0x12);
  struct Case {
    const char* arguments;
    int selection;
  } cases[] = {{"e:", 0}, {"F:", 1}, {"f", 1}, {"z", 0}, {"r:", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    DialogRun run(c.arguments);
    const auto list = run.State(IDC_WRITER_LIST);
    ASSERT_EQ(list.items.size(), 2u) << "only writers are listed";
    EXPECT_EQ(list.items[0], "E: OSTREL BD-RE BDR-1200 1.00");
    EXPECT_EQ(list.items[1], "F: OSTREL DVD+-RW DRW-1680 1.00");
    EXPECT_EQ(list.curSel, c.selection);
    // The chosen writer's disc decides what is offered.
    EXPECT_EQ(run.State(IDC_BEGIN).enabled, c.selection == 1);
  }

  // Choosing the other writer follows its disc.
  DialogRun run("E:");
  EXPECT_FALSE(run.State(IDC_BEGIN).enabled);
  ASSERT_TRUE(ui::SelectItem(run.Window(), IDC_WRITER_LIST, 1));
  ui::WaitIdle();
  EXPECT_TRUE(run.State(IDC_BEGIN).enabled);
  EXPECT_EQ(run.Dialog().Profile(), 0x12);
}

TEST_F(FormatDialogTest, WithoutWritersOnlyCloseAndNoPolling) {
  MakeDrive('R', "rom");
  DialogRun run("");
  EXPECT_TRUE(run.State(IDC_WRITER_LIST).items.empty());
  EXPECT_EQ(run.Dialog().EnableMask(), 0x400u);
  ClearRecordedCommands();
  ui::AdvanceClock(3000);
  ui::WaitIdle();
  EXPECT_TRUE(RecordedCommands().empty()) << "no timer runs without a writer";
  EXPECT_TRUE(run.Close());
}

TEST_F(FormatDialogTest, PollFollowsTheDiscAndSignalsEveryEighthTick) {
  MakeDrive('E', "dvd-rw");
  DialogRun run("E:");
  EXPECT_EQ(run.Dialog().EnableMask(), 0x400u);
  Insert('E', 0x12);
  ASSERT_TRUE(ui::TickUntil([&] { return run.State(IDC_BEGIN).enabled; }));
  std::string error;
  ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
  ASSERT_TRUE(ui::TickUntil([&] { return !run.State(IDC_BEGIN).enabled; }));

  const auto signals = [] {
    mmc::CDriveSession s('E');
    return s.Drive().Signals;
  };
  const uint32_t before = signals();
  ui::AdvanceClock(16000);
  ui::WaitIdle();
  EXPECT_EQ(signals() - before, 2u);
}

// Another program at work on the drive, in another process: while it holds
// the drive only Close is offered; its notices refresh the dialog; a notice
// about another drive does not.
TEST_F(FormatDialogTest, OtherProgramsNotices) {
  MakeDrive('E', "dvd-rw");
  MakeDrive('F', "dvd-rw");
  Insert('E', 0x12);
  DialogRun run("E:");
  ASSERT_TRUE(run.State(IDC_BEGIN).enabled);

  ostrel::testing::ChildProcess onE(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  onE.Write("take notice\n");
  ASSERT_EQ(onE.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitFor([&] { return !run.State(IDC_BEGIN).enabled; })) << "the taken notice refreshed the dialog";
  EXPECT_EQ(run.Dialog().EnableMask(), 0x400u);
  // One line in the window says why everything is off.
  EXPECT_EQ(run.State(IDC_INFORMATION).text, "The drive is in use by another program.");
  onE.Write("release notice\n");
  ASSERT_EQ(onE.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitFor([&] { return run.State(IDC_BEGIN).enabled; })) << "the released notice refreshed it";
  EXPECT_EQ(run.State(IDC_INFORMATION).text, "");

  // Notices about F: leave the dialog alone; one about E: afterwards shows
  // that they have all arrived.
  ostrel::testing::ChildProcess onF(ostrel::testing::TestProgram("drive_lock_peer"), {"F"});
  ui::WaitIdle();
  ClearRecordedCommands();
  onF.Write("take notice\n");
  ASSERT_EQ(onF.ReadLine(), "ok");
  onF.Write("release notice\n");
  ASSERT_EQ(onF.ReadLine(), "ok");
  onE.Write("release notice\n");
  ASSERT_EQ(onE.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitFor([] { return !RecordedCommands(0x51).empty(); }));
  ui::WaitIdle();
  EXPECT_EQ(RecordedCommands(0x51).size(), 1u) << "one refresh: the one for E:";
  for (const auto& c : RecordedCommands()) EXPECT_EQ(c.Letter, 'E');

  onE.CloseInput();
  onF.CloseInput();
  EXPECT_EQ(onE.Wait(), 0);
  EXPECT_EQ(onF.Wait(), 0);
}

// A program that ends its work posts the released notice before it lets go
// of the drive's volume (the helper still reports the drive busy then), and
// the disc is out meanwhile: the dialog shows the drive as free once it is
// free, though no further notice comes and the drive's readiness does not
// change.
TEST_F(FormatDialogTest, DriveInUseIsToldOnlyWhileItIs) {
  MakeDrive('E', "dvd-rw", 0);
  Insert('E', 0x12);
  DialogRun run("E:");
  ASSERT_TRUE(run.State(IDC_BEGIN).enabled);
  ostrel::testing::ChildProcess other(ostrel::testing::TestProgram("drive_lock_peer"), {"E"});
  SetHelperBusy('E', true);
  other.Write("take notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitFor([&] { return !run.State(IDC_BEGIN).enabled; }));
  std::string error;
  ASSERT_TRUE(mmc::RemoveDisc('E', &error)) << error;
  ui::TickUntil([] { return false; }, 2);
  other.Write("release notice\n");
  ASSERT_EQ(other.ReadLine(), "ok");
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(run.State(IDC_INFORMATION).text, "The drive is in use by another program.") << "the helper still holds it";
  SetHelperBusy('E', false);
  EXPECT_TRUE(ui::TickUntil([&] { return run.State(IDC_INFORMATION).text.empty(); }, 3))
      << run.State(IDC_INFORMATION).text;
  EXPECT_FALSE(run.State(IDC_BEGIN).enabled) << "no disc";
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace format_dialog_test
