// The flush: the dirty packets are taken in recording order and written,
// neighbouring packets joined into runs of several packets a command; a
// hole in the recording order is waited for and then filled; the drive cache is
// synchronised at padding points, where the reads queued behind the flusher
// are served, and at the end, where the drive's gap is reserved; the medium
// is unlocked when nothing is left to write.
#include <mmc/mmc_profiles.h>

#include "packets_internal.h"

namespace {

// The flusher's pauses for more data, driver-wide; 0 again whenever the
// table is found empty.
ULONG g_flushWaitCount = 0;
constexpr ULONG kMoreDataPauses = 2;
constexpr ULONG kFewDirtyEntries = 16;
constexpr ULONG kHolePauses = 3;
constexpr ULONG kCloseWaits = 10;
constexpr ULONG kBelowPointWaits = 10;
// Blocks from here on lie on a second layer: no hole there is filled.
constexpr ULONG kSecondLayerBlock = 0x1000000;
// Packets below this size are those of write-once media, joined into runs
// of 16 or 32 blocks; packets of this size or more into runs of a whole
// assembly half.
constexpr ULONG kJoinedPacketBelow = 16;

ULONG BitCount(ULONG mask) { return static_cast<ULONG>(__builtin_popcount(mask)); }

// Half a second, cut short when someone waits for the flush: the writer
// that would bring more data is then the one waiting.
void PauseForMoreData(PPACKET_CACHE c) {
  LARGE_INTEGER halfSecond;
  halfSecond.QuadPart = -LONGLONG(UDF_HALF_SECOND_100NS);  // relative
  KeWaitForSingleObject(&c->FlushHurry, DelayExecution, KernelMode, FALSE, &halfSecond);
}

// Whether more data can still make the writes from this entry on larger. A
// packet of 16 blocks or more is its own write unit: once its blocks from
// the entry on are all staged, nothing that comes can add to it, and a
// pause would only hold back the whole packets of a long copy. Smaller
// packets (write-once media) are joined into runs, which data that comes
// lengthens, and every early end of the recording costs its link blocks.
bool MoreDataHelps(const DIRTY_PACKET& entry, ULONG packetSize) {
  if (packetSize < kJoinedPacketBelow) return true;
  const ULONG whole = UdfBlockMask(0, packetSize - entry.Block % packetSize);
  return (entry.Mask & whole) != whole;
}

bool AllocationDirty(PVCB vcb) {
  PPACKET_CACHE c = vcb->PacketCache;
  return (vcb->VcbState & VCB_STATE_ALLOCATION_DIRTY) || (c->Space.AllocationDirty && c->Space.AllocationDirty(vcb));
}

// The recording continues past the packet with the next block, unless the
// last entry was a padding point or the recording was closed after it (the
// drive starts afresh after its gap).
struct LastEntry {
  bool Taken = false;
  bool Padding = false;
  ULONG Recording = 0;
  ULONG Block = 0;
  ULONG Count = 0;
};

// The entry after the one taken last, in recording order. A padding point
// that recorded nothing (no gap: a BD-R synchronised at a cluster boundary
// uses no link blocks) holds no block: the recording goes on at its own
// address, where a writer may stage a packet after the point was taken.
// That packet comes next; passed over, it would be taken for a hole, filled
// with zeros, and then written over them, which the drive refuses.
DIRTY_PACKET* NextEntry(PACKET_CACHE_MAP* map, const LastEntry& last) {
  if (!last.Taken) return UdfFirstDirtyEntry(map);
  if (last.Count == 0 && last.Recording != 0) return UdfNextDirtyEntry(map, last.Recording - 1);
  return UdfNextDirtyEntry(map, last.Recording);
}

bool RecordedInOrder(PVCB vcb, const DIRTY_PACKET& entry) { return UdfRecordedInOrder(vcb, entry.Block); }

// A hole in the recording order of write-once media, filled after pauses.
bool HoleBefore(PVCB vcb, const LastEntry& last, const DIRTY_PACKET& entry) {
  if (!last.Taken || last.Padding || !RecordedInOrder(vcb, entry)) return false;
  return entry.RecordingAddress > last.Recording + last.Count && entry.Block > last.Block + last.Count;
}

// Blocks a writer has allocated below an entry and not staged yet. Below a
// padding point the synchronisation there would close the recording before
// them, and the drive would put its link blocks where they belong and refuse
// them there; below a staged packet the drive would refuse the packet, not
// at its next writable address (either way the volume turns read-only,
// every change since lost). They lie between the end of what the recording
// holds (the packet taken last, or the drive's last recorded block when the
// entry comes first in the flush or after a synchronisation) and the entry.
// A drive cache that holds nothing unsynchronised, with no packet going out
// before a padding point, records no link blocks there: nothing to wait for.
// Under the allocation mutex.
bool BlocksToComeBelow(PVCB vcb, const LastEntry& last, const DIRTY_PACKET& entry) {
  PPACKET_CACHE c = vcb->PacketCache;
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!RecordedInOrder(vcb, entry) || !c->Space.AllocatedUnwritten) return false;
  const bool point = (entry.Flags & UDF_DIRTY_PADDING) != 0;
  const bool packetBefore = last.Taken && !last.Padding;
  ULONG from = MAXULONG;
  if (packetBefore) from = last.Block + last.Count;
  else if ((vcb->DriveCacheDirty || !point) && drive && drive->LastRecordedAddress != MAXULONG)
    from = drive->LastRecordedAddress + 1;
  return from < entry.Block && c->Space.AllocatedUnwritten(vcb, from, entry.Block);
}

