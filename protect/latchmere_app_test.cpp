// Latchmere's start: the language catalog and help file by the system
// language, and the program's own English resources.
#include "latchmere_app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "latchmere_dlg.h"
#include "latchmere_test_support.h"

namespace latchmere_test {
namespace {

class LatchmereAppTest : public LatchmereFixture {
 protected:
  void TearDown() override {
    AfxSetResourceHandle(nullptr);
    LatchmereFixture::TearDown();
  }
  static std::string Folder() { return std::string(std::getenv("OSTREL_ROOT")) + "/"; }
  static void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  static std::string Text(UINT id) {
    CString s;
    s.LoadString(id);
    return s.GetString();
  }
};

TEST_F(LatchmereAppTest, OwnEnglishResources) {
  EXPECT_EQ(Text(211), "About Latchmere(&A)...");
  EXPECT_EQ(Text(213), "Enable write protect ");
  EXPECT_EQ(Text(214), "Disable write protect ");
  EXPECT_EQ(Text(215), "fail");
  EXPECT_EQ(Text(216), "successfully");
  std::string dialog;
  ASSERT_TRUE(ostrel::ui::LoadResourceText("DIALOG", IDD_LATCHMERE, &dialog));
  ostrel::ui::DialogTemplate t;
  std::string error;
  ASSERT_TRUE(ostrel::ui::ParseDialogTemplate(dialog, &t, &error)) << error;
  EXPECT_EQ(t.caption, "Enable/Disable Write Protect");
  std::vector<int> ids;
  for (const auto& c : t.controls) ids.push_back(c.id);
  for (int id : {IDC_DRIVE_COMBO, IDC_TOGGLE, IDC_STATUS, IDC_EXIT, IDHELP})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

TEST_F(LatchmereAppTest, SatelliteCatalogComesFromTheInstallFolderWithEnglishFallback) {
  // A German catalog that translates only some strings.
  WriteFile(Folder() + "GeRes.dll",
            "OSTREL-RESOURCES 1\nSTRINGTABLE\n213 \"Schreibschutz aktivieren \"\n216 \"erfolgreich\"\nEND\n");
  HMODULE german = LoadLanguageCatalog(LanguageFor(1031), Folder());
  ASSERT_NE(german, nullptr);
  AfxSetResourceHandle(german);
  EXPECT_EQ(Text(213), "Schreibschutz aktivieren ");
  EXPECT_EQ(Text(216), "erfolgreich");
  EXPECT_EQ(Text(215), "fail") << "a string the catalog lacks stays English";
  AfxSetResourceHandle(nullptr);
  FreeLibrary(german);

  // Portuguese without its catalog: English, while the help file stays Portuguese.
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(2070), Folder()), nullptr);
  EXPECT_STREQ(LanguageFor(2070).HelpFile, "OstrelDiscPo.chm");
  // English has no catalog to load.
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(1033), Folder()), nullptr);
  // Only the install folder counts: the German catalog is not found in another one.
  EXPECT_EQ(LoadLanguageCatalog(LanguageFor(1031), Folder() + "elsewhere/"), nullptr);
}

// The whole program in this process, as the class library runs it, on a
// Russian system whose catalog lies in the program's folder.
TEST_F(LatchmereAppTest, ProgramRunsInTheSystemLanguageAndOpensItsHelp) {
  MakeDrive('E', "bd", -1);
  InsertDisc('E', 0x12, false);
  const std::string folder = ProgramFolder();
  const std::string catalog = folder + "RuRes.dll", help = folder + "OstrelDiscRu.chm";
  WriteFile(catalog, "OSTREL-RESOURCES 1\nSTRINGTABLE\n213 \"Включить защиту \"\nEND\n");
  WriteFile(help, "help");
  setenv("OSTREL_LANGID", "0419", 1);
  struct CleanUp {
    std::string files[2];
    ~CleanUp() {
      unsetenv("OSTREL_LANGID");
      for (const auto& f : files) std::remove(f.c_str());
    }
  } cleanUp{{catalog, help}};

  CLatchmereApp app;
  int exitCode = -1;
  UiThread thread([&] { exitCode = AfxWinMain(0, nullptr); });
  HWND h = nullptr;
  ASSERT_TRUE(ui::WaitFor([&] { return (h = ui::FindWindowByCaption(kCaption)) != nullptr; }));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_NE(app.LanguageLibrary(), nullptr);
  EXPECT_EQ(ui::State(h, IDC_TOGGLE).text, "Включить защиту ");
  EXPECT_EQ(ui::State(h, IDC_EXIT).text, "Exit") << "the dialog the catalog lacks is the program's own";
  ASSERT_TRUE(ui::Click(h, IDHELP));
  ASSERT_TRUE(ui::WaitIdle());
  EXPECT_EQ(ui::OpenedHelpFiles(), (std::vector<std::string>{help}));
  ASSERT_TRUE(ui::Click(h, IDC_EXIT));
  ASSERT_TRUE(thread.Join());
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(app.LanguageLibrary(), nullptr) << "freed at exit";
}

}  // namespace
}  // namespace latchmere_test
