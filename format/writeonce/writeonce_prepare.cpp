// Preparing a write-once disc for packet writing, and where its volume goes.
#include "mmc_pages.h"
#include "udf/image.h"
#include "writeonce_media.h"
#include "mmc/mmc_profiles.h"

namespace {

// This format type is looked up in the capacity list and written as type << 2 | subtype into byte
// 8, so subtype 1 gives 0xC9.
constexpr uint8_t kFormatBdR = 0x32;

}  // namespace

DWORD CWriteOnceMedia::FormatBdR(uint8_t subtype) {
  FormatCapacityDescriptor descriptor;
  // When the drive lists no such format, 0 is returned without formatting, and callers go on as if
  // it had been done.
  if (!drive_.FindFormatCapacity(descriptor, kFormatBdR)) return 0;
  FormatParameterList list;
  list.Data[1] = 0x02;  // immediate
  SetBE16(list.Data + 2, 8);
  SetBE32(list.Data + 4, descriptor.BlockCount());
  list.Data[8] = static_cast<uint8_t>(kFormatBdR << 2 | subtype);
  SetBE24(list.Data + 9, descriptor.Parameter());
  DWORD code = drive_.FormatUnit(list);
  // The immediate form failed, so the same list is sent again without the immediate bit.
  if (code != 0) {
    list.Data[1] = 0;
    code = drive_.FormatUnit(list);
  }
  return code;
}

DWORD CWriteOnceMedia::CheckPacketTrack() {
  TrackInfo track;
  const DWORD code = engine_.ReadLastTrack(track);
  if (code != 0) return code;
  if (!IsBlankTrack(track)) return kErrCdTrackNotBlank;
  // A packet code of 1, against 16 for DVD and 32 for BD-R, is the packet length later steps use.
  state_.PacketCode = 1;
  return 0;
}

DWORD CWriteOnceMedia::PrepareWriteOnceDvdMinus() {
  SendTimestamp(false);
  TrackInfo track;
  const DWORD code = engine_.ReadLastTrack(track);
  if (code != 0) return code;
  // The DVD-R and DVD+R preparations differ only in their failure code.
  if (!IsBlankTrack(track)) return kErrDvdMinusTrackNotBlank;
  state_.PacketCode = 16;
  return 0;
}

DWORD CWriteOnceMedia::PrepareWriteOnceDvdPlus() {
  SendTimestamp(false);
  TrackInfo track;
  const DWORD code = engine_.ReadLastTrack(track);
  if (code != 0) return code;
  if (!IsBlankTrack(track)) return kErrDvdPlusTrackNotBlank;
  state_.PacketCode = 16;
  return 0;
}

DWORD CWriteOnceMedia::SelectLayerJumpPage(uint8_t trackMode) {
  ModePageBuffer page;
  DWORD code = drive_.ModeSense(kPageWriteParameters, page);
  if (code != 0) return code;
  uint8_t* w = page.Page();
  // Bit 0x40 of the existing byte is kept, 0x20 is set, and the write type becomes 4. The block
  // type is 8, and the link and packet sizes are 16.
  w[wp::kWriteType] = static_cast<uint8_t>((w[wp::kWriteType] & 0x40) | 0x20 | 0x04);
  w[wp::kTrackMode] = static_cast<uint8_t>(0xC0 | (trackMode & 0x0F));  // multi-session, no fixed packets
  w[wp::kDataBlockType] = 8;
  w[wp::kLinkSize] = 16;
  SetBE32(w + wp::kPacketSize, 16);
  return drive_.ModeSelect(page);
}

