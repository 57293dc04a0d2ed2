// The partition table of a volume and the translations built on it: logical
// blocks of every kind of partition to device blocks, sparing tables, the
// virtual allocation table and the metadata file.
#pragma once

#include "udf_media.h"

enum PARTITION_KIND : ULONG { PartitionPhysical = 1, PartitionVirtual = 2, PartitionMetadata = 3 };

#define UDF_KIND_TYPE1 0x1
#define UDF_KIND_VIRTUAL 0x2
#define UDF_KIND_SPARABLE 0x4
#define UDF_KIND_METADATA 0x8

// The most partition maps a volume may have: a physical or sparable map, a
// virtual map and a metadata map make three; a few more are harmless.
#define UDF_MAX_PARTITION_MAPS 8
#define UDF_UNRECORDED_PLACEHOLDER 0x80000000u
// Original Location of a sparing table entry whose spare is free, or is
// itself defective.
#define UDF_SPARE_FREE 0xFFFFFFFFu
#define UDF_SPARE_DEFECTIVE 0xFFFFFFF0u

struct PartitionEntry {
  ULONG Kind;
  // Physical (type 1 or sparable).
  ULONG Start;
  ULONG Length;
  ULONG PartitionNumber;
  UCHAR* Descriptor;    // the Partition Descriptor, from the read to the binding
  UCHAR* SparableMap;   // 64-byte copy of a sparable map
  // Virtual: the table's entries once found; the physical entry it sits on.
  ULONG VatEntryCount;
  ULONG* VatEntries;
  USHORT PhysicalReference;
  // Metadata.
  ULONG MetadataFileLocation;
  ULONG MirrorFileLocation;
  ULONG BitmapFileLocation;
  ULONG AllocationUnitSize;
  ULONG AlignmentUnitSize;
  UCHAR MetadataFlags;
};

struct PartitionTable {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  USHORT EntryCount;
  USHORT PhysicalReference;
  USHORT KindsPresent;
  PLARGE_MCB SparingMap;
  UCHAR** SparingCopies;
  ULONG SparingCopyCount;
  ULONG SparingTableSize;
  ULONG SparingChanged;  // one bit per copy changed since it was read or written back
  // Extent maps of the metadata file and its mirror (metadata block -> device
  // block), loaded at mount.
  PLARGE_MCB MetadataMap;
  PLARGE_MCB MirrorMap;
  PartitionEntry Entries[1];
};

PPARTITION_TABLE UdfAllocatePartitionTable(USHORT entryCount);
NTSTATUS UdfBuildPartitionTable(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE* table, const UCHAR* lvd,
                                ULONG lvdLength);
void UdfAttachPartitionDescriptor(PPARTITION_TABLE table, const UCHAR* pd);
NTSTATUS UdfBindPartitions(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE table);
BOOLEAN UdfSamePartitionTables(PPARTITION_TABLE a, PPARTITION_TABLE b);
void UdfFreePartitionTable(PPARTITION_TABLE table);
NTSTATUS UdfLoadSparingTables(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE table, USHORT entry);
// Blocks that map contiguously from `logical` (at most `count`); 0 when the
// address cannot be mapped. *physical is -1 for an unrecorded block.
ULONG UdfMapLogicalBlock(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG count, PULONG physical);
ULONG UdfMapLogicalBlockMirror(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG count,
                               PULONG physical, BOOLEAN mirror);
ULONG UdfLookupMetadataRun(PVCB vcb, ULONG block, ULONG count, BOOLEAN mirror, PULONG physical);
// A device block after the sparing table (the spare that replaced its packet).
ULONG UdfApplySparing(PVCB vcb, ULONG block, PULONG run);
// Device blocks for a logical block after fixed-packet translation.
ULONG UdfFixedPacketBlock(PVCB vcb, ULONG block);
// Reads blocks of the volume's address space (sparing and fixed-packet
// translation applied on the way to the device).
NTSTATUS UdfReadPhysicalBlocks(PVCB vcb, ULONG physical, ULONG count, PVOID buffer);
// Writes blocks of the volume's address space: a spared packet is written
// to its spare, and fixed-packet translation is applied on the way to the
// device as for reads.
NTSTATUS UdfWritePhysicalBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG count, PVOID buffer);
PLARGE_MCB UdfNewMcb();

