// A full format of a 4.7 GB DVD+RW on the instant drive model (bridge image,
// UDF 2.00 sparable volume, finalizing, verification) against building the
// same volume and writing its blocks with plain pwrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "format_run.h"
#include "image_file_sink.h"
#include "mkudffs.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf/image.h"

namespace {

constexpr char kLetter = 'E';
constexpr uint32_t kDvdPlusRwBlocks = 2295104;

// A private state root for the emulated drive, made once and removed when
// the program ends.
class CPrivateStateRoot {
 public:
  CPrivateStateRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-format-bench-XXXXXX").string();
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) return;
    path_ = dir.data();
    setenv("OSTREL_ROOT", path_.c_str(), 1);
  }
  ~CPrivateStateRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

bool UsePrivateStateRoot() {
  static CPrivateStateRoot root;
  return root.Ok();
}

bool InsertBlankDvdPlusRw() {
  std::string error;
  ostrel::mmc::DiscState disc;
  if (!ostrel::mmc::MakeDisc(0x1A, "blank", kDvdPlusRwBlocks, 0, disc, &error)) return false;
  if (!ostrel::mmc::InsertDisc(kLetter, disc, "", &error)) return false;
  // The disc change's unit attentions.
  const uint8_t tur[6] = {};
  for (int i = 0; i < 4; ++i) {
    ostrel::mmc::ScsiRequest q{tur, 6, ostrel::mmc::kDirNone, nullptr, 0};
    if ((ostrel::mmc::ExecuteScsi(kLetter, q).Sense[2] & 0x0F) != 6) break;
  }
  return true;
}

void BM_FullFormatDvdPlusRw(benchmark::State& state) {
  if (!UsePrivateStateRoot()) {
    state.SkipWithError("no private state root");
    return;
  }
  // Waits of the drive layer (long-command pauses, polls) take no real time.
  ostrel::VirtualClockScope clock;
  std::string error;
  ostrel::mmc::RemoveDrive(kLetter, nullptr);
  if (!ostrel::mmc::CreateDrive(kLetter, "dvd-rw-nomrw", -1, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  {
    ostrel::mmc::CDriveSession s(kLetter);
    s.Drive().LongOpMs = 0;
    s.Drive().Log = false;
    s.MarkDriveDirty();
  }
  FormatOptions options;
  options.FullFormat = true;
  options.RevisionIndex = 1;
  options.Label = "BENCH";
  IFormatRunObserver observer;
  for (auto _ : state) {
    state.PauseTiming();
    if (!InsertBlankDvdPlusRw()) {
      state.SkipWithError("cannot insert the disc");
      break;
    }
    state.ResumeTiming();
    CScsiDrv drive;
    drive.InitAspi();
    drive.SelectDevice(kLetter);
    CFormatEngine engine(drive, options, EngineVariant::Dialog());
    const FormatRunResult result = RunFormatSteps(engine, observer);
    if (!result.Ok()) {
      state.SkipWithError("the format failed");
      break;
    }
  }
  ostrel::mmc::RemoveDrive(kLetter, nullptr);
}
BENCHMARK(BM_FullFormatDvdPlusRw)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same volume built and its blocks written to a sparse file, with the
// 256 blocks of the bridge area, by plain pwrite.
void BM_PwriteSameBlocks(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("format-bench-" + std::to_string(::getpid()) + ".img")).string();
  for (auto _ : state) {
    udf::UdfBuildRequest request;
    request.RevisionIndex = 1;
    request.Flags = udf::UDF_FLAG_SPACE_BITMAP | udf::UDF_FLAG_EXTENDED_FE | udf::UDF_FLAG_BRIDGE |
                    udf::UDF_FLAG_REWRITABLE | udf::UDF_FLAG_SPARABLE;
    request.Size = kDvdPlusRwBlocks;
    request.AccessType = 4;
    request.PacketLength = 16;
    request.Label = "BENCH";
    udf::CImageFileSink sink(path, udf::CImageFileSink::FileLength::WholeVolume);
    if (udf::BuildUdfVolume(request, sink) != 0) {
      state.SkipWithError("the build failed");
      break;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<uint8_t> bridge(256 * 2048, 0);
    if (fd < 0 || ::pwrite(fd, bridge.data(), bridge.size(), 0) != static_cast<ssize_t>(bridge.size())) {
      state.SkipWithError("pwrite failed");
    }
    if (fd >= 0) ::close(fd);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_PwriteSameBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
