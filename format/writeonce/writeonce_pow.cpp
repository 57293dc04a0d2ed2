// BD-R pseudo-overwrite: the reserved tracks for the bridge and structures,
// the metadata file, its mirror and the anchor tail.
#include <algorithm>

#include "udf/image.h"
#include "writeonce_media.h"

namespace {

// The first track ends at this block. PrepareEmptyPow reserves at Start + 512, while
// PrepareUsedPow checks and reserves at absolute block 512.
constexpr uint32_t kFirstTrackEnd = 512;
// Metadata sizes are multiples of this. For example, 3000 free blocks give 4096, and anything
// under 2048 gives 2048.
constexpr uint32_t kMetadataUnit = 2048;
// When the track holding the metadata file has written nothing past this block, a track is first
// reserved at block 33280 so that the metadata begins there.
constexpr uint32_t kLowWrittenLimit = 2560;

// This is the first block after the track.
uint32_t TrackEnd(const TrackInfo& t) { return t.StartAddress() + t.TrackSize(); }
// The value is rounded up to a multiple of the unit, so RoundUp(100, 32) is 128.
uint32_t RoundUp(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

// The status of ReserveTrack is not looked at. Success is judged only by reading back the track at
// `block` and finding that it now starts exactly there. Callers that pass 1 as `failure` only test
// for nonzero.
DWORD CWriteOnceMedia::ReserveAndCheck(uint32_t block, DWORD failure) {
  drive_.ReserveTrack(block, true);
  TrackInfo track;
  if (ReadTrackAt(block, track) != 0 || track.StartAddress() != block) return failure;
  return 0;
}

DWORD CWriteOnceMedia::FormatPseudoOverwrite() {
  const DWORD code = PrepareBdRPseudoOverwrite();
  if (code != 0) return code;
  state_.AccessType = kAccessPseudoOverwrite;
  // No end anchors in the image: they come with the anchor tail when the
  // disc is finalized.
  state_.RunFlags |= udf::UDF_FLAG_POW | udf::UDF_FLAG_NO_END_ANCHORS | udf::UDF_FLAG_REWRITABLE;
  // Pseudo-overwrite runs write no fixed packets.
  state_.FixedPackets = false;
  return 0;
}

DWORD CWriteOnceMedia::PrepareBdRPseudoOverwrite() {
  // These are cleared first, so a failed step, or a used disc with no room for metadata, leaves no
  // metadata or mirror location behind.
  state_.MetadataStart = state_.MetadataSize = state_.MirrorStart = 0;
  const DWORD code = state_.Disc.DiscStatus() == kDiscStatusEmpty ? PrepareEmptyPow() : PrepareUsedPow();
  if (code == 0) state_.PacketCode = 32;
  return code;
}

DWORD CWriteOnceMedia::PrepareEmptyPow() {
  // The timestamp's result is ignored; the format goes on without it.
  SendTimestamp(true);
  DWORD code = FormatBdR(0);
  if (code != 0) return code;
  code = engine_.ReadDiscInfoRetry(100, 1000);
  if (code != 0) return code;
  TrackInfo track;
  code = engine_.ReadFirstTrackOfLastSession(track, 10, 1000);
  if (code != 0) return code;
  state_.Start = track.StartAddress();
  const uint32_t end = TrackEnd(track);

  // Three tracks are reserved in order, at Start + 512, at 33280 and at 33280 + 32768 = 66048, so
  // the metadata file gets a track of its own.
  if ((code = ReserveAndCheck(state_.Start + kFirstTrackEnd, kErrPowTrack512)) != 0) return code;
  if ((code = ReserveAndCheck(kPowMetadataStart, kErrPowTrackMetadata)) != 0) return code;
  state_.MetadataStart = kPowMetadataStart;
  state_.MetadataSize = kPowMetadataBlocks;
  if ((code = ReserveAndCheck(kPowMetadataStart + kPowMetadataBlocks, kErrPowTrackAfterMetadata)) != 0) return code;
  if (options_.FullMirror) {
    const uint32_t mirror = PowMirrorStart(end);
    // With end = 1000000, the tail starts at 999712 and the mirror at 966944. This is above 98816,
    // so both are reserved, tail first. If anything fails, FullMirror is switched off in the
    // engine's options so that no mirror is written.
    const bool placed = mirror > kPowMetadataStart + 2 * kPowMetadataBlocks &&
                        ReserveAndCheck(PowTailStart(end), 1) == 0 && ReserveAndCheck(mirror, 1) == 0;
    if (placed) state_.MirrorStart = mirror;
    else engine_.Options().FullMirror = false;
  }
  // The volume ends where the anchor tail begins.
  state_.Size = PowTailStart(end) - state_.Start;
  return SyncWhileNotReady(500);
}

DWORD CWriteOnceMedia::PrepareUsedPow() {
  state_.Start = 0;
  state_.Size = 0;
  TrackInfo track;
  DWORD code = 0;
  // Block 512 is still writable inside an earlier track, so the disc is split there. Disc info is
  // then read up to 50 times, with a cache flush and 500 ms between tries.
  if (ReadTrackAt(kFirstTrackEnd, track) == 0 && track.NextWritableValid() &&
      track.NextWritableAddress() < kFirstTrackEnd) {
    drive_.ReserveTrack(kFirstTrackEnd, true);
    code = drive_.ReadDiscInfo(state_.Disc);
    for (int i = 1; i < 50 && code != 0; ++i) {
      drive_.SynchronizeCache(false);
      Sleep(500);
      code = drive_.ReadDiscInfo(state_.Disc);
    }
    if (ReadTrackAt(kFirstTrackEnd, track) != 0 || track.StartAddress() != kFirstTrackEnd) return kErrPowReserve512;
  }

  // The first track with free blocks from block 33280 on takes the metadata file.
  uint32_t number = 0;
  // The search starts at the track holding block 33280. If that track cannot be read, number stays
  // 0 and no metadata is placed.
  if (ReadTrackAt(kPowMetadataStart, track) == 0) number = track.TrackNumber();
  const uint16_t lastNumber = state_.Disc.LastTrackInLastSession();
  for (; number != 0 && number <= lastNumber; ++number) {
    if (ReadTrack(number, track) != 0) return kErrPowReserveMetadata;
    if (track.NextWritableValid() && track.FreeBlocks() != 0) break;
  }
  if (number != 0 && number <= lastNumber) {
    if (track.NextWritableAddress() <= kLowWrittenLimit) {
      if ((code = ReserveAndCheck(kPowMetadataStart, kErrPowReserveMetadata)) != 0) return code;
      if (ReadTrackAt(kPowMetadataStart, track) != 0) return kErrPowReserveMetadata;
    }
    if (track.FreeBlocks() > kPowMetadataBlocks) {
      // The split lands 32768 blocks past the next writable block rounded up to a cluster. For
      // example, NWA 33290 gives 33312 + 32768 = 66080. The track is then read again so FreeBlocks
      // matches its new end.
      const uint32_t split = RoundUp(track.NextWritableAddress(), kBdCluster) + kPowMetadataBlocks;
      if ((code = ReserveAndCheck(split, kErrPowReserveAfterMetadata)) != 0) return code;
      if (ReadTrackAt(track.StartAddress(), track) != 0) return kErrPowReserveAfterMetadata;
    }
    uint32_t size = track.FreeBlocks() < kMetadataUnit ? kMetadataUnit : RoundUp(track.FreeBlocks(), kMetadataUnit);
    // The size is capped at the track size rounded down to 2048. For example, free 3000 gives
    // 4096, but a 3500-block track gives 2048. The metadata always ends where the track ends.
    if (size > track.TrackSize()) size = track.TrackSize() / kMetadataUnit * kMetadataUnit;
    state_.MetadataSize = size;
    state_.MetadataStart = TrackEnd(track) - size;
  }
  code = engine_.ReadDiscInfoRetry(50, 500);
  if (code != 0) return code;

  if (options_.FullMirror) {
    bool placed = false;
    uint16_t last = state_.Disc.LastTrackInLastSession();
    if (ReadTrack(last, track) == 0 && track.NextWritableValid() && track.FreeBlocks() > kPowTailBlocks) {
      // The anchor tail is split off the last track. The read that follows refreshes the last
      // track number, and its result is ignored.
      drive_.ReserveTrack(PowTailStart(TrackEnd(track)), true);
      engine_.ReadDiscInfoRetry(50, 500);
      last = state_.Disc.LastTrackInLastSession();
    }
    // Only the first earlier track that is writable and has enough room is tried. The mirror sits
    // at that track's end, rounded down to a cluster, and must lie past the metadata and at or
    // after the next writable block.
    for (uint32_t n = last - 1; n >= 1 && state_.MetadataSize != 0; --n) {
      if (ReadTrack(n, track) != 0) break;
      if (!track.NextWritableValid() || track.FreeBlocks() < state_.MetadataSize) continue;
      const uint32_t mirror = (TrackEnd(track) - state_.MetadataSize) / kBdCluster * kBdCluster;
      if (state_.MetadataStart + state_.MetadataSize > mirror || mirror < track.NextWritableAddress()) break;
      // A mirror that falls exactly on the next writable block needs no reservation.
      placed = mirror == track.NextWritableAddress() || ReserveAndCheck(mirror, 1) == 0;
      if (placed) state_.MirrorStart = mirror;
      break;
    }
    if (!placed) {
      engine_.Options().FullMirror = false;
      state_.MirrorStart = 0;
    }
    code = engine_.ReadDiscInfoRetry(50, 500);
    if (code != 0) return code;
  }

  uint64_t free = 0;
  // The volume size is the free space of every readable, writable track, capped at 32 bits.
  // Anything below 98304 blocks fails.
  for (uint32_t n = 1; n <= state_.Disc.LastTrackInLastSession(); ++n) {
    if (ReadTrack(n, track) == 0 && track.NextWritableValid()) free += track.FreeBlocks();
  }
  state_.Size = static_cast<uint32_t>(std::min<uint64_t>(free, 0xFFFFFFFFu));
  if (state_.Size < kPowMinimumArea) return kErrPowAreaTooSmall;
  return 0;
}
