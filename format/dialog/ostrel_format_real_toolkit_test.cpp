// OstrelFormat in the real window toolkit on a virtual X display of the
// test's own: the dialog opens and is photographed (kept under the build's
// test-output/format), a format started with a click on Begin completes on
// an emulated DVD+RW, and the program starts as a person starts it,
// "OstrelFormat E:". A person's keys and clicks reach it through the X
// server (xdotool); its texts fit their controls in English and German.
#include <gtest/gtest.h>

#include <string>

#include "format_dialog_test_support.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/x_input.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace format_dialog_test {
namespace {

using ostrel::testing::ExpectDrawnImage;
using ostrel::testing::ClickAt;
using ostrel::testing::PressKeys;
using ostrel::testing::WindowList;

class FormatRealToolkitTest : public FormatDialogFixture {
 protected:
  FormatRealToolkitTest() { headless_ = false; }
  void SetUp() override {
    FormatDialogFixture::SetUp();
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    setenv("DISPLAY", display().c_str(), 1);
    ASSERT_TRUE(ui::UseRealToolkit());
  }
  void TearDown() override {
    FormatDialogFixture::TearDown();
    EXPECT_EQ(ui::ToolkitCallsOffThread(), 0u) << "every toolkit call is made on the toolkit's thread";
  }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }

  // The dialog on the screen: its window and the X window that shows it.
  static bool Shown(HWND* h, unsigned long* window) {
    return ui::WaitFor([&] {
      return (*h = ui::FindWindowByCaption(kCaption)) != nullptr && ui::State(*h, IDC_BEGIN).enabled &&
             (*window = ui::ScreenWindowOf(*h)) != 0;
    });
  }
  // The open box of that caption, on the screen.
  static bool BoxShown(const std::string& caption, ui::MessageBoxRecord* box, unsigned long* window) {
    return ui::WaitFor([&] {
      const auto open = ui::OpenMessageBoxes();
      if (open.empty() || open[0].caption != caption) return false;
      *box = open[0];
      return (*window = ui::ScreenWindowOfBox(box->serial)) != 0;
    }, 60000);
  }
  static bool ClickControl(HWND h, unsigned long window, int id) {
    int x = 0, y = 0;
    return ui::ControlCentre(h, id, &x, &y) && ClickAt(display(), window, x, y);
  }
  static bool ClickBoxButton(const ui::MessageBoxRecord& box, unsigned long window, int answer) {
    int x = 0, y = 0;
    return ui::BoxButtonCentre(box.serial, answer, &x, &y) && ClickAt(display(), window, x, y);
  }
};

