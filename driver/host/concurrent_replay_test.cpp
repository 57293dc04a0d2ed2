// What was acknowledged survives a cut while other programs write: several
// threads work through the FUSE bridge at once over the driver host, with
// the drive's write journal on. One copies files in without syncing; the
// others make, fsync, append to, rename over and delete files and make and
// remove folders, and sync the volume now and then. Each records, when an
// fsync or a sync returns, the journal's length and what it acknowledged.
// The journal is then cut at every synchronisation and at a spread of its
// commands, in the ways a power cut or a killed host leaves the drive's
// cache, and every cut must give a disc that mounts, that the checker
// accepts (counts may lag only on a volume marked open), where no file shows
// another's data, and that holds byte-exact everything acknowledged before
// the cut that nothing touched since.
//
// Label replay-open: left out of the test suite (tools/test.sh): under the
// sanitizers, its ten media beside the rest of the suite ran past their
// five minutes each on CI's machine. Run it with `ctest -L replay-open`,
// and tools/replay-sweep.sh for a sweep.
//
// Faults it found and that are mended, each with a test of its own beside
// the code: a flush that gave back the blocks an entry gave up while it
// left that entry for the next flush (a metadata block a synced file's
// name still named, marked free or holding another file's entry); the
// idle close, and an fsync's write-back, marking the disc closed while a
// flush was still writing or the close worker had a file's write-back (on
// BD-RE with the mirror, the mirror apart from the metadata file in a
// block in use on a disc marked closed; on BD-RE 2.50, a closed disc
// counting a file its tree did not hold yet); the allocation timer writing
// the state then (on DVD-R, a VAT mapping a folder to an entry staged after
// it: synced files lost); an fsync that looked for its name's directories
// no further up than the first whose name was written (on DVD+RW, a
// thread's first file in its new folder lost after its fsync: the root,
// naming the folder in memory only, still waited in its queue). On BD-R in
// pseudo-overwrite, as on the other media written in place, a folder's
// entry rewritten in place reaches the disc only after the new File Entry
// it names, the drive synchronised between (volume/packets/flush_order.cpp).
//
// On write-once media the integrity descriptor stays open for good and the
// table of virtual blocks (VAT) is what keeps the volume whole: the last
// table a cut leaves must agree with the tree it maps, counts too, and
// nothing about it is excused as "marked open".
//
// OSTREL_REPLAY_SCALE multiplies the work and the command cuts (1 by
// default; a longer sweep sets more), OSTREL_REPLAY_SEED varies the work,
// OSTREL_REPLAY_POINTS bounds the cut points judged (48 by default);
// tools/replay-sweep.sh runs it many times, every cut point judged, and
// adds up the "[ sweep ]" lines it prints per cut mode.
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "crash_replay_fixture.h"

