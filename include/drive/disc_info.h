// READ DISC INFORMATION (34 bytes) and READ TRACK INFORMATION (48 bytes) data,
// laid out as MMC lays them out. The accessors read the fields the programs use.
#pragma once

#include <cstdint>
#include <cstring>

#include "drive/big_endian.h"

struct DiscInfo {
  uint8_t Data[34];

  DiscInfo() { std::memset(Data, 0, sizeof(Data)); }

  // Byte 2 bits 0-1: 0 empty, 1 incomplete, 2 complete, 3 other.
  uint8_t DiscStatus() const { return Data[2] & 0x03; }
  // Byte 2 bits 2-3: 0 empty, 1 incomplete, 3 complete.
  uint8_t LastSessionState() const { return (Data[2] >> 2) & 0x03; }
  bool Erasable() const { return (Data[2] & 0x10) != 0; }
  // Byte 7 bits 0-1: 0 none, 1 started and stopped, 2 in progress, 3 complete.
  uint8_t BackgroundFormatStatus() const { return Data[7] & 0x03; }
  // 16-bit numbers whose low and high bytes lie apart.
  uint16_t Sessions() const { return static_cast<uint16_t>(Data[9] << 8 | Data[4]); }
  uint16_t FirstTrackInLastSession() const { return static_cast<uint16_t>(Data[10] << 8 | Data[5]); }
  uint16_t LastTrackInLastSession() const { return static_cast<uint16_t>(Data[11] << 8 | Data[6]); }
};
static_assert(sizeof(DiscInfo) == 34);

inline constexpr uint8_t kDiscStatusEmpty = 0;
inline constexpr uint8_t kDiscStatusIncomplete = 1;
inline constexpr uint8_t kDiscStatusComplete = 2;
inline constexpr uint8_t kSessionStateIncomplete = 1;
inline constexpr uint8_t kSessionStateComplete = 3;
inline constexpr uint8_t kBackgroundFormatInProgress = 2;

struct TrackInfo {
  uint8_t Data[48];

  TrackInfo() { std::memset(Data, 0, sizeof(Data)); }

  uint16_t TrackNumber() const { return static_cast<uint16_t>(Data[32] << 8 | Data[2]); }
  uint16_t SessionNumber() const { return static_cast<uint16_t>(Data[33] << 8 | Data[3]); }
  uint8_t TrackMode() const { return Data[5] & 0x0F; }
  bool ReservedTrack() const { return (Data[6] & 0x80) != 0; }
  bool Blank() const { return (Data[6] & 0x40) != 0; }
  bool Packet() const { return (Data[6] & 0x20) != 0; }
  bool FixedPacket() const { return (Data[6] & 0x10) != 0; }
  uint8_t DataMode() const { return Data[6] & 0x0F; }
  bool NextWritableValid() const { return (Data[7] & 0x01) != 0; }
  bool LastRecordedValid() const { return (Data[7] & 0x02) != 0; }
  uint32_t StartAddress() const { return GetBE32(Data + 8); }
  uint32_t NextWritableAddress() const { return GetBE32(Data + 12); }
  uint32_t FreeBlocks() const { return GetBE32(Data + 16); }
  uint32_t FixedPacketSize() const { return GetBE32(Data + 20); }
  uint32_t TrackSize() const { return GetBE32(Data + 24); }
  uint32_t LastRecordedAddress() const { return GetBE32(Data + 28); }
};
static_assert(sizeof(TrackInfo) == 48);
