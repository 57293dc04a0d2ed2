// The drive below a volume: the drive context and the SCSI request path, the
// medium probe with its per-profile rules, Mount Rainier translation, and the
// block reads and writes with their recoveries.
#pragma once

#include "nt/scsi.h"
#include "udf_core.h"
#include "udf_fields.h"

// Drive flags (set by the probe; writers test them).
#define UDF_DRIVE_CAN_WRITE 0x1
#define UDF_DRIVE_FIXED_PACKETS 0x2
#define UDF_DRIVE_INCREMENTAL 0x4
#define UDF_DRIVE_WRITE_FLAGS 0x7
#define UDF_DRIVE_SESSION_EMPTY 0x20
#define UDF_DRIVE_WRITTEN 0x40
#define UDF_DRIVE_GROW_PENDING 0x80
#define UDF_DRIVE_MRW_FEATURE 0x100
#define UDF_DRIVE_LAYER_JUMP 0x200
#define UDF_DRIVE_PSEUDO_OVERWRITE 0x400
#define UDF_DRIVE_MRW_TRANSLATE 0x800
#define UDF_DRIVE_WRITE_PROTECTED 0x1000

#define UDF_SENSE_LENGTH 18
#define UDF_DISC_INFO_LENGTH 34
#define UDF_TRACK_INFO_LENGTH 48

// DriveMutex [DriveMutex, innermost but the leaves] is held by every drive
// command wrapper around its one SCSI request: one command at a time on the
// drive, with the buffers a command uses (CommandSrb, Sense,
// CompletionEvent) and CommandCount; no other lock is taken under it. The
// probe fills the rest at mount, under the volume resource held exclusively.
struct DriveContext {
  FAST_MUTEX DriveMutex;  // [DriveMutex] the drive and its command buffers
  PDEVICE_OBJECT Target;
  SCSI_ADDRESS* ScsiAddress;
  SCSI_REQUEST_BLOCK* CommandSrb;
  SCSI_REQUEST_BLOCK* FlushSrb;
  PIRP FlushIrp;
  ULONG LastTrack;
  UCHAR* DiscInfo;
  UCHAR* FirstTrackInfo;
  UCHAR* PreviousTrackInfo;  // may be absent
  UCHAR* LastTrackInfo;
  KEVENT CompletionEvent;
  UCHAR* Sense;
  ULONG Profile;
  ULONG DriveFlags;
  UCHAR* WriteParameters;
  ULONG WriteParametersLength;
  ULONG PacketSize;          // -1 until probed
  ULONG LastRecordedAddress;  // -1 unknown
  ULONG Layer0Capacity;
  PVCB Vcb;
  LARGE_MCB MrwDefectMap;
  BOOLEAN MrwMapInitialized;
  UCHAR MediumLocked;
  // The drive lost writes of the volume from its cache (cache_loss.cpp):
  // the status to report and the sense that told it (key << 16 | ASC << 8
  // | ASCQ); STATUS_SUCCESS while none is waiting to be taken.
  NTSTATUS CacheLoss;
  ULONG CacheLossSense;
  // The length of the write parameters page last selected (0: none), and
  // whether a reset since made the drive forget them (its mode pages back
  // to their defaults): they are selected again before the next write.
  // Under DriveMutex.
  USHORT WriteParametersSelected;
  BOOLEAN WriteParametersForgotten;
  // What the drive was sent since the context was made (tests read it to pin
  // the commands of a mount).
  ULONG CommandCount;
  // BD-R in pseudo-overwrite: the spare blocks the drive has left for
  // overwrites, read at the probe and after every write (MAXULONG: the
  // drive tells none). Under DriveMutex.
  ULONG SpareFreeBlocks;
};

