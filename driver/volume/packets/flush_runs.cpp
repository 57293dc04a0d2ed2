// The flush's two assembly halves: neighbouring packets are joined into one
// run per command, small packets of write-once media in the first half
// while the run before waits in the second half until it is written, the
// packets of rewritable media across both halves.
#include <algorithm>
#include <utility>

#include "packets_internal.h"

UdfFlushRuns::UdfFlushRuns(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly, ULONG joinLimit)
    : context_(context),
      vcb_(vcb),
      cache_(vcb->PacketCache),
      halves_{assembly, assembly + size_t(UDF_MAX_PACKET_BLOCKS) * 2048},
      joinLimit_(joinLimit),
      spanning_(joinLimit > UDF_MAX_PACKET_BLOCKS) {}

ULONG UdfFlushRuns::TakePacket(ULONG block, ULONG count, bool join, bool* writeFirst) {
  *writeFirst = false;
  UCHAR* slot = nullptr;
  count = UdfGetCachedPacket(context_, cache_, block, count, &slot);
  if (!count) return 0;
  // A run never reaches past the end of the space manager's range that
  // holds its start: the next range is another track, which one command
  // cannot write into.
  const ULONG rangeLimit = joined_.Count ? cache_->Space.RunLimit(vcb_, cache_->Space.ToRecorded(vcb_, joined_.Block)) : 0;
  const bool continues = join && joined_.Count && block == joined_.Block + joined_.Count &&
                         joined_.Count + count <= joinLimit_ && (rangeLimit == 0 || joined_.Count + count <= rangeLimit);
  if (!continues) {
    if (joined_.Count && spanning_) {
      *writeFirst = true;
      return 0;
    }
    if (joined_.Count) {
      // The run waits in the second half; the halves change places.
      std::swap(halves_[0], halves_[1]);
      waiting_ = joined_;
    }
    joined_ = Run{block, 0};
  }
  std::memcpy(halves_[0] + size_t(joined_.Count) * 2048, slot, size_t(count) * 2048);
  joined_.Count += count;
  // Readers find it and the cache keeps it until the run is written.
  UdfMarkPacketWriting(context_, cache_, block, count);
  return count;
}

void UdfFlushRuns::FillHole(ULONG from, ULONG next) {
  if (joined_.Count && joined_.Block + joined_.Count != from) WriteAll();
  if (!joined_.Count) joined_ = Run{from, 0};
  while (joined_.Block + joined_.Count < next) {
    if (joined_.Count == joinLimit_) {
      ULONG end = joined_.Block + joined_.Count;
      Write(halves_[0], &joined_, waiting_);
      joined_ = Run{end, 0};
    }
    ULONG n = std::min(next - (joined_.Block + joined_.Count), joinLimit_ - joined_.Count);
    std::memset(halves_[0] + size_t(joined_.Count) * 2048, 0, size_t(n) * 2048);
    joined_.Count += n;
  }
}

UdfFlushRuns::~UdfFlushRuns() {
  // A flush cut short by an exception: what it took is lost with it (the
  // worker reports the loss); the cache may give the slots back.
  Release(std::exchange(waiting_, Run{}), Run{});
  Release(std::exchange(joined_, Run{}), Run{});
}

void UdfFlushRuns::WriteWaiting() { Write(halves_[1], &waiting_, joined_); }

void UdfFlushRuns::WriteAll() {
  Write(halves_[1], &waiting_, joined_);
  Write(halves_[0], &joined_, waiting_);
}

// The run's packets become clean (a failed or skipped run's too: the loss
// is reported, and the volume takes no more changes). A packet taken again
// into the other run, which is not yet written, stays being written.
void UdfFlushRuns::Release(const Run& run, const Run& other) {
  if (!run.Count) return;
  const ULONG packetSize = UdfCachePacketSize(vcb_);
  const ULONG end = run.Block + run.Count;
  for (ULONG block = run.Block; block < end;) {
    const ULONG next = std::min(end, (block / packetSize + 1) * packetSize);
    const bool inOther = other.Count && block < other.Block + other.Count && other.Block < next;
    if (!inOther) UdfMarkPacketClean(context_, cache_, block, next - block);
    block = next;
  }
  // Writers waiting for slots find the clean packets to take back.
  KeSetEvent(&cache_->FlushProgress, 0, FALSE);
}

void UdfFlushRuns::Write(UCHAR* data, Run* run, const Run& other) {
  if (!run->Count) return;
  Run r = std::exchange(*run, Run{});
  NtFinally release([&](bool) { Release(r, other); });
  if (!NT_SUCCESS(failure_)) return;
  if (vcb_->VcbState & VCB_STATE_READ_ONLY) {
    failure_ = STATUS_MEDIA_WRITE_PROTECTED;
    return;
  }
  NTSTATUS status = UdfWritePacketRun(context_, vcb_, r.Block, data, r.Count);
  if (NT_SUCCESS(status)) {
    ++writes_;
    cache_->Space.PacketWritten(vcb_, r.Block, r.Count);
    return;
  }
  // The rest of the flush is dropped; the loss is reported once, at its end.
  failure_ = status;
  // What the dropped runs held is lost: the volume takes no more changes,
  // and every later flush of it says so.
  UdfAcquireVcbMutex(context_, vcb_);
  vcb_->VcbState |= VCB_STATE_READ_ONLY;
  vcb_->WriteRefusal = STATUS_LOST_WRITEBEHIND_DATA;
  UdfReleaseVcbMutex(context_, vcb_);
}
