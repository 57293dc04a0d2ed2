// Close's test fixture: emulated drives holding write-once discs prepared as
// the format leaves them (bridge area, then the UDF volume on a virtual
// partition written sequentially, the VAT ICB last), a drive object on them,
// and readers of the disc's state and image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SCSIDrv.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_tag.h"

namespace close_test {

namespace mmc = ostrel::mmc;

// A write-once volume as the format writes it into a track from `start`:
// block -> 2048 bytes.
std::map<uint32_t, std::vector<uint8_t>> BuildVatVolume(uint32_t start, uint32_t size, int revisionIndex);

class CloseFixture : public ::testing::Test {
 public:
  void SetUp() override {
    for (const auto& drive : mmc::LoadDriveMap()) mmc::RemoveDrive(drive.Letter, nullptr);
  }

  // helper: -1 no helper device, -2 the first free instance.
  static void MakeDrive(char letter, const std::string& model, int helper = -1);
  static void InsertDisc(char letter, uint16_t profile, const std::string& state, uint32_t capacity = 0);
  static void SettleUnitAttention(char letter);
  static void AddFault(char letter, const mmc::Fault& fault);
  static mmc::DiscState Disc(char letter);
  static mmc::DriveState DriveOf(char letter);
  static std::string ImagePath(char letter);
  static std::vector<uint8_t> ReadBlock(char letter, uint32_t lba);

 protected:
  // Writes blocks at the track's next writable address, zeros where the
  // map has none, up to the map's last block; then flushes the cache (which
  // leaves the drive's link blocks behind the data) unless `flush` is off.
  void WriteSequential(char letter, uint32_t from, const std::map<uint32_t, std::vector<uint8_t>>& blocks,
                       bool flush = true);
  // A blank write-once disc formatted the way the format leaves it: bridge
  // area zeros, the VAT volume from block 256 (anchor) on.
  void FormatWriteOnce(char letter, uint16_t profile, uint32_t capacity, int revisionIndex = 2);

  CScsiDrv drive_;
  CUdfTagCrcTable crc_;
};

}  // namespace close_test
