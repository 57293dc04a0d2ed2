// Descriptor tags of the anchor and VAT ICB copies that Close writes: the
// descriptor CRC of ECMA-167 (polynomial 0x1021, initial value 0, most
// significant bit first) from a table built at run time, and the tag
// checksum.
#pragma once

#include <cstdint>

inline constexpr uint32_t kSectorBytes = 2048;
inline constexpr uint16_t kTagAnchor = 2;
inline constexpr uint16_t kTagFileEntry = 261;
inline constexpr uint16_t kTagExtendedFileEntry = 266;

// The 256-entry table of the descriptor CRC.
class CUdfTagCrcTable {
 public:
  CUdfTagCrcTable();
  uint16_t Crc(const uint8_t* bytes, uint32_t count) const;

 private:
  uint16_t table_[256];
};

uint16_t TagIdentifier(const uint8_t* sector);
uint32_t TagLocation(const uint8_t* sector);

// Sets the tag location of the 2048-byte descriptor `sector`, then its
// descriptor CRC over the CRC length the tag gives (never past the sector)
// and its tag checksum. False for a missing descriptor.
bool FinishTag(const CUdfTagCrcTable& crc, uint8_t* sector, uint32_t location);

// Whether `sector` holds the VAT's file entry: a file entry or extended
// file entry whose ICB file type (byte 27) is 0 or 248.
bool IsVatIcb(const uint8_t* sector);
