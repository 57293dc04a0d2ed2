// The disc mounted through OstrelUDF (ostrel-udf, FUSE) on the instant
// emulated drive against the most any FUSE file system reaches here: a
// minimal libfuse passthrough (fuse_passthrough.h), run in this program, serving the same
// files (big.bin and the tree, as plain files) from the host's disk. Each
// benchmark iteration is one round that runs the mount and then the
// passthrough configurations; the counters are the medians over the rounds
// (real time, seconds) and the mount's share of the passthrough's speed. The
// machine may be shared: the rounds alternate so that load falls on both.
// The volume is made by newfs_udf, big.bin put by udfclient and the tree (20
// folders of 20 folders of 25 files) written into the image; 7-Zip reads
// the image beside. The image must pass udfcheck. Needs udfclient, p7zip-full and a usable /dev/fuse; the
// state root and every file are private and temporary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "directory_writer.h"
#include "bench_support.h"
#include "fuse_passthrough.h"
#include "udf/udf_records.h"

namespace {

using namespace ostrel::bench;

constexpr char kLetter = 'B';
constexpr uint64_t kBigBytes = uint64_t{1} << 30;
constexpr uint32_t kVolumeBlocks = 600000;
// Partition blocks behind big.bin for the tree (about 11,000 of them).
constexpr uint32_t kTreeFirstBlock = 560000;
constexpr size_t kReadChunk = 1 << 20;

std::string g_dir, g_image, g_disc, g_mount, g_program;

// The volume: a 1 GiB file "big.bin" and the tree "tree/dNN/dNN/fNN".
bool MakeImage() {
  g_image = g_dir + "/volume.img";
  Shell("newfs_udf -L BENCH -b 2048 -s " + std::to_string(kVolumeBlocks) + " '" + g_image + "'");
  std::string out = Shell("printf 'ls\\nquit\\n' | udfclient -b 2048 '" + g_image + "'");
  size_t at = out.find("Directory listing of /\n");
  if (at == std::string::npos) return Fail("newfs_udf or udfclient failed:\n" + out);
  size_t end = out.find('\n', at + 23);
  std::string volume = out.substr(out.rfind(' ', end) + 1, end - out.rfind(' ', end) - 1);
  {
    std::ofstream big(g_dir + "/big.bin", std::ios::binary);
    std::vector<char> block(kReadChunk);
    for (uint64_t i = 0; i < kBigBytes / kReadChunk; ++i) {
      for (size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream(g_dir + "/small.txt") << "one small file\n";
  }
  std::ofstream script(g_dir + "/script.txt");
  script << "cd " << volume << "\nlcd " << g_dir << "\nput big.bin\nmkdir tree\nquit\n";
  script.close();
  int code = 0;
  out = Shell("udfclient -W -b 2048 '" + g_image + "' < '" + g_dir + "/script.txt'", &code);
  if (code != 0 || out.find("rror") != std::string::npos)
    return Fail("udfclient could not write the volume:\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
  // udfclient gives up after a few hundred entries ("logvol discs full"), so
  // the tree's directories are written straight into the image, in the
  // blocks behind big.bin: 20 folders of 20 folders of 25 empty files.
  using udfdrv::testing::DirectoryEntry;
  using udfdrv::testing::RewriteDirectory;
  uint32_t free = kTreeFirstBlock;
  auto fill = [&](const std::string& path, const std::vector<DirectoryEntry>& entries) {
    const bool ok = !RewriteDirectory(g_image, path, entries, free).empty();
    free += static_cast<uint32_t>(entries.size()) + 2;
    return ok;
  };
  auto named = [](const char* prefix, int count, uint8_t characteristics) {
    std::vector<DirectoryEntry> entries;
    for (int i = 0; i < count; ++i) entries.push_back({prefix + std::to_string(i), characteristics});
    return entries;
  };
  if (!fill("tree", named("d", 20, udf::FID_DIRECTORY))) return Fail("the tree could not be written");
  for (int a = 0; a < 20; ++a) {
    const std::string outer = "tree/d" + std::to_string(a);
    if (!fill(outer, named("d", 20, udf::FID_DIRECTORY))) return Fail("the tree could not be written");
    for (int b = 0; b < 20; ++b)
      if (!fill(outer + "/d" + std::to_string(b), named("f", 25, 0))) return Fail("the tree could not be written");
  }
  // Nothing is measured on an image an outside checker finds unsound.
  const std::string checker = (std::filesystem::path(g_program).parent_path() / "udfcheck").string();
  out = Shell("'" + checker + "' '" + g_image + "'", &code);
  if (code != 0) return Fail("udfcheck finds the image unsound:\n" + out.substr(0, 2000));
  return true;
}

// The disc mounted at g_mount by ostrel-udf, and unmounted.
bool Mount() {
  int code = 0;
  std::string out = Shell("'" + g_program + "' B: '" + g_mount + "'", &code);
  return code == 0 || Fail("ostrel-udf did not mount: " + out);
}

bool Unmount() {
  int code = 0;
  std::string out = Shell("'" + g_program + "' -u '" + g_mount + "'", &code);
  return code == 0 || Fail("ostrel-udf -u failed: " + out);
}

bool Prepare() {
  if (!MakeStateRoot("/tmp/udf-mount-bench-XXXXXX", &g_dir)) return false;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return Fail("no path of the benchmark");
  g_program = std::filesystem::path(self).parent_path() / "ostrel-udf";
  if (!MakeImage()) return false;
  std::string error;
  using namespace ostrel::mmc;
  DiscState disc;
  if (!CreateDrive(kLetter, "dvd-rw", -1, &error) || !MakeDisc(0x1A, "complete", kVolumeBlocks, 0, disc, &error) ||
      !InsertDisc(kLetter, disc, "", &error))
    return Fail(error);
  {
    CDriveSession s(kLetter);
    g_disc = s.DiscDir() + "/image";
  }
  std::filesystem::copy_file(g_image, g_disc, std::filesystem::copy_options::overwrite_existing);
  g_mount = g_dir + "/mnt";
  std::filesystem::create_directories(g_mount);
  if (!Mount()) return false;
  struct stat st{};
  if (stat((g_mount + "/big.bin").c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kBigBytes)
    return Fail(std::string("the mount point does not show big.bin: ") + std::strerror(errno));
  return true;
}


// The passthrough configurations: direct I/O on one thread (each read one
// round trip, the best for large sequential reads) and the page cache with
// the mount's own thread count; these are the references for the shares.
// Beside them, for the sequential read only, a server that reads nothing and
// answers with zeros through the page cache: the most a file system that
// serves the kernel's page cache can reach here, whatever its own cost. With
// --read_knobs, the same under each of FUSE's settings for page-cache reads
// (ReadKnobs), to see whether any lifts that bound.
struct PassthroughConfig {
  std::string Name;
  bool DirectIo;
  unsigned Threads;
  bool Zero = false;       // answers zeros, reading nothing
  bool Reference = true;   // counts for the best passthrough
  ostrel::bench::ReadKnobs Knobs{};
};
std::vector<PassthroughConfig> g_configs = {
    {"direct1", true, 1}, {"cache4", false, 4}, {"zerocache4", false, 4, true, false}};
// Added by --read_knobs.
std::vector<PassthroughConfig> KnobConfigs() {
  std::vector<PassthroughConfig> knobs;
  auto zero = [&](const char* name, unsigned threads, auto set) {
    PassthroughConfig c{name, false, threads, true, false};
    set(c.Knobs);
    knobs.push_back(c);
  };
  zero("zerocache1", 1, [](ostrel::bench::ReadKnobs&) {});
  zero("zerocache4_maxread1m", 4, [](ostrel::bench::ReadKnobs& k) { k.MaxRead = 1 << 20; });
  zero("zerocache4_readahead1m", 4, [](ostrel::bench::ReadKnobs& k) { k.MaxReadahead = 1 << 20; });
  zero("zerocache4_splice", 4, [](ostrel::bench::ReadKnobs& k) { k.SpliceZeros = true; });
  zero("zerocache4_keepcache", 4, [](ostrel::bench::ReadKnobs& k) { k.KeepCache = true; });
  if (geteuid() == 0) {
    zero("zerocache4_bdi1m", 4, [](ostrel::bench::ReadKnobs& k) {
      k.BdiReadAheadKb = 1024;
      k.MaxRead = 1 << 20;
    });
    PassthroughConfig cache{"cache4_bdi1m", false, 4, false, false};
    cache.Knobs.BdiReadAheadKb = 1024;
    knobs.push_back(cache);
  }
  return knobs;
}
std::vector<std::unique_ptr<CPassthrough>> g_passthroughs;
std::vector<std::string> g_passthroughMounts;
std::string g_source;  // the files as plain files: big.bin and tree/

// The tree and big.bin as plain files, for the passthrough.
bool MakeSource() {
  g_source = g_dir + "/source";
  std::filesystem::create_directories(g_source);
  std::filesystem::rename(g_dir + "/big.bin", g_source + "/big.bin");
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 20; ++b) {
      std::string folder = g_source + "/tree/d" + std::to_string(a) + "/d" + std::to_string(b);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 25; ++f) std::ofstream(folder + "/f" + std::to_string(f));
    }
  for (const PassthroughConfig& c : g_configs) {
    std::string at = g_dir + "/pt-" + c.Name;
    std::filesystem::create_directories(at);
    g_passthroughs.push_back(std::make_unique<CPassthrough>(g_source, c.DirectIo, c.Threads, false, c.Zero));
    g_passthroughs.back()->SetReadKnobs(c.Knobs);
    if (!g_passthroughs.back()->Start(at)) return Fail("the passthrough did not mount at " + at);
    g_passthroughMounts.push_back(at);
  }
  return true;
}

void Finish() {
  for (auto& p : g_passthroughs) p->Stop();
  g_passthroughs.clear();
  if (!g_mount.empty()) Unmount();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

// Reads `bytes` of `path` in `chunk` requests; FALSE when short.
bool ReadFile(const std::string& path, size_t chunk, uint64_t bytes) {
  std::vector<char> buffer(chunk);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t total = 0;
  for (ssize_t n; total < bytes && (n = read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(n);
  close(fd);
  return total >= bytes;
}

// One case: each iteration runs the mount, then every passthrough (and
// with `bounds` the zero-cost servers); counters are the medians and the
// mount's speed as a share of the best passthrough (or of `reference`, one
// passthrough configuration). `prepare` runs untimed before each run, with
// the root the run reads.
void Rounds(benchmark::State& state, const std::function<bool(const std::string& root)>& run, int reference = -1,
            const std::function<bool(const std::string& root)>& prepare = [](const std::string&) { return true; },
            bool bounds = false) {
  const double loadBefore = Load1();
  std::vector<double> mount, hostCpu;
  std::vector<std::vector<double>> pass(g_passthroughMounts.size());
  auto runs = [&](size_t i) { return bounds || g_configs[i].Reference; };
  bool ok = true;
  for (auto _ : state) {
    ok = prepare(g_mount) && ok;
    const double cpuBefore = HostCpuSeconds(g_mount);
    mount.push_back(Seconds([&] { return run(g_mount); }, &ok));
    hostCpu.push_back(HostCpuSeconds(g_mount) - cpuBefore);
    for (size_t i = 0; i < pass.size(); ++i) {
      if (!runs(i)) continue;
      ok = prepare(g_passthroughMounts[i]) && ok;
      pass[i].push_back(Seconds([&] { return run(g_passthroughMounts[i]); }, &ok));
    }
  }
  if (!ok) state.SkipWithError("a run failed (short read, a tool's exit code, or a count)");
  state.counters["mount_s"] = Median(mount);
  state.counters["host_cpu_s"] = Median(hostCpu);
  double best = 0;
  for (size_t i = 0; i < pass.size(); ++i) {
    if (!runs(i)) continue;
    double m = Median(pass[i]);
    state.counters["pt_" + g_configs[i].Name + "_s"] = m;
    if (!g_configs[i].Reference) continue;
    if (reference < 0 ? (best == 0 || m < best) : int(i) == reference) best = m;
  }
  state.counters["mount_share"] = best / Median(mount);
  state.counters["load1_begin"] = loadBefore;
  state.counters["load1_end"] = Load1();
  // What share of the best the others reach (the zero-cost servers: the bound).
  for (size_t i = 0; i < pass.size(); ++i)
    if (bounds && !g_configs[i].Reference) state.counters[g_configs[i].Name + "_share"] = best / Median(pass[i]);
}

void BM_SequentialRead1GiB(benchmark::State& state) {
  Rounds(
      state, [](const std::string& root) { return ReadFile(root + "/big.bin", kReadChunk, kBigBytes); }, -1,
      [](const std::string&) { return true; }, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}

// 4 KiB reads of 256 MiB, against the passthrough serving the file through
// the page cache.
void BM_SmallReads256MiB(benchmark::State& state) {
  Rounds(state, [](const std::string& root) { return ReadFile(root + "/big.bin", 4096, uint64_t{256} << 20); }, 1);
}

// cmp (4 KiB reads) of the whole file against the host's copy; its exit code
// must say equal.
void BM_Cmp1GiB(benchmark::State& state) {
  Rounds(state, [](const std::string& root) {
    int code = -1;
    Shell("cmp '" + root + "/big.bin' '" + g_source + "/big.bin'", &code);
    return code == 0;
  }, 1);
}

// find over the tree, every entry's size and inode (10,000 files and 421
// folders): TRUE when find ended well and listed them all.
bool Walk(const std::string& root) {
  const std::string list = g_dir + "/walk.txt";
  int code = -1;
  Shell("find '" + root + "/tree' -printf '%s %i\\n' > '" + list + "'", &code);
  size_t lines = 0;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) lines++;
  return code == 0 && lines == 10000 + 421;
}

// Names and attributes the kernel kept expired (untimed) before each run.
bool Expire(const std::string&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return true;
}

void BM_TreeWalk(benchmark::State& state) {
  Rounds(state, Walk, -1, Expire);
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The first walk after a mount: the disc mounted again (untimed) before each
// of the mount's runs, against the passthrough's walk with its names expired.
void BM_TreeWalkAfterMount(benchmark::State& state) {
  Rounds(state, Walk, -1, [](const std::string& root) { return root == g_mount ? Unmount() && Mount() : Expire(root); });
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The mount host's resident memory (kB); 0 when it is not found.
long HostResidentKb() {
  std::ifstream status(HostProc(g_mount) / "status");
  for (std::string field; std::getline(status, field);)
    if (field.rfind("VmRSS:", 0) == 0) return std::atol(field.c_str() + 6);
  return 0;
}

// The host's memory stays flat while it serves much more than it holds: its
// resident size after one read of big.bin and after twenty more.
void BM_HostMemoryOver20GiB(benchmark::State& state) {
  bool ok = ReadFile(g_mount + "/big.bin", kReadChunk, kBigBytes);
  const long before = HostResidentKb();
  for (auto _ : state) ok = ReadFile(g_mount + "/big.bin", kReadChunk, kBigBytes) && ok;
  const long after = HostResidentKb();
  if (!ok || before == 0) state.SkipWithError("a read failed or the host was not found");
  state.counters["rss_before_kB"] = static_cast<double>(before);
  state.counters["rss_after_kB"] = static_cast<double>(after);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}

// 7-Zip reading the image itself, beside. It ends with exit code 2 on every
// UDF image here, newfs_udf's as well, saying "Headers Error" (and warning
// of "data after the end of archive": it takes the volume's last used block
// for the end of the image). That and nothing else is accepted, and what it
// read must be whole.
bool SevenZipAccepted(int code, const std::string& out) {
  if (code == 0) return true;
  const std::string errors = "ERRORS:\nHeaders Error\n";
  const size_t at = out.find(errors);
  if (code != 2 || at == std::string::npos || out.find("ERROR", at + errors.size()) != std::string::npos) return false;
  const size_t warnings = out.find("WARNINGS:\n");
  return warnings == std::string::npos || out.find("WARNINGS:\nThere are data after the end of archive\n") == warnings;
}

void BM_SevenZipExtract(benchmark::State& state) {
  const std::string messages = g_dir + "/7z-messages.txt";
  for (auto _ : state) {
    // The file's bytes counted, then 7-Zip's exit code and messages.
    std::string out = Shell("{ 7z e -tudf -so '" + g_image + "' big.bin 2>'" + messages + "'; echo $? >'" + messages +
                            ".code'; } | wc -c; cat '" + messages + ".code' '" + messages + "'");
    const size_t end = out.find('\n');
    const bool whole = end != std::string::npos && out.compare(0, end, std::to_string(kBigBytes)) == 0;
    const int code = end == std::string::npos ? -1 : std::atoi(out.c_str() + end + 1);
    if (!whole || !SevenZipAccepted(code, out)) state.SkipWithError(("7z failed: " + out.substr(0, 300)).c_str());
  }
  std::remove(messages.c_str());
  std::remove((messages + ".code").c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}
void BM_SevenZipList(benchmark::State& state) {
  for (auto _ : state) {
    int code = -1;
    std::string out = Shell("7z l -tudf '" + g_image + "'", &code);
    if (!SevenZipAccepted(code, out) || out.find("10001 files") == std::string::npos) state.SkipWithError(("7z failed: " + out.substr(out.size() > 300 ? out.size() - 300 : 0)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}

}  // namespace

BENCHMARK(BM_SequentialRead1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SmallReads256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Cmp1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TreeWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TreeWalkAfterMount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HostMemoryOver20GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SevenZipExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SevenZipList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--read_knobs") {
      for (const PassthroughConfig& c : KnobConfigs()) g_configs.push_back(c);
    } else {
      std::fprintf(stderr, "udf_mount_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  bool ready = Prepare() && MakeSource();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  Finish();
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
