// The in-memory records of OstrelUDF. Every record begins with a 16-bit node
// type code and a 16-bit node size.
#pragma once

#include "nt/cc.h"
#include "nt/fsrtl.h"
#include "nt/io.h"

// Node type codes.
#define UDF_NTC_GLOBAL_DATA 0x901
#define UDF_NTC_VCB 0x902
#define UDF_NTC_FCB_INDEX 0x903
#define UDF_NTC_FCB_DATA 0x904
#define UDF_NTC_FCB_ROOT 0x905
#define UDF_NTC_FCB_METADATA 0x906
#define UDF_NTC_FCB_NONPAGED 0x907
#define UDF_NTC_OPEN_CONTEXT 0x908
#define UDF_NTC_REQUEST_CONTEXT 0x909
#define UDF_NTC_CLOSE_CONTEXT 0x90A
#define UDF_NTC_LINK_ENTRY 0x90B
#define UDF_NTC_PARTITION_TABLE 0x90C
#define UDF_NTC_PACKET_CACHE 0x90D

typedef CSHORT NODE_TYPE_CODE;
#define NodeType(p) (*reinterpret_cast<const NODE_TYPE_CODE*>(p))

struct VolumeControlBlock;
struct FileControlBlock;
struct FileControlBlockNonpaged;
struct OpenContext;
struct RequestContext;
struct LinkEntry;
struct PartitionTable;
struct DriveContext;
struct SpaceManager;
struct PacketCache;
struct NotifyRegistration;
typedef VolumeControlBlock* PVCB;
typedef FileControlBlock* PFCB;
typedef RequestContext* PIRP_CONTEXT;
typedef PartitionTable* PPARTITION_TABLE;
typedef DriveContext* PDRIVE_CONTEXT;
typedef SpaceManager* PSPACE_MANAGER;
typedef PacketCache* PPACKET_CACHE;
typedef NotifyRegistration* PNOTIFY_REGISTRATION;

// ---- Locks and what they guard -------------------------------------------------
// Every lock below has its class in the one ranked table of the driver
// (core/resources.cpp, names in brackets), outermost first; the NT
// substitute checks each acquisition against it. At each record a short
// table says which lock guards which fields; a field no table names is set
// once while its record is made (or at mount, under the volume resource
// held exclusively) and only read afterwards.

// ---- Global data ---------------------------------------------------------------

struct LookasideLists {
  NPAGED_LOOKASIDE_LIST RequestContexts;  // 'Udfn'
  NPAGED_LOOKASIDE_LIST NonpagedFcbs;     // 'Udfg'
  NPAGED_LOOKASIDE_LIST Resources;        // 'Udfh'
  NPAGED_LOOKASIDE_LIST DirtyPackets;     // 'UdfI'
  PAGED_LOOKASIDE_LIST OpenContexts;      // 'Udfa'
  PAGED_LOOKASIDE_LIST IndexFcbs;         // 'Udff'
  PAGED_LOOKASIDE_LIST DataFcbs;          // 'Udfe'
  PAGED_LOOKASIDE_LIST ShortLinks;        // 'Udfp'
};

#define UDF_GLOBAL_NOTIFY_REGISTERED 0x4

// Locks of the global data:
// - GlobalResource [GlobalResource]: VcbQueue (joined by the mount, left by a
//   volume's deletion), LostWriteNotes, NotifyRegistration and the registered bit of
//   GlobalFlags; held exclusively by the mount, verify, dismount and the last
//   close of a volume that is going away, so volumes come and go one at a time.
// - CloseMutex [CloseMutex, a leaf]: every close queue and its count
//   (AsyncCloseQueue/Count, DelayedCloseQueue/Count, the deferred queues and
//   DeferredCloseCount, and each volume's share of them), CloseWorkerActive, ReduceDelayedCloses, the worker's
//   CloseWorkItem once made, CloseMutexOwner; also the FCB_STATE_DEFERRED_CLOSE
//   and FCB_STATE_WRITE_BACK_TAKEN bits of every file record.
// - CloseThrottleEnded (a notification event, no lock) is set under CloseMutex
//   when a volume's queues shrink to its writers' throttle limit or the worker ends;
//   a throttled writer clears it before it looks at the queues.
// - GeneralSpinLock [GeneralSpinLock, a leaf]: each volume's LastActivityTime
//   (the flush timer's last arming), WriteBackItems and WriteBackIdle.
// The other fields are set at driver entry (UdfInitGlobalData) or, for
// ShutdownStarted and LazyWriteThread, written by one thread and only read;
// ChangesAccepted is set at driver entry (on) and may be changed only
// before any volume mounts.
// Deferred write-backs a volume keeps queued between batches.
#define UDF_DEFERRED_CLOSE_THRESHOLD 32

