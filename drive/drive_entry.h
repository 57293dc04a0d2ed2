// One drive that can write, as the drive lists hold it.
#pragma once

#include <cstdint>
#include <string>

struct DriveEntry {
  uint8_t HostAdapter = 0;  // the drive letter 'A'..'Z'
  uint8_t Target = 0;
  uint8_t Lun = 0;
  std::string Name;         // brief drive name
  char Letter = 0;
};
