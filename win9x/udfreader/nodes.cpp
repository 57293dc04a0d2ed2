// Nodes, allocation descriptors, file data, directory entries and the path
// walk. Every length, count and offset read from the disc is bounded by the
// record it lies in before it is used.
#include "nodes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sector_cache.h"

namespace telvorax {
namespace {

// Offset at which a file entry's (identifier 261) extended attributes begin. Their length is at
// 168 and the descriptor or embedded area length at 172.
constexpr uint32_t kFeHeader = 176;
constexpr uint32_t kMaxAllocationExtents = 4096;  // descriptor blocks one file may chain
// Entry count after which AddExtent refuses to grow the extent array any further.
constexpr uint32_t kMaxExtents = 1u << 20;

// The tag identifier in the first two bytes of the copied ICB sector.
uint16_t IcbIdentifier(const UdfNode* n) { return Le16(n->Icb); }
// ICB flags; their low three bits pick the descriptor type: 0 short, 1 long, 3 data embedded in
// the entry.
uint16_t IcbFlags(const UdfNode* n) { return Le16(n->Icb + 34); }

// Unlinks n and clears its links. `first` moves when n is the head; `last` is updated only when
// given, since the closed list keeps no tail.
void Detach(UdfNode*& first, UdfNode** last, UdfNode* n) {
  if (n->Prev != nullptr) n->Prev->Next = n->Next;
  else first = n->Next;
  if (n->Next != nullptr) n->Next->Prev = n->Prev;
  else if (last != nullptr) *last = n->Prev;
  n->Prev = n->Next = nullptr;
}

// Drops every lock on the node's lock list before freeing its extent array and the node itself.
void FreeNode(UdfNode* n) {
  IFSMgr_RemoveLocks(&n->Locks, 0xFFFFFFFF, nullptr);
  _HeapFree(n->Extents, 0);
  _HeapFree(n, 0);
}

// ExtentCapacity counts bytes, not entries. The array doubles when full; past kMaxExtents entries
// the node is refused as invalid data. A failed allocation leaves the old array and count
// untouched.
int AddExtent(UdfNode* n, const Extent& e) {
  if (n->ExtentCount * sizeof(Extent) >= n->ExtentCapacity) {
    if (n->ExtentCount >= kMaxExtents) return ERR_INVALID_DATA;
    uint32_t capacity = n->ExtentCapacity * 2;
    auto* grown = static_cast<Extent*>(_HeapAllocate(capacity, 0));
    if (grown == nullptr) return ERR_NO_MEMORY;
    std::memcpy(grown, n->Extents, n->ExtentCount * sizeof(Extent));
    _HeapFree(n->Extents, 0);
    n->Extents = grown;
    n->ExtentCapacity = capacity;
  }
  n->Extents[n->ExtentCount++] = e;
  return 0;
}

// Parses descriptors; `chain` gets the extent of the next descriptor block
// when the last one read points there.
int ParseDescriptors(UdfNode* n, const uint8_t* area, uint32_t length, uint32_t size, Extent* chain, bool* more) {
  *more = false;
  // Steps through whole records; a partial record at the end is ignored.
  for (uint32_t at = 0; at + size <= length; at += size) {
    const uint8_t* d = area + at;
    Extent e{};
    e.RawLength = Le32(d);
    // The top two bits of the length word are the extent type, the low 30 bits the byte length.
    e.Length = e.RawLength & 0x3FFFFFFF;
    e.Block = Le32(d + 4);
    // Short (8-byte) descriptors carry no partition, so the node's own partition is used; only
    // 16-byte ones carry flags.
    e.Partition = size == 8 ? n->OwnPartition : Le16(d + 8);
    e.Flags = size == 16 ? Le16(d + 10) : 0;
    // A zero length word ends the list early.
    if (e.RawLength == 0) return 0;
    // Type 3 points to the next descriptor block. It is returned through `chain` and never added
    // as data.
    if ((e.RawLength >> 30) == 3) {
      *chain = e;
      *more = true;
      return 0;
    }
    int rc = AddExtent(n, e);
    if (rc != 0) return rc;
  }
  return 0;
}

int LoadDescriptors(UdfVolume* v, UdfNode* n) {
  uint32_t type = IcbFlags(n) & 7;
  uint32_t size = type == 0 ? 8 : type == 1 ? 16 : 0;
  // Extended descriptors (type 2) and unknown types are not read.
  if (size == 0) return ERR_INVALID_DATA;
  // The first capacity, in bytes, is a fixed size; AddExtent doubles it as needed.
  n->ExtentCapacity = (kSectorSize / 8) * 24 + 24;
  n->Extents = static_cast<Extent*>(_HeapAllocate(n->ExtentCapacity, 0));
  if (n->Extents == nullptr) return ERR_NO_MEMORY;
  n->HasDescriptors = true;
  uint32_t start, length;
  // Identifier 261 has its descriptors after the extended attributes. The other caller case,
  // identifier 263, has them at 40 with their length at 36.
  if (IcbIdentifier(n) == 261) {
    uint32_t ea = Le32(n->Icb + 168);
    // An extended attribute length running past the sector leaves no room for descriptors and is
    // refused.
    if (ea > kSectorSize - kFeHeader) return ERR_INVALID_DATA;
    start = kFeHeader + ea;
    length = Le32(n->Icb + 172);
  } else {
    start = 40;
    length = Le32(n->Icb + 36);
  }
  if (length > kSectorSize - start) length = kSectorSize - start;  // the room left, not the sector size
  Extent chain{};
  bool more = false;
  int rc = ParseDescriptors(n, n->Icb + start, length, size, &chain, &more);
  for (uint32_t blocks = 0; rc == 0 && more; ++blocks) {
    // A chain stops as invalid after kMaxAllocationExtents blocks, at a block outside the
    // partition, or at an extent too short for its 24-byte header.
    if (blocks >= kMaxAllocationExtents || chain.Block >= v->PartitionLength || chain.Length < 24) return ERR_INVALID_DATA;
    CacheBlock* held = nullptr;
    const uint8_t* aed = CacheGetSector(v, v->PartitionStart + chain.Block, &held);
    if (aed == nullptr) return ERR_READ_FAULT;
    // The descriptor block must carry tag identifier 258 recorded at chain.Block.
    rc = CheckTag(aed, kSectorSize, chain.Block, 258);
    if (rc == 0) {
      uint32_t adLength = Le32(aed + 20);
      // The descriptors may take neither more than the chained extent nor more than one sector,
      // both less the 24-byte header.
      uint32_t room = chain.Length - 24 < kSectorSize - 24 ? chain.Length - 24 : kSectorSize - 24;
      if (adLength > room) adLength = room;
      rc = ParseDescriptors(n, aed + 24, adLength, size, &chain, &more);
    }
    // The cache block is released whatever the parse returned, before the loop tests rc.
    CacheRelease(held);
  }
  if (rc == 0 && n->ExtentCount > 0) {
    Extent& last = n->Extents[n->ExtentCount - 1];
    // The last extent is rounded up to whole sectors; a length of 2.5 sectors becomes 3.
    last.Length = (last.Length + kSectorSize - 1) & ~(kSectorSize - 1);
  }
  return rc;
}

// Checks the block against the partition, then copies the whole sector into n->Icb so the cache
// block is released at once.
int ReadIcb(UdfVolume* v, UdfNode* n) {
  if (n->OwnBlock >= v->PartitionLength) return ERR_INVALID_DATA;
  CacheBlock* held = nullptr;
  const uint8_t* s = CacheGetSector(v, v->PartitionStart + n->OwnBlock, &held);
  if (s == nullptr) return ERR_READ_FAULT;
  std::memcpy(n->Icb, s, kSectorSize);
  CacheRelease(held);
  // -1 accepts any tag identifier here; the switch below limits which ones are kept.
  if (CheckTag(n->Icb, kSectorSize, n->OwnBlock, -1) != 0) return ERR_INVALID_DATA;
  switch (IcbIdentifier(n)) {
    case 259: case 260: case 261: case 263: case 265:
      break;
    default:
      return ERR_INVALID_DATA;  // extended file entries (266) among them
  }
  n->State |= NODE_ICB_READ;
  // Only file entries (261) and identifier 263 load extents, and only when their data is not
  // embedded; other kinds read nothing more.
  if ((IcbIdentifier(n) == 261 || IcbIdentifier(n) == 263) && (IcbFlags(n) & 7) != 3) return LoadDescriptors(v, n);
  return 0;
}

// The embedded data of a file entry: where it starts and how many bytes of
// the ICB copy it may take.
bool EmbeddedArea(const UdfNode* n, uint32_t* start, uint32_t* length) {
  // Only a file entry has embedded data. Its length is clamped to what remains of the ICB copy
  // after the extended attributes.
  if (IcbIdentifier(n) != 261) return false;
  uint32_t ea = Le32(n->Icb + 168);
  if (ea > kSectorSize - kFeHeader) return false;
  *start = kFeHeader + ea;
  uint32_t ad = Le32(n->Icb + 172);
  *length = ad < kSectorSize - *start ? ad : kSectorSize - *start;
  return true;
}

// Packs the ECMA timestamp into DOS date and time. 2001-03-04 05:06:07 gives date 0x2A64 and time
// 0x28C3, so 0x2A6428C3; odd seconds lose one. *ms is centiseconds times 10 plus the next byte
// over 10. Out-of-range fields give 0 with *ms 0; day 31 passes for every month.
uint32_t DosTime(const uint8_t* ts, uint32_t* ms) {
  int year = int16_t(Le16(ts + 2));
  uint8_t month = ts[4], day = ts[5], hour = ts[6], minute = ts[7], second = ts[8];
  *ms = ts[9] * 10u + ts[10] / 10u;
  // DOS dates run from 1980 to 2107; others are not shown.
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    *ms = 0;
    return 0;
  }
  uint32_t date = uint32_t(year - 1980) << 9 | uint32_t(month) << 5 | day;
  uint32_t time = uint32_t(hour) << 11 | uint32_t(minute) << 5 | uint32_t(second / 2);
  return date << 16 | time;
}

// Dead nodes never match, so a node whose ICB failed is never handed out again.
bool Matches(const UdfNode* n, uint16_t partition, uint32_t block) {
  return !(n->State & NODE_DEAD) && n->OwnPartition == partition && n->OwnBlock == block;
}

}  // namespace

