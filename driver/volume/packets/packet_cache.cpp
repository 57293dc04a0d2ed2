// The packet write cache's record: made at mount for a volume that can be
// written, its slot buffer on first use, freed with the volume. The cache
// also makes the dirty-packet table and its two mutexes in the volume's
// packet-cache map, and frees them.
#include "packets_internal.h"

namespace {

// Every pool block this file takes carries one of these tags, so a leak or a pool failure can be
// traced to the cache record, slot bitmap, ages table, dirty table or mutexes.
constexpr ULONG kCacheTag = TAG("UdfQ");
constexpr ULONG kBitmapTag = TAG("UdfP");
constexpr ULONG kAgesTag = TAG("UdfA");
constexpr ULONG kDirtyTag = TAG("UdfI");
constexpr ULONG kMutexTag = TAG("UdfR");

struct CleanAge {
  ULONG Sequence;
  ULONG PacketBlock;
  ULONG Count;
};

// Orders the ages table by Sequence alone, so two entries with the same Sequence count as one key.
RTL_GENERIC_COMPARE_RESULTS CompareAges(PRTL_GENERIC_TABLE, PVOID a, PVOID b) {
  ULONG x = static_cast<CleanAge*>(a)->Sequence, y = static_cast<CleanAge*>(b)->Sequence;
  return x < y ? GenericLessThan : x > y ? GenericGreaterThan : GenericEqual;
}

// Orders the dirty-packet table by RecordingAddress, which is the order that enumeration in
// UdfDirtyGroupCount walks.
RTL_GENERIC_COMPARE_RESULTS CompareDirty(PRTL_GENERIC_TABLE, PVOID a, PVOID b) {
  ULONG x = static_cast<DIRTY_PACKET*>(a)->RecordingAddress, y = static_cast<DIRTY_PACKET*>(b)->RecordingAddress;
  return x < y ? GenericLessThan : x > y ? GenericGreaterThan : GenericEqual;
}

PVOID AllocateAge(PRTL_GENERIC_TABLE, ULONG size) { return ExAllocatePoolWithTag(PagedPool, size, kAgesTag); }
// Dirty-packet entries come from nonpaged pool, while age entries come from paged pool.
PVOID AllocateDirty(PRTL_GENERIC_TABLE, ULONG size) { return ExAllocatePoolWithTag(NonPagedPool, size, kDirtyTag); }
void FreeEntry(PRTL_GENERIC_TABLE, PVOID entry) { ExFreePool(entry); }

// Without a space manager: blocks are recorded where they lie, nothing cuts
// a packet and every block may hold data.
ULONG SameBlock(PVCB, ULONG block) { return block; }
ULONG NoLimit(PVCB, ULONG) { return 0; }
ULONG AllRecorded(PVCB, ULONG, ULONG mask) { return mask; }
void NothingPending(PVCB, ULONG, ULONG) {}
// The initialiser's order must follow the fields of UDF_PACKET_SPACE_ROUTINES.
const UDF_PACKET_SPACE_ROUTINES kNoSpaceManager{SameBlock, SameBlock, NoLimit, AllRecorded, NothingPending};

// Returns null if the pool refuses, leaving the caller to check; on success the mutex is
// initialised and given its lock class.
PFAST_MUTEX NewMutex(PCLOCK_CLASS cls) {
  auto* m = static_cast<PFAST_MUTEX>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FAST_MUTEX), kMutexTag));
  if (!m) return nullptr;
  ExInitializeFastMutex(m);
  ExSetLockClass(m, cls);
  return m;
}

template <typename T>
void EmptyTable(PRTL_GENERIC_TABLE table) {
  // Removes element 0 until the table is empty. The key is copied out of the element first, so the
  // lookup inside the delete does not read the node that FreeEntry frees.
  while (PVOID e = RtlGetElementGenericTable(table, 0)) {
    T key = *static_cast<T*>(e);
    RtlDeleteElementGenericTable(table, &key);
  }
}

}  // namespace

