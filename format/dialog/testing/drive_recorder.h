// Every request of the format dialog's tests passes through here (the test
// binaries are linked with --wrap=KsoAspiSendSrb): the emulated drive
// answers, the firmware variant may change what the drive says about its
// format features, and every command is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/mmc/send_recorder.h"

namespace format_dialog_test {

struct DriveVariant {
  // First byte of the Formattable feature (0x23): -1 as the drive says, -2
  // the drive does not report the feature at all.
  int FormattableBits = -1;
};
void SetDriveVariant(const DriveVariant& variant);

using ostrel::mmc::testing::ClearRecordedCommands;
using ostrel::mmc::testing::RecordedCommand;
using ostrel::mmc::testing::RecordedCommands;

}  // namespace format_dialog_test