// True only for an entry with characteristic bit 0x01 named "Non-Allocatable Space" or its
// 10-character cut, without regard to case.
bool IsHiddenEntry(const uint16_t* name, int length, uint8_t characteristics) {
  static const uint16_t kShort[] = {'N', 'o', 'n', '-', 'A', 'l', 'l', 'o', 'c', 'a'};
  static const uint16_t kLong[] = {'N', 'o', 'n', '-', 'A', 'l', 'l', 'o', 'c', 'a', 't', 'a',
                                   'b', 'l', 'e', ' ', 'S', 'p', 'a', 'c', 'e'};
  if (!(characteristics & 0x01)) return false;
  return NamesEqual(name, length, kShort, 10) || NamesEqual(name, length, kLong, 21);
}

// Looks first in the open list, adding a use, then in the closed list, moving the node to the open
// head. Only then does it allocate a zeroed node at the open tail with one use. Names are only
// stored on a new node, capped at 254 long and 12 short characters.
int GetNode(UdfVolume* v, const uint16_t* longName, int longLength, const uint16_t* shortName, int shortLength,
            uint16_t partition, uint32_t block, uint8_t kind, uint8_t fidCharacteristics, const UdfNode* parent,
            UdfNode** out) {
  *out = nullptr;
  for (UdfNode* n = v->OpenFirst; n != nullptr; n = n->Next)
    if (Matches(n, partition, block)) {
      ++n->Uses;
      *out = n;
      return 0;
    }
  for (UdfNode* n = v->ClosedFirst; n != nullptr; n = n->Next)
    if (Matches(n, partition, block)) {
      Detach(v->ClosedFirst, nullptr, n);
      --v->ClosedCount;
      n->Closed = false;
      n->Next = v->OpenFirst;
      if (v->OpenFirst != nullptr) v->OpenFirst->Prev = n;
      else v->OpenLast = n;
      v->OpenFirst = n;
      ++n->Uses;
      *out = n;
      return 0;
    }
  auto* n = static_cast<UdfNode*>(_HeapAllocate(sizeof(UdfNode), HEAPZEROINIT));
  if (n == nullptr) return ERR_NO_MEMORY;
  n->Uses = 1;
  n->Volume = v;
  n->Prev = v->OpenLast;
  if (v->OpenLast != nullptr) v->OpenLast->Next = n;
  else v->OpenFirst = n;
  v->OpenLast = n;
  // Block 0xFFFFFFFF is refused, so it can serve as the root's parent block.
  int rc = block == 0xFFFFFFFF ? ERR_INVALID_DATA : 0;
  if (rc == 0) {
    n->LongLength = uint16_t(longLength > 254 ? 254 : longLength);
    if (n->LongLength != 0) std::memcpy(n->LongName, longName, n->LongLength * 2u);
    n->ShortLength = uint16_t(shortLength > 12 ? 12 : shortLength);
    if (n->ShortLength != 0) std::memcpy(n->ShortName, shortName, n->ShortLength * 2u);
    n->ParentPartition = parent != nullptr ? parent->OwnPartition : 0;
    n->ParentBlock = parent != nullptr ? parent->OwnBlock : 0xFFFFFFFF;
    n->OwnPartition = partition;
    n->OwnBlock = block;
    n->Kind = kind;
    n->FidCharacteristics = fidCharacteristics;
    rc = ReadIcb(v, n);
  }
  // A failed node is marked dead so that PutNode unlinks and frees it, instead of keeping it
  // closed.
  if (rc != 0) {
    n->State |= NODE_DEAD;
    PutNode(n);
    return rc;
  }
  *out = n;
  return 0;
}

