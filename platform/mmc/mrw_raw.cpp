// A Mount Rainier disc as a drive without Mount Rainier support reads it: one
// fixed-packet track (packets of 32 with the link blocks hidden, 150 blocks of
// pre-gap), the defect-managed area behind the lead-in, spare packets after
// every 136 packets, the "SIP" block 31 blocks before the last and the defect
// tables ("SDT") in the lead-in area.
#include <unistd.h>

#include <cstring>

#include "command_context.h"

namespace ostrel::mmc {

namespace {

constexpr uint32_t kLeadIn = 1710;
constexpr uint32_t kGroupPhysical = 136 * 39 + 8 * 39;  // 5616
constexpr uint32_t kGroupUser = 136 * 32;               // 4352
constexpr uint32_t kTableCount = 7;

uint32_t TableStart(uint32_t t) { return 32 + 32 * t; }

}  // namespace

uint32_t MrwRawLastBlock(const DiscState& d) { return (d.Capacity - 150) / 39 * 32 - 1; }

bool MrwRawRead(CommandContext& c, uint32_t r, uint8_t* out) {
  const DiscState& d = *c.Disc;
  std::memset(out, 0, kBlockSize);
  uint32_t last = MrwRawLastBlock(d);
  if (r == last - 31) {
    std::memcpy(out, "SIP", 3);
    out[31] = kTableCount;
    for (uint32_t t = 0; t < kTableCount; ++t) Put24(out + 56 + 3 * t, TableStart(t));
    return true;
  }
  for (uint32_t t = 0; t < kTableCount; ++t) {
    if (r != TableStart(t)) continue;
    std::memcpy(out, "SDT", 3);
    uint32_t count = t == 0 ? static_cast<uint32_t>(d.MrwDefects.size()) : 0;
    if (count > (kBlockSize - 32) / 6) count = (kBlockSize - 32) / 6;
    Put16(out + 8, count);
    Put16(out + 10, 32 + 6 * count);
    if (t != 0) out[17] = out[18] = out[19] = 0xFF;  // holds no table
    for (uint32_t i = 0; i < count; ++i) {
      Put24(out + 32 + 6 * i, d.MrwDefects[i].first & 0xFFFFF);
      Put24(out + 35 + 6 * i, d.MrwDefects[i].second & 0xFFFFF);
    }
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
      if (defect.first == user) return false;  // the defective block itself does not read
  } else {
    for (auto& defect : d.MrwDefects)
      if (defect.second == r) user = defect.first;  // a spare block holding a replacement
  }
  if (user < 0 || user >= d.FormattedBlocks) return true;
  int fd = c.Session.ImageFd();
  return fd >= 0 && pread(fd, out, kBlockSize, static_cast<off_t>(user) * kBlockSize) >= 0;
}

}  // namespace ostrel::mmc
