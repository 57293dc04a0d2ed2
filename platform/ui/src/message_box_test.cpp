/*
 * Checks that ValidAnswer accepts exactly the buttons each box type shows, that boxes opened on
 * worker threads take scripted answers in order and then the policy, and that a dialog's data
 * exchange refuses text that is too long by showing a box. Every answer comes from ScriptAnswers
 * or SetAnswerPolicy, so no box waits on a person. The two fixture tests read back what was shown
 * through MessageBoxes.
 */
#include <gtest/gtest.h>

#include <afxwin.h>

#include <thread>

#include "ui_core.h"
#include "ui_test_support.h"

namespace {

namespace t = ostrel::ui::testing;

TEST(MessageBoxAnswers, OnlyTheBoxsButtonsAnswerIt) {
  struct Case {
    UINT type;
    std::vector<int> valid;
  } cases[] = {
      {MB_OK, {IDOK}},
      {MB_OKCANCEL, {IDOK, IDCANCEL}},
      {MB_YESNO, {IDYES, IDNO}},
      {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}},
      {MB_RETRYCANCEL, {IDRETRY, IDCANCEL}},
      {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE}},
  };
  for (const auto& c : cases)
    for (int answer = IDOK; answer <= IDNO; ++answer) {
      bool expected = std::find(c.valid.begin(), c.valid.end(), answer) != c.valid.end();
      // The icon and default-button flags are added to show that they do not change which answers
      // are valid.
      EXPECT_EQ(ostrel::ui::ValidAnswer(c.type | MB_ICONQUESTION | MB_DEFBUTTON2, answer), expected)
          << c.type << " " << answer;
    }
}

class MessageBoxTest : public ostrel::ui::test::UiTest {};

TEST_F(MessageBoxTest, WorkersGetScriptedAnswersInOrderAndThePolicyAfterwards) {
  // The first two boxes use these answers in order. The third box opens after the script has run
  // out, so the policy answers it.
  t::ScriptAnswers({IDNO, IDOK});
  int first = 0, second = 0, third = 0;
  std::thread([&] {
    first = MessageBoxA(nullptr, "You are about to eject.", "Close", MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2);
    // MB_ICONERROR alone makes an MB_OK box, so the scripted IDOK is a valid answer for it.
    second = AfxMessageBox("No Media in the driver.", MB_ICONERROR);
  }).join();
  // The & is applied before ?:, so any MB_YESNO box gets IDYES. Any other box gets 0, which means
  // no answer, and stays open for the backend.
  t::SetAnswerPolicy([](const t::MessageBoxRecord& box) { return box.type & MB_YESNO ? IDYES : 0; });
  std::thread([&] { third = AfxMessageBox("Register Fail", MB_YESNO | MB_DEFBUTTON2, 4711); }).join();
  EXPECT_EQ(first, IDNO);
  EXPECT_EQ(second, IDOK);
  EXPECT_EQ(third, IDYES);
  auto boxes = t::MessageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].caption, "Close");
  EXPECT_EQ(boxes[0].type, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2);
  EXPECT_EQ(boxes[1].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
  EXPECT_EQ(boxes[2].helpId, 4711u);
  // Every box was answered, so none is left open.
  EXPECT_TRUE(t::OpenMessageBoxes().empty());
}

TEST_F(MessageBoxTest, DataExchangeRefusesATooLongTextWithABox) {
  class CLabelDlg : public CDialog {
   public:
    CLabelDlg() : CDialog(104) {}
    CString m_label;
    BOOL saved = TRUE;
    void DoDataExchange(CDataExchange* dx) override {
      DDX_Text(dx, 1015, m_label);
      DDV_MaxChars(dx, m_label, 30);
    }
    BOOL OnInitDialog() override {
      CDialog::OnInitDialog();
      // UpdateData(TRUE) reads all 31 characters back. DDV_MaxChars then opens the box, which the
      // scripted IDOK answers, and the exchange fails, so saved becomes FALSE.
      SetDlgItemText(1015, std::string(31, 'x').c_str());  // a program may set more than a user can type
      saved = UpdateData(TRUE);
      EndDialog(IDOK);
      return TRUE;
    }
  } dlg;
  t::ScriptAnswers({IDOK});
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_FALSE(dlg.saved);
  auto boxes = t::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Please enter no more than 30 characters.");
}

}  // namespace
