// Every request the drive layer sends in Close's tests: the test binaries
// are linked with --wrap=KsoAspiSendSrb, so each passes through here on its
// way to the emulated drive and is recorded with its command block, its
// outgoing data and its status.
#pragma once

#include <cstdint>
#include <vector>

namespace close_test {

struct RecordedCommand {
  uint8_t Letter = 0;
  std::vector<uint8_t> Cdb;
  std::vector<uint8_t> DataOut;
  uint8_t Status = 0;
};

std::vector<RecordedCommand> RecordedCommands();
std::vector<RecordedCommand> RecordedCommands(uint8_t opcode);
void ClearRecordedCommands();

}  // namespace close_test
