// A firmware variant of the emulated drive for Latchmere's tests. The test
// binary is linked with --wrap=KsoAspiSendSrb, so every request passes through
// here: the emulated drive answers, then the variant rewrites the answers
// that differ between drive firmwares (the write-protect feature's bits and
// the disc-structure list), and every command is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/mmc/send_recorder.h"

namespace latchmere_test {

enum class StructureListVariant {
  AsDrive,        // what the emulated drive lists
  C0ReadOnly,     // format 0xC0 listed without its SEND bit
  C0Missing,      // no format 0xC0 entry
};

struct DriveVariant {
  int FeatureBits = -1;  // first byte of feature 0x04 (write protect); -1: as the drive says
  StructureListVariant List = StructureListVariant::AsDrive;
};

void SetDriveVariant(const DriveVariant& variant);

using ostrel::mmc::testing::ClearRecordedCommands;
using ostrel::mmc::testing::RecordedCommand;
using ostrel::mmc::testing::RecordedCommands;

}  // namespace latchmere_test
