// The volume's files in memory (volume/streams/): reading ICBs (mapped views
// of metadata, the search for a file's active entry, allocation descriptors
// and file times), a file record set up from its File Entry, cache support
// (stream files, purges) and the close queues. Both the mount and the
// requests build on it.
#pragma once

#include "udf_packets.h"

// A mapped range of the volume's metadata: a block range of one partition.
struct MappedView {
  UCHAR* Data;
  PVOID Bcb;
  USHORT Partition;
  ULONG Block;
  ULONG Length;
};

struct IcbContext {
  PVCB Vcb;
  USHORT EntryKind;
  MappedView Entry;
  MappedView Walk;
  // The block the first read checked in full (its CRC too), main copy only:
  // an entry found there needs no second CRC.
  BOOLEAN FirstChecked;
  USHORT FirstPartition;
  ULONG FirstBlock;
};

enum AD_KIND : ULONG { AdShort = 0, AdLong = 1, AdExtended = 2, AdEmbedded = 3 };

struct AllocationWalk {
  IcbContext* Icb;
  UCHAR* Current;
  ULONG Kind;
  ULONG Left;
  USHORT Partition;   // of short descriptors: the entry's
  ULONG Continuations;  // allocation extent descriptors followed
};

// The largest ICB area read at once (maximum number of entries times the
// block size comes from the disc).
#define UDF_MAX_ICB_BLOCKS 64

// Maps a range of a partition's blocks into the view through the metadata
// stream (pinned with `pin`); a failed read of the metadata partition is
// tried again through its mirror when the volume keeps one. Mapping failures
// give STATUS_IO_DEVICE_ERROR, a range the partition cannot map
// STATUS_FILE_CORRUPT_ERROR.
NTSTATUS UdfMapMetadataBlock(PIRP_CONTEXT context, MappedView* view, PVCB vcb, BOOLEAN pin, USHORT partition,
                             ULONG block, ULONG bytes);
// The same range of the main copy, or with `mirror` of the metadata mirror.
NTSTATUS UdfMapMetadataRange(PIRP_CONTEXT context, MappedView* view, PVCB vcb, BOOLEAN pin, USHORT partition,
                             ULONG block, ULONG bytes, BOOLEAN mirror);
// Releases what the view holds: its BCB, or the copy a pieced range needed.
void UdfUnpinView(PIRP_CONTEXT context, MappedView* view);
NTSTATUS UdfReadIcbBlock(PIRP_CONTEXT context, IcbContext* icb, PFCB fcb);
NTSTATUS UdfReadIcbAt(PIRP_CONTEXT context, IcbContext* icb, PVCB vcb, USHORT partition, ULONG block, ULONG length);
// The volume's memory of ICBs that failed: the status an ICB at the place
// failed with, or STATUS_SUCCESS when none is known; a failure that says the
// entry or its block is bad (not a missing or changed medium) is kept. The
// caller holds the volume's VcbMutex.
NTSTATUS UdfKnownIcbFailure(PVCB vcb, USHORT partition, ULONG block);
void UdfNoteIcbFailure(PVCB vcb, USHORT partition, ULONG block, NTSTATUS status);
void UdfForgetIcbFailures(PVCB vcb);
NTSTATUS UdfSearchIcb(PIRP_CONTEXT context, IcbContext* icb, ULONG allowance, BOOLEAN pin);
void UdfReleaseIcbContext(PIRP_CONTEXT context, IcbContext* icb);
NTSTATUS UdfFindActiveFe(PIRP_CONTEXT context, IcbContext* icb, ULONG allowance);

NTSTATUS UdfBeginAdWalk(PIRP_CONTEXT context, AllocationWalk* walk, IcbContext* icb);
NTSTATUS UdfNextAd(PIRP_CONTEXT context, AllocationWalk* walk);
NTSTATUS UdfResolveAd(PIRP_CONTEXT context, AllocationWalk* walk);
// Extent length (type bits cleared), type, block and partition of the walk's
// current descriptor.
void UdfDecodeAd(const AllocationWalk* walk, PULONG length, PULONG type, PULONG block, PUSHORT partition);
// Loads the file's recorded extents into `mcb` (file block -> device block);
// returns the bytes they cover (at most the information length), 0 on failure.
ULONGLONG UdfLoadAdsIntoMcb(PIRP_CONTEXT context, IcbContext* icb, PLARGE_MCB mcb, PUSHORT partition);

