// Padding points and the reads queued behind the flusher. On write-once
// media the drive refuses a read while its cache holds writes it has not
// synchronised, and each synchronisation uses up link blocks (the gap): a
// read that cannot be sent waits on an entry of the dirty-packet table where
// the flusher synchronises the drive cache (a padding point, with the gap
// reserved in the space manager) and is served by the flusher there.
#include "packets_internal.h"

namespace {

constexpr ULONG kReadTag = TAG("UdfO");

ULONG FirstBits(ULONG n) { return n >= 32 ? MAXULONG : (1u << n) - 1; }

// The first entry where reads wait or the drive cache is synchronised.
DIRTY_PACKET* FirstReadEntry(PACKET_CACHE_MAP* map) {
  return UdfFindDirtyEntry(
      map, [](const DIRTY_PACKET& e) { return (e.Flags & (UDF_DIRTY_READS_WAIT | UDF_DIRTY_PADDING)) != 0; });
}

void QueueOn(DIRTY_PACKET* entry, UDF_QUEUED_READ* read) {
  entry->Flags |= UDF_DIRTY_READS_WAIT;
  auto** tail = reinterpret_cast<UDF_QUEUED_READ**>(&entry->WaitingReads);
  while (*tail) tail = &(*tail)->Next;
  *tail = read;
}

// Enters a padding point after the last packet; under the allocation and
// packet-table mutexes. False without pool for the entry.
bool EnterPaddingPoint(PIRP_CONTEXT context, PVCB vcb, UDF_QUEUED_READ* read) {
  PPACKET_CACHE c = vcb->PacketCache;
  ULONG physical = MAXULONG;
  ULONG gap = UdfReserveGap(context, vcb, &physical);
  // Without an account of free space the point goes last in the table.
  ULONG recording = physical == MAXULONG ? MAXULONG : c->Space.ToRecorded(vcb, physical);
  DIRTY_PACKET* e = UdfEnterDirtyEntry(
      &vcb->PacketCacheMap, DIRTY_PACKET{UDF_DIRTY_PADDING, recording, physical, FirstBits(gap), nullptr, 0, 0, 0, 0});
  if (!e) return false;
  if (read) QueueOn(e, read);
  return true;
}

// Fills the reader's status block, sets its event and frees the request.
void Complete(UDF_QUEUED_READ* read, NTSTATUS status) {
  read->Status->Status = status;
  read->Status->Information = NT_SUCCESS(status) ? ULONG_PTR(read->Count) * 2048 : 0;
  PKEVENT event = read->Event;
  ExFreePoolWithTag(read, kReadTag);
  KeSetEvent(event, 0, FALSE);
}

bool Owns(PFAST_MUTEX m) { return m && m->Owner == KeGetCurrentThread(); }

}  // namespace

DIRTY_PACKET* UdfFirstDirtyEntry(PACKET_CACHE_MAP* map) {
  return UdfFindDirtyEntry(map, [](const DIRTY_PACKET&) { return true; });
}

DIRTY_PACKET* UdfLastDirtyEntry(PACKET_CACHE_MAP* map) {
  return UdfWalkDirtyEntries(map, [](DIRTY_PACKET* e, DIRTY_PACKET** out) {
    *out = e;
    return false;
  });
}

DIRTY_PACKET* UdfNextDirtyEntry(PACKET_CACHE_MAP* map, ULONG recording) {
  DIRTY_PACKET* next =
      UdfFindDirtyEntry(map, [recording](const DIRTY_PACKET& e) { return e.RecordingAddress > recording; });
  return next ? next : UdfFirstDirtyEntry(map);
}

