// Reading ICBs: the descriptor tag check, mapped views of metadata, the
// search for a file's active entry, allocation descriptors and file times.
#pragma once

#include "udf_core.h"
#include "udf_fields.h"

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

BOOLEAN UdfCheckDescriptorTag(PIRP_CONTEXT context, const UCHAR* descriptor, USHORT identifier, ULONG bufferLength,
                              ULONG location);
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

NTSTATUS UdfInitFcbFromFe(PIRP_CONTEXT context, PFCB fcb, IcbContext* icb);
NTSTATUS UdfLoadFcbExtents(PIRP_CONTEXT context, PFCB fcb, IcbContext* icb);
void UdfGetFileTimes(PIRP_CONTEXT context, IcbContext* icb, LARGE_INTEGER times[3]);
void UdfReleaseFileStorage(PIRP_CONTEXT context, PFCB fcb);
