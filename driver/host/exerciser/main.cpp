// ostrel-exercise: seeded random op sequences through the read-write mount,
// checked against a model; a failing sequence printed as its op log,
// replayable from its seed and shrunk to the shortest that still fails.
// Usage: ostrel-exercise --help.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "exerciser.h"

namespace {

using namespace exr;

// The text ends with "Media: " because usage() prints each medium's name after it, so the list
// always follows Media().
const char kUsage[] =
    "usage: ostrel-exercise --medium NAME[,NAME...]|all [--seed N | --seeds A-B] [--ops M]\n"
    "                       [--mode single|concurrent|both] [--threads T] [--only I,J,...]\n"
    "                       [--shrink] [--max-tries N] [--no-readers] [--findings FILE] [--log-tail N]\n"
    "                       [--without KIND,...|unlink-open|rename-over|rename-dir] [--drives D]\n"
    "\n"
    "Runs M seeded random ops (default 2000) per seed through the mount of a freshly\n"
    "formatted disc of each medium, against a model, then unmounts (clean), runs\n"
    "udfcheck, mounts again and reads everything back, and has udfdump, udfclient and\n"
    "7-Zip (where they read the kind) extract the disc. A failure is printed with its\n"
    "op log and a replay line; --shrink reduces it (delta debugging, each try on a\n"
    "fresh disc, at most --max-tries runs, default 300) and --findings appends it to FILE.\n"
    "--mode concurrent runs T threads (default 3) with a shared folder; --only runs only\n"
    "the ops of the sequence with those indices (a shrunk case); --without leaves out\n"
    "kinds of op (create, pwrite, mmap-write, remount, ...), the unlink of open files\n"
    "(unlink-open), renames onto existing files (rename-over) or of folders\n"
    "(rename-dir), to look past a known\n"
    "fault. --drives runs D discs (E:, F:, ...; default 1) at once, mounted by one\n"
    "driver host, each through every seed. OSTREL_BIN names the\n"
    "suite's programs (build/bin). Exit codes: 0 all passed, 1 a mismatch, 2 usage or setup.\n"
    "Media: ";

// The parsed command line; each drive's thread reads it through a const reference in RunDisc, so
// one Config serves them all.
struct Config {
  std::vector<const Medium*> Media;
  uint64_t SeedFirst = 1, SeedLast = 1;
  uint32_t Ops = 2000;
  // 1 stands for the single mode and 0 for the concurrent one; RunDisc turns 0 into Threads
  // threads, so "--mode both" runs every seed single first, then concurrent.
  std::vector<int> Modes = {1};
  int Threads = 3;
  std::vector<uint32_t> Only;
  // Marks that --only was given, even when its list ends up empty or names no index in range:
  // Select then keeps only the listed ops, possibly none.
  bool HasOnly = false;
  bool ShrinkOn = false;
  int MaxTries = 300;
  bool Readers = true;
  std::string Findings;
  size_t LogTail = 40;
  Without Leave;
  std::string WithoutText;
  int Drives = 1;  // discs mounted by one host at once, each its own seeds
};

// One drive's counts from RunDisc; main sums the drives' tallies for each medium.
struct Tally {
  uint64_t Seeds = 0, OpsRun = 0, Mismatches = 0;
};

// Prints and empties `out` in one piece.
void Print(std::ostringstream& out) {
  // Static, so every drive's thread shares one lock and one report's lines never interleave with
  // another's.
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  std::cout << out.str() << std::flush;
  // Emptying the stream lets the caller build its next report in the same ostringstream.
  out.str("");
}

// Keeps --only's order and duplicates and skips indices past the generated count: --only 5,2,5
// over 10 ops runs ops 5, 2, 5.
std::vector<Op> Select(const std::vector<Op>& all, const Config& c) {
  if (!c.HasOnly) return all;
  std::vector<Op> out;
  for (uint32_t id : c.Only)
    if (id < all.size()) out.push_back(all[id]);
  return out;
}

// The Ids comma-separated, the form --only parses back, so a printed list replays as it stands.
std::string IdList(const std::vector<Op>& ops) {
  std::string s;
  for (const Op& op : ops) s += (s.empty() ? "" : ",") + std::to_string(op.Id);
  return s;
}

// `count` is always the generated count, so the replay's Generate rebuilds the same sequence and
// --only picks from it; `only` is null when the whole sequence ran.
std::string ReplayLine(const Medium& m, uint64_t seed, uint32_t count, int threads, const std::vector<Op>* only,
                       const std::string& without, int drives) {
  std::string s = "ostrel-exercise --medium " + std::string(m.Name) + " --seed " + std::to_string(seed) + " --ops " +
                  std::to_string(count) + " --mode " + (threads == 1 ? "single" : "concurrent");
  // The single mode runs one thread whatever --threads says, so the option is written only for
  // concurrent runs.
  if (threads > 1) s += " --threads " + std::to_string(threads);
  if (drives > 1) s += " --drives " + std::to_string(drives);
  if (!without.empty()) s += " --without " + without;
  if (only) s += " --only " + IdList(*only);
  return s;
}

// The stages the outside readers' checks report; only a failure found there needs them run during
// a shrink.
bool IsReaderStage(const std::string& stage) { return stage == "udfdump" || stage == "udfclient" || stage == "7z"; }

// Delta debugging over the op list (complements first, then finer): the
// shortest list found that fails at the same stage, each try on a fresh disc.
std::vector<Op> Shrink(Disc& disc, std::vector<Op> ops, RunOptions options, const RunResult& first, int maxTries,
                       int* tries, RunResult* last) {
  const Failure& f = first.F;
  // Every try skips the outside readers unless the failure is theirs, which shortens each run.
  options.OutsideReaders = IsReaderStage(f.Stage);
  // A try counts as failing only at the same Stage, whatever its op or message; it is then kept in
  // *last, so *last always ran the current list.
  auto fails = [&](const std::vector<Op>& c) {
    ++*tries;
    RunResult r = RunSequence(disc, c, options);
    if (r.F.Failed && r.F.Stage == f.Stage) {
      *last = r;
      return true;
    }
    return false;
  };
  // What came after the op that found it did not run (in the single mode).
  if (options.Threads == 1 && f.OpId + 1 < ops.size() && ops.back().Id > f.OpId) {
    std::vector<Op> cut;
    for (const Op& op : ops)
      if (op.Id <= f.OpId) cut.push_back(op);
    if (fails(cut)) ops = cut;
  }
  // The ops that found nothing to work on, all at once.
  {
    // The idle ops of the run that last failed with the current list, falling back to the first
    // run's when that list is empty.
    std::vector<uint32_t> idle = (ops.size() == 0 || last->Idle.empty()) ? first.Idle : last->Idle;
    // Sorted for the binary_search below.
    std::sort(idle.begin(), idle.end());
    std::vector<Op> busy;
    for (const Op& op : ops)
      if (!std::binary_search(idle.begin(), idle.end(), op.Id)) busy.push_back(op);
    // One try drops every idle op; skipped when none was idle.
    if (busy.size() < ops.size() && fails(busy)) ops = busy;
  }
  // n is how many chunks the list is cut into; each try removes one chunk and keeps the rest.
  size_t n = 2;
  while (ops.size() >= 2 && *tries < maxTries) {
    // Rounded up: 301 ops with n = 2 give chunks of 151, so the tries drop ops 0-150, then
    // 151-300.
    const size_t chunk = (ops.size() + n - 1) / n;
    bool reduced = false;
    for (size_t i = 0; i < n && *tries < maxTries; ++i) {
      const size_t from = i * chunk, to = std::min(ops.size(), from + chunk);
      if (from >= ops.size()) break;
      std::vector<Op> rest(ops.begin(), ops.begin() + long(from));
      rest.insert(rest.end(), ops.begin() + long(to), ops.end());
      if (fails(rest)) {
        ops = rest;
        // After a success the granularity falls by one, never below 2, instead of restarting at 2.
        n = std::max<size_t>(n - 1, 2);
        reduced = true;
        break;
      }
    }
    if (!reduced) {
      // With one op per chunk and none removable, no finer cut exists, so the search ends; it also
      // ends when the tries reach maxTries.
      if (n >= ops.size()) break;
      // Doubles the granularity, capped at the list's length: 10 ops with n = 8 go to n = 10.
      n = std::min(ops.size(), n * 2);
    }
  }
  return ops;
}

void PrintLog(const std::vector<std::string>& log, size_t tail, std::ostream& out, const std::string& indent) {
  // 2000 entries with tail 40 print "... (1960 earlier ops)" and then entries 1960 to 1999.
  size_t from = log.size() > tail ? log.size() - tail : 0;
  if (from) out << indent << "... (" << from << " earlier ops)\n";
  for (size_t i = from; i < log.size(); ++i) out << indent << log[i] << "\n";
}

// Turns "3,7-9" into 3, 7, 8, 9, appending to what *out holds, so repeated --only options add up;
// empty items are skipped and a range whose end is below its start adds nothing.
bool ParseList(const char* s, std::vector<uint32_t>* out) {
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    size_t dash = item.find('-');
    char* end = nullptr;
    unsigned long a = strtoul(item.c_str(), &end, 10), b = a;
    if (dash != std::string::npos) b = strtoul(item.c_str() + dash + 1, &end, 10);
    // `end` points past the last number read, so text left after it rejects the whole list.
    if (*end) return false;
    for (unsigned long i = a; i <= b; ++i) out->push_back(uint32_t(i));
  }
  return true;
}

