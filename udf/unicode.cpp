#include "unicode.h"

#include <cstring>
#include <vector>

#include "image.h"

namespace udf {

namespace {

// Decodes UTF-8 (sequences of 1 to 6 bytes); false on a broken sequence.
bool DecodeUtf8(const char* text, std::vector<uint32_t>& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint8_t b = *p++;
    int more;
    uint32_t cp;
    if (b < 0x80) { cp = b; more = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; more = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; more = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; more = 3; }
    else if ((b & 0xFC) == 0xF8) { cp = b & 0x03; more = 4; }
    else if ((b & 0xFE) == 0xFC) { cp = b & 0x01; more = 5; }
    else return false;
    for (int i = 0; i < more; ++i) {
      if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminator
      cp = (cp << 6) | (*p++ & 0x3F);
    }
    out.push_back(cp);
  }
  return true;
}

// The system ANSI code page of this platform layer: Windows-1252.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint16_t AnsiToUtf16(uint8_t b) { return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b; }

}  // namespace

bool LabelHasHighBytes(const char* label) {
  for (const char* p = label; *p != 0; ++p)
    if (static_cast<uint8_t>(*p) & 0x80) return true;
  return false;
}

void EncodeLabelDstring(uint8_t* field, const char* label, size_t n, uint32_t flags) {
  std::memset(field, 0, n);
  if (n < 2 || label == nullptr) return;
  // A d-string with no characters is recorded as all zero bytes.
  if (*label == 0) return;

  if ((flags & UDF_FLAG_LABEL_ANSI16) != 0) {
    size_t room = (n - 2) / 2;
    size_t count = 0;
    field[0] = 16;
    for (const char* p = label; *p != 0 && count < room; ++p, ++count) {
      uint16_t unit = AnsiToUtf16(static_cast<uint8_t>(*p));
      field[1 + 2 * count] = uint8_t(unit >> 8);
      field[2 + 2 * count] = uint8_t(unit);
    }
    field[n - 1] = uint8_t(1 + 2 * count);
    return;
  }

  std::vector<uint32_t> cps;
  if (!DecodeUtf8(label, cps)) return;
  bool wide = false;
  for (uint32_t cp : cps) {
    if (cp > 0xFFFF) return;  // outside what 16-bit CS0 can hold
    if (cp > 255) wide = true;
  }
  size_t bytes = cps.size() * (wide ? 2 : 1);
  if (bytes > n - 2) return;  // does not fit: recorded as empty
  field[0] = wide ? 16 : 8;
  uint8_t* out = field + 1;
  for (uint32_t cp : cps) {
    if (wide) *out++ = uint8_t(cp >> 8);
    *out++ = uint8_t(cp);
  }
  field[n - 1] = uint8_t(1 + bytes);
}

}  // namespace udf
