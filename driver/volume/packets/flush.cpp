// The flush: every dirty packet is taken out of the table in recording
// order, copied into the assembly buffer and made clean under the
// packet-table mutex, then written whole; the drive cache is synchronised
// at padding points and at the end, and the medium is unlocked when nothing
// is left to write.
#include "udf_packets.h"

namespace {

// The next entry in recording order after `last` (from the start when none
// follows), taken out of the table. Under the packet-table mutex.
bool TakeNextEntry(PACKET_CACHE_MAP* map, ULONG last, bool any, DIRTY_PACKET* out) {
  DIRTY_PACKET* chosen = nullptr;
  DIRTY_PACKET* first = nullptr;
  PVOID key = nullptr;
  for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)); e;
       e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key))) {
    if (!first) first = e;
    if (any && e->RecordingAddress > last) {
      chosen = e;
      break;
    }
  }
  if (!chosen) chosen = first;
  if (!chosen) return false;
  *out = *chosen;
  RtlDeleteElementGenericTable(&map->DirtyPackets, out);
  return true;
}

void EndOfFlush(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->DeferredCloseCount != 0) return;
  // A dirty allocation state is written by its own timer, whose flush ends here again.
  if (UdfArmAllocationTimerAfterFlush(context, vcb)) return;
  if (UdfDirtyPacketCount(vcb) != 0) return;
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (drive && drive->MediumLocked) UdfLockMedium(drive, FALSE);
  if (vcb->ShutdownWaitEvent) KeSetEvent(vcb->ShutdownWaitEvent, 0, FALSE);
}

}  // namespace

// A packet goes out through the volume's address space: a spared packet to
// its spare, fixed-packet translation on the way to the device.
NTSTATUS UdfWritePacketRun(PIRP_CONTEXT context, PVCB vcb, ULONG block, PVOID buffer, ULONG count) {
  if (!vcb->DriveContext) return STATUS_INVALID_DEVICE_REQUEST;
  return UdfWritePhysicalBlocks(context, vcb, block, count, buffer);
}

NTSTATUS UdfFlushPackets(PIRP_CONTEXT context, PVCB vcb) {
  PPACKET_CACHE c = vcb->PacketCache;
  if (!c) return STATUS_SUCCESS;
  UCHAR* buffer = UdfGetPacketCacheBuffer(c);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* assembly = buffer + size_t(c->Capacity) * 2048;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  c->FlusherThread = KeGetCurrentThread();
  c->FlusherPriority = KeQueryPriorityThread(c->FlusherThread);
  NtFinally noFlusher([&](bool) { c->FlusherThread = nullptr; });

  NTSTATUS failure = STATUS_SUCCESS;
  bool wrote = false, any = false;
  ULONG last = 0;
  for (DIRTY_PACKET entry;;) {
    ULONG count = 0;
    ExAcquireFastMutex(map->PacketTableMutex);
    bool taken = TakeNextEntry(map, last, any, &entry);
    if (taken && (entry.Flags & UDF_DIRTY_STAGED)) {
      // Copied and made clean while no writer can stage into the packet: a
      // writer that comes later makes it dirty again, with a new entry.
      UCHAR* slot = nullptr;
      count = UdfGetCachedPacket(context, c, entry.Block, packetSize, &slot);
      if (count) {
        std::memcpy(assembly, slot, size_t(count) * 2048);
        UdfMarkPacketClean(context, c, entry.Block, count);
      }
    }
    ExReleaseFastMutex(map->PacketTableMutex);
    if (!taken) break;
    any = true;
    last = entry.RecordingAddress;
    if (count) {
      // Once a write has failed, or on a read-only volume, the rest of the
      // flush is dropped; the loss is reported once, at the end.
      if (NT_SUCCESS(failure) && !(vcb->VcbState & VCB_STATE_READ_ONLY)) {
        NTSTATUS status = UdfWritePacketRun(context, vcb, entry.Block, assembly, count);
        if (NT_SUCCESS(status)) {
          wrote = true;
          c->Space.PacketWritten(vcb, entry.Block, count);
        } else {
          failure = status;
          UdfAcquireVcbMutex(context, vcb);
          vcb->VcbState |= VCB_STATE_READ_ONLY;
          UdfReleaseVcbMutex(context, vcb);
        }
      } else if (NT_SUCCESS(failure)) {
        failure = STATUS_MEDIA_WRITE_PROTECTED;
      }
    }
    if ((entry.Flags & UDF_DIRTY_PADDING) && wrote && drive) UdfSynchronizeCache(drive);
  }
  if (wrote && drive) UdfSynchronizeCache(drive);
  EndOfFlush(context, vcb);
  if (!NT_SUCCESS(failure)) {
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
    return failure;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfFlushNow(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);
  bool running = (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) != 0;
  vcb->VcbState |= VCB_STATE_FLUSHER_RUNNING;
  UdfReleaseVcbMutex(context, vcb);
  if (running) return STATUS_SUCCESS;
  NtFinally notRunning([&](bool) {
    UdfAcquireVcbMutex(context, vcb);
    vcb->VcbState &= ~ULONG(VCB_STATE_FLUSHER_RUNNING);
    UdfReleaseVcbMutex(context, vcb);
  });
  return UdfFlushPackets(context, vcb);
}
