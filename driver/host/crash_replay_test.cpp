// Crash consistency of the write path, as Linux programs reach it: short
// scripts of changes run through the FUSE bridge's operations over the
// driver host, with the drive's write journal on; the journal is then cut at
// every synchronisation, at a sample of its commands, and in every way a
// power cut leaves the drive's cache. Each cut must give a disc our checker
// accepts, that the driver mounts, that holds byte-exact whatever was fsynced
// or unmounted before the cut, and where no file shows blocks another file's
// data went to.
#include "crash_replay_fixture.h"

namespace {

using namespace crashreplay;
using namespace ostrel::mmc;

const std::vector<Script> kScripts = {
    {"create", {{Op::Create, "new.txt", "", 0, 9000}, {Op::Fsync, "new.txt"}}},
    {"create_unmount", {{Op::Create, "new.txt", "", 0, 300}}},
    {"write_inside", {{Op::Write, "keep.txt", "", 4096, 10000}, {Op::Fsync, "keep.txt"}}},
    {"write_past_end", {{Op::Write, "old.txt", "", 20000, 5000}, {Op::Fsync, "old.txt"}}},
    // The second write gives back blocks the first took (named by no entry).
    {"write_twice",
     {{Op::Write, "keep.txt", "", 4096, 10000}, {Op::Write, "keep.txt", "", 6000, 4000}, {Op::Fsync, "keep.txt"}}},
    {"append", {{Op::Append, "old.txt", "", 0, 7000}, {Op::Fsync, "old.txt"}}},
    {"append_empty", {{Op::Append, "empty.txt", "", 0, 100}, {Op::Fsync, "empty.txt"}}},
    {"rename_over", {{Op::RenameOver, "old.txt", "keep.txt"}, {Op::SyncVolume}}},
    {"write_rename_over",
     {{Op::Create, "tmp.txt", "", 0, 12000}, {Op::Fsync, "tmp.txt"}, {Op::RenameOver, "tmp.txt", "old.txt"},
      {Op::SyncVolume}}},
    {"delete", {{Op::Delete, "keep.txt"}, {Op::SyncVolume}}},
    {"delete_create_same_name", {{Op::Delete, "old.txt"}, {Op::Create, "old.txt", "", 0, 6000}, {Op::Fsync, "old.txt"}}},
    {"mkdir", {{Op::Mkdir, "made"}, {Op::SyncVolume}}},
    {"mkdir_create_inside", {{Op::Mkdir, "made"}, {Op::Create, "made/in.txt", "", 0, 4000}, {Op::SyncVolume}}},
    {"truncate_shrink", {{Op::Truncate, "keep.txt", "", 3000}, {Op::Fsync, "keep.txt"}}},
    {"truncate_write", {{Op::Truncate, "keep.txt", "", 0}, {Op::Write, "keep.txt", "", 0, 5000}, {Op::Fsync, "keep.txt"}}},
    {"truncate_grow", {{Op::Truncate, "old.txt", "", 30000}, {Op::Fsync, "old.txt"}}},
    {"create_in_dir_delete", {{Op::Create, "dir/second.txt", "", 0, 2500}, {Op::Delete, "dir/inner.txt"}, {Op::SyncVolume}}},
};

// On write-once media the virtual allocation table (VAT) is recorded after
// each recording's data, and the mount looks for it among the last 32
// blocks recorded; a cut after more data than that since the last table
// leaves it further down, where the mount must walk back to find it (the
// latest table below them, not one 150 or 152 blocks down that an earlier
// recording left). A write of 40 blocks goes past them.
const Script kFarAppend = {"append_past_vat_search",
                           {{Op::Append, "old.txt", "", 0, 80000}, {Op::Fsync, "old.txt"}}};

// The sampled rows walk a new file only (on write-once media a new table
// entry and its folder's entry relocated, besides the far append's new
// blocks; on a metadata volume a new entry in the metadata partition, its
// folder's entry rewritten in place, both bitmaps), for CI's time: under the
// sanitizers a row spends about two seconds of processor time formatting and
// planting, and each script adds about two and a half, most of it in the
// unmounts of the cut discs.
const std::set<std::string> kSampled = {"create"};

std::vector<Script> ScriptsFor(const Medium& m) {
  std::vector<Script> out;
  for (const Script& s : kScripts)
    if (!m.Sample || kSampled.count(s.Name)) out.push_back(s);
  if (m.Vat) out.push_back(kFarAppend);
  return out;
}

TEST_P(CrashReplay, EveryCutMountsCheckedAndHoldsWhatWasSynced) {
  // The real clock: flushes that other threads run (the close worker, the
  // flush timer) take the time they take, and the write-back's waits for
  // them must not run out before.
  ASSERT_NO_FATAL_FAILURE(PrepareBase());
  if (IsSkipped()) return;
  Walked walked;
  std::map<size_t, Observed> observed;  // by the disc's fingerprint
  for (const Script& script : ScriptsFor(GetParam())) {
    SCOPED_TRACE(script.Name);
    tree_ = planted_;
    everCreated_.clear();
    chunkOwner_.clear();
    allNames_.clear();
    for (const auto& [path, n] : planted_) {
      for (size_t at = 0; at < n.Data.size(); at += kChunk) chunkOwner_[n.Data.substr(at, kChunk)] = n.File;
      allNames_[path].insert(n.File);
    }
    ASSERT_NO_FATAL_FAILURE(InsertCopyOf(work_ + "/base"));
    std::string err;
    ASSERT_TRUE(SetJournaling(kLetter, true, &err)) << err;
    std::vector<Durable> durable;
    std::vector<std::set<std::string>> touched;  // the names each step changes
    {
      udfhost::CUdfHost host(kLetter);
      ASSERT_NO_FATAL_FAILURE(StartWritable(host));
      durable.push_back(Everything());
      durable.back().Records = 0;
      for (steps_ = 0; steps_ < script.Ops.size(); ++steps_) {
        const Op& op = script.Ops[steps_];
        ASSERT_NO_FATAL_FAILURE(Apply(host.Bridge(), op, &durable));
        if (op.What == Op::Create || op.What == Op::Mkdir) everCreated_.insert(op.Path);
        std::set<std::string> names;
        if (op.What != Op::Fsync && op.What != Op::SyncVolume) {
          names = {op.Path, ParentOf(op.Path)};
          if (!op.Target.empty()) names.insert(op.Target);
        }
        for (const auto& [path, n] : tree_) allNames_[path].insert(n.File);
        touched.push_back(names);
      }
      Unmount(host);
    }
    durable.push_back(Everything());
    durable.back().Steps = script.Ops.size();
    const uint64_t total = JournalBytes();
    CWriteJournal journal;
    ASSERT_TRUE(journal.Load(JournalPath(kLetter), &err)) << err;
    ASSERT_TRUE(SetJournaling(kLetter, false, &err)) << err;
    // Each durable point's length in bytes becomes its records.
    for (Durable& d : durable) d.Records = RecordsWithin(journal, total, d.Records);
    durable.back().Records = journal.Length();

    // Where to cut: every synchronisation, in every way a cut leaves the
    // cache, and on the first medium every fifth command (deterministic),
    // in three of them (the order inside a flush is the packet cache's, the
    // same on every medium).
    std::set<size_t> points, syncPoints;
    for (size_t p : journal.CutPoints(CWriteJournal::CutEvery::Sync)) syncPoints.insert(p);
    points = syncPoints;
    const std::vector<size_t> commands = journal.CutPoints(CWriteJournal::CutEvery::Command);
    for (size_t i = 0; GetParam().Commands && i < commands.size(); i += 5) points.insert(commands[i]);
    ASSERT_GE(points.size(), 2u);
    ++walked.Scripts;
    CReplayedDisc base;
    ASSERT_TRUE(journal.Replay(0, PowerCutPlan{CutMode::KeepAll, 1, 7}, base, &err)) << err;
    std::set<uint64_t> written;
    for (size_t i = 0; i < journal.Length(); ++i)
      if (journal.Record(i).Kind == uint32_t(JournalKind::Write))
        for (uint32_t b = 0; b < journal.Record(i).Blocks; ++b) written.insert(journal.Record(i).ImageBlock + b);
    bool failedScript = false;  // the first failing cut of a script is told, not the ones after it
    for (size_t point : points) {
      ++walked.Points;
      // The last durable point at or before the cut, and the names the steps
      // after it touch (those may hold either state).
      const Durable* last = nullptr;
      for (const Durable& d : durable)
        if (d.Records <= point) last = &d;
      std::set<std::string> after;
      for (size_t s = last ? last->Steps : 0; s < touched.size(); ++s) after.insert(touched[s].begin(), touched[s].end());
      // Every way at a synchronisation; three at a sampled command.
      std::vector<CutMode> modes = {CutMode::KeepAll, CutMode::Subset, CutMode::TearLastWrite};
      if (syncPoints.count(point))
        modes = {CutMode::DropAll, CutMode::KeepAll, CutMode::KeepPrefix, CutMode::Subset, CutMode::Torn,
                 CutMode::TearLastWrite};
      for (CutMode mode : modes) {
        const PowerCutPlan plan{mode, point % 5 + 1, point + 7};
        SCOPED_TRACE(::testing::Message() << "cut after record " << point << " of " << journal.Length() << ", "
                                          << DescribePowerCut(plan));
        // A disc another cut left already (of this script or another) is
        // not checked and mounted again; what it showed is judged against
        // this cut's durable point.
        CReplayedDisc replayed;
        CutVerdict verdict;
        ASSERT_NO_FATAL_FAILURE(
            JudgeCut(journal, point, plan, base, written, observed, last, after, walked, replayed, verdict));
        if (verdict.Fresh && GetParam().Vat && !VatAmongLastBlocks(replayed)) ++walked.VatFarDown;
        if (!verdict.Unknown.empty()) {
          std::string unknown;
          for (const std::string& p : verdict.Unknown) unknown += "\n  " + p;
          ADD_FAILURE() << unknown << "\njournal:" << Describe(journal);
          failedScript = true;
          break;
        }
      }
      if (failedScript) break;
    }
  }
  std::printf("[ walked   ] %s: %zu scripts, %zu cut points, %zu cuts, %zu distinct discs\n", GetParam().Name,
              walked.Scripts, walked.Points, walked.Cuts, walked.Distinct);
  for (const auto& [fault, cuts] : walked.Known) std::printf("[ known    ] %zu cuts: %s\n", cuts, fault.c_str());
  std::printf("[ walked   ] %d discs cut during a change took a new file after the mount's check\n", writtenAfterCut_);
  if (walked.Known.count("marked open (cut during a change)") && GetParam().Model != std::string("bd-pow")) {
    EXPECT_GT(writtenAfterCut_, 0) << "no disc cut during a change was written after the mount's check";
  }
  if (GetParam().Vat) {
    std::printf("[ walked   ] %zu discs with their table below the last blocks\n", walked.VatFarDown);
    EXPECT_GT(walked.VatFarDown, 0u) << "no cut left the VAT below the last blocks: the mount's walk back is not tried";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, CrashReplay,
    ::testing::Values(
        Medium{"dvd_plus_rw_bitmap200", "dvd-rw-nomrw", mmc::kProfileDvdPlusRw, 20000, "2.00", true},
        Medium{"dvd_plus_rw_bitmap201", "dvd-rw-nomrw", mmc::kProfileDvdPlusRw, 40000, nullptr, false},
        Medium{"dvd_plus_rw_metadata250", "dvd-rw-nomrw", mmc::kProfileDvdPlusRw, 20000, "2.50", false},
        Medium{"dvd_r_vat200", "dvd-rw-nomrw", mmc::kProfileDvdR, 20000, "2.00", false, true},
        // CD-R: variable packets with their link blocks, and the table's old layout.
        Medium{"cd_r_vat150", "cd-rw-nomrw", mmc::kProfileCdR, 20000, "1.50", false, true, true},
        // BD-R sequential recording (UDF 2.50: Extended File Entries); Plimsett
        // formats no BD-R with 0x8000 free blocks or fewer.
        Medium{"bd_r_vat250", "bd", mmc::kProfileBdRSrm, 40000, "2.50", false, true, true},
        Medium{"dvd_plus_r_vat200", "dvd-rw-nomrw", mmc::kProfileDvdPlusR, 20000, "2.00", false, true, true},
        // BD-R in pseudo-overwrite (UDF 2.60): entries rewritten where the
        // drive moves their clusters into its spare area.
        Medium{"bd_r_pow260", "bd-pow", mmc::kProfileBdRSrm, 100000, "2.60", false},
        // BD-RE with UDF 2.60 and the metadata file's mirror in blocks of its
        // own: the checker compares the mirror with the metadata file on
        // every cut.
        Medium{"bd_re_metadata260_mirror", "bd", mmc::kProfileBdRe, 60000, "2.60", false, false, true, true}),
    [](const ::testing::TestParamInfo<Medium>& i) { return std::string(i.param.Name); });

}  // namespace
