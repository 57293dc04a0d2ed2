// Staging: the blocks a writer hands over are copied into whole packets of
// the cache and entered in the dirty-packet table; the medium stays locked
// while the cache holds unwritten data.
#include <algorithm>

#include "packets_internal.h"

namespace {

constexpr ULONG kStagingTag = TAG("UdfL");
constexpr ULONG kBackOffFloor = 64;
// A writer waiting for slots gives up after this many waits in which the
// flusher freed nothing (five minutes when each lasts its half second):
// only a flush that no longer frees anything gets there.
constexpr ULONG kSlotWaits = 600;

// A request is staged in pieces of at most a quarter of the cache: the
// back-off waits for as many free slots as a piece needs, and a request
// larger than the cache would wait for them forever.
ULONG MaxPiece(PPACKET_CACHE c) { return c->Capacity / 4; }

ULONG FreeSlotsOf(PPACKET_CACHE c, ULONG dirtyPackets, ULONG packetSize) {
  ULONG used = dirtyPackets * packetSize;
  return used >= c->Capacity ? 0 : c->Capacity - used;
}
ULONG FreeSlots(PVCB vcb, PPACKET_CACHE c) {
  return FreeSlotsOf(c, UdfDirtyPacketCount(vcb), UdfCachePacketSize(vcb));
}
// The same with the packet-table mutex held.
ULONG FreeSlotsHeld(PVCB vcb, PPACKET_CACHE c) {
  return FreeSlotsOf(c, RtlNumberGenericTableElements(&vcb->PacketCacheMap.DirtyPackets), UdfCachePacketSize(vcb));
}

bool FlusherRunning(PVCB vcb) { return (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) != 0; }

// A writer's pauses while the cache is full. Before each look at the cache
// the writer clears FlushProgress (Look), so slots the flusher frees after
// the look set it again and are not missed; a flush that ends sets it after
// it has cleared the flusher's running state. A pause (Wait) queues a flush
// unless one runs (which, in the back-off, gets the writer's priority) and
// waits for the flusher's progress, at most half a second.
class SlotWait {
 public:
  SlotWait(PIRP_CONTEXT context, PVCB vcb, bool lendPriority)
      : context_(context), vcb_(vcb), cache_(vcb->PacketCache), lend_(lendPriority) {}
  void Look(bool tableHeld = false) {
    KeClearEvent(&cache_->FlushProgress);
    free_ = tableHeld ? FreeSlotsHeld(vcb_, cache_) : FreeSlots(vcb_, cache_);
  }
  ULONG Free() const { return free_; }
  bool Exhausted() const { return idle_ >= kSlotWaits; }
  void Wait() {
    UdfHurryFlush(vcb_);
    if (!FlusherRunning(vcb_)) UdfQueueFlush(context_, vcb_);
    else if (lend_) UdfLendFlusherPriority(cache_);
    LARGE_INTEGER bound;
    bound.QuadPart = -LONGLONG(UDF_HALF_SECOND_100NS);  // relative
    NTSTATUS woke = KeWaitForSingleObject(&cache_->FlushProgress, Executive, KernelMode, FALSE, &bound);
    if (woke == STATUS_TIMEOUT || FreeSlots(vcb_, cache_) <= free_) ++idle_;
  }

 private:
  PIRP_CONTEXT context_;
  PVCB vcb_;
  PPACKET_CACHE cache_;
  bool lend_;
  ULONG free_ = 0;
  ULONG idle_ = 0;
};

// The flusher stages the allocation state itself before it writes the
// entries that need it: it never waits for its own progress.
bool IsFlusher(PPACKET_CACHE c) { return c->FlusherThread == KeGetCurrentThread(); }

void BackOff(PIRP_CONTEXT context, PVCB vcb, ULONG count) {
  if (IsFlusher(vcb->PacketCache)) return;
  const ULONG wanted = std::max(kBackOffFloor, count);
  SlotWait wait(context, vcb, true);
  for (wait.Look(); wait.Free() < wanted && !wait.Exhausted(); wait.Look()) wait.Wait();
}

class PacketTableLock {
 public:
  PacketTableLock(PVCB vcb) : map_(&vcb->PacketCacheMap), staging_(vcb->GapRoutine != nullptr) { Take(); }
  ~PacketTableLock() { Drop(); }
  void Take() {
    if (staging_) ExAcquireFastMutex(map_->StagingMutex);
    ExAcquireFastMutex(map_->PacketTableMutex);
    held_ = true;
  }
  void Drop() {
    if (!held_) return;
    ExReleaseFastMutex(map_->PacketTableMutex);
    if (staging_) ExReleaseFastMutex(map_->StagingMutex);
    held_ = false;
  }