// Every seed in every mode on one disc; what it prints goes out a whole
// report at a time (the discs of one host run side by side).
Tally RunDisc(Disc& disc, const Medium* medium, const Config& c) {
  Tally t;
  std::ostringstream out;
  // The drive letter joins the tag only when several drives run at once.
  const std::string drive = c.Drives > 1 ? std::string(" ") + disc.Letter() + ":" : std::string();
  for (int mode : c.Modes) {
    const int threads = mode == 1 ? 1 : c.Threads;
    for (uint64_t seed = c.SeedFirst; seed <= c.SeedLast; ++seed) {
      // Generated at the full count before Select, so --only's indices name ops of the same
      // sequence the replay line rebuilds.
      const std::vector<Op> all = Generate(seed, c.Ops, threads, c.Leave);
      const std::vector<Op> ops = Select(all, c);
      RunOptions options;
      options.Seed = seed;
      options.Threads = threads;
      options.OutsideReaders = c.Readers;
      // A folder per drive letter keeps the readers of side-by-side drives out of each other's
      // output.
      options.Work = disc.Root() + "/readers-" + disc.Letter();
      options.Leave = c.Leave;
      const std::string tag = std::string("[") + medium->Name + drive + " " + (threads == 1 ? "single" : "concurrent") +
                              " seed " + std::to_string(seed) + " ops " + std::to_string(c.Ops) + "] ";
      auto start = std::chrono::steady_clock::now();
      RunResult r = RunSequence(disc, ops, options);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++t.Seeds;
      t.OpsRun += r.OpsRun;
      if (!r.F.Failed) {
        out << tag << "ok: " << r.OpsRun << " ops, " << r.Remounts << " remounts, "
            << (r.FullAt ? "full at #" + std::to_string(r.FullAt) + ", " : std::string()) << secs << " s\n";
        Print(out);
        continue;
      }
      ++t.Mismatches;
      out << tag << "MISMATCH at op #" << r.F.OpId << " (" << r.F.Stage << "): " << r.F.What << "\n"
          << "  op log:\n";
      PrintLog(r.Log, c.LogTail, out, "    ");
      // With several drives one host mounts them all and writes one log, so these lines may
      // concern another drive.
      if (const std::string said = disc.HostSaid(); !said.empty()) out << "  the host's log ends:\n" << said;
      out << "  replay: "
          << ReplayLine(*medium, seed, c.Ops, threads, c.HasOnly ? &ops : nullptr, c.WithoutText, c.Drives) << "\n";
      Print(out);
      if (!c.ShrinkOn) continue;
      int tries = 0;
      // Starts as the first failure, so Shrink's idle list and the report have a run even when no
      // try fails.
      RunResult last = r;
      std::vector<Op> shrunk = Shrink(disc, ops, options, r, c.MaxTries, &tries, &last);
      // Once more, to tell whether it fails every time.
      RunOptions again = options;
      // Two replays of the shrunk list: "failed 1 of 2" shows a failure that does not come every
      // time.
      again.OutsideReaders = IsReaderStage(r.F.Stage);
      int repeated = 0;
      for (int i = 0; i < 2; ++i) {
        RunResult x = RunSequence(disc, shrunk, again);
        // The report prints the latest failing replay's stage, message and log.
        if (x.F.Failed && x.F.Stage == r.F.Stage) ++repeated, last = x;
      }
      std::ostringstream text;
      text << "  shrunk to " << shrunk.size() << " ops in " << tries << " tries (failed " << repeated
           << " of 2 replays): " << last.F.Stage << ": " << last.F.What << "\n  shrunk op log:\n";
      PrintLog(last.Log, 1000, text, "    ");
      const std::string replay = ReplayLine(*medium, seed, c.Ops, threads, &shrunk, c.WithoutText, c.Drives);
      text << "  replay: " << replay << "\n";
      out << text.str();
      Print(out);
      // Each finding is appended as a Markdown section: heading, replay command, what was found
      // and the op log in a code block.
      if (!c.Findings.empty()) {
        std::ofstream f(c.Findings, std::ios::app);
        f << "\n### " << medium->Name << ", " << (threads == 1 ? "single" : "concurrent") << ", seed " << seed
          << ": " << last.F.Stage << "\n\n"
          << "Replay (" << shrunk.size() << " of " << c.Ops << " ops, failed " << repeated << " of 2 replays): `"
          << replay << "`\n\nFound: " << last.F.What << "\n\n```\n";
        PrintLog(last.Log, 1000, f, "");
        f << "```\n";
      }
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  std::string media;
  auto usage = [&](const std::string& why) {
    if (!why.empty()) std::cerr << "ostrel-exercise: " << why << "\n";
    std::cerr << kUsage;
    for (const Medium& m : Media()) std::cerr << m.Name << " ";
    std::cerr << "\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it returns; null when the option is last.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // Help goes to stderr like an error's usage text, but the comma operator makes the exit code
    // 0.
    if (a == "--help" || a == "-h") return usage(""), 0;
    if (a == "--shrink") { c.ShrinkOn = true; continue; }
    if (a == "--no-readers") { c.Readers = false; continue; }
    // Every option other than the two flags above takes the next argument as its value.
    if (!(v = next())) return usage(a + " takes a value");
    if (a == "--medium") media = v;
    else if (a == "--seed") c.SeedFirst = c.SeedLast = strtoull(v, nullptr, 10);
    else if (a == "--seeds") {
      c.SeedFirst = strtoull(v, nullptr, 10);
      const char* dash = strchr(v, '-');
      // "A-B" gives a range and no dash one seed; a range ending below its start runs no seed.
      c.SeedLast = dash ? strtoull(dash + 1, nullptr, 10) : c.SeedFirst;
    } else if (a == "--ops") c.Ops = uint32_t(strtoul(v, nullptr, 10));
    else if (a == "--threads") c.Threads = std::max(2, atoi(v));
    else if (a == "--mode") {
      std::string m = v;
      if (m == "single") c.Modes = {1};
      else if (m == "concurrent") c.Modes = {0};
      else if (m == "both") c.Modes = {1, 0};
      else return usage("no such mode: " + m);
    } else if (a == "--only") {
      c.HasOnly = true;
      if (!ParseList(v, &c.Only)) return usage("--only takes indices: " + std::string(v));
    } else if (a == "--max-tries") c.MaxTries = atoi(v);
    else if (a == "--findings") c.Findings = v;
    else if (a == "--without") {
      c.WithoutText = v;
      if (!ParseWithout(v, &c.Leave)) return usage("--without takes kinds of op, unlink-open and rename-over: " + std::string(v));
    }
    else if (a == "--log-tail") c.LogTail = size_t(atol(v));
    else if (a == "--drives") {
      c.Drives = atoi(v);
      if (c.Drives < 1 || c.Drives > 8) return usage("--drives takes 1 to 8");
    }
    else return usage("unknown option " + a);
  }
  if (media.empty()) return usage("--medium is required");
  // Shrinking runs many tries on one disc, which side-by-side drives would not allow.
  if (c.Drives > 1 && c.ShrinkOn) return usage("--shrink takes one drive: replay the failing drive's seed alone");
  if (media == "all") {
    for (const Medium& m : Media()) c.Media.push_back(&m);
  } else {
    std::stringstream in(media);
    for (std::string name; std::getline(in, name, ',');) {
      const Medium* m = FindMedium(name);
      if (!m) return usage("no such medium: " + name);
      c.Media.push_back(m);
    }
  }
  // Checked before any disc is made, so its absence is a usage error (exit 2).
  if (!std::getenv("OSTREL_BIN")) return usage("set OSTREL_BIN to the folder of the suite's programs (build/bin)");

  int exitCode = 0;
  for (const Medium* medium : c.Media) {
    // One disc per drive, all of them in one state root: one driver host
    // mounts them all.
    std::vector<std::unique_ptr<Disc>> discs;
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    // Stops at the first failed Prepare; the discs after the first are drives F:, G:, ... in the
    // first disc's state root.
    for (int i = 0; i < c.Drives && err.empty(); ++i) {
      discs.push_back(std::make_unique<Disc>());
      discs.back()->Prepare(*medium, &err, char('E' + i), i ? discs[0].get() : nullptr);
    }
    // A failed setup gives exit code 2 and skips this medium; the discs already made are destroyed
    // when the loop body ends.
    if (!err.empty()) {
      std::cout << "[" << medium->Name << "] setup failed: " << err << std::endl;
      exitCode = 2;
      continue;
    }
    std::vector<Tally> tallies(discs.size());
    std::vector<std::thread> running;
    for (size_t i = 0; i < discs.size(); ++i)
      running.emplace_back([&, i] { tallies[i] = RunDisc(*discs[i], medium, c); });
    for (std::thread& th : running) th.join();
    Tally all;
    for (const Tally& t : tallies) {
      all.Seeds += t.Seeds;
      all.OpsRun += t.OpsRun;
      all.Mismatches += t.Mismatches;
    }
    // max keeps a 2 from an earlier medium's failed setup over a 1.
    if (all.Mismatches) exitCode = std::max(exitCode, 1);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "summary " << medium->Name << (c.Drives > 1 ? " on " + std::to_string(c.Drives) + " drives" : "")
              << ": seeds " << all.Seeds << ", ops " << all.OpsRun << ", mismatches " << all.Mismatches << ", "
              << secs << " s" << std::endl;
    // The drives that share the first one's state root let go before it goes.
    while (!discs.empty()) discs.pop_back();
  }
  return exitCode;
}
