// The cache's slots: a packet's slots found or made (a new packet's recorded
// blocks read from the disc first), a packet's slots looked up, dirty
// packets taken by the flush (being written) and made clean once written,
// and the oldest clean packets given back.
#include "udf_packets.h"

namespace {

struct CleanAge {
  ULONG Sequence;
  ULONG PacketBlock;
  ULONG Count;
};

bool SlotUsed(const PacketCache* c, ULONG i) { return (c->SlotBitmap[i / 32] >> (i % 32)) & 1; }
void SetSlots(PacketCache* c, ULONG first, ULONG count, bool used) {
  for (ULONG i = first; i < first + count; ++i) {
    if (used) c->SlotBitmap[i / 32] |= 1u << (i % 32);
    else c->SlotBitmap[i / 32] &= ~(1u << (i % 32));
  }
}

// The first slot of `count` clear contiguous slots, or MAXULONG.
ULONG FindClearSlots(const PacketCache* c, ULONG count) {
  ULONG run = 0;
  for (ULONG i = c->SlotHint; i < c->Capacity; ++i) {
    run = SlotUsed(c, i) ? 0 : run + 1;
    if (run == count) return i + 1 - count;
  }
  return MAXULONG;
}

// The slot of `block` in `mcb` and the blocks that follow it there.
ULONG LookupSlot(PLARGE_MCB mcb, ULONG block, PULONG count) {
  LONGLONG lbn = -1, run = 0;
  if (!FsRtlLookupLargeMcbEntry(mcb, block, &lbn, &run, nullptr, nullptr, nullptr) || lbn == -1) return MAXULONG;
  if (count) *count = static_cast<ULONG>(run);
  return static_cast<ULONG>(lbn);
}

void ForgetAge(PacketCache* c, ULONG packetBlock) {
  PVOID key = nullptr;
  for (auto* age = static_cast<CleanAge*>(RtlEnumerateGenericTableWithoutSplaying(&c->Ages, &key)); age;
       age = static_cast<CleanAge*>(RtlEnumerateGenericTableWithoutSplaying(&c->Ages, &key))) {
    if (age->PacketBlock == packetBlock) {
      CleanAge copy = *age;
      RtlDeleteElementGenericTable(&c->Ages, &copy);
      return;
    }
  }
}

ULONG ReclaimLocked(PacketCache* c, ULONG wanted) {
  ULONG freed = 0;
  while (freed < wanted) {
    PVOID key = nullptr;
    auto* oldest = static_cast<CleanAge*>(RtlEnumerateGenericTableWithoutSplaying(&c->Ages, &key));
    if (!oldest) break;
    CleanAge age = *oldest;
    RtlDeleteElementGenericTable(&c->Ages, &age);
    ULONG slot = LookupSlot(&c->CleanSlots, age.PacketBlock, nullptr);
    if (slot == MAXULONG) continue;
    FsRtlRemoveLargeMcbEntry(&c->CleanSlots, age.PacketBlock, age.Count);
    SetSlots(c, slot, age.Count, false);
    freed += age.Count;
  }
  return freed;
}

// Reads the packet's blocks that hold recorded data and are not about to be
// written, a run of recorded blocks per read; the others stay zero.
NTSTATUS FillFromDisc(PIRP_CONTEXT context, PVCB vcb, PacketCache* c, ULONG packetBlock, ULONG packetSize,
                      ULONG keepMask, UCHAR* slot) {
  ULONG recorded = keepMask;
  PPARTITION_TABLE table = vcb->PartitionTable;
  bool beforePartition = table && table->EntryCount && packetBlock < table->Entries[0].Start;
  if (beforePartition) recorded = packetSize >= 32 ? MAXULONG : (1u << packetSize) - 1;
  // Nothing to keep (a packet written whole, as every packet of media with
  // gaps is): the space manager is not asked, so the fill takes none of its
  // locks.
  else if (keepMask == 0) recorded = 0;
  else recorded = c->Space.FilterUnrecordedBlocks(vcb, packetBlock, keepMask) & keepMask;
  for (ULONG i = 0; i < packetSize;) {
    if (!((recorded >> i) & 1)) {
      ++i;
      continue;
    }
    ULONG end = i;
    while (end < packetSize && ((recorded >> end) & 1)) ++end;
    NTSTATUS status = UdfReadBlocks(context, vcb->DriveContext, packetBlock + i, slot + size_t(i) * 2048, end - i, TRUE);
    if (!NT_SUCCESS(status)) return status;
    i = end;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfGetPacketSlot(PIRP_CONTEXT context, PPACKET_CACHE c, ULONG packetBlock, ULONG packetSize, ULONG keepMask,
                          UCHAR** slotAddress) {
  PVCB vcb = context->Vcb;
  UCHAR* buffer = UdfGetPacketCacheBuffer(c);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  ExAcquireFastMutex(c->CacheMutex);
  ULONG slot = LookupSlot(&c->DirtySlots, packetBlock, nullptr);
  // A packet being written is dirty again: the flush writes the copy it
  // took, and this writer's blocks go out with the packet's next write.
  if (slot == MAXULONG && (slot = LookupSlot(&c->WritingSlots, packetBlock, nullptr)) != MAXULONG) {
    FsRtlRemoveLargeMcbEntry(&c->WritingSlots, packetBlock, packetSize);
    FsRtlAddLargeMcbEntry(&c->DirtySlots, packetBlock, slot, packetSize);
  }
  if (slot == MAXULONG && (slot = LookupSlot(&c->CleanSlots, packetBlock, nullptr)) != MAXULONG) {
    FsRtlRemoveLargeMcbEntry(&c->CleanSlots, packetBlock, packetSize);
    ForgetAge(c, packetBlock);
    FsRtlAddLargeMcbEntry(&c->DirtySlots, packetBlock, slot, packetSize);
  }
  if (slot != MAXULONG) {
    ExReleaseFastMutex(c->CacheMutex);
    *slotAddress = buffer + size_t(slot) * 2048;
    return STATUS_SUCCESS;
  }
  slot = FindClearSlots(c, packetSize);
  if (slot == MAXULONG) {
    ReclaimLocked(c, 4 * packetSize);
    slot = FindClearSlots(c, packetSize);
  }
  if (slot == MAXULONG) {
    ExReleaseFastMutex(c->CacheMutex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  SetSlots(c, slot, packetSize, true);
  ExReleaseFastMutex(c->CacheMutex);

  // The slots are ours (their bits are set) but no reader finds them yet:
  // the packet is mapped only once its recorded blocks are in, so a read of
  // the packet meanwhile goes to the disc rather than to zeros.
  UCHAR* address = buffer + size_t(slot) * 2048;
  std::memset(address, 0, size_t(packetSize) * 2048);
  NTSTATUS status = FillFromDisc(context, vcb, c, packetBlock, packetSize, keepMask, address);
  ExAcquireFastMutex(c->CacheMutex);
  if (NT_SUCCESS(status) && !FsRtlAddLargeMcbEntry(&c->DirtySlots, packetBlock, slot, packetSize))
    status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) SetSlots(c, slot, packetSize, false);
  ExReleaseFastMutex(c->CacheMutex);
  if (NT_SUCCESS(status)) *slotAddress = address;
  return status;
}

ULONG UdfGetCachedPacket(PIRP_CONTEXT, PPACKET_CACHE c, ULONG packetBlock, ULONG count, UCHAR** slotAddress) {
  ExAcquireFastMutex(c->CacheMutex);
  ULONG run = 0;
  ULONG slot = c->Buffer ? LookupSlot(&c->DirtySlots, packetBlock, &run) : MAXULONG;
  ExReleaseFastMutex(c->CacheMutex);
  if (slot == MAXULONG) return 0;
  *slotAddress = c->Buffer + size_t(slot) * 2048;
  return run < count ? run : count;
}

void UdfMarkPacketWriting(PIRP_CONTEXT, PPACKET_CACHE c, ULONG packetBlock, ULONG count) {
  ExAcquireFastMutex(c->CacheMutex);
  ULONG slot = LookupSlot(&c->DirtySlots, packetBlock, nullptr);
  if (slot != MAXULONG) {
    FsRtlRemoveLargeMcbEntry(&c->DirtySlots, packetBlock, count);
    // Without pool for the entry the packet stays with the dirty packets:
    // readers still find it and its slots are never given back.
    if (!FsRtlAddLargeMcbEntry(&c->WritingSlots, packetBlock, slot, count))
      FsRtlAddLargeMcbEntry(&c->DirtySlots, packetBlock, slot, count);
  }
  ExReleaseFastMutex(c->CacheMutex);
}

void UdfMarkPacketClean(PIRP_CONTEXT, PPACKET_CACHE c, ULONG packetBlock, ULONG count) {
  ExAcquireFastMutex(c->CacheMutex);
  ULONG slot = LookupSlot(&c->WritingSlots, packetBlock, nullptr);
  if (slot != MAXULONG) {
    FsRtlRemoveLargeMcbEntry(&c->WritingSlots, packetBlock, count);
    if (FsRtlAddLargeMcbEntry(&c->CleanSlots, packetBlock, slot, count)) {
      CleanAge age{c->NextSequence++, packetBlock, count};
      if (!RtlInsertElementGenericTable(&c->Ages, &age, sizeof age, nullptr)) {
        FsRtlRemoveLargeMcbEntry(&c->CleanSlots, packetBlock, count);
        SetSlots(c, slot, count, false);
      }
    } else {
      SetSlots(c, slot, count, false);
    }
  }
  ExReleaseFastMutex(c->CacheMutex);
}

ULONG UdfReclaimCleanPackets(PIRP_CONTEXT, PPACKET_CACHE c, ULONG wanted) {
  ExAcquireFastMutex(c->CacheMutex);
  ULONG freed = ReclaimLocked(c, wanted);
  ExReleaseFastMutex(c->CacheMutex);
  return freed;
}