// The root has partition 0, the directory characteristic bit 0x02 and no parent, so its
// ParentBlock is 0xFFFFFFFF.
int GetRootNode(UdfVolume* v, UdfNode** out) {
  return GetNode(v, nullptr, 0, nullptr, 0, 0, v->RootLocation, NODE_DIRECTORY, 0x02, nullptr, out);
}

// A node stays where it is while it has uses, and a second put of a closed node does nothing. An
// idle dead node is freed. Any other idle node goes to the head of the closed list, which
// therefore runs newest first. When the list is full, the tail, the longest closed node, is freed
// first.
void PutNode(UdfNode* n) {
  if (n == nullptr) return;
  if (n->Uses > 0) --n->Uses;
  if (n->Uses != 0 || n->Closed) return;
  UdfVolume* v = n->Volume;
  Detach(v->OpenFirst, &v->OpenLast, n);
  if (n->State & NODE_DEAD) return FreeNode(n);
  if (v->ClosedCount >= kMaxClosedNodes) {
    UdfNode* oldest = v->ClosedFirst;
    while (oldest->Next != nullptr) oldest = oldest->Next;
    Detach(v->ClosedFirst, nullptr, oldest);
    --v->ClosedCount;
    FreeNode(oldest);
  }
  n->Closed = true;
  n->Next = v->ClosedFirst;
  if (v->ClosedFirst != nullptr) v->ClosedFirst->Prev = n;
  v->ClosedFirst = n;
  ++v->ClosedCount;
}

