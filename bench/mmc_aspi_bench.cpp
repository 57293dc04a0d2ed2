// READ(10) and WRITE(10) of 64 KiB through KsoAspi on an emulated drive of the
// instant speed model, side by side with plain pread/pwrite of the same image
// file at the same offsets. The run ends with each command's throughput as a
// share of its plain counterpart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aspi/ksoaspi.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

// The drive's letter, which MakeSrb and PrepareDrive also put in HostAdapter to address the drive
// through KsoAspi.
constexpr char kLetter = 'B';
constexpr uint32_t kTransferBlocks = 32;  // 64 KiB
constexpr uint32_t kTransferBytes = kTransferBlocks * ostrel::mmc::kBlockSize;
// The blocks the benchmark cycles through (32 MiB): small enough to stay in
// the page cache, large enough not to sit in the processor's caches.
constexpr uint32_t kSpanBlocks = 16384;

// The disc's image file, set by PrepareDrive and opened by the plain benchmarks.
std::string g_image;

// A 10-byte CDB with the LBA big-endian in bytes 2 to 5 and the block count in bytes 7 and 8: LBA
// 0x12345 gives 00 01 23 45, and 32 blocks give 00 20.
AspiExecSrb MakeSrb(uint8_t opcode, uint32_t lba, uint8_t flags, void* data) {
  AspiExecSrb s{};
  s.RequestCode = SC_EXEC_SCSI_CMD;
  s.HostAdapter = static_cast<uint8_t>(kLetter);
  s.Flags = flags;
  s.SenseLength = kAspiSenseLength;
  s.DataLength = kTransferBytes;
  AspiSetDataPointer(s, data);
  s.CdbLength = 10;
  s.Cdb[0] = opcode;
  s.Cdb[2] = static_cast<uint8_t>(lba >> 24);
  s.Cdb[3] = static_cast<uint8_t>(lba >> 16);
  s.Cdb[4] = static_cast<uint8_t>(lba >> 8);
  s.Cdb[5] = static_cast<uint8_t>(lba);
  s.Cdb[7] = static_cast<uint8_t>(kTransferBlocks >> 8);
  s.Cdb[8] = static_cast<uint8_t>(kTransferBlocks);
  return s;
}

// True only when KsoAspi reports SS_COMP.
bool Send(AspiExecSrb& s) { return KsoAspiSendSrb(&s) == SS_COMP; }

