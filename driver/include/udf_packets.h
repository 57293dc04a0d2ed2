// The packet write cache (volume/packets/): every block the driver writes is
// staged here in whole packets of the medium's packet size and written to
// the drive by the flush, neighbouring packets joined into one command;
// written packets stay cached for reads until their slots are needed.
#pragma once

#include "udf_mapping.h"

#define UDF_PACKET_CACHE_BLOCKS 4096
// A packet has at most 32 blocks: the dirty-packet masks have one bit per
// block.
#define UDF_MAX_PACKET_BLOCKS 32
// Each of the flush's two assembly halves holds one joined run: up to 64
// blocks, four packets of 16 or two of 32 (UdfJoinLimit).
#define UDF_ASSEMBLY_HALF_BLOCKS (2 * UDF_MAX_PACKET_BLOCKS)
#define UDF_FLUSH_THRESHOLD(capacity) ((capacity) * 4 / 5)

// What the cache asks of the space manager. The space manager installs its
// routines (UdfSetPacketSpaceRoutines); until it does, blocks are recorded
// where they lie, nothing cuts a packet, and every block of a packet is
// taken as recorded (a read-modify-write then reads the whole packet).
struct UDF_PACKET_SPACE_ROUTINES {
  ULONG (*ToRecorded)(PVCB vcb, ULONG block);
  ULONG (*ToLogical)(PVCB vcb, ULONG recorded);
  // Blocks that may be recorded contiguously from `recorded` (0: no limit).
  ULONG (*RunLimit)(PVCB vcb, ULONG recorded);
  // Of the blocks of `mask` (bit i = packetBlock + i), those that hold
  // recorded data.
  ULONG (*FilterUnrecordedBlocks)(PVCB vcb, ULONG packetBlock, ULONG mask);
  // The blocks were written: they leave the pending runs (the space manager
  // takes the allocation mutex; the cache holds none of its locks then).
  void (*PacketWritten)(PVCB vcb, ULONG block, ULONG count);
  // The three below run under the allocation mutex, which the cache takes
  // itself (a null routine: no space manager). The first block of a free
  // run of `count` blocks in the physical partition (a partition block),
  // MAXULONG when there is none.
  ULONG (*FindFree)(PIRP_CONTEXT context, PVCB vcb, ULONG count) = nullptr;
  // Allocates a run found free (the drive's gap): the free count lowered,
  // the run pending; no table records it.
  void (*MarkAllocated)(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG count) = nullptr;
  // After a synchronisation of the drive cache: the writable area read anew
  // (without the allocation mutex; the space manager takes what it needs).
  void (*Refresh)(PIRP_CONTEXT context, PVCB vcb) = nullptr;
  // The allocation state changed since it was last written (null: never).
  BOOLEAN (*AllocationDirty)(PVCB vcb) = nullptr;
  // Blocks allocated and not yet written from device block `from` up to,
  // not including, `below` (a writer between its allocation and its
  // staging); under the allocation mutex, which the cache takes itself
  // (null: none ever are).
  BOOLEAN (*AllocatedUnwritten)(PVCB vcb, ULONG from, ULONG below) = nullptr;
  // Blocks given up whose entries are staged: taken when a flush begins
  // (every entry that gave them up is then staged), and given to the
  // strategy once the flush has put everything on the disc (`written`), or
  // kept for the next flush.
  PVOID (*TakeFreedRuns)(PIRP_CONTEXT context, PVCB vcb) = nullptr;
  void (*FreedRunsWritten)(PIRP_CONTEXT context, PVCB vcb, PVOID runs, BOOLEAN written) = nullptr;
};

