// Emulated drives and discs for the shell extension's and the query
// library's tests: writers of the emulated models, discs of every profile in
// the states the tables need, and the two ways a drive is busy.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace shell_test {

namespace mmc = ostrel::mmc;

// Takes the unit attentions of a power-on or a load, as the drive's other
// users would.
inline void SettleUnitAttention(char letter) {
  uint8_t cdb[6] = {0x00};
  mmc::ScsiRequest r{cdb, 6, mmc::kDirNone, nullptr, 0};
  for (int i = 0; i < 4; ++i) {
    const mmc::ScsiResult result = mmc::ExecuteScsi(letter, r);
    if (result.AspiStatus == 1 || (result.Sense[2] & 0x0F) != 0x06) return;
  }
}

inline void RemoveAllDrives() {
  for (const auto& drive : mmc::LoadDriveMap()) mmc::RemoveDrive(drive.Letter, nullptr);
}

// helper: -1 no helper device, -2 the first free instance.
inline void MakeDrive(char letter, const std::string& model, int helper = -1) {
  std::string error;
  mmc::RemoveDrive(letter, nullptr);
  ASSERT_TRUE(mmc::CreateDrive(letter, model, helper, &error)) << error;
  SettleUnitAttention(letter);
}

// The disc after `change` has had its say; `state` "blank", "appendable" or "complete".
template <typename Change>
void InsertDisc(char letter, uint16_t profile, const std::string& state, Change change) {
  mmc::DiscState disc;
  std::string error;
  ASSERT_TRUE(mmc::MakeDisc(profile, state, 0, state == "blank" ? 0 : 1000, disc, &error)) << error;
  change(disc);
  ASSERT_TRUE(mmc::InsertDisc(letter, disc, "", &error)) << error;
  SettleUnitAttention(letter);
}
inline void InsertDisc(char letter, uint16_t profile, const std::string& state = "blank") {
  InsertDisc(letter, profile, state, [](mmc::DiscState&) {});
}

// Leaves exactly `free` blocks in the open last track of a write-once disc,
// with some data written in it when it was blank.
inline void SetLastTrackFree(mmc::DiscState& disc, uint32_t free) {
  mmc::Track* last = disc.LastTrack();
  ASSERT_NE(last, nullptr);
  if (disc.Status == mmc::DiscStatus::Empty) {
    last->Nwa = last->Start + 1024;
    last->Lra = last->Nwa - 1;
    if (disc.Pow) disc.Recorded.Add(last->Start, 1024);
    disc.Status = mmc::DiscStatus::Incomplete;
  }
  last->Size = last->Nwa - last->Start + free;
  disc.Capacity = last->End();
}

template <typename Change>
void ChangeDrive(char letter, Change change) {
  mmc::CDriveSession s(letter);
  ASSERT_TRUE(s.Valid());
  change(s.Drive());
  s.MarkDriveDirty();
}

inline void SetHelperBusy(char letter, bool busy) {
  ChangeDrive(letter, [&](mmc::DriveState& d) { d.HelperBusy = busy; });
}

}  // namespace shell_test