struct GlobalDataRecord {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  PKTHREAD LazyWriteThread;
  ULONG GlobalFlags;
  PDRIVER_OBJECT DriverObject;
  LIST_ENTRY VcbQueue;
  PDEVICE_OBJECT FileSystemDeviceObject;
  LIST_ENTRY AsyncCloseQueue;
  ULONG AsyncCloseCount;
  UCHAR CloseWorkerActive;
  UCHAR ReduceDelayedCloses;
  UCHAR ShutdownStarted;
  UCHAR ChangesAccepted;  // requests may change writable volumes (udf_core.h)
  LIST_ENTRY DelayedCloseQueue;
  ULONG DeferredCloseCount;
  LIST_ENTRY DeferredDataCloseQueue;
  LIST_ENTRY DeferredIndexCloseQueue;
  ULONG DelayedCloseCount;
  ULONG MaxDelayedCloseCount;
  ULONG MinDelayedCloseCount;
  PKTHREAD CloseMutexOwner;
  FAST_MUTEX CloseMutex;      // [CloseMutex] the close queues (above)
  ERESOURCE GlobalResource;   // [GlobalResource] the volume list, the registration (above)
  CACHE_MANAGER_CALLBACKS CacheManagerCallbacks;
  PIO_WORKITEM CloseWorkItem;
  KEVENT CloseThrottleEnded;
  KSPIN_LOCK GeneralSpinLock;  // [GeneralSpinLock] the volumes' write-back timing (above)
  PNOTIFY_REGISTRATION NotifyRegistration;
  LookasideLists Lookasides;
  // [GlobalResource] what volumes that went lost of the writes they
  // acknowledged (LostWriteNote, UdfKeepLostWrites), until whoever lets their
  // drive go takes it.
  LIST_ENTRY LostWriteNotes;
};

extern GlobalDataRecord UdfData;
extern FAST_IO_DISPATCH UdfFastIoDispatch;
extern USHORT* UdfCrcTable;

// ---- Request contexts -----------------------------------------------------------
#define IRP_CONTEXT_FLAG_ON_STACK 0x1
#define IRP_CONTEXT_FLAG_MORE_PROCESSING 0x2
#define IRP_CONTEXT_FLAG_WAIT 0x4
#define IRP_CONTEXT_FLAG_FORCE_POST 0x8
#define IRP_CONTEXT_FLAG_TOP_LEVEL 0x10
#define IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS 0x20
#define IRP_CONTEXT_FLAG_IN_FSP 0x40
#define IRP_CONTEXT_FLAG_IN_TEARDOWN 0x80
#define IRP_CONTEXT_FLAG_ALLOC_IO 0x100
#define IRP_CONTEXT_FLAG_DISABLE_POPUPS 0x200
#define IRP_CONTEXT_FLAG_DEFERRED_WRITE 0x400  // the cache manager deferred this write once
#define IRP_CONTEXT_FLAG_WRITE_THROUGH 0x1000
// The blocks this request stages rewrite an entry where the disc names it,
// and may name blocks just allocated: the flush writes them only after the
// allocation state and every other staged block are on the disc.
#define IRP_CONTEXT_FLAG_WRITE_IN_PLACE 0x2000

struct RepinnedBcbs {
  RepinnedBcbs* Next;
  PVOID Bcb[4];
};

struct TopLevelContext;

// A request context belongs to the thread that runs its request; it needs
// no lock. While it waits on AsyncCloseQueue it is guarded by CloseMutex, on
// a volume's overflow list by that volume's OverflowQueueSpinLock.
struct RequestContext {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  PIRP Irp;
  PVCB Vcb;
  NTSTATUS ExceptionStatus;
  ULONG Flags;
  PDEVICE_OBJECT RealDevice;
  PVOID IoContext;
  RequestContext* TopLevel;
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  TopLevelContext* ThreadContext;
  WORK_QUEUE_ITEM WorkQueueItem;
  RepinnedBcbs Repinned;
};

#define UDFS_SIGNATURE 0x53464455  // "UDFS"

struct TopLevelContext {
  ULONG Udfs;
  PIRP SavedTopLevelIrp;
  PIRP_CONTEXT TopLevelRequestContext;
};

// The volume device object: the device, then the posting state, then the VCB.
struct VolumeDeviceObject;

