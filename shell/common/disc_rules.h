// What the shell extension and the query library decide alike about a disc:
// whether another program holds the drive, and when a BD-R has room for a
// volume. One rule for the context menu, the property page and the query
// library, the same as the windowed format program's: a BD-R is formatable
// when its free blocks are at least the threshold.
#pragma once

#include <cstdint>

#include "SCSIDrv.h"
#include "bd_r_room.h"

namespace shell_rules {

// The drive is held by another program of the suite (its DriveLockMutex) or
// its helper device reports it busy. Nothing may be sent to such a drive.
bool DriveBusy(char letter);

// A drive just powered on or loaded answers its first command with a unit
// attention, which the answer clears: TEST UNIT READY takes them (at most
// three) before the queries whose answers count.
void TakeUnitAttentions(CScsiDrv& drive);

// Feature 0x38 (BD-R pseudo-overwrite) answered and current.
bool PowCurrent(CScsiDrv& drive);

// The free blocks of tracks 1 to the last track of the last session; false
// when a track read fails.
bool SumFreeBlocks(CScsiDrv& drive, const DiscInfo& disc, uint64_t* sum);

// A BD-R (0x41) may be formatted: it is blank, or its free blocks reach the
// threshold for the drive's pseudo-overwrite state.
bool BdRFormatable(CScsiDrv& drive, const DiscInfo& disc);

}  // namespace shell_rules
