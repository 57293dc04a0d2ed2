// Building and writing whole UDF volumes to a sparse image file, against
// writing the same touched blocks with plain pwrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image_file_sink.h"
#include "mkudffs.h"

namespace {

// One medium: its Flags and Revision go straight into the build request, and Blocks is its size.
struct Medium {
  const char* Name;
  uint32_t Blocks;
  uint32_t Flags;
  int Revision;
};

// A 4.7 GB DVD+RW (sparable, UDF 2.00) and a 25 GB BD-RE (plain, UDF 2.00).
constexpr Medium kMedia[] = {
    {"DVD+RW 4.7 GB", 2295104, 0x8814 | 0x400, 1},
    {"BD-RE 25 GB", 12219392, 0x0814 | 0x400, 1},
};

// AccessType 4 and the label are the same for every medium.
udf::UdfBuildRequest RequestFor(const Medium& m) {
  udf::UdfBuildRequest r;
  r.RevisionIndex = m.Revision;
  r.Flags = m.Flags;
  r.Size = m.Blocks;
  r.AccessType = 4;
  r.Label = "BENCH";
  return r;
}

// The process id keeps concurrent runs from sharing an image file.
std::string ImagePath() {
  return (std::filesystem::temp_directory_path() / ("udf-bench-" + std::to_string(::getpid()) + ".img")).string();
}

// Records the pool's size when the image is complete: the pool only grows
// during a build, so that is its peak.
class CPeakSink : public udf::CImageFileSink {
 public:
  using CImageFileSink::CImageFileSink;
  uint32_t WriteVolumeImage(const udf::VolumeImage& image) override {
    // Read before the base class writes the image.
    PoolBytes = image.Pool->ReservedBytes();
    return CImageFileSink::WriteVolumeImage(image);
  }
  size_t PoolBytes = 0;
};

void BM_BuildAndWriteVolume(benchmark::State& state) {
  // range(0) is an index into kMedia; DenseRange(0, 1) below runs both media.
  const Medium& m = kMedia[state.range(0)];
  state.SetLabel(m.Name);
  std::string path = ImagePath();
  size_t peak = 0, blocks = 0;
  for (auto _ : state) {
    udf::UdfBuildRequest r = RequestFor(m);
    CPeakSink sink(path, udf::CImageFileSink::FileLength::WholeVolume);
    if (udf::BuildUdfVolume(r, sink) != 0) {
      state.SkipWithError("build failed");
      break;
    }
    peak = std::max(peak, sink.PoolBytes);
    // Reset on each build, so the counter reports the last build's touched blocks.
    blocks = 0;
    for (const udf::BlockRun& run : sink.Runs()) blocks += run.Blocks;
  }
  std::filesystem::remove(path);
  state.counters["pool_MiB"] = double(peak) / (1 << 20);
  state.counters["touched_blocks"] = double(blocks);
  // 64u << 20 is 67108864 bytes; the check runs once, on the largest pool across all iterations.
  if (peak >= 64u << 20) state.SkipWithError("the build's pool exceeded 64 MiB");
}

void BM_PlainPwriteOfTouchedBlocks(benchmark::State& state) {
  const Medium& m = kMedia[state.range(0)];
  state.SetLabel(m.Name);
  std::string path = ImagePath();
  // One untimed build gives the runs of touched blocks and the volume's length, which each
  // iteration then reproduces.
  udf::UdfBuildRequest r = RequestFor(m);
  udf::CImageFileSink probe(path, udf::CImageFileSink::FileLength::WholeVolume);
  if (udf::BuildUdfVolume(r, probe) != 0) {
    state.SkipWithError("build failed");
    return;
  }
  std::vector<udf::BlockRun> runs = probe.Runs();
  uint64_t volumeBytes = probe.VolumeBlocks() * udf::kBlockSize;
  size_t largest = 0;
  for (const udf::BlockRun& run : runs) largest = std::max<size_t>(largest, run.Blocks);
  // One buffer serves every run, sized for the largest.
  std::vector<uint8_t> buffer(largest * udf::kBlockSize, 0x5A);
  for (auto _ : state) {
    // O_TRUNC starts each iteration from an empty file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const udf::BlockRun& run : runs)
      benchmark::DoNotOptimize(::pwrite(fd, buffer.data(), size_t(run.Blocks) * udf::kBlockSize,
                                        off_t(uint64_t(run.Start) * udf::kBlockSize)));
    // Extends the file to the whole volume, VolumeBlocks × kBlockSize, without writing the gaps.
    benchmark::DoNotOptimize(::ftruncate(fd, off_t(volumeBytes)));
    ::close(fd);
  }
  std::filesystem::remove(path);
}

BENCHMARK(BM_BuildAndWriteVolume)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPwriteOfTouchedBlocks)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
