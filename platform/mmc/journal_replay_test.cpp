// The write journal and its replay: a scripted run of writes and
// synchronisations, cut at every point in every way, gives what a power cut
// of the drive at that point gives, and the images a power cut can leave.
#include <fstream>
#include <map>

#include "mmc/mmc_profiles.h"
#include "mmc_test_support.h"
#include "ostrel/mmc/write_journal.h"

namespace ostrel::mmc::testing {
namespace {

using namespace ::mmc;

// One step of a script: a write of `Blocks` blocks filled with `Fill` at
// `Lba` (kAtNwa: the track's next writable address), or a synchronisation
// when Blocks is 0.
constexpr uint32_t kAtNwa = UINT32_MAX;
struct Step {
  uint32_t Lba;
  uint16_t Blocks;
  uint8_t Fill;
  bool Fua = false;
};

struct Script {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  const char* State;
  std::vector<Step> Steps;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.Name; }

constexpr Step kSync{0, 0, 0};

const Script kScripts[] = {
    {"dvdplusr", "dvd-rw", kProfileDvdPlusR, "blank",
     {{kAtNwa, 16, 0x11}, kSync, {kAtNwa, 16, 0x22}, {kAtNwa, 8, 0x33}, kSync, {kAtNwa, 16, 0x44}, {kAtNwa, 4, 0x55}}},
    {"bdre", "bd", kProfileBdRe, "formatted",
     {{0, 32, 0x11}, kSync, {16, 32, 0x22}, {0, 8, 0x33}, {100, 4, 0x44, true}, {20, 4, 0x55}, kSync, {8, 16, 0x66},
      {40, 8, 0x77}, {100, 2, 0x88}}},
    // BD-R pseudo-overwrite: cluster 0 moved twice (a cut between the two
    // overwrites reads the first one's data), cluster 32-63 moved while it
    // holds the next writable address so that appends land in its
    // replacement and run on in place, and a FUA overwrite among cached writes.
    {"bdrpow", "bd-pow", kProfileBdRSrm, "pow",
     {{kAtNwa, 40, 0x11}, kSync, {5, 4, 0x22}, kSync, {6, 2, 0x33}, {kAtNwa, 8, 0x44}, {35, 1, 0x55},
      {kAtNwa, 20, 0x66}, kSync, {kAtNwa, 4, 0x77}, {2, 2, 0x88, true}, {70, 1, 0x99}}},
};

class JournalReplay : public DriveFixture, public ::testing::WithParamInterface<Script> {
 protected:
  // A fresh disc with the journal on, and the first `steps` steps run on it.
  void Run(size_t steps) {
    Setup(GetParam().Model, GetParam().Profile, GetParam().State, 80000);
    std::string err;
    ASSERT_TRUE(SetJournaling(letter_, true, &err)) << err;
    for (size_t i = 0; i < steps; ++i) {
      const Step& s = GetParam().Steps[i];
      if (s.Blocks == 0) {
        ASSERT_EQ(Sync().Sense(), 0u) << i;
        continue;
      }
      const uint32_t lba = s.Lba == kAtNwa ? Nwa(1) : s.Lba;
      std::vector<uint8_t> data(size_t(s.Blocks) * 2048, s.Fill);
      const uint8_t fua = s.Fua ? 0x08 : 0;
      ASSERT_EQ(Out({0x2A, fua, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(s.Blocks, 8), B(s.Blocks, 0)}, data)
                    .Sense(),
                0u)
          << i;
    }
  }
  // The journal's length after each step (0 to all of them); the drive is
  // left with every step run.
  std::vector<size_t> LengthsAfterEachStep() {
    std::vector<size_t> lengths;
    for (size_t k = 0; k <= GetParam().Steps.size(); ++k) {
      Run(k);
      lengths.push_back(Journal().Length());
    }
    return lengths;
  }
  // Whether the drive records in order: a FUA write there writes the
  // whole cache out first.
  static bool RecordsInOrder() { return GetParam().Profile != kProfileBdRe; }
  CWriteJournal Journal() {
    CWriteJournal j;
    std::string err;
    EXPECT_TRUE(j.Load(JournalPath(letter_), &err)) << err;
    return j;
  }
  std::string DiscText() {
    CDriveSession s(letter_);
    return s.Disc() ? s.Disc()->Serialize() : "";
  }
  std::string ImagePath() {
    CDriveSession s(letter_);
    return s.DiscDir() + "/image";
  }
  // The fill of each block written by the first `steps` steps: all of them,
  // or (`synced`) those up to the last synchronisation among them.
  std::map<uint32_t, uint8_t> Fills(size_t steps, bool synced) {
    std::map<uint32_t, uint8_t> latest, durable;
    uint32_t nwa = 0;
    for (size_t i = 0; i < steps; ++i) {
      const Step& s = GetParam().Steps[i];
      if (s.Blocks == 0) {
        durable = latest;
        if (GetParam().Profile == kProfileDvdPlusR) nwa = (nwa + 15) / 16 * 16;  // DVD+R pads to 16 at a sync
        continue;
      }
      const uint32_t lba = s.Lba == kAtNwa ? nwa : s.Lba;
      for (uint32_t b = 0; b < s.Blocks; ++b) {
        latest[lba + b] = s.Fill;
        if (s.Fua) durable[lba + b] = s.Fill;
      }
      if (s.Fua && RecordsInOrder()) durable = latest;
      if (s.Lba == kAtNwa) nwa = lba + s.Blocks;
    }
    return synced ? durable : latest;
  }
};

const PowerCutPlan kCuts[] = {{CutMode::DropAll, 0, 0},  {CutMode::KeepAll, 0, 0}, {CutMode::KeepPrefix, 5, 0},
                              {CutMode::KeepPrefix, 20, 0}, {CutMode::Subset, 0, 3}, {CutMode::Subset, 0, 11},
                              {CutMode::Torn, 0, 9},       {CutMode::TearLastWrite, 0, 0}};

// After every step and in every way: the replay of the whole run's journal
// cut there is the drive cut there, image and disc state alike.
TEST_P(JournalReplay, EveryCutOfTheJournalIsThePowerCutOfTheDrive) {
  const size_t steps = GetParam().Steps.size();
  const std::vector<size_t> lengths = LengthsAfterEachStep();
  const CWriteJournal whole = Journal();
  ASSERT_EQ(whole.Length(), lengths.back());
  for (size_t k = 0; k <= steps; ++k) {
    for (const PowerCutPlan& cut : kCuts) {
      SCOPED_TRACE(::testing::Message() << "after step " << k << ", " << DescribePowerCut(cut));
      Run(k);
      const int lost = PowerCut(letter_, cut, nullptr);
      CReplayedDisc replayed;
      std::string err;
      ASSERT_TRUE(whole.Replay(lengths[k], cut, replayed, &err)) << err;
      EXPECT_EQ(replayed.LostBlocks, static_cast<uint64_t>(lost));
      EXPECT_EQ(replayed.FirstDifference(ImagePath()), -1);
      EXPECT_EQ(replayed.Disc.Serialize(), DiscText());
      // The drive's own journal, with the cut at its end, replays to the same.
      CReplayedDisc own;
      ASSERT_TRUE(Journal().Replay(Journal().Length(), PowerCutPlan{}, own, &err)) << err;
      EXPECT_EQ(own.FirstDifference(ImagePath()), -1);
      EXPECT_EQ(own.Disc.Serialize(), DiscText());
    }
  }
}

// Every prefix in every way gives an image a power cut can leave: nothing
// lost that was synchronised, nothing kept that was never written, each
// block either as at the last sync or as last written (one block, torn,
// mixes the two), every new block readable, and on sequential media a kept
// prefix with the next writable address past it. Blocks are read at their
// user address, where a pseudo-overwrite's kept moves send them.
TEST_P(JournalReplay, EveryPrefixGivesAnImageAPowerCutCanLeave) {
  // Journal prefixes at step boundaries, to know what the oracle expects.
  std::map<size_t, size_t> stepAt;
  const std::vector<size_t> lengths = LengthsAfterEachStep();
  for (size_t k = 0; k < lengths.size(); ++k) stepAt[lengths[k]] = k;
  const CWriteJournal j = Journal();
  ASSERT_EQ(lengths.back(), j.Length());
  const bool sequential = GetParam().Profile == kProfileDvdPlusR;
  size_t walked = 0;
  for (size_t prefix : j.CutPoints(CWriteJournal::CutEvery::Command)) {
    for (const PowerCutPlan& cut : kCuts) {
      SCOPED_TRACE(::testing::Message() << "prefix " << prefix << ", " << DescribePowerCut(cut));
      CReplayedDisc d;
      std::string err;
      ASSERT_TRUE(j.Replay(prefix, cut, d, &err)) << err;
      ++walked;
      if (!stepAt.count(prefix)) continue;
      const size_t k = stepAt[prefix];
      const auto synced = Fills(k, true), latest = Fills(k, false);
      std::vector<uint8_t> block(2048);
      size_t keptNew = 0, torn = 0;
      uint32_t lastKept = 0;
      for (uint32_t b = 0; b < 160; ++b) {
        d.ReadUserBlock(b, block.data());
        const uint8_t was = synced.count(b) ? synced.at(b) : 0, now = latest.count(b) ? latest.at(b) : 0;
        const bool isOld = block[0] == was && block[2047] == was, isNew = block[0] == now && block[2047] == now;
        const bool isTorn = block[0] == now && block[2047] == was && cut.Mode == CutMode::Torn;
        EXPECT_TRUE(isOld || isNew || isTorn) << "block " << b << " holds " << int(block[0]);
        torn += isTorn && !isNew && !isOld;
        if (isNew && !isOld) ++keptNew, lastKept = b;
        if (isNew && !isOld) {
          EXPECT_TRUE(d.Disc.IsRecorded(b)) << "block " << b << " was kept and does not read";
        }
        if (cut.Mode == CutMode::DropAll) {
          EXPECT_TRUE(isOld) << b;
        }
        if (cut.Mode == CutMode::KeepAll) {
          EXPECT_TRUE(isNew) << b;
        }
      }
      EXPECT_LE(torn, 1u);
      // The volume a checker reads: the same user blocks, in a file of their own.
      if (cut.Mode == CutMode::KeepAll) {
        const std::string volume = MmcRoot() + "/volume";
        ASSERT_TRUE(d.WriteUserImage(volume, 160, &err)) << err;
        std::ifstream in(volume, std::ios::binary);
        std::vector<uint8_t> want(2048), got(2048);
        for (uint32_t b = 0; b < 160; ++b) {
          d.ReadUserBlock(b, want.data());
          ASSERT_TRUE(in.read(reinterpret_cast<char*>(got.data()), 2048)) << b;
          EXPECT_EQ(got, want) << "block " << b;
        }
        EXPECT_FALSE(in.read(reinterpret_cast<char*>(got.data()), 1)) << "more than the blocks asked for";
      }
      if (cut.Mode == CutMode::KeepPrefix) {
        EXPECT_LE(keptNew, cut.KeepBlocks);
      }
      if (sequential) {
        const Track& t = d.Disc.Tracks[0];
        if (keptNew) {
          EXPECT_EQ(t.Nwa, lastKept + 1);
        }
        uint32_t syncedEnd = 0;
        for (auto& [b, fill] : synced) syncedEnd = b + 1;
        if (!keptNew) {
          EXPECT_EQ(t.Nwa, (syncedEnd + 15) / 16 * 16);
        }
      }
    }
  }
  EXPECT_EQ(walked, (j.Length() + 1) * std::size(kCuts));
  // The sync points: before each write-out of a cache with writes, and the end.
  const std::vector<size_t> syncs = j.CutPoints(CWriteJournal::CutEvery::Sync);
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back(), j.Length());
  for (size_t i = 0; i + 1 < syncs.size(); ++i)
    EXPECT_EQ(j.Record(syncs[i]).Kind, static_cast<uint32_t>(JournalKind::Commit)) << syncs[i];
}

INSTANTIATE_TEST_SUITE_P(Media, JournalReplay, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& i) { return std::string(i.param.Name); });

