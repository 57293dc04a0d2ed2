// The emulated drive's command table: for every operation code the handler
// and what the firmware checks before it runs it. The dispatch
// (mmc_drive.cpp) runs those generic checks once, from these facts; a new
// command is one row here and its handler.
#pragma once

#include <cstdint>

#include "command_context.h"

namespace ostrel::mmc {

enum CommandFlag : uint16_t {
  kKeepsDriveState = 1 << 0,       // never changes the drive's own state (only, perhaps, the disc)
  kWithoutMedium = 1 << 1,         // answered with no medium and while becoming ready
  kDuringLongOperation = 1 << 2,   // answered while a long operation runs
  kIgnoresUnitAttention = 1 << 3,  // a pending unit attention is neither reported nor cleared
  kAddressesBlocks = 1 << 4,       // a block range (faults may be limited to one)
  kJournaled = 1 << 5,             // changes the medium: appended to the write journal when it succeeds
};

// Where the command block gives the length of its data phase.
enum class DataLength : uint8_t {
  None,
  Blocks16At7,  // blocks, 16 bits at byte 7
  Blocks32At6,  // blocks, 32 bits at byte 6
  Bytes16At7,   // bytes, 16 bits at byte 7
  Bytes16At8,   // bytes, 16 bits at byte 8
};

struct CommandEntry {
  uint8_t Opcode;
  void (*Run)(CommandContext& c);
  uint16_t Flags;
  uint8_t Direction;  // of the data phase whose length the block gives (kDirIn, kDirOut)
  DataLength Length;

  bool Has(CommandFlag f) const { return (Flags & f) != 0; }
  // The data phase's length in bytes from the command block; -1 when the
  // block gives none.
  int64_t DataBytes(const uint8_t* cdb) const;
};

// The entry of an operation code; a command the drive does not know gets an
// entry with no flags whose handler refuses it.
const CommandEntry& FindCommand(uint8_t opcode);

}  // namespace ostrel::mmc
