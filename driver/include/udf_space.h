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

// ---- File data (file_blocks.cpp) ---------------------------------------------------------------
// Blocks for `bytes` of a file at `offset`, mapped into the file's extent
// map: the byte count when one run served, all ones when several did, 0
// for no bytes. Raises STATUS_DISK_FULL, STATUS_MEDIA_WRITE_PROTECTED or
// STATUS_FILE_CORRUPT_ERROR.
ULONG UdfAllocateFileBlocks(PIRP_CONTEXT context, PVCB vcb, ULONGLONG offset, ULONG bytes, BOOLEAN singleRunOnly,
                            ULONG hint, PLARGE_MCB fileMap);

// ---- Thresholds (thresholds.cpp) ----------------------------------------------------------------
BOOLEAN UdfHasFreeSpace(PIRP_CONTEXT context, PVCB vcb);
// Rounds *growth up to whole 2048-byte blocks; STATUS_DISK_FULL unless that
// many blocks and the reserve are free.
NTSTATUS UdfCheckFreeSpaceForGrowth(PIRP_CONTEXT context, PVCB vcb, ULONGLONG* growth);
ULONG UdfSpaceReserve(PVCB vcb, ULONGLONG total);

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
ULONG UdfFilterUnrecordedBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG logical, ULONG count, ULONG mask);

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

// ---- The space-bitmap strategy (space_bitmap.cpp, space_bitmap_write.cpp) ----------------------
NTSTATUS UdfInitSpaceBitmap(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfWriteSpaceBitmap(PIRP_CONTEXT context, PVCB vcb);
// Free blocks of the partition past what the strategy hands out (the last
// ones before the recorded end): free on the disc, counted by the integrity
// descriptor. Under the allocation mutex.
ULONG UdfSpaceBitmapHiddenFree(PVCB vcb);
// Where the allocation state reaches the disc: blocks of the volume's
// address space, staged whole in the packet write cache (straight to the
// drive on a volume that has none).
NTSTATUS UdfWriteAllocationBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG physical, PVOID buffer, ULONG count);
