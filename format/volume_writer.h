// WriteVolumeImage: the finished volume image turned into WRITE(10) commands,
// whole 32-block packets on fixed-packet media and runs of up to 64 blocks
// otherwise, each write remembered for the verification.
#pragma once

#include <cstdint>
#include <vector>

#include "SCSIDrv.h"
#include "format_state.h"
#include "udf/mkudffs.h"

class CDriveVolumeSink : public udf::CVolumeImageSink {
 public:
  static constexpr uint32_t kFixedPacket = 32;
  static constexpr uint32_t kVariablePacket = 64;

  // `start` is S: fixed packets are counted from it. `recorded` gets one entry
  // per write when `verify` is on.
  CDriveVolumeSink(CScsiDrv& drive, bool fixedPackets, bool verify, uint32_t start,
                   std::vector<RecordedRange>& recorded)
      : drive_(drive), fixed_(fixedPackets), verify_(verify), start_(start), recorded_(recorded) {}

  uint32_t WriteVolumeImage(const udf::VolumeImage& image) override;

 private:
  uint32_t Flush();
  uint32_t PacketBlocks() const { return fixed_ ? kFixedPacket : kVariablePacket; }
  uint32_t PacketStartFor(uint32_t block) const;

  CScsiDrv& drive_;
  bool fixed_;
  bool verify_;
  uint32_t start_;
  std::vector<RecordedRange>& recorded_;
  std::vector<uint8_t> buffer_;
  uint32_t packet_ = 0;  // c: first block of the pending packet
  uint32_t filled_ = 0;  // n: blocks of the pending packet that hold data (highest + 1)
  uint32_t volumeEnd_ = 0;
};
