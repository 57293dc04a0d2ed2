// OstrelFormat's start: the language catalog and help file by the system
// language, the program's own English resources, and the whole program run
// in this process.
#include "ostrel_format_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format_dialog_test_support.h"

namespace format_dialog_test {
namespace {

class FormatAppTest : public FormatDialogFixture {
 protected:
  // Resets the resource handle before the base fixture's own teardown, so no test's catalog
  // outlives it.
  void TearDown() override {
    AfxSetResourceHandle(nullptr);
    FormatDialogFixture::TearDown();
  }
  // The test root folder, ending in a slash, where catalog and help files are written.
  static std::string Folder() { return std::string(std::getenv("OSTREL_ROOT")) + "/"; }
  static void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    // An ASSERT in this void helper only returns from the helper, so the calling test goes on
    // after a failed open.
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Reads a string straight through CString, apart from LoadText.
  static std::string Text(UINT id) {
    CString s;
    s.LoadString(id);
    return s.GetString();
  }
};

TEST_F(FormatAppTest, OwnEnglishResources) {
  EXPECT_EQ(Text(171), "Format completed successfully.");
  EXPECT_EQ(Text(269), "Error");
  EXPECT_EQ(Text(175), "Warning");
  std::string dialog;
  // The English dialog template is read from the built-in resources and parsed, so control texts
  // can be checked by id.
  ASSERT_TRUE(ostrel::ui::LoadResourceText("DIALOG", IDD_FORMAT_DISC, &dialog));
  ostrel::ui::DialogTemplate t;
  std::string error;
  ASSERT_TRUE(ostrel::ui::ParseDialogTemplate(dialog, &t, &error)) << error;
  EXPECT_EQ(t.caption, "Format Disc");
  // Controls expected with an empty text are the list, bar, information and label fields, which
  // have no caption in the template.
  struct Control {
    int id;
    const char* text;
  } controls[] = {{IDC_FORMAT_TYPES, "Format Types"}, {IDC_OPTIONS, "Options"},   {IDC_QUICK, "Quick format"},
                  {IDC_FULL, "Full format"},          {IDC_LABEL_PROMPT, "Label:"}, {IDC_UDF150, "UDF 1.50"},
                  {IDC_UDF200, "UDF 2.00"},           {IDC_UDF250, "UDF 2.50"},  {IDC_UDF260, "UDF 2.60"},
                  {IDC_MRW, "Support MRW"},           {IDC_LAYER_JUMP, "Layer Jump"}, {IDC_VERIFY, "Verify after format"},
                  {IDC_FULL_MIRROR, "Full mirror"},   {IDC_ELAPSED, "88:88:88"}, {IDC_BEGIN, "Begin"},
                  {IDCANCEL, "Close"},                {IDHELP, "Help"},          {IDC_WRITER_LIST, ""},
                  {IDC_PROGRESS, ""},                 {IDC_INFORMATION, ""},     {IDC_LABEL, ""}};
  for (const auto& c : controls) {
    auto it = std::find_if(t.controls.begin(), t.controls.end(), [&](const auto& x) { return x.id == c.id; });
    // ASSERT stops the test before a missing control's end iterator would be read.
    ASSERT_NE(it, t.controls.end()) << c.id;
    EXPECT_EQ(it->text, c.text) << c.id;
  }
}

TEST_F(FormatAppTest, SatelliteCatalogFromTheProgramFolderWithEnglishFallback) {
  // The catalog holds only string 172, so every other string must come from the built-in English.
  WriteFile(Folder() + "GeRes.dll", "OSTREL-RESOURCES 1\nSTRINGTABLE\n172 \"Erfolg\"\nEND\n");
  // The catalog for id 1031 is found as GeRes.dll in the given folder.
  HMODULE german = LoadLanguageCatalog(LanguageFor(1031), Folder());
  ASSERT_NE(german, nullptr);
  AfxSetResourceHandle(german);
  EXPECT_EQ(Text(172), "Erfolg");
  EXPECT_EQ(Text(269), "Error") << "a string the catalog lacks stays English";
  AfxSetResourceHandle(nullptr);
  FreeLibrary(german);
  // Portuguese without its catalog: English texts, Portuguese help.
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(2070), Folder()), nullptr);
  EXPECT_STREQ(LanguageFor(2070).HelpFile, "OstrelDiscPo.chm");
  // The same language in a folder without the file gives no catalog.
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(1031), Folder() + "elsewhere/"), nullptr);
}

// The whole program in this process, as the class library runs it, on a
// French system whose catalog lies in the program's folder.
TEST_F(FormatAppTest, ProgramRunsInTheSystemLanguageAndOpensItsHelp) {
  ostrel::VirtualClockScope clock(false);
  MakeDrive('E', "dvd-rw");
  Insert('E', 0x12);
  const std::string folder = ProgramFolder();
  const std::string catalog = folder + "FrRes.dll", help = folder + "OstrelDiscFr.chm";
  // A catalog with only a dialog template: its caption and button texts show which catalog the
  // running program picked.
  WriteFile(catalog, "OSTREL-RESOURCES 1\nDIALOG 104\nCAPTION \"Formater le disque\"\nSIZE 262, 196\n"
                     "STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU\n"
                     "COMBOBOX 1000, 10, 8, 242, 14, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP\n"
                     "PUSHBUTTON \"Commencer\", 1041, 10, 172, 72, 14\n"
                     "PUSHBUTTON \"Fermer\", 2, 95, 172, 72, 14\n"
                     "PUSHBUTTON \"Aide\", 9, 180, 172, 72, 14\nEND\n");
  WriteFile(help, "help");
  // The system language the program reads is set through this variable; CleanUp unsets it and
  // removes both files however the test ends, a failed ASSERT included.
  setenv("OSTREL_LANGID", "040C", 1);
  struct CleanUp {
    std::string files[2];
    ~CleanUp() {
      unsetenv("OSTREL_LANGID");
      for (const auto& f : files) std::remove(f.c_str());
    }
  } cleanUp{{catalog, help}};

  COstrelFormatApp app;
  int exitCode = -1;
  // The whole program runs on its own UI thread, as the class library's entry runs it, and its
  // exit code is kept.
  UiThread thread([&] { exitCode = AfxWinMain(0, nullptr); });
  HWND h = nullptr;
  // The French caption appears only if the catalog from the program's folder was chosen.
  ASSERT_TRUE(ui::WaitFor([&] { return (h = ui::FindWindowByCaption("Formater le disque")) != nullptr; }));
  ASSERT_TRUE(ui::WaitIdle());
  // The loaded language library stays held while the program runs.
  EXPECT_NE(app.LanguageLibrary(), nullptr);
  EXPECT_STREQ(app.m_pszRegistryKey, "Format CD/DVD/BD");
  EXPECT_TRUE(ui::State(h, IDC_BEGIN).enabled);
  EXPECT_EQ(ui::State(h, IDC_BEGIN).text, "Commencer");
  // Help must open the help file of the system language, from the program's folder.
  ASSERT_TRUE(ui::Click(h, IDHELP));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::OpenedHelpFiles(), (std::vector<std::string>{help}));
  // Close ends the dialog and with it the program, so the thread can be joined and its exit code
  // checked.
  ASSERT_TRUE(ui::Click(h, IDCANCEL));
  ASSERT_TRUE(thread.Join());
  EXPECT_EQ(exitCode, 0);
  // The language library is released once the program has ended.
  EXPECT_EQ(app.LanguageLibrary(), nullptr) << "freed at exit";
}

}  // namespace
}  // namespace format_dialog_test
