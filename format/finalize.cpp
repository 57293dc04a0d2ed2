// Finalizing after the volume is written: the bridge in the general space of
// a Mount Rainier disc, the background format stopped, the DVD-RW session
// closed.
#include <vector>

#include "format_engine.h"
#include "writeonce/writeonce_media.h"
#include "mmc/mmc_profiles.h"

DWORD CFormatEngine::WriteDvdRwFiller() {
  TrackInfo track;
  if (drive_.ReadTrackInfo(1, track) != 0 || !track.NextWritableValid()) return 0;
  // 100 writes of one 16-block ECC block each. The next writable address
  // only says that the track is open: taken as a block count it made the
  // filler millions of blocks long.
  const uint32_t perWrite = 16;
  // The filler lies behind the formatted area and never past the disc's end.
  const uint32_t start = track.StartAddress() + track.TrackSize();
  const uint32_t end = drive_.ReadCapacity();
  if (end <= 1 || start >= end) return 0;
  const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(perWrite) * 100, end - start));
  std::vector<uint8_t> zeros(32 * 2048, 0);
  for (uint32_t done = 0; done < total;) {
    const uint32_t blocks = std::min<uint32_t>(32, total - done);
    const DWORD code = drive_.Write10(start + done, zeros.data(), blocks * 2048);
    if (code != 0) return code;
    done += blocks;
  }
  return drive_.SynchronizeCache(true);
}

DWORD CFormatEngine::FinalizeMedia() {
  EnterPhase(3);
  if (options_.MountRainier && (options_.Bridge || variant_.BridgeAlways) && !state_.BridgeTemplateMissing) {
    SynchronizeCacheTwice();
    if (SelectMrwSpace(true) == 0) {
      const DWORD code = WriteIsoTemplate();
      SynchronizeCacheTwice();
      const DWORD back = SelectMrwSpace(false);
      if (code != 0) return code;
      if (back != 0) return back;
    }
  }
  DWORD code = SynchronizeCacheTwice();
  if (code != 0) return code;
  switch (state_.Profile) {
    case mmc::kProfileCdRw:
    case mmc::kProfileDvdPlusRw:
      return StopBackgroundFormat();
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential: {
      // The session is closed in every case: a disc left open may be
      // unreadable elsewhere. A filler that failed is still reported.
      const DWORD filler = WriteDvdRwFiller();
      code = drive_.CloseSession(true);
      return code != 0 ? code : filler;
    }
    case mmc::kProfileDvdRDlLayerJump:
      return CWriteOnceMedia(*this).FinalizeLayerJump();
    case mmc::kProfileBdRSrm:
      return options_.PseudoOverwrite ? CWriteOnceMedia(*this).FinalizePseudoOverwrite() : 0;
    default:
      return 0;
  }
}
