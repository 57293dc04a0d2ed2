// Mount, volume set-up, verify, dismount and teardown.
#pragma once

#include "udf_space.h"

// What one mount reads and keeps until it ends.
struct MountDescriptors {
  UCHAR* Anchor;
  UCHAR* Pvd;
  UCHAR* Lvd;
  ULONG LvdLength;
  UCHAR* Pd;
  UCHAR* Fsd;
};
void UdfFreeMountDescriptors(MountDescriptors* d);

// ---- The volume record (volume_record.cpp): made by the mount, deleted with its device ----
BOOLEAN UdfInitVolume(PIRP_CONTEXT context, PVCB vcb, PDEVICE_OBJECT target, PVPB vpb, ULONG sectorSize,
                      ULONG mediaChangeCount);
void UdfDestroyVolume(PIRP_CONTEXT context, PVCB vcb);
// The deferred routines of a volume's flush and allocation write-back timers,
// called with the VCB.
typedef void (*UDF_VOLUME_TIMER_ROUTINE)(PVCB vcb);
void UdfSetVolumeTimerRoutines(UDF_VOLUME_TIMER_ROUTINE flush, UDF_VOLUME_TIMER_ROUTINE allocation);

NTSTATUS UdfDispatchFsControl(PIRP_CONTEXT context, PIRP irp);