// ---- Link entries ----------------------------------------------------------------
#define LINK_FLAG_IGNORE_CASE 0x1
#define LINK_FLAG_SHORT_NAME 0x2
#define LINK_FLAG_POOL_ALLOCATED 0x4
#define LINK_FLAG_CACHED_VALUES 0x8
// Removed from the table while a lookup still held it; the lookup frees it.
#define LINK_FLAG_REMOVED 0x10
#define UDF_LINK_ENTRY_FIXED_SIZE 144
#define UDF_LINK_SHORT_NAME_LIMIT 32

// Locks of a link: ParentLinks, ChildLinks, Parent, Child and Reference
// change under the volume's VcbMutex [VcbMutex]; the link enters and leaves
// its parent's name trees (Links, AliasLinks) with the parent's main
// resource (Header.Resource [FcbResource]) held exclusively. The cached
// values (Attributes, the times, EndOfFile, the LINK_FLAG_CACHED_VALUES flag)
// are read and written under the parent directory's FcbMutex [FcbMutex]. The
// names are set when the link is made.
struct LinkEntry {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  LIST_ENTRY ParentLinks;  // in the parent's ChildLinkQueue
  PFCB Parent;
  LIST_ENTRY ChildLinks;  // in the child's ParentLinkQueue
  PFCB Child;
  ULONG DirectoryOffset;
  LONG Reference;
  ULONG Flags;
  ULONG Attributes;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER EndOfFile;
  RTL_SPLAY_LINKS Links;
  LIST_ENTRY AliasLinks;
  CHAR ShortNameLength;
  WCHAR ShortName[12];
  UNICODE_STRING Name;  // upcased; the buffer follows the record
  UNICODE_STRING ExactName;  // as the directory shows it; its buffer follows Name's
};

// What a volume could not write of what programs were told was written
// (UdfNoteLostWrites): kept to the volume's end, so that whoever lets it go
// can say what was lost.
#define UDF_LOST_STAGED_BLOCKS 0x1  // blocks staged for the disc (file data or records) the drive did not take
#define UDF_LOST_FILE_ENTRIES 0x2   // File Entries not written back (sizes, times, allocation, new names)
#define UDF_LOST_FILE_DATA 0x4      // file data the cache held, refused once the volume took no more writes
#define UDF_LOST_ALLOCATION 0x8     // the allocation state (space bitmaps or virtual allocation table) and
                                    // the integrity descriptor
#define UDF_LOST_DRIVE_CACHE 0x10   // writes the drive took into its cache and lost there (a reset, power loss,
                                    // medium change or a synchronisation that failed)
#define UDF_LOST_NAMES 4
#define UDF_LOST_NAME_CHARS 120
struct LostWriteRecord {
  ULONG Kinds;             // UDF_LOST_*; 0 while nothing was lost
  NTSTATUS FirstFailure;   // the first loss's status
  ULONG FirstBlock;        // the first block the drive did not take; -1 none known
  ULONG Blocks;            // staged blocks dropped
  ULONG DriveSense;        // UDF_LOST_DRIVE_CACHE: the sense that told it (key << 16 | ASC << 8 | ASCQ)
  BOOLEAN MoreFiles;       // files beyond those named
  USHORT NameLength[UDF_LOST_NAMES];  // characters kept of each name (cut at UDF_LOST_NAME_CHARS)
  WCHAR Names[UDF_LOST_NAMES][UDF_LOST_NAME_CHARS];
};

// A volume's LostWrites kept past the volume, with the device it stood on
// (compared only, never used).
struct LostWriteNote {
  LIST_ENTRY Links;
  PDEVICE_OBJECT Device;
  LostWriteRecord Record;
};

// What a verify compares of an integrity descriptor.
struct IntegrityRecord {
  ULONGLONG NextUniqueId;
  LARGE_INTEGER Time;
  ULONG FileCount;
  ULONG DirectoryCount;
};

// ---- Volume control block -----------------------------------------------------------
#define VCB_STATE_LOCKED 0x1
#define VCB_STATE_REMOVABLE_MEDIA 0x2
#define VCB_STATE_SHUTDOWN 0x40
#define VCB_STATE_SPACE_BITMAP 0x400
#define VCB_STATE_SPACE_TABLE 0x800
#define VCB_STATE_FLUSHER_RUNNING 0x1000
#define VCB_STATE_READ_ONLY 0x4000
#define VCB_STATE_DISMOUNTED 0x20000
#define VCB_STATE_FIXED_PACKET 0x40000
#define VCB_STATE_ALLOCATION_DIRTY 0x80000
#define VCB_STATE_MIRROR_IN_USE 0x100000
#define VCB_STATE_PACKET_CACHE_MADE 0x200000
#define VCB_STATE_FLUSH_NOW 0x400000
#define VCB_STATE_SPARING_CHANGED 0x800000