// Locks: CacheMutex [PacketCacheMutex] guards the slot bitmap, the buffer's
// slots, DirtySlots, WritingSlots, CleanSlots, Ages and NextSequence. The dirty-packet
// table and its mutexes are in the volume's PacketCacheMap (udf_nodes.h).
// FlushProgress (a notification event, no lock) is set by the flusher each
// time it frees a packet's slots and when it ends; a writer waiting for
// slots clears it before it looks at the cache and then waits on it.
// FlushHurry (a notification event, no lock) is set by whoever waits for the
// flush (a writer for slots, a write-back for its end, `UdfHurryFlush`): the
// flusher's pause for more data then ends at once, since the one who would
// bring it waits; the flusher clears it whenever it finds the table empty.
// Lock order: allocation mutex, staging mutex, packet-table mutex, cache
// mutex, drive mutex.
struct PacketCache {
  NODE_TYPE_CODE NodeTypeCode;
  CSHORT NodeByteSize;
  PFAST_MUTEX CacheMutex;  // [PacketCacheMutex]
  UCHAR* Buffer;           // capacity slots, then the two assembly halves
  ULONG Capacity;
  ULONG* SlotBitmap;       // one bit per slot in use
  ULONG SlotHint;
  LARGE_MCB DirtySlots;    // packet block -> first slot, staged and not written
  // Packets the flush took and has not yet written: readers find them, the
  // cache never gives them back, and a writer staging into one makes it
  // dirty again (the flush writes the copy it took).
  LARGE_MCB WritingSlots;  // packet block -> first slot
  LARGE_MCB CleanSlots;    // packet block -> first slot, written and kept for reads
  RTL_GENERIC_TABLE Ages;  // clean packets by the order they were written
  ULONG NextSequence;
  ULONG DirtyCount;        // dirty packets (staged, not yet taken by the flush)
  UDF_PACKET_SPACE_ROUTINES Space;
  PKTHREAD FlusherThread;
  KPRIORITY FlusherPriority;
  KEVENT FlushProgress;
  KEVENT FlushHurry;
};

NTSTATUS UdfCreatePacketCache(PVCB vcb, PPACKET_CACHE* cache);
void UdfFreePacketCache(PVCB vcb, PPACKET_CACHE cache);
void UdfSetPacketSpaceRoutines(PPACKET_CACHE cache, const UDF_PACKET_SPACE_ROUTINES* routines);
// The slots and the assembly halves, allocated on first use (null without
// pool): by the first packet staged, or by a flush that joins a run. A
// flush with nothing to write never takes them.
UCHAR* UdfGetPacketCacheBuffer(PPACKET_CACHE cache);
// The two assembly halves after the slots (null without pool).
UCHAR* UdfGetPacketCacheAssembly(PPACKET_CACHE cache);
// The volume's packet size for the cache (1 to UDF_MAX_PACKET_BLOCKS).
ULONG UdfCachePacketSize(PVCB vcb);
// Someone waits for the flush: it waits for no more data (nothing without a cache).
void UdfHurryFlush(PVCB vcb);

// ---- Staging (staging.cpp) -----------------------------------------------------------
// Stages `length` bytes at device byte `offset`; the request's information
// grows by the length.
NTSTATUS UdfWriteBlocks(PIRP_CONTEXT context, PVOID buffer, ULONGLONG offset, ULONG length);
NTSTATUS UdfStageBlocks(ULONG blockShift, PIRP_CONTEXT context, PVOID buffer, ULONG block, ULONG count);

// ---- Write ordering (flush_order.cpp) ------------------------------------------------
// Stages the allocation state and the integrity descriptor marked open, for
// the flusher before it writes entries rewritten in place (installed by the
// mount). *again: what it staged must be on the disc before it is called
// again for the rest.
typedef NTSTATUS (*UDF_STATE_FIRST_ROUTINE)(PIRP_CONTEXT context, PVCB vcb, PBOOLEAN again);
void UdfSetStateFirstRoutine(UDF_STATE_FIRST_ROUTINE routine);
// Marks the volume open for the flusher of BD-R in pseudo-overwrite or of a
// medium whose flush is not ordered, before it writes a change (installed
// by the mount): *first when the disc's integrity descriptor is rewritten
// in place and may still say closed; the descriptor marked open is then
// staged (unless it is), and must reach the disc, the drive synchronised,
// before anything else staged.
typedef NTSTATUS (*UDF_OPEN_FIRST_ROUTINE)(PIRP_CONTEXT context, PVCB vcb, PBOOLEAN first);
void UdfSetOpenFirstRoutine(UDF_OPEN_FIRST_ROUTINE routine);
// Media written in place without a gap, and BD-R in pseudo-overwrite: the
// flush orders what it writes.
bool UdfFlushIsOrdered(PVCB vcb);
// The first part of an ordered flush: every staged block nothing on the
// disc names, then the allocation state when entries rewritten in place
// wait, then a synchronisation, packets assembled in the cache's assembly
// halves. A failure leaves the entries staged. Only the entries staged
// before it began are ordered by it: one staged in place meanwhile may name
// blocks allocated after the state it wrote, and waits for the next flush
// (UdfLateUnordered).
NTSTATUS UdfWriteBeforeEntries(PIRP_CONTEXT context, PVCB vcb);
// Whether the ordered flush's own pass must leave `entry` for the next
// flush: it holds blocks staged in place that no ordering has cleared.
// Under the packet-table mutex.
bool UdfLateUnordered(PVCB vcb, const DIRTY_PACKET& entry);
// The first part of a flush on BD-R in pseudo-overwrite or one that is not
// ordered, when it holds a change on a medium whose descriptor the
// open-first routine says may still be marked closed on the disc: the
// descriptor marked open written alone and the drive synchronised. A
// failure leaves the change staged.
NTSTATUS UdfWriteOpenFirst(PIRP_CONTEXT context, PVCB vcb);

