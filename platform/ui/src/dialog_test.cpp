/*
 * Tests the dialog and application classes end to end. A dialog built from template 104, with
 * caption "Format Disc", runs modally on a UiThread while the test drives it through the testing
 * helpers and reads control state back. The tests cover data exchange, end codes, calls from other
 * threads, timers on the virtual clock, worker messages and message boxes, and device notices from
 * a child process. A second group runs a CWinApp subclass through AfxWinMain with a modal or
 * modeless main dialog. Each test waits for the caption and for idle before acting.
 */
#include <gtest/gtest.h>

#include <afxwin.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"
#include "ui_test_support.h"

namespace {

using namespace ostrel::ui;
using namespace ostrel::ui::test;
namespace t = ostrel::ui::testing;

// WM_REPORT carries a worker's progress step; WM_ASK is answered with twice its wParam.
constexpr UINT WM_REPORT = WM_APP + 1;
constexpr UINT WM_ASK = WM_APP + 2;

// A dialog shaped like the suite's format dialog.
class CTestDlg : public CDialog {
 public:
  CTestDlg() : CDialog(104) {}
  // These members are exchanged by DoDataExchange. m_mrw and m_verify start checked, and m_elapsed
  // gives control 1028 its first text.
  int m_revision = 0, m_full = 0, m_mrw = 1, m_verify = 1;
  CString m_label, m_elapsed = "00:00:00";
  CComboBox m_writers;
  CProgressCtrl m_progress;

  // mu guards ticks, reports and notices, which are written on the dialog's thread and read from
  // the test's.
  std::mutex mu;
  std::map<UINT_PTR, int> ticks;
  std::vector<int> reports;
  std::vector<std::string> notices;  // "<letter><flag>" of each drive-lock notice
  std::string selected;
  int revisionClicks = 0, sysCommands = 0, beginAnswer = 0;
  // ModalEndCodes sets this to check that a handler's own code comes back from DoModal.
  int endWith = 0;  // Begin ends the dialog with this code when set
  std::thread worker;

