// Copies onto a DVD+RW mounted through OstrelUDF and FUSE, as Linux programs
// make them: a large file (1 GiB; --copy_mib=N for a quick run) and 1,000
// files of 4 KiB in one folder (--small_files=N), on the emulated drive at
// its instant speed and at a simulated 8x DVD+RW (the drive's speed model
// sleeps on the real clock); the small files also onto a BD-RE with UDF
// 2.50 and its metadata partition, as the formatter makes that disc. The driver host runs in this process (its
// driver set to take changes, as the write path's tests set it) with the
// mount's own FUSE session; every round mounts a fresh copy of one volume,
// so the rounds start alike.
//
// A copy is timed until its data is on the drive: written, then fsync (the
// large file) or an fsync of the folder (the small files), which return once
// the packet cache is written and the drive synchronised. Reported, as the
// medians over the rounds (--rounds=N, at least five by default):
//  - blocks written per block of data, from the WRITE commands the drive
//    received (the class device's record of them) while the copy ran; for
//    the small files also per needed block (data, one File Entry a file, the
//    folder's identifiers, and their metadata mirror's copies where the
//    volume writes one);
//  - at 8x, the copy's throughput as a share of the drive's nominal speed,
//    and the drive's own time (the speed model's delays for the blocks it
//    moved) as a share of the copy's;
//  - at the instant speed, the large copy's throughput as a share of the
//    same copy through the minimal passthrough (fuse_passthrough.h) onto the
//    host's disk, timed until its data is in the host's page cache (where
//    the emulated drive keeps its image too: its SYNCHRONIZE CACHE does not
//    reach the host's disk, so the passthrough's fsync is not timed either).
//    Mount and passthrough rounds alternate, so load falls on both.
//  - the processor time the copy took, in this process (the host, or the
//    passthrough) and the copying program (`mount_cpu_s`, `pt_cpu_s`): on a
//    shared machine the load stretches the times but hardly these; and
//    this process's alone for each GiB of data, the host's against the
//    passthrough's (`host_cpu_s_per_gib`, `pt_host_cpu_s_per_gib`,
//    `host_cpu_per_pt`);
//  - the machine's load (1-minute average) at the start and the end.
// Needs a usable /dev/fuse; the state root and every file are private and
// temporary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fuse_passthrough.h"
#include "fuse_session.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_host.h"
#include "udf_nodes.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using ostrel::bench::Fail;
using ostrel::bench::Median;

constexpr char kLetter = 'W';
constexpr size_t kChunk = 1 << 20;   // the copy's reads and writes, as cp's
constexpr uint32_t kSmallFileBytes = 4096;
constexpr uint32_t kBlockBytes = 2048;
const char* const kEightTimesDvd = "8x-dvd";

// A disc the copies go to: the drive model and profile it is made in, and
// the volume on it as the formatter builds it for that medium.
struct DiscKind {
  const char* Model;
  uint16_t Profile;
  int RevisionIndex;  // 1: UDF 2.00 with a space bitmap; 2: UDF 2.50 with a metadata partition
  bool FullMirror;    // the metadata mirror written beside the metadata file
  std::string Pristine = {};  // the volume's image, copied onto each round's disc
};
DiscKind g_dvdPlusRw{"dvd-rw", ::mmc::kProfileDvdPlusRw, 1, false};
DiscKind g_bdRe{"bd", ::mmc::kProfileBdRe, 2, false};

uint64_t g_copyBytes = uint64_t{1} << 30;
int g_smallFiles = 1000;
int g_rounds = 5;
uint32_t g_volumeBlocks = 0;
std::string g_dir, g_source, g_mount, g_ptTarget, g_ptMount;
std::unique_ptr<ostrel::bench::CPassthrough> g_passthrough;

// What the drive received while a copy ran.
struct DriveFigures {
  uint64_t WrittenBlocks = 0, ReadBlocks = 0, Writes = 0, Syncs = 0;
  double ModelSeconds = 0;  // the speed model's delays for those commands
};

DriveFigures Count(const std::vector<std::vector<UCHAR>>& trace, const char* speed) {
  DriveFigures f;
  const double kbs = ostrel::mmc::SpeedKbs(speed ? speed : "", 0x1A);
  for (const auto& cdb : trace) {
    uint64_t blocks = 0;
    if (cdb[0] == mmc::kWrite10 || cdb[0] == mmc::kRead10) blocks = uint64_t(cdb[7]) << 8 | cdb[8];
    if (cdb[0] == mmc::kWrite12 || cdb[0] == mmc::kRead12)
      blocks = uint64_t(cdb[6]) << 24 | uint64_t(cdb[7]) << 16 | uint64_t(cdb[8]) << 8 | cdb[9];
    const bool write = cdb[0] == mmc::kWrite10 || cdb[0] == mmc::kWrite12;
    if (write) f.WrittenBlocks += blocks, f.Writes++;
    else f.ReadBlocks += blocks;
    if (cdb[0] == mmc::kSynchronizeCache) f.Syncs++;
    // The drive's time for the blocks at its speed (the model charges it to
    // the microsecond against its busy-until deadline).
    if (kbs > 0) f.ModelSeconds += blocks * kBlockBytes / (kbs * 1024);
  }
  return f;
}

