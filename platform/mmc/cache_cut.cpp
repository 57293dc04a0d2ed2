#include "cache_cut.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "mmc/mmc_profiles.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// splitmix64: the same seed gives the same cut wherever it is taken.
struct CSeeded {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

const CachedWrite* LastCachedWrite(const std::vector<CachedWrite>& writes) {
  for (auto w = writes.rbegin(); w != writes.rend(); ++w)
    if (!w->Durable) return &*w;
  return nullptr;
}

// The last block of the run of kept blocks that starts at `from`, plus one.
uint32_t KeptRunEnd(const ExtentSet& kept, uint32_t from) {
  for (auto& run : kept.Runs)
    if (run.first <= from && from < run.second) return run.second;
  return from;
}

// The first user block from `from` on (below `limit`) whose content the cut
// did not keep, each block looked up where `disc`'s moved clusters send it:
// an append into a cluster a pseudo-overwrite moved lies in its replacement.
uint32_t KeptUserEnd(const DiscState& disc, const ExtentSet& kept, uint32_t from, uint32_t limit) {
  uint32_t b = from;
  while (b < limit) {
    const uint32_t image = disc.ImageBlockOf(b);
    const uint32_t run = KeptRunEnd(kept, image) - image;
    if (run == 0) break;
    // A run goes on in the image only as far as its cluster where clusters moved.
    const uint32_t contiguous = disc.PowRemaps.empty() ? limit - b : (b / kBdClusterBlocks + 1) * kBdClusterBlocks - b;
    b += std::min({run, contiguous, limit - b});
  }
  return b;
}

}  // namespace

std::vector<uint64_t> CacheStream(const std::vector<CachedWrite>& writes) {
  std::unordered_map<uint64_t, size_t> last;
  for (size_t i = 0; i < writes.size(); ++i)
    for (uint32_t b = 0; b < writes[i].Blocks; ++b) last[writes[i].ImageBlock + b] = i;
  std::vector<uint64_t> stream;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].Durable) continue;
    for (uint32_t b = 0; b < writes[i].Blocks; ++b)
      if (last[writes[i].ImageBlock + b] == i) stream.push_back(writes[i].ImageBlock + b);
  }
  return stream;
}

CutChoice ChooseCut(const PowerCutPlan& plan, const std::vector<uint64_t>& stream,
                    const std::vector<CachedWrite>& writes, bool sequential) {
  const size_t n = stream.size();
  CutChoice c;
  c.Kept.assign(n, false);
  CSeeded random{plan.Seed};
  switch (plan.Mode) {
    case CutMode::DropAll: break;
    case CutMode::KeepAll: c.Kept.assign(n, true); break;
    case CutMode::KeepPrefix:
      for (size_t i = 0; i < n && i < plan.KeepBlocks; ++i) c.Kept[i] = true;
      break;
    case CutMode::Subset:
    case CutMode::Torn:
      if (sequential) {
        const size_t keep = static_cast<size_t>(random.Next() % (n + 1));
        for (size_t i = 0; i < keep; ++i) c.Kept[i] = true;
      } else {
        for (size_t i = 0; i < n; ++i) c.Kept[i] = random.Next() & 1;
      }
      break;
    case CutMode::TearLastWrite:
      if (const CachedWrite* w = LastCachedWrite(writes))
        for (size_t i = 0; i < n; ++i) c.Kept[i] = stream[i] >= w->ImageBlock && stream[i] < w->ImageBlock + w->Blocks / 2;
      break;
  }
  if (sequential)  // the drive records in stream order: what follows a lost block is lost too
    for (size_t i = 0, lost = 0; i < n; ++i) lost = lost || !c.Kept[i], c.Kept[i] = !lost;
  if (plan.Mode == CutMode::Torn) {
    std::vector<size_t> dropped;
    for (size_t i = 0; i < n; ++i)
      if (!c.Kept[i]) dropped.push_back(i);
    if (!dropped.empty()) {
      c.Torn = static_cast<int64_t>(sequential ? dropped.front() : dropped[random.Next() % dropped.size()]);
      c.TornBytes = static_cast<uint32_t>(1 + random.Next() % (kBlockSize - 1));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (c.Kept[i]) c.KeptBlocks.Add(static_cast<uint32_t>(stream[i]), 1);
    else ++c.Lost;
  }
  return c;
}

DiscState StateAfterCut(const DiscState& synced, const DiscState& current, const ExtentSet& kept) {
  // Writes change nothing of a random-access medium's state.
  if (!current.Sequential() && current.Profile != kProfileBdRRrm) return current;
  if (kept.Runs.empty()) return synced;
  DiscState out = current;
  if (current.Profile == kProfileBdRRrm) {
    out.Recorded = synced.Recorded;
    for (auto& run : kept.Runs)
      if (current.Recorded.ContainsAll(run.first, run.second - run.first)) out.Recorded.Add(run.first, run.second - run.first);
    return out;
  }
  // Between two synchronisations the drive only appends to tracks, so the
  // tracks of both states match one for one.
  if (synced.Tracks.size() != current.Tracks.size()) return synced;
  // A pseudo-overwrite's replacement counts once the cluster is recorded
  // whole; the spare area is taken up to the last one kept.
  out.PowRemaps = synced.PowRemaps;
  out.SpareUsed = synced.SpareUsed;
  for (size_t i = synced.PowRemaps.size(); i < current.PowRemaps.size(); ++i) {
    const auto& r = current.PowRemaps[i];
    if (!kept.ContainsAll(r.second, 32)) break;
    out.PowRemaps.push_back(r);
    out.SpareUsed = r.second + 32 - out.SpareStart;
  }
  for (size_t i = 0; i < out.Tracks.size(); ++i) {
    const Track& was = synced.Tracks[i];
    Track& t = out.Tracks[i];
    const uint32_t end = KeptUserEnd(out, kept, was.Nwa, t.Nwa);
    if (end <= was.Nwa || t.Nwa == was.Nwa) {
      t = was;
      continue;
    }
    t.Nwa = end;
    t.Lra = static_cast<int64_t>(end) - 1;
    t.DirtySinceSync = true;
    if (t.LastLayerJump != was.LastLayerJump && end <= t.LastLayerJump) {
      t.NextLayerJump = was.NextLayerJump;
      t.LastLayerJump = was.LastLayerJump;
    }
  }
  return out;
}

}  // namespace ostrel::mmc