namespace {

using namespace crashreplay;
using namespace ostrel::mmc;

int Scale() {
  const char* s = std::getenv("OSTREL_REPLAY_SCALE");
  const int v = s ? std::atoi(s) : 1;
  return v < 1 ? 1 : v;
}

// OSTREL_REPLAY_SEED varies the threads' work from one run to the next (0
// by default).
uint32_t Seed() {
  const char* s = std::getenv("OSTREL_REPLAY_SEED");
  return s ? uint32_t(std::strtoul(s, nullptr, 10)) : 0;
}

// OSTREL_REPLAY_POINTS bounds the cut points judged: an even spread of that
// many over the run, the first and the last among them; 0 judges every one
// (the sweep). 48 by default.
size_t PointBound() {
  const char* s = std::getenv("OSTREL_REPLAY_POINTS");
  return s ? size_t(std::strtoul(s, nullptr, 10)) : 48;
}

std::set<size_t> Spread(const std::set<size_t>& points, size_t bound) {
  if (bound == 0 || points.size() <= bound) return points;
  const std::vector<size_t> all(points.begin(), points.end());
  std::set<size_t> out;
  for (size_t i = 0; i < bound; ++i) out.insert(all[i * (all.size() - 1) / (bound - 1)]);
  return out;
}

// One acknowledgement: the journal's length in bytes when it returned (its
// records once the journal is loaded), the step of its thread it ended, and
// what it made durable (nullopt: the name is gone).
struct Acknowledged {
  uint64_t Records = 0;
  size_t Step = 0;
  std::map<std::string, std::optional<Node>> Holds;
};

// A change a thread began: the journal's length then (nothing it wrote is
// in the journal before it) and the names it touches.
struct Begun {
  uint64_t Records = 0;
  std::vector<std::string> Names;
};

// One thread's own folder, its model of it and what it did.
struct Worker {
  int Index = 0;
  std::string Folder;
  Tree Model;                     // its names, relative to the root
  std::set<std::string> Ever;     // every name it ever made
  std::vector<Begun> Steps;
  std::vector<Acknowledged> Acks;
  std::map<uint32_t, std::vector<std::string>> Chunks;  // file -> every chunk it ever held
  std::map<std::string, std::set<uint32_t>> Names;      // name -> the files that had it
  std::string Failure;
  uint32_t NextFile = 0, Writes = 0;
};

class ConcurrentReplay : public CrashReplay {
 protected:
  static void Note(Worker& w, const std::string& path, const Node& n) {
    w.Names[path].insert(n.File);
    for (size_t at = 0; at < n.Data.size(); at += kChunk) w.Chunks[n.File].push_back(n.Data.substr(at, kChunk));
  }

  // Writes `data` at `offset` in chunks of up to 64 KiB, as cp does.
  static int WriteAll(CNtBridge& b, uint64_t handle, uint64_t offset, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const size_t n = std::min<size_t>(65536, data.size() - done);
      size_t written = 0;
      if (int e = b.Write(handle, offset + done, data.data() + done, n, &written)) return e;
      if (written != n) return EIO;
      done += n;
    }
    return 0;
  }

