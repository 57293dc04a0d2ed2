// MMC parameter and response records the drive layer reads and writes, laid
// out as MMC lays them out (big-endian fields). Each starts zeroed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drive/big_endian.h"
#include "ostrel/win32_time.h"

template <size_t N>
struct MmcRecord {
  uint8_t Data[N];
  MmcRecord() { std::memset(Data, 0, N); }
  static constexpr size_t kSize = N;
};

// GET EVENT STATUS NOTIFICATION: the 10-byte command block and the 8-byte
// answer of the media class (event header, media event descriptor; the media
// status is byte 5, bit 0 the open tray).
struct GesnCdb : MmcRecord<10> {};
struct GesnResponse : MmcRecord<8> {
  uint8_t MediaStatus() const { return Data[5]; }
};

// MODE SENSE(10) / MODE SELECT(10) data: 8-byte mode parameter header, then the page.
struct ModePageBuffer : MmcRecord<64> {
  static constexpr size_t kPageOffset = 8;
  uint8_t* Page() { return Data + kPageOffset; }
  const uint8_t* Page() const { return Data + kPageOffset; }
  uint16_t ModeDataLength() const { return GetBE16(Data); }
};

// GET CONFIGURATION data with one feature: 8-byte header and the descriptor.
template <size_t N>
struct FeatureResponse : MmcRecord<N> {
  uint32_t DataLength() const { return GetBE32(this->Data); }
  uint16_t FeatureCode() const { return GetBE16(this->Data + 8); }
  bool Current() const { return (this->Data[10] & 0x01) != 0; }
  uint8_t FirstFeatureByte() const { return this->Data[12]; }
};
using FeatureResponse16 = FeatureResponse<16>;
using FeatureResponse20 = FeatureResponse<20>;

// The first byte of the Formattable feature: its BD formats (certification,
// quick certification, expansion, no spare area), held in a descriptor that
// reaches that byte only when the drive supports BD formats.
inline constexpr uint8_t kFormattableBdFormats = 0x0F;
inline constexpr uint8_t kFormattableQuickCertification = 0x02;
inline constexpr uint32_t kFormattableBdDataLength = 16;

// READ FORMAT CAPACITIES: capacity list header and the current/maximum descriptor.
struct CapacityListHead : MmcRecord<12> {
  uint8_t ListLength() const { return Data[3]; }
  uint32_t BlockCount() const { return GetBE32(Data + 4); }
  uint8_t DescriptorType() const { return Data[8] & 0x03; }
};

struct FormatCapacityDescriptor : MmcRecord<8> {
  uint32_t BlockCount() const { return GetBE32(Data); }
  uint8_t FormatType() const { return Data[4] >> 2; }
  uint32_t Parameter() const { return GetBE24(Data + 5); }
};

// FORMAT UNIT parameter list: 4-byte format list header (byte 1 bit 1 =
// immediate) and an 8-byte format descriptor; the 16-byte form goes with
// FORMAT UNIT byte 1 = 0x17.
template <size_t N>
struct FormatParameterListT : MmcRecord<N> {
  bool Immediate() const { return (this->Data[1] & 0x02) != 0; }
};
using FormatParameterList = FormatParameterListT<12>;
using FormatParameterList16 = FormatParameterListT<16>;

// SEND DISC STRUCTURE format 0x0F parameter list: data length 20, then 14
// digit characters (YYYYMMDDhhmmss) at offset 8, without a terminator.
struct TimestampStructure : MmcRecord<22> {
  TimestampStructure() { SetBE16(Data, 20); }
  void SetTime(const SYSTEMTIME& localTime);
};

// SEND DISC STRUCTURE format 0x23 parameter list: data length 10, the layer
// jump address at offset 8.
struct LayerJumpAddressList : MmcRecord<12> {
  LayerJumpAddressList() { SetBE16(Data, 10); }
  void SetAddress(uint32_t lba) { SetBE32(Data + 8, lba); }
};

// One entry of READ DISC STRUCTURE format 0xFF.
struct DiscStructureEntry {
  uint8_t Format = 0;
  uint8_t Flags = 0;  // bit 7 SEND supported, bit 6 READ supported
  uint16_t Length = 0;
  bool SendSupported() const { return (Flags & 0x80) != 0; }
  bool ReadSupported() const { return (Flags & 0x40) != 0; }
};

class CScsiDrv;

// The list of disc structures the drive can read and send for the medium.
class DiscStructureList {
 public:
  static constexpr size_t kBufferSize = 1024;
  // READ DISC STRUCTURE format 0xFF (media type 1 when `bd`, else 0); on
  // success the list is parsed, on failure it keeps its old entries.
  uint32_t Read(CScsiDrv& drive, bool bd);
  // `data` holds `size` bytes of the response; the drive's data length is
  // never followed past them.
  void Parse(const uint8_t* data, size_t size);
  const DiscStructureEntry* FindDiscStructureEntry(uint8_t format) const;
  const std::vector<DiscStructureEntry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<DiscStructureEntry> entries_;
};
