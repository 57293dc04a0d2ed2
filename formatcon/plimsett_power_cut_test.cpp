// A power cut at any phase of a format, with the last packet torn or not,
// ends either in success with a sound volume on the disc or in a failure
// exit: never in "Format complete." over a volume the cut damaged.
#include <map>
#include <set>
#include <utility>

#include "ostrel/mmc/send_recorder.h"
#include "ostrel/mmc/write_journal.h"
#include "outside_readers.h"
#include "plimsett_test_support.h"

namespace plimsett::testing {
namespace {

namespace rec = ostrel::mmc::testing;

struct CutMedium {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Capacity;
  std::vector<std::string> Args;
  bool SevenZipReads;  // 7z opens no sparable volume
};

void PrintTo(const CutMedium& m, std::ostream* os) { *os << m.Name; }

// A cut just before the `Occurrence`-th command with operation code `Opcode`.
using CutPoint = std::pair<uint8_t, size_t>;

class PlimsettPowerCut : public PlimsettDriveTest, public ::testing::WithParamInterface<CutMedium> {
 protected:
  void TearDown() override { rec::SetBeforeSend(nullptr); }

  void FreshDisc() {
    MakeDrive(GetParam().Model);
    Insert(GetParam().Profile, "blank", GetParam().Capacity);
  }
  RunOutput Format() {
    std::vector<std::string> args = {"E:", "/L:CUT"};
    args.insert(args.end(), GetParam().Args.begin(), GetParam().Args.end());
    return RunInProcess(args, "y\n");
  }

  // Where to cut: the start of the format proper, the first, middle and last
  // block write, every cache flush and the last verification read.
  std::set<CutPoint> CutPoints() {
    std::map<uint8_t, size_t> counts;
    for (const rec::RecordedCommand& c : rec::RecordedCommands()) ++counts[c.Cdb[0]];
    std::set<CutPoint> points;
    auto first = [&](uint8_t op) {
      if (counts[op] != 0) points.insert({op, 0});
    };
    first(0x04);  // FORMAT UNIT
    first(0xA1);  // BLANK
    if (size_t writes = counts[0x2A]; writes != 0) points.insert({{0x2A, 0}, {0x2A, writes / 2}, {0x2A, writes - 1}});
    for (size_t i = 0; i < counts[0x35]; ++i) points.insert({0x35, i});
    if (counts[0x28] != 0) points.insert({0x28, counts[0x28] - 1});
    return points;
  }

  void CutBefore(CutPoint point, bool tear) {
    auto seen = std::make_shared<std::map<uint8_t, size_t>>();
    const char letter = letter_;
    rec::SetBeforeSend([seen, point, tear, letter](const std::vector<uint8_t>& cdb) {
      if ((*seen)[cdb[0]]++ == point.second && cdb[0] == point.first) ostrel::mmc::PowerCut(letter, tear, nullptr);
    });
  }
};

TEST_P(PlimsettPowerCut, EndsInASoundVolumeOrAFailure) {
  FreshDisc();
  rec::ClearRecordedCommands();
  ASSERT_EQ(Format().Exit, 0);
  const std::set<CutPoint> points = CutPoints();
  ASSERT_GE(points.size(), 4u);

  for (const CutPoint& point : points) {
    for (bool tear : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut before command 0x" << std::hex << int(point.first) << std::dec
                                        << " #" << point.second << (tear ? " torn" : ""));
      FreshDisc();
      CutBefore(point, tear);
      const RunOutput out = Format();
      rec::SetBeforeSend(nullptr);
      if (out.Exit != 0) {
        EXPECT_EQ(out.Exit, 3) << out.Text();
        EXPECT_FALSE(out.Has("Format complete.")) << out.Text();
        continue;
      }
      const ostrel::mmc::DiscState disc = DiscNow();
      ASSERT_TRUE(disc.Formatted);
      const uint32_t blocks = disc.FormattedBlocks != 0 ? disc.FormattedBlocks : disc.Capacity;
      const std::string volume = VolumeCopy(blocks);
      const udfcheck::CheckResult r = udfcheck::CheckUdfImage(volume, udfcheck::CheckOptions{});
      EXPECT_TRUE(r.Ok()) << "exit 0 over a damaged volume:\n" << r.Summary() << out.Text();
      // Every reader opens what was reported formatted, not only ours.
      ExpectOutsideReadersOpen(volume, "CUT", GetParam().SevenZipReads);
    }
  }
}

// The drive's journal of one whole format replays to the disc the drive
// holds, and the format leaves nothing in the drive's cache: a cut that
// drops the cache gives the same disc.
TEST_P(PlimsettPowerCut, TheJournalOfAWholeFormatReplaysToTheDiscTheDriveHolds) {
  FreshDisc();
  std::string err;
  ASSERT_TRUE(ostrel::mmc::SetJournaling(letter_, true, &err)) << err;
  ASSERT_EQ(Format().Exit, 0);
  ostrel::mmc::CWriteJournal journal;
  ASSERT_TRUE(journal.Load(ostrel::mmc::JournalPath(letter_), &err)) << err;
  EXPECT_GT(journal.Length(), 10u);
  for (ostrel::mmc::CutMode mode : {ostrel::mmc::CutMode::KeepAll, ostrel::mmc::CutMode::DropAll}) {
    ostrel::mmc::CReplayedDisc replayed;
    ASSERT_TRUE(journal.Replay(journal.Length(), ostrel::mmc::PowerCutPlan{mode, 0, 0}, replayed, &err)) << err;
    EXPECT_EQ(replayed.FirstDifference(ImagePath()), -1) << int(mode);
    EXPECT_EQ(replayed.Disc.Serialize(), DiscNow().Serialize()) << int(mode);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, PlimsettPowerCut,
    ::testing::Values(CutMedium{"dvdplusrw", "dvd-rw-nomrw", 0x1A, 40000, {"/V:2.00"}, true},
                      CutMedium{"cdrw", "cd-rw-nomrw", 0x0A, 20000, {"/V:1.50", "/Q"}, false},
                      CutMedium{"dvdram", "dvd-rw", 0x12, 40000, {"/V:2.50", "/Q"}, true},
                      CutMedium{"bdre", "bd", 0x43, 60000, {"/V:2.60", "/Q"}, true}),
    [](const ::testing::TestParamInfo<CutMedium>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace plimsett::testing
