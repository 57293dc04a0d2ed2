// Test support: an emulated drive F: holding a generated Mount Rainier disc
// (capacity, defects and damaged raw blocks chosen by the test), the
// substitute reset with the filter started and F: configured as a CD-ROM
// device, and requests sent down its chain.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/mmc/disc_state.h"
#include "pelkod.h"

namespace pelkod::testing {

constexpr char kLetter = 'F';
constexpr uint8_t kDrive = 5;  // F: as a DCB numbers it

struct MrwDiscLayout {
  std::string Model = "cd-rw-nomrw";  // a CD-RW writer without Mount Rainier support
  uint16_t Profile = 0x0A;
  std::string State = "mrw";
  uint32_t Capacity = 30000;          // blocks of the medium, lead-in and link blocks included
  bool LinkCapacity = false;          // the drive's READ CAPACITY counts the link blocks
  std::vector<std::pair<uint32_t, uint32_t>> Defects;  // user block -> raw replacement (status in bits 20-23)
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> RawBlocks;
  std::string Image;                  // a volume image in user blocks to put on the disc ("" none)
};

// A fresh drive F: with the disc; false (with a reason) when it cannot be made.
bool InsertMrwDisc(const MrwDiscLayout& layout, std::string* error);
// Exchanges the disc of F: for another (the drive's state kept).
bool ChangeDisc(const MrwDiscLayout& layout, std::string* error);
// Commands `opcode` (on raw blocks first..last when they address blocks)
// fail with a medium error from now on.
void FailCommand(uint8_t opcode, uint32_t first = 0, uint32_t last = UINT32_MAX);
inline void FailReads(uint32_t first, uint32_t last) { FailCommand(0x28, first, last); }
// A block of a pattern that names the user block it belongs to.
std::vector<uint8_t> UserBlockPattern(uint32_t block);
// Fills `blocks` user blocks of a new image file with UserBlockPattern.
std::string PatternImage(uint32_t blocks);

struct StartOptions {
  uint8_t BusType = 1;  // SCSI
  uint8_t DeviceType = vxd::DCB_type_cdrom;
};
// Resets the substitute and the filter, starts the filter as the system
// would at Device_Init and configures F:. Null when the filter did not start.
vxd::DCB* StartFilter(const StartOptions& options = {});
void StopFilter(vxd::DCB* dcb);
// Media checks as IOS makes them when a medium may have arrived, until one
// answers 0 (a few at most); the last status.
uint16_t MediaCheck(vxd::DCB* dcb);

struct Sent {
  uint8_t SrbStatus;
  uint16_t IorStatus;
  std::vector<uint8_t> Sense;
};
// One SCSI request from the top of the chain, as a driver above would send it.
Sent SendCdb(vxd::DCB* dcb, const std::vector<uint8_t>& cdb, void* data, uint32_t bytes, bool dataIn = true,
             uint8_t* sense = nullptr);
// A plain IOS read or write of `count` blocks from `start`.
uint16_t SendBlockRequest(vxd::DCB* dcb, uint16_t function, uint32_t start, uint32_t count, void* buffer,
                          uint32_t flags = 0);
// READ(10) or READ(12) of user blocks through the chain.
Sent ReadBlocks(vxd::DCB* dcb, uint32_t block, uint32_t count, std::vector<uint8_t>* out, bool read12 = false);
// The READ(10)/(12) CDBs the drive executed since the last ClearPortLog, as
// {start, count}.
std::vector<std::pair<uint32_t, uint32_t>> DriveReads();

}  // namespace pelkod::testing
