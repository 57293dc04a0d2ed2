// Mode pages, operation codes and profile groups the format engine uses.
#pragma once

#include <cstdint>

#include "mmc/mmc_profiles.h"

inline constexpr uint8_t kPageErrorRecovery = 0x01;
inline constexpr uint8_t kPageMrw = 0x03;
inline constexpr uint8_t kPageWriteParameters = 0x05;
inline constexpr uint8_t kPageCaching = 0x08;

inline constexpr uint8_t kOpRead10 = 0x28;
inline constexpr uint8_t kOpWrite10 = 0x2A;

// Write parameters page (0x05), offsets from the page code.
namespace wp {
inline constexpr int kWriteType = 2;     // bits 0-3; bit 6 buffer-underrun protection
inline constexpr int kTrackMode = 3;     // bits 0-3; bit 5 fixed packets; bits 6-7 multi-session
inline constexpr int kDataBlockType = 4;
inline constexpr int kLinkSize = 5;
inline constexpr int kSessionFormat = 8;
inline constexpr int kPacketSize = 10;   // 4 bytes
}  // namespace wp

inline bool IsWriteOnceProfile(uint8_t profile) {
  switch (profile) {
    case mmc::kProfileCdR: case mmc::kProfileDvdR: case mmc::kProfileDvdRDlSequential: case mmc::kProfileDvdRDlLayerJump: case mmc::kProfileDvdPlusR: case mmc::kProfileDvdPlusRDl: case mmc::kProfileBdRSrm: case mmc::kProfileBdRRrm:
      return true;
    default:
      return false;
  }
}
