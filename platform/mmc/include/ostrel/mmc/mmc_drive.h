// The emulated MMC drive: runs one SCSI command on a drive of the drive map,
// and the drive's physical actions (tray, disc change, power cut).
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_state.h"
#include "ostrel/mmc/power_cut.h"

namespace ostrel::mmc {

inline constexpr uint8_t kDirNone = 0;
inline constexpr uint8_t kDirIn = 0x08;
inline constexpr uint8_t kDirOut = 0x10;

struct ScsiRequest {
  const uint8_t* Cdb = nullptr;
  uint8_t CdbLength = 0;
  uint8_t Direction = kDirNone;
  uint8_t* Data = nullptr;
  uint32_t DataLength = 0;
};

struct ScsiResult {
  uint8_t AspiStatus = 0;    // SS_COMP, SS_ERR (check condition) or 0x80 and above
  uint8_t HostStatus = 0;
  uint8_t TargetStatus = 0;
  uint8_t Sense[18] = {};
  uint32_t Transferred = 0;
};

// Transfer rate in KB/s of a named speed model ("8x-dvd", "24x-cd", "2x-bd", ...); 0 for
// "instant" and unknown names.
uint32_t SpeedKbs(const std::string& speed, uint16_t profile);

// Runs one command as the calling process (its blocks do not hold it back).
ScsiResult ExecuteScsi(char letter, const ScsiRequest& request);

// Lets go of a prevent-removal lock whose process has ended, as the host does
// when that process's handle closes; true when it did.
bool ReleasePreventOfEndedProcess(DriveState& d);

// Physical actions, each atomic against commands.
// Opens the tray; refused (false) while removal is prevented unless `force`.
bool OpenTray(char letter, bool force, std::string* error);
// Closes the tray; a disc in it is loaded (unit attention, media event).
bool CloseTray(char letter, std::string* error);
// Puts a new disc into the drive (tray opened and closed around it).
bool InsertDisc(char letter, const DiscState& disc, const std::string& dir, std::string* error);
// Takes the disc out (the tray stays open).
bool RemoveDisc(char letter, std::string* error);
// Cuts the power: the write cache keeps what `plan` says (power_cut.h), the
// drive comes back with a power-on unit attention. Returns the number of
// blocks that were lost.
int PowerCut(char letter, const PowerCutPlan& plan, std::string* error);
// All of the cache lost; with `tear`, the first half of the last write kept.
int PowerCut(char letter, bool tear, std::string* error);

}  // namespace ostrel::mmc
