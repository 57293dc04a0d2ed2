// Reading and writing the big-endian fields of MMC data.
#pragma once

#include <cstdint>

// Byte 0 is the most significant, so the bytes 00 01 02 03 read as 0x00010203. Each byte is
// widened to uint32_t before shifting, so p[0] << 24 cannot overflow a signed int.
inline uint32_t GetBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetBE24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }
inline void SetBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24); p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8); p[3] = static_cast<uint8_t>(v);
}
// Only the low 24 bits of v are kept: 0x01ABCDEF writes AB CD EF, and the 0x01 is dropped.
inline void SetBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16); p[1] = static_cast<uint8_t>(v >> 8); p[2] = static_cast<uint8_t>(v);
}
inline void SetBE16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
// The sum wraps modulo 2^32, so adding 1 to FF FF FF FF leaves 00 00 00 00.
inline void AddBE32(uint8_t* p, uint32_t v) { SetBE32(p, GetBE32(p) + v); }
inline bool LessBE32(const uint8_t* p, uint32_t v) { return GetBE32(p) < v; }
inline bool EqualBE32(const uint8_t* p, uint32_t v) { return GetBE32(p) == v; }
inline bool NotEqualBE32(const uint8_t* p, uint32_t v) { return GetBE32(p) != v; }
inline bool EqualBE16(const uint8_t* p, uint16_t v) { return GetBE16(p) == v; }

// Adds `v` to an 8-byte both-byte-order field (little-endian half first, then
// the big-endian half), as ISO 9660 records numbers.
inline void AddBothEndian32(uint8_t* p, uint32_t v) {
  uint32_t le = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                static_cast<uint32_t>(p[3]) << 24;
  // Each half is read, added to and written back from its own stored value. The little-endian half
  // here and the big-endian half through AddBE32 each wrap modulo 2^32 on their own.
  le += v;
  p[0] = static_cast<uint8_t>(le); p[1] = static_cast<uint8_t>(le >> 8);
  p[2] = static_cast<uint8_t>(le >> 16); p[3] = static_cast<uint8_t>(le >> 24);
  AddBE32(p + 4, v);
}