DIRTY_PACKET* UdfEnterDirtyEntry(PACKET_CACHE_MAP* map, const DIRTY_PACKET& entry) {
  BOOLEAN added = FALSE;
  DIRTY_PACKET copy = entry;
  copy.MadeBeforeFlush = map->FlushesBegun;
  auto* e = static_cast<DIRTY_PACKET*>(RtlInsertElementGenericTable(&map->DirtyPackets, &copy, sizeof copy, &added));
  if (e && !added) {
    // A block stays late only while every staging since its last write was
    // in place: one staged fresh is named by nothing on the disc yet.
    const ULONG fresh = entry.Mask & ~entry.LateMask;
    e->LateMask = (e->LateMask & ~fresh) | (entry.LateMask & (e->LateMask | ~e->Mask));
    e->OrderingMask &= ~entry.Mask;
    e->OrderedMask &= ~entry.Mask;
    e->Flags |= entry.Flags;
    e->Mask |= entry.Mask;
  }
  return e;
}

ULONG UdfReserveGap(PIRP_CONTEXT context, PVCB vcb, PULONG physical) {
  *physical = MAXULONG;
  PPACKET_CACHE c = vcb->PacketCache;
  PPARTITION_TABLE table = vcb->PartitionTable;
  if (!c->Space.FindFree || !table || !table->EntryCount) return 0;
  const ULONG partitionStart = table->Entries[0].Start;
  ULONG next = c->Space.FindFree(context, vcb, 1);
  if (next == MAXULONG) return 0;
  ULONG gap = vcb->GapRoutine ? vcb->GapRoutine(vcb, next + partitionStart) : 0;
  ULONG start = gap ? c->Space.FindFree(context, vcb, gap) : MAXULONG;
  if (start == MAXULONG) {
    // No gap (or no room for it): the point is the next free block, not
    // allocated.
    *physical = next + partitionStart;
    return 0;
  }
  c->Space.MarkAllocated(context, vcb, start, gap);
  *physical = start + partitionStart;
  return gap;
}

void UdfServeQueuedReads(PVCB vcb, UDF_QUEUED_READ* reads) {
  while (reads) {
    UDF_QUEUED_READ* read = reads;
    reads = read->Next;
    Complete(read, UdfScsiRead10(vcb->DriveContext, read->Block, read->Buffer, read->Count, TRUE));
  }
}

BOOLEAN UdfReadThroughCache(PIRP_CONTEXT context, PVOID buffer, ULONG block, ULONG count, PKEVENT event, PULONG packet,
                            PIO_STATUS_BLOCK status) {
  PVCB vcb = context->Vcb;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  *packet = MAXULONG;
  auto* read = static_cast<UDF_QUEUED_READ*>(ExAllocatePoolWithTag(PagedPool, sizeof(UDF_QUEUED_READ), kReadTag));
  if (!read) {
    status->Status = STATUS_INSUFFICIENT_RESOURCES;
    status->Information = 0;
    KeSetEvent(event, 0, FALSE);
    return FALSE;
  }
  *read = UDF_QUEUED_READ{buffer, block, count, event, status, nullptr};
  auto finish = [&](NTSTATUS s) { Complete(read, s); };
  auto queueOnFirst = [&]() {
    DIRTY_PACKET* e = FirstReadEntry(map);
    if (!e) return false;
    QueueOn(e, read);
    *packet = e->Block;
    return true;
  };
  auto readNow = [&]() {
    if ((vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) && vcb->DriveCacheDirty) return STATUS_INVALID_DEVICE_REQUEST;
    return UdfScsiRead10(vcb->DriveContext, block, buffer, count, TRUE);
  };

  ExAcquireFastMutex(map->PacketTableMutex);
  bool queued = queueOnFirst();
  ExReleaseFastMutex(map->PacketTableMutex);
  if (queued) return TRUE;
  NTSTATUS s = readNow();
  if (s != STATUS_INVALID_DEVICE_REQUEST) {
    finish(s);
    return FALSE;
  }

  // The point is made under the allocation mutex and the table looked at
  // again under both: two readers never make two points, and the flusher,
  // which looks at the table under both before it ends, finds this one.
  UdfAcquireAllocationMutex(context, vcb);
  ExAcquireFastMutex(map->PacketTableMutex);
  queued = queueOnFirst();
  if (!queued && (s = readNow()) == STATUS_INVALID_DEVICE_REQUEST) {
    queued = EnterPaddingPoint(context, vcb, read);
    if (queued) *packet = FirstReadEntry(map)->Block;
    else s = STATUS_INSUFFICIENT_RESOURCES;
  }
  ExReleaseFastMutex(map->PacketTableMutex);
  UdfReleaseAllocationMutex(context, vcb);
  if (!queued) finish(s);
  return queued;
}

