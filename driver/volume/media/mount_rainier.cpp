// Mount Rainier discs read in a drive without Mount Rainier support: the
// address translation and the disc's defect tables.
//
// The tables as the disc keeps them (device addresses, link blocks hidden):
// the "SIP" block 31 blocks before READ CAPACITY's last block names the start
// of seven copies of the defect table at bytes 56-76; each copy is 7 "SDT"
// blocks, each recorded four times inside one packet. A table block counts
// its bytes in use at 10-11 (32 of header) and lists 6-byte entries from byte
// 32: the defective user block and its replacement, 20 bits each behind a
// status nibble.
#include "udf_media.h"

namespace {

constexpr ULONG kTableTag = TAG("UdfL");
constexpr ULONG kSipOffsetFromEnd = 31;
// Seven copies of the defect table, each of 7 blocks recorded four times
// inside one packet.
constexpr ULONG kTables = 7;
constexpr ULONG kTableBlocks = 7;
constexpr ULONG kTableSpan = 31;
constexpr ULONG kCopyOffset[4][kTableBlocks] = {
    {0, 0, 0, 0, 4, 4, 4}, {4, 4, 4, 4, 8, 8, 8}, {16, 16, 18, 18, 20, 20, 22}, {18, 18, 20, 20, 22, 22, 24}};
constexpr ULONG kSipAddressOffset = 56;
constexpr ULONG kSdtBytesInUseOffset = 10;
constexpr ULONG kSdtUnusedOffset = 17;
constexpr ULONG kSdtEntryOffset = 32;
constexpr ULONG kSdtEntrySize = 6;
constexpr ULONG kBlock = 2048;

// Some drives count the link blocks in READ CAPACITY of a fixed-packet
// disc. Where the reported last block can only be such a count (8 cm and
// 12 cm discs), the count of blocks that read is worked out from it.
ULONG ReadableLastBlock(ULONG n) {
  if (n > 307200 || (n > 87040 && n < 107520)) n = ULONG(((ULONGLONG(n) + 1) * 32 / 39 + 31) / 32 * 32 - 1);
  return n;
}

ULONG Status(const UCHAR* b) { return b[0] >> 4; }

// Entries a table block holds: bytes in use (header included) at 10-11; a
// block marked as holding no table (0xFF at 17-19) holds none.
ULONG EntriesIn(const UCHAR* block) {
  if (block[kSdtUnusedOffset] == 0xFF && block[kSdtUnusedOffset + 1] == 0xFF && block[kSdtUnusedOffset + 2] == 0xFF)
    return 0;
  ULONG used = ULONG(block[kSdtBytesInUseOffset]) << 8 | block[kSdtBytesInUseOffset + 1];
  if (used < kSdtEntryOffset) return 0;
  if (used > kBlock) used = kBlock;
  return (used - kSdtEntryOffset) / kSdtEntrySize;
}

}  // namespace

ULONG UdfGet20BitAddress(const UCHAR* b) { return ULONG(b[0] & 0x0F) << 16 | ULONG(b[1]) << 8 | b[2]; }

ULONG UdfMrwToPhysical(ULONG a) {
  // Physical position: 32 user blocks and 7 link blocks per packet, 8 spare
  // packets of 39 blocks after every 136 packets, 1710 blocks of lead-in.
  // A legacy drive hides the link blocks and a 150-block pre-gap: the device
  // block r has r + 7 (r / 32) + 150 = p, which is a + 256 (a / 4352) + 1280.
  return a + 256 * (a / 4352) + 1280;
}

ULONG UdfLookupMrwDefect(PDRIVE_CONTEXT c, ULONG block) {
  LONGLONG lbn = -1;
  if (FsRtlLookupLargeMcbEntry(&c->MrwDefectMap, block, &lbn, nullptr, nullptr, nullptr, nullptr) && lbn != -1)
    return static_cast<ULONG>(lbn);
  return block;
}

BOOLEAN UdfLoadMrwDefects(PDRIVE_CONTEXT c) {
  bool mrwProfile = c->Profile == 0x0A || c->Profile == 0x1A;
  if ((c->DiscInfo[2] & 3) != 2) return FALSE;
  if (mrwProfile && UdfFeatureCurrent(c, 0x0028)) return FALSE;
  ULONG last = 0;
  if (!NT_SUCCESS(UdfReadCapacity(c, &last))) return FALSE;
  last = ReadableLastBlock(last);
  if (last <= kSipOffsetFromEnd) return FALSE;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kBlock, kTableTag));
  if (!block) return FALSE;
  NtFinally freeBlock([&](bool) { ExFreePoolWithTag(block, kTableTag); });
  if (!NT_SUCCESS(UdfScsiRead10(c, last - kSipOffsetFromEnd, block, 1, TRUE))) return FALSE;
  UCHAR sip[80];
  std::memcpy(sip, block, sizeof sip);
  if (std::memcmp(sip, "SIP", 3) != 0) return FALSE;
  for (ULONG t = 0; t < kTables; ++t) {
    ULONG start = UdfGet20BitAddress(sip + kSipAddressOffset + 3 * t);
    if (start > last || last - start < kTableSpan - 1) continue;  // not a table of this disc
    for (ULONG b = 0; b < kTableBlocks; ++b) {
      // The first copy that reads stands for the block.
      bool read = false;
      for (ULONG copy = 0; copy < 4 && !read; ++copy)
        read = NT_SUCCESS(UdfScsiRead10(c, start + b + kCopyOffset[copy][b], block, 1, TRUE));
      if (!read || std::memcmp(block, "SDT", 3) != 0) continue;
      ULONG count = EntriesIn(block);
      for (ULONG e = 0; e < count; ++e) {
        const UCHAR* entry = block + kSdtEntryOffset + e * kSdtEntrySize;
        ULONG defective = UdfGet20BitAddress(entry), replacement = UdfGet20BitAddress(entry + 3);
        if (replacement == 0) break;  // no replacement lies in the lead-in: the list ends
        // The status nibbles: only an entry for a defective block whose
        // replacement is usable moves the block.
        if (Status(entry) != 0 || (Status(entry + 3) & 0xC) != 0) continue;
        // A replacement the disc cannot hold: the table is damaged, and
        // following it would read other blocks' data.
        if (replacement > last || defective > last) return FALSE;
        // The table names the user block; the map is kept by the device
        // block it would be read from.
        ULONG device = UdfMrwToPhysical(defective);
        FsRtlRemoveLargeMcbEntry(&c->MrwDefectMap, device, 1);
        FsRtlAddLargeMcbEntry(&c->MrwDefectMap, device, replacement, 1);
      }
    }
  }
  return TRUE;
}