// The user's file system controls. Besides the system's codes, a kernel
// component may ask whether the medium under a device is locked by the
// driver and whether its volume was written since the mount.
#define FSCTL_QUERY_MEDIUM_STATE 0x00092048u  // function 0x812, buffered, any access
NTSTATUS UdfUserFsControl(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfMount(PIRP_CONTEXT context, PIRP irp);
void UdfScanForDismountedVolumes(PIRP_CONTEXT context);
void UdfFindLastSession(PIRP_CONTEXT context, PVCB vcb, PULONG lastSessionStart, PULONG lastRecordedBlock);
NTSTATUS UdfFindAnchor(PIRP_CONTEXT context, PVCB vcb, UCHAR** anchor);
NTSTATUS UdfReadVds(PIRP_CONTEXT context, PVCB vcb, const UCHAR* anchor, PPARTITION_TABLE* table,
                    MountDescriptors* d, PBOOLEAN readOnly);
// `table`: the partitions the Logical Volume Descriptor maps. *leftOpen (when
// asked) says the descriptor in force was recorded open: the volume was cut
// during a change, and UdfCheckBeforeChanges walks its tree before it may
// take changes.
NTSTATUS UdfReadIntegrity(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE table, PBOOLEAN readOnly,
                          PBOOLEAN leftOpen = nullptr);
// The integrity descriptor just found or written, as the volume's record of
// it (`keepPrevious`: the one recorded before stays known too).
void UdfNoteIntegrityRecorded(PVCB vcb, BOOLEAN keepPrevious);
NTSTATUS UdfReadFsd(PIRP_CONTEXT context, PVCB vcb, UCHAR** fsd);
void UdfSetVpbLabel(PIRP_CONTEXT context, PWCHAR label, PUSHORT labelLength, const UCHAR* dstring, ULONG fieldSize);
BOOLEAN UdfFindRemountVolume(PIRP_CONTEXT context, PVCB vcb, PVCB* older);

NTSTATUS UdfInitVolumeStreams(PIRP_CONTEXT context, PVCB vcb);
void UdfFinishMount(PIRP_CONTEXT context, PVCB vcb, const UCHAR* fsd);
// Before a volume the mount keeps writable takes changes (tree_check.cpp):
// the blocks of its own structures (the File Set Descriptor, the root's
// entry and blocks, stream folders, the space bitmap, the metadata file,
// mirror and bitmap) must be marked in use by its space records; a volume
// `leftOpen` by a cut, on a medium whose integrity descriptor is rewritten,
// has its whole tree walked instead and its space records (a metadata
// bitmap whose entry did not read rebuilt), metadata mirror, file and folder
// counts and next unique id made to agree with it. A volume that fails
// stays read-only (WriteRefusal STATUS_DISK_CORRUPT_ERROR, the reason in
// RefusalText and raised as an informational hard error): FALSE then.
BOOLEAN UdfCheckBeforeChanges(PIRP_CONTEXT context, PVCB vcb, const UCHAR* fsd, BOOLEAN leftOpen);

// The volume-mount notification: whoever watches the volume's device hears
// that a volume is (again) mounted on it. Prepared under the volume's locks
// (the root directory's stream file object referenced, nullptr when it has
// none), sent once the global resource is let go (the reference dropped).
PFILE_OBJECT UdfPrepareMountNotification(PIRP_CONTEXT context, PVCB vcb);
void UdfSendMountNotification(PFILE_OBJECT prepared);

void UdfCheckVolumeState(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfVerifyMedia(PIRP_CONTEXT context, PIRP irp);
// The verify the exception path runs for a request that raised
// STATUS_VERIFY_REQUIRED; it finishes, reparses, fails or posts the request.
NTSTATUS UdfRunVerify(PIRP_CONTEXT context, PIRP irp, PDEVICE_OBJECT device);
BOOLEAN UdfTryDismount(PIRP_CONTEXT context, PVCB vcb, BOOLEAN force);
// The lock writes what the volume holds (UdfWriteVolumeBack) before it is
// granted; the unlock drops the packets the cache kept for reads.
NTSTATUS UdfLockVolume(PIRP_CONTEXT context, PVCB vcb, PFILE_OBJECT fileObject);
NTSTATUS UdfUnlockVolume(PIRP_CONTEXT context, PVCB vcb, PFILE_OBJECT fileObject);
BOOLEAN UdfRetireVolume(PIRP_CONTEXT context, PVCB vcb);
// Makes a system file record of the volume; it holds one reference (and a
// user reference) of its own and one of the volume.
PFCB UdfCreateSystemFcb(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG high, NODE_TYPE_CODE kind);

// ---- The allocation write-back (write_back.cpp) and the integrity descriptor (integrity_write.cpp) ----
// Arms the allocation timer (2 s, at once while VcbState 0x400000 is set) and
// returns TRUE when the allocation state is dirty; FALSE when it is clean.
// Installed for the flush's end (UdfSetAllocationTimerRoutine).
BOOLEAN UdfArmAllocationTimer(PIRP_CONTEXT context, PVCB vcb);
// The allocation timer's deferred routine: queues the allocation worker.
void UdfAllocationTimerRoutine(PVCB vcb);
// Everything staged written now, the allocation state and the integrity
// descriptor after it, and the drive cache synchronised: success only when
// nothing is left that the drive was not told to keep. Waits out a flush
// that runs (STATUS_IO_TIMEOUT when it does not end). The medium is
// unlocked by the flush that finds nothing left.
NTSTATUS UdfWriteBackNow(PIRP_CONTEXT context, PVCB vcb);
// The same for a flush request, while other writers may go on: what was
// staged before the call and the allocation state are on the disc and the
// drive cache synchronised; packets staged meanwhile may stay (and the
// integrity descriptor open for them).
NTSTATUS UdfWriteBackStaged(PIRP_CONTEXT context, PVCB vcb);
// A file's write-back now, with what names it on the disc (a new file's
// directory, and up to a directory that is not new): its deferred
// write-back queued, with every new name such a directory waits for, and the
// volume's drained, the volume resource held exclusively meanwhile. The
// caller holds no file. STATUS_IO_DEVICE_ERROR when the file's entry or
// name could not be written.
NTSTATUS UdfWriteBackFileNow(PIRP_CONTEXT context, PVCB vcb, PFCB fcb);
// The deferred write-backs of every modified file of the volume, now (their
// entries and directories staged); a write-back another drain took is
// waited for (about a minute at most) and what it let go written then.
// Takes the files' resources: the caller holds none.
void UdfDrainVolumeWriteBacks(PIRP_CONTEXT context, PVCB vcb);
// The files' cached data, their deferred write-backs and then
// UdfWriteBackNow: a mounted, writable volume's whole state on the disc
// (before a lock or a dismount by request). The caller holds the volume
// resource exclusively.
NTSTATUS UdfWriteVolumeBack(PIRP_CONTEXT context, PVCB vcb);
// How UdfWriteVolumeBack flushes the volume's files, installed by the flush
// requests above (their flush walk); without it only the files' caches are
// flushed.
typedef void (*UDF_VOLUME_FLUSH_ROUTINE)(PIRP_CONTEXT context, PVCB vcb);
void UdfSetVolumeFlushRoutine(UDF_VOLUME_FLUSH_ROUTINE routine);
// Before a mounted, writable volume goes: the staged packets, the allocation
// state and the integrity descriptor written, the medium unlocked.
void UdfFinalWriteBack(PIRP_CONTEXT context, PVCB vcb);
// The write-back of a volume that is going away failed with `status`: the
// user is told, and what it left unwritten is recorded as lost.
void UdfNoteVolumeNotWritten(PIRP_CONTEXT context, PVCB vcb, NTSTATUS status);
// Installs both timers' routines and the flush's seam to the allocation timer.
void UdfInstallWriteBackRoutines();
// Whether the integrity descriptor in force has the shape the write-back
// rewrites (tag, one table entry per partition, counts within the
// partitions): STATUS_DISK_CORRUPT_ERROR when not.
NTSTATUS UdfCheckIntegrityForWrite(PIRP_CONTEXT context, PVCB vcb);
// Rewrites the integrity descriptor in force through the packet cache: the
// recording time, the next unique id, the file and directory counts, the
// free space and size tables, and marks it open (the volume is changing).
// Only on media written in place.
NTSTATUS UdfWriteLvid(PIRP_CONTEXT context, PVCB vcb);
// The medium carries a descriptor rewritten in place (written in place).
BOOLEAN UdfLvidRewritable(PVCB vcb);
// The same, marked closed, when the volume marked it open: for a write-back
// of everything, once the rest is on the disc.
NTSTATUS UdfCloseLvid(PIRP_CONTEXT context, PVCB vcb);

// Installs the mount and verify entries of the file system control request.
void UdfInstallMountRoutines();
// Installs the verify of the exception path.
void UdfInstallVerifyRoutines();
