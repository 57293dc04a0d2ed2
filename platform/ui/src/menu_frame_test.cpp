#include <gtest/gtest.h>

#include <afxwin.h>

#include "ui_core.h"
#include "ui_test_support.h"

namespace {

namespace t = ostrel::ui::testing;
using ostrel::ui::test::UiThread;

constexpr UINT kFormat = 32793, kProtect = 32794, kAbout = 32797, kEjectFirst = 32803;

// A hidden frame with a notification-area icon and its popup menu, shaped
// like the suite's tray program.
class CTrayFrame : public CFrameWnd {
 public:
  std::vector<UINT> commands;
  std::vector<char> drives{'E', 'F'};
  bool fBusy = true;

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs) {
    if (CFrameWnd::OnCreate(cs) == -1) return -1;
    if (!status_.Create(this)) return -1;
    static const UINT indicators[] = {ID_SEPARATOR};
    status_.SetIndicators(indicators, 1);
    NOTIFYICONDATA nid{};
    nid.cbSize = 488;
    nid.hWnd = m_hWnd;
    nid.uID = 118;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_USER;
    nid.hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(116) : nullptr;
    std::snprintf(nid.szTip, sizeof nid.szTip, "%s", "Ostrel Disc");
    Shell_NotifyIcon(NIM_ADD, &nid);
    return 0;
  }
  afx_msg LRESULT OnTrayNotification(WPARAM id, LPARAM event) {
    if (id != 118 || (event != WM_RBUTTONUP && event != WM_LBUTTONDBLCLK)) return 0;
    CMenu menu;
    if (!menu.LoadMenu(118)) return 0;
    CMenu* popup = menu.GetSubMenu(0);
    CMenu* eject = popup->GetSubMenu(2);
    for (size_t i = 0; i < drives.size(); ++i) {
      char key[3] = {drives[i], ':', 0};
      eject->AppendMenu(MF_STRING, kEjectFirst + i, key);
    }
    if (event == WM_LBUTTONDBLCLK) {
      SendMessage(WM_COMMAND, popup->GetMenuItemID(0), 0);
      return 0;
    }
    popup->SetDefaultItem(0, TRUE);
    SetForegroundWindow();
    popup->TrackPopupMenu(TPM_RIGHTBUTTON, 0, 0, this);
    return 0;
  }
  afx_msg void OnFormat() { commands.push_back(kFormat); }
  afx_msg void OnEject(UINT id) { commands.push_back(id); }
  afx_msg void OnUpdateEject(CCmdUI* ui) { ui->Enable(!(fBusy && ui->m_nID == kEjectFirst + 1)); }
  afx_msg void OnClose() { ShowWindow(SW_HIDE); }  // closing only hides the tray's frame

 private:
  CStatusBar status_;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTrayFrame, CFrameWnd)
  ON_WM_CREATE()
  ON_WM_CLOSE()
  ON_MESSAGE(WM_USER, &CTrayFrame::OnTrayNotification)
  ON_COMMAND(kFormat, &CTrayFrame::OnFormat)
  ON_COMMAND_RANGE(kEjectFirst, kEjectFirst + 26, &CTrayFrame::OnEject)
  ON_UPDATE_COMMAND_UI_RANGE(kEjectFirst, kEjectFirst + 26, &CTrayFrame::OnUpdateEject)
END_MESSAGE_MAP()

class MenuFrameTest : public ostrel::ui::test::UiTest {};

TEST_F(MenuFrameTest, TrayIconOpensThePopupWithUpdatedItemsAndRunsTheChoice) {
  CTrayFrame frame;
  std::atomic<bool> stop{false};
  UiThread ui([&] {
    ASSERT_TRUE(frame.LoadFrame(118, WS_OVERLAPPEDWINDOW));
    ostrel::ui::RunNestedLoop([&] { return stop.load(); });
    frame.DestroyWindow();
  });
  ASSERT_TRUE(t::WaitFor([&] { return !t::TrayIcons().empty(); }));
  ASSERT_TRUE(t::WaitIdle());
  HWND h = frame.m_hWnd;
  EXPECT_FALSE(t::State(h, 0).visible);
  ostrel::ui::testing::ControlState fs;
  ASSERT_TRUE(t::GetState(h, &fs));
  EXPECT_EQ(fs.text, "Tray Test");
  EXPECT_FALSE(fs.visible);
  EXPECT_EQ(t::TrayIcons()[0].tip, "Ostrel Disc");
  auto bar = t::Controls(h);
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(bar[0].kind, "statusbar");

  // Right click: the popup shows Format as default, the busy drive's item
  // disabled; a stale choice of it does nothing, the other one runs.
  t::ScriptMenuChoices({kEjectFirst + 1, kEjectFirst});
  // Each event is let run to its end before the next: a menu's choice is
  // posted, so without that its order against the next event would be a race.
  ASSERT_TRUE(t::NotifyIconEvent(h, 118, WM_RBUTTONUP));
  ASSERT_TRUE(t::WaitIdle());
  ASSERT_TRUE(t::NotifyIconEvent(h, 118, WM_RBUTTONUP));
  ASSERT_TRUE(t::WaitIdle());
  ASSERT_TRUE(t::NotifyIconEvent(h, 118, WM_LBUTTONDBLCLK));
  ASSERT_TRUE(t::NotifyIconEvent(h, 118, WM_MOUSEMOVE));
  ASSERT_TRUE(t::WaitIdle());
  auto shown = t::ShownMenus();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(shown[0].size(), 5u);
  EXPECT_EQ(shown[0][0].text, "Format ");
  EXPECT_TRUE(shown[0][0].isDefault);
  EXPECT_TRUE(shown[0][3].separator);
  EXPECT_EQ(shown[0][4].id, kAbout);
  ASSERT_EQ(shown[0][2].children.size(), 2u);
  EXPECT_EQ(shown[0][2].children[0].text, "E:");
  EXPECT_TRUE(shown[0][2].children[0].enabled);
  EXPECT_FALSE(shown[0][2].children[1].enabled);
  // The disabled item's stale choice did nothing; the other one and the
  // double click's default item ran.
  EXPECT_EQ(frame.commands, (std::vector<UINT>{kEjectFirst, kFormat}));
  (void)kProtect;

  ASSERT_TRUE(t::ChooseMenuCommand(h, kFormat));
  ASSERT_TRUE(t::WaitIdle());
  EXPECT_EQ(frame.commands.back(), kFormat);
  stop = true;
  ::PostMessage(h, WM_NULL, 0, 0);  // wakes the interface thread to see the flag
  ASSERT_TRUE(ui.Join());
}

}  // namespace