// The file record's File Entry, loaded once and kept in the record
// (FileEntry) until it is freed: a copy of its own in pool that the writers
// change in place and write back, so that no view of the metadata stream
// stays pinned across requests. A block that is no File Entry or Extended
// File Entry, or fails its tag check (the mirror stands in for a damaged
// main copy), gives STATUS_FILE_CORRUPT_ERROR and nothing is kept.
NTSTATUS UdfLoadFileEntry(PIRP_CONTEXT context, PFCB fcb, UCHAR** entry);
NTSTATUS UdfInitFcbFromFe(PIRP_CONTEXT context, PFCB fcb, IcbContext* icb);
NTSTATUS UdfLoadFcbExtents(PIRP_CONTEXT context, PFCB fcb, IcbContext* icb);

// ---- Extended attributes (ea_scan.cpp) ---------------------------------------------------
// A scan of the extended attributes of the entry in `Icb` for those of one
// type and subtype, from the first after the Extended Attribute Header
// Descriptor (whose attribute locations are not used).
struct EaCursor {
  IcbContext* Icb;
  const UCHAR* Position;  // the attribute found, or the next to look at
  ULONG Left;             // bytes of the area from Position on
  ULONG Type;
  UCHAR Subtype;
  BOOLEAN HeaderPassed;
};
// An area that does not fit in the entry's block raises STATUS_FILE_CORRUPT_ERROR.
void UdfBeginEaScan(PIRP_CONTEXT context, EaCursor* cursor, IcbContext* icb, ULONG type, UCHAR subtype);
// TRUE with the cursor on the next wanted attribute; FALSE when there is
// none left. An area shorter than its header, or an attribute misaligned,
// shorter than its own header or longer than what is left, raises
// STATUS_FILE_CORRUPT_ERROR.
BOOLEAN UdfFindNextEa(PIRP_CONTEXT context, EaCursor* cursor);
// Creation, last access and last write times of the entry: the creation
// time from an Extended File Entry's field, or from the first File Times or
// Information Times attribute that records one (the one UdfSetCreationTime
// writes), else the modification time.
void UdfGetFileTimes(PIRP_CONTEXT context, IcbContext* icb, LARGE_INTEGER times[3]);

// ---- Cache support ------------------------------------------------------------------------
// The record's internal stream file (directories, the metadata stream): read
// only, cached with pin access; it holds one reference on the record and
// one on the volume while it exists.
NTSTATUS UdfOpenStreamFile(PIRP_CONTEXT context, PVCB vcb, PFCB fcb);
void UdfCloseStreamFile(PIRP_CONTEXT context, PFCB fcb);
// A directory (or the root) pinned whole while it is changed: each 256 KB
// piece of its stream pinned and locked, so that changes made in its cached
// stream stay there until the directory is written back. Pinning again
// replaces the pieces (the new ones are pinned before the old go); other
// records succeed without effect. Closing the stream unpins it.
NTSTATUS UdfPinDirectory(PIRP_CONTEXT context, PFCB fcb);
void UdfUnpinDirectory(PIRP_CONTEXT context, PFCB fcb);
// Every stream of the volume purged (STATUS_UNABLE_TO_DELETE_SECTION when one
// could not be); with `closeStreams` the internal streams are closed too.
// Without, on a mounted volume, the streams of directories nobody uses
// (no handle, child record or change to write back) are closed at once, and
// their records go.
NTSTATUS UdfPurgeAllStreams(PIRP_CONTEXT context, PVCB vcb, BOOLEAN closeStreams);
// Unpins the buffers the request repinned (its context's Repinned chain)
// and frees the chain's pool records. A failed unpin fails the request with its status (raised,
// normalised); unless the request is a cleanup, a flush or a
// set-information, the file's cached data is purged and its volume marked
// for verification.
void UdfUnpinRepinned(PIRP_CONTEXT context);
// READ or WRITE with IRP_MN_COMPLETE_MDL: gives the cache its MDLs back.
NTSTATUS UdfCompleteMdl(PIRP_CONTEXT context, PIRP irp);

