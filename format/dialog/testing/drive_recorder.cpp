/*
 * Edits the emulated drive's answers to GET CONFIGURATION requests for feature 0x0023, so a test
 * can set that feature's first data byte or remove the feature.
 */
#include "drive_recorder.h"

#include <cstring>

namespace format_dialog_test {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// GET CONFIGURATION for one feature: its descriptor starts at byte 8.
void RewriteFormattable(const DriveVariant& v, uint8_t* data, uint32_t length) {
  // Needs at least 13 bytes so that byte 12 exists.
  if (v.FormattableBits == -1 || length < 13 || Be16(data + 8) != 0x0023) return;
  if (v.FormattableBits == -2) {
    std::memset(data, 0, length);
    data[3] = 4;  // the header alone
    return;
  }
  data[12] = static_cast<uint8_t>(v.FormattableBits);
}

}  // namespace

void SetDriveVariant(const DriveVariant& variant) {
  ostrel::mmc::testing::SetAnswerRewriter([variant](const std::vector<uint8_t>& cdb, uint8_t* data, uint32_t length) {
    // Opcode 0x46 is GET CONFIGURATION, and CDB bytes 2–3 hold the starting feature number.
    if (cdb.size() >= 4 && cdb[0] == 0x46 && Be16(&cdb[2]) == 0x0023) RewriteFormattable(variant, data, length);
  });
}

}  // namespace format_dialog_test