  // One thread's work: `ops` steps drawn from `seed`. The copier (index 0)
  // only copies files in; the others mix every kind of change.
  void Work(CNtBridge& b, Worker& w, uint32_t seed, int ops) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const pid_t me = getpid();
    auto fail = [&](const std::string& what, int e) {
      if (w.Failure.empty()) w.Failure = w.Folder + ": " + what + " gave " + std::to_string(e);
    };
    auto begin = [&](std::vector<std::string> names) { w.Steps.push_back(Begun{JournalBytes(), std::move(names)}); };
    auto files = [&] {
      std::vector<std::string> out;
      for (const auto& [path, n] : w.Model)
        if (!n.Directory && ParentOf(path) == w.Folder) out.push_back(path);
      return out;
    };
    auto fresh = [&](const char* stem) { return w.Folder + "/" + stem + std::to_string(w.NextFile); };
    auto create = [&](const std::string& path, size_t bytes, bool fsync) {
      begin({path, ParentOf(path)});
      Node n;
      n.File = uint32_t(w.Index + 1) * 100000 + ++w.NextFile;
      n.Data = Bytes(n.File, ++w.Writes, 0, bytes);
      NodeAttributes a;
      uint64_t handle = 0;
      const uint64_t parent = Resolve(b, ParentOf(path), false);
      if (int e = b.Create(me, parent, LeafOf(path), O_CREAT | O_WRONLY | O_TRUNC, 0644, &a, &handle)) return fail("create " + path, e);
      if (int e = WriteAll(b, handle, 0, n.Data)) return fail("write " + path, e);
      w.Model[path] = n;
      w.Ever.insert(path);
      Note(w, path, n);
      if (fsync) {
        if (int e = b.Sync(me, handle)) return fail("fsync " + path, e);
        w.Acks.push_back(Acknowledged{JournalBytes(), w.Steps.size(), {{path, n}}});
      }
      if (int e = b.Release(handle)) fail("release " + path, e);
    };
    for (int step = 0; step < ops && w.Failure.empty(); ++step) {
      const std::vector<std::string> have = files();
      const uint32_t kind = w.Index == 0 ? 0 : pick(10);
      if (kind <= 2 || have.size() < 2) {
        // A file copied in (0), or made and fsynced (1, 2).
        const bool fsync = kind != 0;
        const size_t bytes = fsync ? 1 + pick(96 * 1024) : 1024 + pick(320 * 1024);
        create(fresh(fsync ? "f" : "c"), bytes, fsync);
      } else if (kind == 3) {
        // Appended to and fsynced.
        const std::string path = have[pick(uint32_t(have.size()))];
        Node& n = w.Model[path];
        const std::string more = Bytes(n.File, ++w.Writes, n.Data.size(), 1 + pick(40000));
        begin({path});
        uint64_t handle = 0;
        if (int e = b.Open(me, Resolve(b, path, false), O_WRONLY, &handle)) return fail("open " + path, e);
        if (int e = WriteAll(b, handle, n.Data.size(), more)) return fail("append " + path, e);
        n.Data += more;
        Note(w, path, n);
        if (int e = b.Sync(me, handle)) return fail("fsync " + path, e);
        w.Acks.push_back(Acknowledged{JournalBytes(), w.Steps.size(), {{path, n}}});
        if (int e = b.Release(handle)) fail("release " + path, e);
      } else if (kind == 4) {
        // A new version written beside a file and renamed over it.
        const std::string target = have[pick(uint32_t(have.size()))];
        const std::string temp = fresh("t");
        create(temp, 1 + pick(50000), true);
        if (!w.Failure.empty()) break;
        begin({temp, target});
        const uint64_t dir = Resolve(b, w.Folder, false);
        if (int e = b.Rename(me, dir, LeafOf(temp), dir, LeafOf(target), 0)) return fail("rename " + temp, e);
        w.Model[target] = w.Model[temp];
        w.Model.erase(temp);
        Note(w, target, w.Model[target]);
      } else if (kind == 5) {
        const std::string path = have[pick(uint32_t(have.size()))];
        begin({path});
        if (int e = b.Unlink(me, Resolve(b, w.Folder, false), LeafOf(path))) return fail("unlink " + path, e);
        w.Model.erase(path);
      } else if (kind == 6) {
        // A folder made with a file in it, then emptied and removed.
        const std::string dir = fresh("d");
        ++w.NextFile;
        begin({dir});
        NodeAttributes a;
        if (int e = b.MakeDirectory(me, Resolve(b, w.Folder, false), LeafOf(dir), 0755, &a)) return fail("mkdir " + dir, e);
        Node folder;
        folder.Directory = true;
        w.Model[dir] = folder;
        w.Ever.insert(dir);
        create(dir + "/in", 1 + pick(9000), false);
        if (!w.Failure.empty() || pick(2)) continue;
        begin({dir + "/in", dir});
        const uint64_t inode = Resolve(b, dir, false);
        if (int e = b.Unlink(me, inode, "in")) return fail("unlink " + dir + "/in", e);
        w.Model.erase(dir + "/in");
        if (int e = b.RemoveDirectory(me, Resolve(b, w.Folder, false), LeafOf(dir))) return fail("rmdir " + dir, e);
        w.Model.erase(dir);
      } else if (kind == 7) {
        // The whole volume synced: everything this thread did is durable.
        if (int e = b.SyncVolume(me)) return fail("sync", e);
        Acknowledged ack{JournalBytes(), w.Steps.size(), {}};
        for (const std::string& path : w.Ever) {
          auto it = w.Model.find(path);
          ack.Holds[path] = it == w.Model.end() ? std::nullopt : std::optional<Node>(it->second);
        }
        w.Acks.push_back(ack);
      } else {
        create(fresh("f"), 1 + pick(20000), true);
      }
    }
  }

  // With OSTREL_REPLAY_KEEP naming a folder, a failing cut's disc (and the
  // volume's blocks as the drive reads them) and the journal are kept there.
  void KeepForLooking(const CReplayedDisc& replayed, const CWriteJournal&) {
    const char* keep = std::getenv("OSTREL_REPLAY_KEEP");
    if (!keep) return;
    const std::string dir = std::string(keep) + "/" + GetParam().Name;
    std::string err;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(replayed.WriteDisc(dir + "/disc", &err)) << err;
    EXPECT_TRUE(replayed.WriteUserImage(dir + "/volume", uint32_t(VolumeBlocks(replayed.Disc)), &err)) << err;
    std::error_code ignored;
    std::filesystem::copy_file(work_ + "/journal", dir + "/journal", ignored);
  }

  // A problem's kind for the tally: its text with every number and name
  // of a thread's file made alike.
  static std::string Kind(const std::string& problem) {
    std::string out;
    for (size_t i = 0; i < problem.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(problem[i]))) {
        while (i + 1 < problem.size() && std::isdigit(static_cast<unsigned char>(problem[i + 1]))) ++i;
        out += '#';
      } else {
        out += problem[i];
      }
    }
    return out;
  }

  // A cut mode's name as the tally gives it ("torn", "keep-all"...).
  static std::string ModeName(const PowerCutPlan& plan) {
    const std::string described = DescribePowerCut(plan);
    return described.substr(0, described.find(' '));
  }

  // What a cut after `point` records must hold of `w`'s names: each name's
  // last acknowledgement at or before the cut, unless a step begun after
  // that acknowledgement and before the cut touched it.
  static void Expect(const Worker& w, size_t point, std::map<std::string, std::optional<Node>>& holds) {
    std::map<std::string, const Acknowledged*> last;
    for (const Acknowledged& a : w.Acks)
      if (a.Records <= point)
        for (const auto& [path, n] : a.Holds) last[path] = &a;
    for (const auto& [path, ack] : last) {
      bool touched = false;
      for (size_t s = ack->Step; s < w.Steps.size() && !touched; ++s)
        if (w.Steps[s].Records < point)
          touched = std::find(w.Steps[s].Names.begin(), w.Steps[s].Names.end(), path) != w.Steps[s].Names.end();
      if (!touched) holds[path] = ack->Holds.at(path);
    }
  }
};