// A drive with a formatted BD-RE whose benchmark span is written once.
bool PrepareDrive() {
  using namespace ostrel::mmc;
  std::string error;
  // The comma expression prints the error, then returns false.
  if (!CreateDrive(kLetter, "bd", -1, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), false;
  DiscState disc;
  if (!MakeDisc(::mmc::kProfileBdRe, "formatted", 0, 0, disc, &error) || !InsertDisc(kLetter, disc, "", &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), false;
  AspiExecSrb tur{};
  tur.RequestCode = SC_EXEC_SCSI_CMD;
  tur.HostAdapter = static_cast<uint8_t>(kLetter);
  tur.SenseLength = kAspiSenseLength;
  tur.CdbLength = 6;
  // An all-zero 6-byte CDB is TEST UNIT READY; it is sent until it succeeds, at most four times,
  // to use up the load's unit attention.
  for (int i = 0; i < 4 && !Send(tur); ++i) {
  }  // unit attention after the load
  std::vector<uint8_t> data(kTransferBytes, 0x5A);
  // 512 WRITE(10)s of 32 blocks cover the span's 16384 blocks, so every later read hits written
  // data.
  for (uint32_t lba = 0; lba < kSpanBlocks; lba += kTransferBlocks) {
    AspiExecSrb w = MakeSrb(0x2A, lba, SRB_DIR_OUT, data.data());
    if (!Send(w)) return std::fprintf(stderr, "preparing write failed at %u\n", lba), false;
  }
  AspiExecSrb sync{};
  sync.RequestCode = SC_EXEC_SCSI_CMD;
  sync.HostAdapter = static_cast<uint8_t>(kLetter);
  sync.SenseLength = kAspiSenseLength;
  sync.CdbLength = 10;
  // 0x35 is SYNCHRONIZE CACHE(10), sent once the span is written; if it fails, preparation ends.
  sync.Cdb[0] = 0x35;
  if (!Send(sync)) return false;
  CDriveSession s(kLetter);
  // The image sits in the disc's folder, which a drive session reports.
  g_image = s.DiscDir() + "/image";
  return true;
}

void BM_AspiRead10(benchmark::State& state) {
  std::vector<uint8_t> buf(kTransferBytes);
  uint32_t lba = 0;
  for (auto _ : state) {
    AspiExecSrb s = MakeSrb(0x28, lba, SRB_DIR_IN, buf.data());
    if (!Send(s)) state.SkipWithError("READ(10) failed");
    benchmark::DoNotOptimize(buf.data());
    // The LBA steps through 0, 32, …, 16352, then wraps to 0.
    lba = (lba + kTransferBlocks) % kSpanBlocks;
  }
  // Yields the bytes_per_second counter that CRateReporter keeps.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransferBytes);
}

void BM_PlainPread(benchmark::State& state) {
  int fd = open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kTransferBytes);
  uint32_t lba = 0;
  for (auto _ : state) {
    // The same span read through the image file, at 2048 bytes per block.
    if (pread(fd, buf.data(), kTransferBytes, static_cast<off_t>(lba) * 2048) != kTransferBytes)
      state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
    lba = (lba + kTransferBlocks) % kSpanBlocks;
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransferBytes);
}

void BM_AspiWrite10(benchmark::State& state) {
  std::vector<uint8_t> buf(kTransferBytes, 0xC3);
  uint32_t lba = 0;
  for (auto _ : state) {
    AspiExecSrb s = MakeSrb(0x2A, lba, SRB_DIR_OUT, buf.data());
    if (!Send(s)) state.SkipWithError("WRITE(10) failed");
    lba = (lba + kTransferBlocks) % kSpanBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransferBytes);
}

void BM_PlainPwrite(benchmark::State& state) {
  // Writes the image that BM_AspiWrite10 wrote, at the same offsets.
  int fd = open(g_image.c_str(), O_WRONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kTransferBytes, 0xC3);
  uint32_t lba = 0;
  for (auto _ : state) {
    if (pwrite(fd, buf.data(), kTransferBytes, static_cast<off_t>(lba) * 2048) != kTransferBytes)
      state.SkipWithError("pwrite failed");
    lba = (lba + kTransferBlocks) % kSpanBlocks;
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransferBytes);
}

// Measured in real time, so the rates are wall-clock throughput.
BENCHMARK(BM_AspiRead10)->UseRealTime();
BENCHMARK(BM_PlainPread)->UseRealTime();
BENCHMARK(BM_AspiWrite10)->UseRealTime();
BENCHMARK(BM_PlainPwrite)->UseRealTime();

// Keeps each benchmark's bytes per second for the summary.
class CRateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Only iteration runs count, not aggregates such as means; a later run of the same function
      // replaces an earlier one.
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) Rates[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
  // A private state root, so the benchmark's drive meets no one else's.
  char root[] = "/tmp/ostrel-mmc-bench-XXXXXX";
  // The folder and OSTREL_ROOT are set before PrepareDrive, so the drive is made under them.
  if (!mkdtemp(root)) return 1;
  setenv("OSTREL_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  // Stays 1, the failure code, unless PrepareDrive succeeds.
  int rc = 1;
  if (PrepareDrive()) {
    CRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Rates[] gives 0 for a benchmark that reported no rate, so its line is left out; e.g. 1.5
    // GB/s against 3 GB/s prints 50%.
    auto share = [&](const char* aspi, const char* plain, const char* what, const char* call) {
      double a = reporter.Rates[aspi], p = reporter.Rates[plain];
      if (a > 0 && p > 0) std::printf("%s through KsoAspi: %.0f%% of plain %s's throughput\n", what, 100 * a / p, call);
    };
    share("BM_AspiRead10", "BM_PlainPread", "READ(10) 64 KiB", "pread");
    share("BM_AspiWrite10", "BM_PlainPwrite", "WRITE(10) 64 KiB", "pwrite");
    rc = 0;
  }
  benchmark::Shutdown();
  std::error_code ec;
  // The private root is removed whether or not the benchmarks ran; errors are ignored through ec.
  std::filesystem::remove_all(root, ec);
  return rc;
}
