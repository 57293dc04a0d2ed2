// The space manager: the volume's account of free blocks, the one place
// through which blocks are allocated and returned, over one strategy chosen
// at mount (volume/space/).
#pragma once

#include "udf/udf_records.h"
#include "udf_streams.h"

// The strategy types a space manager may run.
enum UDF_SPACE_TYPE : ULONG {
  UdfSpaceNone = 0,
  UdfSpaceVirtual = 1,
  UdfSpaceBitmap = 2,
  UdfSpaceMetadataBitmap = 4,
  UdfSpaceMetadataExtents = 5,
};

// Free-space thresholds, in blocks: file data keeps this many free, a new
// ICB needs this many, and no allocation comes this close to the last
// recorded block.
#define UDF_FILE_DATA_KEEP_FREE 200
#define UDF_ICB_NEEDS_FREE 50
#define UDF_RECORDED_END_MARGIN 200
// The reserve growth keeps: this many blocks, per started 1,048,576 blocks
// of total on media that leave gaps between writes.
#define UDF_RESERVE_BLOCKS 512
#define UDF_NO_BLOCK 0xFFFFFFFFu

// The strategy's operations; an empty slot means the strategy does not
// provide it. Every operation runs under the allocation mutex except
// WriteBack, which takes what it needs itself.
struct SpaceOperations {
  NTSTATUS (*Init)(PIRP_CONTEXT context, PVCB vcb);
  void (*Teardown)(PIRP_CONTEXT context, PVCB vcb);
  ULONG (*FilterUnrecorded)(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block, ULONG count, ULONG mask);
  udf::LbAddr (*AllocateOne)(PIRP_CONTEXT context, PVCB vcb);
  ULONG (*CountFree)(PIRP_CONTEXT context, PVCB vcb, USHORT reference);
  ULONG (*PartitionSize)(PIRP_CONTEXT context, PVCB vcb, USHORT reference);
  void (*MarkAllocated)(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
  ULONG (*MarkFree)(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
  ULONG (*FindFirstRun)(PIRP_CONTEXT context, PVCB vcb, USHORT reference, PULONG start);
  ULONG (*Relocate)(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block);
  NTSTATUS (*WriteBack)(PIRP_CONTEXT context, PVCB vcb);
  NTSTATUS (*Refresh)(PIRP_CONTEXT context, PVCB vcb);
  ULONG (*FindFree)(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG count, ULONG hint);
  ULONG (*RunLimit)(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG count);
  ULONG (*ToRecorded)(PIRP_CONTEXT context, PVCB vcb, ULONG physical);
  ULONG (*ToLogical)(PIRP_CONTEXT context, PVCB vcb, ULONG position);
  ULONG (*TrackSync)(PIRP_CONTEXT context, PVCB vcb);
  BOOLEAN (*SpaceCheck)(PIRP_CONTEXT context, PVCB vcb);
  // Strategies that keep a bitmap: the first block of a range marked free
  // (UDF_NO_BLOCK when all are in use), and a range something on the disc
  // already holds marked in use, not pending (the blocks newly marked).
  ULONG (*FirstFree)(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
  ULONG (*Claim)(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
};

// The space-bitmap strategy's state.
struct SpaceBitmapState {
  RTL_BITMAP Bitmap;       // one bit per block of the partition, set = allocated
  UCHAR* Descriptor;       // the whole Space Bitmap Descriptor as read
  ULONG DescriptorLength;  // bytes of it on the disc (the extent's length)
  ULONG BufferLength;      // bytes of the buffer (whole blocks)
  ULONG PartitionStart;
  RTL_BITMAP DirtyRegions;  // one bit per packet's worth of the descriptor
  ULONG RegionBytes;
  ULONG SearchHint;
};

// The metadata-bitmap strategy's state (with the physical partition's
// space bitmap in SpaceBitmapState): the Metadata Bitmap File's descriptor,
// set = allocated, and where it lives on the disc.
#define UDF_METADATA_DIRTY_PHYSICAL 0x1
#define UDF_METADATA_DIRTY_BITMAP 0x2
#define UDF_METADATA_DIRTY_ENTRIES 0x4  // the metadata file's and mirror's entries
struct MetadataBitmapState {
  RTL_BITMAP Bitmap;       // one bit per block of the metadata partition
  UCHAR* Descriptor;       // the Metadata Bitmap File's descriptor as read
  ULONG DescriptorLength;  // its bytes (the file's information length)
  UCHAR* Entry;            // the bitmap file's entry as read (one block)
  ULONG EntryBlock;        // the bitmap file's entry (physical block)
  ULONG DataBlock;         // where the descriptor lies: the entry itself when embedded
  ULONG DataOffset;        // its byte offset in that block (the entry's descriptor area)
  ULONG DataBlocks;        // blocks its own extent holds (0 when embedded)
  BOOLEAN Embedded;
  ULONG DirtyMarks;        // UDF_METADATA_DIRTY_*
  ULONG Hint;
  ULONG AllocationUnit;
  ULONG AlignmentUnit;
  // The metadata file's and the mirror's entries as read, rewritten when
  // the metadata partition grows; their device blocks.
  UCHAR* FileEntry;
  UCHAR* MirrorEntry;
  ULONG FileEntryBlock;
  ULONG MirrorEntryBlock;
  // Physical blocks the shrink gave back that the metadata file (or mirror)
  // on the disc still covers: allocated in the physical bitmap until the
  // shrunken entries and bitmap are staged (Shrunk), then until the disc,
  // after a synchronisation, holds the entries last staged (ShrunkStaged).
  PLARGE_MCB Shrunk;
  PLARGE_MCB ShrunkStaged;
};

// The metadata extent-list strategy's state: ranges that fill from their
// next writable block. Data ranges count in blocks of the physical
// partition; metadata and mirror ranges in blocks of the metadata partition,
// block b of one lying at PhysicalStart + (b - Start).
struct ExtentRange {
  ULONG Start;
  ULONG PhysicalStart;
  ULONG NextWritable;
  ULONG AllocationPoint;
  ULONG End;
};
struct ExtentList {
  ExtentRange* Ranges;
  ULONG Count;
  ULONG Capacity;
};
struct MetadataExtentState {
  ExtentList Data;      // by track
  ExtentList Metadata;  // by start
  ExtentList Mirror;    // by start
  BOOLEAN MirrorDropped;  // out of step for good: the volume is to stop using it
  BOOLEAN EntriesDirty;   // tracks added: the entries are to be rewritten
};

// The virtual-partition strategy's state. A range is a stretch of the
// partition the drive records in order (the track, or on layer-jump media
// each piece between two layer jumps); blocks are handed out at its next
// writable block. Blocks are partition-relative, End exclusive.
#define UDF_VIRTUAL_RANGES 8
struct VirtualRange {
  ULONG Start;
  ULONG PhysicalStart;
  ULONG NextWritable;
  ULONG End;
};
struct VirtualState {
  VirtualRange Ranges[UDF_VIRTUAL_RANGES];
  ULONG RangeCount;
  ULONG PartitionStart;
  ULONG PartitionLength;
  USHORT PhysicalReference;
  USHORT VirtualReference;
  // The table's entries live in the virtual partition entry (VatEntries,
  // which the mapping reads); here what frames them on the disc: the
  // header (above UDF 1.50) or the trailer (1.50), as read.
  BOOLEAN Modern;
  UCHAR* Framing;
  ULONG FramingLength;
  ULONG EntryCapacity;
  PVOID Retired;      // entry arrays replaced by larger ones, freed at teardown
  UCHAR* IcbTemplate;  // the VAT's File Entry as read at mount (one block)
  ULONG SyncPosition;  // the block whose writing calls TrackSync; -1 none
  ULONG TableChanges;  // appends and relocations, counted for the write-back
};

// [AllocationMutex] every field but the operations table, which is filled
// at mount and stays.
struct SpaceManager {
  ULONGLONG TotalBlocks;
  ULONGLONG FreeBlocks;
  ULONG Type;
  // Something changed since the last write-back. Kept here rather than in
  // the volume's state, whose lock is taken before this one; the write-back
  // folds it into VcbState 0x80000 (UdfAllocationStateDirty).
  BOOLEAN StateDirty;
  SpaceOperations Ops;
  SpaceBitmapState Bitmap;
  MetadataBitmapState Metadata;
  MetadataExtentState Extents;
  VirtualState Virtual;
};

// ---- Life (space_manager.cpp) -------------------------------------------------------------
// The strategy the partition maps, the space bitmap and the medium call for.
ULONG UdfSelectSpaceType(PVCB vcb, ULONGLONG* total);
NTSTATUS UdfCreateSpaceManager(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfInitSpaceStrategy(PIRP_CONTEXT context, PVCB vcb);
void UdfDestroySpaceManager(PIRP_CONTEXT context, PVCB vcb);
// Marks the volume read-only with no free blocks (under the allocation mutex).
void UdfSpaceGoReadOnly(PIRP_CONTEXT context, PVCB vcb);

// ---- Allocation front end (allocation.cpp) -----------------------------------------------------
ULONG UdfAllocateRun(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG count, ULONG hint);
ULONG UdfAllocateFirstRun(PIRP_CONTEXT context, PVCB vcb, ULONG maximum, USHORT reference, PULONG start);
udf::LbAddr UdfAllocateIcbBlock(PIRP_CONTEXT context, PVCB vcb);
udf::LbAddr UdfAllocateDescriptorBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG count);
ULONG UdfFreeBlocks(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
ULONG UdfCountFreeBlocks(PIRP_CONTEXT context, PVCB vcb, USHORT reference);
ULONG UdfCountLvidFree(PIRP_CONTEXT context, PVCB vcb, USHORT reference);
ULONG UdfPartitionSize(PIRP_CONTEXT context, PVCB vcb, USHORT reference);
ULONG UdfSpaceAdjust(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block);
// What the mount's check of the volume's tree asks of a strategy that keeps
// a bitmap (others have no record of single blocks: UDF_NO_BLOCK and 0):
// the first block of the range marked free, or UDF_NO_BLOCK; the range
// marked in use, not pending, and the blocks newly marked.
ULONG UdfFirstFreeBlock(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
ULONG UdfClaimBlocks(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
// Whether the strategy keeps such a record.
BOOLEAN UdfSpaceKeepsBitmap(PVCB vcb);
// Opens the pending new session of a write-once disc before the first
// allocation; FALSE (the volume then read-only, no blocks free) when it
// could not be opened.
BOOLEAN UdfOpenNewSessionIfDue(PIRP_CONTEXT context, PVCB vcb);

// ---- File data (file_blocks.cpp) ---------------------------------------------------------------
// Blocks for `bytes` of a file at `offset`, mapped into the file's extent
// map: the byte count when one run served, all ones when several did, 0
// for no bytes. Raises STATUS_DISK_FULL, STATUS_MEDIA_WRITE_PROTECTED or
// STATUS_FILE_CORRUPT_ERROR.
ULONG UdfAllocateFileBlocks(PIRP_CONTEXT context, PVCB vcb, ULONGLONG offset, ULONG bytes, BOOLEAN singleRunOnly,
                            ULONG hint, PLARGE_MCB fileMap);

// ---- A file's allocation (file_allocation.cpp) ---------------------------------------------------
// An unknown allocation size (all ones) is settled from the file size and
// its extents; STATUS_FILE_CORRUPT_ERROR (reported) when the file size
// exceeds the allocation size.
NTSTATUS UdfCheckAllocation(PIRP_CONTEXT context, PFCB fcb);
// Raises the allocation size (the blocks come at write time); STATUS_DISK_FULL
// unless the growth and the reserve are free.
NTSTATUS UdfExtendAllocation(PIRP_CONTEXT context, PFCB fcb, PFILE_OBJECT fileObject, ULONGLONG newSize);
// Cuts the allocation to whole blocks of `newSize` and returns the blocks beyond.
NTSTATUS UdfTruncateAllocation(PIRP_CONTEXT context, PFCB fcb, ULONGLONG newSize, ULONG reserved);
// Moves the mapped runs of `fileMap` from `firstBlock` on into `target`
// (offsets from 0), removing them from the file's map.
void UdfMoveRunsFrom(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB fileMap, ULONG firstBlock, PLARGE_MCB target);
// Moves the mapped runs of the file range [firstBlock, + bytes) into the
// empty `target` (offsets from 0), removing them from the file's map; holes
// are skipped.
void UdfDetachFileRange(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB fileMap, ULONG firstBlock, ULONG bytes,
                        PLARGE_MCB target);
// Every mapped run of `source` replaces whatever `target` maps at its offsets.
void UdfMergeMcb(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB target, PLARGE_MCB source);

// ---- An entry's sizes (entry_sizes.cpp) ----------------------------------------------------
// Where an entry's allocation descriptors (or embedded data) begin; the
// block size for a buffer that is no entry.
ULONG UdfEntryArea(PVCB vcb, const UCHAR* entry);
// Information length (and object size), blocks recorded and the length of
// the allocation descriptors; the tag's CRC length then covers the entry to
// the end of its descriptors (the caller seals it).
void UdfSetEntrySizes(PVCB vcb, UCHAR* entry, ULONGLONG length, ULONGLONG blocks, ULONG adLength);
void UdfSetEntryAllocationType(UCHAR* entry, USHORT type);

// ---- Non-cached writes (uncached_write.cpp) ----------------------------------------------------
// Writes `length` bytes (the caller's buffer may end earlier: the rest of the
// last block is zeros) of the request's buffer at `offset` of the file: into
// its File Entry while the file fits there, else to new blocks, the range's
// old blocks given back once the new ones are written. The request's
// information is the length. Raises STATUS_DISK_FULL when no block is free.
NTSTATUS UdfUncachedWrite(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, ULONG length);
// The file size of a file whose data lives in its File Entry about to become
// `newSize` (the caller holds the file exclusively): data too long for the
// entry moves to a block of its own, the file keeping an extent map; data
// that still fits keeps the entry, zeros beyond its new end.
void UdfResizeEmbeddedData(PIRP_CONTEXT context, PFCB fcb, ULONGLONG newSize);
// New blocks for the file range in `newRuns` (offsets from 0), the range's
// old runs moved from the file's map into `oldRuns` and the new ones mapped
// in their place. The new blocks are given back when their allocation fails.
NTSTATUS UdfBuildWriteRuns(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, ULONG length, PLARGE_MCB newRuns,
                           PLARGE_MCB oldRuns);

// ---- Thresholds (thresholds.cpp) ----------------------------------------------------------------
BOOLEAN UdfHasFreeSpace(PIRP_CONTEXT context, PVCB vcb);
// Rounds *growth up to whole 2048-byte blocks; STATUS_DISK_FULL unless that
// many blocks and the reserve are free.
NTSTATUS UdfCheckFreeSpaceForGrowth(PIRP_CONTEXT context, PVCB vcb, ULONGLONG* growth);
ULONG UdfSpaceReserve(PVCB vcb, ULONGLONG total);
// BD-R in pseudo-overwrite: whether the drive's spare clusters left exceed
// those the staged blocks may take and `reserveClusters`; TRUE on other
// media and while the drive tells no spare.
BOOLEAN UdfHasOverwriteRoom(PVCB vcb, ULONG reserveClusters);
// The spare clusters a change keeps free: a new file or new data (the
// data's entry, its folder and their mirrors are still to come), and any
// other change, which leaves what the flushes and the dismount write.
#define UDF_OVERWRITE_RESERVE_DATA 64
#define UDF_OVERWRITE_RESERVE_METADATA 32

// ---- Pending runs (pending_runs.cpp): blocks allocated, not yet written ---------------------------
void UdfAddPendingRun(PVCB vcb, ULONG physical, ULONG count);
void UdfRemovePendingRun(PVCB vcb, ULONG physical, ULONG count);
// The first pending block, or UDF_NO_BLOCK.
ULONG UdfFirstPendingBlock(PVCB vcb);
// Pending blocks that follow `physical` (0 when it is not pending); with
// *next the first pending block after it when it is not.
ULONG UdfPendingRunAt(PVCB vcb, ULONG physical, PULONG next);
// Returns every mapped run of `map` (blocks of partition `reference`) to the
// strategy; the lowest block returned, or UDF_NO_BLOCK.
ULONG UdfReleasePendingRuns(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB map, USHORT reference);
// Blocks a writer allocated and has not staged yet, by device block. Until
// the structure that names them is staged nothing else does: a write that
// fails part way gives back what it has not staged through the pending
// runs, which would otherwise keep those blocks as still to be written for
// good (on write-once media the flusher waits for them before it closes a
// recording). On write-once media, where a block is never handed out again
// and the drive records only at its next writable address, they are staged
// as zeros first, so that the recording has no hole. Blocks that do not map
// stay allocated.
class UdfTakenRuns {
 public:
  UdfTakenRuns() { FsRtlInitializeLargeMcb(&runs_, PagedPool); }
  ~UdfTakenRuns() { FsRtlUninitializeLargeMcb(&runs_); }
  UdfTakenRuns(const UdfTakenRuns&) = delete;
  UdfTakenRuns& operator=(const UdfTakenRuns&) = delete;
  // `count` logical blocks of a partition from `start`, as they map.
  void Add(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr start, ULONG count);
  // Device blocks of partition `reference`.
  void AddDevice(USHORT reference, ULONG physical, ULONG count);
  // Staged: no longer the writer's to give back.
  void Staged(ULONG physical, ULONG count);
  // Nothing is staged while an exception unwinds (`unwinding`).
  void GiveBack(PIRP_CONTEXT context, PVCB vcb, bool unwinding = false);

 private:
  void FillWithZeros(PIRP_CONTEXT context, PVCB vcb);
  LARGE_MCB runs_;
  USHORT reference_ = 0;
};
ULONG UdfFilterUnrecordedBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG logical, ULONG count, ULONG mask);

// ---- Held runs (held_runs.cpp): given up, still named on the disc ---------------------------------
// Blocks a record gave up stay allocated on `holder` until its next entry
// is written back (UdfTakeHeldRuns before its descriptors are built,
// UdfReleaseHeldRuns once the entry is written, UdfReturnHeldRuns when it
// could not be). Holds every mapped run of `map` (device blocks of
// partition `reference`) but the holder's fresh runs, which go back at once.
void UdfHoldRuns(PIRP_CONTEXT context, PFCB holder, PLARGE_MCB map, USHORT reference);
// Holds one logical block (a removed file's entry).
void UdfHoldBlock(PIRP_CONTEXT context, PFCB holder, udf::LbAddr block);
HeldRunSet* UdfTakeHeldRuns(PIRP_CONTEXT context, PFCB fcb);
void UdfReturnHeldRuns(PIRP_CONTEXT context, PFCB fcb, HeldRunSet* sets);
// Gives the taken runs back to the space manager and frees the list.
void UdfReleaseHeldRuns(PIRP_CONTEXT context, PVCB vcb, HeldRunSet* sets);
// Moves `from`'s held runs to `to` (a removed child's to its directory).
void UdfPassHeldRuns(PIRP_CONTEXT context, PFCB from, PFCB to);
// Fresh runs: blocks `fcb`'s map took since its descriptors were last built
// for a write-back (device blocks of `reference`). UdfHoldRuns on the record
// gives those back at once rather than hold them. Noted only where the
// strategy gives blocks back (not on write-once media).
void UdfNoteFreshRuns(PIRP_CONTEXT context, PFCB fcb, PLARGE_MCB map, USHORT reference);
// Under the metadata mutex, as the descriptors are built from the map: its
// fresh runs are named from then on (UdfFreshRunsDescribed with TRUE), or
// fresh again when the descriptors were not built (FALSE).
PVOID UdfTakeFreshRuns(PIRP_CONTEXT context, PFCB fcb);
void UdfFreshRunsDescribed(PIRP_CONTEXT context, PFCB fcb, PVOID runs, BOOLEAN described);
// Blocks an entry staged just now no longer names (device blocks of
// `reference`, or one logical block): on media whose flush orders its
// writes they are freed once the next flush has put the entry on the disc
// (UdfTakeFreedRuns when it begins, UdfFreedRunsWritten when it ends); on
// others at once.
void UdfFreeRunsAfterFlush(PIRP_CONTEXT context, PVCB vcb, PLARGE_MCB map, USHORT reference);
void UdfFreeBlockAfterFlush(PIRP_CONTEXT context, PVCB vcb, udf::LbAddr block);
PVOID UdfTakeFreedRuns(PIRP_CONTEXT context, PVCB vcb);
void UdfFreedRunsWritten(PIRP_CONTEXT context, PVCB vcb, PVOID runs, BOOLEAN written);
// The volume goes: runs still waiting stay allocated.
void UdfDropFreedRuns(PVCB vcb);
// Blocks given up still wait for the flush that frees them, or a flush
// holds them and has not given them back yet.
BOOLEAN UdfFreedRunsWaiting(PIRP_CONTEXT context, PVCB vcb);

// ---- Write-back and the track-mode passes (flush_state.cpp) -----------------------------------
NTSTATUS UdfFlushAllocationState(PIRP_CONTEXT context, PVCB vcb);
// Whether the allocation state waits to be written (VcbState 0x80000). The
// allocators mark their own StateDirty under the allocation mutex; it is
// folded into the volume's state here, by callers that hold no lock (the
// volume mutex, then the allocation mutex). Not under the volume mutex
// itself: the allocators' callers hold file and metadata mutexes that rank
// after it.
BOOLEAN UdfAllocationStateDirty(PIRP_CONTEXT context, PVCB vcb);
// What the packet write cache asks of the space manager (packet_routines.cpp),
// installed by the mount.
const UDF_PACKET_SPACE_ROUTINES* UdfPacketSpaceRoutines();
ULONG UdfSpaceRunLimit(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG count);
ULONG UdfSpaceToRecorded(PIRP_CONTEXT context, PVCB vcb, ULONG physical);
ULONG UdfSpaceToLogical(PIRP_CONTEXT context, PVCB vcb, ULONG position);
ULONG UdfSpaceTrackSync(PIRP_CONTEXT context, PVCB vcb);
// The strategy's ranges moved up to what the drive recorded (after a flush
// or a new session), under the allocation mutex; success without Refresh.
NTSTATUS UdfSpaceRefresh(PIRP_CONTEXT context, PVCB vcb);

// ---- The space-bitmap strategy (space_bitmap.cpp, space_bitmap_write.cpp) ----------------------
NTSTATUS UdfInitSpaceBitmap(PIRP_CONTEXT context, PVCB vcb);
// The physical partition's bitmap alone, for the strategies built on it:
// read and checked against the partition (the last blocks before the
// recorded end cut off when asked), then its operations on reference 0.
NTSTATUS UdfLoadSpaceBitmap(PIRP_CONTEXT context, PVCB vcb, BOOLEAN cutAtRecordedEnd);
void UdfFreeSpaceBitmap(PIRP_CONTEXT context, PVCB vcb);
ULONG UdfSpaceBitmapFindFree(PIRP_CONTEXT context, PVCB vcb, ULONG count);
void UdfSpaceBitmapMarkAllocated(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count);
ULONG UdfSpaceBitmapMarkFree(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count);
ULONG UdfSpaceBitmapFilter(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count, ULONG mask);
// Over every bit of the descriptor (also the blocks before the recorded end
// it never hands out): the strategy's FirstFree and Claim.
ULONG UdfSpaceBitmapFirstFree(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count);
ULONG UdfSpaceBitmapClaim(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count);
// Blocks taken for the volume's own structures: allocated, not pending.
void UdfSpaceBitmapReserve(PVCB vcb, ULONG block, ULONG count);
NTSTATUS UdfWriteSpaceBitmap(PIRP_CONTEXT context, PVCB vcb);
// Free blocks of the partition past what the strategy hands out (the last
// ones before the recorded end): free on the disc, counted by the integrity
// descriptor. Under the allocation mutex.
ULONG UdfSpaceBitmapHiddenFree(PVCB vcb);
// Where the allocation state reaches the disc: blocks of the volume's
// address space, staged whole in the packet write cache (straight to the
// drive on a volume that has none).
NTSTATUS UdfWriteAllocationBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG physical, PVOID buffer, ULONG count);

// ---- The metadata-bitmap strategy (metadata_bitmap.cpp, metadata_bitmap_write.cpp) --------------
NTSTATUS UdfInitMetadataBitmap(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfWriteMetadataBitmap(PIRP_CONTEXT context, PVCB vcb);
BOOLEAN UdfMetadataBitmapDirty(PIRP_CONTEXT context, PVCB vcb);
// The metadata partition grown by whole allocation units (at least
// `wanted` blocks) taken from the physical partition, for the metadata file
// and its mirror; STATUS_DISK_FULL when there is no room. Under the
// allocation mutex.
NTSTATUS UdfGrowMetadataFile(PIRP_CONTEXT context, PVCB vcb, ULONG wanted);
// Free allocation units at the metadata partition's end given back to the
// physical partition (at least `wanted` blocks, whole units, while there
// are); the blocks given back. They stay allocated in the physical bitmap
// until the shrunken entries are on the disc (the runs below): the request
// that asked is not served by them. Under the allocation mutex.
ULONG UdfShrinkMetadataFile(PIRP_CONTEXT context, PVCB vcb, ULONG wanted);
// The shrink's blocks along the write-back, under the allocation mutex:
// taken before the entries are copied, staged once they are written (given
// back on failure), freed in the physical bitmap after a synchronised flush.
PLARGE_MCB UdfTakeShrunkRuns(PVCB vcb);
void UdfStageShrunkRuns(PVCB vcb, PLARGE_MCB runs, BOOLEAN written);
void UdfReleaseStagedShrunkRuns(PIRP_CONTEXT context, PVCB vcb);
void UdfDropShrunkRuns(PVCB vcb);
// The entries of an allocation descriptor area that fit in one block.
ULONG UdfMetadataEntryRoom(PVCB vcb, const UCHAR* entry);
// A metadata file's (or mirror's) record grown by `count` blocks mapped at
// `physical` from file block `fileBlock`, and marked modified.
void UdfGrowMetadataFcb(PFCB fcb, ULONG fileBlock, ULONG physical, ULONG count, ULONG sectorShift);
// The metadata file's (or mirror's) entry made to describe `map` over
// `blocks` blocks, CRC and checksum anew; FALSE when the runs do not fit.
bool UdfBuildMetadataEntry(PVCB vcb, UCHAR* entry, PLARGE_MCB map, ULONG blocks);

// ---- The metadata extent-list strategy (metadata_extents.cpp, metadata_track.cpp) ----------------
NTSTATUS UdfInitMetadataExtents(PIRP_CONTEXT context, PVCB vcb);
// A track reserved inside a data track and added to the metadata file (and
// one at the end of the data area to the mirror); under the allocation
// mutex. STATUS_DISK_FULL when no data track has an allocation unit of room.
NTSTATUS UdfAddMetadataTrack(PIRP_CONTEXT context, PVCB vcb);
// The metadata file's and the mirror's entries rewritten after tracks were
// added (outside the allocation mutex).
NTSTATUS UdfWriteMetadataTrackEntries(PIRP_CONTEXT context, PVCB vcb);
// A range inserted at `index`, the list grown when full.
bool UdfInsertExtentRange(ExtentList& list, ULONG index, const ExtentRange& r);
// The volume stops using a mirror the strategy dropped (outside the
// allocation mutex).
void UdfSettleDroppedMirror(PIRP_CONTEXT context, PVCB vcb);
// ---- The virtual-partition strategy (virtual_partition.cpp, virtual_ranges.cpp, vat_table.cpp,
// vat_write.cpp) and the new session of a write-once disc (new_session.cpp) -----------------------
NTSTATUS UdfInitVirtualPartition(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfWriteVat(PIRP_CONTEXT context, PVCB vcb);
// One copy of the VAT's File Entry, built at `block` (partition-relative)
// with `uniqueId` into `entry` (a block) by the File Entry writer above, as
// every entry the driver writes (installed by the writers:
// UdfBuildVatEntry). Without `extents` the `length` bytes of `table` go
// into the entry, STATUS_BUFFER_OVERFLOW when they do not fit there (the
// write-back asks UdfVatEmbeddedRoom first and gives a longer table blocks
// of its own); with them the entry names those blocks,
// STATUS_BUFFER_OVERFLOW when the descriptors do not fit.
typedef NTSTATUS (*UDF_VAT_ENTRY_ROUTINE)(PIRP_CONTEXT context, PVCB vcb, UCHAR* entry, ULONG block,
                                          ULONGLONG uniqueId, const UCHAR* table, ULONG length,
                                          const udf::LongAd* extents, ULONG extentCount);
void UdfSetVatEntryRoutine(UDF_VAT_ENTRY_ROUTINE routine);
// The table bytes the VAT's entry holds embedded: the block after the fixed
// part of the entry of the volume's revision (an Extended File Entry from
// UDF 2.00 on), which has no extended attributes. A longer table goes to
// blocks of its own.
ULONG UdfVatEmbeddedRoom(PVCB vcb);
// Opens the new session of a write-once disc whose last session is empty
// (drive flag UDF_DRIVE_SESSION_EMPTY), before anything else is written.
NTSTATUS UdfPrepareNewSession(PIRP_CONTEXT context, PVCB vcb);

// The VAT read from the disc (vat_table.cpp): where a VAT File Entry keeps
// the table, what frames its entries, each checked against the partition
// (STATUS_DISK_CORRUPT_ERROR when they disagree; the volume then stays
// read-only and nothing is written from the table).
#define UDF_VAT_MAX_EXTENTS 64
struct VatExtent {
  ULONG Block;  // partition-relative
  ULONG Bytes;
};
struct VatLayout {
  ULONG TableLength;
  USHORT Kind;        // File Entry or Extended File Entry
  ULONG EmbeddedAt;   // offset of an embedded table in the entry (no extents)
  ULONG ExtentCount;
  VatExtent Extents[UDF_VAT_MAX_EXTENTS];
};
struct VatFraming {
  ULONG FramingOffset, FramingLength;  // the header or the trailer
  ULONG EntryOffset, EntryCount;
};
NTSTATUS UdfParseVatIcb(const UCHAR* entry, ULONG sectorSize, USHORT physicalReference, ULONG partitionLength,
                        BOOLEAN modern, VatLayout* out);
// Every entry must name a block below `writtenEnd` (partition-relative) or none.
NTSTATUS UdfParseVatTable(const UCHAR* table, ULONG length, BOOLEAN modern, ULONG writtenEnd, VatFraming* out);
NTSTATUS UdfLoadVat(PIRP_CONTEXT context, PVCB vcb, ULONG writtenEnd);
// The new entry's virtual block, or UDF_NO_BLOCK when the table cannot grow.
ULONG UdfAppendVatEntry(PVCB vcb, ULONG block);
// The table as the disc holds it, into `out` (UdfVatLength bytes).
ULONG UdfVatSnapshot(PVCB vcb, UCHAR* out);
ULONG UdfVatLength(PVCB vcb);
void UdfFreeVat(PVCB vcb);

// The writable ranges (virtual_ranges.cpp); callers hold the allocation mutex.
void UdfSetVirtualRange(VirtualState& s, ULONG index, ULONG start, ULONG next, ULONG end);
NTSTATUS UdfBuildVirtualRanges(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfRefreshVirtualRanges(PIRP_CONTEXT context, PVCB vcb);
// Fills the track-mode slots on media recorded with layer jumps.
void UdfInstallTrackMode(PVCB vcb);
// The ranges of a track recorded by layer jump (virtual_layer_jump.cpp),
// from its track information; the exclusive end of a layer-1 piece whose
// layer-0 piece began after the jump at `lastJump`.
NTSTATUS UdfBuildLayerJumpRanges(PVCB vcb, const UCHAR* track);
ULONG UdfLayerOneEnd(ULONG layer0Capacity, ULONG lastJump);
// The block of a track whose writing calls TrackSync (its jump, else its
// last block), and TrackSync itself: the next track reserved on layer 0
// when the reserved one is full (the address reserved, or 0).
ULONG UdfLayerJumpSyncPosition(const UCHAR* track);
ULONG UdfLayerJumpTrackSync(PIRP_CONTEXT context, PVCB vcb);
