// Reading through OstrelUDF on the instant emulated drive: a 1 GiB file read
// by a user process (cached, then non-cached), against pread of the same disc
// blocks from the drive's image file. The volume is made by newfs_udf and the
// file written into it by udfclient (the black-box tools of the udfclient
// package), once per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nt/cdrom_class.h"
#include "nt/harness.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_core.h"
#include "udfclient_tools.h"

namespace {

using udfdrv::testing::Shell;
using udfdrv::testing::UdfclientVolume;
using udfdrv::testing::UdfclientWrite;

constexpr char kLetter = 'R';
constexpr uint32_t kVolumeBlocks = 560000;
constexpr size_t kFileBytes = size_t(1) << 30;
constexpr ULONG kPiece = 1 << 20;

struct Setup {
  std::string Root, Disc, Error;
  PDRIVER_OBJECT Driver = nullptr;
  PDEVICE_OBJECT CdRom = nullptr;
  PEPROCESS App = nullptr;
  bool Ok = false;

  Setup() { Ok = Prepare(); }

  bool Prepare() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-read-bench-XXXXXX").string();
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) return Fail("no state root");
    Root = dir.data();
    setenv("OSTREL_ROOT", Root.c_str(), 1);
    if (!MakeImage() || !InsertDisc()) return false;
    if (!NT_SUCCESS(IoLoadDriver(DriverEntry, u"OstrelUDF", &Driver))) return Fail("the driver did not load");
    if (!NT_SUCCESS(CdRomCreateClassDevice(kLetter, 9, &CdRom))) return Fail("no CD-ROM device");
    if (!NT_SUCCESS(IoMountVolume(CdRom))) return Fail("the volume did not mount");
    App = PsCreateTestProcess("bench");
    PsSetCurrentThreadProcess(App);
    return true;
  }
  bool Fail(const char* what) {
    Error = what;
    return false;
  }

  // newfs_udf makes the volume, udfclient writes the file into it.
  bool MakeImage() {
    std::string image = Root + "/volume.img", data = Root + "/big.bin";
    {
      std::mt19937_64 random(11);
      std::vector<uint64_t> chunk(kPiece / 8);
      std::ofstream out(data, std::ios::binary);
      for (size_t done = 0; done < kFileBytes; done += kPiece) {
        for (auto& v : chunk) v = random();
        out.write(reinterpret_cast<const char*>(chunk.data()), kPiece);
      }
    }
    Shell("newfs_udf -L BENCH -b 2048 -s " + std::to_string(kVolumeBlocks) + " '" + image + "'");
    if (UdfclientVolume(image).empty()) return Fail("newfs_udf or udfclient missing");
    UdfclientWrite(image, "lcd " + Root + "\\nput big.bin");
    std::filesystem::remove(data);
    Disc = image;
    return true;
  }

  bool InsertDisc() {
    using namespace ostrel::mmc;
    RemoveDrive(kLetter, nullptr);
    if (!CreateDrive(kLetter, "dvd-rw", -1, &Error)) return false;
    {
      CDriveSession s(kLetter);
      s.Drive().LongOpMs = 0;
      s.Drive().Log = false;
      s.MarkDriveDirty();
    }
    DiscState d;
    if (!MakeDisc(0x1A, "complete", kVolumeBlocks, 0, d, &Error)) return false;
    if (!ostrel::mmc::InsertDisc(kLetter, d, "", &Error)) return false;
    std::string disc;
    {
      CDriveSession s(kLetter);
      disc = s.DiscDir() + "/image";
    }
    std::filesystem::rename(Disc, disc);
    Disc = disc;
    return true;
  }

  PFILE_OBJECT Open(ULONG options) {
    PFILE_OBJECT fo = nullptr;
    IO_STATUS_BLOCK iosb{};
    IoHarnessOpen(CdRom, u"\\big.bin", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN,
                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | options, FILE_SHARE_READ, FO_SYNCHRONOUS_IO,
                  &fo, &iosb);
    return fo;
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

void ReadThroughDriver(benchmark::State& state, ULONG options) {
  Setup& s = TheSetup();
  if (!s.Ok) return state.SkipWithError(s.Error.c_str());
  PVOID buffer = MmAllocateUserBuffer(s.App, kPiece);
  for (auto _ : state) {
    PFILE_OBJECT fo = s.Open(options);
    if (!fo) return state.SkipWithError("the open failed");
    for (size_t at = 0; at < kFileBytes; at += kPiece) {
      IO_STATUS_BLOCK iosb{};
      if (IoHarnessRead(fo, LONGLONG(at), kPiece, buffer, &iosb) != STATUS_SUCCESS || iosb.Information != kPiece) {
        state.SkipWithError("a read failed");
        break;
      }
    }
    IoHarnessCloseHandle(fo);
  }
  MmFreeUserBuffer(buffer);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// A new handle each time; the cache keeps what the last one read, so the
// first iteration is the one that reads the disc.
void BM_DriverCachedRead(benchmark::State& state) { ReadThroughDriver(state, 0); }
BENCHMARK(BM_DriverCachedRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DriverNonCachedRead(benchmark::State& state) { ReadThroughDriver(state, FILE_NO_INTERMEDIATE_BUFFERING); }
BENCHMARK(BM_DriverNonCachedRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The file's disc blocks, from its extent map, read with pread.
void BM_PreadSameBlocks(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.Ok) return state.SkipWithError(s.Error.c_str());
  PFILE_OBJECT fo = s.Open(0);
  if (!fo) return state.SkipWithError("the open failed");
  PFCB fcb = nullptr;
  UdfDecodeFcb(fo, &fcb);
  std::vector<std::pair<off_t, size_t>> runs;
  LONGLONG vbn, lbn, count;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&fcb->ExtentMcb, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) runs.emplace_back(off_t(lbn) * 2048, size_t(count) * 2048);
  IoHarnessCloseHandle(fo);
  int fd = ::open(s.Disc.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    for (auto [at, bytes] : runs)
      for (size_t done = 0; done < bytes; done += kPiece) {
        size_t n = std::min<size_t>(kPiece, bytes - done);
        if (::pread(fd, buffer.data(), n, at + off_t(done)) != ssize_t(n)) return state.SkipWithError("pread failed");
      }
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_PreadSameBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
