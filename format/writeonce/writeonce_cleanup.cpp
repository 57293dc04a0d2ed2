// Clearing what an earlier use left on a write-once disc: open tracks are
// padded and closed, incomplete sessions closed, full reserved tracks of a
// pseudo-overwrite disc closed.
#include <algorithm>
#include <vector>

#include "mmc_pages.h"
#include "writeonce_media.h"
#include "mmc/mmc_profiles.h"

namespace {
constexpr uint32_t kMinimumTrackBlocks = 300;
constexpr uint32_t kPaddedTrackBlocks = 305;
}  // namespace

DWORD CWriteOnceMedia::CleanUp() {
  switch (state_.Profile) {
    case mmc::kProfileCdR:
    case mmc::kProfileDvdR:
      return CloseOpenTracks();
    case mmc::kProfileDvdRDlSequential:
    case mmc::kProfileDvdRDlLayerJump:
      return CloseOpenTracksLayerJump();
    case mmc::kProfileBdRSrm:
      // A pseudo-overwrite disc keeps its session open: closing it would
      // leave nothing to format again.
      if (options_.PseudoOverwrite) return CloseReservedTracks();
      return CloseIncompleteSession();
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDvdPlusRDl:
      return CloseIncompleteSession();
    default:
      return 0;
  }
}

DWORD CWriteOnceMedia::SetWriteParametersFromTrack(const TrackInfo& track) {
  ModePageBuffer page;
  DWORD code = drive_.ModeSense(kPageWriteParameters, page);
  if (code != 0) return code;
  uint8_t* w = page.Page();
  const uint8_t mode = track.DataMode();
  const uint8_t layerJumpStatus = track.Data[5] >> 6;
  w[wp::kWriteType] &= 0xD0;  // keep buffer-underrun protection and the test bit
  if (layerJumpStatus == 0) {
    w[wp::kDataBlockType] = mode == 2 ? 10 : 8;
    if (track.Packet()) {
      if (track.FixedPacket()) {
        w[wp::kTrackMode] = static_cast<uint8_t>(0x20 | track.TrackMode());
        SetBE32(w + wp::kPacketSize, track.FixedPacketSize());
      } else {
        w[wp::kTrackMode] = static_cast<uint8_t>(0xC0 | (track.TrackMode() == 0 ? 7 : track.TrackMode()));
        SetBE32(w + wp::kPacketSize, 0);
        if (mode == 0x0F) w[wp::kDataBlockType] = 10;
      }
    } else {
      w[wp::kWriteType] |= 0x01;  // track at once
      w[wp::kTrackMode] = static_cast<uint8_t>(0xC0 | track.TrackMode());
      SetBE32(w + wp::kPacketSize, track.FixedPacketSize());
    }
    w[wp::kSessionFormat] = w[wp::kDataBlockType] == 10 ? 0x20 : 0;
  } else {
    w[wp::kWriteType] |= 0x20 | 0x04;
    w[wp::kTrackMode] = static_cast<uint8_t>(0xC0 | track.TrackMode());
    w[wp::kDataBlockType] = 8;
    w[wp::kLinkSize] = 16;
    SetBE32(w + wp::kPacketSize, 0);
  }
  return drive_.ModeSelect(page);
}

DWORD CWriteOnceMedia::CloseTrack(const TrackInfo& track) {
  drive_.SynchronizeCache(false);
  if (state_.Profile != mmc::kProfileDvdPlusR) {
    const DWORD code = SetWriteParametersFromTrack(track);
    if (code != 0) return code;
  }
  return drive_.CloseTrack(track.TrackNumber(), true);
}

