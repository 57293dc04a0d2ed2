// The packet-cache block map: metadata stream blocks to disc blocks and
// back. Stream offsets are handed out a page at a time, on first use.
#include <algorithm>

#include "udf_media.h"

namespace {

constexpr ULONG kMutexTag = TAG("UdfR");
constexpr ULONG kPageBytes = 4096;

ULONG PageBlocks(const PACKET_CACHE_MAP* map) { return map->BlockSize < kPageBytes ? kPageBytes / map->BlockSize : 1; }
ULONG RoundDown(ULONG n, ULONG m) { return n / m * m; }
ULONG RoundUp(ULONG n, ULONG m) { return (n + m - 1) / m * m; }

void Lock(PACKET_CACHE_MAP* map) { KeWaitForSingleObject(map->MapMutex, Executive, KernelMode, FALSE, nullptr); }
void Unlock(PACKET_CACHE_MAP* map) { KeReleaseMutex(map->MapMutex, FALSE); }

ULONG Lookup(PLARGE_MCB mcb, ULONG block, PULONG count) {
  LONGLONG lbn = -1, run = 0;
  if (!FsRtlLookupLargeMcbEntry(mcb, block, &lbn, &run, nullptr, nullptr, nullptr) || lbn == -1) return MAXULONG;
  *count = run > MAXULONG ? MAXULONG : static_cast<ULONG>(run);
  return static_cast<ULONG>(lbn);
}

// How many disc blocks from `block` on have no stream block (at most `limit`).
ULONG UnmappedFrom(PACKET_CACHE_MAP* map, ULONG block, ULONG limit) {
  LONGLONG lbn = -1, run = 0;
  if (!FsRtlLookupLargeMcbEntry(&map->DiscToStream, block, &lbn, &run, nullptr, nullptr, nullptr)) return limit;
  if (lbn != -1) return 0;
  return run < limit ? static_cast<ULONG>(run) : limit;
}

// A page whose run was cut short keeps its tail unmapped: `holes` lets the
// removal of such a page pass over it.
void RemoveLocked(PACKET_CACHE_MAP* map, ULONG streamBlock, ULONG count, bool holes = false) {
  for (ULONG i = 0; i < count; ++i) {
    ULONG run = 0;
    ULONG disc = Lookup(&map->StreamToDisc, streamBlock + i, &run);
    if (disc == MAXULONG && holes) continue;
    if (disc == MAXULONG) UdfBugCheck(UDF_BUG_CHECK_HERE(UDF_MODULE_CACHE_MAP), streamBlock + i, 0, 0);
    FsRtlRemoveLargeMcbEntry(&map->StreamToDisc, streamBlock + i, 1);
    FsRtlRemoveLargeMcbEntry(&map->DiscToStream, disc, 1);
  }
}

}  // namespace

NTSTATUS UdfCreateCacheMap(PACKET_CACHE_MAP* map, POOL_TYPE poolType, ULONG highestBlock, ULONG blockSize) {
  std::memset(static_cast<void*>(map), 0, sizeof *map);
  map->MapMutex = static_cast<PKMUTEX>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX), kMutexTag));
  if (!map->MapMutex) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeMutex(map->MapMutex, 0);
  ExSetLockClass(map->MapMutex, &UdfCacheMapMutexClass);
  FsRtlInitializeLargeMcb(&map->StreamToDisc, poolType);
  FsRtlInitializeLargeMcb(&map->DiscToStream, poolType);
  map->HighestBlock = highestBlock;
  map->BlockSize = blockSize;
  map->Initialized = TRUE;
  return STATUS_SUCCESS;
}

void UdfFreeCacheMap(PACKET_CACHE_MAP* map) {
  if (!map->Initialized) return;
  FsRtlUninitializeLargeMcb(&map->StreamToDisc);
  FsRtlUninitializeLargeMcb(&map->DiscToStream);
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&map->MapMutex));
  map->Initialized = FALSE;
}