TEST_F(FormatRealToolkitTest, DialogOpensIsPhotographedAndFormatsADvdPlusRw) {
  // Sleeps of the run end at once; the dialog's timers follow.
  ostrel::VirtualClockScope clock(true);
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank", 40000);

  COstrelFormatDlg dlg("E:");
  UiThread thread([&] { dlg.DoModal(); });
  HWND h = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (h = ui::FindWindowByCaption(kCaption)) != nullptr && ui::State(h, IDC_BEGIN).enabled;
  }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::State(h, IDC_WRITER_LIST).text, "E: OSTREL DVD+-RW DRW-1240 1.00");
  const std::string before = std::string(OSTRELFORMAT_TEST_OUTPUT) + "/ostrelformat.ppm";
  ASSERT_TRUE(ui::SaveWindowImage(h, before));
  ExpectDrawnImage(before);

  // The click is handed to the toolkit and returns once it was handled,
  // that is after the warning: OK is its answer ahead of time.
  ui::ScriptAnswers({IDOK});
  ASSERT_TRUE(ui::ClickOnScreen(h, IDC_BEGIN));
  ASSERT_TRUE(ui::WaitFor([] { return !ui::MessageBoxes().empty(); }));
  ASSERT_FALSE(ui::MessageBoxes().empty());
  EXPECT_EQ(ui::MessageBoxes()[0].caption, "Warning");
  ASSERT_TRUE(ui::WaitFor([&] {
    const auto open = ui::OpenMessageBoxes();
    return !open.empty() && open[0].caption == "Success";
  }, 60000)) << std::hex << dlg.LastRunResult();
  ASSERT_TRUE(ui::AnswerMessageBox(IDOK));
  ASSERT_TRUE(ui::WaitFor([&] { return dlg.RunsFinished() == 1 && ui::State(h, IDCANCEL).enabled; }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(dlg.LastRunResult(), 0u);
  EXPECT_TRUE(DiscNow('E').Formatted);
  EXPECT_EQ(ui::State(h, IDC_PROGRESS).pos, 100);
  const std::string after = std::string(OSTRELFORMAT_TEST_OUTPUT) + "/ostrelformat_after_format.ppm";
  ASSERT_TRUE(ui::SaveWindowImage(h, after));
  ExpectDrawnImage(after);

  ASSERT_TRUE(ui::ClickOnScreen(h, IDCANCEL));
  ASSERT_TRUE(thread.Join());
}

// Begin pressed with a click or with Enter; the warning cancelled with a
// click on Cancel or with Escape: nothing reaches the disc.
TEST_F(FormatRealToolkitTest, CancelOnTheWarningLeavesTheDiscUntouched) {
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank", 40000);
  const mmc::DiscState before = DiscNow('E');
  struct Case {
    const char* what;
    bool enter;   // else a click on Begin
    bool escape;  // else a click on Cancel
  };
  for (const Case& c : {Case{"click, Cancel", false, false}, Case{"Enter, Escape", true, true}}) {
    SCOPED_TRACE(c.what);
    ui::ResetMessageBoxes();
    COstrelFormatDlg dlg("E:");
    UiThread thread([&] { dlg.DoModal(); });
    HWND h = nullptr;
    unsigned long window = 0;
    ASSERT_TRUE(Shown(&h, &window));
    if (c.enter)
      ASSERT_TRUE(PressKeys(display(), window, {"Return"}));
    else
      ASSERT_TRUE(ClickControl(h, window, IDC_BEGIN));
    ui::MessageBoxRecord box;
    unsigned long boxWindow = 0;
    ASSERT_TRUE(BoxShown("Warning", &box, &boxWindow)) << "Begin asks first";
    EXPECT_EQ(box.type, static_cast<UINT>(MB_ICONINFORMATION | MB_OKCANCEL));
    if (c.escape)
      ASSERT_TRUE(PressKeys(display(), boxWindow, {"Escape"}));
    else
      ASSERT_TRUE(ClickBoxButton(box, boxWindow, IDCANCEL));
    ASSERT_TRUE(ui::WaitFor([] { return ui::OpenMessageBoxes().empty(); }));
    ASSERT_TRUE(ui::WaitIdle());
    EXPECT_EQ(ui::MessageBoxes().back().answer, IDCANCEL);
    EXPECT_FALSE(dlg.FormatRunning());
    EXPECT_EQ(dlg.RunsFinished(), 0u);
    EXPECT_TRUE(ui::State(h, IDC_BEGIN).enabled);
    EXPECT_TRUE(ui::State(h, IDC_WRITER_LIST).enabled);
    EXPECT_EQ(DiscNow('E').Formatted, before.Formatted);
    EXPECT_EQ(DiscNow('E').Tracks.size(), before.Tracks.size());
    ASSERT_TRUE(ClickControl(h, window, IDCANCEL));
    ASSERT_TRUE(thread.Join());
  }
}

// A format that fails (the drive refuses FORMAT UNIT): the error is told,
// and the writer list can be opened again.
TEST_F(FormatRealToolkitTest, WriterListIsUsableAfterAFailedFormat) {
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  ostrel::VirtualClockScope clock(true);
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank", 40000);
  mmc::Fault fault;
  fault.Opcode = 0x04;  // FORMAT UNIT
  fault.Key = 0x04;
  fault.Asc = 0x44;
  fault.Remaining = -1;
  AddFault('E', fault);
  COstrelFormatDlg dlg("E:");
  UiThread thread([&] { dlg.DoModal(); });
  HWND h = nullptr;
  unsigned long window = 0;
  ASSERT_TRUE(Shown(&h, &window));
  ASSERT_TRUE(ClickControl(h, window, IDC_BEGIN));
  ui::MessageBoxRecord box;
  unsigned long boxWindow = 0;
  ASSERT_TRUE(BoxShown("Warning", &box, &boxWindow));
  ASSERT_TRUE(PressKeys(display(), boxWindow, {"Return"}));  // OK
  ASSERT_TRUE(BoxShown("Error", &box, &boxWindow)) << std::hex << dlg.LastRunResult();
  ASSERT_TRUE(PressKeys(display(), boxWindow, {"Return"}));
  ASSERT_TRUE(ui::WaitFor([&] { return dlg.RunsFinished() == 1u; }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(dlg.LastRunResult(), 0x04044400u);
  EXPECT_TRUE(ui::CanInteract(ui::FindControl(h, IDC_WRITER_LIST)));
  // The list opens at a click, and Escape closes it again.
  ASSERT_TRUE(ClickControl(h, window, IDC_WRITER_LIST));
  ASSERT_TRUE(ui::WaitFor([] { return ui::ScreenWindowOfMenu() != 0; })) << "the writer list opens";
  ASSERT_TRUE(PressKeys(display(), {"Escape"}));
  ASSERT_TRUE(ui::WaitFor([] { return ui::ScreenWindowOfMenu() == 0; }));
  EXPECT_TRUE(ui::State(h, IDCANCEL).enabled);
  ASSERT_TRUE(ClickControl(h, window, IDCANCEL));
  ASSERT_TRUE(thread.Join());
}

// Every text of the dialog as drawn fits its control, with the program's
// own English resources and with a German catalog; the pictures are kept.
TEST_F(FormatRealToolkitTest, TextsFitTheirControlsInEnglishAndGerman) {
  MakeDrive('E', "dvd-rw-nomrw");
  Insert('E', 0x1A, "blank", 40000);
  for (const char* language : {"en", "de"}) {
    SCOPED_TRACE(language);
    HMODULE german = nullptr;
    if (std::string(language) == "de") {
      german = LoadLibraryA(OSTRELFORMAT_GERMAN_CATALOG);
      ASSERT_NE(german, nullptr);
      AfxSetResourceHandle(german);
    }
    const std::string caption = german ? "Datenträger formatieren" : kCaption;
    COstrelFormatDlg dlg("E:");
    UiThread thread([&] { dlg.DoModal(); });
    HWND h = nullptr;
    ASSERT_TRUE(ui::WaitFor([&] {
      return (h = ui::FindWindowByCaption(caption)) != nullptr && ui::State(h, IDC_BEGIN).enabled &&
             ui::ScreenWindowOf(h) != 0;
    }));
    ASSERT_TRUE(ui::WaitIdle());
    const std::string image = std::string(OSTRELFORMAT_TEST_OUTPUT) + "/ostrelformat_" + language + ".ppm";
    ASSERT_TRUE(ui::SaveWindowImage(h, image));
    ExpectDrawnImage(image);
    for (const ui::TextOverflow& o : ui::TextOverflows(h))
      ADD_FAILURE() << o.id << " \"" << o.text << "\": " << o.width << "x" << o.height << " in " << o.roomWidth << "x"
                    << o.roomHeight;
    ASSERT_TRUE(ui::ClickOnScreen(h, IDCANCEL));
    ASSERT_TRUE(thread.Join());
    if (german) {
      AfxSetResourceHandle(nullptr);
      FreeLibrary(german);
    }
  }
}

TEST_F(FormatRealToolkitTest, ProgramStartsAsAPersonStartsIt) {
  MakeDrive('E', "dvd-rw");
  Insert('E', 0x12);
  // A second attempt when the program could not reach the display at its
  // start (seen only with many virtual displays starting at once).
  bool shown = false;
  for (int attempt = 0; attempt < 2 && !shown; ++attempt) {
    ostrel::testing::ChildProcess program(ostrel::testing::SuiteProgram("OstrelFormat"), {"E:"});
    shown = ui::WaitFor([] { return WindowList().find(kCaption) != std::string::npos; }, 15000);
    program.Kill();
  }
  EXPECT_TRUE(shown) << WindowList();
}

}  // namespace
}  // namespace format_dialog_test