DWORD CWriteOnceMedia::CloseOpenTracks() {
  const DiscInfo& info = state_.Disc;
  if (info.DiscStatus() == kDiscStatusEmpty || info.LastSessionState() != kSessionStateIncomplete) return 0;
  const uint16_t first = info.FirstTrackInLastSession();
  const uint16_t last = info.LastTrackInLastSession();
  TrackInfo track;
  DWORD code = ReadTrack(last, track);
  if (code != 0) return code;
  if (track.Blank() && last == first) return 0;

  for (uint32_t number = first; number <= last; ++number) {
    code = ReadTrackWhileNotReady(number, track, false);
    if (code != 0) return code;
    if (track.Blank() && !track.ReservedTrack()) continue;  // the open track after the last one
    if (track.ReservedTrack() && track.NextWritableValid()) {
      ModePageBuffer page;
      code = drive_.ModeSense(kPageWriteParameters, page);
      if (code != 0) return code;
      uint8_t* w = page.Page();
      const bool cd = state_.Profile == mmc::kProfileCdR;
      const uint8_t mode = track.DataMode();
      w[wp::kWriteType] = static_cast<uint8_t>((w[wp::kWriteType] & 0xC0) | (cd ? 0x01 : 0x20));
      w[wp::kTrackMode] = static_cast<uint8_t>((cd ? 0x00 : 0xC0) | track.TrackMode());
      w[wp::kDataBlockType] = (mode == 2 || mode == 0x0F) ? 10 : 8;
      w[wp::kLinkSize] = cd ? 0 : 16;
      w[14] = 0;
      w[15] = 150;  // audio pause length
      code = drive_.ModeSelect(page);
      if (code != 0) return code;
      // A track shorter than 300 blocks is padded to 305 before it is closed,
      // never past its end.
      const uint32_t written = track.NextWritableAddress() - track.StartAddress();
      if (written < kMinimumTrackBlocks) {
        const uint32_t pad = std::min(kPaddedTrackBlocks - written, track.FreeBlocks());
        code = finalizer_.WriteZeros(track.NextWritableAddress(), pad);
        if (code != 0) return code;
        drive_.SynchronizeCache(false);
      }
      code = drive_.CloseTrack(static_cast<WORD>(number), false);
    } else {
      code = CloseTrack(track);
      drive_.SynchronizeCache(true);
    }
    if (code != 0) return code;
  }

  ModePageBuffer page;
  code = drive_.ModeSense(kPageWriteParameters, page);
  if (code != 0) return code;
  uint8_t* w = page.Page();
  w[wp::kWriteType] &= 0xC0;
  w[wp::kTrackMode] = 0xC0 | 7;
  w[wp::kDataBlockType] = 10;
  w[wp::kSessionFormat] = 0;
  SetBE32(w + wp::kPacketSize, 32);
  code = drive_.ModeSelect(page);
  if (code != 0) return code;
  return drive_.CloseSession(true);
}

DWORD CWriteOnceMedia::CloseIncompleteSession() {
  const DiscInfo& info = state_.Disc;
  if (info.LastSessionState() != kSessionStateIncomplete) return 0;
  const uint16_t first = info.FirstTrackInLastSession();
  const uint16_t last = info.LastTrackInLastSession();
  TrackInfo track;
  DWORD code = ReadTrack(last, track);
  if (code != 0) return code;
  const bool lastBlank = track.Blank();
  if (lastBlank && last == first) return 0;
  for (uint32_t number = first; number < last; ++number) {
    TrackInfo earlier;
    code = ReadTrack(number, earlier);
    if (code != 0) return code;
    if (earlier.NextWritableValid()) {
      code = drive_.CloseTrack(static_cast<WORD>(number), true);
      if (code != 0) return code;
    }
    drive_.SynchronizeCache(false);
  }
  // The blank open track after the last written one has nothing to close;
  // the session is closed all the same.
  if (!lastBlank) {
    code = drive_.CloseTrack(last, true);
    if (code != 0) return code;
  }
  return drive_.CloseSession(true);
}

DWORD CWriteOnceMedia::CloseReservedTracks() {
  const uint16_t last = state_.Disc.LastTrackInLastSession();
  if (state_.Disc.DiscStatus() == kDiscStatusEmpty) return 0;
  for (uint32_t number = 1; number <= last; ++number) {
    TrackInfo track;
    const DWORD code = ReadTrack(number, track);
    if (code != 0) return code;
    // A full track reads the same whether it was closed or not; the drive
    // refuses to close a closed one again, which changes nothing.
    if (track.ReservedTrack() && track.FreeBlocks() == 0) {
      drive_.CloseTrack(static_cast<WORD>(number), false);
      drive_.SynchronizeCache(true);
    }
  }
  return 0;
}
