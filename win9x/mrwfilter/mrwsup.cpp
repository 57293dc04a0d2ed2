// Mount Rainier support: what the drive can do (the Mount Rainier feature,
// Method 2 reading), whether the disc is Mount Rainier formatted, and the
// disc's defect tables read into a table sorted by defective block.
//
// The tables as the disc keeps them (raw addresses, link blocks hidden):
// READ CAPACITY's last block n (corrected where the drive counted link
// blocks), the "SIP" block at n - 31 naming the start of seven table copies
// at bytes 56-76, and per copy 7 "SDT" blocks, each in four copies on a fixed
// grid inside one packet; an "SDT" block counts its bytes in use (header of
// 32 included) at 10-11 and holds 6-byte entries from byte 32.
#include <algorithm>
#include <cstring>

#include "mmc/mmc_profiles.h"
#include "pelkod.h"

namespace pelkod {

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kTables = 7;
constexpr uint32_t kTableBlocks = 7;
constexpr uint32_t kSlots = kTables * kTableBlocks;
constexpr uint32_t kCopyOffset[4][kTableBlocks] = {
    {0, 0, 0, 0, 4, 4, 4}, {4, 4, 4, 4, 8, 8, 8}, {16, 16, 18, 18, 20, 20, 22}, {18, 18, 20, 20, 22, 22, 24}};
constexpr uint32_t kTableSpan = 31;  // the blocks one table's copies occupy

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | Be24(p + 1); }
uint32_t Address(uint32_t word) { return word & 0xFFFFF; }
uint32_t Status(uint32_t word) { return (word >> 20) & 0xF; }
bool MovesBlock(const MrwDtEntry& e) { return Status(e.Defective) == 0 && (Status(e.Replacement) & 0xC) == 0; }

DCB* SlotDcb(int drive) { return drive >= 0 && drive < kDriveSlots ? MrwDriveTable[drive].Dcb : nullptr; }

// Entries an "SDT" block holds. A block marked as holding no table (0xFF at
// 17-19) holds none.
uint32_t EntriesIn(const uint8_t* block) {
  if (block[17] == 0xFF && block[18] == 0xFF && block[19] == 0xFF) return 0;
  uint32_t used = Be16(block + 10);
  if (used < 32) return 0;
  if (used > kBlock) used = kBlock;
  return (used - 32) / 6;
}

bool IsSdt(const uint8_t* block) { return std::memcmp(block, "SDT", 3) == 0; }

// Reads the seven tables' blocks into their slots (zeros where no copy reads
// or the table would lie outside the disc).
void ReadTableBlocks(DCB* dcb, const uint8_t* sip, uint32_t last, uint8_t* slots) {
  for (uint32_t t = 0; t < kTables; ++t) {
    uint32_t start = Address(Be24(sip + 56 + 3 * t));
    bool inside = start <= last && last - start >= kTableSpan - 1;
    for (uint32_t b = 0; b < kTableBlocks; ++b) {
      uint8_t* slot = slots + (kTableBlocks * t + b) * kBlock;
      bool read = false;
      for (uint32_t c = 0; inside && c < 4 && !read; ++c)
        read = SrbOk(ScsiRead10(dcb, start + b + kCopyOffset[c][b], 1, kBlock, slot, MrwSharedSense));
      if (!read) std::memset(slot, 0, kBlock);
    }
  }
}

}  // namespace

uint32_t MrwConvertCapacity(uint32_t n) {
  if (n > 307200 || (n > 87040 && n < 107520)) {
    uint64_t blocks = ((uint64_t(n) + 1) * 32 / 39 + 31) / 32 * 32;
    n = uint32_t(blocks - 1);
  }
  return n;
}

int MrwDetectMrwDrive(int drive) {
  DCB* dcb = SlotDcb(drive);
  auto* buffer = static_cast<uint8_t*>(_HeapAllocate(16, HEAPZEROINIT));
  if (buffer == nullptr || dcb == nullptr) {
    _HeapFree(buffer, 0);
    return 0;
  }
  uint8_t sense[18];
  int result = SrbOk(ScsiGetConfiguration(dcb, 0x28, 16, buffer, sense)) && Be32(buffer) + 4 >= 16 &&
               Be16(buffer + 8) == 0x28;
  _HeapFree(buffer, 0);
  return result;
}

