// The write-once side of the format engine: clean-up of what an earlier use
// left on CD-R, DVD±R, DVD-R DL and BD-R discs, their preparation for packet
// writing (with the layer-jump and pseudo-overwrite reservations), their
// write parameters, and the finalizing of layer-jump and pseudo-overwrite
// discs after the volume is written.
#pragma once

#include <cstdint>

#include "format_engine.h"
#include "writeonce_finalizer.h"

// Failure codes of the write-once steps.
inline constexpr DWORD kErrCdTrackNotBlank = 0x80050D6E;
inline constexpr DWORD kErrDvdMinusTrackNotBlank = 0x80050D95;
inline constexpr DWORD kErrLayerJumpTrackNotBlank = 0x80050DCB;
inline constexpr DWORD kErrDvdPlusTrackNotBlank = 0x80050E0B;
inline constexpr DWORD kErrBdRTrackNotBlank = 0x80050FE6;
inline constexpr DWORD kErrPowTrack512 = 0x8005104C;
inline constexpr DWORD kErrPowTrackMetadata = 0x80051057;
inline constexpr DWORD kErrPowTrackAfterMetadata = 0x80051063;
inline constexpr DWORD kErrPowReserve512 = 0x800510BC;
inline constexpr DWORD kErrPowReserveMetadata = 0x800510E5;
inline constexpr DWORD kErrPowReserveAfterMetadata = 0x80051105;
inline constexpr DWORD kErrPowAreaTooSmall = 0x800511A4;
inline constexpr DWORD kErrFinalizeNoBuffer = 0x8005126C;

// The smallest write-once volume area.
inline constexpr uint32_t kMinimumWriteOnceArea = 1280;

// Layout constants of the reservations.
inline constexpr uint32_t kLayerJumpFirstReserve = 0x3900;  // from the track start, empty disc
inline constexpr uint32_t kLayerJumpNextReserve = 768;      // from the track start, later sessions
// The size of the track a layer-jump format reserves for its volume.
inline constexpr uint32_t LayerJumpReservation(bool emptyDisc) {
  return emptyDisc ? kLayerJumpFirstReserve : kLayerJumpNextReserve;
}
// Whether a layer-jump volume can be added to a disc that has one: the
// track reserved for it must hold the smallest volume.
inline constexpr bool LayerJumpAppendFits() { return LayerJumpReservation(false) >= kMinimumWriteOnceArea; }
inline constexpr uint32_t kPowMetadataStart = 33280;
inline constexpr uint32_t kPowMetadataBlocks = 0x8000;
inline constexpr uint32_t kPowTailBlocks = 288;
inline constexpr uint32_t kPowMinimumArea = 0x18000;
inline constexpr uint32_t kBdCluster = 32;

// Where the anchor tail of a pseudo-overwrite disc whose last track ends
// before `end` begins: 288 blocks before the end, on a cluster boundary (a
// reservation must start on one).
inline uint32_t PowTailStart(uint32_t end) { return (end - kPowTailBlocks) / kBdCluster * kBdCluster; }
// The mirror of the metadata file, placed right before that tail.
inline uint32_t PowMirrorStart(uint32_t end) {
  return (PowTailStart(end) - kPowMetadataBlocks) / kBdCluster * kBdCluster;
}

// The format's tag finisher of descriptor copies: the tag location of the
// 2048-byte descriptor `block` becomes `location`, its CRC and checksum are
// computed again.
void RelocateDescriptorCopy(uint8_t* block, uint32_t location);
// A track with nothing recorded: blank, or open at its start with no
// recorded block (a BD-R formatted with a spare area reads that way).
inline bool IsBlankTrack(const TrackInfo& t) {
  return t.Blank() || (t.NextWritableValid() && t.NextWritableAddress() == t.StartAddress() && !t.LastRecordedValid());
}

class CWriteOnceMedia {
 public:
  explicit CWriteOnceMedia(CFormatEngine& engine);

  // --- Clean-up before the format, chosen by the profile ------------------
  DWORD CleanUp();
  DWORD CloseOpenTracks();
  DWORD CloseOpenTracksLayerJump();
  DWORD CloseIncompleteSession();
  DWORD CloseReservedTracks();
  DWORD CloseTrack(const TrackInfo& track);
  DWORD SetWriteParametersFromTrack(const TrackInfo& track);

  // --- Preparation: S, the size, the flags and the packet length -----------
  // The write-once road of FormatMedia (write-once mode on).
  DWORD FormatWriteOnce();
  // The pseudo-overwrite road of FormatMedia (BD-R).
  DWORD FormatPseudoOverwrite();
  DWORD CheckPacketTrack();
  DWORD PrepareWriteOnceDvdMinus();
  DWORD PrepareLayerJumpDvd();
  DWORD PrepareWriteOnceDvdPlus();
  DWORD PrepareBdR();
  DWORD PrepareBdRPseudoOverwrite();
  // SEND DISC STRUCTURE format 0x0F with the local time, on an empty disc
  // whose drive can take it.
  DWORD SendTimestamp(bool bd);

  // The write parameters page of the last track for a write-once or a
  // layer-jump run; 0 when the profile takes no such page.
  DWORD SelectWriteParameters();

  // --- Finalizing -----------------------------------------------------------
  DWORD FinalizeLayerJump();
  DWORD FinalizePseudoOverwrite();

  // How many 500 ms pauses a wait for a drive that is not ready may take.
  static constexpr int kNotReadyAttempts = CWriteOnceFinalizer::kNotReadyAttempts;

 private:
  struct PowLayout;
  DWORD PrepareEmptyPow();
  DWORD PrepareUsedPow();
  DWORD ReadTrack(uint32_t number, TrackInfo& track);
  DWORD ReadTrackAt(uint32_t block, TrackInfo& track);
  DWORD ReadTrackWhileNotReady(uint32_t number, TrackInfo& track, bool syncBetween);
  DWORD ReserveAndCheck(uint32_t block, DWORD failure);
  DWORD FormatBdR(uint8_t subtype);
  DWORD ZeroFillLayerJumpTrack(TrackInfo& track, uint32_t layer0, bool last);
  DWORD SelectLayerJumpPage(uint8_t trackMode);
  DWORD SyncWhileNotReady(DWORD pauseMs);

  CFormatEngine& engine_;
  CScsiDrv& drive_;
  FormatRunState& state_;
  const FormatOptions& options_;
  // The disc operations the format shares with Close.
  CWriteOnceFinalizer finalizer_;
};
