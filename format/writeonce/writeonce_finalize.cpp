// Finalizing after the volume is written: the layer-jump disc closed by the
// shared finalizer; the anchor tail of a pseudo-overwrite disc. And the
// clean-up of the open tracks an earlier use left on a layer-jump disc.
#include <algorithm>
#include <vector>

#include "mmc_pages.h"
#include "udf/record_readers.h"
#include "writeonce_media.h"

namespace {

uint32_t TrackEnd(const TrackInfo& t) { return t.StartAddress() + t.TrackSize(); }

}  // namespace

DWORD CWriteOnceMedia::ZeroFillLayerJumpTrack(TrackInfo& track, uint32_t layer0, bool last) {
  if (!track.NextWritableValid() || (track.LastRecordedValid() && track.LastRecordedAddress() + 1 == layer0)) return 0;
  const uint32_t next = track.NextWritableAddress();
  const uint32_t recorded = track.LastRecordedAddress();
  if (track.LastRecordedValid() && recorded >= next && (!last || recorded < layer0)) {
    DWORD code = finalizer_.WriteZeros(next, std::min(recorded + 1 - next, track.FreeBlocks()));
    if (code != 0) return code;
    drive_.SynchronizeCache(true);
    if ((code = ReadTrack(track.TrackNumber(), track)) != 0) return code;
  }
  if (track.NextWritableValid() && track.NextWritableAddress() > layer0) {
    // On to the track's end: its start plus its size, never past its free blocks.
    const uint32_t from = track.NextWritableAddress();
    const uint32_t end = std::min(TrackEnd(track), from + track.FreeBlocks());
    if (end > from) return finalizer_.WriteZeros(from, end - from);
  }
  return 0;
}

DWORD CWriteOnceMedia::CloseOpenTracksLayerJump() {
  if (!options_.LayerJump) return CloseOpenTracks();
  const DiscInfo& info = state_.Disc;
  if (info.DiscStatus() == kDiscStatusEmpty) return 0;
  uint32_t layer0 = 0;
  DWORD code = finalizer_.ReadLayer0Capacity(layer0);
  if (code != 0) return code;
  const uint16_t first = info.FirstTrackInLastSession();
  const uint16_t last = info.LastTrackInLastSession();
  TrackInfo track;
  if ((code = ReadTrack(last, track)) != 0) return code;
  if (track.Blank() && last == first) return 0;
  if ((code = SelectLayerJumpPage(track.TrackMode())) != 0) return code;

  for (uint32_t number = first; number < last; ++number) {
    if ((code = ReadTrack(number, track)) != 0) return code;
    if (!track.NextWritableValid() || track.FreeBlocks() == 0) continue;
    if ((code = SelectLayerJumpPage(track.TrackMode())) != 0) return code;
    if ((code = ZeroFillLayerJumpTrack(track, layer0, false)) != 0) return code;
    if ((code = drive_.CloseTrack(static_cast<WORD>(number), true)) != 0) return code;
  }
  if ((code = ReadTrackWhileNotReady(last, track, true)) != 0) return code;
  if (!track.Blank()) {
    if ((code = SelectLayerJumpPage(track.TrackMode())) != 0) return code;
    if (track.NextWritableValid() && track.LastRecordedValid() && track.LastRecordedAddress() + 1 == layer0)
      finalizer_.SendLayerJumpAddress(track, layer0);
    if ((code = ZeroFillLayerJumpTrack(track, layer0, true)) != 0) return code;
    if ((code = drive_.CloseTrack(last, true)) != 0) return code;
  }
  return finalizer_.CloseSessionWhileNotReady(info.Sessions(), 500);
}

DWORD CWriteOnceMedia::FinalizeLayerJump() {
  LayerJumpCloseOptions options;
  options.VolumeStart = state_.Start;
  options.LeaveUnchangedWithoutVolume = true;
  return finalizer_.CloseLayerJumpDisc(options);
}

DWORD CWriteOnceMedia::FinalizePseudoOverwrite() {
  TrackInfo last;
  DWORD code = engine_.ReadLastTrack(last);
  for (int i = 0; i < 4 && code != 0; ++i) {
    drive_.SynchronizeCache(false);
    Sleep(500);
    code = engine_.ReadLastTrack(last);
  }
  if (code != 0) return code;
  if (!last.NextWritableValid() || last.FreeBlocks() == 0) return 0;

  std::vector<uint8_t> anchor(udf::kBlockSize);
  if (!finalizer_.ReadAnchor(state_.Start + 256, anchor.data()) && !finalizer_.ReadAnchor(state_.Start + 512, anchor.data()))
    return 0;

  const uint32_t end = last.NextWritableAddress() + last.FreeBlocks();
  if (last.FreeBlocks() > kPowTailBlocks) {
    // Only the tail gets anchors: when the split is refused, the track is
    // left as it is rather than filled with anchors to its end.
    const uint32_t tail = PowTailStart(end);
    if (tail > last.NextWritableAddress() && (code = drive_.ReserveTrack(tail, true)) != 0) return code;
  }
  code = drive_.ReadDiscInfo(state_.Disc);
  if (code != 0) {
    drive_.SynchronizeCache(false);
    Sleep(1000);
    if ((code = drive_.ReadDiscInfo(state_.Disc)) != 0) return code;
  }
  if ((code = engine_.ReadLastTrack(last)) != 0) return code;
  if (last.NextWritableValid() && last.FreeBlocks() <= kPowTailBlocks + kBdCluster) {
    code = finalizer_.WriteCopies(last.NextWritableAddress(), last.FreeBlocks(), anchor.data(), 0);
    if (code != 0) return code;
  }
  for (uint32_t number : {1u, static_cast<uint32_t>(state_.Disc.LastTrackInLastSession())}) {
    TrackInfo t;
    if (ReadTrack(number, t) == 0 && t.ReservedTrack() && t.NextWritableValid() && t.FreeBlocks() <= 512)
      drive_.CloseTrack(static_cast<WORD>(number), false);
  }
  return drive_.SynchronizeCache(true);
}