NTSTATUS UdfCreatePacketCache(PVCB vcb, PPACKET_CACHE* out) {
  *out = nullptr;
  auto* cache = static_cast<PPACKET_CACHE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PacketCache), kCacheTag));
  if (!cache) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing leaves Buffer and every pointer null, so a failed create can free them all at once and
  // the buffer is made only on first use.
  std::memset(static_cast<void*>(cache), 0, sizeof *cache);
  cache->NodeTypeCode = UDF_NTC_PACKET_CACHE;
  cache->NodeByteSize = sizeof(PacketCache);
  cache->Capacity = UDF_PACKET_CACHE_BLOCKS;
  cache->Space = kNoSpaceManager;
  KeInitializeEvent(&cache->FlushProgress, NotificationEvent, FALSE);
  KeInitializeEvent(&cache->FlushHurry, NotificationEvent, FALSE);
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  cache->CacheMutex = NewMutex(&UdfPacketCacheMutexClass);
  // One bit per cache slot, hence UDF_PACKET_CACHE_BLOCKS / 8 bytes; it is zeroed only after every
  // allocation has succeeded.
  cache->SlotBitmap = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, UDF_PACKET_CACHE_BLOCKS / 8, kBitmapTag));
  map->StagingMutex = NewMutex(&UdfStagingMutexClass);
  map->PacketTableMutex = NewMutex(&UdfPacketTableMutexClass);
  // On any failure all four allocations are released together, so the map's mutexes never outlive
  // a cache that was not made.
  if (!cache->CacheMutex || !cache->SlotBitmap || !map->StagingMutex || !map->PacketTableMutex) {
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&cache->CacheMutex));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&cache->SlotBitmap));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&map->StagingMutex));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&map->PacketTableMutex));
    ExFreePool(cache);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(cache->SlotBitmap, 0, UDF_PACKET_CACHE_BLOCKS / 8);
  FsRtlInitializeLargeMcb(&cache->DirtySlots, PagedPool);
  FsRtlInitializeLargeMcb(&cache->WritingSlots, PagedPool);
  FsRtlInitializeLargeMcb(&cache->CleanSlots, PagedPool);
  RtlInitializeGenericTable(&cache->Ages, CompareAges, AllocateAge, FreeEntry, nullptr);
  RtlInitializeGenericTable(&map->DirtyPackets, CompareDirty, AllocateDirty, FreeEntry, nullptr);
  map->FlushesBegun = 0;
  // Sets process-wide hooks that point readers and the flusher at this module's merge and read
  // routines.
  UdfSetCachedBlockMerge(UdfMergeCachedBlocks);
  UdfSetFlusherRead(UdfReadBehindFlusher);
  *out = cache;
  return STATUS_SUCCESS;
}

void UdfFreePacketCache(PVCB vcb, PPACKET_CACHE cache) {
  // With a null cache nothing is freed, not even the map's mutexes.
  if (!cache) return;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  EmptyTable<DIRTY_PACKET>(&map->DirtyPackets);
  EmptyTable<CleanAge>(&cache->Ages);
  FsRtlUninitializeLargeMcb(&cache->DirtySlots);
  FsRtlUninitializeLargeMcb(&cache->WritingSlots);
  FsRtlUninitializeLargeMcb(&cache->CleanSlots);
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&cache->Buffer));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&cache->SlotBitmap));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&cache->CacheMutex));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&map->StagingMutex));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&map->PacketTableMutex));
  ExFreePool(cache);
}

void UdfSetPacketSpaceRoutines(PPACKET_CACHE cache, const UDF_PACKET_SPACE_ROUTINES* routines) {
  // The routines are copied by value, so the caller's struct may be temporary; null restores the
  // defaults with no space manager.
  cache->Space = routines ? *routines : kNoSpaceManager;
}