enum VCB_CONDITION { VcbNotMounted = 0, VcbMountInProgress = 1, VcbMounted = 2, VcbInvalid = 3, VcbDismountInProgress = 4 };

// The block map of the packet cache; its contents belong to the packet cache.
// The two-way map between the metadata stream and disc blocks, with the
// packet write cache's table of dirty packets (the table belongs to the
// packet cache).
// Locks: MapMutex [CacheMapMutex] guards StreamToDisc, DiscToStream and
// StreamEnd; StreamSized is the metadata stream record's (at the field); the
// other fields are set when the map is made.
struct PACKET_CACHE_MAP {
  PKMUTEX MapMutex;  // [CacheMapMutex] the two maps and StreamEnd
  LARGE_MCB StreamToDisc;
  LARGE_MCB DiscToStream;
  ULONG HighestBlock;
  ULONG BlockSize;
  // Stream blocks below it were handed out once and never are again: their
  // pages may be in the cache (a run cut short mid-page, a page taken back).
  ULONG StreamEnd;
  // Stream blocks the stream's cache has been told of: set only by the
  // stream's growth, under the stream record's file mutex, once the cache
  // knows; read without it by the growth's quick check (UdfGrowMetadataStream).
  volatile LONG StreamSized;
  BOOLEAN Initialized;
  // The packet write cache's (made and freed with the cache, udf_packets.h):
  // PacketTableMutex [PacketTableMutex] guards DirtyPackets; StagingMutex
  // [StagingMutex] is held while a packet is staged on media with a gap
  // routine.
  PFAST_MUTEX StagingMutex;
  PFAST_MUTEX PacketTableMutex;
  RTL_GENERIC_TABLE DirtyPackets;  // DIRTY_PACKET entries by recording address
  ULONG FlushesBegun;              // [PacketTableMutex] flushes that began their ordering
};

// One packet waiting to be written: staged data, or a padding point (the
// drive cache is synchronised there and Mask counts the gap's blocks).
#define UDF_DIRTY_STAGED 0x4
#define UDF_DIRTY_PADDING 0x2
#define UDF_DIRTY_READS_WAIT 0x1
struct DIRTY_PACKET {
  ULONG Flags;
  ULONG RecordingAddress;  // the table's order
  ULONG Block;             // first block of the packet (or of the gap)
  ULONG Mask;              // one bit per block of the packet that holds data
  PVOID WaitingReads;
  ULONG LateMask;          // blocks of Mask staged in place (IRP_CONTEXT_FLAG_WRITE_IN_PLACE)
  // Late blocks a flush's ordering took (OrderingMask) and those whose
  // allocation state it put on the disc before them (OrderedMask): only
  // these may go out in that flush's own pass. A block staged again leaves
  // both: it may name blocks allocated since.
  ULONG OrderingMask;
  ULONG OrderedMask;
  // PACKET_CACHE_MAP::FlushesBegun when the entry was made: a write-back
  // waits for every entry made before it began (one a flush left, its
  // packet staged into again in place while the flush ordered it, too).
  ULONG MadeBeforeFlush;
};

typedef ULONG (*UDF_GAP_ROUTINE)(PVCB vcb, ULONG nextFreeBlock);

// Locks of the volume record:
// - VcbResource [VcbResource]: the volume's life and its set-up. Held shared
//   by every request that uses the volume; exclusively by the mount (which
//   fills the mount fields: Vpb, PartitionTable, DriveContext, the system
//   file records, SectorSize to UdfRevision, AnchorCopy, ApplicationId), by
//   verify, dismount, volume lock and teardown.
// - PurgeResource [PurgeResource]: the purge of every stream of the volume
//   against the mapping of views (UdfPurgeAllStreams holds it exclusively).
// - VcbMutex [VcbMutex]: VcbState, VcbCondition, LockFileObject, the counts
//   VcbCleanup, VcbReference, VcbUserReference and the residual counts, and
//   the reference and cleanup counts of every file record of the volume and
//   every link (FcbCleanup, FcbReference, FcbUserReference, the links'
//   Reference and lists); on a revival also TargetDeviceObject and
//   MediaChangeCount. VcbMutexOwner is its owner.
// - FcbTableMutex [FcbTableMutex]: FcbTable (a lookup splays it).
// - MetadataMutex [MetadataMutex]: the write-back of metadata (File Entries,
//   allocation extents, directory streams, space bitmaps, the virtual
//   allocation table, the File Set Descriptor); the space bitmap's
//   write-back takes it around each region it writes.
// - AllocationMutex [AllocationMutex]: the space manager (SpaceManager,
//   PendingAllocationMcb, ReservedBlocks); taken by the space manager's
//   calls (volume/space/), never around a drive write but the new
//   session's copy, made at the first allocation before anything is staged.
// - PacketCacheMap.MapMutex [CacheMapMutex]: the block map (above);
//   PacketCacheMap.PacketTableMutex [PacketTableMutex] the dirty-packet
//   table, StagingMutex [StagingMutex] staging on write-once media, and the
//   packet cache's CacheMutex [PacketCacheMutex] its slots (udf_packets.h).
// - NotifySync: the directory-notify package's own lock over DirNotifyList.
// - The timers, their DPCs, the flusher fields (FlushQueued, FlusherState,
//   FlusherWaitPriority, DriveCacheDirty), NewFcbCount and DeferredCloseCount
//   belong to the write path; NewFcbCount and FlushQueued change only
//   interlocked. LastActivityTime is read and written under UdfData's
//   GeneralSpinLock [GeneralSpinLock]; so are WriteBackItems (the timers'
//   work items queued or running) and the WriteBackIdle event's state, which
//   is signalled while WriteBackItems is 0.
#define UDF_BAD_ICB_MEMORY 32
#define UDF_REFUSAL_TEXT_CHARS 200

