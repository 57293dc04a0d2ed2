// The sector cache (see sector_cache.h).
#include "sector_cache.h"

#include <cstring>

namespace telvorax {
namespace {

// Handles b at either end of the MRU list by moving Mru or Lru, then clears b's own links.
void Unlink(SectorCache* c, CacheBlock* b) {
  if (b->Prev != nullptr) b->Prev->Next = b->Next;
  else c->Mru = b->Next;
  if (b->Next != nullptr) b->Next->Prev = b->Prev;
  else c->Lru = b->Prev;
  b->Prev = b->Next = nullptr;
}

// A block already at the Mru end stays where it is.
void MoveToMru(SectorCache* c, CacheBlock* b) {
  if (c->Mru == b) return;
  Unlink(c, b);
  b->Next = c->Mru;
  if (c->Mru != nullptr) c->Mru->Prev = b;
  c->Mru = b;
  if (c->Lru == nullptr) c->Lru = b;
}

// Rounds up: 5000 bytes with 4096-byte pages takes 2 pages.
uint32_t PagesFor(uint32_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

// Reads the wanted sectors of a block, one packet's piece at a time so that
// each piece goes through the sparing remap on its own.
void ReadIntoBlock(UdfVolume* volume, CacheBlock* b, uint32_t firstIndex, uint32_t count, int* error) {
  // With no sparing packet length, pieces are bounded only by the block.
  uint32_t packet = volume->SparingPacket != 0 ? volume->SparingPacket : kCacheBlockSectors;
  uint32_t i = firstIndex, end = firstIndex + count;
  while (i < end) {
    uint32_t sector = b->FirstSector + i;
    uint32_t n = end - i;
    if (sector >= volume->PartitionStart) {
      // Example: packet 32, PartitionStart 100, sector 130: 30 % 32 = 30, so 2 sectors remain to
      // the packet end and the piece is cut to 2. Sectors before the partition are not cut.
      uint32_t toPacketEnd = packet - (sector - volume->PartitionStart) % packet;
      if (n > toPacketEnd) n = toPacketEnd;
    }
    // Shifting a 32-bit value by 32 is undefined, so a full 32-sector piece takes the all-ones
    // mask directly.
    uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << i;
    if (volume->Capacity != 0) {
      // Sectors past Capacity are marked both valid and failed, so later look-ups report the error
      // at once instead of reading again; Capacity 0 skips these checks.
      if (sector >= volume->Capacity) {
        b->ErrorMask |= mask;
        b->ValidMask |= mask;
        *error = ERR_READ_FAULT;
        i += n;
        continue;
      }
      if (n > volume->Capacity - sector) {
        uint32_t keep = volume->Capacity - sector;
        uint32_t cut = ((n - keep == 32 ? 0xFFFFFFFFu : ((1u << (n - keep)) - 1)) << (i + keep));
        b->ErrorMask |= cut;
        b->ValidMask |= cut;
        n = keep;
        // keep is less than n here, so the shift stays below 32.
        mask = ((1u << n) - 1) << i;
      }
    }
    // Valid is set before the read; a failed read only adds error bits, so the sector is not read
    // again until the block is reassigned or flushed.
    b->ValidMask |= mask;
    uint32_t target = SparingRemap(volume, sector);
    uint8_t* at = b->Buffer + size_t(i) * kSectorSize;
    if (!_PageLock(b->Buffer, kCacheBlockSize / kPageSize, 0)) {
      b->ErrorMask |= mask;
      *error = ERR_READ_FAULT;
      i += n;
      continue;
    }
    // When the whole piece fails, each sector is retried alone, so only the sectors that still
    // fail get error bits.
    if (Read10(volume, target, n, at, nullptr) != 0) {
      for (uint32_t k = 0; k < n; ++k)
        if (Read10(volume, target + k, 1, at + size_t(k) * kSectorSize, nullptr) != 0) b->ErrorMask |= 1u << (i + k);
    }
    _PageUnLock(b->Buffer, kCacheBlockSize / kPageSize, 0);
    i += n;
  }
}

}  // namespace

SectorCache* BuildCache(uint32_t blocks, uint32_t blockSize) {
  // The 64-bit product keeps large requests from overflowing. Example with 4096-byte pages: 1024
  // blocks of 65536 bytes need 16384 pages; with 30000 free the cap is 10000 pages, giving 625
  // blocks.
  uint32_t pages = uint32_t((uint64_t(blocks) * blockSize + kPageSize - 1) / kPageSize);
  uint32_t free = _GetFreePageCount(nullptr);
  if (free < 72) return nullptr;
  if (pages > free / 3) {
    pages = free / 3;
    blocks = uint32_t(uint64_t(pages) * kPageSize / blockSize);
  }
  // SectorCache is followed by the descriptor array in the same zero-filled pages, so every
  // descriptor starts unassigned with no holds or mask bits.
  uint32_t controlPages = PagesFor(uint32_t(sizeof(SectorCache) + sizeof(CacheBlock) * blocks));
  auto* control = static_cast<uint8_t*>(_PageAllocate(controlPages, PG_SYS, PAGEZEROINIT | PAGEFIXED));
  if (control == nullptr) return nullptr;
  auto* cache = reinterpret_cast<SectorCache*>(control);
  cache->Descriptors = reinterpret_cast<CacheBlock*>(control + sizeof(SectorCache));
  cache->ControlPages = controlPages;
  // A failed data allocation is retried with half the blocks; below 24 blocks the build gives up.
  while (blocks >= 24) {
    uint32_t dataPages = PagesFor(blocks * blockSize);
    cache->Data = static_cast<uint8_t*>(_PageAllocate(dataPages, PG_SYS, PAGEZEROINIT));
    if (cache->Data != nullptr) {
      cache->DataPages = dataPages;
      break;
    }
    blocks /= 2;
  }
  if (cache->Data == nullptr) {
    _PageFree(control, 0);
    return nullptr;
  }
  cache->Lock = _CreateMutex(0, 0);
  if (cache->Lock == nullptr) {
    _PageFree(cache->Data, 0);
    _PageFree(control, 0);
    return nullptr;
  }
  cache->BlockCount = blocks;
  cache->BlockSize = blockSize;
  // Descriptors start linked in index order, with block 0 at the Mru end.
  for (uint32_t i = 0; i < blocks; ++i) {
    CacheBlock& b = cache->Descriptors[i];
    b.Owner = cache;
    b.Index = i;
    b.Buffer = cache->Data + size_t(i) * blockSize;
    b.Prev = i > 0 ? &cache->Descriptors[i - 1] : nullptr;
    b.Next = i + 1 < blocks ? &cache->Descriptors[i + 1] : nullptr;
  }
  cache->Mru = &cache->Descriptors[0];
  cache->Lru = &cache->Descriptors[blocks - 1];
  return cache;
}

// The mutex and data pages go first; the control pages go last because the SectorCache itself
// lives in them.
void FreeCache(SectorCache* cache) {
  if (cache == nullptr) return;
  _DestroyMutex(cache->Lock);
  _PageFree(cache->Data, 0);
  _PageFree(cache, 0);
}

CacheBlock* CacheLookUp(SectorCache* c, uint32_t firstSector, UdfVolume* volume, int options, bool* newly) {
  if (newly != nullptr) *newly = false;
  // Only block-aligned first sectors are accepted: with 32-sector blocks, 64 is valid and 70
  // returns null.
  if (c == nullptr || firstSector % kCacheBlockSectors != 0) return nullptr;
  _EnterMutex(c->Lock, 0);
  // visits is shared by both scans and every round, so a single look-up visits at most
  // kCacheVisitLimit descriptors in all.
  uint32_t visits = 0;
  CacheBlock* found = nullptr;
  do {
    for (CacheBlock* b = c->Mru; b != nullptr && visits < kCacheVisitLimit; b = b->Next) {
      ++visits;
      if ((b->State & BLOCK_ASSIGNED) && b->FirstSector == firstSector && b->Volume == volume) {
        found = b;
        break;
      }
    }
    if (found != nullptr) {
      if (options & LOOKUP_MRU) MoveToMru(c, found);
      // Holds stops at 255 rather than wrapping.
      if ((options & LOOKUP_HOLD) && found->Holds < 255) ++found->Holds;
      break;
    }
    if (!(options & LOOKUP_ASSIGN)) break;
    // The victim search starts at the Lru end and takes the first block that is unassigned or has
    // no holds, so a held block is never reassigned.
    for (CacheBlock* b = c->Lru; b != nullptr && visits < kCacheVisitLimit; b = b->Prev) {
      ++visits;
      if (!((b->State & BLOCK_ASSIGNED) && b->Holds != 0)) {
        found = b;
        break;
      }
    }
    if (found != nullptr) {
      // Reassignment drops READY and FILLING, so CacheFillAbsolute has to set READY again; the
      // buffer and masks are cleared so no data of the previous range shows through.
      found->State = BLOCK_ASSIGNED;
      found->FirstSector = firstSector;
      found->Volume = volume;
      found->ErrorMask = found->ValidMask = 0;
      found->Holds = (options & LOOKUP_HOLD) ? 1 : 0;
      if (options & LOOKUP_MRU) MoveToMru(c, found);
      std::memset(found->Buffer, 0, c->BlockSize);
      if (newly != nullptr) *newly = true;
      break;
    }
  } while (visits < kCacheVisitLimit);
  c->LastVisits = visits;
  _LeaveMutex(c->Lock);
  return found;
}

void CacheRelease(CacheBlock* b) {
  if (b == nullptr) return;
  _EnterMutex(b->Owner->Lock, 0);
  if (b->Holds > 0) --b->Holds;
  _LeaveMutex(b->Owner->Lock);
}

int CacheFill(UdfVolume* volume, uint32_t relativeFirst, uint32_t count) {
  return CacheFillAbsolute(volume, uint64_t(volume->PartitionStart) + relativeFirst, count);
}

int CacheFillAbsolute(UdfVolume* volume, uint64_t first, uint32_t count) {
  SectorCache* c = g_Reader.Cache;
  uint64_t end = first + count;
  // A range reaching past 32-bit sector numbers fails before anything is read.
  if (end > 0xFFFFFFFFull) return ERR_READ_FAULT;
  int error = 0;
  for (uint64_t s = first; s < end;) {
    uint32_t blockFirst = uint32_t(s) & ~(kCacheBlockSectors - 1);
    bool newly = false;
    CacheBlock* b = CacheLookUp(c, blockFirst, volume, LOOKUP_ASSIGN | LOOKUP_HOLD | LOOKUP_MRU, &newly);
    // No block could be found or taken within the visit limit.
    if (b == nullptr) return ERR_NO_MEMORY;
    if (newly) {
      // Wakes CacheGetSector callers blocked on this block's address.
      b->State |= BLOCK_READY;
      _SignalID(reinterpret_cast<uintptr_t>(b));
    }
    // Example: first 70, count 5: blockFirst 64, from 6, to 11, wanted 0x1F << 6 = 0x7C0. A range
    // past the block end stops at 32, and the loop goes on with the next block.
    uint32_t from = uint32_t(s) - blockFirst;
    uint32_t to = end - blockFirst < kCacheBlockSectors ? uint32_t(end - blockFirst) : kCacheBlockSectors;
    uint32_t wanted = (to - from == 32 ? 0xFFFFFFFFu : ((1u << (to - from)) - 1)) << from;
    if ((b->ValidMask & wanted) != wanted) {
      // Read from the first sector not yet valid to the end of what is wanted.
      uint32_t i = from;
      while (i < to && (b->ValidMask & (1u << i))) ++i;
      // The read runs up to to, including any already-valid sectors between. Errors are stored in
      // error and the loop goes on, so the last error is the one returned.
      ReadIntoBlock(volume, b, i, to - i, &error);
    }
    // Drops the hold the look-up took.
    CacheRelease(b);
    s = uint64_t(blockFirst) + to;
  }
  return error;
}

const uint8_t* CacheGetSector(UdfVolume* volume, uint32_t sector, CacheBlock** held) {
  *held = nullptr;
  uint32_t blockFirst = sector & ~(kCacheBlockSectors - 1);
  uint32_t bit = 1u << (sector - blockFirst);
  // The first attempt uses whatever is cached; if the sector is not valid, one sector is filled
  // and the second attempt only looks up again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CacheBlock* b = CacheLookUp(g_Reader.Cache, blockFirst, volume, LOOKUP_HOLD | LOOKUP_MRU, nullptr);
    if (b != nullptr) {
      // Waits at most 100 times for a block that is neither ready nor filling.
      for (int wait = 0; wait < 100 && !(b->State & (BLOCK_READY | BLOCK_FILLING)); ++wait)
        _BlockOnID(reinterpret_cast<uintptr_t>(b), 0);
      if (b->ValidMask & bit) {
        if (b->ErrorMask & bit) {
          CacheRelease(b);
          return nullptr;
        }
        *held = b;
        return b->Buffer + size_t(sector - blockFirst) * kSectorSize;
      }
      CacheRelease(b);
    }
    // A fill that fails for any reason other than memory still leads to the retry, where the
    // sector's error bit makes it return null.
    if (attempt == 1 || CacheFillAbsolute(volume, sector, 1) == ERR_NO_MEMORY) return nullptr;
  }
  return nullptr;
}

void CacheFlushVolume(SectorCache* c, UdfVolume* volume, bool keepHeld) {
  if (c == nullptr) return;
  _EnterMutex(c->Lock, 0);
  for (uint32_t i = 0; i < c->BlockCount; ++i) {
    CacheBlock& b = c->Descriptors[i];
    if (!(b.State & BLOCK_ASSIGNED) || b.Volume != volume) continue;
    if (keepHeld && b.Holds != 0) continue;  // the sparing table stays where the volume points
    // With State cleared the block no longer matches any look-up and can be taken as a victim.
    b.State = 0;
    b.Holds = 0;
    b.ErrorMask = b.ValidMask = 0;
  }
  _LeaveMutex(c->Lock);
}

}  // namespace telvorax