TEST_P(ConcurrentReplay, EveryCutHoldsWhatWasAcknowledgedWhileOthersWrote) {
  ASSERT_NO_FATAL_FAILURE(PrepareBase());
  if (IsSkipped()) return;
  const int scale = Scale();
  const int threads = 3;
  const int ops = 14 * scale;
  std::vector<Worker> workers(threads);
  std::string err;
  ASSERT_NO_FATAL_FAILURE(InsertCopyOf(work_ + "/base"));
  ASSERT_TRUE(SetJournaling(kLetter, true, &err)) << err;
  {
    udfhost::CUdfHost host(kLetter);
    ASSERT_NO_FATAL_FAILURE(StartWritable(host));
    CNtBridge& b = host.Bridge();
    for (int i = 0; i < threads; ++i) {
      workers[i].Index = i;
      workers[i].Folder = (i == 0 ? "copy" : "w") + std::to_string(i);
      NodeAttributes a;
      ASSERT_EQ(0, b.MakeDirectory(getpid(), CInodeTable::kRoot, workers[i].Folder, 0755, &a));
      Node folder;
      folder.Directory = true;
      workers[i].Model[workers[i].Folder] = folder;
      workers[i].Ever.insert(workers[i].Folder);
    }
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
      running.emplace_back([&, i] { Work(b, workers[i], 1000u * uint32_t(scale) + 7919u * Seed() + uint32_t(i), i == 0 ? ops * 2 : ops); });
    for (std::thread& t : running) t.join();
    for (const Worker& w : workers) EXPECT_EQ("", w.Failure);
    Unmount(host);
  }
  const uint64_t total = JournalBytes();
  CWriteJournal journal;
  ASSERT_TRUE(journal.Load(JournalPath(kLetter), &err)) << err;
  if (std::getenv("OSTREL_REPLAY_KEEP")) std::filesystem::copy_file(JournalPath(kLetter), work_ + "/journal");
  ASSERT_TRUE(SetJournaling(kLetter, false, &err)) << err;
  size_t acks = 0;
  for (Worker& w : workers) {
    for (Begun& s : w.Steps) s.Records = RecordsWithin(journal, total, s.Records);
    for (Acknowledged& a : w.Acks) a.Records = RecordsWithin(journal, total, a.Records);
    acks += w.Acks.size();
    // The unmount made everything durable.
    Acknowledged all{journal.Length(), w.Steps.size(), {}};
    for (const std::string& path : w.Ever) {
      auto it = w.Model.find(path);
      all.Holds[path] = it == w.Model.end() ? std::nullopt : std::optional<Node>(it->second);
    }
    w.Acks.push_back(all);
  }
  // The judge's cross-link check: every chunk each file ever held, and the
  // files each name ever had.
  chunkOwner_.clear();
  allNames_.clear();
  tree_ = planted_;
  for (const auto& [path, n] : planted_) {
    for (size_t at = 0; at < n.Data.size(); at += kChunk) chunkOwner_[n.Data.substr(at, kChunk)] = n.File;
    allNames_[path].insert(n.File);
  }
  for (const Worker& w : workers) {
    for (const auto& [file, chunks] : w.Chunks)
      for (const std::string& c : chunks) chunkOwner_[c] = file;
    for (const auto& [path, files] : w.Names) allNames_[path].insert(files.begin(), files.end());
    for (const auto& [path, n] : w.Model) tree_[path] = n;
  }

  // Every synchronisation, and a spread of the commands.
  std::set<size_t> syncPoints;
  for (size_t p : journal.CutPoints(CWriteJournal::CutEvery::Sync)) syncPoints.insert(p);
  std::set<size_t> points = syncPoints;
  const std::vector<size_t> commands = journal.CutPoints(CWriteJournal::CutEvery::Command);
  const size_t spread = size_t(40) * size_t(scale);
  for (size_t i = 0; i < spread && !commands.empty(); ++i) points.insert(commands[i * commands.size() / spread]);
  points = Spread(points, PointBound());
  CReplayedDisc base;
  ASSERT_TRUE(journal.Replay(0, PowerCutPlan{CutMode::KeepAll, 1, 7}, base, &err)) << err;
  std::set<uint64_t> written;
  for (size_t i = 0; i < journal.Length(); ++i)
    if (journal.Record(i).Kind == uint32_t(JournalKind::Write))
      for (uint32_t blk = 0; blk < journal.Record(i).Blocks; ++blk) written.insert(journal.Record(i).ImageBlock + blk);

  Walked walked;
  std::map<size_t, Observed> observed;
  std::map<std::string, size_t> failures;  // failing cuts by what failed
  // Per cut mode: the cut points judged in it and those that failed.
  std::map<std::string, std::pair<size_t, size_t>> byMode;
  for (size_t point : points) {
    ++walked.Points;
    Durable expected{point, 0, {}};
    for (const Worker& w : workers) Expect(w, point, expected.Holds);
    std::vector<CutMode> modes = {CutMode::KeepAll, CutMode::Subset, CutMode::TearLastWrite};
    if (syncPoints.count(point))
      modes = {CutMode::DropAll, CutMode::KeepAll, CutMode::KeepPrefix, CutMode::Subset, CutMode::Torn,
               CutMode::TearLastWrite};
    bool pointFailed = false;
    // Every mode is judged, so that the tally per mode counts each.
    for (CutMode mode : modes) {
      const PowerCutPlan plan{mode, point % 5 + 1, point + 7};
      SCOPED_TRACE(::testing::Message() << "cut after record " << point << " of " << journal.Length() << ", "
                                        << DescribePowerCut(plan));
      CReplayedDisc replayed;
      CutVerdict verdict;
      ASSERT_NO_FATAL_FAILURE(
          JudgeCut(journal, point, plan, base, written, observed, &expected, {}, walked, replayed, verdict));
      std::pair<size_t, size_t>& tally = byMode[ModeName(plan)];
      ++tally.first;
      if (verdict.Unknown.empty()) continue;
      ++tally.second;
      for (const std::string& p : verdict.Unknown) ++failures[Kind(p)];
      // The first failing cut is told whole; every later one only adds to
      // the tally of what failed, so that one fault does not hide others.
      if (!pointFailed && walked.Failed == 0) {
        KeepForLooking(replayed, journal);
        std::string unknown;
        for (const std::string& p : verdict.Unknown) unknown += "\n  " + p;
        for (const Worker& w : workers)
          for (const Acknowledged& a : w.Acks)
            if (a.Records <= point && a.Holds.size() == 1)
              unknown += "\n  acknowledged at record " + std::to_string(a.Records) + ": " + a.Holds.begin()->first;
        ADD_FAILURE() << unknown << "\njournal:" << Describe(journal).substr(0, 4000);
      }
      pointFailed = true;
    }
    if (pointFailed) ++walked.Failed;
  }
  std::printf("[ walked   ] %s: %zu acknowledgements, %zu records, %zu cut points, %zu cuts, %zu distinct discs\n",
              GetParam().Name, acks, journal.Length(), walked.Points, walked.Cuts, walked.Distinct);
  for (const auto& [fault, cuts] : walked.Known) std::printf("[ known    ] %zu cuts: %s\n", cuts, fault.c_str());
  std::printf("[ failed   ] %zu of %zu cut points\n", walked.Failed, walked.Points);
  for (const auto& [fault, cuts] : failures) std::printf("[ failed   ] %zu cuts: %s\n", cuts, fault.c_str());
  // One line per cut mode, for tools/replay-sweep.sh to add up.
  for (const auto& [mode, tally] : byMode)
    std::printf("[ sweep    ] %s %s points %zu failed %zu\n", GetParam().Name, mode.c_str(), tally.first,
                tally.second);
  EXPECT_GT(acks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Media, ConcurrentReplay,
    ::testing::Values(
        Medium{"dvd_plus_rw_bitmap200", "dvd-rw-nomrw", mmc::kProfileDvdPlusRw, 40000, "2.00", true},
        Medium{"dvd_plus_rw_metadata250", "dvd-rw-nomrw", mmc::kProfileDvdPlusRw, 40000, "2.50", true},
        Medium{"bd_re_metadata250", "bd", mmc::kProfileBdRe, 60000, "2.50", true},
        Medium{"bd_re_metadata260_mirror", "bd", mmc::kProfileBdRe, 60000, "2.60", true, false, false, true},
        Medium{"dvd_ram_bitmap200", "dvd-rw-nomrw", mmc::kProfileDvdRam, 40000, "2.00", true},
        Medium{"cd_rw_bitmap200", "cd-rw-nomrw", mmc::kProfileCdRw, 40000, "2.00", true},
        Medium{"dvd_r_vat200", "dvd-rw-nomrw", mmc::kProfileDvdR, 40000, "2.00", true, true},
        Medium{"cd_r_vat150", "cd-rw-nomrw", mmc::kProfileCdR, 40000, "1.50", true, true},
        Medium{"bd_r_vat250", "bd", mmc::kProfileBdRSrm, 60000, "2.50", true, true},
        Medium{"bd_r_pow260", "bd-pow", mmc::kProfileBdRSrm, 500000, "2.60", true}),
    [](const ::testing::TestParamInfo<Medium>& i) { return std::string(i.param.Name); });

}  // namespace
