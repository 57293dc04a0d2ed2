// CWriteOnceFinalizer: the disc operations that finalize a write-once disc,
// one implementation for the two programs that finalize: the format engine
// (after it wrote a volume, and when it clears what an earlier use left) and
// Close. It finds the anchor and the VAT ICB a volume left on the disc,
// writes zeros and relocated copies of those descriptors, tells the drive
// the layer-jump address and the remapped anchor points, and closes a
// DVD-R DL recorded by layer jump: its tracks filled to their ends, the last
// 256 sectors of the data track anchors and VAT ICB copies, then the tracks
// and the session closed.
//
// The caller chooses how a descriptor copy gets its tag finished (Close
// computes the CRC from its own table), so both programs write the same
// sectors through the same code.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "SCSIDrv.h"

// A routine's own failure (nothing the drive said).
inline constexpr DWORD kFinalizeOwnFailure = static_cast<DWORD>(-1);

// Sets the tag location of a 2048-byte descriptor and finishes its tag
// (descriptor CRC and tag checksum).
using TagFinisher = std::function<void(uint8_t* sector, uint32_t location)>;

// Whether `sector` holds the VAT's file entry: a file entry or extended file
// entry whose ICB file type is 0 or 248.
bool IsVatIcb(const uint8_t* sector);

// The last sectors of a layer-jump track from `next` up to `end` (exclusive):
// zeros, then in the last 256 sectors 16 anchors (only when a whole 256 are
// left), the VAT ICB copies, and 16 anchors that end the track. Shorter
// tails keep the closing anchors whole: the VAT copies give way first.
struct TrackTailPlan {
  uint32_t ZeroStart = 0, ZeroBlocks = 0;
  uint32_t FirstAnchorStart = 0, FirstAnchors = 0;
  uint32_t MiddleStart = 0, MiddleBlocks = 0;  // VAT ICB copies (zeros without a VAT ICB)
  uint32_t LastAnchorStart = 0, LastAnchors = 0;
};
TrackTailPlan PlanTrackTail(uint32_t next, uint32_t end);

// What the two programs do differently when they close a layer-jump disc.
struct LayerJumpCloseOptions {
  // The format's start block S: anchor points 1 and 2 (S + 16, S + 256) go
  // to the drive with the others. 0: none (Close does not know S).
  uint32_t VolumeStart = 0;
  // The format leaves a disc with neither anchor nor VAT ICB as it is.
  bool LeaveUnchangedWithoutVolume = false;
  // Told when no VAT ICB is found (Close shows its message); the close goes
  // on with zeros in place of the copies.
  std::function<void()> OnVatMissing;
};

class CWriteOnceFinalizer {
 public:
  // How often a drive that reports "not ready" is asked again (500 ms or 1 s
  // apart) before a routine gives up with the last answer.
  static constexpr int kNotReadyAttempts = 600;

  CWriteOnceFinalizer(CScsiDrv& drive, TagFinisher finishTag);

  // --- Descriptors on the disc ----------------------------------------------
  // A sector that reads and carries an anchor (tag identifier 2).
  bool ReadAnchor(uint32_t lba, uint8_t* sector);
  // The anchor at start + 256, else start + 512, of `track`.
  bool FindAnchorOfTrack(const TrackInfo& track, uint8_t* sector);
  // The anchor of the session whose first track is `first`, else of an
  // earlier session's first track, walking back to session 1.
  bool FindSessionAnchor(const TrackInfo& first, uint8_t* sector);
  // The VAT ICB among the 48 sectors ending at `last`; its sector in *where.
  bool FindVatIcb(uint32_t last, uint8_t* sector, uint32_t* where);

  // --- Writing ----------------------------------------------------------------
  // Zeros over `count` sectors from `lba`, at most 16 sectors a write.
  DWORD WriteZeros(uint32_t lba, uint32_t count);
  // Copies of `descriptor` over `count` sectors from `lba`, each with the tag
  // location lba + i - offset, at most 16 sectors a write.
  DWORD WriteCopies(uint32_t lba, uint32_t count, const uint8_t* descriptor, uint32_t offset);

  // --- Layer jump ---------------------------------------------------------------
  // The capacity of layer 0 (READ DISC STRUCTURE format 0x20).
  DWORD ReadLayer0Capacity(uint32_t& layer0);
  // SEND DISC STRUCTURE format 0x24: anchor point `point` remapped to `lba`.
  DWORD SendAnchorPoint(uint16_t point, uint32_t lba);
  // SEND DISC STRUCTURE format 0x23 with the layer-jump address 1279 sectors
  // after the track's next writable address, 256 further each time the
  // drive refuses the address (0x2600) as long as it stays 4096 sectors
  // before the end of layer 0; then the track is read again. The drive's
  // answer to the address is not tested; the result is that of the read.
  DWORD SendLayerJumpAddress(TrackInfo& track, uint32_t layer0);
  // CLOSE SESSION of session `session`, again `pauseMs` apart while the
  // drive is not ready.
  DWORD CloseSessionWhileNotReady(WORD session, DWORD pauseMs);
  // Finalizes a DVD-R DL recorded by layer jump (the current disc).
  DWORD CloseLayerJumpDisc(const LayerJumpCloseOptions& options);

 private:
  // CLOSE TRACK, again 1 s apart while the drive is not ready (any
  // qualifier with `anyQualifier`, else 04/00 only); a failing cache flush
  // in between is returned with *stop set.
  DWORD CloseTrackWhileNotReady(WORD number, bool anyQualifier, bool* stop);
  // SYNCHRONIZE CACHE with Immed, once more after 500 ms when not ready.
  DWORD SyncOnceMoreWhenNotReady();
  // The finishing of the session's first track when the data lies in a
  // later track: zeros with an anchor at start + 256, anchors to its end.
  DWORD FinishFirstTrack(WORD number, const uint8_t* anchor, bool* stop);
  // The data track filled to its end with its tail, its anchor points sent.
  // `page` is the layer-jump Write Parameters page, given the track's mode.
  DWORD FinishDataTrack(WORD number, ModePageBuffer& page, uint32_t layer0, const uint8_t* anchor, const uint8_t* vat,
                        uint32_t vatOffset, uint32_t volumeStart, bool* stop);

  CScsiDrv& drive_;
  TagFinisher finishTag_;
};