// One round's mount: a fresh disc with the volume, the host and its FUSE
// session in this process.
class CMountedDisc {
 public:
  bool Open(const DiscKind& kind, const char* speed, std::string* error) {
    udfdrv::testing::DiscSpec wanted;
    wanted.Profile = kind.Profile;
    wanted.Model = kind.Model;
    // A BD-RE's formatted area leaves the drive's spare area (at most a
    // sixteenth) out.
    if (kind.Profile == ::mmc::kProfileBdRe) {
      wanted.State = "formatted";
      wanted.Capacity = g_volumeBlocks + g_volumeBlocks / 8 + 64;
    }
    udfdrv::testing::InsertImageDisc(kLetter, kind.Pristine, g_volumeBlocks, wanted);
    {
      ostrel::mmc::CDriveSession s(kLetter);
      s.Drive().Speed = speed ? speed : "";
      s.Drive().Log = false;
      s.MarkDriveDirty();
    }
    if (!host_.LoadDriver(error)) return false;
    UdfData.ChangesAccepted = TRUE;
    if (!host_.Start(error)) return false;
    session_ = std::make_unique<ostrel::fuse::CFuseSession>(host_.Bridge(), std::string(1, kLetter) + ":");
    if (!session_->Mount(g_mount, error, false)) return false;
    loop_ = std::thread([this] { session_->Loop(); });
    if (!session_->Writable()) {
      *error = "the disc was mounted read-only";
      return false;
    }
    CdRomTakeTrace(host_.Storage());  // starts the record
    return true;
  }
  std::vector<std::vector<UCHAR>> Trace() { return CdRomTakeTrace(host_.Storage()); }
  // Unmounts; "" or what went wrong.
  std::string Close() {
    std::string problem;
    if (loop_.joinable()) {
      int code = std::system(("fusermount3 -u '" + g_mount + "'").c_str());
      if (code != 0) problem = "fusermount3 -u failed";
      loop_.join();
    }
    session_.reset();
    std::string left = host_.Stop();
    return problem.empty() ? left : problem;
  }
  ~CMountedDisc() { Close(); }

 private:
  udfhost::CUdfHost host_{kLetter};
  std::unique_ptr<ostrel::fuse::CFuseSession> session_;
  std::thread loop_;
};

// Copies the source to `to` in 1 MiB requests; fsync before the close when
// `sync`. FALSE on any short or failed call.
std::vector<char> g_buffer(kChunk);
bool CopyLarge(const std::string& to, bool sync) {
  std::vector<char>& buffer = g_buffer;
  int in = open(g_source.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  for (uint64_t done = 0; ok && done < g_copyBytes;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    ok = n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) == n;
    done += ok ? static_cast<uint64_t>(n) : 0;
  }
  if (ok && sync) ok = fsync(out) == 0;
  if (out >= 0) ok = close(out) == 0 && ok;
  if (in >= 0) close(in);
  return ok;
}

