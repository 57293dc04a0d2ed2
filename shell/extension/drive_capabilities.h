// What the property page shows of a drive: the media it reads and writes,
// its Mount Rainier, layer-jump and pseudo-overwrite support, the disc type
// and which of the page's three programs the disc allows; and the BD write
// protection state by the PAC list.
#pragma once

#include <cstdint>
#include <string>

#include "SCSIDrv.h"

namespace provane {

// The media names, in the order the page lists them.
enum Medium : uint32_t {
  kCdRom = 1u << 0,
  kDvdRom = 1u << 1,
  kCdR = 1u << 2,
  kCdRw = 1u << 3,
  kDvdRam = 1u << 4,
  kDvdR = 1u << 5,
  kDvdRDl = 1u << 6,
  kDvdRw = 1u << 7,
  kDvdPlusR = 1u << 8,
  kDvdPlusRDl = 1u << 9,
  kDvdPlusRw = 1u << 10,
  kDvdPlusRwDl = 1u << 11,
  kBdRom = 1u << 12,
  kBdR = 1u << 13,
  kBdRe = 1u << 14,
  kHdDvdRom = 1u << 15,
  kHdDvdR = 1u << 16,
  kHdDvdRw = 1u << 17,
};

struct DriveCapabilities {
  uint32_t Read = 0;
  uint32_t Write = 0;
  bool MountRainier = false;
  bool LayerJump = false;
  bool PseudoOverwrite = false;
  uint16_t Profile = 0;  // the current profile, 0 unknown
};

// The capability queries of the selected drive.
DriveCapabilities ReadDriveCapabilities(CScsiDrv& drive);
// Each medium of `set` followed by a blank, in the page's order.
std::string MediaNames(uint32_t set);

// The disc row of the page: its type text and the buttons it allows.
struct DiscRow {
  std::string Text;
  bool Format = false;
  bool Erase = false;
  bool WriteProtect = false;
};
DiscRow DecideDiscRow(CScsiDrv& drive, const DriveCapabilities& caps, const DiscInfo& disc);

// BD write protection by the disc's PAC list: 0 none, 1 off, 2 on.
int ReadPwpStateBdPac(CScsiDrv& drive);
// READ DISC STRUCTURE 0x30 (the PAC identifiers, media type 1, address all
// 0xFF) with `allocation` bytes into `buffer65540`.
DWORD ReadPacList(CScsiDrv& drive, uint8_t* buffer65540, WORD allocation);
inline constexpr size_t kPacListBufferSize = 65540;

}  // namespace provane
