// The real toolkit on a virtual X display: dialogs and message boxes take
// keys, clicks and the close box as a person gives them, through the X
// server (xdotool); texts fit their controls; no toolkit call is made off
// the toolkit's thread; and a program without a display says so and ends.
#include <gtest/gtest.h>

#include <afxwin.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "ostrel/testing/child_process.h"
#include "ostrel/testing/virtual_display.h"
#include "ostrel/testing/window_manager.h"
#include "ostrel/testing/x_input.h"
#include "ui_test_support.h"

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace t = ostrel::ui::testing;
using ostrel::testing::ClickAt;
using ostrel::testing::PressKeys;
using ostrel::testing::RequestClose;
using ostrel::ui::test::UiThread;

class CSmallDlg : public CDialog {
 public:
  CSmallDlg() : CDialog(120) {}
  std::atomic<int> clicks{0};
  std::atomic<UINT> lastSysCommand{0};

 protected:
  afx_msg void OnPress() {
    ++clicks;
    CString text;
    text.Format("Clicks: %d", clicks.load());
    SetDlgItemText(1001, text);
  }
  afx_msg void OnSysCommand(UINT id, LPARAM lParam) {
    lastSysCommand = id;
    CDialog::OnSysCommand(id, lParam);
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CSmallDlg, CDialog)
  ON_BN_CLICKED(1003, &CSmallDlg::OnPress)
  ON_WM_SYSCOMMAND()
END_MESSAGE_MAP()

class RealToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
    setenv("DISPLAY", display().c_str(), 1);
    ostrel::RegisterBuiltinResources(ostrel::ui::test::kCatalog);
    ASSERT_TRUE(t::UseRealToolkit());
    t::ResetMessageBoxes();
  }
  void TearDown() override {
    t::ResetMessageBoxes();
    EXPECT_EQ(t::ToolkitCallsOffThread(), 0u) << "every toolkit call is made on the toolkit's thread";
  }
  static const std::string& display() { return ostrel::testing::SharedVirtualDisplay().Name(); }

  // The X window of `hwnd` once the server shows it.
  static unsigned long Mapped(HWND hwnd) {
    unsigned long id = 0;
    t::WaitFor([&] { return (id = t::ScreenWindowOf(hwnd)) != 0; });
    return id;
  }
};