// ---- Slots (slots.cpp) ---------------------------------------------------------------
// The packet's slots, made and filled with the packet's recorded blocks
// outside `keepMask` (the blocks about to be written) when new.
NTSTATUS UdfGetPacketSlot(PIRP_CONTEXT context, PPACKET_CACHE cache, ULONG packetBlock, ULONG packetSize,
                          ULONG keepMask, UCHAR** slot);
// The slots of a dirty packet and the blocks mapped there (0: not dirty).
ULONG UdfGetCachedPacket(PIRP_CONTEXT context, PPACKET_CACHE cache, ULONG packetBlock, ULONG count, UCHAR** slot);
// A dirty packet taken by the flush: being written until UdfMarkPacketClean.
void UdfMarkPacketWriting(PIRP_CONTEXT context, PPACKET_CACHE cache, ULONG packetBlock, ULONG count);
// A packet being written is written: clean, kept for reads until its slots
// are needed. A packet a writer made dirty again meanwhile stays dirty.
void UdfMarkPacketClean(PIRP_CONTEXT context, PPACKET_CACHE cache, ULONG packetBlock, ULONG count);
ULONG UdfReclaimCleanPackets(PIRP_CONTEXT context, PPACKET_CACHE cache, ULONG wanted);

// ---- Reads (cache_reads.cpp) ---------------------------------------------------------
// Copies the blocks of the range the cache holds into `buffer`; sets a bit
// of `blockMask` for each block supplied (at most 32). Returns the bytes copied.
ULONG UdfMergeCachedBlocks(PIRP_CONTEXT context, PVCB vcb, ULONGLONG offset, PVOID buffer, ULONG length,
                           PULONG blockMask);

// ---- Reads queued behind the flusher, padding points (padding.cpp) -------------------
// A read the flusher serves: it reads into the buffer, fills the status
// block (information: the bytes read), sets the event and frees the request.
struct UDF_QUEUED_READ {
  PVOID Buffer;
  ULONG Block;
  ULONG Count;
  PKEVENT Event;
  PIO_STATUS_BLOCK Status;
  UDF_QUEUED_READ* Next;
};
// Reads device blocks while the drive cache may hold unsynchronised writes
// that the drive will not let a read overtake: queued on the first entry
// where reads wait or the drive cache is synchronised, read at once when the
// drive allows, else queued on a new padding point. True when it was
// queued, `*packet` then the block of the entry it waits on (MAXULONG for a
// point with no block: the disc full, or no account of free space); else it
// was read at once and the event is set. `status` is filled before the
// event is set.
BOOLEAN UdfReadThroughCache(PIRP_CONTEXT context, PVOID buffer, ULONG block, ULONG count, PKEVENT event,
                         PULONG packet, PIO_STATUS_BLOCK status);
// Puts a padding point after the last dirty packet unless one is there.
void UdfQueueGapPadding(PIRP_CONTEXT context);
// The read path's entry: UdfReadThroughCache, and the wait for the flusher
// (installed for UdfReadBlocks with UdfSetFlusherRead).
NTSTATUS UdfReadBehindFlusher(PIRP_CONTEXT context, PVCB vcb, ULONG block, PVOID buffer, ULONG count);