// Whether the flusher looks for such blocks before it takes the entry: at a
// padding point, and at a staged packet that does not continue the packet
// taken last (the first of the flush or after a synchronisation, or one
// after a hole).
bool MayWaitBelow(PVCB vcb, const LastEntry& last, const DIRTY_PACKET& entry) {
  if (!RecordedInOrder(vcb, entry)) return false;
  if (entry.Flags & UDF_DIRTY_PADDING) return true;
  return !last.Taken || last.Padding || HoleBefore(vcb, last, entry);
}

// The end of the flush. Nothing is unlocked while closes wait or the
// allocation state is dirty: the close worker (through the routine the
// mount installs) and the allocation timer then have work to do.
void EndOfFlush(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->DeferredCloseCount != 0) {
    UdfStartDeferredClosesAfterFlush(vcb);
    return;
  }
  // A dirty allocation state is written by its own timer, whose flush ends
  // here again; without one installed it waits for the next flush.
  if (UdfArmAllocationTimerAfterFlush(context, vcb)) return;
  if (AllocationDirty(vcb)) return;
  if (UdfDirtyPacketCount(vcb) != 0) return;
  UdfWriteSparingTables(context, vcb);
  UdfEndWriteBack(context, vcb);
}

void AfterSynchronisation(PIRP_CONTEXT context, PVCB vcb) {
  PPACKET_CACHE c = vcb->PacketCache;
  if (c->Space.Refresh) c->Space.Refresh(context, vcb);
}

// Blocks a writer has allocated and not staged yet lie where the drive
// would put its link blocks: a synchronisation now would leave them no
// place the drive takes (it records only at its next writable address).
bool BlocksToCome(PVCB vcb) {
  PPACKET_CACHE c = vcb->PacketCache;
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!drive || drive->LastRecordedAddress == MAXULONG || !c->Space.AllocatedUnwritten) return false;
  return c->Space.AllocatedUnwritten(vcb, drive->LastRecordedAddress + 1, MAXULONG);
}

enum class Closing { Closed, PacketsCame, BlocksToCome };

