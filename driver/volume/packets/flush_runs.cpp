// The flush's two assembly halves: neighbouring packets are joined into one
// run per command in the first half while the run before is written from
// the second half, on a system worker thread, so that the drive writes the
// one while the flusher joins the next.
#include <algorithm>
#include <utility>

#include "packets_internal.h"

namespace {

// The write in flight, on the hyper-critical worker: nothing else of the
// driver queues there, so it never waits behind work items that wait for
// this flush (writers waiting for slots on the other queues' threads).
void WriteRunWorker(PVOID parameter) {
  auto* w = static_cast<UdfFlushRuns::InFlight*>(parameter);
  UdfRunAsWorkerWith(
      w->Vcb,
      [](PIRP_CONTEXT context, PVCB vcb, PVOID p) {
        auto* write = static_cast<UdfFlushRuns::InFlight*>(p);
        NtTryExcept(
            [&] { write->Status = UdfWritePacketRun(context, vcb, write->Written.Block, write->Data, write->Written.Count); },
            [&](PEXCEPTION_POINTERS e) { return UdfFilterException(context, e); },
            [&](NTSTATUS code) { write->Status = code; });
      },
      w);
  // The flusher may return (and the record go) once this is set.
  KeSetEvent(&w->Done, 0, FALSE);
}

bool Holds(const UdfFlushRuns::Run& run, ULONG block, ULONG end) {
  return run.Count && block < run.Block + run.Count && run.Block < end;
}

}  // namespace

UdfFlushRuns::UdfFlushRuns(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly, ULONG joinLimit)
    : context_(context),
      vcb_(vcb),
      cache_(vcb->PacketCache),
      halves_{assembly, assembly ? assembly + size_t(UDF_ASSEMBLY_HALF_BLOCKS) * 2048 : nullptr},
      joinLimit_(joinLimit) {
  KeInitializeEvent(&inFlight_.Done, NotificationEvent, FALSE);
  inFlight_.Vcb = vcb;
}

bool UdfFlushRuns::TakeAssembly() {
  if (halves_[0]) return true;
  UCHAR* assembly = UdfGetPacketCacheAssembly(cache_);
  if (!assembly) return false;
  halves_[0] = assembly;
  halves_[1] = assembly + size_t(UDF_ASSEMBLY_HALF_BLOCKS) * 2048;
  return true;
}

UdfFlushRuns::~UdfFlushRuns() {
  AwaitWrite();
  // Runs still taken here were never written (the flush raised).
  Drop(std::exchange(waiting_, Run{}), STATUS_LOST_WRITEBEHIND_DATA);
  Drop(std::exchange(joined_, Run{}), STATUS_LOST_WRITEBEHIND_DATA);
}

ULONG UdfFlushRuns::TakePacket(ULONG block, ULONG count, bool join, bool* halfBusy) {
  *halfBusy = false;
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
    if (joined_.Count && inFlight_.Busy) {
      *halfBusy = true;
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
      Write(halves_[0], &joined_);
      joined_ = Run{end, 0};
    }
    ULONG n = std::min(next - (joined_.Block + joined_.Count), joinLimit_ - joined_.Count);
    std::memset(halves_[0] + size_t(joined_.Count) * 2048, 0, size_t(n) * 2048);
    joined_.Count += n;
  }
}

void UdfFlushRuns::WriteWaiting() {
  if (!waiting_.Count) return;
  AwaitWrite();
  Run r = std::exchange(waiting_, Run{});
  if (!MayWrite()) return Drop(r, failure_);
  inFlight_.Data = halves_[1];
  inFlight_.Written = r;
  inFlight_.Status = STATUS_PENDING;
  inFlight_.Busy = true;
  KeClearEvent(&inFlight_.Done);
  ExInitializeWorkItem(&inFlight_.Item, WriteRunWorker, &inFlight_);
  ExQueueWorkItem(&inFlight_.Item, HyperCriticalWorkQueue);
}

void UdfFlushRuns::AwaitWrite() {
  if (!inFlight_.Busy) return;
  KeWaitForSingleObject(&inFlight_.Done, Executive, KernelMode, FALSE, nullptr);
  inFlight_.Busy = false;
  Finish(inFlight_.Written, inFlight_.Status);
}

void UdfFlushRuns::WriteAll() {
  AwaitWrite();
  Write(halves_[1], &waiting_);
  Write(halves_[0], &joined_);
}

bool UdfFlushRuns::MayWrite() {
  if (!NT_SUCCESS(failure_)) return false;
  if (!(vcb_->VcbState & VCB_STATE_READ_ONLY)) return true;
  failure_ = STATUS_MEDIA_WRITE_PROTECTED;
  return false;
}

void UdfFlushRuns::Write(UCHAR* data, Run* run) {
  AwaitWrite();
  if (!run->Count) return;
  Run r = std::exchange(*run, Run{});
  if (!MayWrite()) return Drop(r, failure_);
  // A write that raises leaves its packets clean too, and lost.
  bool finished = false;
  NtFinally release([&](bool) {
    if (!finished) Drop(r, STATUS_LOST_WRITEBEHIND_DATA);
  });
  NTSTATUS status = UdfWritePacketRun(context_, vcb_, r.Block, data, r.Count);
  finished = true;
  Finish(r, status);
}

void UdfFlushRuns::Finish(const Run& run, NTSTATUS status) {
  Release(run);
  if (NT_SUCCESS(status)) {
    ++writes_;
    cache_->Space.PacketWritten(vcb_, run.Block, run.Count);
    return;
  }
  // The rest of the flush is dropped; the loss is reported once, at its end.
  if (NT_SUCCESS(failure_)) failure_ = status;
  // What the dropped runs held is lost: the volume takes no more changes,
  // and every later flush of it says so.
  UdfNoteLostWrites(context_, vcb_, UDF_LOST_STAGED_BLOCKS, status, run.Block, run.Count, nullptr, TRUE);
}

// A run that is not written: its blocks are lost, the volume takes no more
// changes, and its packets become clean.
void UdfFlushRuns::Drop(const Run& run, NTSTATUS status) {
  if (!run.Count) return;
  UdfNoteLostWrites(context_, vcb_, UDF_LOST_STAGED_BLOCKS, status, run.Block, run.Count, nullptr, TRUE);
  Release(run);
}

// The run's packets become clean (a failed or dropped run's too: the loss
// is reported, and the volume takes no more changes). A packet taken again
// into a run not yet written stays being written.
void UdfFlushRuns::Release(const Run& run) {
  if (!run.Count) return;
  const ULONG packetSize = UdfCachePacketSize(vcb_);
  const ULONG end = run.Block + run.Count;
  for (ULONG block = run.Block; block < end;) {
    const ULONG next = std::min(end, (block / packetSize + 1) * packetSize);
    if (!Holds(joined_, block, next) && !Holds(waiting_, block, next)) UdfMarkPacketClean(context_, cache_, block, next - block);
    block = next;
  }
  // Writers waiting for slots find the clean packets to take back.
  KeSetEvent(&cache_->FlushProgress, 0, FALSE);
}
