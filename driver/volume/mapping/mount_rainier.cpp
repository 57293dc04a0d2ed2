// Mount Rainier discs read in a drive without Mount Rainier support: the
// address translation and the disc's defect tables.
#include "udf_media.h"

namespace {

constexpr ULONG kTableTag = TAG("UdfL");
constexpr ULONG kSipOffsetFromEnd = 31;
constexpr ULONG kMaxTables = 8;
constexpr ULONG kSipCountOffset = 31;
constexpr ULONG kSipAddressOffset = 56;
constexpr ULONG kSdtCountOffset = 8;
constexpr ULONG kSdtUnusedOffset = 17;
constexpr ULONG kSdtEntryOffset = 32;
constexpr ULONG kSdtEntrySize = 6;
constexpr ULONG kBlock = 2048;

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
  if (!NT_SUCCESS(UdfReadCapacity(c, &last)) || last <= kSipOffsetFromEnd) return FALSE;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kBlock, kTableTag));
  if (!block) return FALSE;
  NtFinally freeBlock([&](bool) { ExFreePoolWithTag(block, kTableTag); });
  if (!NT_SUCCESS(UdfScsiRead10(c, last - kSipOffsetFromEnd, block, 1, TRUE))) return FALSE;
  UCHAR sip[80];
  std::memcpy(sip, block, sizeof sip);
  if (std::memcmp(sip, "SIP", 3) != 0) return FALSE;
  ULONG tables = sip[kSipCountOffset] < kMaxTables ? sip[kSipCountOffset] : kMaxTables;
  for (ULONG i = 0; i < tables; ++i) {
    ULONG address = UdfGet20BitAddress(sip + kSipAddressOffset + 3 * i);
    if (!NT_SUCCESS(UdfScsiRead10(c, address, block, 1, TRUE))) continue;
    if (std::memcmp(block, "SDT", 3) != 0) continue;
    if (block[kSdtUnusedOffset] == 0xFF && block[kSdtUnusedOffset + 1] == 0xFF && block[kSdtUnusedOffset + 2] == 0xFF)
      continue;
    // The count comes from the disc: the walk stays inside the block.
    ULONG count = ULONG(block[kSdtCountOffset]) << 8 | block[kSdtCountOffset + 1];
    ULONG fits = (kBlock - kSdtEntryOffset) / kSdtEntrySize;
    if (count > fits) count = fits;
    for (ULONG e = 0; e < count; ++e) {
      const UCHAR* entry = block + kSdtEntryOffset + e * kSdtEntrySize;
      ULONG defective = UdfGet20BitAddress(entry), replacement = UdfGet20BitAddress(entry + 3);
      if (defective == 0 || replacement == 0) break;
      FsRtlRemoveLargeMcbEntry(&c->MrwDefectMap, defective, 1);
      FsRtlAddLargeMcbEntry(&c->MrwDefectMap, defective, replacement, 1);
    }
  }
  return TRUE;
}