// Frees every node in both lists regardless of its use count.
void FreeAllNodes(UdfVolume* v) {
  for (UdfNode** list : {&v->OpenFirst, &v->ClosedFirst})
    while (UdfNode* n = *list) {
      *list = n->Next;
      FreeNode(n);
    }
  v->OpenLast = nullptr;
  v->ClosedCount = 0;
}

// The information length at 56 of a file entry. Every other ICB kind reports 0, so ReadFileData
// reads nothing from it.
uint64_t NodeSize(const UdfNode* n) { return IcbIdentifier(n) == 261 ? Le64(n->Icb + 56) : 0; }

// Returns 0 with *done 0 for a zero count, an empty file or a position at or past the end.
// Embedded data is copied from the ICB copy. Otherwise each pass finds the extent holding the
// position and copies at most one cache block.
int ReadFileData(UdfVolume* v, UdfNode* n, uint8_t* buffer, uint64_t position, uint32_t count, uint32_t* done) {
  *done = 0;
  if (n->State & NODE_DEAD) return ERR_INVALID_HANDLE;
  uint64_t size = NodeSize(n);
  if (count == 0 || size == 0 || position >= size) return 0;
  if (!n->HasDescriptors) {
    uint32_t start = 0, length = 0;
    if (!EmbeddedArea(n, &start, &length)) return 0;
    uint64_t avail = size < length ? size : length;  // never past the ICB copy
    if (position >= avail) return 0;
    uint32_t take = uint32_t(avail - position < count ? avail - position : count);
    std::memcpy(buffer, n->Icb + start + position, take);
    *done = take;
    return 0;
  }
  while (count > 0 && position < size) {
    uint64_t n64 = size - position < count ? size - position : count;
    // Extents are counted in whole sectors. At 2.5 sectors into a file whose first extent spans 2,
    // blockIndex is 2, the second extent is chosen with first 2, and reading starts half a sector
    // into its block 0.
    uint64_t blockIndex = position / kSectorSize, first = 0;
    const Extent* e = nullptr;
    for (uint32_t i = 0; i < n->ExtentCount; ++i) {
      uint64_t blocks = (uint64_t(n->Extents[i].Length) + kSectorSize - 1) / kSectorSize;
      if (blockIndex < first + blocks) {
        e = &n->Extents[i];
        break;
      }
      first += blocks;
    }
    // Running out of extents ends with ERR_HANDLE_EOF even after earlier passes set *done.
    if (e == nullptr) return ERR_HANDLE_EOF;
    uint64_t extentEnd = first * kSectorSize + e->Length;
    if (n64 > extentEnd - position) n64 = extentEnd - position;
    // An extent shorter than its whole sectors can leave nothing here; the call returns 0 with
    // what was copied so far.
    if (n64 == 0) return 0;
    uint32_t inBlock = uint32_t(position % kSectorSize);
    uint64_t block = uint64_t(e->Block) + (blockIndex - first);
    // At most one cache block's worth per pass.
    uint64_t maxBytes = uint64_t(kCacheBlockSectors) * kSectorSize - inBlock;
    if (n64 > maxBytes) n64 = maxBytes;
    uint32_t take = uint32_t(n64);
    uint32_t sectors = (inBlock + take + kSectorSize - 1) / kSectorSize;
    uint32_t type = e->RawLength >> 30;
    // Types 1 and 2 have no recorded data and read as zeros without touching the disc.
    if (type == 1 || type == 2) {
      std::memset(buffer, 0, take);  // allocated but not recorded, or not allocated: zeros
    } else {
      if (block + sectors > v->PartitionLength) return ERR_GEN_FAILURE;
      int rc = CacheFill(v, uint32_t(block), sectors);
      // Only a memory failure of CacheFill stops the read; any other failure falls through to the
      // per-sector reads below.
      if (rc == ERR_NO_MEMORY) return rc;
      uint32_t copied = 0;
      for (uint32_t k = 0; k < sectors; ++k) {
        CacheBlock* held = nullptr;
        const uint8_t* s = CacheGetSector(v, v->PartitionStart + uint32_t(block) + k, &held);
        if (s == nullptr) return ERR_READ_FAULT;
        uint32_t from = k == 0 ? inBlock : 0;
        uint32_t part = kSectorSize - from < take - copied ? kSectorSize - from : take - copied;
        std::memcpy(buffer + copied, s + from, part);
        copied += part;
        CacheRelease(held);
      }
    }
    buffer += take;
    position += take;
    count -= take;
    *done += take;
  }
  return 0;
}

