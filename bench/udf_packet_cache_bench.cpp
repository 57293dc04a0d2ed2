// The packet write cache of OstrelUDF against the emulated DVD+RW writer at
// 8x DVD speed (real time: the drive's speed model sleeps on the real
// clock). Two runs on a formatted DVD+RW mounted writable (packets of 16
// blocks): a 64 MiB sequential run staged in 64 KiB writes, and 1,000
// scattered 4 KiB writes. The flush runs as on any mounted volume: on the
// driver's flush worker, queued by the flush timer (3 s after the last
// write) or by a writer that finds the cache four-fifths full or too few
// slots free.
// Reported per run: blocks written to the drive per block staged, the
// packets written twice in one flush (one flush ends at each SYNCHRONIZE
// CACHE) against the packets touched, the packets written again by a later
// flush after the writer touched them again, and the drive's time for the
// blocks written as a share of the time the flusher ran (its throughput
// against the drive's speed) and of the whole run. The state root is
// private and removed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "driver_fixture.h"
#include "mmc/mmc_opcodes.h"
#include "nt/idle.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "driver_lifetime.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;

constexpr char kLetter = 'P';
constexpr uint32_t kVolumeBlocks = 200000;
constexpr ULONG kFirstBlock = 100000;  // past the volume's own blocks, a multiple of 16
constexpr ULONG kSequentialBlocks = 32768;  // 64 MiB
constexpr ULONG kScatteredWrites = 1000;
constexpr double kDriveBytesPerSecond = 11080.0 * 1024;  // 8x DVD

struct Volume {
  PDRIVER_OBJECT Driver = nullptr;
  PDEVICE_OBJECT CdRom = nullptr;
  PVCB Vcb = nullptr;
  std::string Root, Image, Error;

  ~Volume() {
    std::error_code ec;
    if (!Root.empty()) std::filesystem::remove_all(Root, ec);
  }

  bool Open() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-packet-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Fail("no state root");
    Root = pattern;
    setenv("OSTREL_ROOT", Root.c_str(), 1);
    std::string err;
    ostrel::mmc::RemoveDrive(kLetter, nullptr);
    if (!ostrel::mmc::CreateDrive(kLetter, "dvd-rw", -2, &err)) return Fail(err);
    if (!NT_SUCCESS(LoadUdfDriver(&Driver))) return Fail("the driver did not load");
    Image = Root + "/volume.img";
    udf::CImageFileSink sink(Image, udf::CImageFileSink::FileLength::WholeVolume);
    udf::UdfBuildRequest request = udf::test::RewritableRequest(1, kVolumeBlocks, false);
    if (udf::BuildUdfVolume(request, sink) != 0) return Fail("no volume");
    InsertImageDisc(kLetter, Image, kVolumeBlocks, DiscSpec{});
    {
      ostrel::mmc::CDriveSession s(kLetter);
      s.Drive().Speed = "8x-dvd";
      s.Drive().Log = false;
      s.MarkDriveDirty();
    }
    if (!NT_SUCCESS(CdRomCreateClassDevice(kLetter, 5, &CdRom))) return Fail("no CD-ROM device");
    if (!NT_SUCCESS(IoMountVolume(CdRom)) || !CdRom->Vpb || !(CdRom->Vpb->Flags & VPB_MOUNTED)) return Fail("no mount");
    Vcb = &reinterpret_cast<PVOLUME_DEVICE_OBJECT>(CdRom->Vpb->DeviceObject)->Vcb;
    // The mount made the packet cache and the space manager, and the
    // driver's entry installed the write-back timers.
    if ((Vcb->VcbState & VCB_STATE_READ_ONLY) || !Vcb->PacketCache) {
      Vcb = nullptr;
      return Fail("the volume was mounted read-only");
    }
    return true;
  }
  bool Fail(const std::string& why) {
    Error = why;
    return false;
  }
};

struct Figures {
  ULONG Staged = 0, Refused = 0, Written = 0, TwiceInOneFlush = 0, WrittenAgain = 0, PacketsTouched = 0;
  ULONG TouchedAgainAfterFlush = 0;
  double Seconds = 0, FlushSeconds = 0, DriveSeconds = 0;
};

bool FlushDone(PVCB vcb) {
  return UdfDirtyPacketCount(vcb) == 0 && !(vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) && !vcb->FlushQueued &&
         NtWaitForIdle();
}