// ---- Flush (flush.cpp) ---------------------------------------------------------------
// Writes every dirty packet, in recording order, and synchronises the drive
// cache; the medium is unlocked after the last flush.
NTSTATUS UdfFlushPackets(PIRP_CONTEXT context, PVCB vcb);
// Flushes on this thread unless a flush runs already (the volume's flusher
// state is set around it): STATUS_PENDING then, and the running flush takes
// what is staged.
NTSTATUS UdfFlushNow(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfWritePacketRun(PIRP_CONTEXT context, PVCB vcb, ULONG block, PVOID buffer, ULONG count);
// The number of packets staged and not yet written.
ULONG UdfDirtyPacketCount(PVCB vcb);
// The flushes that have begun on the volume, and whether an entry made
// before the one after `flushes` began (staged then) is still unwritten.
ULONG UdfFlushesBegun(PVCB vcb);
bool UdfStagedBeforeFlush(PVCB vcb, ULONG flushes);
// The groups of `groupBlocks` blocks (BD clusters) that staged packets
// touch; a group met again after others counts again (an upper bound).
ULONG UdfDirtyGroupCount(PVCB vcb, ULONG groupBlocks);
// The most blocks one WRITE(10) of joined packets carries. Small packets
// (below 16 blocks, write-once media): 32 blocks a command on CD-R and
// CD-RW, 16 on other media. Packets of 16 blocks or more: 64 blocks (128
// KB, a whole assembly half) a command,
// except on a fixed-packet volume, whose neighbouring packets lie apart on
// the device (the limit is then the packet size: no joins).
ULONG UdfJoinLimit(PVCB vcb);

// ---- The flusher's priority (flush_priority.cpp) ----------------------------------------
#define UDF_FLUSHER_PRIORITY 8
// A writer that waits for slots lends the flusher a priority above its own.
void UdfLendFlusherPriority(PPACKET_CACHE cache);
// One step of the base priority for each quarter of the capacity the dirty
// blocks crossed, from `before` to `after`: down as they fall, up as they rise.
void UdfSteerFlusherPriority(PPACKET_CACHE cache, ULONG before, ULONG after);

// ---- Write-back timing (write_back.cpp) ----------------------------------------------
// Arms the volume's flush timer for 3 s from now, unless the flusher runs or
// it was armed less than a second ago and is still to come (a queued flush
// or a stopped write-back takes it off). Called on every write into the cache.
void UdfArmFlushTimer(PIRP_CONTEXT context, PVCB vcb);
// Flush now: the flush timer is cancelled and the flush worker queued on the
// critical work queue (one item waits at a time).
void UdfQueueFlush(PIRP_CONTEXT context, PVCB vcb);
// The flush timer's deferred routine (at DISPATCH_LEVEL): while the cache
// manager holds dirty data of the volume it waits 2 s more; then it queues
// the flush worker.
void UdfFlushTimerRoutine(PVCB vcb);
// Runs `work` as a system worker of the volume: a request context on the
// stack that may wait, top level, inside a critical region.
void UdfRunAsWorker(PVCB vcb, void (*work)(PIRP_CONTEXT context, PVCB vcb));
// The same with a parameter for `work`.
void UdfRunAsWorkerWith(PVCB vcb, void (*work)(PIRP_CONTEXT context, PVCB vcb, PVOID parameter), PVOID parameter);
// The work items of both write-back timers: a nonpaged block for the item and
// the volume, queued to the critical work queue; FALSE without pool.
typedef void (*UDF_WRITE_BACK_ROUTINE)(PVCB vcb);
BOOLEAN UdfQueueWriteBackItem(PVCB vcb, UDF_WRITE_BACK_ROUTINE routine);
// The write-back has nothing left to do, or gave up: the medium is unlocked,
// then a shutdown waiting for the volume's write-back is woken. The waiter
// publishes its event under the VCB mutex and looks at the medium's lock
// under it too; taking the mutex here to find the event, after the unlock,
// means it either finds the medium unlocked or its event is set.
void UdfEndWriteBack(PIRP_CONTEXT context, PVCB vcb);
// Cancels both timers, waits out their deferred routines and every item
// queued or running. Called before the cache and the space manager go.
void UdfStopWriteBack(PVCB vcb);
// The allocation write-back timer, above this layer: the mount installs it.
// It arms the timer and returns TRUE when the allocation state is dirty;
// FALSE (and nothing armed) when it is clean.
typedef BOOLEAN (*UDF_ALLOCATION_TIMER_ROUTINE)(PIRP_CONTEXT context, PVCB vcb);
void UdfSetAllocationTimerRoutine(UDF_ALLOCATION_TIMER_ROUTINE routine);
BOOLEAN UdfArmAllocationTimerAfterFlush(PIRP_CONTEXT context, PVCB vcb);
// The close worker, above this layer: the mount installs what a flush that
// ends with deferred closes waiting calls (they become due, and the close
// worker is started unless it runs).
typedef void (*UDF_DEFERRED_CLOSES_ROUTINE)(PVCB vcb);
void UdfSetDeferredClosesRoutine(UDF_DEFERRED_CLOSES_ROUTINE routine);
void UdfStartDeferredClosesAfterFlush(PVCB vcb);