void UdfResetCacheMap(PACKET_CACHE_MAP* map) {
  Lock(map);
  FsRtlResetLargeMcb(&map->StreamToDisc, TRUE);
  FsRtlResetLargeMcb(&map->DiscToStream, TRUE);
  map->StreamEnd = 0;
  Unlock(map);
}

BOOLEAN UdfLookupStreamBlock(PACKET_CACHE_MAP* map, ULONG streamBlock, PULONG discBlock, PULONG count) {
  Lock(map);
  ULONG run = 0;
  ULONG disc = Lookup(&map->StreamToDisc, streamBlock, &run);
  Unlock(map);
  if (disc == MAXULONG || disc > map->HighestBlock) return FALSE;
  // The run ends at the highest block the map serves.
  if (ULONGLONG(disc) + run - 1 > map->HighestBlock) run = map->HighestBlock - disc + 1;
  *discBlock = disc;
  *count = run;
  return TRUE;
}

BOOLEAN UdfLookupCacheMap(PACKET_CACHE_MAP* map, ULONG discBlock, PULONG streamBlock, PULONG count) {
  if (discBlock > map->HighestBlock) return FALSE;
  Lock(map);
  ULONG run = 0;
  ULONG stream = Lookup(&map->DiscToStream, discBlock, &run);
  Unlock(map);
  if (stream == MAXULONG) return FALSE;
  *streamBlock = stream;
  *count = run;
  return TRUE;
}

BOOLEAN UdfExtendCacheMap(PIRP_CONTEXT, PACKET_CACHE_MAP* map, ULONG discBlock, ULONG count, BOOLEAN exactEnd,
                          PULONG streamBlock, PULONG streamCount) {
  ULONG page = PageBlocks(map);
  Lock(map);
  NtFinally unlock([&](bool) { Unlock(map); });
  ULONG run = 0;
  ULONG mapped = Lookup(&map->DiscToStream, discBlock, &run);
  if (mapped != MAXULONG && run >= count) return FALSE;
  if (mapped != MAXULONG && count <= page) RemoveLocked(map, RoundDown(mapped, page), page, true);

  LONGLONG lastStream = -1, lastDisc = -1;
  ULONG streamStart = map->StreamEnd, discStart = RoundDown(discBlock, page);
  if (FsRtlLookupLastLargeMcbEntry(&map->StreamToDisc, &lastStream, &lastDisc) && lastDisc + 1 == discBlock &&
      lastStream + 1 == map->StreamEnd) {
    // The last run ends right before the block, on a page boundary: go on
    // from there.
    discStart = discBlock;
  }
  // A disc block gets one stream block only: the rounding stays off blocks
  // placed before (the page's head, or a run further on).
  if (discStart < discBlock && UnmappedFrom(map, discStart, discBlock - discStart) < discBlock - discStart)
    discStart = discBlock;
  ULONG end = discBlock + count;
  ULONG length = RoundUp(end - discStart, page);
  if (exactEnd && discStart + length > end) length = end - discStart;
  length = discBlock - discStart + UnmappedFrom(map, discBlock, length - (discBlock - discStart));
  if (length == discBlock - discStart) return FALSE;
  FsRtlAddLargeMcbEntry(&map->StreamToDisc, streamStart, discStart, length);
  FsRtlAddLargeMcbEntry(&map->DiscToStream, discStart, streamStart, length);
  map->StreamEnd = RoundUp(streamStart + length, page);
  *streamBlock = streamStart + (discBlock - discStart);
  *streamCount = length - (discBlock - discStart);
  return TRUE;
}

ULONG UdfContinueCacheMap(PACKET_CACHE_MAP* map, ULONG discBlock, ULONG count) {
  if (discBlock > map->HighestBlock) return 0;
  count = std::min(count, map->HighestBlock - discBlock + 1);
  Lock(map);
  NtFinally unlock([&](bool) { Unlock(map); });
  LONGLONG lastStream = -1, lastDisc = -1;
  if (!FsRtlLookupLastLargeMcbEntry(&map->StreamToDisc, &lastStream, &lastDisc) || lastDisc + 1 != discBlock) return 0;
  if (lastStream + 1 != map->StreamEnd) return 0;  // the last page's tail stays a hole
  const ULONG placed = UnmappedFrom(map, discBlock, count);
  if (!placed) return 0;
  FsRtlAddLargeMcbEntry(&map->StreamToDisc, lastStream + 1, discBlock, placed);
  FsRtlAddLargeMcbEntry(&map->DiscToStream, discBlock, lastStream + 1, placed);
  map->StreamEnd = RoundUp(static_cast<ULONG>(lastStream + 1) + placed, PageBlocks(map));
  return placed;
}

