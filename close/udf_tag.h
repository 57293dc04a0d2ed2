// Descriptor tags of the anchor and VAT ICB copies that Close writes: the
// descriptor CRC of ECMA-167 (polynomial 0x1021, initial value 0, most
// significant bit first) from a table built at run time, and the tag
// checksum.
#pragma once

#include <cstdint>

#include "udf/record_readers.h"

inline constexpr uint32_t kSectorBytes = udf::kBlockSize;

// The 256-entry table of the descriptor CRC.
class CUdfTagCrcTable {
 public:
  CUdfTagCrcTable();
  uint16_t Crc(const uint8_t* bytes, uint32_t count) const;

 private:
  uint16_t table_[256];
};

// Sets the tag location of the 2048-byte descriptor `sector`, then its
// descriptor CRC over the CRC length the tag gives (never past the sector)
// and its tag checksum. False for a missing descriptor.
bool FinishTag(const CUdfTagCrcTable& crc, uint8_t* sector, uint32_t location);
