// Reading through OstrelUDF on the instant emulated drive: a 1 GiB file read
// by a user process (cached, then non-cached), against pread of the same disc
// blocks from the drive's image file. The volume is made by newfs_udf and the
// file written into it by udfclient (the black-box tools of the udfclient
// package), once per run. Every figure is real time: a cached read runs
// partly on the driver's read-ahead worker, not on the timed thread.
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

#include "directory_writer.h"
#include "driver_lifetime.h"
#include "nt/cdrom_class.h"
#include "nt/harness.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf/udf_records.h"
#include "udf_requests.h"
#include "udf_image_walk.h"
#include "udfclient_tools.h"

namespace {

using namespace udfdrv::testing;

constexpr char kLetter = 'R';
constexpr uint32_t kVolumeBlocks = 560000;
constexpr size_t kFileBytes = size_t(1) << 30;
constexpr ULONG kPiece = 1 << 20;
constexpr uint32_t kWideDirectoryEntries = 10000;
constexpr uint32_t kWideDirectoryFirstBlock = 535000;  // past big.bin's blocks

// udfclient cannot make a directory of 10,000 entries, so the bench writes
// one into the image: "dir1" (made by udfclient) gets a new directory stream
// naming 10,000 empty files, each with a File Entry of its own.
bool WidenDirectory(const std::string& path) {
  std::vector<DirectoryEntry> entries;
  for (uint32_t i = 0; i < kWideDirectoryEntries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "file%05u.txt", i);
    entries.push_back({name});
  }
  return !RewriteDirectory(path, "dir1", entries, kWideDirectoryFirstBlock).empty();
}

struct Setup {
  std::string Root, Disc, Error;
  PDRIVER_OBJECT Driver = nullptr;
  PDEVICE_OBJECT CdRom = nullptr;
  PEPROCESS App = nullptr;
  bool Ok = false;

  Setup() { Ok = Prepare(); }
  ~Setup() {
    if (!Root.empty()) std::filesystem::remove_all(Root);
  }