// The small files into the folder `to`, each written whole; then an fsync
// of the folder when `sync`.
bool CopySmall(const std::string& to, bool sync) {
  std::vector<char> data(kSmallFileBytes);
  if (mkdir(to.c_str(), 0755) != 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < g_smallFiles; ++i) {
    for (size_t k = 0; k < data.size(); k += 512) data[k] = static_cast<char>(i + k);
    int fd = open((to + "/file" + std::to_string(i) + ".bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ok = fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size());
    if (fd >= 0) ok = close(fd) == 0 && ok;
  }
  if (ok && sync) {
    int dir = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
  }
  return ok;
}

// Runs the copy in a program of its own (this one, started again with
// --copy-child), as a program copying onto the mount: should the host in
// this process end (a crash), the kernel ends the child's requests, where a
// thread of this process would wait for them for ever. A forked child that
// is not a program of its own would share the host's memory copy-on-write
// while it copies, and every page the host wrote meanwhile (the cache's
// views, the packet cache) would be copied for the mount alone.
// Processor seconds of this process (the host or the passthrough) and of
// the copying programs it has waited for.
double ProcessorSeconds(bool withChildren = true) {
  auto seconds = [](const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self) + (withChildren ? seconds(children) : 0);
}

// `own`: this process's share of `processor` (the host or the passthrough
// alone, without the copying program).
double Seconds(bool large, const std::string& to, bool sync, bool* ok, double* processor = nullptr,
               double* own = nullptr) {
  const double processorBefore = ProcessorSeconds(), ownBefore = ProcessorSeconds(false);
  const std::string bytes = std::to_string(g_copyBytes), files = std::to_string(g_smallFiles);
  const char* argv[] = {"udf_copy_bench", "--copy-child", large ? "large" : "small", to.c_str(),
                        sync ? "sync" : "nosync", g_source.c_str(), bytes.c_str(), files.c_str(), nullptr};
  // Without this process's descriptors: a copy of the FUSE device's would
  // keep a crashed host's mount alive.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  const bool spawned =
      posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  *ok = spawned && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && *ok;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (processor) *processor = ProcessorSeconds() - processorBefore;
  if (own) *own = ProcessorSeconds(false) - ownBefore;
  return seconds;
}

// The child's side: --copy-child large|small <to> sync|nosync <source>
// <copy bytes> <small files>.
int CopyChild(int argc, char** argv) {
  if (argc != 8) return 2;
  g_source = argv[5];
  g_copyBytes = std::strtoull(argv[6], nullptr, 10);
  g_smallFiles = std::atoi(argv[7]);
  const bool sync = std::strcmp(argv[4], "sync") == 0;
  const bool ok = std::strcmp(argv[2], "large") == 0 ? CopyLarge(argv[3], sync) : CopySmall(argv[3], sync);
  return ok ? 0 : 1;
}

struct Kind {
  const char* Name;
  bool Large;
  const char* Speed;  // null: instant
  const DiscKind* Disc;
};

// The rounds of one kind: the mount (and at the instant speed the
// passthrough after it), the medians as counters.
void Rounds(benchmark::State& state, const Kind& kind) {
  const double loadBefore = ostrel::bench::Load1();
  const double dataBlocks =
      kind.Large ? double(g_copyBytes) / kBlockBytes : double(g_smallFiles) * kSmallFileBytes / kBlockBytes;
  std::vector<double> mount, pass, mountCpu, passCpu, hostCpu, ptOwnCpu, perData, perNeeded, driveShare, readBlocks, syncs;
  bool ok = true;
  std::string problem;
  for (auto _ : state) {
    {
      CMountedDisc disc;
      std::string error;
      if (!disc.Open(*kind.Disc, kind.Speed, &error)) {
        problem = "the mount failed: " + error;
        break;
      }
      const std::string to = g_mount + (kind.Large ? "/big.bin" : "/small");
      double cpu = 0, own = 0;
      mount.push_back(Seconds(kind.Large, to, true, &ok, &cpu, &own));
      mountCpu.push_back(cpu);
      hostCpu.push_back(own);
      DriveFigures f = Count(disc.Trace(), kind.Speed);
      perData.push_back(f.WrittenBlocks / dataBlocks);
      // Needed beside the data: a File Entry a file and the folder's
      // identifiers (38 bytes and the name, rounded to 4, each), twice
      // where the metadata mirror holds a copy of them.
      const double idBytes = (38 + 12 + 2) * double(g_smallFiles);
      const double metadata = (g_smallFiles + std::ceil(idBytes / kBlockBytes)) * (kind.Disc->FullMirror ? 2 : 1);
      perNeeded.push_back(f.WrittenBlocks / (dataBlocks + metadata));
      driveShare.push_back(f.ModelSeconds / mount.back());
      readBlocks.push_back(double(f.ReadBlocks));
      syncs.push_back(double(f.Syncs));
      std::string left = disc.Close();
      if (!left.empty()) problem = "the unmount: " + left;
    }
    if (!kind.Speed) {
      std::filesystem::remove_all(g_ptTarget + "/big.bin");
      std::filesystem::remove_all(g_ptTarget + "/small");
      const std::string to = g_ptMount + (kind.Large ? "/big.bin" : "/small");
      double cpu = 0, own = 0;
      pass.push_back(Seconds(kind.Large, to, false, &ok, &cpu, &own));
      passCpu.push_back(cpu);
      ptOwnCpu.push_back(own);
    }
  }
  if (!ok) problem = "a copy failed (a short or refused write, or fsync)";
  if (!problem.empty()) return state.SkipWithError(problem.c_str());
  const double seconds = Median(mount);
  state.counters["mount_s"] = seconds;
  state.counters["mount_cpu_s"] = Median(mountCpu);
  state.counters["written_per_data_block"] = Median(perData);
  if (!kind.Large) state.counters["written_per_needed_block"] = Median(perNeeded);
  state.counters["read_blocks"] = Median(readBlocks);
  state.counters["synchronize_caches"] = Median(syncs);
  state.counters["data_MiB_per_s"] = dataBlocks * kBlockBytes / seconds / (1 << 20);
  if (kind.Speed) {
    const double nominal = ostrel::mmc::SpeedKbs(kind.Speed, 0x1A) * 1024.0;
    state.counters["share_of_drive_speed"] = dataBlocks * kBlockBytes / seconds / nominal;
    state.counters["drive_time_share"] = Median(driveShare);
  } else {
    state.counters["pt_s"] = Median(pass);
    state.counters["pt_cpu_s"] = Median(passCpu);
    // The server's own processor time for each GiB written: the host's
    // against the passthrough's.
    const double gib = dataBlocks * kBlockBytes / double(1 << 30);
    state.counters["host_cpu_s_per_gib"] = Median(hostCpu) / gib;
    state.counters["pt_host_cpu_s_per_gib"] = Median(ptOwnCpu) / gib;
    state.counters["host_cpu_per_pt"] = Median(hostCpu) / Median(ptOwnCpu);
    state.counters["mount_share_of_pt"] = Median(pass) / seconds;
  }
  state.counters["load1_begin"] = loadBefore;
  state.counters["load1_end"] = ostrel::bench::Load1();
}

bool Prepare() {
  if (!ostrel::bench::MakeStateRoot("/tmp/udf-copy-bench-XXXXXX", &g_dir)) return false;
  std::string error;
  if (!ostrel::mmc::CreateDrive(kLetter, g_dvdPlusRw.Model, -1, &error)) return Fail(error);
  // The volume: room for the large copy and the small files, and a fifth more.
  const uint64_t needed = g_copyBytes / kBlockBytes + uint64_t(g_smallFiles) * 3 + 20000;
  g_volumeBlocks = static_cast<uint32_t>((needed + needed / 5 + 15) & ~uint64_t{15});
  for (DiscKind* disc : {&g_dvdPlusRw, &g_bdRe}) {
    disc->Pristine = g_dir + "/volume-" + disc->Model + ".img";
    udf::CImageFileSink sink(disc->Pristine, udf::CImageFileSink::FileLength::WholeVolume);
    // Space bitmap, rewritable, extended File Entries from 2.00 and the
    // metadata partition from 2.50 (its file placed by the builder), packets
    // of 32 blocks: what the formatter asks for on these media.
    udf::UdfBuildRequest request = udf::test::RewritableRequest(disc->RevisionIndex, g_volumeBlocks, false);
    request.FullMirror = disc->FullMirror;
    if (udf::BuildUdfVolume(request, sink) != 0) return Fail("the volume could not be built");
  }
  g_source = g_dir + "/source.bin";
  {
    std::ofstream big(g_source, std::ios::binary);
    std::vector<char> block(kChunk);
    for (uint64_t i = 0; i < g_copyBytes / kChunk; ++i) {
      for (size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!big) return Fail("the source could not be written");
  }
  g_mount = g_dir + "/mnt";
  g_ptTarget = g_dir + "/pt-target";
  g_ptMount = g_dir + "/pt";
  for (const std::string& d : {g_mount, g_ptTarget, g_ptMount}) std::filesystem::create_directories(d);
  g_passthrough = ostrel::bench::StartWritablePassthrough(g_ptTarget, g_ptMount);
  return g_passthrough != nullptr;
}

void Finish() {
  if (g_passthrough) g_passthrough->Stop();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

// Takes --copy_mib=N, --small_files=N and --rounds=N out of the arguments.
void TakeOptions(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) { return a.rfind(name, 0) == 0 ? std::atoi(a.c_str() + std::strlen(name)) : -1; };
    if (int v = value("--copy_mib="); v > 0) g_copyBytes = uint64_t(v) << 20;
    else if (int v2 = value("--small_files="); v2 > 0) g_smallFiles = v2;
    else if (int v3 = value("--rounds="); v3 > 0) g_rounds = v3;
    else argv[kept++] = argv[i];
  }
  *argc = kept;
}

const Kind kKinds[] = {{"LargeCopyInstant", true, nullptr, &g_dvdPlusRw},
                       {"LargeCopy8xDvd", true, kEightTimesDvd, &g_dvdPlusRw},
                       {"SmallFilesInstant", false, nullptr, &g_dvdPlusRw},
                       {"SmallFiles8xDvd", false, kEightTimesDvd, &g_dvdPlusRw},
                       {"SmallFilesInstantBdRe", false, nullptr, &g_bdRe}};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--copy-child") == 0) return CopyChild(argc, argv);
  // A crash must not dump core: the dump waits for this process's own FUSE
  // requests, which no thread answers any more, and never ends.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  TakeOptions(&argc, argv);
  benchmark::Initialize(&argc, argv);
  for (const Kind& k : kKinds)
    benchmark::RegisterBenchmark(k.Name, [&k](benchmark::State& s) { Rounds(s, k); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(g_rounds);
  bool ready = Prepare();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  Finish();
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
