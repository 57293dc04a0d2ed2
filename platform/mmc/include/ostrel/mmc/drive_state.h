// The state of an emulated drive (not of its disc): tray, removal lock,
// pending unit attentions and events, the long operation in progress, mode
// page values, speed model, injected faults and command blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::mmc {

enum class LongOpKind : uint8_t { None = 0, Format = 1, Blank = 2, Close = 3, Sync = 4 };

struct LongOperation {
  LongOpKind Kind = LongOpKind::None;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  bool NeverEnds = false;
};

// An injected fault. Opcode -1 matches every command; the block range only
// limits commands that address blocks (reads, writes, verify).
struct Fault {
  int Opcode = -1;
  uint32_t FirstLba = 0;
  uint32_t LastLba = UINT32_MAX;
  int Remaining = 1;        // -1: for ever
  enum class Kind : uint8_t { Sense = 0, AspiStatus = 1, NeverFinish = 2 } What = Kind::Sense;
  uint8_t Key = 0;          // Sense
  uint8_t Asc = 0;
  uint8_t Ascq = 0;
  uint8_t Status = 0;       // AspiStatus: the request status returned
  // Sense: the command first loses what the write cache holds, and the sense
  // is reported as a deferred error (a write the drive had acknowledged
  // never reached the medium): a SYNCHRONIZE CACHE that fails.
  bool LosesCache = false;
};

struct CommandBlock {
  uint8_t Opcode = 0;
  int Pid = 0;
  uint64_t PidStart = 0;  // the holder's start time, so a reused pid is not taken for it
};

struct PendingSense {
  int Pid = 0;
  uint64_t PidStart = 0;
  uint32_t Sense = 0;  // key << 16 | asc << 8 | ascq
};

struct PreventHolder {
  int Pid = 0;
  uint64_t PidStart = 0;
};

struct DriveState {
  std::string Model;
  std::string DiscDir;        // where the disc in the drive (or its open tray) lives; "" none
  bool TrayOpen = false;
  // Medium removal is prevented while any initiator (each process is one)
  // holds its PREVENT; an initiator's ALLOW lets go of its own only. A host
  // lets a lock go when the handle of its process closes, so the lock of a
  // process that has ended is released (pid 0: not known, kept).
  bool Prevent = false;  // whether any initiator holds one
  std::vector<PreventHolder> PreventHolders;
  std::vector<uint16_t> UnitAttentions;  // asc<<8|ascq, oldest first
  // Each process is an initiator of its own: the sense of its last command
  // that ended in CHECK CONDITION is kept for its REQUEST SENSE, and its next
  // other command clears it; another process's commands neither read nor
  // clear it, and a command refused by a block never reached the drive.
  std::vector<PendingSense> PendingSenses;
  uint8_t MediaEvent = 0;     // pending GET EVENT STATUS media event code
  int64_t ReadyAtMs = 0;      // NOT READY, becoming ready, until this wall time
  LongOperation Op;
  // Mode pages (current values); the page bytes from the page code on.
  std::vector<uint8_t> WriteParameters;  // page 0x05
  bool WriteCache = true;                // page 0x08 WCE
  uint8_t ReadRetryCount = 16;           // page 0x01
  uint8_t WriteRetryCount = 16;
  uint8_t ErrorRecoveryFlags = 0xC0;     // AWRE, ARRE
  bool Swpp = false;                     // page 0x1D software write protect until power-down
  bool MrwGaa = false;                   // page 0x03 LBA space: general application area
  // READ CAPACITY of a Mount Rainier disc read raw counts the link blocks
  // (as some drives without Mount Rainier support report a fixed-packet
  // track); otherwise it reports the last block that reads.
  bool MrwLinkCapacity = false;
  std::string Speed = "instant";
  uint32_t SpinUpMs = 0;                 // becoming ready after a load
  uint32_t LongOpMs = 2000;              // immediate long operations on the instant model
  uint32_t BackgroundFormatMs = 60000;   // DVD+RW and Mount Rainier background format
  bool Log = true;
  bool TearOnPowerCut = false;
  // Every command that changes the medium is appended to the disc's write
  // journal (write_journal.h).
  bool Journal = false;
  // Reads of blocks the write cache holds are refused, as by some write-once
  // drives: they are not on the medium yet.
  bool RefuseUnsyncedReads = false;
  uint16_t ReadSpeedKbs = 0xFFFF;
  uint16_t WriteSpeedKbs = 0xFFFF;
  std::vector<Fault> Faults;
  std::vector<CommandBlock> Blocks;
  // The volume handle and the helper filter.
  int VolumeLockPid = 0;
  uint64_t VolumeLockPidStart = 0;
  uint32_t VolumeLocks = 0, VolumeUnlocks = 0, VolumeDismounts = 0;
  uint32_t Signals = 0;                  // CTarnwick::GiveSignal calls
  uint32_t HelperSignals = 0;            // IOCTL_HELPER_SIGNAL accepted
  std::string CloseEventName;            // from IOCTL_HELPER_SET_CLOSE_EVENT
  bool HelperBusy = false;               // forced busy (drivectl)
  std::vector<uint8_t> HelperBlockedOpcodes;  // IOCTL_HELPER_BLOCK_COMMAND while the medium is locked
  uint64_t CommandCount = 0;

  std::string Serialize() const;
  static bool Parse(const std::string& text, DriveState& out);
};

// Default write parameters page (0x05) bytes, page code first.
std::vector<uint8_t> DefaultWriteParameters();

}  // namespace ostrel::mmc
