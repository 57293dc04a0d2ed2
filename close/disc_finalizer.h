// CDiscFinalizer: how Close finalizes a disc for its profile. Write-once
// discs written sequentially get their last track padded with anchor and VAT
// ICB copies, their reserved blank tracks filled with the bridge image and
// every track and the session closed; a DVD-R DL recorded by layer jump gets
// its tracks filled up to their ends with the anchor points remapped; a
// rewritable disc whose background format runs gets it halted.
//
// Every routine returns 0, a drive-layer code (SenseError, AspiStatusError)
// or kFinalizeOwnFailure for a failure of its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SCSIDrv.h"
#include "udf_tag.h"
#include "writeonce/writeonce_finalizer.h"

// How often a drive that reports "not ready" is asked again (1 s or 500 ms
// apart) before the routine gives up with the last answer.
inline constexpr int kNotReadyAttempts = CWriteOnceFinalizer::kNotReadyAttempts;

// The padding a last track gets: the sectors from its next writable address.
struct PaddingPlan {
  uint32_t First = 0;       // first sector written
  uint32_t Count = 0;       // sectors written
  bool Anchor = false;      // an anchor was found: anchors lead and end the padding
};

class CDiscFinalizer {
 public:
  CDiscFinalizer(CScsiDrv& drive, const CUdfTagCrcTable& crc, std::string imagePath);

  // Shown when the layer-jump close finds no VAT ICB ("Can't find VAT...").
  std::function<void()> OnVatMissing;

  // Whether a poll thread started by a routine (or a long command of the
  // drive object) is watching the drive now.
  bool PollRunning() const;

  // --- Write-once discs ---------------------------------------------------
  DWORD FinalizeWriteOnceDisc(uint8_t profile);
  DWORD PadLastTrack(const DiscInfo& disc, uint8_t profile);
  DWORD FillReservedTrack(uint8_t profile, WORD track);
  DWORD SetTrackWriteParameters(const TrackInfo& track);
  DWORD CloseLastSession(uint8_t profile, const TrackInfo& last);
  DWORD FinalCloseSession(uint8_t profile, const TrackInfo& last);

  // --- Layer jump and background format -----------------------------------
  DWORD CloseLayerJumpDisc();
  DWORD CloseBackgroundFormat();

 private:
  // TEST UNIT READY polls until the drive is done; the poll thread's code.
  DWORD PollUntilReady();
  // The Write Parameters page for a closing session (multi-session 01).
  DWORD SelectFinalSessionPage(const TrackInfo& last);

  CScsiDrv& drive_;
  std::string imagePath_;
  // The disc operations Close shares with the format engine.
  CWriteOnceFinalizer common_;
  std::atomic<bool> polling_{false};
};
