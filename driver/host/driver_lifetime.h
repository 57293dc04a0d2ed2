// What a host does around OstrelUDF that the driver never does itself: the
// driver stays loaded for the life of the system, so its unload and the
// retirement of volumes nobody closes are the host's (and the tests').
#pragma once

#include <string>
#include <vector>

#include "udf_core.h"

// Undoes DriverEntry: the control device, its link and registrations, the
// lookaside lists and the global resource; then frees the driver object.
void UdfHostUnloadDriver(PDRIVER_OBJECT driver);
// A request context of `vcb` that may wait, as a system thread of the driver
// makes one (free it to the driver's lookaside list of request contexts).
PIRP_CONTEXT UdfHostNewContext(PVCB vcb);
// Retires every volume still in the driver's queue (only those on `target`
// when given), as the last close of a dismounted volume would.
void UdfHostRetireVolumes(PDEVICE_OBJECT target = nullptr);
// The driver's pool still allocated, without the CRC table it keeps for life.
std::vector<POOL_TAG_USAGE> UdfHostPoolInUse();
// Whether the driver answers IRP_MJ_CLOSE (a close of an unopened file
// object on its control device): without it no open's references ever go.
bool UdfHostDriverCloses();
// Whether the driver still has devices besides its control device (a volume
// that references keep).
bool UdfHostVolumesKept(PDRIVER_OBJECT driver);
// Whether a volume the driver keeps stands on `target`.
bool UdfHostVolumeKept(PDRIVER_OBJECT driver, PDEVICE_OBJECT target);
// What each volume on `target` lost of the writes it acknowledged (only
// those that lost any): the volumes still standing, and those that went
// (their records taken from the driver). Read once the volumes are
// dismounted and the driver idle.
std::vector<LostWriteRecord> UdfHostLostWrites(PDRIVER_OBJECT driver, PDEVICE_OBJECT target);
// The files whose entries wait on the deferred write-back queues now (read
// without the queues' lock, for a progress report).
ULONG UdfHostWriteBacksLeft();
// Why the mount keeps the volume on `target` read-only when its check of
// the disc found it wrong (a damaged tree, blocks in use marked free); ""
// when it found nothing.
std::string UdfHostRefusal(PDRIVER_OBJECT driver, PDEVICE_OBJECT target);
