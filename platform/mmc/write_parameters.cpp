// The write parameters mode page (05) as the drive applies it to WRITE. On
// the media recorded in tracks (CD-R, CD-RW, DVD-R, DVD-RW sequential,
// DVD-R DL) the page's write type, fixed-packet bit, packet size and data
// block type must suit the medium and the track written, and a blank CD
// track takes the recording the page sets at its first write. The other
// media (DVD+R, DVD+RW, DVD-RAM, DVD-RW restricted overwrite, BD, Mount
// Rainier) are written without the page.
#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

struct WriteParameters {
  uint8_t WriteType;
  bool FixedPacket;
  uint8_t TrackMode;
  uint8_t BlockType;
  uint32_t PacketSize;
};

WriteParameters Current(const CommandContext& c) {
  const uint8_t* p = c.Drive.WriteParameters.data();
  return {static_cast<uint8_t>(p[2] & 0x0F), (p[3] & 0x20) != 0, static_cast<uint8_t>(p[3] & 0x0F),
          static_cast<uint8_t>(p[4] & 0x0F), Be32(p + 10)};
}

bool CdTrackWrite(CommandContext& c, const Track& t, uint32_t count, const WriteParameters& w) {
  // Session-at-once waits for a cue sheet, which this drive does not take.
  if (w.WriteType == kWriteTypeSessionAtOnce) return c.Fail(kSenseIllegalRequest, kAscCommandSequenceError), false;
  if (w.WriteType != kWriteTypePacket && w.WriteType != kWriteTypeTrackAtOnce)
    return c.Fail(kSenseIllegalRequest, kAscIllegalModeForThisTrack), false;
  // The user data of a block is 2048 bytes: mode 1 (8) or mode 2 form 1 (10).
  if (w.BlockType != 8 && w.BlockType != 10) return c.Fail(kSenseIllegalRequest, kAscIllegalModeForThisTrack), false;
  const bool packet = w.WriteType == kWriteTypePacket;
  const bool fixed = packet && w.FixedPacket;
  if (!t.Blank() || c.Disc->Formatted) {
    // Appending to a recording: the same kind of recording.
    if (t.Packet != packet || (packet && t.FixedPacket != fixed))
      return c.Fail(kSenseIllegalRequest, kAscIllegalModeForThisTrack), false;
    if (fixed && w.PacketSize != t.PacketSize) return c.Fail(kSenseIllegalRequest, kAscInvalidPacketSize), false;
  }
  if (fixed && count % w.PacketSize) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb), false;
  return true;
}

bool DvdMinusTrackWrite(CommandContext& c, const Track& t, const WriteParameters& w) {
  const bool layerJumpDisc = c.Disc->Profile == kProfileDvdRDlLayerJump;
  switch (w.WriteType) {
    case kWriteTypePacket:
      if (layerJumpDisc) return c.Fail(kSenseIllegalRequest, kAscIllegalModeForThisTrack), false;
      return true;
    case kWriteTypeSessionAtOnce:
      // Disc-at-once records into the track a reservation made first.
      if (!t.Reserved) return c.Fail(kSenseIllegalRequest, kAscCommandSequenceError), false;
      return true;
    case kWriteTypeLayerJump:
      if (!layerJumpDisc) return c.Fail(kSenseIllegalRequest, kAscIllegalModeForThisTrack), false;
      return true;
    default:
      return c.Fail(kSenseIllegalRequest, kAscIllegalModeForThisTrack), false;
  }
}

}  // namespace

bool CheckWriteParameters(CommandContext& c, const Track& t, uint32_t count) {
  const DiscState& d = *c.Disc;
  const WriteParameters w = Current(c);
  switch (d.Profile) {
    case kProfileCdR:
    case kProfileCdRw:
      if (d.Mrw) return true;
      return CdTrackWrite(c, t, count, w);
    case kProfileDvdR:
    case kProfileDvdRwSequential:
    case kProfileDvdRDlSequential:
    case kProfileDvdRDlLayerJump:
      return DvdMinusTrackWrite(c, t, w);
    default:
      return true;
  }
}

void BeginTrackRecording(const CommandContext& c, Track& t) {
  const uint16_t profile = c.Disc->Profile;
  if (profile != kProfileCdR && profile != kProfileCdRw) return;
  const WriteParameters w = Current(c);
  t.Packet = w.WriteType == kWriteTypePacket;
  t.FixedPacket = t.Packet && w.FixedPacket;
  t.PacketSize = t.FixedPacket ? w.PacketSize : 0;
  t.TrackMode = w.TrackMode;
  t.DataMode = w.BlockType == 10 ? 2 : 1;
}

}  // namespace ostrel::mmc
