// CTarnwick: keeps other software's commands with chosen operation codes away
// from a drive while a program owns it.
//
// A block set through one object stays in force after the object is destroyed,
// until Unblock of the same operation code through any object made on a
// handle of the same volume. The blocking process's own commands pass. A block
// whose holder process has ended is dropped.
#pragma once

#include <cstdint>

#include "ostrel/win32_types.h"

class CTarnwick {
 public:
  // On a volume handle from KsoAspiVolumeHandle.
  explicit CTarnwick(HANDLE volume);
  // Only for GiveSignal.
  CTarnwick();
  ~CTarnwick();
  CTarnwick(const CTarnwick&) = delete;
  CTarnwick& operator=(const CTarnwick&) = delete;

  bool Block(uint8_t opcode) const;
  bool Unblock(uint8_t opcode) const;
  // Records a signal for the drive (one character, the drive letter).
  bool GiveSignal(const char* letter);

 private:
  char letter_ = 0;  // 0 when not made on a volume handle
};