// Refuses non-directories and needs at least 40 bytes left. A tag other than 257 gives
// ERR_FILE_NOT_FOUND, which SearchDirectory takes as the end. The name must end inside the bytes
// read.
int ReadFid(UdfVolume* v, UdfNode* dir, uint32_t position, FidView* fid) {
  if (dir->Kind != NODE_DIRECTORY) return ERR_INVALID_ACCESS;
  uint64_t size = NodeSize(dir);
  if (position >= size || size - position < 40) return ERR_HANDLE_EOF;
  uint32_t want = size - position < kMaxFidBytes ? uint32_t(size - position) : kMaxFidBytes;
  uint32_t got = 0;
  int rc = ReadFileData(v, dir, fid->Bytes, position, want, &got);
  if (rc != 0) return rc;
  if (got < 38) return ERR_HANDLE_EOF;
  if (Le16(fid->Bytes) != 257) return ERR_FILE_NOT_FOUND;
  uint32_t implementationUse = Le16(fid->Bytes + 36);
  uint32_t nameLength = fid->Bytes[19];
  uint32_t total = 38 + implementationUse + nameLength;
  if (total > got) return ERR_INVALID_DATA;  // the identifier must lie inside what was read
  fid->Position = position;
  fid->Characteristics = fid->Bytes[18];
  fid->Block = Le32(fid->Bytes + 24);
  fid->Partition = Le16(fid->Bytes + 28);
  fid->Name = fid->Bytes + 38 + implementationUse;
  fid->NameLength = nameLength;
  // The next FID starts on a four-byte boundary. A 38-byte header with no implementation use and
  // an 11-byte name totals 49, so Next is position plus 52.
  fid->Next = position + ((total + 3) & ~3u);
  return 0;
}