class Journal : public DriveFixture {};

// Journaling off (the default) keeps no journal; on, a sync leaves it whole.
TEST_F(Journal, IsKeptOnlyWhenSwitchedOnAndNeverCleared) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  ASSERT_EQ(Write10(0, 16, 0x11).Sense(), 0u);
  ASSERT_EQ(Sync().Sense(), 0u);
  CWriteJournal j;
  EXPECT_FALSE(j.Load(JournalPath(letter_), nullptr));
  // Switched on over a disc that holds data: the base is that disc.
  ASSERT_TRUE(SetJournaling(letter_, true, nullptr));
  ASSERT_EQ(Write10(8, 4, 0x22).Sense(), 0u);
  ASSERT_EQ(Sync().Sense(), 0u);
  ASSERT_EQ(Write10(12, 4, 0x33).Sense(), 0u);
  ASSERT_EQ(Sync().Sense(), 0u);
  ASSERT_TRUE(j.Load(JournalPath(letter_), nullptr));
  EXPECT_EQ(j.Length(), 6u);  // write, commit, sync twice
  CReplayedDisc d;
  ASSERT_TRUE(j.Replay(1, PowerCutPlan{}, d, nullptr));
  std::vector<uint8_t> block(2048);
  for (auto [b, fill] : {std::pair<uint32_t, uint8_t>{0, 0x11}, {8, 0x11}, {15, 0x11}, {16, 0}}) {
    d.ReadBlock(b, block.data());
    EXPECT_EQ(block[1000], fill) << b;
  }
  ASSERT_TRUE(j.Replay(6, PowerCutPlan{}, d, nullptr));
  d.ReadBlock(8, block.data());
  EXPECT_EQ(block[0], 0x22);
  ASSERT_TRUE(SetJournaling(letter_, false, nullptr));
  ASSERT_EQ(Write10(12, 4, 0x44).Sense(), 0u);
  ASSERT_TRUE(j.Load(JournalPath(letter_), nullptr));
  EXPECT_EQ(j.Length(), 6u);
}

}  // namespace
}  // namespace ostrel::mmc::testing
