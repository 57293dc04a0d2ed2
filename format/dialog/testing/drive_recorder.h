// Every request of the format dialog's tests passes through here (the test
// binaries are linked with --wrap=KsoAspiSendSrb): the emulated drive
// answers, the firmware variant may change what the drive says about its
// format features, and every command is recorded.
#pragma once

#include <cstdint>
#include <vector>

namespace format_dialog_test {

struct DriveVariant {
  // First byte of the Formattable feature (0x23): -1 as the drive says, -2
  // the drive does not report the feature at all.
  int FormattableBits = -1;
};
void SetDriveVariant(const DriveVariant& variant);

struct RecordedCommand {
  uint8_t Letter = 0;
  std::vector<uint8_t> Cdb;
  uint8_t Status = 0;
};
std::vector<RecordedCommand> RecordedCommands();
std::vector<RecordedCommand> RecordedCommands(uint8_t opcode);
void ClearRecordedCommands();

}  // namespace format_dialog_test