namespace {

// Skips deleted and parent-directory entries (bits 0x04 and 0x08) and entries with an empty name.
bool Listed(const FidView& fid) { return (fid.Characteristics & 0x0C) == 0 && fid.NameLength != 0; }

// True when a FID before `position` in `dir` has the name `chars` (count n)
// without regard to case.
bool EarlierNameDiffersOnlyInCase(UdfVolume* v, UdfNode* dir, uint32_t position, const uint16_t* chars, int n) {
  FidView earlier;
  // Rescans the directory from its start on every call. A failed read answers false, so the name
  // keeps its unchanged 8.3 form.
  for (uint32_t at = 0; at < position; at = earlier.Next) {
    if (ReadFid(v, dir, at, &earlier) != 0) return false;
    if (!Listed(earlier)) continue;
    uint16_t other[256];
    const int m = DecodeDString(earlier.Name, earlier.NameLength, other, 256);
    if (m > 0 && NamesEqual(chars, n, other, m)) return true;
  }
  return false;
}

bool SameName(const uint16_t* a, int aLength, const uint16_t* b, int bLength) {
  return aLength == bLength && std::equal(a, a + aLength, b);
}

}  // namespace

// An unknown compression ID is decoded as an empty name, giving empty long and short forms.
void FidNames(UdfVolume* v, UdfNode* dir, const FidView& fid, uint16_t* longName, int* longLength, uint16_t* shortName,
              int* shortLength) {
  uint16_t chars[256];
  int n = DecodeDString(fid.Name, fid.NameLength, chars, 256);
  if (n < 0) n = 0;
  *longLength = LongForm(chars, n, fid.Name, fid.NameLength, longName, nullptr);
  bool changed = false;
  *shortLength = ShortForm(chars, n, fid.Name, fid.NameLength, shortName, &changed);
  // An unchanged 8.3 form is the name upper-cased: only a name equal to this
  // one without regard to case gives the same.
  if (!changed && n > 0 && EarlierNameDiffersOnlyInCase(v, dir, fid.Position, chars, n))
    *shortLength = ShortForm(chars, n, fid.Name, fid.NameLength, shortName, nullptr, true);
}

// An exact match of the long or short form returns at once. Otherwise the first match without
// regard to case is read again into *found, since the scan overwrote it. ERR_HANDLE_EOF and
// ERR_FILE_NOT_FOUND end the scan quietly; other errors are returned.
int SearchDirectory(UdfVolume* v, UdfNode* dir, const uint16_t* name, int length, FidView* found) {
  if (length > 255) length = 255;
  uint64_t size = NodeSize(dir);
  uint32_t withoutCase = UINT32_MAX;  // the first FID equal without regard to case
  for (uint32_t position = 0; position < size;) {
    int rc = ReadFid(v, dir, position, found);
    if (rc != 0) {
      if (rc != ERR_HANDLE_EOF && rc != ERR_FILE_NOT_FOUND) return rc;
      break;
    }
    // The position advances before the listing check, so skipped entries do not stall the scan.
    position = found->Next;
    if (!Listed(*found)) continue;
    uint16_t longName[kMaxLongName], shortName[13];
    int longLength = 0, shortLength = 0;
    FidNames(v, dir, *found, longName, &longLength, shortName, &shortLength);
    if (SameName(name, length, longName, longLength) || SameName(name, length, shortName, shortLength)) return 0;
    if (withoutCase == UINT32_MAX &&
        (NamesEqual(name, length, longName, longLength) || NamesEqual(name, length, shortName, shortLength)))
      withoutCase = found->Position;
  }
  if (withoutCase == UINT32_MAX) return ERR_FILE_NOT_FOUND;
  return ReadFid(v, dir, withoutCase, found);
}

