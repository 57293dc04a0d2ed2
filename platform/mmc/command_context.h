// What a command handler of the emulated drive works with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ostrel/mmc/drive_model.h"
#include "ostrel/mmc/drive_store.h"
#include "mmc/mmc_sense.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/power_cut.h"

namespace ostrel::mmc {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be24(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }
inline void Put24(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v >> 16), Put16(p + 1, v); }
inline void Put32(uint8_t* p, uint32_t v) { Put16(p, v >> 16), Put16(p + 2, v); }

struct CommandContext {
  CDriveSession& Session;
  DriveState& Drive;
  DiscState* Disc;  // null when no medium is loaded
  const DriveModel& Model;
  const uint8_t* Cdb;
  uint8_t CdbLength;
  uint8_t Direction;
  uint8_t* Data;
  uint32_t DataLength;
  int64_t NowMs;
  uint16_t Profile;   // current profile, 0 without a medium
  bool RawMrw;        // a Mount Rainier disc read in its raw layout

  bool Check = false;
  uint8_t Sense[18] = {};
  uint32_t Transferred = 0;
  bool Overrun = false;
  uint32_t WrittenBlocks = 0;  // for the speed model
  uint32_t ReadBlocks = 0;
  bool WriteBuffered = false;  // the written blocks wait in the drive's buffer (cached, no FUA)
  bool DrainsBuffer = false;   // completes once the buffer is written (SYNCHRONIZE CACHE)
  bool NeverFinish = false;    // an injected fault: the long operation started never ends
  bool Erased = false;         // the command left the whole image reading zeros

  void Fail(uint8_t key, uint16_t ascAscq, int progress = -1) {
    Check = true;
    std::memset(Sense, 0, sizeof Sense);
    Sense[0] = 0x70;
    Sense[2] = key;
    Sense[7] = 10;
    Sense[12] = static_cast<uint8_t>(ascAscq >> 8);
    Sense[13] = static_cast<uint8_t>(ascAscq);
    if (progress >= 0) {
      Sense[15] = 0x80;
      Put16(Sense + 16, static_cast<uint32_t>(progress));
    }
  }
  // Data in: at most the allocation length and never more than the buffer.
  void Reply(const void* bytes, uint32_t length, uint32_t allocation) {
    uint32_t n = length < allocation ? length : allocation;
    if (n > DataLength) n = DataLength;
    if (n && Data) std::memcpy(Data, bytes, n);
    Transferred = n;
  }
  // The parameter list of a data-out command; null when the buffer is too short.
  const uint8_t* Params(uint32_t length) {
    if (length == 0) return Data;
    if (Direction != kDirOut || !Data || DataLength < length) return nullptr;
    Transferred = length;
    return Data;
  }
  // Medium not present: a tray drive tells whether its tray is open, a
  // slot-loading drive has no tray to tell of.
  uint16_t NoMediumAsc() const {
    if (Model.Slot) return ::mmc::kAscMediumNotPresent;
    return Drive.TrayOpen ? ::mmc::kAscMediumNotPresentTrayOpen : ::mmc::kAscMediumNotPresentTrayClosed;
  }
  bool Dvd() const { return Profile >= 0x10 && Profile < 0x40; }
  bool Bd() const { return Profile >= 0x40 && Profile < 0x50; }
  bool Cd() const { return Profile >= 0x08 && Profile < 0x10; }
};