// Closes the recording after a flush that wrote: the drive's gap reserved at
// the next free block and the drive cache synchronised. The allocation
// mutex is taken before the packet-table mutex (writers hold them in that
// order), and the table is looked at again under both: not closed when
// packets came meanwhile, nor (while `mayWait`) when blocks allocated
// before the gap are still to be staged; the flush goes round again.
Closing CloseRecording(PIRP_CONTEXT context, PVCB vcb, bool mayWait) {
  PPACKET_CACHE c = vcb->PacketCache;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  // Without a gap routine nothing is reserved, and the allocation mutex is
  // not taken: on such media a writer filling a new packet asks the space
  // manager (under the allocation mutex) while it holds the packet-table
  // mutex (core/resources.cpp, UdfPacketFillOrderException).
  const bool reserve = vcb->GapRoutine != nullptr;
  if (reserve) UdfAcquireAllocationMutex(context, vcb);
  ExAcquireFastMutex(map->PacketTableMutex);
  // Entries left for the next flush's ordering do not keep this one going.
  const bool empty = !UdfFindDirtyEntry(map, [&](const DIRTY_PACKET& e) { return !UdfLateUnordered(vcb, e); });
  // A drive cache that holds nothing unsynchronised (a padding point just
  // synchronised it) records no link blocks: no gap then, and nothing to wait for.
  const bool linking = empty && reserve && vcb->DriveCacheDirty;
  const bool toCome = linking && mayWait && BlocksToCome(vcb);
  ULONG physical = MAXULONG, gap = 0;
  if (linking && !toCome) gap = UdfReserveGap(context, vcb, &physical);
  ExReleaseFastMutex(map->PacketTableMutex);
  if (reserve) UdfReleaseAllocationMutex(context, vcb);
  if (!empty) return Closing::PacketsCame;
  if (toCome) return Closing::BlocksToCome;
  if (vcb->DriveContext) UdfSynchronizeCache(vcb->DriveContext);
  if (gap) c->Space.PacketWritten(vcb, physical, gap);
  AfterSynchronisation(context, vcb);
  return Closing::Closed;
}

}  // namespace

bool UdfRecordedInOrder(PVCB vcb, ULONG block) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!vcb->GapRoutine || block >= kSecondLayerBlock) return false;
  return !(drive && (drive->DriveFlags & (UDF_DRIVE_LAYER_JUMP | UDF_DRIVE_PSEUDO_OVERWRITE)));
}

bool UdfWaitsBelowPoint(PVCB vcb, ULONG point) {
  return UdfRecordedInOrder(vcb, point) && vcb->PacketCache->Space.AllocatedUnwritten;
}

ULONG UdfJoinLimit(PVCB vcb) {
  const ULONG packetSize = UdfCachePacketSize(vcb);
  if (packetSize >= kJoinedPacketBelow) {
    // Neighbouring packets of a fixed-packet volume lie apart on the device
    // (the link blocks between them): each goes alone.
    if (vcb->VcbState & VCB_STATE_FIXED_PACKET) return packetSize;
    return UDF_ASSEMBLY_HALF_BLOCKS;
  }
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  return drive && mmc::IsCdWritableProfile(static_cast<uint16_t>(drive->Profile)) ? 32 : 16;
}

// A packet goes out through the volume's address space: a spared packet to
// its spare, fixed-packet translation on the way to the device.
NTSTATUS UdfWritePacketRun(PIRP_CONTEXT context, PVCB vcb, ULONG block, PVOID buffer, ULONG count) {
  if (!vcb->DriveContext) return STATUS_INVALID_DEVICE_REQUEST;
  return UdfWritePhysicalBlocks(context, vcb, block, count, buffer);
}