namespace {
// Steps from `current` to its child `name`; releases `current`.
int StepInto(UdfVolume* v, UdfNode*& current, const uint16_t* name, int length) {
  if (current->Kind != NODE_DIRECTORY) return ERR_FILE_NOT_FOUND;
  // Stored long names are capped at 254, so the name is capped the same way before the exact
  // comparison.
  if (length > 254) length = 254;
  UdfNode* next = nullptr;
  // A node kept under a name that differs in case may be another file.
  for (UdfNode** list : {&v->OpenFirst, &v->ClosedFirst}) {
    for (UdfNode* n = *list; n != nullptr && next == nullptr; n = n->Next)
      if (!(n->State & NODE_DEAD) && n->ParentBlock == current->OwnBlock &&
          n->ParentPartition == current->OwnPartition && SameName(name, length, n->LongName, n->LongLength))
        next = n;
    if (next != nullptr) break;
  }
  int rc = 0;
  if (next != nullptr) {
    // The node found in a list comes back from GetNode with one more use or reopened. Its stored
    // names are kept.
    rc = GetNode(v, nullptr, 0, nullptr, 0, next->OwnPartition, next->OwnBlock, next->Kind, next->FidCharacteristics,
                 current, &next);
  } else {
    FidView fid;
    rc = SearchDirectory(v, current, name, length, &fid);
    if (rc == 0) {
      uint16_t longName[kMaxLongName], shortName[13];
      int longLength = 0, shortLength = 0;
      FidNames(v, current, fid, longName, &longLength, shortName, &shortLength);
      rc = GetNode(v, longName, longLength, shortName, shortLength, fid.Partition, fid.Block,
                   (fid.Characteristics & 0x02) ? NODE_DIRECTORY : NODE_FILE, fid.Characteristics, current, &next);
    }
  }
  // Current is released only after the lookup, since SearchDirectory reads its data and GetNode
  // records it as the parent.
  PutNode(current);
  current = rc == 0 ? next : nullptr;
  return rc;
}

// A ParsedPath has its total byte length first and elements from byte 4. Each element is a 16-bit
// length that counts its own two bytes, then UTF-16 characters; an element of length 6 holds two
// characters. A length below 2 or one past the total ends the walk.
struct Elements {
  const ParsedPath* Path;
  uint32_t At = 4;
  bool Next(const uint16_t** name, int* length) {
    uint32_t total = Path->pp_totalLength;
    if (At + 2 > total) return false;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(Path);
    uint32_t elementLength = Le16(base + At);
    if (elementLength < 2 || At + elementLength > total) return false;
    *name = reinterpret_cast<const uint16_t*>(base + At + 2);
    *length = int((elementLength - 2) / 2);
    At += elementLength;
    return true;
  }
};
}  // namespace

// An empty path yields the root. The node returned holds one use that the caller gives back with
// PutNode.
int WalkPath(UdfVolume* v, const ParsedPath* path, UdfNode** out) {
  *out = nullptr;
  UdfNode* current = nullptr;
  int rc = GetRootNode(v, &current);
  if (rc != 0) return rc;
  Elements e{path};
  const uint16_t* name;
  int length;
  while (e.Next(&name, &length)) {
    rc = StepInto(v, current, name, length);
    if (rc != 0) return rc;
  }
  *out = current;
  return 0;
}

