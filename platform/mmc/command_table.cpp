/*
 * Maps each operation code the emulated drive knows to its handler, the flags the dispatcher
 * checks before running it, the direction of its data phase and where its command block gives the
 * data length. FindCommand scans the table in order and falls back to an entry with no flags whose
 * handler rejects the opcode. DataBytes turns the command block's length field into a byte count:
 * block counts are multiplied by the block size, and -1 means the command gives no length. Small
 * handlers with no file of their own sit here next to the table.
 */
#include "command_table.h"

#include "aspi/aspi_srb.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

void RunTestUnitReady(CommandContext&) {}  // the checks before dispatch decide

void RunInvalid(CommandContext& c) { c.Fail(kSenseIllegalRequest, kAscInvalidCommandOperationCode); }

// Refused when the drive model cannot write the current profile; otherwise the command succeeds
// and leaves all state unchanged.
void RunSendOpcInformation(CommandContext& c) {
  if (!c.Model.CanWrite(c.Profile)) return c.Fail(kSenseIllegalRequest, kAscInvalidCommandOperationCode);
  // Power calibration always succeeds.
}

// Stores the raw 16-bit read and write speed fields (bytes 2-3 and 4-5) without checking them. The
// drive is marked dirty so the new speeds are kept.
void RunSetCdSpeed(CommandContext& c) {
  c.Drive.ReadSpeedKbs = Be16(c.Cdb + 2);
  c.Drive.WriteSpeedKbs = Be16(c.Cdb + 4);
  c.Session.MarkDriveDirty();
}

// The parameter list length is in bytes 9-10. The list is only taken from the data-out buffer and
// its content is never read; a zero length is accepted without a buffer.
void RunSetStreaming(CommandContext& c) {
  uint32_t len = Be16(c.Cdb + 9);
  if (len && !c.Params(len)) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
}

// The flag set shared by the identification commands: answered with no medium, during long
// operations and without consuming a unit attention.
constexpr uint16_t kInquiryLike = kKeepsDriveState | kWithoutMedium | kDuringLongOperation | kIgnoresUnitAttention;
constexpr uint16_t kReadLike = kKeepsDriveState | kAddressesBlocks;

// Only the first entry for an opcode is ever found. MECHANISM STATUS gets the refusing handler but
// flags that let it reach that handler with no medium or during a long operation. SEND DISC
// STRUCTURE has flag 0, unlike its read counterpart, because it changes disc state.
const CommandEntry kCommands[] = {
    {kTestUnitReady, RunTestUnitReady, kKeepsDriveState, kDirNone, DataLength::None},
    {kRequestSense, CmdRequestSense, kKeepsDriveState | kWithoutMedium | kDuringLongOperation, kDirNone, DataLength::None},
    {kInquiry, CmdInquiry, kInquiryLike, kDirNone, DataLength::None},
    {kGetConfiguration, CmdGetConfiguration, kInquiryLike, kDirNone, DataLength::None},
    {kGetEventStatusNotification, CmdGetEventStatus, kWithoutMedium | kDuringLongOperation | kIgnoresUnitAttention,
     kDirNone, DataLength::None},
    {kMechanismStatus, RunInvalid, kWithoutMedium | kDuringLongOperation, kDirNone, DataLength::None},
    {kModeSense10, CmdModeSense, kKeepsDriveState | kWithoutMedium | kDuringLongOperation, kDirNone, DataLength::None},
    {kModeSelect10, CmdModeSelect, kWithoutMedium, kDirOut, DataLength::Bytes16At7},
    {kReadCapacity, CmdReadCapacity, kKeepsDriveState, kDirNone, DataLength::None},
    {kReadFormatCapacities, CmdReadFormatCapacities, kKeepsDriveState | kWithoutMedium, kDirNone, DataLength::None},
    {kReadDiscInformation, CmdReadDiscInformation, kKeepsDriveState, kDirNone, DataLength::None},
    {kReadTrackInformation, CmdReadTrackInformation, kKeepsDriveState, kDirNone, DataLength::None},
    {kReadToc, CmdReadToc, kKeepsDriveState, kDirNone, DataLength::None},
    {kReadDiscStructure, CmdReadDiscStructure, kKeepsDriveState, kDirNone, DataLength::None},
    {kSendDiscStructure, CmdSendDiscStructure, 0, kDirOut, DataLength::Bytes16At8},
    {kRead10, CmdRead, kReadLike, kDirIn, DataLength::Blocks16At7},
    {kRead12, CmdRead, kReadLike, kDirIn, DataLength::Blocks32At6},
    {kWrite10, CmdWrite, kReadLike, kDirOut, DataLength::Blocks16At7},
    {kWrite12, CmdWrite, kReadLike, kDirOut, DataLength::Blocks32At6},
    {kVerify10, CmdVerify, kReadLike, kDirNone, DataLength::None},
    {kSynchronizeCache, CmdSynchronizeCache, kJournaled, kDirNone, DataLength::None},
    {kFormatUnit, CmdFormatUnit, kJournaled, kDirNone, DataLength::None},
    {kBlank, CmdBlank, kJournaled, kDirNone, DataLength::None},
    {kCloseTrackSession, CmdCloseTrackSession, kJournaled, kDirNone, DataLength::None},
    {kReserveTrack, CmdReserveTrack, kJournaled, kDirNone, DataLength::None},
    {kStartStopUnit, CmdStartStopUnit, kWithoutMedium, kDirNone, DataLength::None},
    {kPreventAllowMediumRemoval, CmdPreventAllow, kWithoutMedium, kDirNone, DataLength::None},
    {kSendOpcInformation, RunSendOpcInformation, 0, kDirNone, DataLength::None},
    {kSetCdSpeed, RunSetCdSpeed, kWithoutMedium, kDirNone, DataLength::None},
    {kSetStreaming, RunSetStreaming, kWithoutMedium, kDirNone, DataLength::None},
};

// Opcode 0 here is never matched; only its handler and empty flags matter to callers.
const CommandEntry kUnknown = {0, RunInvalid, 0, kDirNone, DataLength::None};

}  // namespace

// For example, a READ(10) whose bytes 7-8 hold 0x0010 yields 16 * kBlockSize bytes. A byte-length
// field is returned as it stands.
int64_t CommandEntry::DataBytes(const uint8_t* cdb) const {
  switch (Length) {
    case DataLength::Blocks16At7: return static_cast<int64_t>(Be16(cdb + 7)) * kBlockSize;
    case DataLength::Blocks32At6: return static_cast<int64_t>(Be32(cdb + 6)) * kBlockSize;
    case DataLength::Bytes16At7: return Be16(cdb + 7);
    case DataLength::Bytes16At8: return Be16(cdb + 8);
    case DataLength::None: break;
  }
  return -1;
}

// Linear search over the table; every call returns a reference to static storage, never null.
const CommandEntry& FindCommand(uint8_t opcode) {
  for (const CommandEntry& e : kCommands)
    if (e.Opcode == opcode) return e;
  return kUnknown;
}

}  // namespace ostrel::mmc