  bool Prepare() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-read-bench-XXXXXX").string();
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) return Fail("no state root");
    Root = dir.data();
    setenv("OSTREL_ROOT", Root.c_str(), 1);
    if (!NT_SUCCESS(IoLoadDriver(DriverEntry, u"OstrelUDF", &Driver))) return Fail("the driver did not load");
    if (!MakeImage() || !InsertDisc()) return false;
    if (!NT_SUCCESS(CdRomCreateClassDevice(kLetter, 9, &CdRom))) return Fail("no CD-ROM device");
    if (!NT_SUCCESS(IoMountVolume(CdRom))) return Fail("the volume did not mount");
    App = PsCreateTestProcess("bench");
    PsSetCurrentThreadProcess(App);
    return true;
  }

  // Dismounts the volume and mounts it again: nothing of it stays cached.
  bool Remount() {
    PsSetCurrentThreadProcess(PsInitialSystemProcess);
    UdfHostRetireVolumes();
    if (CdRom->Vpb) CdRom->Vpb->Flags &= ~USHORT(VPB_MOUNTED);
    bool mounted = NT_SUCCESS(IoMountVolume(CdRom));
    PsSetCurrentThreadProcess(App);
    return mounted;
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
    UdfclientWrite(image, "lcd " + Root + "\\nput big.bin\\nmkdir dir1");
    if (!WidenDirectory(image)) return Fail("no wide directory");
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

  // Opens by file identifier (the entry's block, found on the image), as
  // NtCreateFile sends it.
  PFILE_OBJECT OpenById(const std::string& path, ULONG options) {
    ImageEntry entry = FindPath(Disc, path);
    if (entry.Block == UINT32_MAX) return nullptr;
    ULONGLONG id = entry.Block | (entry.Directory ? 1ull << 63 : 0);
    PFILE_OBJECT fo = IoHarnessCreateFileObject(CdRom, nullptr, FO_SYNCHRONOUS_IO);
    fo->FileName.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 8, TAG("IoNm")));
    std::memcpy(fo->FileName.Buffer, &id, 8);
    fo->FileName.Length = fo->FileName.MaximumLength = 8;
    ACCESS_MASK access = entry.Directory ? FILE_LIST_DIRECTORY | SYNCHRONIZE : FILE_READ_DATA | SYNCHRONIZE;
    options |= FILE_OPEN_BY_FILE_ID | FILE_SYNCHRONOUS_IO_NONALERT;
    ACCESS_STATE state{};
    state.OriginalDesiredAccess = state.RemainingDesiredAccess = access;
    state.SubjectSecurityContext.Process = PsGetCurrentProcess();
    IO_SECURITY_CONTEXT security{nullptr, &state, access, options};
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_CREATE;
    sl.Parameters.Create.SecurityContext = &security;
    sl.Parameters.Create.Options = (FILE_OPEN << 24) | options;
    sl.Parameters.Create.ShareAccess = FILE_SHARE_READ;
    IO_HARNESS_REQUEST request{};
    IoHarnessSend(nullptr, fo, sl, nullptr, IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API, &request);
    if (!NT_SUCCESS(IoHarnessWait(&request))) {
      ObDereferenceObject(fo);
      return nullptr;
    }
    fo->Flags |= FO_HANDLE_CREATED;
    ObHarnessInsertHandle(fo, IoFileObjectType, state.PreviouslyGrantedAccess | state.RemainingDesiredAccess);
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
  PFILE_OBJECT fo = s.OpenById("big.bin", options);
  if (!fo) return state.SkipWithError("the open failed");
  for (auto _ : state) {
    for (size_t at = 0; at < kFileBytes; at += kPiece) {
      IO_STATUS_BLOCK iosb{};
      if (IoHarnessRead(fo, LONGLONG(at), kPiece, buffer, &iosb) != STATUS_SUCCESS || iosb.Information != kPiece) {
        state.SkipWithError("a read failed");
        break;
      }
    }
  }
  MmFreeUserBuffer(buffer);
  IoHarnessCloseHandle(fo);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// The first pass reads the disc through the cache; the later ones find the
