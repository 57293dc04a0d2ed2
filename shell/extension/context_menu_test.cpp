// The context menu: which items each disc gets, in order, with their
// captions and the programs they start; the menu flags, the selection, the
// room the shell gives, busy drives, and the command strings.
#include <functional>

#include "drive_lock.h"
#include "provane_fixture.h"

namespace provane_test {
namespace {

using ContextMenuTest = ProvaneFixture;

// The captions the menu shows, "-" for a separator.
std::vector<std::string> Captions(HMENU menu) {
  std::vector<std::string> out;
  for (const auto& item : ui::MenuItems(menu)) out.push_back(item.separator ? "-" : item.text);
  return out;
}

// Pairs the HRESULT, whose code part is the number of commands added, with the captions the menu
// holds afterwards.
struct MenuResult {
  HRESULT Result;
  std::vector<std::string> Items;
};

// The menu already holds "Open" and the extension inserts at index 1, so its items must follow it.
// The defaults give ids 100 to 200.
MenuResult ShowMenu(CDiscShellExt* ext, UINT flags = CMF_NORMAL, UINT first = 100, UINT last = 200) {
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, 1, "Open");
  MenuResult r{ext->QueryContextMenu(menu, 1, first, last, flags), {}};
  r.Items = Captions(menu);
  DestroyMenu(menu);
  return r;
}

struct MenuCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;  // 0: no disc
  const char* State;
  std::function<void(mmc::DiscState&)> Change;
  std::vector<std::string> Items;  // between the separators; empty: no menu at all
};

// Puts the next writable address 300 blocks past the last track's start and the last recorded
// address just before it, then marks the disc incomplete. This written but unclosed CD-R expects
// Finalize alone.
void WrittenInOpenSession(mmc::DiscState& d) {
  mmc::Track* last = d.LastTrack();
  last->Nwa = last->Start + 300;
  last->Lra = last->Nwa - 1;
  d.Status = mmc::DiscStatus::Incomplete;
}

TEST_F(ContextMenuTest, ItemsFollowProfileDiscStatusAndFeatures) {
  const auto none = [](mmc::DiscState&) {};
  const auto freeBlocks = [](uint32_t n) { return [n](mmc::DiscState& d) { SetLastTrackFree(d, n); }; };
  const auto pwp = [](mmc::DiscState& d) { d.PersistentWriteProtect = true; };
  // Background status 2 with a done time of INT64_MAX / 2: the DVD+RW row using this expects
  // Finalize beside Format, Erase and Write Protect.
  const auto backgroundRunning = [](mmc::DiscState& d) {
    d.BackgroundStatus = 2;
    d.BackgroundDoneMs = INT64_MAX / 2;
  };
  const std::string F = "Format Disc", E = "Erase Disc", Fin = "Finalize Disc", On = "Enable Write Protect",
                    Off = "Disable Write Protect";
  // The BD-R rows pin the threshold edges. Plain BD-R gets Format at 0x8000 free blocks but not at
  // 0x7FFF, and pseudo-overwrite at 0x18000 but not at 0x17FFF. A protected DVD-RAM offers only
  // Disable, while a protected restricted-overwrite DVD-RW keeps Format and Erase.
  const MenuCase cases[] = {
      {"blank CD-R", "cd-rw", 0x09, "blank", none, {F}},
      {"CD-R written in an open session", "cd-rw", 0x09, "blank", WrittenInOpenSession, {Fin}},
      {"CD-R closed", "cd-rw", 0x09, "complete", none, {}},
      {"CD-RW", "cd-rw", 0x0A, "formatted", none, {F, E}},
      {"blank DVD-R DL", "dvd-r-dl", 0x15, "blank", none, {F}},
      {"DVD-RAM", "dvd-rw", 0x12, "formatted", none, {F, E, On}},
      {"DVD-RAM write protected", "dvd-rw", 0x12, "formatted", pwp, {Off}},
      {"DVD-RW restricted overwrite", "dvd-rw", 0x13, "formatted", none, {F, E, On}},
      {"DVD-RW restricted overwrite, protected", "dvd-rw", 0x13, "formatted", pwp, {F, E, Off}},
      {"blank DVD+RW", "dvd-rw", 0x1A, "blank", none, {F, E, On}},
      {"DVD+RW while its background format runs", "dvd-rw", 0x1A, "formatted", backgroundRunning, {F, E, Fin, On}},
      {"blank BD-R", "bd", 0x41, "blank", none, {F, On}},
      {"BD-R, 0x7FFF blocks free", "bd", 0x41, "appendable", freeBlocks(0x7FFF), {On}},
      {"BD-R, 0x8000 blocks free", "bd", 0x41, "appendable", freeBlocks(0x8000), {F, On}},
      {"BD-R pseudo-overwrite, 0x17FFF free", "bd-pow", 0x41, "pow", freeBlocks(0x17FFF), {On}},
      {"BD-R pseudo-overwrite, 0x18000 free", "bd-pow", 0x41, "pow", freeBlocks(0x18000), {F, On}},
      {"BD-RE", "bd", 0x43, "formatted", none, {F, E, On}},
      {"DVD-ROM", "dvd-rw", 0x10, "complete", none, {}},
      {"no disc", "dvd-rw", 0, "", none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDrive('E', c.Model);
    if (c.Profile) InsertDisc('E', c.Profile, c.State, c.Change);
    CDiscShellExt* ext = NewExtension({"E:\\"});
    const MenuResult r = ShowMenu(ext);
    std::vector<std::string> expected = {"Open"};
    // Empty Items means no separators either: the menu stays as ShowMenu built it, holding only
    // Open.
    if (!c.Items.empty()) {
      expected.insert(expected.begin() + 1, "-");
      expected.insert(expected.end(), c.Items.begin(), c.Items.end());
      expected.push_back("-");
    }
    EXPECT_EQ(r.Items, expected);
    // The HRESULT code counts only the commands, not the two separators.
    EXPECT_EQ(r.Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, c.Items.size()));
    ext->Release();
  }
}