TEST_F(RealToolkitTest, DialogOpensTakesClicksAndIsPhotographed) {
  EXPECT_STREQ(t::BackendName(), "fltk");
  CSmallDlg dlg;
  INT_PTR result = 0;
  UiThread ui([&] { result = dlg.DoModal(); });
  HWND h = nullptr;
  ASSERT_TRUE(t::WaitFor([&] { return (h = t::FindWindowByCaption("Small Test")) && t::State(h, 1003).visible; }));
  ASSERT_TRUE(t::WaitIdle());

  ASSERT_TRUE(t::ClickOnScreen(h, 1003));
  ASSERT_TRUE(t::ClickOnScreen(h, 1002));
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_EQ(dlg.clicks, 1);
  EXPECT_EQ(t::State(h, 1001).text, "Clicks: 1");
  EXPECT_EQ(t::State(h, 1002).check, BST_CHECKED);

  const std::string path = std::string(OSTREL_UI_TEST_OUTPUT) + "/small_dialog.ppm";
  ASSERT_TRUE(t::SaveWindowImage(h, path));
  ostrel::testing::ExpectDrawnImage(path);
  EXPECT_TRUE(t::TextOverflows(h).empty());

  // The window tells the program's name as its class, not the toolkit's.
  const std::string windowClass = ostrel::testing::WindowClass(display(), Mapped(h));
  EXPECT_NE(windowClass.find("ui_real_toolkit_tests"), std::string::npos) << windowClass;

  ASSERT_TRUE(t::ClickOnScreen(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
  EXPECT_EQ(result, IDCANCEL);
}

// Every way a person answers a box, through the X server. A key that does
// nothing is followed by Return, whose answer (the default button) shows
// that the first key left the box up: the server delivers them in order.
TEST_F(RealToolkitTest, MessageBoxesAnswerClicksKeysAndTheCloseBox) {
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  enum Act { kClick, kKeys, kCloseBox };
  struct Case {
    const char* what;
    UINT type;
    Act act;
    int clicked;  // the button clicked (kClick)
    std::vector<std::string> keys;
    int expected;
  };
  const Case cases[] = {
      {"Cancel is drawn and clicked", MB_OKCANCEL | MB_ICONINFORMATION, kClick, IDCANCEL, {}, IDCANCEL},
      {"Cancel after a default OK", MB_OKCANCEL, kClick, IDCANCEL, {}, IDCANCEL},
      {"the last of three", MB_YESNOCANCEL | MB_DEFBUTTON1, kClick, IDCANCEL, {}, IDCANCEL},
      {"Return takes a default that is not the first", MB_OKCANCEL | MB_DEFBUTTON2, kKeys, 0, {"Return"}, IDCANCEL},
      {"Return takes the default", MB_YESNO, kKeys, 0, {"Return"}, IDYES},
      {"Escape cancels", MB_OKCANCEL, kKeys, 0, {"Escape"}, IDCANCEL},
      {"Escape ends a lone OK", MB_OK | MB_ICONERROR, kKeys, 0, {"Escape"}, IDOK},
      {"Escape leaves a Yes/No box up", MB_YESNO | MB_DEFBUTTON2, kKeys, 0, {"Escape", "Return"}, IDNO},
      {"the close box cancels", MB_OKCANCEL, kCloseBox, 0, {}, IDCANCEL},
      {"the close box leaves a Yes/No box up", MB_YESNO, kCloseBox, 0, {"Return"}, IDYES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t::ResetMessageBoxes();
    int answer = 0;
    std::thread worker([&] { answer = AfxMessageBox("Format completed successfully.", c.type); });
    t::MessageBoxRecord box;
    ASSERT_TRUE(t::WaitForMessageBox(&box));
    unsigned long window = 0;
    ASSERT_TRUE(t::WaitFor([&] { return (window = t::ScreenWindowOfBox(box.serial)) != 0; }));
    if (c.act == kClick) {
      int x = 0, y = 0;
      ASSERT_TRUE(t::BoxButtonCentre(box.serial, c.clicked, &x, &y)) << "the button is on the box";
      ASSERT_TRUE(ClickAt(display(), window, x, y));
    } else if (c.act == kCloseBox) {
      ASSERT_TRUE(RequestClose(display(), window));
    }
    if (!c.keys.empty()) {
      ASSERT_TRUE(PressKeys(display(), window, c.keys));
    }
    worker.join();
    EXPECT_EQ(answer, c.expected);
  }
}

TEST_F(RealToolkitTest, LongBoxTextFitsItsBox) {
  const std::string text(60, 'W');
  std::thread worker([&] { AfxMessageBox((text + " " + text + " " + text).c_str(), MB_OK); });
  t::MessageBoxRecord box;
  ASSERT_TRUE(t::WaitForMessageBox(&box));
  ASSERT_TRUE(t::WaitFor([&] { return t::ScreenWindowOfBox(box.serial) != 0; }));
  EXPECT_TRUE(t::BoxTextOverflows(box.serial).empty()) << "the box grows with its text";
  ASSERT_TRUE(t::AnswerMessageBox(IDOK));
  worker.join();
}

// Enter presses the default button; Escape, the close box and the system
// menu's Close each end the dialog as Cancel.
TEST_F(RealToolkitTest, DialogTakesEnterEscapeTheCloseBoxAndTheSystemMenu) {
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  enum End { kEscape, kCloseBox, kSystemMenu };
  for (End end : {kEscape, kCloseBox, kSystemMenu}) {
    SCOPED_TRACE(end);
    CSmallDlg dlg;
    INT_PTR result = 0;
    UiThread ui([&] { result = dlg.DoModal(); });
    HWND h = nullptr;
    ASSERT_TRUE(t::WaitFor([&] { return (h = t::FindWindowByCaption("Small Test")) != nullptr; }));
    const unsigned long window = Mapped(h);
    ASSERT_NE(window, 0u);

    ASSERT_TRUE(PressKeys(display(), window, {"Return"}));
    ASSERT_TRUE(t::WaitFor([&] { return t::State(h, 1001).text == "Clicks: 1"; })) << "Enter pressed the default button";

    switch (end) {
      case kEscape:
        ASSERT_TRUE(PressKeys(display(), window, {"Escape"}));
        break;
      case kCloseBox:
        ASSERT_TRUE(RequestClose(display(), window));
        break;
      case kSystemMenu:
        ASSERT_TRUE(PressKeys(display(), window, {"alt+space"}));
        ASSERT_TRUE(t::WaitFor([] { return t::ScreenWindowOfMenu() != 0; })) << "the system menu is up";
        ASSERT_TRUE(PressKeys(display(), {"Down", "Down", "Return"}));  // Move, Close
        break;
    }
    ASSERT_TRUE(ui.Join());
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dlg.clicks, 1);
    if (end == kSystemMenu) {
      EXPECT_EQ(dlg.lastSysCommand, static_cast<UINT>(SC_CLOSE));
    }
  }
}

// The test dialog shaped like the format dialog, as the toolkit draws it.
TEST_F(RealToolkitTest, TextsFitTheirControls) {
  CDialog dlg(104);
  UiThread ui([&] { dlg.DoModal(); });
  HWND h = nullptr;
  ASSERT_TRUE(t::WaitFor([&] { return (h = t::FindWindowByCaption("Format Disc")) != nullptr; }));
  ASSERT_NE(Mapped(h), 0u);
  ASSERT_TRUE(t::WaitIdle());
  const std::string path = std::string(OSTREL_UI_TEST_OUTPUT) + "/format_shaped_dialog.ppm";
  ASSERT_TRUE(t::SaveWindowImage(h, path));
  for (const t::TextOverflow& o : t::TextOverflows(h))
    ADD_FAILURE() << o.id << " \"" << o.text << "\": " << o.width << "x" << o.height << " in " << o.roomWidth << "x"
                  << o.roomHeight;
  ASSERT_TRUE(t::ClickOnScreen(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
}

// The program run with `environment` in front: its exit code and what it
// wrote to stderr.
std::pair<int, std::string> RunProgram(const std::string& environment) {
  const std::string command =
      "env -u DISPLAY -u OSTREL_UI " + environment + " '" + ostrel::testing::TestProgram("ui_sample_program") + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ProgramStart, WithoutADisplayTellsWhyAndFails) {
  struct Case {
    const char* environment;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"", 2, "Sample: no X display: DISPLAY is not set."},
      {"DISPLAY=:4093", 2, "Sample: cannot open the X display \":4093\"."},
      {"OSTREL_UI=headless", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    auto [code, said] = RunProgram(c.environment);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(said.find(c.says), 0u) << said;
    if (c.exitCode != 0) {
      EXPECT_NE(said.find("OSTREL_UI=headless"), std::string::npos) << said;
    }
  }
}

// A window manager that ended without cleaning up leaves its check window's
// id on the root window; the toolkit asks that window whether a manager
// runs when it opens a modal window, and the server answers with an error.
// The program tells it and goes on: its message box opens and is answered.
TEST(ProgramStart, AnXErrorIsToldAndTheProgramGoesOn) {
  const std::string& display = ostrel::testing::SharedVirtualDisplay().Name();
  if (display.empty()) GTEST_SKIP() << "no Xvfb (tools/install-deps.sh installs it)";
  if (!ostrel::testing::HaveXdotool()) GTEST_SKIP() << ostrel::testing::kNoXdotool;
  if (!ostrel::testing::WindowManager::Installed()) GTEST_SKIP() << ostrel::testing::WindowManager::kMissing;
  // The server keeps what the manager left only while a client is connected.
  Display* keep = XOpenDisplay(display.c_str());
  ASSERT_NE(keep, nullptr);
  ostrel::testing::WindowManager wm(display);
  ASSERT_TRUE(wm.Ready());
  const unsigned long check = wm.Check();
  wm.Kill();
  ASSERT_TRUE(t::WaitFor([&] { return wm.Check() == 0; }));

  const std::string command = "exec '" + ostrel::testing::TestProgram("ui_sample_program") + "' box 2>&1";
  ostrel::testing::ChildProcess program("/bin/sh", {"-c", command});
  unsigned long box = 0;
  ASSERT_TRUE(t::WaitFor([&] { return (box = ostrel::testing::ShownWindowTitled(display, "Sample")) != 0; }))
      << ostrel::testing::WindowList();
  ASSERT_TRUE(PressKeys(display, box, {"Return"}));
  std::string said, line;
  for (int i = 0; i < 20 && (line = program.ReadLine()).find("answer") == std::string::npos && !line.empty(); ++i)
    said += line + "\n";
  EXPECT_EQ(line, "answer 1");
  EXPECT_EQ(program.Wait(), 0);
  char window[32];
  std::snprintf(window, sizeof window, "0x%lx", check);
  EXPECT_NE(said.find("ui_sample_program: X error BadWindow (invalid Window parameter), request X_GetProperty"), std::string::npos) << said;
  EXPECT_NE(said.find(window), std::string::npos) << said;
  XCloseDisplay(keep);
}

}  // namespace