 private:
  PACKET_CACHE_MAP* map_;
  bool staging_;
  bool held_ = false;
};

// Enters the packet (or the pieces the space manager's run limit cuts it
// into) in the dirty-packet table. Under the packet-table mutex.
NTSTATUS EnterDirty(PVCB vcb, PPACKET_CACHE c, ULONG packetBlock, ULONG packetSize, ULONG mask, bool inPlace) {
  ULONG recorded = c->Space.ToRecorded(vcb, packetBlock);
  ULONG block = packetBlock;
  for (ULONG done = 0; done < packetSize;) {
    ULONG limit = c->Space.RunLimit(vcb, recorded);
    ULONG piece = limit == 0 || limit > packetSize - done ? packetSize - done : limit;
    const ULONG pieceMask = (mask >> done) & UdfBlockMask(0, piece);
    if (!UdfEnterDirtyEntry(&vcb->PacketCacheMap, DIRTY_PACKET{UDF_DIRTY_STAGED, recorded, block, pieceMask, nullptr,
                                                              inPlace ? pieceMask : 0, 0, 0, 0}))
      return STATUS_INSUFFICIENT_RESOURCES;
    done += piece;
    recorded += piece;
    if (done < packetSize) block = c->Space.ToLogical(vcb, recorded);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfStageBlocks(ULONG, PIRP_CONTEXT context, PVOID buffer, ULONG block, ULONG count) {
  PVCB vcb = context->Vcb;
  PPACKET_CACHE c = vcb->PacketCache;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  BackOff(context, vcb, count);

  PacketTableLock lock(vcb);
  const auto* source = static_cast<const UCHAR*>(buffer);
  for (ULONG next = block; next < block + count;) {
    ULONG start = next / packetSize * packetSize;
    ULONG end = std::min(block + count, start + packetSize);
    ULONG written = UdfBlockMask(next - start, end - next);
    UCHAR* slot = nullptr;
    // Looked at under the packet-table mutex, under which the flusher frees
    // slots: a packet it frees after the look sets the event again.
    SlotWait wait(context, vcb, false);
    wait.Look(true);
    NTSTATUS status = UdfGetPacketSlot(context, c, start, packetSize, UdfBlockMask(0, packetSize) & ~written, &slot);
    while (status == STATUS_INSUFFICIENT_RESOURCES && !wait.Exhausted() && !IsFlusher(c)) {
      lock.Drop();
      wait.Wait();
      lock.Take();
      wait.Look(true);
      status = UdfGetPacketSlot(context, c, start, packetSize, UdfBlockMask(0, packetSize) & ~written, &slot);
    }
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(slot + size_t(next - start) * 2048, source + size_t(next - block) * 2048, size_t(end - next) * 2048);
    status = EnterDirty(vcb, c, start, packetSize, written, (context->Flags & IRP_CONTEXT_FLAG_WRITE_IN_PLACE) != 0);
    if (!NT_SUCCESS(status)) return status;
    next = end;
  }
  if (context->Irp) context->Irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

NTSTATUS UdfWriteBlocks(PIRP_CONTEXT context, PVOID buffer, ULONGLONG offset, ULONG length) {
  PVCB vcb = context->Vcb;
  PPACKET_CACHE c = vcb ? vcb->PacketCache : nullptr;
  if (!c || (vcb->VcbState & VCB_STATE_READ_ONLY)) return STATUS_MEDIA_WRITE_PROTECTED;
  const ULONG shift = vcb->SectorShift ? vcb->SectorShift : 11;
  if (offset & ((1ULL << shift) - 1)) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;

  // A partial last block is staged from a zeroed copy: the rest of the block
  // is zeros, never what lies past the caller's buffer.
  const ULONG blockBytes = 1u << shift;
  const ULONG count = (length + blockBytes - 1) >> shift;
  PVOID source = buffer;
  PVOID copy = nullptr;
  if (length & (blockBytes - 1)) {
    copy = ExAllocatePoolWithTag(PagedPool, size_t(count) << shift, kStagingTag);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(copy, 0, size_t(count) << shift);
    std::memcpy(copy, buffer, length);
    source = copy;
  }
  NtFinally freeCopy([&](bool) {
    if (copy) ExFreePool(copy);
  });

  const ULONGLONG first = offset >> shift;
  if (first + count > MAXULONG) return STATUS_INVALID_PARAMETER;
  for (ULONG done = 0; done < count;) {
    ULONG piece = std::min(count - done, MaxPiece(c));
    NTSTATUS status = UdfStageBlocks(shift, context, static_cast<UCHAR*>(source) + (size_t(done) << shift),
                                     static_cast<ULONG>(first) + done, piece);
    if (!NT_SUCCESS(status)) return status;
    done += piece;
  }

  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (drive && !drive->MediumLocked) UdfLockMedium(drive, TRUE);
  if (!FlusherRunning(vcb)) {
    if (UDF_FLUSH_THRESHOLD(c->Capacity) < UdfDirtyPacketCount(vcb) * UdfCachePacketSize(vcb))
      UdfQueueFlush(context, vcb);
    else
      UdfArmFlushTimer(context, vcb);
  }
  if (context->Irp) context->Irp->IoStatus.Information += length;
  return STATUS_SUCCESS;
}