TEST_F(ContextMenuTest, CommandsStartTheirProgramsFromTheInstallFolderForTheDrive) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', 0x1A, "formatted", [](mmc::DiscState& d) {
    d.BackgroundStatus = 2;
    d.BackgroundDoneMs = INT64_MAX / 2;
  });
  CDiscShellExt* ext = NewExtension({"e:\\"});
  ASSERT_EQ(ShowMenu(ext).Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 4));
  // Format, Erase, Finalize, Write protect at offsets 0 to 3.
  for (UINT offset : {0u, 2u, 3u}) {
    CMINVOKECOMMANDINFO info{sizeof info, 0, nullptr, MAKEINTRESOURCEA(offset), nullptr, nullptr, SW_SHOWNORMAL, 0, nullptr};
    EXPECT_EQ(ext->InvokeCommand(&info), S_OK) << offset;
  }
  const std::vector<Started> started = StartedPrograms(3);
  ASSERT_EQ(started.size(), 3u);
  // The shell's order is kept only per command; compare as a set.
  std::vector<std::string> lines;
  for (const auto& s : started) lines.push_back(s.Program + " " + s.Arguments + " in " + s.Folder);
  std::sort(lines.begin(), lines.end());
  // Each program is started from the install folder with the drive as uppercase "E:", though the
  // selection was "e:\\". Finalize starts Close with -s, Write Protect starts Latchmere, and
  // Format starts OstrelFormat.
  EXPECT_EQ(lines, (std::vector<std::string>{folder_ + "Close E: -s in " + folder_,
                                             folder_ + "Latchmere E: in " + folder_,
                                             folder_ + "OstrelFormat E: in " + folder_}));
  // A verb given as text is refused; an offset without a command starts nothing.
  CMINVOKECOMMANDINFO text{sizeof text, 0, nullptr, "Ostrel Format Disc", nullptr, nullptr, SW_SHOWNORMAL, 0, nullptr};
  EXPECT_EQ(ext->InvokeCommand(&text), E_INVALIDARG);
  CMINVOKECOMMANDINFO beyond{sizeof beyond, 0, nullptr, MAKEINTRESOURCEA(7), nullptr, nullptr, SW_SHOWNORMAL, 0, nullptr};
  // Offset 7 has no command, so nothing is started and S_FALSE comes back.
  EXPECT_EQ(ext->InvokeCommand(&beyond), S_FALSE);
  ext->Release();
}

