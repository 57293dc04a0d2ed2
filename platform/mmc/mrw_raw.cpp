// A Mount Rainier disc as a drive without Mount Rainier support reads it: one
// fixed-packet track (packets of 32 with the link blocks hidden, 150 blocks of
// pre-gap), the defect-managed area behind the lead-in, spare packets after
// every 136 packets, the "SIP" block 31 blocks before the last and the seven
// copies of the defect table ("SDT") in the lead-in area.
//
// Each table is 7 blocks, each block recorded four times inside one packet of
// 32 (two copies interleaved by fours, two by twos). Block b of a table holds
// entries 336 b to 336 b + 335: a 32-byte header (entry count at 8-9, bytes in
// use at 10-11, 0xFF at 17-19 when the block holds none) and 6-byte entries.
#include <unistd.h>

#include <cstring>

#include "command_context.h"

namespace ostrel::mmc {

namespace {

constexpr uint32_t kLeadIn = 1710;
constexpr uint32_t kGroupPhysical = 136 * 39 + 8 * 39;  // 5616
constexpr uint32_t kGroupUser = 136 * 32;               // 4352
constexpr uint32_t kGroupRaw = 144 * 32;                // 4608
constexpr uint32_t kFirstUserRaw = 1280;
constexpr uint32_t kTableCount = 7;
constexpr uint32_t kTableBlocks = 7;
constexpr uint32_t kEntriesPerBlock = (kBlockSize - 32) / 6;  // 336
constexpr uint32_t kCopyOffset[4][kTableBlocks] = {
    {0, 0, 0, 0, 4, 4, 4}, {4, 4, 4, 4, 8, 8, 8}, {16, 16, 18, 18, 20, 20, 22}, {18, 18, 20, 20, 22, 22, 24}};

uint32_t TableStart(uint32_t t) { return 32 + 32 * t; }

bool MovesBlock(const std::pair<uint32_t, uint32_t>& entry) {
  return ((entry.first >> 20) & 0xF) == 0 && ((entry.second >> 20) & 0xC) == 0;
}

void FillTableBlock(const DiscState& d, uint32_t block, uint8_t* out) {
  std::memcpy(out, "SDT", 3);
  uint32_t first = block * kEntriesPerBlock;
  uint32_t total = static_cast<uint32_t>(d.MrwDefects.size());
  uint32_t count = total > first ? std::min(total - first, kEntriesPerBlock) : 0;
  Put16(out + 8, count);
  Put16(out + 10, 32 + 6 * count);
  if (count == 0) out[17] = out[18] = out[19] = 0xFF;
  for (uint32_t i = 0; i < count; ++i) {
    Put24(out + 32 + 6 * i, d.MrwDefects[first + i].first & 0xFFFFFF);
    Put24(out + 35 + 6 * i, d.MrwDefects[first + i].second & 0xFFFFFF);
  }
}

// The table block recorded at raw address r, or -1.
int TableBlockAt(uint32_t r) {
  for (uint32_t t = 0; t < kTableCount; ++t) {
    if (r < TableStart(t) || r >= TableStart(t) + 32) continue;
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t b = 0; b < kTableBlocks; ++b)
        if (MrwRawTableBlock(t, b, c) == r) return static_cast<int>(b);
  }
  return -1;
}

}  // namespace

uint32_t MrwRawLastBlock(const DiscState& d) { return (d.Capacity - 150) / 39 * 32 - 1; }

uint32_t MrwRawReportedBlocks(const CommandContext& c) {
  if (c.Drive.MrwLinkCapacity) return (c.Disc->Capacity - 150) / 39 * 39;
  return MrwRawLastBlock(*c.Disc) + 1;
}

uint32_t MrwRawUserBlock(uint32_t user) { return user + (user / kGroupUser) * (kGroupRaw - kGroupUser) + kFirstUserRaw; }

uint32_t MrwRawSpareBlock(uint32_t user, uint32_t index) {
  return kFirstUserRaw + (user / kGroupUser) * kGroupRaw + kGroupUser + index;
}

uint32_t MrwRawTableBlock(uint32_t table, uint32_t block, uint32_t copy) {
  return TableStart(table) + block + kCopyOffset[copy][block];
}

bool MrwRawRead(CommandContext& c, uint32_t r, uint8_t* out) {
  const DiscState& d = *c.Disc;
  std::memset(out, 0, kBlockSize);
  for (auto& [lba, bytes] : d.MrwRawBlocks)
    if (lba == r) {
      std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), kBlockSize));
      return true;
    }
  uint32_t last = MrwRawLastBlock(d);
  if (r == last - 31) {
    std::memcpy(out, "SIP", 3);
    out[31] = kTableCount;
    for (uint32_t t = 0; t < kTableCount; ++t) Put24(out + 56 + 3 * t, TableStart(t));
    return true;
  }
  int tableBlock = TableBlockAt(r);
  if (tableBlock >= 0) {
    FillTableBlock(d, static_cast<uint32_t>(tableBlock), out);
    return true;
  }
  uint64_t p = uint64_t(r) + 7 * (r / 32) + 150;
  if (p < kLeadIn) return true;
  uint64_t q = p - kLeadIn;
  uint32_t group = static_cast<uint32_t>(q / kGroupPhysical), off = static_cast<uint32_t>(q % kGroupPhysical);
  int64_t user = -1;
  if (off < 136 * 39) {
    user = int64_t(group) * kGroupUser + off / 39 * 32 + off % 39;
    for (auto& defect : d.MrwDefects)
      if ((defect.first & 0xFFFFF) == user && MovesBlock(defect)) return false;  // the defective block does not read
  } else {
    for (auto& defect : d.MrwDefects)
      if ((defect.second & 0xFFFFF) == r && MovesBlock(defect)) user = defect.first & 0xFFFFF;  // a replacement
  }
  if (user < 0 || user >= d.FormattedBlocks) return true;
  int fd = c.Session.ImageFd();
  return fd >= 0 && pread(fd, out, kBlockSize, static_cast<off_t>(user) * kBlockSize) >= 0;
}

}  // namespace ostrel::mmc
