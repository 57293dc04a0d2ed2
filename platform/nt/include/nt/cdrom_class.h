// The CD-ROM class device below the file system, one per emulated drive:
// SCSI request blocks and the class driver's device controls go to the
// emulated drive's command entry, as the class and port drivers pass them to
// a real drive. The helper filter's block command sits on this stack too.
#pragma once

#include <vector>

#include "nt/cdrom.h"

// Makes "\Device\CdRom<number>" over the emulated drive `letter` (removable,
// FILE_DEVICE_CD_ROM, with a VPB).
NTSTATUS CdRomCreateClassDevice(char letter, ULONG number, PDEVICE_OBJECT* device);
// Deletes it; its driver goes with the last device.
void CdRomDeleteClassDevice(PDEVICE_OBJECT device);

// For tests: the next `count` execute requests fail with STATUS_UNSUCCESSFUL
// without reaching the drive (a lost selection on the bus).
void CdRomInjectUnsuccessful(PDEVICE_OBJECT device, ULONG count);
struct CDROM_CLASS_COUNTERS {
  ULONG MediaChangeCount;
  BOOLEAN QueueFrozen;
  ULONG HeldRequests;    // waiting behind the frozen queue
  ULONG BusResets;
  ULONG Flushes;         // IRP_MJ_FLUSH_BUFFERS passed down (SYNCHRONIZE CACHE)
  ULONG Shutdowns;
  ULONG RemovalRequests;  // PnP query-remove, remove, cancel-remove and surprise removal
  ULONG ExecutedSrbs;    // execute requests that reached the drive
};
CDROM_CLASS_COUNTERS CdRomCounters(PDEVICE_OBJECT device);

// For tests: the command blocks of the execute requests that reached the
// drive since the last call, oldest first. The first call starts the
// recording (and answers none): a device nobody asks keeps no trace.
std::vector<std::vector<UCHAR>> CdRomTakeTrace(PDEVICE_OBJECT device);