NTSTATUS UdfFlushPackets(PIRP_CONTEXT context, PVCB vcb) {
  PPACKET_CACHE c = vcb->PacketCache;
  if (!c) return STATUS_SUCCESS;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  const ULONG joinLimit = UdfJoinLimit(vcb);
  // The assembly halves (the cache's buffer) are taken with the first
  // packet or hole joined: a flush with nothing staged takes no buffer.
  UdfFlushRuns runs(context, vcb, nullptr, joinLimit);
  const bool join = joinLimit > packetSize;

  // The flusher's thread runs at the flusher's priority and gets its own
  // back at the end (it may be a writer's, or a pooled worker).
  PKTHREAD me = KeGetCurrentThread();
  const KPRIORITY ownPriority = KeSetPriorityThread(me, UDF_FLUSHER_PRIORITY);
  c->FlusherPriority = UDF_FLUSHER_PRIORITY;
  c->FlusherThread = me;
  NtFinally restore([&](bool) {
    c->FlusherThread = nullptr;
    KeSetPriorityThread(me, ownPriority);
  });

  // Blocks given up by entries staged before this point are free once
  // this flush has put those entries on the disc.
  ExAcquireFastMutex(map->PacketTableMutex);
  ++map->FlushesBegun;
  ExReleaseFastMutex(map->PacketTableMutex);
  PVOID freed = c->Space.TakeFreedRuns ? c->Space.TakeFreedRuns(context, vcb) : nullptr;
  NTSTATUS ordered = UdfWriteOpenFirst(context, vcb);
  if (NT_SUCCESS(ordered) && UdfFlushIsOrdered(vcb)) ordered = UdfWriteBeforeEntries(context, vcb);
  if (!NT_SUCCESS(ordered)) {
    if (c->Space.FreedRunsWritten) c->Space.FreedRunsWritten(context, vcb, freed, FALSE);
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
    return ordered;
  }

  // Why the walk ends once writers stop staging: each round writes an
  // entry (it leaves the table), or passes over a late one (at most as many
  // in a row as the table holds: then it closes the recording), or pauses
  // (each kind of pause is counted and bounded until the next entry is
  // written), or closes the recording. A close that finds an entry this
  // flush may write starts the count of late entries again, and that entry
  // is met within a turn of the table; one that closes ends the flush when
  // nothing was written since.
  LastEntry last;
  ULONG holePauses = 0;
  // The recording is closed after the last write; the table is looked at
  // once more after that, for a padding point a reader made meanwhile.
  ULONG closedAfter = 0;
  ULONG closeWaits = 0;
  ULONG belowWaits = 0;
  bool noBuffer = false;
  ULONG passedInARow = 0;
  // An entry left for the next flush may be one that gave up the blocks
  // this flush took: they are free only once that flush has written it.
  bool entriesLeft = false;
  for (bool closed = false; !closed;) {
    ExAcquireFastMutex(map->PacketTableMutex);
    DIRTY_PACKET* found = NextEntry(map, last);
    if (found && UdfLateUnordered(vcb, *found)) {
      // Staged in place after this flush's ordering: it may name blocks
      // whose allocation is not on the disc yet, and waits for the next
      // flush, which orders it. The walk wraps round to the first entry:
      // once it has passed over as many entries in a row as the table
      // holds, nothing else is left for this flush.
      entriesLeft = true;
      if (++passedInARow > RtlNumberGenericTableElements(&map->DirtyPackets)) {
        found = nullptr;
      } else {
        last = LastEntry{true, false, found->RecordingAddress, found->Block, BitCount(found->Mask)};
        ExReleaseFastMutex(map->PacketTableMutex);
        continue;
      }
    } else if (found) {
      passedInARow = 0;
    }
    if (found && belowWaits < kBelowPointWaits && MayWaitBelow(vcb, last, *found)) {
      // The pending runs are the allocation mutex's, which ranks before the
      // packet-table mutex: both are taken again in that order, and the
      // table looked at anew.
      ExReleaseFastMutex(map->PacketTableMutex);
      UdfAcquireAllocationMutex(context, vcb);
      ExAcquireFastMutex(map->PacketTableMutex);
      found = NextEntry(map, last);
      const bool toCome = found && BlocksToComeBelow(vcb, last, *found);
      UdfReleaseAllocationMutex(context, vcb);
      if (toCome) {
        // Their writer stages them soon (it holds no lock the flusher
        // needs); after ten pauses the flush goes on all the same.
        ++belowWaits;
        ExReleaseFastMutex(map->PacketTableMutex);
        runs.AwaitWrite();
        UdfPauseHalfSecond();
        continue;
      }
    }
    if (!found) {
      g_flushWaitCount = 0;
      KeClearEvent(&c->FlushHurry);
      ExReleaseFastMutex(map->PacketTableMutex);
      runs.WriteAll();
      if (runs.Writes() == closedAfter) {
        closed = true;
        continue;
      }
      const Closing closing = CloseRecording(context, vcb, closeWaits < kCloseWaits);
      if (closing == Closing::Closed) {
        closedAfter = runs.Writes();
        // As after a padding point, the recording goes on after the gap the
        // drive used up: no hole lies before what is staged next.
        last.Padding = true;
      }
      if (closing == Closing::BlocksToCome) {
        // Their writer stages them soon (it holds no lock the flusher needs);
        // after ten pauses the recording is closed all the same.
        ++closeWaits;
        UdfPauseHalfSecond();
      }
      // Packets this flush may write came meanwhile: the walk looks at the
      // whole table again (else it would end at once on the entries it
      // passed over, and come back here for ever).
      if (closing == Closing::PacketsCame) passedInARow = 0;
      continue;
    }
    const ULONG entries = RtlNumberGenericTableElements(&map->DirtyPackets);
    const bool staged = (found->Flags & UDF_DIRTY_STAGED) != 0;
    const bool hole = HoleBefore(vcb, last, *found);
    if (hole && holePauses < kHolePauses) {
      ++holePauses;
      ExReleaseFastMutex(map->PacketTableMutex);
      // What was joined before the pause is on the drive meanwhile.
      runs.AwaitWrite();
      UdfPauseHalfSecond();
      continue;
    }
    if (staged && !hole && g_flushWaitCount < kMoreDataPauses && entries < kFewDirtyEntries &&
        MoreDataHelps(*found, packetSize) && !KeReadStateEvent(&c->FlushHurry)) {
      ++g_flushWaitCount;
      ExReleaseFastMutex(map->PacketTableMutex);
      runs.AwaitWrite();
      PauseForMoreData(c);
      continue;
    }
    if ((staged || hole) && !runs.TakeAssembly()) {
      // Without pool for the buffer the entry stays for the next flush.
      ExReleaseFastMutex(map->PacketTableMutex);
      noBuffer = true;
      break;
    }
    holePauses = 0;
    DIRTY_PACKET entry = *found;
    RtlDeleteElementGenericTable(&map->DirtyPackets, &entry);
    const ULONG dirtyBefore = entries * packetSize;
    ExReleaseFastMutex(map->PacketTableMutex);

    // The hole's blocks go out as zeros, joined before the packet.
    if (hole) runs.FillHole(last.Block + last.Count, entry.Block);

    const bool padding = (entry.Flags & UDF_DIRTY_PADDING) != 0;
    // A point with no gap (a BD-R synchronised at a cluster boundary) has
    // no block allocated for it, and a writer may take the block at its
    // place after it was made: that packet, staged into the point's entry,
    // goes out after the synchronisation, where the recording goes on.
    // Before it, the drive would pad the rest of the cluster when it
    // synchronised, and refuse every write after it.
    const bool packetAfterPoint = padding && staged;
    ULONG count = 0;
    auto takePacket = [&](bool joined) {
      // Copied and marked being written while no writer can stage into the
      // packet: a writer that comes later makes it dirty again, with a new
      // entry, and it goes out again with its next write.
      const ULONG blocks = packetSize - entry.Block % packetSize;
      bool halfBusy = false;
      ExAcquireFastMutex(map->PacketTableMutex);
      count = runs.TakePacket(entry.Block, blocks, joined, &halfBusy);
      ExReleaseFastMutex(map->PacketTableMutex);
      if (halfBusy) {
        // This packet starts a new run, and the drive is still writing the
        // run before from the other half: its write is waited for without
        // the mutex (it may need the allocation mutex, for spares).
        runs.AwaitWrite();
        ExAcquireFastMutex(map->PacketTableMutex);
        count = runs.TakePacket(entry.Block, blocks, joined, &halfBusy);
        ExReleaseFastMutex(map->PacketTableMutex);
      }
    };
    if (staged && !padding) takePacket(join);
    // The entry's slots are free for writers waiting on a full cache.
    KeSetEvent(&c->FlushProgress, 0, FALSE);
    bool linked = padding;
    if (padding) {
      const ULONG gap = packetAfterPoint ? 0 : BitCount(entry.Mask);
      runs.WriteAll();
      runs.AwaitWrite();
      if (!staged && entry.Block != MAXULONG && !vcb->DriveCacheDirty && RecordedInOrder(vcb, entry) &&
          runs.TakeAssembly()) {
        // Everything before the point is synchronised already: the drive
        // would put no link blocks there, and the gap reserved for them
        // would lie unwritten below the next packet, which the drive then
        // refuses. The gap is recorded as zeros instead, and the recording
        // goes on after it.
        runs.FillHole(entry.Block, entry.Block + gap);
        linked = false;
      } else {
        if (vcb->DriveContext) UdfSynchronizeCache(vcb->DriveContext);
        AfterSynchronisation(context, vcb);
      }
      if (entry.Block != MAXULONG && gap) c->Space.PacketWritten(vcb, entry.Block, gap);
      if (packetAfterPoint) {
        takePacket(join);
        linked = false;
      }
    }
    // Queued reads follow the writes before them to the drive.
    if (entry.WaitingReads) runs.AwaitWrite();
    UdfServeQueuedReads(vcb, static_cast<UDF_QUEUED_READ*>(entry.WaitingReads));
    if (staged) runs.WriteWaiting();

    last = LastEntry{true, linked, entry.RecordingAddress, entry.Block, count ? count : BitCount(entry.Mask)};
    const ULONG left = RtlNumberGenericTableElements(&map->DirtyPackets) * packetSize;
    UdfSteerFlusherPriority(c, dirtyBefore, left);
  }

  if (noBuffer) {
    // Nothing was taken: the freed blocks wait for the next flush.
    if (c->Space.FreedRunsWritten) c->Space.FreedRunsWritten(context, vcb, freed, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (c->Space.FreedRunsWritten)
    c->Space.FreedRunsWritten(context, vcb, freed, NT_SUCCESS(runs.Failure()) && !entriesLeft);
  EndOfFlush(context, vcb);
  if (!NT_SUCCESS(runs.Failure())) {
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
    return runs.Failure();
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfFlushNow(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);
  bool running = (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) != 0;
  vcb->VcbState |= VCB_STATE_FLUSHER_RUNNING;
  UdfReleaseVcbMutex(context, vcb);
  if (running) return STATUS_PENDING;
  NtFinally notRunning([&](bool) {
    UdfAcquireVcbMutex(context, vcb);
    vcb->VcbState &= ~ULONG(VCB_STATE_FLUSHER_RUNNING);
    UdfReleaseVcbMutex(context, vcb);
    // Writers waiting for slots look again, and queue a flush of their own
    // when they still find the cache full.
    if (vcb->PacketCache) KeSetEvent(&vcb->PacketCache->FlushProgress, 0, FALSE);
  });
  const NTSTATUS flushed = UdfFlushPackets(context, vcb);
  // A drive that lost its cache meanwhile lost what this flush or an
  // earlier one wrote there, whatever the later commands answered.
  const NTSTATUS lost = UdfTakeDriveCacheLoss(context, vcb);
  return NT_SUCCESS(flushed) ? lost : flushed;
}