// ---- Drive context and SCSI request path -------------------------------------------
NTSTATUS UdfInitDriveContext(PDRIVE_CONTEXT context, PDEVICE_OBJECT target, PVCB vcb);
void UdfFreeDriveContext(PDRIVE_CONTEXT context);
NTSTATUS UdfExecuteCdb(PDRIVE_CONTEXT context, const UCHAR* cdb, UCHAR cdbLength, PVOID buffer, ULONG length,
                       ULONG srbFlags, ULONG timeout, UCHAR queueTag, UCHAR queueAction);
NTSTATUS UdfExecuteCdbRw(PDRIVE_CONTEXT context, const UCHAR* cdb, UCHAR cdbLength, PVOID buffer, ULONG length,
                         ULONG srbFlags, ULONG timeout);
// Completion routine of a request sent down and waited for: sets the event
// and keeps the request for the sender.
NTSTATUS UdfSignalEventCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID event);
void UdfAcquireDriveMutex(PDRIVE_CONTEXT context);
void UdfReleaseDriveMutex(PDRIVE_CONTEXT context);
// The sense of the last command: key, ASC and ASCQ.
inline UCHAR UdfSenseKey(PDRIVE_CONTEXT c) { return c->Sense[2] & 0x0F; }
inline UCHAR UdfSenseAsc(PDRIVE_CONTEXT c) { return c->Sense[12]; }
inline UCHAR UdfSenseAscq(PDRIVE_CONTEXT c) { return c->Sense[13]; }

