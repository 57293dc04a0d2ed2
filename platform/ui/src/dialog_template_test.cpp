/*
 * Tests ParseDialogTemplate. One template uses each statement form, and the test checks the parsed
 * caption, style, size and controls in order. A table of malformed templates must each fail with a
 * message containing the expected fragment.
 */
#include <gtest/gtest.h>

#include "ostrel/ui/cdialog.h"

namespace {

using ostrel::ui::DialogTemplate;
using ostrel::ui::ParseDialogTemplate;

TEST(DialogTemplate, ReadsCaptionSizeAndControlsInOrder) {
  DialogTemplate t;
  std::string error;
  // A doubled quote inside the caption stands for one quote, which gives the expected caption
  // below.
  ASSERT_TRUE(ParseDialogTemplate("CAPTION \"Enable/Disable \"\"Write\"\" Protect\"\n"
                                  "SIZE 200, 80\n"
                                  "STYLE WS_POPUP | WS_CAPTION\n"
                                  "COMBOBOX 1000, 40, 8, 150, 60\n"
                                  "PUSHBUTTON \"Enable Write Protect\", 1038, 10, 30, 180, 14, WS_DISABLED\n"
                                  "AUTOCHECKBOX \"Full mirror\", 1027, 10, 50, 80, 10, NOT WS_VISIBLE | WS_GROUP\n"
                                  "CONTROL \"\", 1001, \"msctls_progress32\", WS_BORDER, 10, 64, 180, 8\n",
                                  &t, &error))
      << error;
  EXPECT_EQ(t.caption, "Enable/Disable \"Write\" Protect");
  EXPECT_EQ(t.style, WS_POPUP | WS_CAPTION);
  EXPECT_EQ(t.cx, 200);
  ASSERT_EQ(t.controls.size(), 4u);
  EXPECT_EQ(t.controls[0].className, "COMBOBOX");
  // The COMBOBOX shorthand adds CBS_DROPDOWNLIST even though the line gives no style.
  EXPECT_EQ(t.controls[0].style & CBS_DROPDOWNLIST, static_cast<DWORD>(CBS_DROPDOWNLIST));
  EXPECT_EQ(t.controls[1].id, 1038);
  EXPECT_TRUE(t.controls[1].style & WS_DISABLED);
  // NOT removes the WS_VISIBLE the parser adds by default, while WS_GROUP is added to the
  // shorthand's own style.
  EXPECT_FALSE(t.controls[2].style & WS_VISIBLE);
  EXPECT_TRUE(t.controls[2].style & WS_GROUP);
  EXPECT_EQ(t.controls[2].style & BS_TYPEMASK, static_cast<DWORD>(BS_AUTOCHECKBOX));
  EXPECT_EQ(t.controls[3].className, "msctls_progress32");
  EXPECT_EQ(t.controls[3].cy, 8);
}

TEST(DialogTemplate, RefusesMalformedTemplatesWithTheLine) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"SIZE 10, 10\nPUSHBUTTON \"x\", 1, 2, 3\n", "line 2"},
      {"SIZE 10, 10\nCONTROL \"x\", 1, \"BUTTON\", WS_BOGUS, 1, 2, 3, 4\n", "unknown style"},
      {"CAPTION \"open\n", "unterminated"},
      {"CAPTION \"no size\"\n", "no SIZE"},
      {"SIZE 10, 10\nFROB 1\n", "unknown statement"},
      {"SIZE 10, 10\nEDITTEXT x1, 1, 2, 3, 4\n", "bad control id"},
  };
  for (const auto& c : cases) {
    DialogTemplate t;
    std::string error;
    EXPECT_FALSE(ParseDialogTemplate(c.text, &t, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
