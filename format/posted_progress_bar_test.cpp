// The bar moved from another thread while the interface thread is busy: the
// move does not wait for it (the thread moving the bar may hold a lock the
// interface thread is waiting for), and the control shows the position once
// the interface thread runs again.
#include "posted_progress_bar.h"

#include <gtest/gtest.h>

#include <afxcmn.h>
#include <afxwin.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ostrel/ui/testing.h"
#include "ostrel/win32_resources.h"

namespace {

namespace ui = ostrel::ui::testing;

constexpr int kDialog = 100;
constexpr int kBar = 1001;
constexpr UINT WM_HOLD = WM_APP + 1;

const char* const kCatalog = R"(OSTREL-RESOURCES 1
DIALOG 100
CAPTION "Progress"
SIZE 200, 60
STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
CONTROL "", 1001, "msctls_progress32", WS_BORDER, 10, 20, 180, 10
END
)";

// A window whose interface thread can be held inside a message handler, as
// a timer handler waiting for a lock holds it.
class CHeldDlg : public CDialog {
 public:
  CHeldDlg() : CDialog(kDialog) {}
  std::mutex hold;
  std::atomic<bool> held{false};

 protected:
  afx_msg LRESULT OnHold(WPARAM, LPARAM) {
    held = true;
    std::lock_guard<std::mutex> g(hold);
    held = false;
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CHeldDlg, CDialog)
  ON_MESSAGE(WM_HOLD, &CHeldDlg::OnHold)
END_MESSAGE_MAP()

TEST(PostedProgressBarTest, AMoveWhileTheInterfaceThreadIsHeldDoesNotWaitForIt) {
  ostrel::RegisterBuiltinResources(kCatalog);
  ui::UseHeadless();
  CHeldDlg dlg;
  ui::UiThread thread([&] { dlg.DoModal(); });
  HWND window = nullptr, control = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] {
    return (window = ui::FindWindowByCaption("Progress")) != nullptr &&
           (control = ui::FindControl(window, kBar)) != nullptr;
  }));
  ASSERT_TRUE(ui::WaitIdle());
  CPostedProgressBar bar;
  EXPECT_EQ(bar.Position(), 0);
  bar.SetPosition(10);  // before the control is known: remembered only
  EXPECT_EQ(bar.Position(), 10);
  bar.Attach(control);

  std::unique_lock<std::mutex> holding(dlg.hold);
  ASSERT_TRUE(::PostMessage(window, WM_HOLD, 0, 0));
  ASSERT_TRUE(ui::WaitFor([&] { return dlg.held.load(); })) << "the interface thread is held";
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    bar.SetPosition(40);
    moved = true;
  });
  const bool movedWhileHeld = ui::WaitFor([&] { return moved.load(); });
  holding.unlock();
  mover.join();
  EXPECT_TRUE(movedWhileHeld) << "the move waited for the interface thread";
  EXPECT_EQ(bar.Position(), 40);
  EXPECT_TRUE(ui::WaitFor([&] { return ui::State(window, kBar).pos == 40; })) << "the control follows";

  ASSERT_TRUE(ui::PressEscape(window));
  ASSERT_TRUE(thread.Join());
}

}  // namespace