// Handlers (each fills Check/Sense or data).
void CmdInquiry(CommandContext& c);
void CmdRequestSense(CommandContext& c);
void CmdGetConfiguration(CommandContext& c);
void CmdGetEventStatus(CommandContext& c);
void CmdModeSense(CommandContext& c);
void CmdModeSelect(CommandContext& c);
void CmdReadCapacity(CommandContext& c);
void CmdReadFormatCapacities(CommandContext& c);
void CmdReadDiscInformation(CommandContext& c);
void CmdReadTrackInformation(CommandContext& c);
void CmdReadToc(CommandContext& c);
void CmdReadDiscStructure(CommandContext& c);
void CmdSendDiscStructure(CommandContext& c);
void CmdRead(CommandContext& c);
void CmdWrite(CommandContext& c);
void CmdVerify(CommandContext& c);
void CmdSynchronizeCache(CommandContext& c);
void CmdFormatUnit(CommandContext& c);
void CmdBlank(CommandContext& c);
void CmdCloseTrackSession(CommandContext& c);
void CmdReserveTrack(CommandContext& c);
void CmdStartStopUnit(CommandContext& c);
void CmdPreventAllow(CommandContext& c);

// The calling process's pending sense: kept (0 clears it) after a command
// that reached the drive, and taken by its REQUEST SENSE.
void KeepPendingSense(CDriveSession& s, DriveState& d, uint32_t sense);
uint32_t TakePendingSense(CDriveSession& s, DriveState& d);

// Long operations.
void StartLongOperation(CommandContext& c, LongOpKind kind, bool immediate, uint64_t blocks);
// Progress 0..65535 of the running operation.
int LongOperationProgress(const DriveState& d, int64_t nowMs);
// Transfer rate of the speed model in KB/s (0: instant).
uint32_t SpeedKbs(const std::string& speed, uint16_t profile);
// The sense data that reports the running long operation.
uint16_t LongOperationAsc(LongOpKind kind);

// Write cache (write_cache.cpp).
// Before a write the cache holds: keeps the blocks' content to go back to.
void WriteCacheRecord(CommandContext& c, uint64_t imageOffset, uint32_t blocks);
// After a write that reached the medium while others are cached (FUA).
void WriteCacheDurable(CommandContext& c, uint64_t imageOffset, uint32_t blocks, const uint8_t* data);
// Whether any of the blocks is in the cache, not yet on the medium.
bool WriteCacheHolds(CommandContext& c, uint64_t imageOffset, uint32_t blocks);
void WriteCacheCommit(CDriveSession& s);  // the cache reached the medium
// Loses the cache as `plan` says (a power cut, or a synchronisation that
// failed); returns the blocks lost.
uint64_t WriteCacheCut(CDriveSession& s, const PowerCutPlan& plan, bool powerCycle);

// Write journal (journal_write.cpp), each a no-op while the drive's
// journal is off.
void JournalStart(CDriveSession& s);
void JournalWrite(CommandContext& c, uint64_t imageBlock, uint32_t blocks, const uint8_t* data, bool cached);
void JournalCommand(CommandContext& c);  // a command of the table that changes the medium, after it succeeded
void JournalCommit(CDriveSession& s);
void JournalCut(CDriveSession& s, const PowerCutPlan& plan, bool powerCycle);
// The image offset of block `lba` in the current address space.
uint64_t ImageOffset(const CommandContext& c, uint32_t lba);
// Mount Rainier raw layout (drives without Mount Rainier support).
uint32_t MrwRawLastBlock(const DiscState& disc);
// The block count READ CAPACITY reports for it.
uint32_t MrwRawReportedBlocks(const CommandContext& c);
// Fills one raw block; false when it cannot be read.
bool MrwRawRead(CommandContext& c, uint32_t rawLba, uint8_t* out);
// The write parameters page applied to a WRITE of `count` blocks into `t`;
// false (with the sense) when the page does not suit the medium or track.
bool CheckWriteParameters(CommandContext& c, const Track& t, uint32_t count);
// A blank track's first write: the track takes the recording the page sets.
void BeginTrackRecording(const CommandContext& c, Track& t);
// The sequential rules.
void ApplySyncGap(DiscState& disc);
void CloseTrackOf(DiscState& disc, Track& t);
void CloseSessionOf(DiscState& disc, bool finalize);
uint32_t MrwUserBlocks(uint16_t profile, uint32_t capacity);

}  // namespace ostrel::mmc