int MrwDetectDriveSupportMode2(int drive) {
  DCB* dcb = SlotDcb(drive);
  constexpr uint32_t kLength = 100;
  auto* buffer = static_cast<uint8_t*>(_HeapAllocate(kLength, HEAPZEROINIT));
  if (buffer == nullptr || dcb == nullptr) {
    _HeapFree(buffer, 0);
    return 0;
  }
  uint8_t sense[18];
  int result = 0;
  if (SrbOk(ScsiModeSense(dcb, 0x2A, kLength, buffer, sense))) {
    uint32_t page = 8 + Be16(buffer + 6);
    if (page + 2 < kLength) result = (buffer[page + 2] >> 2) & 1;
  }
  _HeapFree(buffer, 0);
  return result;
}

int MrwDetectDiscType(int drive) {
  DCB* dcb = SlotDcb(drive);
  if (dcb == nullptr) return 0;
  uint8_t header[8] = {};
  uint8_t sense[18];
  if (!SrbOk(ScsiGetConfiguration(dcb, 0, 8, header, sense))) return 0;
  switch (Be16(header + 6)) {
    case mmc::kProfileCdRom: return 1;
    case mmc::kProfileCdR: return 2;
    case mmc::kProfileCdRw: return 3;
    case mmc::kProfileDvdRom: return 4;
    case mmc::kProfileDvdR: return 5;
    case mmc::kProfileDvdRam: return 6;
    case mmc::kProfileDvdRwRestrictedOverwrite: case mmc::kProfileDvdRwSequential: return 7;
    case mmc::kProfileDvdPlusRw: return 8;
    case mmc::kProfileDvdPlusR: return 9;
    case mmc::kProfileDdcdRom: return 10;
    case mmc::kProfileDdcdR: return 11;
    case mmc::kProfileDdcdRw: return 12;
    default: return 13;
  }
}

int MrwDetectMrwFormattedDisc(int drive) {
  int type = MrwDetectDiscType(drive);
  if (type != 1 && type != 3) return 0;
  DCB* dcb = SlotDcb(drive);
  uint8_t info[36] = {};
  uint8_t sense[18];
  if (!SrbOk(ScsiReadDiscInfo(dcb, info, sense))) return 0;
  if (info[4] != 1 || info[6] != 1 || (info[2] & 3) != 2) return 0;
  if (type == 3) {
    std::memset(info, 0, sizeof info);
    if (!SrbOk(ScsiReadTrackInfo(dcb, 1, 1, info, sense))) return 0;
    if (!(info[6] & 0x10) || Be32(info + 20) != 32) return 0;
  }
  return 1;
}

