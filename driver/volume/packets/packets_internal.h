// What the modules of volume/packets/ share: the dirty-packet table entered
// and walked in recording order, the gap reserved at a point where the
// drive cache is synchronised, the reads queued behind the flusher, and the
// two assembly halves.
#pragma once

#include "udf_packets.h"

// Entries of the dirty-packet table in recording order. Under the
// packet-table mutex.
DIRTY_PACKET* UdfFirstDirtyEntry(PACKET_CACHE_MAP* map);
DIRTY_PACKET* UdfLastDirtyEntry(PACKET_CACHE_MAP* map);
// The first entry after `recording` (the first of all when none follows).
DIRTY_PACKET* UdfNextDirtyEntry(PACKET_CACHE_MAP* map, ULONG recording);
// Enters `entry` at its recording address; an entry already there gains its
// flags and mask. Null without pool. Under the packet-table mutex.
DIRTY_PACKET* UdfEnterDirtyEntry(PACKET_CACHE_MAP* map, const DIRTY_PACKET& entry);

// Under the allocation mutex: the blocks the drive uses up when its cache is
// synchronised, reserved at the next free block. Returns their count; the
// device block where they start (or, without a gap, the next free block) in
// *physical, MAXULONG when nothing is known of free space.
ULONG UdfReserveGap(PIRP_CONTEXT context, PVCB vcb, PULONG physical);

// Serves the reads queued on an entry, in order, and frees them. Without
// the packet-table mutex.
void UdfServeQueuedReads(PVCB vcb, UDF_QUEUED_READ* reads);

// The flush's assembly halves: the run being joined (the first half) and the
// run that waits to be written (the second half). A write is skipped once a
// write has failed or the volume is read-only.
//
// A join limit above one half (packets of 16 blocks or more, UdfJoinLimit)
// makes the run span both halves, always from the start of the area: the
// halves no longer change places, and a run the next packet does not
// continue is written before that packet is taken (TakePacket asks for it),
// outside the packet-table mutex, so that nothing waits in the second half.
class UdfFlushRuns {
 public:
  UdfFlushRuns(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly, ULONG joinLimit);
  ~UdfFlushRuns();
  // Copies the packet's cached blocks into the first half and marks them
  // being written (clean once their run is written): joined to the run when `join` and the packet continues it (the
  // next block on the disc, within the join limit and the space manager's
  // range that holds the run's start); else the run moves to the second half
  // and a new one starts. A run that spans the halves cannot move: then
  // nothing is taken, *writeFirst is set, and the caller writes the run
  // (WriteAll, without the mutex) and takes the packet again. Under the
  // packet-table mutex. Returns the blocks taken.
  ULONG TakePacket(ULONG block, ULONG count, bool join, bool* writeFirst);
  // The blocks from `from` to `next` (a hole of write-once media) are
  // joined as zeros; the run is written whenever it is full.
  void FillHole(ULONG from, ULONG next);
  // Writes the run that waits in the second half; then, for WriteAll, the
  // joined run too.
  void WriteWaiting();
  void WriteAll();
  // Runs written so far.
  ULONG Writes() const { return writes_; }
  NTSTATUS Failure() const { return failure_; }

 private:
  struct Run {
    ULONG Block = 0;
    ULONG Count = 0;
  };
  // Writes the run; its packets become clean, except those the other run,
  // not yet written, took again.
  void Write(UCHAR* data, Run* run, const Run& other);
  void Release(const Run& run, const Run& other);

  PIRP_CONTEXT context_;
  PVCB vcb_;
  PPACKET_CACHE cache_;
  UCHAR* halves_[2];
  ULONG joinLimit_;
  bool spanning_;  // runs span both halves
  Run joined_;
  Run waiting_;
  ULONG writes_ = 0;
  NTSTATUS failure_ = STATUS_SUCCESS;
};
