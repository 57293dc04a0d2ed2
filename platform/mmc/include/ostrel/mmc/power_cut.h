// How a power cut leaves what the drive's write cache held. The drive's
// cache holds the blocks written since the last synchronisation, each once
// with its latest content, in the order of their last write (the cache's
// stream); a block whose last write reached the medium before the command
// completed (FUA, or the cache off) is not in it. A cut keeps any subset of
// the stream on random-access media and a prefix of it on sequential media
// (the drive records in stream order; the next writable address then lies
// past the kept prefix). `drivectl powercut` and the journal replay use the
// same rules, so the two agree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::mmc {

enum class CutMode : uint8_t {
  DropAll = 0,        // nothing written since the last synchronisation reached the medium
  KeepAll = 1,        // everything did
  KeepPrefix = 2,     // the first KeepBlocks blocks of the stream did
  Subset = 3,         // a subset chosen by Seed (on sequential media a prefix whose length it chooses)
  Torn = 4,           // as Subset, and one dropped block is cut inside: its first bytes are new
  TearLastWrite = 5,  // the first half of the last write, nothing before it
};

struct PowerCutPlan {
  CutMode Mode = CutMode::DropAll;
  uint64_t KeepBlocks = 0;  // KeepPrefix
  uint64_t Seed = 0;        // Subset, Torn
};

// The cut options shared by `drivectl powercut` and `drivereplay cut`.
extern const char kPowerCutOptionsHelp[];
// Takes them out of `args`; false with a message for a bad or second one.
bool TakePowerCutOptions(std::vector<std::string>& args, PowerCutPlan& plan, std::string* error);
// "drop", "keep-all", "keep 12", "subset 7", "torn 7" or "tear".
std::string DescribePowerCut(const PowerCutPlan& plan);

}  // namespace ostrel::mmc