int MrwGenerateDtEntries(int drive, MrwDefectTable** out, bool* sipFound) {
  VsdPrint("MrwGenerateDtEntries\n");
  *out = nullptr;
  if (sipFound != nullptr) *sipFound = false;
  if (drive < 0 || drive >= kDriveSlots) return kDtNoDevice;
  MrwDriveSlot& slot = MrwDriveTable[drive];
  if ((slot.Flags & kDriveHasMrw) || !(slot.Flags & kDriveReadsMethod2) || !(slot.Flags & kDiscMapped))
    return kDtBadFormat;
  DCB* dcb = slot.Dcb;
  if (dcb == nullptr) return kDtNoDevice;

  uint8_t capacity[8] = {};
  if (!SrbOk(ScsiReadCapacity(dcb, capacity, MrwSharedSense))) return kDtNoCapacity;
  uint32_t last = MrwConvertCapacity(Be32(capacity));

  auto* sip = static_cast<uint8_t*>(_HeapAllocate(kBlock, HEAPZEROINIT));
  if (sip == nullptr) return kDtNoMemory;
  bool read = false;
  // The first of the last 32 blocks that reads (all of them on a disc of
  // fewer than 32 blocks).
  for (uint64_t b = last >= 31 ? last - 31 : 0; b <= last && !read; ++b)
    read = SrbOk(ScsiRead10(dcb, uint32_t(b), 1, kBlock, sip, MrwSharedSense));
  if (!read || std::memcmp(sip, "SIP", 3) != 0) {
    _HeapFree(sip, 0);
    return read ? kDtBadFormat : kDtReadFault;
  }
  if (sipFound != nullptr) *sipFound = true;

  auto* slots = static_cast<uint8_t*>(_HeapAllocate(64 * kBlock, HEAPZEROINIT));
  if (slots == nullptr) {
    _HeapFree(sip, 0);
    return kDtNoMemory;
  }
  ReadTableBlocks(dcb, sip, last, slots);
  _HeapFree(sip, 0);

  uint32_t tableBlocks = 0, total = 0;
  for (uint32_t s = 0; s < kSlots; ++s) {
    const uint8_t* block = slots + s * kBlock;
    if (!IsSdt(block)) continue;
    ++tableBlocks;
    total += EntriesIn(block);
  }
  if (tableBlocks == 0) {
    _HeapFree(slots, 0);
    return kDtBadFormat;
  }
  VsdPrint("DT entries count:%d\n", int(total));
  if (total == 0) {
    _HeapFree(slots, 0);
    return kDtOk;
  }

  auto* table = static_cast<MrwDefectTable*>(_HeapAllocate(sizeof(MrwDefectTable), HEAPZEROINIT));
  auto* entries = static_cast<MrwDtEntry*>(_HeapAllocate(total * uint32_t(sizeof(MrwDtEntry)), HEAPZEROINIT));
  if (table == nullptr || entries == nullptr) {
    _HeapFree(table, 0);
    _HeapFree(entries, 0);
    _HeapFree(slots, 0);
    return kDtNoMemory;
  }
  uint32_t n = 0;
  bool damaged = false;
  for (uint32_t s = 0; s < kSlots; ++s) {
    const uint8_t* block = slots + s * kBlock;
    if (!IsSdt(block)) continue;
    uint32_t count = EntriesIn(block);
    for (uint32_t e = 0; e < count; ++e) {
      MrwDtEntry& entry = entries[n++];
      entry.Defective = Be24(block + 32 + 6 * e);
      entry.Replacement = Be24(block + 35 + 6 * e);
      // A replacement the disc cannot hold (or one in the lead-in) means the
      // table is not what it claims to be: better no mapping than reads from
      // wrong blocks.
      if (MovesBlock(entry) &&
          (Address(entry.Replacement) > last || Address(entry.Replacement) == 0 || Address(entry.Defective) > last))
        damaged = true;
    }
  }
  _HeapFree(slots, 0);
  if (damaged) {
    _HeapFree(entries, 0);
    _HeapFree(table, 0);
    return kDtBadFormat;
  }
  // Entries of equal address keep the order the disc gave them.
  std::stable_sort(entries, entries + total,
                   [](const MrwDtEntry& a, const MrwDtEntry& b) { return Address(a.Defective) < Address(b.Defective); });
  table->Count = total;
  table->Entries = entries;
  VsdPrint("MrwGenerateDtEntries\n");
  *out = table;
  return kDtOk;
}

uint32_t MrwSearchDtEntries(const MrwDefectTable* table, uint32_t a) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  if (table == nullptr || table->Entries == nullptr || table->Count == 0) return kNone;
  const MrwDtEntry* e = table->Entries;
  uint32_t lo = 0, hi = table->Count - 1;
  if (a < Address(e[lo].Defective) || a > Address(e[hi].Defective)) return kNone;
  const MrwDtEntry* found = nullptr;
  do {
    if (a == Address(e[lo].Defective)) { found = &e[lo]; break; }
    if (a == Address(e[hi].Defective)) { found = &e[hi]; break; }
    uint32_t mid = (lo + hi) / 2;
    if (mid == lo) break;
    if (a == Address(e[mid].Defective)) { found = &e[mid]; break; }
    if (a < Address(e[mid].Defective)) hi = mid - 1;
    else lo = mid + 1;
  } while (lo < hi);
  if (found == nullptr || !MovesBlock(*found)) return kNone;
  return Address(found->Replacement);
}

void MrwFreeDtEntries(MrwDefectTable* table) {
  if (table == nullptr) return;
  _HeapFree(table->Entries, 0);
  _HeapFree(table, 0);
}

}  // namespace pelkod