// Stages the writes on this thread and waits until the flush worker has
// written them (the last flush comes from the flush timer); then reads the
// WRITE(10)s and synchronisations from the class device's trace.
Figures Run(Volume& v, const std::vector<std::pair<ULONG, ULONG>>& writes) {
  PVCB vcb = v.Vcb;
  const ULONG packet = UdfCachePacketSize(vcb);
  CdRomTakeTrace(v.CdRom);
  std::atomic<bool> sampling{true};
  // The time a flush runs is sampled from the volume's state.
  std::chrono::steady_clock::duration flushing{};
  std::thread sampler([&] {
    auto last = std::chrono::steady_clock::now();
    while (sampling) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      auto now = std::chrono::steady_clock::now();
      if (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) flushing += now - last;
      last = now;
    }
  });
  auto begin = std::chrono::steady_clock::now();
  PIRP_CONTEXT context = UdfHostNewContext(vcb);
  KeEnterCriticalRegion();
  std::vector<UCHAR> data(64 * 2048, 0x3C);
  Figures f;
  // A packet touched again after a flush took it must be written again:
  // the packets the writes touched, and those found no longer dirty when
  // touched again (looked at just before the write, so a flush that takes
  // the packet in between is missed: a floor).
  std::set<ULONG> staged;
  for (auto [block, count] : writes) {
    for (ULONG p = block / packet; p <= (block + count - 1) / packet; ++p) {
      UCHAR* slot = nullptr;
      if (!staged.insert(p).second && !UdfGetCachedPacket(context, vcb->PacketCache, p * packet, packet, &slot))
        ++f.TouchedAgainAfterFlush;
    }
    if (NT_SUCCESS(UdfWriteBlocks(context, data.data(), ULONGLONG(block) << 11, count * 2048))) f.Staged += count;
    else ++f.Refused;
  }
  KeLeaveCriticalRegion();
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, context);
  while (!FlushDone(vcb)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  sampling = false;
  sampler.join();
  f.FlushSeconds = std::chrono::duration<double>(flushing).count();

  std::set<ULONG> inFlush, touched;
  for (const auto& cdb : CdRomTakeTrace(v.CdRom)) {
    if (cdb[0] == mmc::kSynchronizeCache) inFlush.clear();
    if (cdb[0] != mmc::kWrite10) continue;
    ULONG block = ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
    ULONG count = ULONG(cdb[7]) << 8 | cdb[8];
    f.Written += count;
    for (ULONG p = block / packet; p <= (block + count - 1) / packet; ++p) {
      if (!inFlush.insert(p).second) ++f.TwiceInOneFlush;
      else if (!touched.insert(p).second) ++f.WrittenAgain;
    }
  }
  f.PacketsTouched = static_cast<ULONG>(touched.size());
  f.DriveSeconds = f.Written * 2048.0 / kDriveBytesPerSecond;
  return f;
}

void Report(benchmark::State& state, const Figures& f, ULONG packet) {
  state.counters["staged_blocks"] = f.Staged;
  state.counters["writes_refused"] = f.Refused;
  state.counters["written_blocks"] = f.Written;
  state.counters["written_per_staged"] = double(f.Written) / f.Staged;
  state.counters["packets_touched_x_size"] = double(f.PacketsTouched) * packet;
  state.counters["packets_twice_in_one_flush"] = f.TwiceInOneFlush;
  state.counters["packets_written_again_later"] = f.WrittenAgain;
  state.counters["packets_touched_again_after_a_flush"] = f.TouchedAgainAfterFlush;
  // The flusher's throughput while it runs, and the whole run's.
  state.counters["flusher_share_of_drive_speed"] = f.DriveSeconds / f.FlushSeconds;
  state.counters["run_share_of_drive_speed"] = f.DriveSeconds / f.Seconds;
}

Volume& TheVolume() {
  static Volume v;
  static bool opened = v.Open();
  (void)opened;
  return v;
}

void BM_Sequential64MiB(benchmark::State& state) {
  Volume& v = TheVolume();
  if (!v.Vcb) return state.SkipWithError(v.Error.c_str());
  Figures f;
  for (auto _ : state) {
    std::vector<std::pair<ULONG, ULONG>> writes;
    for (ULONG b = 0; b < kSequentialBlocks; b += 32) writes.push_back({kFirstBlock + b, 32});
    f = Run(v, writes);
    state.SetIterationTime(f.Seconds);
  }
  Report(state, f, UdfCachePacketSize(v.Vcb));
}

void BM_Scattered4KiB(benchmark::State& state) {
  Volume& v = TheVolume();
  if (!v.Vcb) return state.SkipWithError(v.Error.c_str());
  Figures f;
  for (auto _ : state) {
    std::mt19937 random(7);
    std::uniform_int_distribution<ULONG> at(0, (kVolumeBlocks - kFirstBlock) / 2 - 1);
    std::vector<std::pair<ULONG, ULONG>> writes;
    for (ULONG i = 0; i < kScatteredWrites; ++i) writes.push_back({kFirstBlock + at(random) * 2, 2});
    f = Run(v, writes);
    state.SetIterationTime(f.Seconds);
  }
  Report(state, f, UdfCachePacketSize(v.Vcb));
}

BENCHMARK(BM_Sequential64MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Scattered4KiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