// The half-second pause between the tries of a drive command (on the clock
// every sleep uses).
#define UDF_HALF_SECOND_100NS 5000000
inline void UdfPauseHalfSecond() {
  LARGE_INTEGER delay;
  delay.QuadPart = -LONGLONG(UDF_HALF_SECOND_100NS);  // relative
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// A pause while another thread finishes what it holds (a fiftieth of a second).
inline void UdfPauseBriefly() {
  LARGE_INTEGER delay;
  delay.QuadPart = -LONGLONG(UDF_HALF_SECOND_100NS / 25);  // relative
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

NTSTATUS UdfTestUnitReady(PDRIVE_CONTEXT context, PBOOLEAN ready);
BOOLEAN UdfWaitUnitReady(PDRIVE_CONTEXT context);
NTSTATUS UdfRequestSense(PDRIVE_CONTEXT context, UCHAR* sense);
NTSTATUS UdfLockMedium(PDRIVE_CONTEXT context, BOOLEAN lock);
NTSTATUS UdfReadCapacity(PDRIVE_CONTEXT context, PULONG lastBlock);
NTSTATUS UdfSynchronizeCache(PDRIVE_CONTEXT context);
NTSTATUS UdfSynchronizeCacheLocked(PDRIVE_CONTEXT context);
NTSTATUS UdfReadToc(PDRIVE_CONTEXT context, UCHAR* toc, ULONG length);
NTSTATUS UdfGetConfiguration(PDRIVE_CONTEXT context, UCHAR rt, USHORT feature, UCHAR* buffer, USHORT length);
NTSTATUS UdfReadDiscInfo(PDRIVE_CONTEXT context, UCHAR* buffer);
NTSTATUS UdfReadTrackInfo(PDRIVE_CONTEXT context, UCHAR addressType, ULONG address, UCHAR* buffer);
NTSTATUS UdfModeSense(PDRIVE_CONTEXT context, UCHAR page, UCHAR* buffer, USHORT length);
NTSTATUS UdfModeSelect(PDRIVE_CONTEXT context, UCHAR* buffer, USHORT length);
NTSTATUS UdfReadDiscStructure(PDRIVE_CONTEXT context, UCHAR mediaType, UCHAR format, UCHAR* buffer, USHORT length);
NTSTATUS UdfReadFormatCapacities(PDRIVE_CONTEXT context, UCHAR* buffer, USHORT length);
// MODE SELECT(10) of a page read with MODE SENSE(10) into `capacity` bytes:
// as long as the page's mode data length says (the field is zeroed first),
// never past the buffer. A drive refuses a list longer than its page.
NTSTATUS UdfModeSelectPage(PDRIVE_CONTEXT context, UCHAR* page, USHORT capacity);
// RESERVE TRACK by start address (ARSV) or by size in blocks.
NTSTATUS UdfReserveTrack(PDRIVE_CONTEXT context, BOOLEAN byAddress, ULONG value);
// CLOSE TRACK/SESSION of the last session.
NTSTATUS UdfCloseSession(PDRIVE_CONTEXT context);
NTSTATUS UdfRefreshTrackInfo(PDRIVE_CONTEXT context);
// Stops a background format in progress (CLOSE TRACK/SESSION, immediate) and
// waits, bounded, while the drive reports that it is becoming ready.
NTSTATUS UdfStopBackgroundFormat(PDRIVE_CONTEXT context);
ULONG UdfGetLastSessionStart(PDRIVE_CONTEXT context);
// TRUE when GET CONFIGURATION names the feature as current.
BOOLEAN UdfFeatureCurrent(PDRIVE_CONTEXT context, USHORT feature);

// ---- Loss of the drive's cache (cache_loss.cpp) -------------------------------------
// After each command, under DriveMutex: a reset, a medium change or a
// deferred error met while the drive holds unsynchronised writes of the
// volume (Vcb->DriveCacheDirty) is kept as their loss.
void UdfNoteCacheLoss(PDRIVE_CONTEXT context);
// The last command met a reset (unit attention, ASC 29h): it never ran.
BOOLEAN UdfSenseReportsReset(PDRIVE_CONTEXT context);
// With no short lock held: a loss kept since the last call becomes the
// volume's (read-only, UDF_LOST_DRIVE_CACHE) and STATUS_LOST_WRITEBEHIND_DATA
// is returned; STATUS_SUCCESS when there is none.
NTSTATUS UdfTakeDriveCacheLoss(PIRP_CONTEXT context, PVCB vcb);

// ---- Medium probe ---------------------------------------------------------------------
NTSTATUS UdfProbeDrive(PVCB vcb, PDRIVE_CONTEXT context);
NTSTATUS UdfSetWriteParameters(PDRIVE_CONTEXT context);
NTSTATUS UdfGetLastRecordedAddress(PVCB vcb, PDRIVE_CONTEXT context, PULONG address);
BOOLEAN UdfIsTrackEmpty(const UCHAR* trackInfo);

// ---- Write rules of the profiles ------------------------------------------------------------
// The quick grow of a DVD-RW in restricted overwrite, due before its first
// write (drive flag UDF_DRIVE_GROW_PENDING); STATUS_IO_TIMEOUT when the drive
// does not become ready after the format.
NTSTATUS UdfGrowFormat(PDRIVE_CONTEXT context);
// Asks the drive to reallocate defective blocks itself where it reports
// defects but does not manage them: *set when the error recovery page took it.
NTSTATUS UdfSetAutoReallocation(PIRP_CONTEXT context, PBOOLEAN reportsDefects, PBOOLEAN set);
// Where the next write goes on media written in tracks, and the last
// recorded block of the last track; MAXULONG when there is none.
ULONG UdfGetNextWritableAddress(PVCB vcb);
ULONG UdfGetLastTrackEnd(PVCB vcb);
ULONG UdfGapCd(PVCB vcb, ULONG next);
ULONG UdfGapDvdMinus(PVCB vcb, ULONG next);
ULONG UdfGapDvdPlus(PVCB vcb, ULONG next);
ULONG UdfGapBd(PVCB vcb, ULONG next);

// ---- Mount Rainier translation and defect table -------------------------------------------
ULONG UdfMrwToPhysical(ULONG logical);
ULONG UdfLookupMrwDefect(PDRIVE_CONTEXT context, ULONG block);
BOOLEAN UdfLoadMrwDefects(PDRIVE_CONTEXT context);
ULONG UdfGet20BitAddress(const UCHAR* bytes);

// ---- Block reads and writes ------------------------------------------------------------------
// READ(10) and WRITE(10) carry a 32-bit block address: every block of a
// dual-layer BD is reached; only a range that would wrap is refused.
inline BOOLEAN UdfBlockRangeFits(ULONG block, ULONG count) {
  return count != 0 && ULONGLONG(block) + count <= 0x100000000ull;
}
NTSTATUS UdfScsiRead10(PDRIVE_CONTEXT context, ULONG block, PVOID buffer, ULONG count, BOOLEAN waitForSeek);
// The next writable address of the track that holds `block` on BD-R
// pseudo-overwrite, asked with the drive mutex held; MAXULONG on other media
// or when the drive gives none.
ULONG UdfPowNextWritableHeld(PDRIVE_CONTEXT context, ULONG block);
// The drive's free spare blocks on BD-R pseudo-overwrite (its spare area
// information), asked with the drive mutex held; MAXULONG on other media or
// when the drive gives none.
ULONG UdfPowSpareFreeHeld(PDRIVE_CONTEXT context);
NTSTATUS UdfScsiWrite10(PIRP_CONTEXT irpContext, PDRIVE_CONTEXT context, ULONG block, PVOID buffer, ULONG count);
NTSTATUS UdfSyncAndRead(PDRIVE_CONTEXT context, ULONG block, PVOID buffer, ULONG count, BOOLEAN noSingleBlockRetry);
// Device blocks of the volume: READ(10), or a synchronise and read when the
// drive's cache holds unsynchronised writes.
NTSTATUS UdfReadDeviceBlocks(PVCB vcb, ULONG block, PVOID buffer, ULONG count);
// A device control to the volume's target, waited for.
NTSTATUS UdfSendDeviceControl(PDEVICE_OBJECT target, ULONG code, PVOID output, ULONG outputLength,
                              BOOLEAN overrideVerify, PULONG_PTR information);


// ---- Packet-cache block map ------------------------------------------------------------
// Stream blocks are handed out a page (4096 bytes) at a time.
NTSTATUS UdfCreateCacheMap(PACKET_CACHE_MAP* map, POOL_TYPE poolType, ULONG highestBlock, ULONG blockSize);
void UdfFreeCacheMap(PACKET_CACHE_MAP* map);
void UdfResetCacheMap(PACKET_CACHE_MAP* map);
BOOLEAN UdfLookupStreamBlock(PACKET_CACHE_MAP* map, ULONG streamBlock, PULONG discBlock, PULONG count);
BOOLEAN UdfLookupCacheMap(PACKET_CACHE_MAP* map, ULONG discBlock, PULONG streamBlock, PULONG count);
BOOLEAN UdfExtendCacheMap(PIRP_CONTEXT context, PACKET_CACHE_MAP* map, ULONG discBlock, ULONG count,
                          BOOLEAN exactEnd, PULONG streamBlock, PULONG streamCount);
// Read-ahead: the disc blocks from `discBlock` on (at most `count`, none
// mapped yet) placed right after the stream's last run when that run ends on
// disc just before them; stops at the first block that is mapped. Returns
// the blocks placed (0 when the last run ends elsewhere).
ULONG UdfContinueCacheMap(PACKET_CACHE_MAP* map, ULONG discBlock, ULONG count);
void UdfRemoveCacheMapRange(PACKET_CACHE_MAP* map, ULONG streamBlock, ULONG count);
// The metadata stream's sizes grown to reach stream block `end` (the cache
// manager told); never shrunk.
void UdfGrowMetadataStream(PIRP_CONTEXT context, PVCB vcb, ULONG end);
// Puts the image of a disc block (a File Entry written to a new block) into
// the metadata stream's cache, so that it is read from there; the block gets
// stream room first when it has none.
NTSTATUS UdfUpdateCachedBlock(PIRP_CONTEXT context, PACKET_CACHE_MAP* map, ULONG discBlock, const void* image);