// ---- Close queues and delayed close (close_queue.cpp) ----------------------------------
// What the close worker calls to end a volume whose last reference went
// (installed by the volume layer: UdfTryDismount); TRUE while it exists.
typedef BOOLEAN (*UDF_DISMOUNT_ROUTINE)(PIRP_CONTEXT context, PVCB vcb, BOOLEAN force);
void UdfSetDismountRoutine(UDF_DISMOUNT_ROUTINE routine);
// A volume whose every handle is gone and which is no longer mounted: its
// last close may end it (under the global resource).
BOOLEAN UdfCloseMayEndVolume(PVCB vcb);
BOOLEAN UdfShouldDelayClose(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, TYPE_OF_OPEN type);
BOOLEAN UdfCloseFcbReference(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, ULONG userReference, BOOLEAN ignoreWait);
void UdfQueueCloseContext(PIRP_CONTEXT context, PFCB fcb, ULONG userReference, BOOLEAN delayed);
void UdfStartCloseWorker(PVCB vcb);
// Runs the volume's queued closes (and the deferred write-backs due). TRUE
// when it runs as the close work item; the dismount, purge, volume-lock and
// flush-and-purge paths call it directly with FALSE.
void UdfRunDelayedCloses(BOOLEAN runAsWorkItem, PVCB vcb);
// The next queued close of the volume: a request context (an async close) or
// a CloseContext (a delayed close), told apart by their node type; or null.
PVOID UdfNextQueuedClose(PVCB vcb);
// Deferred write-back of modified files (the write path fills them in).
// TRUE when this call queued the file: its request then owes the close
// throttle (UdfThrottleCloses) once it has let go of every resource.
BOOLEAN UdfDeferClose(PIRP_CONTEXT context, PFCB fcb);
// The producers' throttle: waits while the close queues are long and a
// worker runs to shorten them (half a second at a time, at most twelve
// times). Only a thread that holds no resource of the driver may wait here:
// the worker may need any file of the volume, or the volume itself.
void UdfThrottleCloses(PIRP_CONTEXT context, PVCB vcb);
void UdfQueueDeferredClose(PIRP_CONTEXT context, PFCB fcb);
// Takes a file off its deferred queue; it stays modified (and a new one
// counts again among its directory's waiting children).
void UdfRemoveDeferredClose(PIRP_CONTEXT context, PFCB fcb);
// Takes a deleted file off its deferred queue for good: it is not written
// back, and a new one no longer holds its directory's write-back back.
void UdfCancelQueuedClose(PIRP_CONTEXT context, PFCB fcb);
// A renamed file moved from `from` to `to`: the file's place among the
// directory's waiting children (queued or taken for its write-back, or new
// and not queued yet) moves with it, so that its new directory is written
// after it.
void UdfMoveDeferredChild(PIRP_CONTEXT context, PFCB fcb, PFCB from, PFCB to);
// The next deferred write-back of the volume, taken off its queue
// (FCB_STATE_WRITE_BACK_TAKEN); the file stays among its directory's waiting
// children until UdfEndTakenWriteBack.
CloseContext* UdfNextDeferredClose(PIRP_CONTEXT context, PVCB vcb);
// A taken write-back ended (written, failed or given up), under the
// record's main resource: the file leaves its directory's waiting children;
// one queued again meanwhile stays modified for its next write-back.
void UdfEndTakenWriteBack(PIRP_CONTEXT context, PFCB fcb);
// Writes back the volume's deferred closes while more are queued than the
// volume's threshold (its DeferredCloseThreshold; 0 writes them all), through the
// routine the writers install, and queues the packet-cache flush after the
// volume's last; drops them on a read-only volume (nothing can be written
// there). Returns how many it wrote back.
ULONG UdfDrainDeferredCloses(PVCB vcb);
// The File Entry write-back of one modified file record, called with its
// main resource held exclusively, and a new record's parent's before it
// (installed by the writers above: UdfWriteFileEntry). It raises nothing.
typedef void (*UDF_FILE_WRITE_BACK_ROUTINE)(PIRP_CONTEXT context, PFCB fcb);
void UdfSetFileWriteBackRoutine(UDF_FILE_WRITE_BACK_ROUTINE routine);
