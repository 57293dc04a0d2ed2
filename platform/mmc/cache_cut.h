// The rules of a power cut over the drive's write cache, shared by the drive
// (PowerCut, a synchronisation that loses its blocks) and the journal replay
// so that both leave the same disc.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/power_cut.h"

namespace ostrel::mmc {

// One write since the last synchronisation, in image blocks.
struct CachedWrite {
  uint64_t ImageBlock;
  uint32_t Blocks;
  bool Durable;  // reached the medium before it completed (FUA)
};

// The cache's stream: each cached block once, at its last write, in the
// order of those writes; blocks whose last write was durable are left out.
std::vector<uint64_t> CacheStream(const std::vector<CachedWrite>& writes);

struct CutChoice {
  std::vector<bool> Kept;   // per stream position
  int64_t Torn = -1;        // the stream position cut inside, -1 none
  uint32_t TornBytes = 0;   // its first bytes that are new
  uint64_t Lost = 0;        // positions not kept (the torn one included)
  ExtentSet KeptBlocks;     // the image blocks kept whole
};

CutChoice ChooseCut(const PowerCutPlan& plan, const std::vector<uint64_t>& stream,
                    const std::vector<CachedWrite>& writes, bool sequential);

// The disc state after a cut: `current` is the state with every cached write,
// `synced` the state at the last synchronisation. On sequential media each
// track ends after its kept prefix; random recording keeps what was kept.
DiscState StateAfterCut(const DiscState& synced, const DiscState& current, const ExtentSet& kept);

}  // namespace ostrel::mmc