  // ticks is read under the lock because OnTimer writes it. operator[] creates a zero entry for an
  // id that never fired.
  int Ticks(UINT_PTR id) {
    std::lock_guard<std::mutex> g(mu);
    return ticks[id];
  }

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    CString about;
    // The About item is appended only when string 111 loads and is not empty. Its command id 16 is
    // the one OnSysCommand intercepts.
    if (about.LoadString(111) && !about.IsEmpty()) {
      GetSystemMenu(FALSE)->AppendMenu(MF_SEPARATOR);
      GetSystemMenu(FALSE)->AppendMenu(MF_STRING, 16, about);
    }
    m_writers.AddString("E: Writer");
    m_writers.AddString("F: Other");
    // Selecting item 0 also sets the combo's text, which the first test checks.
    m_writers.SetCurSel(0);
    m_progress.SetRange(0, 100);
    // Timer 0 fires every second; the timer tests count its ticks against the clock.
    SetTimer(0, 1000, nullptr);
    return TRUE;
  }
  // Binds controls 1000 and 1001 to the members. Radio entries exchange the index of the checked
  // button in the group starting at each id, and DDV_MaxChars gives field 1015 the 30-character
  // limit the first test reads as textLimit.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, 1000, m_writers);
    DDX_Control(dx, 1001, m_progress);
    DDX_Radio(dx, 1031, m_revision);
    DDX_Radio(dx, 1012, m_full);
    DDX_Check(dx, 1020, m_mrw);
    DDX_Check(dx, 1021, m_verify);
    DDX_Text(dx, 1015, m_label);
    DDV_MaxChars(dx, m_label, 30);
    DDX_Text(dx, 1028, m_elapsed);
  }
  afx_msg void OnTimer(UINT_PTR id) {
    std::lock_guard<std::mutex> g(mu);
    ++ticks[id];
  }
  afx_msg void OnSysCommand(UINT id, LPARAM lParam) {
    // The low four bits are masked as for any system command. Id 16, the About item, is counted
    // here and not passed on.
    if ((id & 0xFFF0) == 16) {
      ++sysCommands;
      return;
    }
    CDialog::OnSysCommand(id, lParam);
  }
  afx_msg BOOL OnDeviceChange(UINT event, DWORD_PTR data) {
    if (event == 0xFFFF && data) {
      DEV_BROADCAST_VOLUME v;
      // The structure is copied before its size field is checked; a notice whose dbcv_size differs
      // is dropped.
      std::memcpy(&v, reinterpret_cast<const void*>(data), sizeof v);
      std::lock_guard<std::mutex> g(mu);
      // Records the unit mask as one character followed by the flags, for example "F1".
      if (v.dbcv_size == sizeof v) notices.push_back(std::string(1, static_cast<char>(v.dbcv_unitmask)) + std::to_string(v.dbcv_flags));
    }
    return CDialog::OnDeviceChange(event, data);
  }
  afx_msg void OnUdfRevision() {
    ++revisionClicks;
    // UpdateData(TRUE) copies control state into the members, so m_revision follows the radio
    // button just clicked.
    UpdateData(TRUE);
  }
  afx_msg void OnSelect() {
    CString s;
    // Read in the change handler, so it gives the newly chosen item.
    m_writers.GetLBText(m_writers.GetCurSel(), s);
    selected = s.GetString();
  }
  afx_msg void OnBegin();
  afx_msg LRESULT OnReport(WPARAM wParam, LPARAM) {
    std::lock_guard<std::mutex> g(mu);
    reports.push_back(static_cast<int>(wParam));
    // 99 is the worker's last report, posted after its box closes. It enables the Begin and Cancel
    // buttons that OnBegin disabled.
    if (wParam == 99) {
      GetDlgItem(1041)->EnableWindow(TRUE);
      GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
    }
    return 0;
  }
  // The worker calls this through SendMessage, and 21 comes back as 42.
  afx_msg LRESULT OnAsk(WPARAM wParam, LPARAM) { return static_cast<LRESULT>(wParam * 2); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
  ON_WM_TIMER()
  ON_WM_SYSCOMMAND()
  ON_WM_DEVICECHANGE()
  ON_BN_CLICKED(1031, &CTestDlg::OnUdfRevision)
  ON_BN_CLICKED(1032, &CTestDlg::OnUdfRevision)
  ON_BN_CLICKED(1026, &CTestDlg::OnUdfRevision)
  ON_BN_CLICKED(1033, &CTestDlg::OnUdfRevision)
  ON_CBN_SELCHANGE(1000, &CTestDlg::OnSelect)
  ON_BN_CLICKED(1041, &CTestDlg::OnBegin)
  ON_MESSAGE(WM_REPORT, &CTestDlg::OnReport)
  ON_MESSAGE(WM_ASK, &CTestDlg::OnAsk)
END_MESSAGE_MAP()

// Asks first, then works on a worker thread that talks to the dialog only
// through messages, as the format run does.
void CTestDlg::OnBegin() {
  // With endWith set, Begin only ends the dialog with that code.
  if (endWith) {
    EndDialog(endWith);
    return;
  }
  CString text, caption;
  text.LoadString(217);
  caption.LoadString(175);
  // The dialog's thread waits in this box until the test scripts or answers it.
  beginAnswer = MessageBox(text, caption, MB_OKCANCEL | MB_ICONINFORMATION);
  if (beginAnswer != IDOK) return;
  // Disabling Begin keeps a second worker from starting, and disabling Cancel stops Escape and the
  // close box too; OnReport(99) enables both again.
  GetDlgItem(1041)->EnableWindow(FALSE);
  GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
  HWND self = m_hWnd;
  // A finished earlier worker is joined first, because assigning over a joinable std::thread
  // terminates the program.
  if (worker.joinable()) worker.join();
  worker = std::thread([this, self] {
    for (int i = 1; i <= 3; ++i) {
      m_progress.SetPos(i * 30);  // a control of the interface thread, from the worker
      ::PostMessage(self, WM_REPORT, static_cast<WPARAM>(i), 0);
    }
    // Waits until the dialog's thread runs OnAsk; the box text depends on getting 42 back.
    LRESULT doubled = ::SendMessage(self, WM_ASK, 21, 0);
    ::MessageBox(self, doubled == 42 ? "Done." : "Wrong answer.", "Success", MB_OK | MB_ICONINFORMATION);
    ::PostMessage(self, WM_REPORT, 99, 0);
  });
}

class DialogTest : public UiTest {};

// Checks the state that OnInitDialog and the exchange set up. It then clicks, types and selects,
// presses Enter, and checks the values copied back into the members.
TEST_F(DialogTest, ModalDialogExchangesDataThroughItsControlsAndMessageMap) {
  CTestDlg dlg;
  INT_PTR result = 0;
  UiThread ui([&] { result = dlg.DoModal(); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(t::WaitIdle());

  auto writers = t::State(h, 1000);
  EXPECT_EQ(writers.items, (std::vector<std::string>{"E: Writer", "F: Other"}));
  EXPECT_EQ(writers.curSel, 0);
  EXPECT_EQ(writers.text, "E: Writer");
  EXPECT_EQ(t::State(h, 1001).rangeHigh, 100);
  EXPECT_EQ(t::State(h, 1031).check, BST_CHECKED);
  EXPECT_EQ(t::State(h, 1012).check, BST_CHECKED);
  EXPECT_EQ(t::State(h, 1020).check, BST_CHECKED);
  EXPECT_EQ(t::State(h, 1015).textLimit, 30);
  EXPECT_EQ(t::State(h, 1028).text, "00:00:00");
  EXPECT_FALSE(t::State(h, 1027).visible);
  EXPECT_TRUE(t::State(h, 1041).visible);

  // Radio groups follow the template's order, not the ids.
  ASSERT_TRUE(t::Click(h, 1026));
  ASSERT_TRUE(t::Click(h, 1013));
  ASSERT_TRUE(t::Click(h, 1020));
  // Forty characters are typed into a field limited to 30, so only 30 are kept.
  ASSERT_TRUE(t::TypeText(h, 1015, std::string(40, 'L')));
  ASSERT_TRUE(t::SelectItem(h, 1000, 1));
  // 1027 is hidden by NOT WS_VISIBLE in its template.
  EXPECT_FALSE(t::Click(h, 1027)) << "a hidden control cannot be clicked";
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_EQ(dlg.revisionClicks, 1);
  // 1026 sits third, in template order, in the group that starts at 1031, so the exchanged index
  // is 2.
  EXPECT_EQ(dlg.m_revision, 2);
  EXPECT_EQ(t::State(h, 1031).check, BST_UNCHECKED);
  EXPECT_EQ(t::State(h, 1012).check, BST_UNCHECKED);
  EXPECT_EQ(t::State(h, 1013).check, BST_CHECKED);
  EXPECT_EQ(t::State(h, 1026).check, BST_CHECKED) << "the other group is left alone";
  EXPECT_EQ(t::State(h, 1015).text.size(), 30u) << "the field takes no more than its limit";
  EXPECT_EQ(dlg.selected, "F: Other");

  // Enter presses the default button, which copies control state into the members and ends the
  // dialog with IDOK.
  ASSERT_TRUE(t::PressEnter(h));
  ASSERT_TRUE(ui.Join());
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dlg.m_full, 1);
  // 1020 started checked and was clicked once.
  EXPECT_EQ(dlg.m_mrw, 0);
  EXPECT_EQ(dlg.m_verify, 1);
  EXPECT_EQ(dlg.m_label, CString(std::string(30, 'L')));
  // After DoModal returns, the window is destroyed and no longer attached to the object.
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  EXPECT_EQ(t::FindWindowByCaption("Format Disc"), nullptr);
}

// Each way of closing must end DoModal with the listed code. The missing template 999 and template
// 121 make DoModal return -1.
TEST_F(DialogTest, ModalEndCodes) {
  struct Case {
    const char* what;
    std::function<bool(HWND)> act;
    int endWith;
    INT_PTR expected;
  } cases[] = {
      {"Close button", [](HWND h) { return t::Click(h, IDCANCEL); }, 0, IDCANCEL},
      {"Escape", [](HWND h) { return t::PressEscape(h); }, 0, IDCANCEL},
      {"close box", [](HWND h) { return t::CloseWindowByUser(h); }, 0, IDCANCEL},
      {"EndDialog(7) in a handler", [](HWND h) { return t::Click(h, 1041); }, 7, 7},
  };
  for (const auto& c : cases) {
    CTestDlg dlg;
    dlg.endWith = c.endWith;
    INT_PTR result = 0;
    UiThread ui([&] { result = dlg.DoModal(); });
    HWND h = WaitForWindow("Format Disc");
    ASSERT_TRUE(t::WaitIdle());
    ASSERT_TRUE(c.act(h)) << c.what;
    ASSERT_TRUE(ui.Join()) << c.what;
    EXPECT_EQ(result, c.expected) << c.what;
  }
  CDialog missing(999);
  EXPECT_EQ(missing.DoModal(), -1);
  CDialog broken(121);
  EXPECT_EQ(broken.DoModal(), -1);
}

TEST_F(DialogTest, ControlsFollowEnableShowMoveAndTextFromAnyThread) {
  CTestDlg dlg;
  INT_PTR result = 0;
  UiThread ui([&] { result = dlg.DoModal(); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_TRUE(t::WaitIdle());

  // These calls come from the test's thread and run on the dialog's.
  dlg.GetDlgItem(1041)->EnableWindow(FALSE);
  dlg.GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
  dlg.GetDlgItem(1020)->ShowWindow(SW_HIDE);
  RECT r;
  dlg.GetDlgItem(1020)->GetWindowRect(&r);
  // The screen rectangle of 1020 is turned into client coordinates before 1027 is moved onto it,
  // so both controls share a top.
  dlg.ScreenToClient(&r);
  dlg.GetDlgItem(1027)->MoveWindow(&r);
  dlg.GetDlgItem(1027)->ShowWindow(SW_SHOW);
  dlg.SetDlgItemText(1007, "No disc");
  CString text;
  dlg.GetDlgItemText(1007, text);
  EXPECT_STREQ(text, "No disc");

  EXPECT_FALSE(t::State(h, 1041).enabled);
  EXPECT_FALSE(t::Click(h, 1041)) << "a disabled button cannot be clicked";
  EXPECT_TRUE(t::PressEscape(h));
  EXPECT_TRUE(t::CloseWindowByUser(h));
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_FALSE(ui.Done()) << "Escape and the close box do nothing while Close is disabled";
  EXPECT_FALSE(t::State(h, 1020).visible);
  EXPECT_TRUE(t::State(h, 1027).visible);
  EXPECT_EQ(t::State(h, 1027).rect.top, t::State(h, 1020).rect.top);
  EXPECT_EQ(t::State(h, 1007).text, "No disc");

  dlg.GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
  ASSERT_TRUE(t::Click(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
  EXPECT_EQ(result, IDCANCEL);
}

TEST_F(DialogTest, TimersRunOnTheVirtualClockAndMayBeSetOrKilledFromAWorker) {
  // Within this scope, time moves only through t::AdvanceClock.
  ostrel::VirtualClockScope clock(false);
  CTestDlg dlg;
  UiThread ui([&] { dlg.DoModal(); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_TRUE(t::WaitIdle());
  // 999 ms leaves the one-second timer one millisecond short. The next millisecond fires it, and
  // 5000 more fire it five times, six in all.
  t::AdvanceClock(999);
  EXPECT_EQ(dlg.Ticks(0), 0);
  t::AdvanceClock(1);
  EXPECT_EQ(dlg.Ticks(0), 1);
  t::AdvanceClock(5000);
  EXPECT_EQ(dlg.Ticks(0), 6);

  // Kill and Set come from another thread and must take effect on the dialog's timers.
  std::thread([&] {
    dlg.KillTimer(0);
    dlg.SetTimer(2, 500, nullptr);
  }).join();
  // Over the next 1000 ms timer 0 no longer fires, and the 500 ms timer 2 fires twice.
  t::AdvanceClock(1000, 500);
  EXPECT_EQ(dlg.Ticks(0), 6);
  EXPECT_EQ(dlg.Ticks(2), 2);

  ASSERT_TRUE(t::Click(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
  t::AdvanceClock(1000);
  // Once the window is destroyed, advancing the clock fires nothing more.
  EXPECT_EQ(dlg.Ticks(2), 2) << "a destroyed window's timers stop";
}

TEST_F(DialogTest, WorkerPostsSendsAndAsksWhileTheInterfaceThreadRuns) {
  ostrel::VirtualClockScope clock(false);
  CTestDlg dlg;
  UiThread ui([&] { dlg.DoModal(); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_TRUE(t::WaitIdle());

  // The warning: Cancel leaves everything as it was.
  t::ScriptAnswers({IDCANCEL});
  ASSERT_TRUE(t::Click(h, 1041));
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_EQ(dlg.beginAnswer, IDCANCEL);
  EXPECT_TRUE(t::State(h, 1041).enabled);
  EXPECT_TRUE(dlg.reports.empty());

  // OK starts the worker; its box waits for an answer while the dialog keeps
  // handling its timer but takes no input.
  ASSERT_TRUE(t::Click(h, 1041));
  t::MessageBoxRecord warning;
  ASSERT_TRUE(t::WaitForMessageBox(&warning));
  EXPECT_EQ(warning.caption, "Warning");
  EXPECT_EQ(warning.type, MB_OKCANCEL | MB_ICONINFORMATION);
  EXPECT_EQ(warning.owner, h);
  EXPECT_FALSE(t::AnswerMessageBox(IDYES)) << "the box has no Yes button";
  ASSERT_TRUE(t::AnswerMessageBox(IDOK));
  t::MessageBoxRecord done;
  ASSERT_TRUE(t::WaitFor([&] {
    auto open = t::OpenMessageBoxes();
    if (open.empty()) return false;
    done = open[0];
    return true;
  }));
  EXPECT_EQ(done.text, "Done.");
  EXPECT_EQ(done.type, MB_OK | MB_ICONINFORMATION);
  // The "Done." box is raised on the worker's thread, not on the dialog's.
  EXPECT_NE(done.threadId, warning.threadId);
  int ticksBefore = dlg.Ticks(0);
  t::AdvanceClock(2000);
  // The timer keeps firing while the worker's box is open: two seconds give two ticks.
  EXPECT_EQ(dlg.Ticks(0), ticksBefore + 2);
  EXPECT_FALSE(t::Click(h, 1012)) << "the owner waits behind the worker's box";
  EXPECT_FALSE(t::State(h, 1041).enabled);
  // The worker's last SetPos, 3 × 30, reached the progress bar from another thread.
  EXPECT_EQ(t::State(h, 1001).pos, 90);

  // Closing the worker's box lets the worker post report 99, which enables Begin again.
  ASSERT_TRUE(t::AnswerMessageBox(IDOK));
  ASSERT_TRUE(t::WaitFor([&] { return t::State(h, 1041).enabled; }));
  // The worker is joined before reports are read, so nothing more can be added.
  dlg.worker.join();
  {
    std::lock_guard<std::mutex> g(dlg.mu);
    // Posted reports arrive in posting order, with 99 last.
    EXPECT_EQ(dlg.reports, (std::vector<int>{1, 2, 3, 99}));
  }
  ASSERT_TRUE(t::Click(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
}

TEST_F(DialogTest, DriveLockNoticesFromAnotherProcessReachTheDialog) {
  CTestDlg dlg;
  UiThread ui([&] { dlg.DoModal(); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_TRUE(t::WaitIdle());
  // Each string is split into two one-character arguments for the sender, and the dialog records
  // the same two characters.
  for (const char* args : {"F1", "E1", "E0"}) {
    ostrel::testing::ChildProcess sender(ostrel::testing::TestProgram("ui_broadcast_sender"),
                                         {std::string(1, args[0]), std::string(1, args[1])});
    ASSERT_EQ(sender.ReadLine(), "sent");
    EXPECT_EQ(sender.Wait(), 0);
  }
  // Each sender said "sent" once its notice was in the dialog's mailbox:
  // idle means handed to the dialog and handled.
  ASSERT_TRUE(t::WaitIdle());
  {
    std::lock_guard<std::mutex> g(dlg.mu);
    EXPECT_EQ(dlg.notices, (std::vector<std::string>{"F1", "E1", "E0"}));
  }
  ASSERT_TRUE(t::Click(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
}

// ---- the application object ----

class CModelessDlg : public CTestDlg {
 protected:
  // Closing destroys the window; in the app test this ends the modeless program.
  afx_msg void OnClose() { DestroyWindow(); }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CModelessDlg, CTestDlg)
  ON_WM_CLOSE()
END_MESSAGE_MAP()

class CTestApp : public CWinApp {
 public:
  // Chooses which of the two InitInstance paths runs.
  bool modal = false;
  CModelessDlg* dlg = nullptr;
  INT_PTR modalResult = 0;
  int helps = 0, exits = 0;
  // On the modal path the dialog runs inside InitInstance, and FALSE still leads to ExitInstance,
  // as the second app test checks. On the modeless path a dialog is created on the heap and shown,
  // and TRUE keeps the program running until that dialog is destroyed.
  BOOL InitInstance() override {
    SetRegistryKey("Format CD/DVD/BD");
    if (modal) {
      CTestDlg d;
      // m_pMainWnd points at the dialog on the stack, so a message box from another thread is
      // owned by it while DoModal runs.
      m_pMainWnd = &d;
      modalResult = d.DoModal();
      return FALSE;
    }
    dlg = new CModelessDlg();
    m_pMainWnd = dlg;
    if (!dlg->Create(104)) return FALSE;
    dlg->ShowWindow(SW_SHOW);
    return TRUE;
  }
  int ExitInstance() override {
    ++exits;
    // Frees the modeless dialog from InitInstance; on the modal path dlg is null.
    delete dlg;
    dlg = nullptr;
    // 40 is added to the base exit code; both app tests expect 40.
    return CWinApp::ExitInstance() + 40;
  }
  afx_msg void OnAppHelp() { ++helps; }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
  ON_COMMAND(IDHELP, &CTestApp::OnAppHelp)
END_MESSAGE_MAP()

class AppTest : public UiTest {};

TEST_F(AppTest, ModelessMainWindowRunsTheProgramUntilItIsDestroyed) {
  CTestApp app;
  int exitCode = -1;
  // The program runs on the UI thread, and exitCode receives AfxWinMain's result.
  UiThread ui([&] { exitCode = AfxWinMain(0, nullptr); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_STREQ(app.m_pszRegistryKey, "Format CD/DVD/BD");
  EXPECT_STREQ(app.m_pszAppName, "ui_tests");

  // The system menu got the About item; the Help button reaches the
  // application object through command routing.
  auto items = t::MenuItems(::GetSystemMenu(h, FALSE));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().id, 16u);
  // The About text loaded from string 111 is the last item on the system menu.
  EXPECT_EQ(items.back().text, "About Test(&A)...");
  ASSERT_TRUE(t::ChooseSystemCommand(h, 16));
  // Id 17 is not on the system menu, so choosing it fails.
  EXPECT_FALSE(t::ChooseSystemCommand(h, 17)) << "not on the menu";
  // The dialog's map does not handle IDHELP, so command routing carries it to CTestApp::OnAppHelp.
  ASSERT_TRUE(t::Click(h, IDHELP));
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_EQ(app.dlg->sysCommands, 1);
  EXPECT_EQ(app.helps, 1);

  // The close goes to CModelessDlg::OnClose, which destroys the main window and so ends the
  // program.
  ASSERT_TRUE(t::CloseWindowByUser(h));
  ASSERT_TRUE(ui.Join());
  EXPECT_EQ(exitCode, 40);
  EXPECT_EQ(app.exits, 1);
}

TEST_F(AppTest, ModalProgramEndsWithExitInstanceWhenInitInstanceReturnsFalse) {
  CTestApp app;
  app.modal = true;
  int exitCode = -1;
  UiThread ui([&] { exitCode = AfxWinMain(0, nullptr); });
  HWND h = WaitForWindow("Format Disc");
  ASSERT_TRUE(t::WaitIdle());
  // A message box from another thread names the main window as its owner.
  std::thread worker([] { AfxMessageBox("Medium error. 80050cf3", MB_ICONERROR, 0); });
  t::MessageBoxRecord box;
  ASSERT_TRUE(t::WaitForMessageBox(&box));
  EXPECT_EQ(box.owner, h);
  // With no caption given, the box takes the application name.
  EXPECT_EQ(box.caption, "ui_tests");
  EXPECT_EQ(box.type, MB_ICONERROR);
  ASSERT_TRUE(t::AnswerMessageBox(IDOK));
  worker.join();
  ASSERT_TRUE(t::Click(h, IDCANCEL));
  ASSERT_TRUE(ui.Join());
  EXPECT_EQ(app.modalResult, IDCANCEL);
  EXPECT_EQ(app.exits, 1);
  EXPECT_EQ(exitCode, 40);
}

// A file is created under OSTREL_ROOT and then opened through a backslash path. It is recorded
// with forward slashes, while a path to a file that does not exist returns null and is not
// recorded.
TEST(HtmlHelp, OpensAnExistingFileByItsPathOnly) {
  std::string dir = std::getenv("OSTREL_ROOT");
  std::string file = dir + "/OstrelDiscEn.chm";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::string windowsStyle = dir + "\\OstrelDiscEn.chm";
  EXPECT_NE(HtmlHelpA(nullptr, windowsStyle.c_str(), HH_DISPLAY_TOPIC, 0), nullptr);
  EXPECT_EQ(HtmlHelpA(nullptr, (dir + "/OstrelDiscPo.chm").c_str(), HH_DISPLAY_TOPIC, 0), nullptr);
  EXPECT_EQ(t::OpenedHelpFiles(), (std::vector<std::string>{file}));
}

}  // namespace
