// The sector cache every mounted volume reads through: blocks of 32
// consecutive sectors keyed by first sector and volume, in most-recently-used
// order, with per-sector valid and error masks.
#pragma once

#include "reader.h"

namespace telvorax {

constexpr uint16_t BLOCK_ASSIGNED = 1, BLOCK_READY = 2, BLOCK_FILLING = 4;

struct CacheBlock {
  SectorCache* Owner;
  uint32_t FirstSector;
  UdfVolume* Volume;
  uint32_t ErrorMask;
  uint32_t ValidMask;
  uint16_t State;
  uint8_t Holds;
  uint8_t* Buffer;
  CacheBlock* Next;  // towards the least-recently-used end
  CacheBlock* Prev;
  uint32_t Index;
};

struct SectorCache {
  CacheBlock* Descriptors;
  uint8_t* Data;
  uint32_t BlockCount;
  uint32_t BlockSize;
  CacheBlock* Mru;
  CacheBlock* Lru;
  uint32_t ControlPages;
  uint32_t DataPages;
  HMUTEX Lock;  // list changes: volumes on different threads share the cache
  uint32_t LastVisits;  // descriptors visited by the last look-up
};

}  // namespace telvorax
