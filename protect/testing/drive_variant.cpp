/*
 * Rewrites two kinds of emulated-drive answers according to a DriveVariant: the first byte of the
 * write-protect feature in GET CONFIGURATION answers, and the 0xC0 entry of the disc-structure
 * list. The lambda captures the variant by value, so the caller's struct may go away after the
 * call.
 */
#include "drive_variant.h"

#include <algorithm>
#include <cstring>

namespace latchmere_test {
namespace {

// Reads a big-endian 16-bit value, e.g. {0x01, 0x02} gives 0x0102.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// GET CONFIGURATION answers: the feature 0x04 descriptor starts at byte 8.
void RewriteFeature(const DriveVariant& v, uint8_t* data, uint32_t length) {
  // Needs bytes 8 to 12: the feature code at 8 and 9, and byte 12, which is rewritten. A
  // FeatureBits of -1 leaves the answer as the drive gave it.
  if (v.FeatureBits < 0 || length < 13 || Be16(data + 8) != 0x0004) return;
  data[12] = static_cast<uint8_t>(v.FeatureBits);
}

// READ DISC STRUCTURE format 0xFF answers: 4-byte entries after the header.
void RewriteList(const DriveVariant& v, uint8_t* data, uint32_t length) {
  if (v.List == StructureListVariant::AsDrive || length < 4) return;
  // The list ends at the header's length plus its own two bytes, clamped to what was read. For
  // example, header 0x000E with 64 bytes read gives end 16, so the entries are at 4, 8 and 12.
  uint32_t end = std::min<uint32_t>(length, Be16(data) + 2u);
  for (uint32_t at = 4; at + 4 <= end; at += 4) {
    if (data[at] != 0xC0) continue;
    if (v.List == StructureListVariant::C0ReadOnly) {
      data[at + 1] &= 0x7F;
    } else {
      // Shifts the later entries down over this one, zeroes the freed last four bytes and shrinks
      // the header length by 4. Only the first 0xC0 entry is handled.
      std::memmove(data + at, data + at + 4, end - at - 4);
      std::memset(data + end - 4, 0, 4);
      PutBe16(data, Be16(data) - 4u);
    }
    return;
  }
}

}  // namespace

void SetDriveVariant(const DriveVariant& variant) {
  ostrel::mmc::testing::SetAnswerRewriter([variant](const std::vector<uint8_t>& cdb, uint8_t* data, uint32_t length) {
    if (cdb[0] == 0x46 && cdb.size() >= 4 && Be16(&cdb[2]) == 0x0004) RewriteFeature(variant, data, length);
    if (cdb[0] == 0xAD && cdb.size() >= 8 && cdb[7] == 0xFF) RewriteList(variant, data, length);
  });
}

}  // namespace latchmere_test
