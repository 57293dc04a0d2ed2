#include "udf_tag.h"

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr uint32_t kTagBytes = 16;
}  // namespace

CUdfTagCrcTable::CUdfTagCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) v = static_cast<uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
    table_[i] = v;
  }
}

uint16_t CUdfTagCrcTable::Crc(const uint8_t* bytes, uint32_t count) const {
  uint16_t crc = 0;
  for (uint32_t i = 0; i < count; ++i) crc = static_cast<uint16_t>(table_[(crc >> 8 ^ bytes[i]) & 0xFF] ^ crc << 8);
  return crc;
}

uint16_t TagIdentifier(const uint8_t* sector) { return Le16(sector); }
uint32_t TagLocation(const uint8_t* sector) { return Le32(sector + 12); }

bool FinishTag(const CUdfTagCrcTable& crc, uint8_t* sector, uint32_t location) {
  if (sector == nullptr) return false;
  PutLe32(sector + 12, location);
  // The CRC length comes from the disc: it never reaches past the sector.
  uint32_t length = Le16(sector + 10);
  if (length > kSectorBytes - kTagBytes) {
    length = kSectorBytes - kTagBytes;
    PutLe16(sector + 10, static_cast<uint16_t>(length));
  }
  PutLe16(sector + 8, crc.Crc(sector + kTagBytes, length));
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kTagBytes; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + sector[i]);
  sector[4] = sum;
  return true;
}

bool IsVatIcb(const uint8_t* sector) {
  const uint16_t id = TagIdentifier(sector);
  if (id != kTagFileEntry && id != kTagExtendedFileEntry) return false;
  return sector[27] == 0 || sector[27] == 248;
}
