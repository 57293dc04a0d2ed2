// Tray's tests: emulated drives with discs and helper devices, the suite key
// with an install folder, and stand-ins for the programs Tray starts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drive_lock.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_peek.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/registry.h"
#include "ostrel/testing/wait_for.h"
#include "registry_key.h"

// The drive's eject button, as the helper filter OstrelHLP serves it.
bool PressEjectButton(char letter, std::string* error);

namespace tray_test {

namespace mmc = ostrel::mmc;
inline constexpr uint16_t kProfileCdR = ::mmc::kProfileCdR;
inline constexpr uint16_t kProfileBdRSrm = ::mmc::kProfileBdRSrm;

class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& drive : mmc::LoadDriveMap()) mmc::RemoveDrive(drive.Letter, nullptr);
    folder_ = std::string(std::getenv("OSTREL_ROOT")) + "/install-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    mkdir(folder_.c_str(), 0755);
    SetInstallFolder(folder_);
  }

  static void SetInstallFolder(const std::string& folder) {
    CRegistryKey key(HKEY_LOCAL_MACHINE);
    if (folder.empty()) {
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSuiteKeyPath);
      return;
    }
    ASSERT_TRUE(key.CreateKey(HKEY_LOCAL_MACHINE, kSuiteKeyPath));
    ASSERT_TRUE(key.WriteString(kInstallFolderValue, folder));
  }

  // helper: -1 no helper device, -2 the first free instance.
  static void MakeDrive(char letter, int helper = -2) {
    std::string error;
    mmc::RemoveDrive(letter, nullptr);
    ASSERT_TRUE(mmc::CreateDrive(letter, "bd-pow", helper, &error)) << error;
    Settle(letter);
  }
  static void InsertDisc(char letter, uint16_t profile, const std::string& state) {
    mmc::DiscState disc;
    std::string error;
    ASSERT_TRUE(mmc::MakeDisc(profile, state, 0, state == "blank" || state == "pow" ? 0 : 1000, disc, &error))
        << error;
    ASSERT_TRUE(mmc::InsertDisc(letter, disc, "", &error)) << error;
    Settle(letter);
  }
  // A CD-R whose session is still open: a blank disc with its first packet
  // written, as a packet-writing program leaves it.
  static void InsertOpenCdR(char letter) {
    InsertDisc(letter, kProfileCdR, "blank");
    std::vector<uint8_t> data(32 * 2048, 0x5A);
    uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 32, 0};
    mmc::ScsiRequest r{cdb, 10, mmc::kDirOut, data.data(), static_cast<uint32_t>(data.size())};
    ASSERT_EQ(mmc::ExecuteScsi(letter, r).AspiStatus, 1);
  }
  // Takes the unit attentions of a power-on or a load, as other users would.
  static void Settle(char letter) {
    uint8_t cdb[6] = {0x00};
    mmc::ScsiRequest r{cdb, 6, mmc::kDirNone, nullptr, 0};
    for (int i = 0; i < 4; ++i) {
      const mmc::ScsiResult result = mmc::ExecuteScsi(letter, r);
      if (result.AspiStatus == 1 || (result.Sense[2] & 0x0F) != 0x06) return;
    }
  }
  static bool TrayOpen(char letter) { return mmc::TrayIsOpenNow(letter); }
  static uint32_t HelperSignals(char letter) { return mmc::HelperSignalCount(letter); }
  static void SetHelperBusy(char letter, bool busy) { mmc::SetHelperBusy(letter, busy); }
  static void SetPrevent(char letter, bool prevent) { mmc::SetRemovalPrevented(letter, prevent); }
  // The drive's eject button: the helper hands the disc to Tray's watcher.
  static void PressEject(char letter) {
    std::string error;
    ASSERT_TRUE(::PressEjectButton(letter, &error)) << error;
  }

  // A stand-in for a program Tray starts: it writes its arguments and its
  // working folder to "<name>.args" and, with `hold`, waits until
  // "<name>.release" appears (at most 30 s).
  void MakeProgram(const std::string& name, bool hold) const {
    const std::string path = folder_ + name;
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "echo \"$*|$(pwd)/\" > \"" << path << ".args.tmp\" && mv \"" << path << ".args.tmp\" \"" << path
        << ".args\"\n";
    if (hold)
      out << "i=0; while [ ! -e \"" << path << ".release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
          << "rm -f \"" << path << ".release\"\n";
    out.close();
    chmod(path.c_str(), 0755);
  }
  // "<arguments>|<working folder>" of the last start, "" before one.
  std::string ProgramArgs(const std::string& name) const {
    std::ifstream in(folder_ + name + ".args");
    std::string line;
    std::getline(in, line);
    return line;
  }
  bool WaitForProgram(const std::string& name) const {
    return ostrel::testing::WaitFor([&] { return !ProgramArgs(name).empty(); });
  }
  void ReleaseProgram(const std::string& name) const { std::ofstream(folder_ + name + ".release") << "go\n"; }
  void ForgetProgramRun(const std::string& name) const { unlink((folder_ + name + ".args").c_str()); }

  std::string folder_;
};

}  // namespace tray_test
