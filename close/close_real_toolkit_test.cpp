// Close in the real window toolkit on a virtual X display of the test's own,
// with a DVD-R as the format leaves it: the eject choice opens and is
// photographed (kept under the build's test-output/close), "Close Disc" is
// clicked, the disc is closed and the outcome box shown; and the program
// itself runs as the shell extension starts it, "Close E: -s". A person's
// keys and the close box reach it through the X server (xdotool).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "close_app.h"
#include "close_program_run.h"
#include "close_test_support.h"
#include "get_info_dlg.h"
#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/x_input.h"
#include "ostrel/ui/testing.h"
#include "real_toolkit_support.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace close_test {
namespace {

namespace ui = ostrel::ui::testing;

constexpr const char* kOutcomeCaption = "Notice";

std::string KeptImage(const std::string& name) { return std::string(CLOSE_TEST_OUTPUT) + "/" + name; }

class CloseRealToolkitTest : public CloseFixture {
 protected:
  void SetUp() override {
    CloseFixture::SetUp();
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    setenv("DISPLAY", display().c_str(), 1);
    ostrel::RegisterBuiltinResources(kCloseCatalog);
    ASSERT_TRUE(ui::UseRealToolkit());
    ui::ResetMessageBoxes();
  }
  void TearDown() override {
    ui::ResetMessageBoxes();
    EXPECT_EQ(ui::ToolkitCallsOffThread(), 0u) << "every toolkit call is made on the toolkit's thread";
  }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }

  // A DVD-R as the format leaves it, in a writer E: without a helper device.
  void FormattedDvdR() {
    MakeDrive('E', "bd", -1);
    InsertDisc('E', 0x11, "blank", 40000);
    FormatWriteOnce('E', 0x11, 40000);
  }
  static bool SessionClosed() {
    const mmc::DiscState d = Disc('E');
    return d.SessionCount == 2 || d.Status == mmc::DiscStatus::Complete;
  }

  // The picture of the window of that title, once the server shows it drawn.
  bool KeepWindowImage(const std::string& title, const std::string& path) {
    return ui::WaitFor([&] { return SaveShownWindowImage(display(), title, path) && ImageDrawn(path); }, 60000);
  }
};

TEST_F(CloseRealToolkitTest, ChoiceIsPhotographedAndCloseDiscEndsWithTheOutcome) {
  FormattedDvdR();
  // The drive's seconds of closing pass on the test's clock.
  ostrel::VirtualClockScope clock(true);
  ProgramRun run("E:");
  HWND choice = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (choice = ui::FindWindowByCaption("Close")) != nullptr &&
           ui::CanInteract(ui::FindControl(choice, IDC_CLOSE_DISC));
  }, 20000));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::State(choice, IDC_CLOSE_DISC).text, "Close Disc");
  EXPECT_EQ(ui::State(choice, IDC_PROMPT).text,
            "You are about to eject a KSO Ostrel Disc formatted disc.\n Would do you like to:");
  // The choice is built on Close's worker thread: its picture is read from
  // the X server, where it is drawn.
  const std::string choiceImage = KeptImage("close_choice.ppm");
  ASSERT_TRUE(KeepWindowImage("Close", choiceImage)) << "the choice is a drawn window on the display";
  ostrel::testing::ExpectDrawnImage(choiceImage);
  for (const ui::TextOverflow& o : ui::TextOverflows(choice))
    ADD_FAILURE() << o.id << " \"" << o.text << "\": " << o.width << "x" << o.height << " in " << o.roomWidth << "x"
                  << o.roomHeight;

  ASSERT_TRUE(ui::ClickOnScreen(choice, IDC_CLOSE_DISC));
  ui::MessageBoxRecord box;
  ASSERT_TRUE(ui::WaitForMessageBox(&box, 60000)) << "no outcome";
  EXPECT_EQ(box.text, "Finalize disc successful!");
  EXPECT_EQ(box.caption, kOutcomeCaption);
  EXPECT_EQ(box.type & MB_ICONMASK, static_cast<UINT>(MB_ICONINFORMATION));
  EXPECT_TRUE(SessionClosed()) << "closed before the outcome is told";
  const std::string outcomeImage = KeptImage("close_outcome.ppm");
  ASSERT_TRUE(KeepWindowImage(kOutcomeCaption, outcomeImage)) << "the outcome box is a drawn window on the display";
  ostrel::testing::ExpectDrawnImage(outcomeImage);

  ASSERT_TRUE(ui::AnswerMessageBox(IDOK));
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(run.App().workerResult, 1);
  EXPECT_EQ(run.App().closeResult, 0u);
  EXPECT_EQ(ui::MessageBoxes().size(), 1u);
  EXPECT_TRUE(DriveOf('E').TrayOpen) << "the disc comes out once the outcome is confirmed";
}

