// A recorder of every request a test's programs send to the emulated drive.
// A test binary linked with the library ostrel_mmc_send_recorder has
// KsoAspiSendSrb wrapped (-Wl,--wrap): each request reaches the emulated drive
// through here and is recorded with its command block, its outgoing data
// (not the blocks of WRITE(10)/WRITE(12), which the disc keeps) and its
// status. A test may also stand in for another drive firmware by rewriting
// the answers of data-in commands.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ostrel::mmc::testing {

struct RecordedCommand {
  uint8_t Letter = 0;
  std::vector<uint8_t> Cdb;
  std::vector<uint8_t> DataOut;
  uint8_t Status = 0;
};

std::vector<RecordedCommand> RecordedCommands();
// The recorded commands with operation code `opcode`.
std::vector<RecordedCommand> RecordedCommands(uint8_t opcode);
void ClearRecordedCommands();

// Called with each data-in answer the drive completed, before the program
// sees it; null for the drive's own answers.
using AnswerRewriter = std::function<void(const std::vector<uint8_t>& cdb, uint8_t* data, uint32_t length)>;
void SetAnswerRewriter(AnswerRewriter rewriter);

// Called with each command block before it reaches the drive, outside the
// recorder's lock (it may act on the drive: a power cut, a tray opened by
// hand); null for none.
using BeforeSend = std::function<void(const std::vector<uint8_t>& cdb)>;
void SetBeforeSend(BeforeSend hook);

}  // namespace ostrel::mmc::testing