struct VolumeControlBlock {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  PVPB Vpb;
  PPARTITION_TABLE PartitionTable;
  PDEVICE_OBJECT TargetDeviceObject;
  PDRIVE_CONTEXT DriveContext;
  LIST_ENTRY VcbLinks;
  ULONG VcbState;
  ULONG VcbCondition;
  PFILE_OBJECT LockFileObject;
  ULONG MediaChangeCount;
  ULONG SectorSize;
  ULONG SectorShift;
  ULONG PacketSize;
  ULONG LastSessionStart;
  ULONG LastRecordedBlock;
  ULONG SpaceSetExtent[2];
  ULONG IntegrityExtent[2];
  ULONG IntegrityBlock;  // the integrity descriptor in force (the last of its sequence), -1 when none
  ULONG FileSetLocation[4];  // long allocation descriptor of the File Set Descriptor
  ULONG FlushQueued;
  ULONG VcbCleanup;
  ULONG VcbReference;
  ULONG VcbUserReference;
  ULONG VcbResidualReference;
  ULONG VcbResidualUserReference;
  PFCB VolumeStreamFcb;
  PFCB RootIndexFcb;
  PFCB MetadataStreamFcb;
  PFCB VatFcb;
  PFCB MetadataFileFcb;
  PFCB MetadataBitmapFcb;
  PFCB MetadataMirrorFcb;
  PACKET_CACHE_MAP PacketCacheMap;
  PERESOURCE VcbResource;     // [VcbResource] the volume's life and its set-up (above)
  PERESOURCE PurgeResource;   // [PurgeResource] purges against new views
  PKMUTEX AllocationMutex;    // [AllocationMutex] the space manager (write path)
  PFAST_MUTEX VcbMutex;       // [VcbMutex] state, condition, every reference count
  PKTHREAD VcbMutexOwner;
  PFAST_MUTEX MetadataMutex;  // [MetadataMutex] metadata write-back (write path)
  PSPACE_MANAGER SpaceManager;
  PPACKET_CACHE PacketCache;
  PNOTIFY_SYNC NotifySync;
  LIST_ENTRY DirNotifyList;
  RTL_GENERIC_TABLE FcbTable;
  PFAST_MUTEX FcbTableMutex;  // [FcbTableMutex] FcbTable
  PKEVENT ShutdownWaitEvent;
  KDPC FlushDpc;
  KTIMER FlushTimer;
  KDPC AllocationDpc;
  KTIMER AllocationTimer;
  LARGE_INTEGER LastActivityTime;
  ULONGLONG VolumeUniqueId;
  LARGE_INTEGER IntegrityTime;
  LARGE_MCB PendingAllocationMcb;
  ULONG DeferredCloseCount;
  // [CloseMutex] the volume's own share of the close queues, so that no
  // volume waits for another's: its delayed closes (the writers' throttle
  // counts them with its deferred ones), and how many deferred write-backs
  // it keeps queued before its drain runs (0: all are due now).
  ULONG DelayedCloseCount;
  ULONG DeferredCloseThreshold;  // UDF_DEFERRED_CLOSE_THRESHOLD between batches
  // [CloseMutex] the volume's records taken off the deferred queues for their
  // write-back and not ended yet, and how many such write-backs have ended:
  // a drain that must see every write-back through waits for another
  // drain's.
  ULONG WriteBacksTaken;
  ULONG WriteBacksEnded;
  ULONG FlusherState;
  ULONG FlusherWaitPriority;  // -1 at creation
  ULONG FileCount;
  ULONG DirectoryCount;
  // The integrity descriptor as the volume itself last recorded it (found at
  // mount, or written by the allocation write-back), and the one before,
  // which the disc holds until the packet cache hands it the last: a verify
  // knows its own disc by them, whatever the volume changed since.
  IntegrityRecord IntegrityRecorded[2];
  // Write ordering: the integrity descriptor staged last says open (a change
  // is under way; set by its writer, which the write-back runs); blocks
  // given up whose entries the next flush puts on the disc, free only after
  // it [AllocationMutex]; how many sets of them a flush has taken and not
  // yet given back [AllocationMutex] (the volume is not idle meanwhile: the
  // disc's bitmap still marks them used).
  BOOLEAN IntegrityOpen;
  struct HeldRunSet* FreedRuns;
  ULONG FreedRunsInFlush;
  // A medium whose flush is not ordered: the descriptor marked open is on
  // the disc, the drive synchronised after it, since the volume was last
  // marked closed (set by the flusher that put it there before a change,
  // cleared when the descriptor marked closed is staged).
  BOOLEAN IntegrityOpenOnDisc;
  // The integrity descriptor in force was cut inside its block while it was
  // rewritten (its CRC fails, its fixed fields read): the volume counts as
  // cut during a change, and the next write of the descriptor writes it
  // whole again from the volume's own state.
  BOOLEAN IntegrityTorn;
  // The descriptor in force says a change was cut (marked open, or torn):
  // the space records may be cut too, and the mount checks the whole tree
  // before a change.
  BOOLEAN IntegrityLeftOpen;
  // The Metadata Bitmap File's entry did not read at mount (a cut tore it
  // while it was rewritten, or it is damaged): on a volume left open the
  // metadata-bitmap strategy starts from an empty bitmap that the mount's
  // walk of the tree fills, and writes the entry anew; elsewhere the volume
  // stays read-only and says why (tree_check.cpp).
  BOOLEAN MetadataBitmapUnread;
  ULONG VatPosition;  // -1 at creation
  PVOID AnchorCopy;
  PWSTR ApplicationId;
  USHORT UdfRevision;
  UDF_GAP_ROUTINE GapRoutine;
  ULONG ReservedBlocks;
  UCHAR DriveCacheDirty;
  ULONG NewFcbCount;
  // ICBs that could not be read or were damaged, so that listings and
  // opens answer from here instead of reading them again; the oldest gives
  // way to the next, a verify forgets them all [VcbMutex].
  struct {
    ULONG Block;
    USHORT Partition;
    NTSTATUS Status;
  } BadIcbs[UDF_BAD_ICB_MEMORY];
  ULONG BadIcbCount;
  ULONG BadIcbNext;
  // Why the mount kept a volume read-only that the drive could write (the
  // space strategy or the integrity descriptor refused); success otherwise.
  // STATUS_LOST_WRITEBEHIND_DATA once writes were lost on a volume that
  // turned read-only (UdfNoteLostWrites, under VcbMutex).
  NTSTATUS WriteRefusal;
  LostWriteRecord LostWrites;  // [VcbMutex]
  // What the mount's check found wrong with a volume it keeps read-only
  // (WriteRefusal STATUS_DISK_CORRUPT_ERROR), for the user; empty otherwise.
  WCHAR RefusalText[UDF_REFUSAL_TEXT_CHARS];
  LONG WriteBackItems;  // [GeneralSpinLock]
  KEVENT WriteBackIdle;  // signalled while no write-back item is queued or running
};

