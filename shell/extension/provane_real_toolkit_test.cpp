// The extension in the stand-in file manager, in the real window toolkit on a
// virtual X display of the test's own, tried as a new user would: the suite
// is set up with ostrel-setup, a writer with a blank DVD+RW is made with
// drivectl, the drive's menu is opened and photographed (kept under the
// build's test-output/shell), "Format Disc" is chosen, and the format
// program comes up for the drive.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ostrel/testing/child_process.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/ui/testing.h"
#include "real_toolkit_support.h"
#include "shell_host_dlg.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace ui = ostrel::ui::testing;
using ostrel::testing::ChildProcess;
using ostrel::testing::SuiteProgram;

std::string KeptImage(const std::string& name) { return std::string(SHELL_TEST_OUTPUT) + "/" + name; }

std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The process of this user running `program` (its first argument); 0 when none.
pid_t FindProcess(const std::string& program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    const auto args = CommandLine(pid);
    if (!args.empty() && args[0] == program) return pid;
  }
  return 0;
}

int RunTool(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess tool(SuiteProgram(program), args);
  while (!tool.ReadLine(20000).empty()) {
  }
  return tool.Wait();
}

TEST(ProvaneRealToolkitTest, BlankDvdPlusRwMenuStartsTheFormatProgramForTheDrive) {
  ostrel::testing::VirtualDisplay display;
  if (display.Name().empty()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", display.Name().c_str(), 1);
  ASSERT_TRUE(ui::UseRealToolkit());

  // A new user's first steps: set the suite up, make a writer with a disc.
  ASSERT_EQ(RunTool("ostrel-setup", {}), 0);
  ASSERT_EQ(RunTool("drivectl", {"create", "E", "dvd-rw", "--no-helper"}), 0);
  ASSERT_EQ(RunTool("drivectl", {"insert", "E", "dvd+rw", "blank"}), 0);

  ostrel::RegisterBuiltinResources(kShellHostCatalog);
  shellhost::CShellHostDlg host;
  ui::UiThread thread([&] { host.DoModal(); });
  HWND window = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (window = ui::FindWindowByCaption("Optical Drives")) && ui::CanInteract(ui::FindControl(window, shellhost::kDiscCommands));
  }, 20000));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::State(window, shellhost::kDriveList).items, std::vector<std::string>{"Optical Drive (E:)"});
  EXPECT_TRUE(ui::SaveWindowImage(window, KeptImage("shellhost.ppm")));

  // The right click's stand-in: the menu stays up on the toolkit's thread
  // until an item is chosen, so the click comes from a thread of its own.
  std::thread click([&] { ui::ClickOnScreen(window, shellhost::kDiscCommands); });
  // Open, then the extension's Format Disc, Erase Disc, Enable Write Protect, then Properties.
  const bool chosen = ui::ChooseFromShownMenu(1, KeptImage("drive-menu.ppm"));
  click.join();
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(close_test::ImageDrawn(KeptImage("drive-menu.ppm")));
  const bool started = ui::WaitFor([&] { return ui::State(window, shellhost::kStatus).text == "Started."; }, 20000);
  if (!started) {
    // Another item was chosen: whatever it opened is closed, then the host.
    if (HWND page = ui::FindWindowByCaption("Ostrel Disc")) ui::Click(page, 1);
    ui::Click(window, IDCANCEL);
    thread.Join();
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(ui::Click(window, IDCANCEL));
  ASSERT_TRUE(thread.Join());
  EXPECT_TRUE(ui::WaitFor([&] { return !close_test::WindowShown(display.Name(), "Optical Drives"); }, 20000));
  // The format program comes up, started from the install folder for the
  // drive the menu was opened on.
  pid_t format = 0;
  ASSERT_TRUE(ui::WaitFor([&] { return (format = FindProcess(SuiteProgram("OstrelFormat"))) != 0; }, 20000));
  EXPECT_EQ(CommandLine(format), (std::vector<std::string>{SuiteProgram("OstrelFormat"), "E:"}));
  EXPECT_TRUE(ui::WaitFor([&] { return close_test::WindowShown(display.Name(), "Format Disc"); }, 20000));
  EXPECT_TRUE(ui::WaitFor([&] {
    return close_test::SaveShownWindowImage(display.Name(), "Format Disc", KeptImage("format-started.ppm")) &&
           close_test::ImageDrawn(KeptImage("format-started.ppm"));
  }, 20000));
  kill(format, SIGTERM);
}

// The drive's property page as the toolkit draws it, for the drive with the
// longest lists (a BD writer reads and writes every kind of disc): every
// text shows whole (three lines of what it reads), photographed.
TEST(ProvaneRealToolkitTest, PropertyPageShowsEveryTextWhole) {
  ostrel::testing::VirtualDisplay display;
  if (display.Name().empty()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", display.Name().c_str(), 1);
  ASSERT_TRUE(ui::UseRealToolkit());
  ASSERT_EQ(RunTool("ostrel-setup", {}), 0);
  ASSERT_EQ(RunTool("drivectl", {"create", "E", "bd", "--no-helper"}), 0);
  ASSERT_EQ(RunTool("drivectl", {"insert", "E", "bd-re", "formatted"}), 0);

  ostrel::RegisterBuiltinResources(kShellHostCatalog);
  shellhost::CShellHostDlg host;
  ui::UiThread thread([&] { host.DoModal(); });
  HWND window = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (window = ui::FindWindowByCaption("Optical Drives")) && ui::CanInteract(ui::FindControl(window, shellhost::kProperties));
  }, 20000));
  // The page runs modal on the host's thread: the click returns once it closed.
  std::thread click([&] { ui::ClickOnScreen(window, shellhost::kProperties); });
  HWND page = nullptr;
  const bool shown = ui::WaitFor([&] {
    return (page = ui::FindWindowByCaption("Ostrel Disc")) && ui::State(page, 1012).text.find("BD-RE") != std::string::npos &&
           ui::ScreenWindowOf(page) != 0;
  }, 20000);
  if (shown) {
    EXPECT_TRUE(ui::WaitIdle());
    EXPECT_TRUE(ui::SaveWindowImage(page, KeptImage("drive-page.ppm")));
    for (const ui::TextOverflow& o : ui::TextOverflows(page))
      ADD_FAILURE() << o.id << " \"" << o.text << "\": " << o.width << "x" << o.height << " in " << o.roomWidth << "x"
                    << o.roomHeight;
    EXPECT_TRUE(ui::Click(page, ostrel::com::kPropertySheetOk));
  }
  click.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(ui::Click(window, IDCANCEL));
  ASSERT_TRUE(thread.Join());
}

}  // namespace