DWORD CWriteOnceMedia::PrepareLayerJumpDvd() {
  if (!options_.LayerJump) return PrepareWriteOnceDvdMinus();
  const bool empty = state_.Disc.DiscStatus() == kDiscStatusEmpty;
  // The track reserved for the volume must hold one: a track too small
  // would be reserved, fail the size check and be closed with its session
  // at the next attempt, wasting the disc each time.
  if (LayerJumpReservation(empty) < kMinimumWriteOnceArea) return kErrWriteOnceAreaTooSmall;
  SendTimestamp(false);
  DWORD code = 0;
  if (empty) {
    // Layer-jump recording selected on a blank disc turns it into a
    // layer-jump disc.
    ModePageBuffer page;
    code = drive_.ModeSense(kPageWriteParameters, page);
    if (code != 0) return code;
    // The high nibble is kept and the write type is set to 4.
    page.Page()[wp::kWriteType] = static_cast<uint8_t>((page.Page()[wp::kWriteType] & 0xF0) | 0x04);
    code = drive_.ModeSelect(page);
    if (code != 0) return code;
  }
  state_.Profile = 0x16;
  TrackInfo track;
  code = engine_.ReadLastTrack(track);
  if (code != 0) return code;
  if (!IsBlankTrack(track)) return kErrLayerJumpTrackNotBlank;
  code = SelectLayerJumpPage(track.TrackMode());
  if (code != 0) return code;
  // The reservation ends 14592 blocks past the track start on an empty disc.
  code = drive_.ReserveTrack(track.StartAddress() + LayerJumpReservation(empty), true);
  if (code != 0) return code;
  state_.PacketCode = 16;
  return 0;
}

DWORD CWriteOnceMedia::PrepareBdR() {
  SendTimestamp(true);
  DWORD code = 0;
  if (state_.Disc.DiscStatus() == kDiscStatusEmpty) {
    // Sequential recording with the drive's spare area.
    code = FormatBdR(1);
    if (code != 0) return code;
    // The format was sent with the immediate bit, so disc info is read again until the drive
    // answers.
    code = engine_.ReadDiscInfoRetry(kNotReadyAttempts, 1000);
    if (code != 0) return code;
  }
  TrackInfo track;
  code = engine_.ReadLastTrack(track);
  if (code != 0) return code;
  if (!IsBlankTrack(track)) return kErrBdRTrackNotBlank;
  state_.PacketCode = 32;
  return 0;
}

DWORD CWriteOnceMedia::FormatWriteOnce() {
  DWORD code = 0;
  switch (state_.Profile) {
    case mmc::kProfileCdR:
    case mmc::kProfileCdRw:
      code = CheckPacketTrack();
      break;
    case mmc::kProfileDvdRDlSequential:
    case mmc::kProfileDvdRDlLayerJump:
      code = PrepareLayerJumpDvd();
      break;
    case mmc::kProfileDvdR:
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      code = PrepareWriteOnceDvdMinus();
      break;
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDvdPlusRDl:
      code = PrepareWriteOnceDvdPlus();
      break;
    case mmc::kProfileBdRSrm:
      code = PrepareBdR();
      break;
    // For profiles not listed here, the disc goes straight to the size check with no preparation
    // and no packet code set.
    default:
      break;
  }
  if (code != 0) return code;
  code = engine_.ReadDiscInfoRetry(kNotReadyAttempts, 1000);
  if (code != 0) return code;
  TrackInfo track;
  code = engine_.ReadFirstTrackOfLastSession(track, 11, 500);
  if (code != 0) return code;
  state_.Start = track.StartAddress();
  // A layer-jump track is taken whole: its size field is a block count, not
  // the address of its end.
  const bool layerJump = (track.Data[5] >> 6) != 0;
  state_.Size = layerJump ? track.TrackSize() : track.FreeBlocks();
  // A volume needs at least 1280 blocks, from either source.
  if (state_.Size < kMinimumWriteOnceArea) return kErrWriteOnceAreaTooSmall;
  state_.AccessType = kAccessWriteOnce;
  state_.RunFlags |= udf::UDF_FLAG_VAT | udf::UDF_FLAG_NO_END_ANCHORS;
  state_.FixedPackets = false;
  return 0;
}
