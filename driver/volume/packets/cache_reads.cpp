// Reads served through the cache: blocks staged and not yet written, packets
// being written, and packets written and still kept, are copied from their
// slots, so a reader sees the data as written even before it reaches the
// disc.
#include "udf_packets.h"

namespace {

ULONG LookupSlot(PLARGE_MCB mcb, ULONG block) {
  LONGLONG lbn = -1;
  if (!FsRtlLookupLargeMcbEntry(mcb, block, &lbn, nullptr, nullptr, nullptr, nullptr) || lbn == -1) return MAXULONG;
  return static_cast<ULONG>(lbn);
}

}  // namespace

ULONG UdfMergeCachedBlocks(PIRP_CONTEXT, PVCB vcb, ULONGLONG offset, PVOID buffer, ULONG length, PULONG blockMask) {
  *blockMask = 0;
  PPACKET_CACHE c = vcb->PacketCache;
  if (!c || length == 0) return 0;
  const ULONG shift = vcb->SectorShift ? vcb->SectorShift : 11;
  const ULONG blockBytes = 1u << shift;
  auto* out = static_cast<UCHAR*>(buffer);
  ULONG copied = 0;
  ExAcquireFastMutex(c->CacheMutex);
  if (c->Buffer) {
    ULONGLONG position = offset;
    for (ULONG index = 0, done = 0; done < length; ++index) {
      ULONGLONG block = position >> shift;
      ULONG within = static_cast<ULONG>(position & (blockBytes - 1));
      ULONG bytes = blockBytes - within < length - done ? blockBytes - within : length - done;
      ULONG slot = block > MAXULONG ? MAXULONG : LookupSlot(&c->DirtySlots, static_cast<ULONG>(block));
      // A packet the flush took and has not yet written is not on the disc.
      if (slot == MAXULONG && block <= MAXULONG) slot = LookupSlot(&c->WritingSlots, static_cast<ULONG>(block));
      if (slot == MAXULONG && block <= MAXULONG) slot = LookupSlot(&c->CleanSlots, static_cast<ULONG>(block));
      if (slot != MAXULONG) {
        std::memcpy(out + done, c->Buffer + size_t(slot) * blockBytes + within, bytes);
        copied += bytes;
        if (index < 32) *blockMask |= 1u << index;
      }
      done += bytes;
      position += bytes;
    }
  }
  ExReleaseFastMutex(c->CacheMutex);
  return copied;
}
