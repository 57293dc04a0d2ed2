// What the modules of volume/packets/ share: the dirty-packet table entered
// and walked in recording order, the gap reserved at a point where the
// drive cache is synchronised, the reads queued behind the flusher, and the
// two assembly halves.
#pragma once

#include "udf_packets.h"

// The mask of `count` blocks from block `first` of a packet.
inline ULONG UdfBlockMask(ULONG first, ULONG count) { return count >= 32 ? MAXULONG : ((1u << count) - 1) << first; }

// Walks the dirty-packet table in recording order until `pick(entry, &chosen)`
// answers true; the entry it chose, or null. Under the packet-table mutex.
template <typename Pick>
DIRTY_PACKET* UdfWalkDirtyEntries(PACKET_CACHE_MAP* map, Pick pick) {
  DIRTY_PACKET* chosen = nullptr;
  PVOID key = nullptr;
  for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)); e;
       e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)))
    if (pick(e, &chosen)) break;
  return chosen;
}
// The first entry for which `test(entry)` holds, or null. Under the
// packet-table mutex.
template <typename Test>
DIRTY_PACKET* UdfFindDirtyEntry(PACKET_CACHE_MAP* map, Test test) {
  return UdfWalkDirtyEntries(map, [&](DIRTY_PACKET* e, DIRTY_PACKET** out) {
    if (!test(*e)) return false;
    *out = e;
    return true;
  });
}

// Entries of the dirty-packet table in recording order. Under the
// packet-table mutex.
DIRTY_PACKET* UdfFirstDirtyEntry(PACKET_CACHE_MAP* map);
DIRTY_PACKET* UdfLastDirtyEntry(PACKET_CACHE_MAP* map);
// The first entry after `recording` (the first of all when none follows).
DIRTY_PACKET* UdfNextDirtyEntry(PACKET_CACHE_MAP* map, ULONG recording);
// Enters `entry` at its recording address; an entry already there gains its
// flags and mask. Null without pool. Under the packet-table mutex.
DIRTY_PACKET* UdfEnterDirtyEntry(PACKET_CACHE_MAP* map, const DIRTY_PACKET& entry);

// Write-once media recorded in block order, each write at the drive's next
// writable address and link blocks at each synchronisation (neither a layer
// jump nor pseudo-overwrite), below the second layer.
bool UdfRecordedInOrder(PVCB vcb, ULONG block);
// Whether the flusher, before it synchronises the drive cache at a padding
// point at `point`, waits for blocks a writer has allocated below it and not
// staged yet.
bool UdfWaitsBelowPoint(PVCB vcb, ULONG point);

// Under the allocation mutex: the blocks the drive uses up when its cache is
// synchronised, reserved at the next free block. Returns their count; the
// device block where they start (or, without a gap, the next free block) in
// *physical, MAXULONG when nothing is known of free space.
ULONG UdfReserveGap(PIRP_CONTEXT context, PVCB vcb, PULONG physical);

// Serves the reads queued on an entry, in order, and frees them. Without
// the packet-table mutex.
void UdfServeQueuedReads(PVCB vcb, UDF_QUEUED_READ* reads);

// The flush's assembly halves, each holding one run of up to the join limit
// (UDF_ASSEMBLY_HALF_BLOCKS): the run being joined (the first half) and the
// run that waits to be written or is being written (the second half). The
// drive writes the one while the flusher joins the next: WriteWaiting hands
// the run to a system worker thread, and the halves change places once that
// write has returned. At most one write is in flight; every other write
// (WriteAll, a hole's full run) waits for it first, so runs reach the drive
// in the order they were joined. A write is skipped once a write has failed
// or the volume is read-only.
class UdfFlushRuns {
 public:
  // `assembly` holds the two halves; without it (null) they are the cache's
  // (UdfGetPacketCacheAssembly), taken by TakeAssembly before the first
  // packet or hole is joined: a flush with nothing to join takes no buffer.
  UdfFlushRuns(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly, ULONG joinLimit);
  // Whether the halves are there (taken now when they are not); false
  // without pool. TakePacket and FillHole need them.
  bool TakeAssembly();
  // Waits for the write in flight; a run never written (an exception cut the
  // flush short) leaves its packets clean, the loss reported by the worker.
  ~UdfFlushRuns();
  // Copies the packet's cached blocks into the first half and marks them
  // being written (clean once their run is written): joined to the run when
  // `join` and the packet continues it (the next block on the disc, within
  // the join limit and the space manager's range that holds the run's
  // start); else the run moves to the second half and a new one starts.
  // While the second half is still being written nothing is taken and
  // *halfBusy is set: the caller waits for it (AwaitWrite, without the
  // mutex) and takes the packet again. Under the packet-table mutex.
  // Returns the blocks taken.
  ULONG TakePacket(ULONG block, ULONG count, bool join, bool* halfBusy);
  // The blocks from `from` to `next` (a hole of write-once media) are
  // joined as zeros; the run is written whenever it is full.
  void FillHole(ULONG from, ULONG next);
  // Starts the write of the run that waits in the second half.
  void WriteWaiting();
  // Waits for the write in flight and takes its result.
  void AwaitWrite();
  // Writes the run that waits, then the joined run, and waits for both.
  void WriteAll();
  // Runs written so far (once returned).
  ULONG Writes() const { return writes_; }
  NTSTATUS Failure() const { return failure_; }

  struct Run {
    ULONG Block = 0;
    ULONG Count = 0;
  };
  // The write in flight, run by a system worker.
  struct InFlight {
    WORK_QUEUE_ITEM Item;
    KEVENT Done;
    PVCB Vcb;
    UCHAR* Data;
    Run Written;
    NTSTATUS Status;
    bool Busy;
  };

 private:
  // Whether a run may be written (no failure before, volume writable);
  // else it is dropped, and the first such drop is the flush's failure.
  bool MayWrite();
  void Write(UCHAR* data, Run* run);
  // The run went out (or failed): its packets are released; a failure
  // makes the volume read-only.
  void Finish(const Run& run, NTSTATUS status);
  // The run's packets become clean, except those a run not yet written
  // (joined or waiting) took again.
  void Release(const Run& run);
  // A run not written: its loss recorded, the volume read-only, its packets
  // released.
  void Drop(const Run& run, NTSTATUS status);

  PIRP_CONTEXT context_;
  PVCB vcb_;
  PPACKET_CACHE cache_;
  UCHAR* halves_[2];
  ULONG joinLimit_;
  Run joined_;
  Run waiting_;
  InFlight inFlight_{};
  ULONG writes_ = 0;
  NTSTATUS failure_ = STATUS_SUCCESS;
};