UCHAR* UdfGetPacketCacheBuffer(PPACKET_CACHE cache) {
  // The first-use allocation happens under CacheMutex so concurrent first callers make only one
  // buffer. A failed allocation leaves Buffer null, and the next call tries again.
  ExAcquireFastMutex(cache->CacheMutex);
  if (!cache->Buffer) {
    // Not zeroed: a packet's slots are zeroed when the packet is made
    // (before its recorded blocks are read in), and a run is assembled only
    // from those slots and the zeros of a hole.
    size_t bytes = size_t(cache->Capacity + 2 * UDF_ASSEMBLY_HALF_BLOCKS) * 2048;
    cache->Buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kCacheTag));
  }
  UCHAR* buffer = cache->Buffer;
  ExReleaseFastMutex(cache->CacheMutex);
  return buffer;
}

UCHAR* UdfGetPacketCacheAssembly(PPACKET_CACHE cache) {
  UCHAR* buffer = UdfGetPacketCacheBuffer(cache);
  // The assembly area begins right after the last slot, at byte Capacity * 2048.
  return buffer ? buffer + size_t(cache->Capacity) * 2048 : nullptr;
}

ULONG UdfCachePacketSize(PVCB vcb) {
  ULONG size = vcb->PacketSize;
  // A size of 0 or MAXULONG counts as a packet of one block; other sizes are capped at
  // UDF_MAX_PACKET_BLOCKS.
  if (size == 0 || size == MAXULONG) return 1;
  return size > UDF_MAX_PACKET_BLOCKS ? UDF_MAX_PACKET_BLOCKS : size;
}

void UdfHurryFlush(PVCB vcb) {
  // A volume without a cache ignores the call, and the notification event stays set until
  // something resets it.
  if (vcb->PacketCache) KeSetEvent(&vcb->PacketCache->FlushHurry, 0, FALSE);
}

ULONG UdfDirtyGroupCount(PVCB vcb, ULONG groupBlocks) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  ULONG groups = 0, last = MAXULONG;
  ExAcquireFastMutex(map->PacketTableMutex);
  PVOID key = nullptr;
  // The table is in recording order, which on such media is block order:
  // the blocks of one group follow one another.
  for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)); e;
       e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key))) {
    // Counts the groups spanned from each entry's first block to its highest set mask bit. For
    // example, with groupBlocks 16, Block 30 and mask bits 0 and 5, first is 1 and end is 35/16 =
    // 2, giving two groups. A following entry at Block 32 starts in group 2, which equals last, so
    // it adds none.
    const ULONG first = e->Block / groupBlocks;
    ULONG end = first;
    for (ULONG i = 0; i < 32; ++i)
      if ((e->Mask >> i) & 1) end = (e->Block + i) / groupBlocks;
    if (first != last) ++groups;
    groups += end - first;
    last = end;
  }
  ExReleaseFastMutex(map->PacketTableMutex);
  return groups;
}

ULONG UdfFlushesBegun(PVCB vcb) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  ExAcquireFastMutex(map->PacketTableMutex);
  const ULONG n = map->FlushesBegun;
  ExReleaseFastMutex(map->PacketTableMutex);
  return n;
}

bool UdfStagedBeforeFlush(PVCB vcb, ULONG flushes) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  ExAcquireFastMutex(map->PacketTableMutex);
  const bool found =
      UdfFindDirtyEntry(map, [&](const DIRTY_PACKET& e) { return LONG(e.MadeBeforeFlush - flushes) <= 0; }) != nullptr;
  ExReleaseFastMutex(map->PacketTableMutex);
  return found;
}

ULONG UdfDirtyPacketCount(PVCB vcb) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  ExAcquireFastMutex(map->PacketTableMutex);
  // The count is read under the table mutex, so it matches one state of the table even while
  // writers insert entries.
  ULONG n = RtlNumberGenericTableElements(&map->DirtyPackets);
  ExReleaseFastMutex(map->PacketTableMutex);
  return n;
}
