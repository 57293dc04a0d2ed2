// OSTA compressed Unicode (CS0) d-strings for the volume label.
#pragma once

#include <cstddef>
#include <cstdint>

namespace udf {

// Zeroes the n-byte field and records label in it: as 8-bit text by code
// point (flag 0x80) or from the locale's character set (the ANSI code page's
// place here) as 16-bit CS0 (flag 0x40); a label longer than the field holds
// is cut.
void EncodeLabelDstring(uint8_t* field, const char* label, size_t n, uint32_t flags);
// True when any byte has its top bit set (the label needs 16-bit CS0).
bool LabelHasHighBytes(const char* label);

// Bytes of characters a 128-byte logical volume identifier holds; the 32-byte
// volume identifier of the primary volume descriptor keeps what fits of them.
inline constexpr size_t kMaxLabelBytes = 126;

// Why a label cannot be recorded whole: bytes that are no text of the user's
// character set, or more characters than the logical volume identifier holds.
enum class LabelFault { None, NotText, TooLong };
LabelFault CheckLabel(const char* label);

}  // namespace udf
