// The disc mounted through OstrelUDF (ostrel-udf, FUSE) on the instant
// emulated drive: a 1 GiB file read sequentially and a tree of 10,000 files
// walked through the mount point, against pread of the disc image and
// against 7-Zip reading the same image. The volume is made by newfs_udf and
// filled by udfclient (it puts at most 50 names in a folder, so the tree is
// 20 folders of 20 folders of 25 files). Needs udfclient, p7zip-full and a
// usable /dev/fuse; the state root is a private temporary one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

constexpr char kLetter = 'B';
constexpr uint64_t kBigBytes = uint64_t{1} << 30;
constexpr uint32_t kVolumeBlocks = 600000;
constexpr size_t kReadChunk = 1 << 20;

std::string g_dir, g_image, g_disc, g_mount, g_program;

std::string Shell(const std::string& command, int* code = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "udf_mount_bench: %s\n", what.c_str());
  return false;
}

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
  script << "cd " << volume << "\nlcd " << g_dir << "\nput big.bin\nmkdir tree\n";
  for (int a = 0; a < 20; ++a) {
    script << "mkdir tree/d" << a << "\n";
    for (int b = 0; b < 20; ++b) {
      script << "mkdir tree/d" << a << "/d" << b << "\ncd tree/d" << a << "/d" << b << "\n";
      for (int f = 0; f < 25; ++f) script << "put small.txt f" << f << "\n";
      script << "cd /" << volume << "\n";
    }
  }
  script << "quit\n";
  script.close();
  int code = 0;
  out = Shell("udfclient -W -b 2048 '" + g_image + "' < '" + g_dir + "/script.txt'", &code);
  if (code != 0) return Fail("udfclient could not fill the volume:\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
  return true;
}

bool Prepare() {
  char pattern[] = "/tmp/udf-mount-bench-XXXXXX";
  if (!mkdtemp(pattern)) return Fail("no temporary folder");
  g_dir = pattern;
  setenv("OSTREL_ROOT", (g_dir + "/root").c_str(), 1);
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
  int code = 0;
  std::string out = Shell("'" + g_program + "' B: '" + g_mount + "'", &code);
  if (code != 0) return Fail("ostrel-udf did not mount: " + out);
  struct stat st{};
  if (stat((g_mount + "/big.bin").c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kBigBytes)
    return Fail(std::string("the mount point does not show big.bin: ") + std::strerror(errno));
  return true;
}

void Finish() {
  if (!g_mount.empty()) Shell("'" + g_program + "' -u '" + g_mount + "'");
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

void ReadWhole(benchmark::State& state, const std::string& path) {
  std::vector<char> buffer(kReadChunk);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(n);
    close(fd);
    if (total < kBigBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}

void BM_MountSequentialRead(benchmark::State& state) { ReadWhole(state, g_mount + "/big.bin"); }
// The same number of bytes of the image file itself: the floor.
void BM_ImagePread(benchmark::State& state) { ReadWhole(state, g_disc); }
void BM_SevenZipExtract(benchmark::State& state) {
  for (auto _ : state) Shell("7z e -tudf -so '" + g_image + "' big.bin > /dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}

int g_walked = 0;
void BM_MountTreeWalk(benchmark::State& state) {
  for (auto _ : state) {
    g_walked = 0;
    nftw((g_mount + "/tree").c_str(), [](const char*, const struct stat*, int type, FTW*) {
      if (type == FTW_F) g_walked++;
      return 0;
    }, 16, FTW_PHYS);
    if (g_walked != 10000) {
      std::string error = "the walk found " + std::to_string(g_walked) + " of the 10,000 files";
      state.SkipWithError(error.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
void BM_SevenZipList(benchmark::State& state) {
  for (auto _ : state) Shell("7z l -tudf '" + g_image + "' > /dev/null");
  state.SetItemsProcessed(state.iterations() * 10000);
}

}  // namespace

BENCHMARK(BM_MountSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImagePread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SevenZipExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MountTreeWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SevenZipList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool ready = Prepare();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  Finish();
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