TEST_F(ContextMenuTest, OnlyTheNormalVerbsAndExplorerMenusGetItems) {
  MakeDrive('E', "cd-rw");
  InsertDisc('E', 0x0A, "formatted");
  struct FlagCase {
    UINT Flags;
    size_t Items;
  };
  // CMF_DEFAULTONLY alone and CMF_NOVERBS get nothing, but DEFAULTONLY with EXPLORE gets both
  // items. CMF_CANRENAME lies outside the low four bits that QueryContextMenu tests, so it still
  // gets items.
  const FlagCase cases[] = {{CMF_NORMAL, 2}, {CMF_DEFAULTONLY, 0}, {CMF_VERBSONLY, 2}, {CMF_EXPLORE, 2},
                            {CMF_DEFAULTONLY | CMF_EXPLORE, 2}, {CMF_NOVERBS, 0}, {CMF_CANRENAME, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Flags);
    CDiscShellExt* ext = NewExtension({"E:\\"});
    EXPECT_EQ(ShowMenu(ext, c.Flags).Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, c.Items));
    ext->Release();
  }
}

TEST_F(ContextMenuTest, SelectionMustBeOneOpticalDrive) {
  MakeDrive('E', "cd-rw");
  InsertDisc('E', 0x0A, "formatted");
  MakeDrive('F', "cd-rw");
  InsertDisc('F', 0x0A, "formatted");
  // An empty selection, two drives, a drive not reported as CD-ROM, a bare "E" and an empty path
  // each get no items and a zero count.
  const std::vector<std::vector<std::string>> selections = {{}, {"E:\\", "F:\\"}, {"C:\\"}, {"E"}, {""}};
  for (const auto& files : selections) {
    SCOPED_TRACE(files.size());
    CDiscShellExt* ext = NewExtension(files);
    const MenuResult r = ShowMenu(ext);
    EXPECT_EQ(r.Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0));
    EXPECT_EQ(r.Items, std::vector<std::string>{"Open"});
    ext->Release();
  }
  // A file on the drive names the drive.
  CDiscShellExt* ext = NewExtension({"F:\\docs\\a.txt"});
  // Drive F holds a formatted CD-RW, so Format and Erase: 2 commands.
  EXPECT_EQ(ShowMenu(ext).Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 2));
  ext->Release();
}

