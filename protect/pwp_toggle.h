// The protection toggle of Latchmere: what the worker thread does to switch a
// disc's persistent write protection (SEND DISC STRUCTURE format 0xC0).
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "SCSIDrv.h"
#include "mmc_records.h"

// Latchmere's own failures (SourceLineError module number).
inline constexpr uint32_t kModuleLatchmere = 12;

// The write protection status parameter list sent with format 0xC0.
struct PwpParameterList {
  uint8_t Data[8] = {0, 6, 0, 0, 0, 0, 0, 0};
  explicit PwpParameterList(bool protect) { Data[4] = protect ? 0x02 : 0x00; }
};

// The disc-structure list of the selected disc, read once per drive selection
// and shared by the interface thread (which empties it) and the worker.
class CFormatListCache {
 public:
  void Clear();
  // The list, read from the drive first when it holds no entry.
  DiscStructureList Get(CScsiDrv& drive, bool bd);

 private:
  std::mutex mu_;
  DiscStructureList list_;
};

// What the worker needs, taken from the dialog when the button is pressed.
struct PwpToggleRequest {
  char Letter = 0;
  uint8_t Profile = 0;
  bool Protected = false;      // the state read last: the toggle switches it off
  std::string EnableText;      // string 213, the button text while off
  std::string DisableText;     // string 214
  std::string FailText;        // string 215
  std::string SuccessText;     // string 216
};

struct PwpToggleResult {
  bool Refused = false;  // another program held the drive: nothing was sent
  DWORD Code = 0;        // TogglePwp's code
  std::string Status;    // the status line: the button text and "successfully" or "fail"
};

// SEND DISC STRUCTURE format 0xC0 for a BD (media type 1), 8 bytes.
DWORD SendPwpStructureBd(CScsiDrv& drive, const PwpParameterList& list);

// Sends the switched state for the disc's profile. Fills the status line.
DWORD TogglePwp(CScsiDrv& drive, CFormatListCache& cache, const PwpToggleRequest& request, std::string* status);

// The worker's whole run: takes the drive (DriveLockMutex first, so a drive
// another program holds is left untouched), prevents removal, sends the taken
// notice, toggles, allows removal, releases the disc through the helper
// device or ejects it, and gives the drive back with the released notices.
PwpToggleResult PwpWorkerThread(CScsiDrv& drive, CFormatListCache& cache, const PwpToggleRequest& request);