// The close box of the progress window while the disc is finalized: the
// window stays (its system menu still opens, which the server delivers after
// the close request), the close goes on to its end, and the drive is let go.
TEST_F(CloseRealToolkitTest, CloseBoxWhileFinalizingIsRefusedAndTheCloseEnds) {
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  FormattedDvdR();
  // The drive's seconds of closing pass only when the test moves the clock.
  ostrel::VirtualClockScope clock(false);
  ProgramRun run("E: -s");
  HWND progress = nullptr;
  unsigned long window = 0;
  ASSERT_TRUE(ui::WaitFor([&] {
    progress = ui::FindWindowByCaption("");
    if (!progress || !ui::State(progress, IDC_PROGRESS).visible || !(window = ui::ScreenWindowOf(progress)))
      return false;
    const UINT close = GetMenuState(GetSystemMenu(progress, FALSE), SC_CLOSE, MF_BYCOMMAND);
    return close != static_cast<UINT>(-1) && (close & MF_GRAYED) != 0;
  }, 20000)) << "the progress window is up, its Close greyed";

  ASSERT_TRUE(ostrel::testing::RequestClose(display(), window));
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), window, {"alt+space"}));
  ASSERT_TRUE(ui::WaitFor([] { return ui::ScreenWindowOfMenu() != 0; })) << "the window outlived its close box";
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), {"Escape"}));
  ASSERT_TRUE(ui::WaitFor([] { return ui::ScreenWindowOfMenu() == 0; }));

  // The close runs on until the outcome is told. The clock moves a second
  // at a time, each once the close sleeps on it: on a loaded machine the
  // close may still be on its way to the drive's next wait. A close that
  // never sleeps again is stuck (as it was when its worker and the window's
  // timer waited for each other).
  ASSERT_TRUE(ui::TickUntil([] { return !ui::OpenMessageBoxes().empty(); }, 900, 1)) << "the close is stuck";
  ui::MessageBoxRecord box;
  ASSERT_TRUE(ui::WaitForMessageBox(&box, 1000)) << "no outcome";
  EXPECT_EQ(box.text, "Finalize disc successful!");
  unsigned long boxWindow = 0;
  ASSERT_TRUE(ui::WaitFor([&] { return (boxWindow = ui::ScreenWindowOfBox(box.serial)) != 0; }));
  ASSERT_TRUE(ostrel::testing::PressKeys(display(), boxWindow, {"Return"}));
  // The drive is let go after the outcome (with the helper's pauses).
  ASSERT_TRUE(ui::TickUntil([&] { return run.Done(); }, 60, 1)) << "the close is stuck";
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(run.App().workerResult, 1);
  EXPECT_TRUE(SessionClosed());
  EXPECT_FALSE(DriveOf('E').Prevent) << "removal is allowed again";
}

TEST_F(CloseRealToolkitTest, ProgramClosesTheDiscAsTheShellStartsIt) {
  FormattedDvdR();
  // The program runs on the real clock, the drive's seconds of closing too.
  ostrel::testing::ChildProcess program(ostrel::testing::SuiteProgram("Close"), {"E:", "-s"});
  // Looked at every 20 ms: each look takes the drive's state lock the
  // program needs as well.
  EXPECT_TRUE(ui::WaitFor(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return SessionClosed();
      },
      60000))
      << "the disc is closed";
  const std::string outcomeImage = KeptImage("close_program_outcome.ppm");
  EXPECT_TRUE(KeepWindowImage(kOutcomeCaption, outcomeImage)) << "the outcome box is shown";
  const mmc::DiscState disc = Disc('E');
  EXPECT_EQ(disc.Status, mmc::DiscStatus::Incomplete);
  ASSERT_EQ(disc.Tracks.size(), 2u);
  EXPECT_TRUE(disc.Tracks[0].Closed);
  program.Kill();  // the box waits for a person's answer
}

}  // namespace
}  // namespace close_test
