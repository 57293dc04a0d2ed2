/*
 * Computes the ECMA-167 descriptor CRC through a table built once per CUdfTagCrcTable object, and
 * completes a descriptor tag in place. FinishTag stores the location and the CRC before the
 * checksum, since the checksum sums the tag bytes that hold them.
 */
#include "udf_tag.h"

#include <algorithm>

CUdfTagCrcTable::CUdfTagCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    // Each entry is its index shifted through eight shift-and-xor steps.
    for (int bit = 0; bit < 8; ++bit) v = static_cast<uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
    table_[i] = v;
  }
}

uint16_t CUdfTagCrcTable::Crc(const uint8_t* bytes, uint32_t count) const {
  uint16_t crc = 0;
  // Does one table lookup per byte; a count of zero gives 0.
  for (uint32_t i = 0; i < count; ++i) crc = static_cast<uint16_t>(table_[(crc >> 8 ^ bytes[i]) & 0xFF] ^ crc << 8);
  return crc;
}

bool FinishTag(const CUdfTagCrcTable& crc, uint8_t* sector, uint32_t location) {
  if (sector == nullptr) return false;
  auto tag = udf::LoadRecord<udf::DescriptorTag>(sector);
  tag.TagLocation = location;
  // The CRC length comes from the disc: it never reaches past the sector.
  tag.DescriptorCrcLength = std::min<uint16_t>(tag.DescriptorCrcLength, kSectorBytes - sizeof tag);
  tag.DescriptorCrc = crc.Crc(sector + sizeof tag, tag.DescriptorCrcLength);
  udf::StoreRecord(sector, tag);
  UDF_SET_FIELD(sector, DescriptorTag, TagChecksum, udf::ComputeTagChecksum(sector));
  return true;
}
