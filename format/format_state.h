// What one format run finds out and carries from step to step.
#pragma once

#include <cstdint>
#include <vector>

#include "drive/disc_info.h"

struct DefectRange {
  uint32_t Start = 0;
  uint32_t Blocks = 0;
  bool operator==(const DefectRange&) const = default;
};

struct RecordedRange {
  uint32_t Start = 0;
  uint32_t Bytes = 0;
  uint32_t WriteCode = 0;  // the write's failure when it was let through for the verification
  std::vector<uint8_t> Data;  // what was written, compared with what reads back
};

struct VerifyError {
  static constexpr uint8_t kReadFailure = 8;  // also a block that reads back other than written
  uint8_t Kind = 0;  // 0 none
  uint32_t Block = 0;
  uint32_t Code = 0;
};

// Access types of the partition descriptor.
inline constexpr uint32_t kAccessWriteOnce = 2;
inline constexpr uint32_t kAccessOverwritable = 4;
inline constexpr uint32_t kAccessPseudoOverwrite = 0;

struct FormatRunState {
  uint8_t Profile = 0;
  DiscInfo Disc;
  uint32_t Start = 0;  // S: first block of the writable area
  uint32_t Size = 0;   // blocks of the writable area
  uint32_t AccessType = kAccessOverwritable;
  uint32_t RunFlags = 0;
  uint32_t PacketCode = 32;  // 1, 16 or 32
  bool FixedPackets = true;
  uint32_t MetadataStart = 0, MetadataSize = 0, MirrorStart = 0;
  std::vector<DefectRange> Defects;
  std::vector<RecordedRange> Recorded;
  VerifyError Verify;
  // The bridge image could not be written from the template, so the volume
  // must carry its own recognition sequence.
  bool BridgeTemplateMissing = false;
};