// Walks every element but the last. The last is returned as a pointer into `path`, so the path
// must outlive it. An empty path gives the root with no last element. A missing middle element
// becomes ERR_PATH_NOT_FOUND, as does a walked node that is not a directory.
int WalkDirectoryPart(UdfVolume* v, const ParsedPath* path, UdfNode** dir, const uint16_t** last, int* lastLength) {
  *dir = nullptr;
  *last = nullptr;
  *lastLength = 0;
  UdfNode* current = nullptr;
  int rc = GetRootNode(v, &current);
  if (rc != 0) return rc;
  Elements e{path};
  const uint16_t* name;
  int length;
  bool have = e.Next(&name, &length);
  while (have) {
    const uint16_t* nextName;
    int nextLength;
    bool more = e.Next(&nextName, &nextLength);
    if (!more) {
      *last = name;
      *lastLength = length;
      break;
    }
    rc = StepInto(v, current, name, length);
    if (rc != 0) return rc == ERR_FILE_NOT_FOUND ? ERR_PATH_NOT_FOUND : rc;
    name = nextName;
    length = nextLength;
  }
  if (current->Kind != NODE_DIRECTORY) {
    PutNode(current);
    return ERR_PATH_NOT_FOUND;
  }
  *dir = current;
  return 0;
}

// A DOS time of 0 gives 0. The milliseconds add in 100-nanosecond units, so 250 ms adds 2,500,000.
uint64_t NetFileTime(uint32_t dos, uint32_t ms) {
  if (dos == 0) return 0;
  _FILETIME t = IFSMgr_DosToNetTime(dos);
  return (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) + uint64_t(ms) * 10000;
}

// Directory and hidden come from FID bits 0x02 and 0x01, system and archive from ICB flags 0x400
// and 0x20. Only file entries go on to size, links, unique ID and times.
void GetFileInfo(const UdfNode* n, FileInfo* info) {
  *info = FileInfo{};
  info->Kind = n->Kind;
  info->IcbBlock = n->OwnBlock;
  uint16_t flags = IcbFlags(n);
  if (n->FidCharacteristics & 0x02) info->Attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (n->FidCharacteristics & 0x01) info->Attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (flags & 0x400) info->Attributes |= FILE_ATTRIBUTE_SYSTEM;
  if (flags & 0x20) info->Attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if (IcbIdentifier(n) != 261) return;
  uint32_t permissions = Le32(n->Icb + 44);
  // Read-only when none of the three write bits (other, group, owner) is set.
  if (!(permissions & (1u << 1 | 1u << 6 | 1u << 11))) info->Attributes |= FILE_ATTRIBUTE_READONLY;
  info->Links = Le16(n->Icb + 48);
  info->Size = Le64(n->Icb + 56);
  info->UniqueId = Le64(n->Icb + 160);
  info->ModifiedDos = DosTime(n->Icb + 84, &info->ModifiedMs);
  // A File Times attribute first after the extended attribute header.
  uint32_t ea = Le32(n->Icb + 168);
  // The extended attribute area must hold its 24-byte header, tagged 262, and one 32-byte
  // attribute after it.
  if (ea >= 24 + 32 && ea <= kSectorSize - kFeHeader && Le16(n->Icb + kFeHeader) == 262) {
    const uint8_t* a = n->Icb + kFeHeader + 24;
    // The creation time is taken only from an attribute of type 5, subtype 1, whose bit 0 says a
    // creation time is present.
    if (Le32(a) == 5 && a[4] == 1 && (Le32(a + 16) & 1)) info->CreatedDos = DosTime(a + 20, &info->CreatedMs);
  }
}

// Fills the cache with the root directory's recorded extents only. An extent past the partition
// stops with ERR_INVALID_DATA. The root is put back afterwards and stays in the closed list.
int PreloadRoot(UdfVolume* v) {
  UdfNode* root = nullptr;
  int rc = GetRootNode(v, &root);
  if (rc != 0) return rc;
  if (root->HasDescriptors) {
    for (uint32_t i = 0; i < root->ExtentCount && rc == 0; ++i) {
      const Extent& e = root->Extents[i];
      uint32_t sectors = (e.Length + kSectorSize - 1) / kSectorSize;
      if ((e.RawLength >> 30) != 0) continue;
      if (uint64_t(e.Block) + sectors > v->PartitionLength) rc = ERR_INVALID_DATA;
      else rc = CacheFill(v, e.Block, sectors);
    }
  }
  PutNode(root);
  return rc;
}

}  // namespace telvorax
