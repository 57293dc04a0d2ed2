// The format dialog's test fixture: emulated drives with discs, the dialog
// run modally on an interface thread of its own over the headless backend,
// and the command recorder.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "drive_recorder.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/ui/testing.h"
#include "ostrel_format_app.h"
#include "ostrel_format_dlg.h"

namespace format_dialog_test {

namespace mmc = ostrel::mmc;
namespace ui = ostrel::ui::testing;

inline constexpr const char* kCaption = "Format Disc";

using ui::UiThread;

// The dialog, run modally on an interface thread of its own.
class DialogRun {
 public:
  explicit DialogRun(const std::string& arguments)
      : dlg_(arguments), ui_([this] { result_ = dlg_.DoModal(); }) {
    ui::WaitFor([&] { return (h_ = ui::FindWindowByCaption(kCaption)) != nullptr; });
    ui::WaitIdle();
  }
  ~DialogRun() {
    if (h_ && !dlg_.FormatRunning() && ui::State(h_, IDCANCEL).enabled) ui::Click(h_, IDCANCEL);
    ui_.Join();
  }
  HWND Window() const { return h_; }
  COstrelFormatDlg& Dialog() { return dlg_; }
  ui::ControlState State(int id) const { return ui::State(h_, id); }
  bool Close() {
    if (!ui::Click(h_, IDCANCEL)) return false;
    return ui_.Join();
  }

 private:
  COstrelFormatDlg dlg_;
  INT_PTR result_ = 0;
  UiThread ui_;
  HWND h_ = nullptr;
};

// Records the install folder (the build's bin, where "iso1" is) as the suite
// key's "Directory", as the setup does.
inline void RegisterInstallFolder() {
  const char* bin = std::getenv("OSTREL_BIN");
  if (bin == nullptr) {
    ADD_FAILURE() << "OSTREL_BIN (the build's bin, with iso1) is not set: run the tests through ctest";
    return;
  }
  const std::string folder = std::string(bin) + "/";
  HKEY key;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, &disposition) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(key);
}

class FormatDialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::RegisterBuiltinResources(kOstrelFormatCatalog);
    RegisterInstallFolder();
    for (const auto& drive : mmc::LoadDriveMap()) mmc::RemoveDrive(drive.Letter, nullptr);
    if (headless_) ui::UseHeadless();
    ui::ResetMessageBoxes();
    SetDriveVariant({});
    ClearRecordedCommands();
  }
  void TearDown() override {
    SetDriveVariant({});
    ui::ResetMessageBoxes();
  }

  // False before SetUp: the test picks the real toolkit itself.
  bool headless_ = true;

  // helper: -1 no helper device, -2 the first free instance. Long
  // operations of the drive take `longOpMs` of virtual time.
  static void MakeDrive(char letter, const std::string& model, int helper = -1, uint32_t longOpMs = 0) {
    std::string error;
    mmc::RemoveDrive(letter, nullptr);
    ASSERT_TRUE(mmc::CreateDrive(letter, model, helper, &error)) << error;
    {
      mmc::CDriveSession s(letter);
      s.Drive().LongOpMs = longOpMs;
      s.Drive().BackgroundFormatMs = 600000;
      s.MarkDriveDirty();
    }
    SettleUnitAttention(letter);
  }
  static mmc::DiscState Disc(uint16_t profile, const std::string& state = "blank", uint32_t capacity = 0) {
    mmc::DiscState disc;
    std::string error;
    EXPECT_TRUE(mmc::MakeDisc(profile, state, capacity, 0, disc, &error)) << error;
    return disc;
  }
  static void Insert(char letter, const mmc::DiscState& disc) {
    std::string error;
    const std::string dir = std::string(std::getenv("OSTREL_ROOT")) + "/disc-" + letter + "-" +
                            std::to_string(++DiscCounter());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(mmc::InsertDisc(letter, disc, dir, &error)) << error;
    SettleUnitAttention(letter);
  }
  static void Insert(char letter, uint16_t profile, const std::string& state = "blank", uint32_t capacity = 0) {
    Insert(letter, Disc(profile, state, capacity));
  }
  static int& DiscCounter() {
    static int n = 0;
    return n;
  }
  // Takes the unit attentions of a power-on or a load, as the drive's other
  // users would.
  static void SettleUnitAttention(char letter) {
    uint8_t cdb[6] = {0x00};
    mmc::ScsiRequest r{cdb, 6, mmc::kDirNone, nullptr, 0};
    for (int i = 0; i < 4; ++i) {
      const mmc::ScsiResult result = mmc::ExecuteScsi(letter, r);
      if (result.AspiStatus == 1 || (result.Sense[2] & 0x0F) != 0x06) return;
    }
  }
  static void SetHelperBusy(char letter, bool busy) {
    mmc::CDriveSession s(letter);
    s.Drive().HelperBusy = busy;
    s.MarkDriveDirty();
  }
  static void AddFault(char letter, const mmc::Fault& fault) {
    mmc::CDriveSession s(letter);
    s.Drive().Faults.push_back(fault);
    s.MarkDriveDirty();
  }
  static mmc::DiscState DiscNow(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() && s.Disc() != nullptr ? *s.Disc() : mmc::DiscState();
  }
  static bool TrayOpen(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() && s.Drive().TrayOpen;
  }
};

}  // namespace format_dialog_test