// The stream's sizes reach stream block `end`; they never shrink. The cache
// is told under the record's mutex, so that two growths cannot reach it in
// the wrong order (a smaller size last would cut cached pages off). The
// record's sizes grow first (its paging reads end there), the cache's next;
// the quick check without the mutex trusts only what the cache was told
// (`StreamSized`): a record's size alone, seen while another thread grows
// the stream, let a caller map past the cache's end, which raises (a File
// Entry's write-back failed with STATUS_INVALID_PARAMETER, a create's read
// with EIO).
void UdfGrowMetadataStream(PIRP_CONTEXT context, PVCB vcb, ULONG end) {
  PFCB stream = vcb->MetadataStreamFcb;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  if (!stream) return;
  if (end <= ULONG(map->StreamSized)) return;
  UdfAcquireFcbMutex(context, stream);
  NtFinally release([&](bool) { UdfReleaseFcbMutex(context, stream); });
  if (end <= ULONG(map->StreamSized)) return;
  const LONGLONG bytes = std::max(LONGLONG(end) << vcb->SectorShift, stream->Header.FileSize.QuadPart);
  stream->Header.AllocationSize.QuadPart = stream->Header.FileSize.QuadPart =
      stream->Header.ValidDataLength.QuadPart = bytes;
  PFILE_OBJECT fo = UdfIndexFcb(stream)->StreamFileObject;
  CC_FILE_SIZES sizes{stream->Header.AllocationSize, stream->Header.FileSize, stream->Header.ValidDataLength};
  if (fo && fo->PrivateCacheMap) CcSetFileSizes(fo, &sizes);
  InterlockedExchange(&map->StreamSized, LONG(end));
}

NTSTATUS UdfUpdateCachedBlock(PIRP_CONTEXT context, PACKET_CACHE_MAP* map, ULONG discBlock, const void* image) {
  PVCB vcb = context->Vcb;
  PFCB stream = vcb->MetadataStreamFcb;
  PFILE_OBJECT fo = stream ? UdfIndexFcb(stream)->StreamFileObject : nullptr;
  if (!fo) return STATUS_INVALID_DEVICE_STATE;
  ULONG streamBlock = 0, count = 0;
  // The block gets stream room with its page where it has none.
  if (!UdfLookupCacheMap(map, discBlock, &streamBlock, &count) &&
      !UdfExtendCacheMap(context, map, discBlock, 1, FALSE, &streamBlock, &count) &&
      !UdfLookupCacheMap(map, discBlock, &streamBlock, &count))
    return STATUS_FILE_CORRUPT_ERROR;
  // The stream grows over it, also when another thread placed it: that one
  // grows the stream only after it placed the block, and mapped past the
  // stream's end the cache raises (a File Entry's write-back failed with
  // STATUS_INVALID_PARAMETER, the volume read-only).
  UdfGrowMetadataStream(context, vcb, streamBlock + count);
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(streamBlock) * map->BlockSize;
  PVOID bcb = nullptr;
  PVOID data = nullptr;
  if (!CcMapData(fo, &at, map->BlockSize, MAP_WAIT, &bcb, &data)) return STATUS_CANT_WAIT;
  std::memcpy(data, image, map->BlockSize);
  CcUnpinData(bcb);
  return STATUS_SUCCESS;
}

void UdfRemoveCacheMapRange(PACKET_CACHE_MAP* map, ULONG streamBlock, ULONG count) {
  Lock(map);
  RemoveLocked(map, streamBlock, count);
  Unlock(map);
}