void UdfQueueGapPadding(PIRP_CONTEXT context) {
  PVCB vcb = context->Vcb;
  if (!vcb->PacketCache || (vcb->VcbState & VCB_STATE_READ_ONLY)) return;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  UdfAcquireAllocationMutex(context, vcb);
  ExAcquireFastMutex(map->PacketTableMutex);
  DIRTY_PACKET* last = UdfLastDirtyEntry(map);
  if (last && !(last->Flags & UDF_DIRTY_PADDING)) EnterPaddingPoint(context, vcb, nullptr);
  ExReleaseFastMutex(map->PacketTableMutex);
  UdfReleaseAllocationMutex(context, vcb);
}

NTSTATUS UdfReadBehindFlusher(PIRP_CONTEXT context, PVCB vcb, ULONG block, PVOID buffer, ULONG count) {
  PPACKET_CACHE c = vcb->PacketCache;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  // A read the flusher could not serve without this thread (the flusher
  // itself, or a thread holding a lock the flusher takes) synchronises the
  // drive cache itself.
  KMUTEX* allocation = vcb->AllocationMutex;
  if (!c || KeGetCurrentThread() == c->FlusherThread || Owns(map->PacketTableMutex) || Owns(map->StagingMutex) ||
      (allocation && allocation->OwnerThread == KeGetCurrentThread()) || vcb->VcbMutexOwner == KeGetCurrentThread())
    return UdfSyncAndRead(drive, block, buffer, count, FALSE);

  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  ULONG packet = MAXULONG;
  // Queued, the read is served into this frame: it is waited for whatever
  // the entry's block (a point with none is queued all the same).
  if (UdfReadThroughCache(context, buffer, block, count, &event, &packet, &status)) {
    // Queued: nothing new is staged before the read is served when a dirty
    // packet comes before the entry it waits on. Not where the flusher waits
    // at the entry for blocks a writer allocated below it: that writer
    // stages them under the staging mutex, and held here it would keep them
    // from the flusher until its wait ran out; the flusher would then write
    // zeros there and the drive refuse the writer's blocks after them (the
    // volume read-only, every change since lost). Nothing else comes before
    // such an entry: what is allocated after it lies after its gap.
    bool hold = false;
    if ((vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) && !UdfWaitsBelowPoint(vcb, packet)) {
      ExAcquireFastMutex(map->PacketTableMutex);
      DIRTY_PACKET* first = UdfFirstDirtyEntry(map);
      hold = first && (first->Flags & UDF_DIRTY_STAGED) && first->Block != packet;
      ExReleaseFastMutex(map->PacketTableMutex);
    } else {
      // No flusher runs to serve it: one runs now (on this thread, unless
      // another has started meanwhile).
      UdfFlushNow(context, vcb);
    }
    if (hold) ExAcquireFastMutex(map->StagingMutex);
    // Should the flusher end without reaching the entry (its last
    // synchronisation failed), a flush on this thread serves the read.
    LARGE_INTEGER pause;
    pause.QuadPart = -LONGLONG(UDF_HALF_SECOND_100NS);
    while (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &pause) == STATUS_TIMEOUT) {
      if (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) continue;
      if (hold) ExReleaseFastMutex(map->StagingMutex);
      hold = false;
      UdfFlushNow(context, vcb);
    }
    if (hold) ExReleaseFastMutex(map->StagingMutex);
  }
  return status.Status;
}