TEST_F(ContextMenuTest, ItemsStayWithinTheIdsTheShellGives) {
  MakeDrive('E', "cd-rw");
  InsertDisc('E', 0x0A, "formatted");  // Format and Erase
  struct RoomCase {
    UINT First, Last;
    std::vector<std::string> Items;
  };
  // The room is Last - First + 1. For 100..101 both fit, for 100..100 only Format, and with Last
  // below First nothing is added, not even separators.
  const RoomCase cases[] = {{100, 101, {"Open", "-", "Format Disc", "Erase Disc", "-"}},
                            {100, 100, {"Open", "-", "Format Disc", "-"}},
                            {100, 99, {"Open"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Last);
    CDiscShellExt* ext = NewExtension({"E:\\"});
    const MenuResult r = ShowMenu(ext, CMF_NORMAL, c.First, c.Last);
    EXPECT_EQ(r.Items, c.Items);
    ext->Release();
  }
}

TEST_F(ContextMenuTest, BusyDriveGetsNoMenuAndNoCommand) {
  // -2 gives the drive the first free helper instance, so SetHelperBusy below has a helper to
  // mark.
  MakeDrive('E', "dvd-rw", -2);
  InsertDisc('E', 0x1A);
  {
    CDriveLockMutex formatting;  // OstrelFormat holds the drive
    ASSERT_TRUE(formatting.Take('E'));
    rec::ClearRecordedCommands();
    CDiscShellExt* ext = NewExtension({"E:\\"});
    EXPECT_EQ(ShowMenu(ext).Items, std::vector<std::string>{"Open"});
    // Zero recorded commands to E shows a held drive is not even queried.
    EXPECT_EQ(CommandsTo('E'), 0u);
    ext->Release();
  }
  // The helper reporting busy is the second case DriveBusy covers.
  SetHelperBusy('E', true);
  rec::ClearRecordedCommands();
  CDiscShellExt* ext = NewExtension({"E:\\"});
  EXPECT_EQ(ShowMenu(ext).Items, std::vector<std::string>{"Open"});
  EXPECT_EQ(CommandsTo('E'), 0u);
  ext->Release();
}

TEST_F(ContextMenuTest, CommandStringsAreCopiedWithinTheBuffer) {
  MakeDrive('E', "cd-rw");
  InsertDisc('E', 0x0A, "formatted");
  CDiscShellExt* ext = NewExtension({"E:\\"});
  ASSERT_EQ(ShowMenu(ext).Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 2));
  char text[64];
  // The ANSI verb request returns the caption.
  EXPECT_EQ(ext->GetCommandString(1, GCS_VERBA, nullptr, text, sizeof text), S_OK);
  EXPECT_STREQ(text, "Erase Disc");
  WCHAR wide[64];
  // The wide request returns the Verb, and its size counts WCHARs, not bytes.
  EXPECT_EQ(ext->GetCommandString(0, GCS_VERBW, nullptr, reinterpret_cast<LPSTR>(wide), 64), S_OK);
  EXPECT_EQ(std::u16string(wide), u"Ostrel Format Disc");
  // A short buffer gets what fits and the terminator.
  char shortText[7] = {'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // Size 6 copies five characters and a terminator at index 5; byte 6 stays 'x'.
  EXPECT_EQ(ext->GetCommandString(0, GCS_VERBA, nullptr, shortText, 6), S_OK);
  EXPECT_STREQ(shortText, "Forma");
  EXPECT_EQ(shortText[6], 'x');
  // No room at all: nothing is written, not even a terminator.
  char untouched = 'x';
  EXPECT_EQ(ext->GetCommandString(0, GCS_VERBA, nullptr, &untouched, 0), E_INVALIDARG);
  EXPECT_EQ(untouched, 'x');
  // Offset 5 has no command.
  EXPECT_EQ(ext->GetCommandString(5, GCS_VERBA, nullptr, text, sizeof text), E_INVALIDARG);
  ext->Release();
}

// Without a readable install folder nothing is started: the programs are
// never looked for by their bare names, where a planted one could run.
class NoInstallFolderTest : public ProvaneFixture {
 protected:
  // Drops the suite key, so the extension has no install folder to start programs from.
  bool WithSuiteKey() const override { return false; }
};

TEST_F(NoInstallFolderTest, NothingIsStarted) {
  MakeDrive('E', "cd-rw");
  InsertDisc('E', 0x09);
  const std::string here = folder_ + "cwd/";
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  // Programs planted in the working folder under both names must not be found by a bare-name
  // lookup.
  PlantProgram(here, "OstrelFormat.exe");
  PlantProgram(here, "OstrelFormat");
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  CDiscShellExt* ext = NewExtension({"E:\\"});
  // A blank CD-R gets Format only.
  ASSERT_EQ(ShowMenu(ext).Result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1));
  CMINVOKECOMMANDINFO info{sizeof info, 0, nullptr, MAKEINTRESOURCEA(0), nullptr, nullptr, SW_SHOWNORMAL, 0, nullptr};
  // S_FALSE: the launch fails without an install folder.
  EXPECT_EQ(ext->InvokeCommand(&info), S_FALSE);
  ext->Release();
  ASSERT_EQ(chdir(previous), 0);
  std::ifstream log(here + "started.log");
  // No started.log in the working folder means neither planted program ran.
  EXPECT_FALSE(log.good());
}

}  // namespace
}  // namespace provane_test
