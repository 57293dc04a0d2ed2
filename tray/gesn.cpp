/*
 * Sends a polled, media-class GET EVENT STATUS NOTIFICATION and reads the tray-open bit from the
 * media status.
 */
#include "gesn.h"

#include "mmc/mmc_opcodes.h"

bool TrayIsOpen(CScsiDrv& drive) {
  GesnCdb cdb;
  GesnResponse response;
  cdb.Data[0] = mmc::kGetEventStatusNotification;
  cdb.Data[1] = 0x01;  // polled
  cdb.Data[4] = 0x10;  // media class
  if (drive.Send10In8(cdb.Data, response.Data) != 0) return false;
  return (response.MediaStatus() & 0x01) != 0;
}
