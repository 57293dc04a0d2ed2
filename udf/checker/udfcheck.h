// An independent UDF image checker, written from ECMA-167 and the OSTA UDF
// revisions 1.50 to 2.60. It reads an image file block by block and reports
// every inconsistency it finds. It shares nothing with the volume builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace udfcheck {

struct CheckOptions {
  uint32_t SessionStart = 0;    // first block of the session (anchor at +256)
  bool RequireVrs = false;      // the volume recognition sequence must be present
  uint32_t VatBlock = 0;        // block of the VAT file entry; 0 = the image's last block
};

// At most this many errors are kept; those beyond are only counted.
inline constexpr size_t kMaxErrors = 100;

struct CheckResult {
  std::vector<std::string> Errors;
  uint64_t ErrorsLeftOut = 0;         // found beyond kMaxErrors

  std::vector<std::string> Warnings;  // allowed, but worth knowing
  std::string VolumeIdentifier;   // PVD, as UTF-8
  std::string LogicalVolumeIdentifier;  // LVD, as UTF-8
  uint16_t Revision = 0;
  std::vector<std::string> PartitionMaps;  // "type1", "sparable", "virtual", "metadata"
  std::vector<std::string> RootNames;      // names in the root directory (no parent)
  std::vector<std::string> StreamNames;    // names in the system stream directory
  std::vector<uint32_t> AnchorBlocks;
  uint32_t Files = 0;
  uint32_t Directories = 0;
  uint32_t FreeBlocks = 0;   // from the space bitmap, when there is one
  bool Ok() const { return Errors.empty(); }
  std::string Summary() const;
  // "N more errors left out" when errors went beyond the cap, else "".
  std::string LeftOutLine() const;
};

CheckResult CheckUdfImage(const std::string& path, const CheckOptions& options);

// CRC-CCITT (polynomial 0x1021, initial value 0) as ECMA-167 7.2.6 gives it.
uint16_t Crc16Ccitt(const uint8_t* bytes, size_t count);

}  // namespace udfcheck