namespace ostrel::mmc {

const char kPowerCutOptionsHelp[] =
    "  what the write cache keeps (default: nothing since the last SYNCHRONIZE CACHE):\n"
    "    --keep-all            everything\n"
    "    --keep N              the first N blocks of the cache's stream\n"
    "    --subset SEED         a subset chosen by SEED (on sequential media a prefix)\n"
    "    --torn SEED           as --subset, and one more block cut inside\n"
    "    --tear                the first half of the last write, nothing before it\n";

bool TakePowerCutOptions(std::vector<std::string>& args, PowerCutPlan& plan, std::string* error) {
  struct Option {
    const char* Name;
    CutMode Mode;
    bool Value;
  };
  static const Option kOptions[] = {{"--keep-all", CutMode::KeepAll, false}, {"--keep", CutMode::KeepPrefix, true},
                                    {"--subset", CutMode::Subset, true},     {"--torn", CutMode::Torn, true},
                                    {"--tear", CutMode::TearLastWrite, false}};
  bool seen = false;
  for (size_t i = 0; i < args.size();) {
    const Option* o = nullptr;
    for (const Option& k : kOptions)
      if (args[i] == k.Name) o = &k;
    if (!o) {
      ++i;
      continue;
    }
    auto fail = [&](const std::string& why) {
      if (error) *error = why;
      return false;
    };
    if (seen) return fail("give one of --keep-all, --keep, --subset, --torn and --tear");
    seen = true;
    plan = PowerCutPlan{};
    plan.Mode = o->Mode;
    size_t used = 1;
    if (o->Value) {
      const std::string v = i + 1 < args.size() ? args[i + 1] : "";
      if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
        return fail(std::string(o->Name) + " wants a number");
      (o->Mode == CutMode::KeepPrefix ? plan.KeepBlocks : plan.Seed) = std::stoull(v);
      used = 2;
    }
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i + used));
  }
  return true;
}

std::string DescribePowerCut(const PowerCutPlan& plan) {
  switch (plan.Mode) {
    case CutMode::DropAll: return "drop";
    case CutMode::KeepAll: return "keep-all";
    case CutMode::KeepPrefix: return "keep " + std::to_string(plan.KeepBlocks);
    case CutMode::Subset: return "subset " + std::to_string(plan.Seed);
    case CutMode::Torn: return "torn " + std::to_string(plan.Seed);
    case CutMode::TearLastWrite: return "tear";
  }
  return "?";
}

}  // namespace ostrel::mmc