// file cached and are fast reads.
void BM_DriverCachedRead(benchmark::State& state) { ReadThroughDriver(state, 0); }
BENCHMARK(BM_DriverCachedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_DriverNonCachedRead(benchmark::State& state) { ReadThroughDriver(state, FILE_NO_INTERMEDIATE_BUFFERING); }
BENCHMARK(BM_DriverNonCachedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The file's disc blocks, from its extent map, read with pread.
void BM_PreadSameBlocks(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.Ok) return state.SkipWithError(s.Error.c_str());
  PFILE_OBJECT fo = s.OpenById("big.bin", 0);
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
BENCHMARK(BM_PreadSameBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Lists "dir1" (10,000 entries) through a new handle, names only or with
// times and sizes (the class a directory read asks for, which needs every
// file's entry). Cold: the volume is mounted afresh before each listing, so
// the listing reads the directory and the entries from the disc. Warm: a
// listing before the timed one has them all in memory.
void BM_DriverListWideDirectory(benchmark::State& state) {
  const auto infoClass = static_cast<FILE_INFORMATION_CLASS>(state.range(0));
  const bool cold = state.range(1) != 0;
  Setup& s = TheSetup();
  if (!s.Ok) return state.SkipWithError(s.Error.c_str());
  const ULONG bytes = 0x10000;
  PVOID buffer = MmAllocateUserBuffer(s.App, bytes);
  size_t listed = 0;
  auto list = [&] {
    PFILE_OBJECT fo = s.OpenById("dir1", FILE_DIRECTORY_FILE);
    if (!fo) return false;
    IO_STATUS_BLOCK iosb{};
    listed = 0;
    NTSTATUS status;
    while (NT_SUCCESS(status = IoHarnessQueryDirectory(fo, buffer, bytes, infoClass, nullptr, listed == 0, FALSE,
                                                       &iosb))) {
      auto* at = static_cast<UCHAR*>(MmAccessUserBuffer(buffer, bytes));
      for (ULONG next;; at += next) {
        std::memcpy(&next, at, sizeof next);  // NextEntryOffset
        ++listed;
        if (!next) break;
      }
    }
    IoHarnessCloseHandle(fo);
    return status == STATUS_NO_MORE_FILES;
  };
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = cold ? s.Remount() : list();
    state.ResumeTiming();
    if (!ready) return state.SkipWithError(cold ? "the volume did not mount again" : "the first listing failed");
    if (!list()) return state.SkipWithError("the listing failed");
  }
  MmFreeUserBuffer(buffer);
  state.counters["entries"] = double(listed);
}
BENCHMARK(BM_DriverListWideDirectory)
    ->ArgNames({"class", "cold"})
    ->ArgsProduct({{FileNamesInformation, FileBothDirectoryInformation}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

// The blocks a listing with times reads, from the image: the directory's
// entry, its stream, and every child's entry; consecutive blocks as one run.
std::vector<std::pair<uint32_t, uint32_t>> ListingRuns(const std::string& disc) {
  CImageEditor image(disc);
  ImageVolume volume;
  ImageEntry dir = FindPath(disc, "dir1");
  if (!image.Ok() || !FindVolume(image, &volume) || dir.Block == UINT32_MAX) return {};
  std::vector<uint32_t> blocks{volume.Partition + dir.Block};
  std::vector<uint8_t> fe = image.Read(volume.Partition + dir.Block);
  EntryLayout layout = LayoutOf(fe);
  for (size_t at = 0; at + sizeof(udf::ShortAd) <= layout.Ad; at += sizeof(udf::ShortAd)) {
    auto ad = At<udf::ShortAd>(fe, layout.Fixed + layout.Ea + at);
    for (uint32_t i = 0; i < ((ad.ExtentLength & 0x3FFFFFFF) + 2047) / 2048; ++i)
      blocks.push_back(volume.Partition + ad.ExtentPosition + i);
  }
  std::vector<uint8_t> stream = StreamOf(image, volume.Partition, fe);
  for (size_t at = 0; at + sizeof(udf::FileIdentifierDescriptor) <= stream.size();) {
    auto fid = At<udf::FileIdentifierDescriptor>(stream, at);
    if (!(fid.FileCharacteristics & udf::FID_PARENT))
      blocks.push_back(volume.Partition + fid.Icb.ExtentLocation.LogicalBlockNumber);
    at += (sizeof fid + fid.LengthOfImplementationUse + fid.LengthOfFileIdentifier + 3) & ~size_t(3);
  }
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t b : blocks) {
    if (!runs.empty() && runs.back().first + runs.back().second == b && runs.back().second < 512) ++runs.back().second;
    else runs.emplace_back(b, 1);
  }
  return runs;
}

// pread of the listing's blocks: one call per run of consecutive blocks
// (perBlock 0), or one per block as a reader fetching each entry on its own.
void BM_PreadListingBlocks(benchmark::State& state) {
  const bool perBlock = state.range(0) != 0;
  Setup& s = TheSetup();
  if (!s.Ok) return state.SkipWithError(s.Error.c_str());
  auto runs = ListingRuns(s.Disc);
  if (runs.empty()) return state.SkipWithError("dir1 not found on the image");
  int fd = ::open(s.Disc.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(512 * 2048);
  size_t blocks = 0;
  for (auto _ : state) {
    blocks = 0;
    for (auto [first, count] : runs)
      for (uint32_t done = 0; done < count; done += perBlock ? 1 : count) {
        size_t n = size_t(perBlock ? 1 : count) * 2048;
        if (::pread(fd, buffer.data(), n, off_t(first + done) * 2048) != ssize_t(n)) {
          ::close(fd);
          return state.SkipWithError("pread failed");
        }
        blocks += n / 2048;
      }
  }
  ::close(fd);
  state.counters["blocks"] = double(blocks);
  state.counters["runs"] = double(runs.size());
}
BENCHMARK(BM_PreadListingBlocks)->ArgName("perBlock")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