// ---- Sparing -----------------------------------------------------------------------------------
// Moves the packet that holds `block` to a free spare: one entry per packet
// (a packet whose spare failed gives that spare up as defective and takes
// another). *remaining is reduced by the blocks of the packet from `block`
// on. Returns the spare packet's first block, MAXULONG when no spare is free.
ULONG UdfRemapToSpare(PIRP_CONTEXT context, ULONG block, PULONG remaining);
// TRUE when the block lies in a spare packet of the sparing tables.
BOOLEAN UdfIsSpareBlock(PVCB vcb, ULONG block);
// Packet length of the volume's sparable partition; 0 when it has none.
ULONG UdfSparingPacketLength(PVCB vcb);
// Writes every changed sparing table copy back (each synchronised); the
// first failure is returned and its copy stays changed for the next time.
NTSTATUS UdfWriteSparingTables(PIRP_CONTEXT context, PVCB vcb);
// Reads logical blocks of a partition (sparing and translation applied).
NTSTATUS UdfReadLogicalBlocks(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG count,
                              PVOID buffer, BOOLEAN mirror);

// Places `bytes` of a partition's logical blocks (through the metadata mirror
// with `mirror`) in the metadata stream, giving stream blocks to the disc
// blocks on first use and growing the stream over them: *streamBlock is the
// stream block of the first, *contiguous how many of the blocks follow it
// there without a gap (all of them unless the range was placed in pieces).
NTSTATUS UdfMapToMetadataStreamEx(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG bytes,
                                  BOOLEAN exactEnd, PULONG streamBlock, PULONG contiguous, BOOLEAN mirror);

// Large extent map helpers.
BOOLEAN UdfMcbSetRun(PLARGE_MCB mcb, ULONG fileBlock, ULONG diskBlock, ULONG count);
ULONG UdfMcbLookup(PLARGE_MCB mcb, ULONG fileBlock, PULONG following);

// ---- Non-cached transfers ---------------------------------------------------------------
// Reads `length` bytes of the file at `offset` into the request's buffer
// (locked and mapped here); the request's information is the bytes
// delivered. Raises STATUS_CANT_WAIT for a request that may not wait when the
// range needs a bounce page or more than one pass.
NTSTATUS UdfUncachedRead(PIRP_CONTEXT context, PFCB fcb, ULONGLONG offset, ULONG length);
// Reads blocks of the volume's address space (fixed-packet translation
// applied here) without overtaking writes the drive has not synchronised;
// blocks the packet write cache holds are taken from it.
NTSTATUS UdfReadBlocks(PIRP_CONTEXT context, PDRIVE_CONTEXT drive, ULONG block, PVOID buffer, ULONG count,
                       BOOLEAN waitForSeek);
// The packet write cache (above this layer) installs the routine that copies
// the blocks it holds into a read (UdfMergeCachedBlocks): the bytes copied,
// a bit per block supplied.
typedef ULONG (*UDF_MERGE_CACHED_ROUTINE)(PIRP_CONTEXT context, PVCB vcb, ULONGLONG offset, PVOID buffer,
                                          ULONG length, PULONG blockMask);
void UdfSetCachedBlockMerge(UDF_MERGE_CACHED_ROUTINE routine);
// And the routine that reads device blocks behind the flusher when the
// drive will not read past writes it has not synchronised, on media where a
// synchronisation uses up blocks (UdfReadBehindFlusher).
typedef NTSTATUS (*UDF_FLUSHER_READ_ROUTINE)(PIRP_CONTEXT context, PVCB vcb, ULONG block, PVOID buffer,
                                             ULONG count);
void UdfSetFlusherRead(UDF_FLUSHER_READ_ROUTINE routine);