// OverflowQueueSpinLock [GeneralSpinLock, a leaf] guards PostedRequestCount,
// OverflowQueueCount and OverflowQueue (the last decrement of
// PostedRequestCount is interlocked instead).
struct VolumeDeviceObject {
  DEVICE_OBJECT DeviceObject;
  ULONG PostedRequestCount;
  ULONG OverflowQueueCount;
  LIST_ENTRY OverflowQueue;
  KSPIN_LOCK OverflowQueueSpinLock;  // [GeneralSpinLock] the posting counts and overflow list
  VolumeControlBlock Vcb;
};
typedef VolumeDeviceObject* PVOLUME_DEVICE_OBJECT;

// ---- File control blocks ----------------------------------------------------------------
#define FCB_STATE_INITIALIZED 0x1
#define FCB_STATE_IN_FCB_TABLE 0x2
#define FCB_STATE_METADATA_STREAM 0x4
#define FCB_STATE_EMBEDDED_DATA 0x8
#define FCB_STATE_MCB_INITIALIZED 0x10
#define FCB_STATE_DELETED 0x20
#define FCB_STATE_TRUNCATE_ON_CLOSE 0x40
#define FCB_STATE_CONDITION_FIXED 0x80
#define FCB_STATE_TEMPORARY 0x100
#define FCB_STATE_RELEASED 0x200
#define FCB_STATE_FLUSHING 0x400
#define FCB_STATE_MODIFIED 0x800
#define FCB_STATE_DEFERRED_CLOSE 0x1000
#define FCB_STATE_WRITE_BACK_TAKEN 0x2000
#define FCB_STATE_NEW 0x4000
// Set-information asked for the file's deletion: its name goes at its last
// handle's cleanup (asking again with DeleteFile FALSE takes it back).
#define FCB_STATE_DELETE_PENDING 0x8000
// A new record counted in its directory's PendingChildCount and the volume's
// NewFcbCount: set with FCB_STATE_NEW by create, cleared (and the counts
// lowered) once, when the record is queued for its write-back, taken for it
// or given up; a record taken off its queue again counts again. Changed under
// CloseMutex like the two close-queue bits before it.
#define FCB_STATE_PENDING_CHILD 0x10000
// A last write time set on the file through any handle since its data or
// size last changed: the cleanup of a handle that wrote keeps that time.
// FUSE ends a handle after its close returns, so a program's time set after
// its close (tar, cp -p) can reach the driver before the writer's cleanup.
#define FCB_STATE_WRITE_TIME_SET 0x20000

