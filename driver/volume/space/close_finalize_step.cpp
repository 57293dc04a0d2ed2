// The close program's finalizing of a write-once disc, run on a drive the
// virtual-partition test wrote through the driver (a unit of its own: the
// program's headers and the kernel's do not meet in one file).
#include <cstdint>

#include "SCSIDrv.h"
#include "disc_finalizer.h"

uint32_t FinalizeWithClose(char letter, uint8_t profile) {
  CScsiDrv drive;
  drive.InitAspi();
  drive.SelectDevice(static_cast<uint8_t>(letter));
  CUdfTagCrcTable crc;
  CDiscFinalizer finalizer(drive, crc, "");
  return finalizer.FinalizeWriteOnceDisc(profile);
}
