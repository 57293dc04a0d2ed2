// Latchmere's test fixture: emulated drives with discs, the dialog on an
// interface thread of its own over the headless backend, and the firmware
// variant filter.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "drive_variant.h"
#include "latchmere_app.h"
#include "latchmere_dlg.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/ui/testing.h"

namespace latchmere_test {

namespace mmc = ostrel::mmc;
namespace ui = ostrel::ui::testing;

inline constexpr const char* kCaption = "Enable/Disable Write Protect";

using ui::UiThread;

class LatchmereFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::RegisterBuiltinResources(kLatchmereCatalog);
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

  // False before SetUp: the test picks the real toolkit itself (the backend
  // is chosen once, before the first window).
  bool headless_ = true;

  // helper: -1 no helper device, -2 the first free instance.
  static void MakeDrive(char letter, const std::string& model, int helper = -1) {
    std::string error;
    mmc::RemoveDrive(letter, nullptr);
    ASSERT_TRUE(mmc::CreateDrive(letter, model, helper, &error)) << error;
    SettleUnitAttention(letter);
  }
  static void InsertDisc(char letter, uint16_t profile, bool protect, const std::string& state = "blank") {
    mmc::DiscState disc;
    std::string error;
    ASSERT_TRUE(mmc::MakeDisc(profile, state, 0, 0, disc, &error)) << error;
    disc.PersistentWriteProtect = protect;
    ASSERT_TRUE(mmc::InsertDisc(letter, disc, "", &error)) << error;
    SettleUnitAttention(letter);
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
  static bool DiscProtected(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() && s.Disc() != nullptr && s.Disc()->PersistentWriteProtect;
  }
  static bool TrayOpen(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() && s.Drive().TrayOpen;
  }
  static bool RemovalPrevented(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() && s.Drive().Prevent;
  }
  static uint32_t HelperSignals(char letter) {
    mmc::CDriveSession s(letter);
    return s.Valid() ? s.Drive().HelperSignals : 0;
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
};

}  // namespace latchmere_test