enum FCB_CONDITION { FcbGood = 1, FcbBad = 2, FcbNeedsToBeVerified = 3 };

// CreateSectionResource [CreateSectionResource]: held while the memory
// manager creates a section for the file (UdfAcquireForCreateSection).
// FcbMutex [FcbMutex, recursive: FcbMutexOwner and FcbMutexCount of the
// file record]: see the file record. OutstandingAsyncWrites changes only
// interlocked.
struct FileControlBlockNonpaged {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  SECTION_OBJECT_POINTERS SegmentObject;
  PERESOURCE CreateSectionResource;  // [CreateSectionResource] section creation
  FAST_MUTEX FcbMutex;                // [FcbMutex] see FileControlBlock
  ULONG OutstandingAsyncWrites;
  PKEVENT OutstandingAsyncEvent;
};
typedef FileControlBlockNonpaged* PFCB_NONPAGED;

// Locks of the file record:
// - Header.Resource, the main resource [FcbResource; a directory's before its
//   child's]: the file's contents as the record describes them: the extent
//   map (ExtentMcb, ExtentPartition), FileEntry and its BCB and MDL, the sizes
//   in Header (with the paging resource as well), ShareAccess (changed with it
//   held exclusively), the oplock and file lock of a data file, and a directory's name trees and link
//   queue (ExactNameRoot, IgnoreCaseNameRoot, ChildLinkQueue: shared to look
//   up, exclusive to change), ScanOffset and the pinned views (PinnedCount
//   to PinnedMdls).
// - Header.PagingIoResource [PagingIoResource]: the sizes in Header against
//   paging I/O.
// - FcbMutex (in Nonpaged) [FcbMutex]: FcbState (but the three close-queue
//   bits, under CloseMutex), FcbCondition, Header.IsFastIoPossible, the
//   times, FileAttributes, FullName and FinalNameLength, the creation of the
//   file lock, and the enumeration state of the file's open contexts
//   (EnumerationOffset, SearchExpression, HighestEnumerationOffset). It is
//   recursive: FcbMutexOwner and FcbMutexCount are its owner and depth. On
//   the metadata stream's record it also guards the stream's growth.
// - The volume's VcbMutex [VcbMutex]: FcbCleanup, FcbReference,
//   FcbUserReference, ParentLinkQueue and ParentFcb.
// - The volume's CloseMutex [CloseMutex]: DeferredLinks, and for an index
//   record DeferredChildren (PendingChildCount changes only interlocked).
// - StreamFileObject of an index record: made and closed under its main
//   resource held exclusively (or the volume's, at mount).
// Vcb, FileId, IcbLength, IcbWord and the record's kind are set when it is
// made, before it enters the file table.
struct FileControlBlock {
  FSRTL_COMMON_FCB_HEADER Header;
  PVCB Vcb;
  LIST_ENTRY ParentLinkQueue;
  LIST_ENTRY ChildLinkQueue;
  PFCB ParentFcb;
  ULONG IcbLength;
  ULONG IcbWord;
  LARGE_INTEGER FileId;
  ULONG FcbCleanup;
  ULONG FcbReference;
  ULONG FcbUserReference;
  ULONG FcbState;
  ULONG FcbCondition;
  ULONG FileAttributes;
  SHARE_ACCESS ShareAccess;  // of the handles opened on the record
  PKTHREAD FcbMutexOwner;  // the thread holding FcbMutex [FcbMutex]
  ULONG FcbMutexCount;     // how often it holds it
  LARGE_MCB ExtentMcb;
  USHORT ExtentPartition;
  // Blocks given up that an entry on the disc may still name: the old runs
  // of a rewrite or a cut, a removed child's entry and blocks held by its
  // directory. They go back to the space manager once this record's next
  // entry is written back [AllocationMutex].
  struct HeldRunSet* HeldRuns;
  // Blocks of ExtentMcb taken since its descriptors were last built for a
  // write-back: no entry on the disc or staged names them, so a rewrite or
  // a cut gives them back at once instead of holding them [AllocationMutex].
  struct HeldRunSet* FreshRuns;
  // A directory on a volume mapped through a virtual allocation table: the
  // files and folders its identifiers gained (or, below 0, lost) since its
  // entry was last placed in the table. The table records the counts of the
  // tree it maps, so these join the volume's counts only when it maps the
  // entry that holds them [AllocationMutex].
  LONG UnwrittenFiles;
  LONG UnwrittenDirectories;
  PFCB_NONPAGED Nonpaged;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  USHORT LinkCount;
  UNICODE_STRING FullName;
  USHORT FinalNameLength;
  LIST_ENTRY DeferredLinks;
  PVOID FileEntry;
  PVOID FileEntryBcb;
  PMDL FileEntryMdl;
  // The lazy writer holding the file; kept for every kind, since internal
  // streams of index records get the same cache callbacks.
  PKTHREAD LazyWriteThread;
};

// Held or fresh blocks of one partition: device blocks, each mapped to itself.
struct HeldRunSet {
  HeldRunSet* Next;
  USHORT Reference;
  LARGE_MCB Runs;
};

struct DataFcb : FileControlBlock {
  PVOID Oplock;
  PVOID FileLock;
};

struct IndexFcb : FileControlBlock {
  PFILE_OBJECT StreamFileObject;
  // The directory pinned whole while it is changed (UdfPinDirectory): one
  // entry per 256 KB piece of its stream in each pool array.
  ULONG PinnedCount;
  PVOID* PinnedData;  // 'Udfi'
  PVOID* PinnedBcbs;  // 'UdfM'
  PMDL* PinnedMdls;   // 'UdfN'
  PRTL_SPLAY_LINKS ExactNameRoot;
  PRTL_SPLAY_LINKS IgnoreCaseNameRoot;
  ULONG ScanOffset;
  LIST_ENTRY DeferredChildren;
  ULONG PendingChildCount;
};

inline bool UdfIsIndexKind(NODE_TYPE_CODE t) {
  return t == UDF_NTC_FCB_INDEX || t == UDF_NTC_FCB_ROOT || t == UDF_NTC_FCB_METADATA;
}
inline bool UdfIsDirectoryKind(NODE_TYPE_CODE t) { return t == UDF_NTC_FCB_INDEX || t == UDF_NTC_FCB_ROOT; }
inline DataFcb* UdfDataFcb(PFCB f) { return static_cast<DataFcb*>(f); }
inline IndexFcb* UdfIndexFcb(PFCB f) { return static_cast<IndexFcb*>(f); }

// ---- Open contexts and file objects -------------------------------------------------------
// An open context: Flags, Fcb and CreateWord are set by create before the
// handle exists; the enumeration fields change under the file's FcbMutex
// [FcbMutex].
struct OpenContext {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  ULONG Flags;
  PFCB Fcb;
  PVOID CreateWord;
  ULONGLONG EnumerationOffset;
  UNICODE_STRING SearchExpression;
  ULONG HighestEnumerationOffset;  // the furthest a directory query has reached
};
typedef OpenContext* POPEN_CONTEXT;

enum TYPE_OF_OPEN { UnopenedFileObject = 0, StreamFileOpen = 1, UserVolumeOpen = 2, UserDirectoryOpen = 3, UserFileOpen = 4 };

// ---- Close contexts ------------------------------------------------------------------
// A close kept on the delayed list or a file queued for deferred write-back
// (nonpaged pool 'Udfo').
// Guarded by the global CloseMutex [CloseMutex] while it is on a queue.
struct CloseContext {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  PFCB Fcb;
  LIST_ENTRY Links;  // on DelayedCloseQueue, DeferredDataCloseQueue or DeferredIndexCloseQueue
  ULONG UserReference;  // 1 when the handle had an OpenContext; 0 on the deferred queues
  PDEVICE_OBJECT RealDevice;
};

// ---- FcbTable elements ---------------------------------------------------------------------
struct FcbTableElement {
  LARGE_INTEGER FileId;
  PFCB Fcb;
};
