// The flush over write-once media in the emulated drive (a DVD-R and a
// CD-R, each with an open session after the volume: blocks are recorded in
// order at the next writable address, and each synchronisation of the drive
// cache uses up link blocks): joined runs, the gap reserved where the drive
// uses it, reads the drive refuses while it holds unsynchronised writes; and
// the flusher's priority.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "mmc/mmc_opcodes.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/testing/wait_for.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using Block = std::vector<UCHAR>;

// The test's space manager: free space starts at `g_nextFree` (a block of
// the first partition) and each allocation takes from there.
ULONG g_nextFree = 0;
std::vector<std::pair<ULONG, ULONG>> g_allocated;  // {partition block, count}
int g_refreshes = 0;
// Device blocks a writer has allocated and the drive has not written yet,
// and how often the flusher looked for them below a padding point.
std::set<ULONG> g_pending;
std::atomic<int> g_pointLooks{0};
// Run once by the next refresh (after a synchronisation), on the flusher's
// thread: what a writer does while the flusher closes the recording.
std::function<void(PIRP_CONTEXT)> g_duringRefresh;

ULONG SameBlock(PVCB, ULONG b) { return b; }
ULONG NoBlockLimit(PVCB, ULONG) { return 0; }
ULONG NoneRecorded(PVCB, ULONG, ULONG) { return 0; }
void Written(PVCB, ULONG block, ULONG count) { g_pending.erase(g_pending.lower_bound(block), g_pending.lower_bound(block + count)); }
BOOLEAN AllocatedUnwritten(PVCB, ULONG from, ULONG below) {
  if (below != MAXULONG) ++g_pointLooks;
  auto it = g_pending.lower_bound(from);
  return it != g_pending.end() && *it < below;
}
// A full disc has no free block, not even for a padding point's gap.
bool g_full = false;
ULONG FindFree(PIRP_CONTEXT, PVCB, ULONG) { return g_full ? MAXULONG : g_nextFree; }
void MarkAllocated(PIRP_CONTEXT, PVCB, ULONG block, ULONG count) {
  g_allocated.push_back({block, count});
  g_nextFree = block + count;
}
void Refresh(PIRP_CONTEXT context, PVCB) {
  ++g_refreshes;
  if (auto during = std::exchange(g_duringRefresh, nullptr)) during(context);
}

Block FlushedPattern(ULONG block) {
  Block b(2048, UCHAR(block * 7));
  std::memcpy(b.data(), &block, 4);
  return b;
}

struct OnceCase {
  const char* Name;
  uint16_t Profile;
  ULONG JoinLimit;
  const char* Model = nullptr;  // the profile's usual drive when none
};
void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.Name; }

class WriteOnceFlush : public VolumeTest, public ::testing::WithParamInterface<OnceCase> {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    Build(udf::test::WriteOnceRequest(1, 5000));
    const char* model = GetParam().Model ? GetParam().Model : GetParam().Profile == 0x09 ? "cd-rw" : "dvd-rw";
    Insert(DiscSpec{GetParam().Profile, model, "appendable", 20000, imageBlocks_});
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    drive_ = vcb_->DriveContext;
    ASSERT_NE(nullptr, vcb_->GapRoutine);
    ASSERT_EQ(1u, UdfCachePacketSize(vcb_));
    // The test's own routines stand in for the space manager (over the
    // mount's cache when it made one), and no timer flushes behind the
    // test's back.
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
    if (!vcb_->PacketCache) {
      ASSERT_EQ(STATUS_SUCCESS, UdfCreatePacketCache(vcb_, &vcb_->PacketCache));
    }
    vcb_->VcbState |= VCB_STATE_PACKET_CACHE_MADE;
    UdfSetVolumeTimerRoutines(nullptr, nullptr);
    UDF_PACKET_SPACE_ROUTINES space{SameBlock, SameBlock, NoBlockLimit, NoneRecorded, Written};
    space.FindFree = FindFree;
    space.MarkAllocated = MarkAllocated;
    space.Refresh = Refresh;
    space.AllocatedUnwritten = AllocatedUnwritten;
    UdfSetPacketSpaceRoutines(vcb_->PacketCache, &space);
    start_ = vcb_->PartitionTable->Entries[0].Start;
    nwa_ = UdfGetNextWritableAddress(vcb_);
    ASSERT_NE(MAXULONG, nwa_);
    g_nextFree = nwa_ - start_;
    g_allocated.clear();
    g_refreshes = 0;
    g_duringRefresh = nullptr;
    g_pending.clear();
    g_pointLooks = 0;
    g_full = false;
    context_ = Context(vcb_);
    KeEnterCriticalRegion();
  }
  void TearDown() override {
    if (context_) {
      KeLeaveCriticalRegion();
      FreeContext(context_);
    }
    VolumeTest::TearDown();
  }

  // Stages `count` blocks from `block`, one write each, as allocated.
  void Stage(ULONG block, ULONG count) {
    for (ULONG b = block; b < block + count; ++b) {
      Block data = FlushedPattern(b);
      ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, data.data(), ULONGLONG(b) << 11, 2048));
    }
    g_nextFree = std::max(g_nextFree, block + count - start_);
  }
  // The writer's block reached the disc, and the drive's link blocks came
  // after it, where the space reserved them.
  void ExpectWritersBlockBeforeTheLinkBlocks(ULONG block) {
    Block back(2048);
    ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, block, back.data(), 1));
    EXPECT_EQ(FlushedPattern(block), back);
    ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(drive_));
    EXPECT_EQ(UdfGetNextWritableAddress(vcb_), start_ + g_nextFree);
  }
  // The reader got the written data; after a last flush the volume is
  // writable and the writer's block is on the disc before the link blocks.
  void ExpectReadServedAndTheWritersBlockRecorded(NTSTATUS readStatus, const Block& got, ULONG mine) {
    EXPECT_EQ(STATUS_SUCCESS, readStatus);
    EXPECT_EQ(FlushedPattern(nwa_), got);
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";
    ExpectWritersBlockBeforeTheLinkBlocks(mine);
  }
  // A flush someone waits for (no pause for more data), on a thread of its
  // own, with time standing still until the test moves it.
  struct HurriedFlush {
    std::atomic<bool> Done{false};
    NTSTATUS Status = STATUS_PENDING;
    PIRP_CONTEXT FlusherContext = nullptr;
    std::thread Thread;
  };
  void StartHurriedFlush(HurriedFlush* f) {
    ostrel::Clock::Instance().UseVirtual(false);
    UdfHurryFlush(vcb_);
    f->FlusherContext = Context(vcb_);
    f->Thread = std::thread([this, f] {
      KeEnterCriticalRegion();
      f->Status = UdfFlushNow(f->FlusherContext, vcb_);
      KeLeaveCriticalRegion();
      f->Done = true;
    });
  }
  // Time moves by itself again; the flush's status once it has ended.
  NTSTATUS EndHurriedFlush(HurriedFlush* f) {
    ostrel::Clock::Instance().UseVirtual(true);
    f->Thread.join();
    FreeContext(f->FlusherContext);
    return f->Status;
  }
  std::vector<std::vector<UCHAR>> Trace() { return CdRomTakeTrace(cdrom_); }
  // The flush pauses, waiting for a writer's block allocated and not staged.
  void AwaitThePause(HurriedFlush& flush) {
    auto& clock = ostrel::Clock::Instance();
    EXPECT_TRUE(ostrel::testing::WaitFor([&] { return flush.Done || clock.AwaitSleeping(flush.Thread.get_id(), 1); }));
    EXPECT_FALSE(flush.Done) << "the flush went on without the writer's block";
  }
  // The writer stages its block `mine`, and the flush writes it joined to
  // the packet staged after it, where the recording goes on.
  void StageItAndExpectItJoinedToThePacketAfterIt(HurriedFlush* flush, ULONG mine) {
    Stage(mine, 1);
    EXPECT_EQ(STATUS_SUCCESS, EndHurriedFlush(flush));
    std::vector<std::pair<ULONG, ULONG>> writes;
    for (const auto& cdb : Trace())
      if (cdb[0] == mmc::kWrite10) writes.push_back({Lba(cdb), Length(cdb)});
    EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{mine, 2}}), writes);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";
    Block back(2048);
    ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, mine + 1, back.data(), 1));
    EXPECT_EQ(FlushedPattern(mine + 1), back);
    ExpectWritersBlockBeforeTheLinkBlocks(mine);
  }
  void ReadDuringTheFlush(bool full);
  static ULONG Lba(const std::vector<UCHAR>& cdb) {
    return ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
  }
  static ULONG Length(const std::vector<UCHAR>& cdb) { return ULONG(cdb[7]) << 8 | cdb[8]; }

  ostrel::VirtualClockScope clock_;
  PVCB vcb_ = nullptr;
  PDRIVE_CONTEXT drive_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
  ULONG start_ = 0;
  ULONG nwa_ = 0;
};

TEST_P(WriteOnceFlush, ConsecutiveBlocksGoOutJoinedAndTheGapIsReservedWhereTheDriveUsesIt) {
  const ULONG count = 3 * GetParam().JoinLimit + 5;
  Stage(nwa_, count);
  const ULONG gap = vcb_->GapRoutine(vcb_, nwa_ + count);
  Trace();
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));

  // WRITE(10)s of the join limit, in order, then one synchronisation.
  std::vector<std::pair<ULONG, ULONG>> writes;
  int syncs = 0;
  for (const auto& cdb : Trace()) {
    if (cdb[0] == mmc::kWrite10) {
      EXPECT_EQ(0, syncs) << "a write after the synchronisation";
      writes.push_back({Lba(cdb), Length(cdb)});
    }
    if (cdb[0] == mmc::kSynchronizeCache) ++syncs;
  }
  std::vector<std::pair<ULONG, ULONG>> expected;
  for (ULONG done = 0; done < count; done += GetParam().JoinLimit)
    expected.push_back({nwa_ + done, std::min(GetParam().JoinLimit, count - done)});
  EXPECT_EQ(expected, writes);
  EXPECT_EQ(1, syncs);
  // The gap was allocated at the next free block, and the drive's next
  // writable address lies right after it.
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{nwa_ + count - start_, gap}}), g_allocated);
  EXPECT_EQ(1, g_refreshes);
  ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(drive_));
  EXPECT_EQ(nwa_ + count + gap, UdfGetNextWritableAddress(vcb_));
  EXPECT_FALSE(drive_->MediumLocked);
  Block back(2048);
  for (ULONG b : {nwa_, nwa_ + count - 1}) {
    ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, b, back.data(), 1));
    EXPECT_EQ(FlushedPattern(b), back) << "block " << b;
  }
}

TEST_P(WriteOnceFlush, AHoleInTheRecordingIsWaitedForThenFilledWithZeros) {
  // A first flush leaves its run in the assembly buffer.
  Stage(nwa_, GetParam().JoinLimit);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(drive_));
  const ULONG nwa = UdfGetNextWritableAddress(vcb_);
  g_nextFree = nwa - start_;
  Stage(nwa, 1);
  Stage(nwa + 4, 1);
  Trace();
  const uint64_t before = ostrel::Clock::Instance().NowMs();
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  // Three pauses for the hole (besides those for more data) ...
  EXPECT_GE(ostrel::Clock::Instance().NowMs() - before, 3u * 500);
  std::vector<std::pair<ULONG, ULONG>> writes;
  for (const auto& cdb : Trace())
    if (cdb[0] == mmc::kWrite10) writes.push_back({Lba(cdb), Length(cdb)});
  // ... then the hole joined to the packets around it, as zeros (never what
  // the assembly buffer held).
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{nwa, 5}}), writes);
  Block back(2048);
  for (ULONG b = nwa + 1; b < nwa + 4; ++b) {
    ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, b, back.data(), 1));
    EXPECT_EQ(Block(2048, 0), back) << "block " << b;
  }
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, nwa + 4, back.data(), 1));
  EXPECT_EQ(FlushedPattern(nwa + 4), back);
}

// A writer stages a block while the flusher closes the recording: the block
// lies after the gap the close reserved, where the drive's next writable
// address now is. The flush writes it there, and nothing in the gap (the
// drive used those blocks up; a write there is refused, and the volume
// would turn read-only with every change since lost).
TEST_P(WriteOnceFlush, ABlockStagedWhileTheRecordingClosesGoesOutAfterTheGap) {
  Stage(nwa_, 3);
  const ULONG gap = vcb_->GapRoutine(vcb_, nwa_ + 3);
  const ULONG after = nwa_ + 3 + gap;
  g_duringRefresh = [&](PIRP_CONTEXT flusher) {
    ASSERT_EQ(after - start_, g_nextFree) << "the gap is reserved before the synchronisation";
    Block data = FlushedPattern(after);
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(flusher, data.data(), ULONGLONG(after) << 11, 2048));
    g_nextFree = after + 1 - start_;
  };
  Trace();
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_EQ(nullptr, g_duringRefresh) << "the recording was closed";
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";
  std::vector<std::pair<ULONG, ULONG>> writes;
  for (const auto& cdb : Trace())
    if (cdb[0] == mmc::kWrite10) writes.push_back({Lba(cdb), Length(cdb)});
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{nwa_, 3}, {after, 1}}), writes);
  Block back(2048);
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, after, back.data(), 1));
  EXPECT_EQ(FlushedPattern(after), back);
}

// The drive holds a write it has not synchronised (as a flush whose last
// synchronisation failed leaves it) and a writer has allocated the block
// after it, not staged yet. A read the drive refuses makes a padding point
// after that block and, with no flusher running, flushes on the reader's
// thread: the point is the flush's first entry. The flusher does not
// synchronise there before the writer's block is written: the drive would
// put its link blocks where that block belongs and refuse it there.
TEST_P(WriteOnceFlush, APaddingPointFirstInTheFlushWaitsForABlockAllocatedBelowIt) {
  Block first = FlushedPattern(nwa_);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(context_, drive_, nwa_, first.data(), 1));
  ASSERT_TRUE(vcb_->DriveCacheDirty);
  const ULONG mine = nwa_ + 1;
  g_nextFree = mine + 1 - start_;
  g_pending.insert(mine);
  Trace();

  auto& clock = ostrel::Clock::Instance();
  clock.UseVirtual(false);  // time moves only when the test moves it
  PIRP_CONTEXT readerContext = Context(vcb_);
  std::atomic<bool> done{false};
  Block got(2048, 0xEE);
  NTSTATUS readStatus = STATUS_PENDING;
  std::thread reader([&] {
    KeEnterCriticalRegion();
    readStatus = UdfReadBlocks(readerContext, drive_, nwa_, got.data(), 1, TRUE);
    KeLeaveCriticalRegion();
    done = true;
  });
  const auto flusher = reader.get_id();  // the flush runs on the reader's thread
  EXPECT_TRUE(ostrel::testing::WaitFor([&] { return done || clock.AwaitSleeping(flusher, 1); }));
  EXPECT_FALSE(done) << "the flush synchronised at the point and ended";
  EXPECT_EQ(1u, g_allocated.size()) << "the padding point's gap is reserved";
  for (const auto& cdb : Trace()) EXPECT_NE(mmc::kSynchronizeCache, cdb[0]) << "synchronised below the writer's block";
  // The writer stages its block; time moves by itself again.
  Stage(mine, 1);
  clock.UseVirtual(true);
  reader.join();
  FreeContext(readerContext);
  ExpectReadServedAndTheWritersBlockRecorded(readStatus, got, mine);
}

// The flusher has written what was staged and keeps the recording open for
// a writer's allocated block; a read the drive refuses meanwhile makes a
// padding point after that block. The flusher waits at the point for the
// block longer than for a hole (three pauses, after which it wrote zeros
// over the block and synchronised, leaving the block below the drive's
// next writable address; a writer short of free slots takes that long).
TEST_P(WriteOnceFlush, APaddingPointAfterTheLastPacketWaitsForABlockAllocatedBelowIt) {
  Stage(nwa_, 3);
  const ULONG mine = nwa_ + 3;
  g_nextFree = mine + 1 - start_;
  g_pending.insert(mine);
  Trace();
  std::vector<std::pair<ULONG, ULONG>> writes;
  auto traced = [&](bool waiting) {
    for (const auto& cdb : Trace()) {
      if (cdb[0] == mmc::kWrite10) writes.push_back({Lba(cdb), Length(cdb)});
      if (waiting) {
        EXPECT_NE(mmc::kSynchronizeCache, cdb[0]) << "synchronised below the writer's block";
      }
    }
  };

  auto& clock = ostrel::Clock::Instance();
  HurriedFlush flush;
  StartHurriedFlush(&flush);
  const auto id = flush.Thread.get_id();
  auto asleep = [&] {
    return ostrel::testing::WaitFor([&] { return flush.Done || clock.AwaitSleeping(id, 1); }) && !flush.Done;
  };
  // Its first pause keeps the recording open, the staged blocks written.
  // (Nothing here stops the test before the flusher is joined.)
  const bool held = asleep();
  EXPECT_TRUE(held) << "the flush ended";
  traced(true);
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{nwa_, 3}}), writes);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  ULONG packet = MAXULONG;
  Block got(2048, 0xEE);
  EXPECT_TRUE(UdfReadThroughCache(context_, got.data(), nwa_, 1, &event, &packet, &status));
  EXPECT_EQ(mine + 1, packet) << "the read waits on a padding point after the writer's block";
  // Half a second at a time, each once the flusher sleeps and after it has
  // woken (it then looks for the writer's block again, or would leave its
  // pause without looking), until it has looked four times: a hole is
  // filled after three pauses.
  bool waiting = held;
  for (int i = 0; i < 8 && waiting && g_pointLooks < 4; ++i) {
    const int looks = g_pointLooks;
    clock.Advance(500);
    ostrel::testing::WaitFor([&] { return flush.Done || g_pointLooks > looks || !clock.AwaitSleeping(id, 0); });
    waiting = asleep();
  }
  EXPECT_GE(g_pointLooks, 4) << "the flusher went on below the writer's block";
  traced(true);
  Stage(mine, 1);
  EXPECT_EQ(STATUS_SUCCESS, EndHurriedFlush(&flush));
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  traced(false);
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{nwa_, 3}, {mine, 1}}), writes);
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";
  EXPECT_TRUE(KeReadStateEvent(&event));
  EXPECT_EQ(STATUS_SUCCESS, status.Status);
  EXPECT_EQ(FlushedPattern(nwa_), got);
  ExpectWritersBlockBeforeTheLinkBlocks(mine);
}

// A reader the drive refuses while the flusher pauses makes a padding point
// after a writer's allocated block, with a staged packet before it, and
// waits for the flusher. The writer stages its block meanwhile: the reader
// does not keep it from the staging (the flusher waits at the point for that
// block, and would otherwise write zeros there and have the drive refuse the
// writer's block after them).
TEST_P(WriteOnceFlush, AWriterStagesItsBlockBelowThePointAReaderWaitsOn) {
  Block first = FlushedPattern(nwa_);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(context_, drive_, nwa_, first.data(), 1));
  ASSERT_TRUE(vcb_->DriveCacheDirty);
  Stage(nwa_ + 1, 1);
  const ULONG mine = nwa_ + 2;
  g_nextFree = mine + 1 - start_;
  g_pending.insert(mine);
  Trace();

  auto& clock = ostrel::Clock::Instance();
  clock.UseVirtual(false);  // time moves only when the test moves it
  PIRP_CONTEXT flusherContext = Context(vcb_);
  PIRP_CONTEXT readerContext = Context(vcb_);
  PIRP_CONTEXT writerContext = Context(vcb_);
  std::atomic<bool> flushed{false}, read{false}, staged{false};
  NTSTATUS flushStatus = STATUS_PENDING, readStatus = STATUS_PENDING, stageStatus = STATUS_PENDING;
  Block got(2048, 0xEE);
  auto on = [](PIRP_CONTEXT c, auto&& work) {
    KeEnterCriticalRegion();
    work(c);
    KeLeaveCriticalRegion();
  };
  // The flusher pauses for more data before the staged packet.
  std::thread flusher([&] {
    on(flusherContext, [&](PIRP_CONTEXT c) { flushStatus = UdfFlushNow(c, vcb_); });
    flushed = true;
  });
  EXPECT_TRUE(ostrel::testing::WaitFor([&] { return flushed || clock.AwaitSleeping(flusher.get_id(), 1); }));
  std::thread reader([&] {
    on(readerContext, [&](PIRP_CONTEXT c) { readStatus = UdfReadBlocks(c, drive_, nwa_, got.data(), 1, TRUE); });
    read = true;
  });
  EXPECT_TRUE(ostrel::testing::WaitFor([&] { return read || clock.AwaitSleeping(reader.get_id(), 1); }));
  EXPECT_FALSE(read) << "read while the drive cache held unsynchronised writes";
  EXPECT_EQ(1u, g_allocated.size()) << "the padding point's gap is reserved";
  std::thread writer([&] {
    Block data = FlushedPattern(mine);
    on(writerContext, [&](PIRP_CONTEXT c) { stageStatus = UdfWriteBlocks(c, data.data(), ULONGLONG(mine) << 11, 2048); });
    staged = true;
  });
  // The writer stages while time stands still (the flusher and the reader
  // pause); kept from it, it would stage only after the flusher gave up.
  EXPECT_TRUE(ostrel::testing::WaitFor([&] { return staged.load(); })) << "the reader kept the writer from staging";
  clock.UseVirtual(true);
  flusher.join();
  reader.join();
  writer.join();
  for (PIRP_CONTEXT c : {flusherContext, readerContext, writerContext}) FreeContext(c);
  EXPECT_EQ(STATUS_SUCCESS, stageStatus);
  EXPECT_EQ(STATUS_SUCCESS, flushStatus);
  ExpectReadServedAndTheWritersBlockRecorded(readStatus, got, mine);
}

// A writer has allocated the drive's next writable block and not staged it
// yet; another has staged the block after it, and someone waits for the
// flush. The flusher does not write that packet before the writer's block
// (the drive would refuse it, not at its next writable address, and the
// volume turn read-only).
TEST_P(WriteOnceFlush, AStagedPacketWaitsForAWritersBlockAllocatedBelowIt) {
  const ULONG mine = nwa_;
  g_pending.insert(mine);
  Stage(nwa_ + 1, 1);
  Trace();
  HurriedFlush flush;
  StartHurriedFlush(&flush);
  AwaitThePause(flush);
  for (const auto& cdb : Trace()) EXPECT_NE(mmc::kWrite10, cdb[0]) << "a write before the writer's block";
  StageItAndExpectItJoinedToThePacketAfterIt(&flush, mine);
}

// A padding point with no gap (a BD-R synchronised at a cluster boundary
// uses no link blocks) lies at a writer's allocated block, before a staged
// packet; nothing is unsynchronised, so the flusher takes the point without
// synchronising and waits for the writer's block, which is staged while it
// pauses. The flusher writes it next, joined to the packet after it: it
// passed over it, wrote zeros in its place and then the block itself over
// them, which the drive refused (the volume read-only, the fsync EIO).
TEST_P(WriteOnceFlush, ABlockStagedAtAPointWithoutAGapGoesOutNext) {
  ASSERT_FALSE(vcb_->DriveCacheDirty);
  const ULONG mine = nwa_;
  Stage(mine + 1, 1);
  g_pending.insert(mine);
  const auto gapRoutine = vcb_->GapRoutine;
  vcb_->GapRoutine = [](PVCB, ULONG) -> ULONG { return 0; };
  g_nextFree = mine - start_;
  UdfQueueGapPadding(context_);
  vcb_->GapRoutine = gapRoutine;
  g_nextFree = mine + 2 - start_;
  ASSERT_TRUE(g_allocated.empty()) << "the point has a gap";
  Trace();

  HurriedFlush flush;
  StartHurriedFlush(&flush);
  AwaitThePause(flush);
  StageItAndExpectItJoinedToThePacketAfterIt(&flush, mine);
}

// A padding point after the last packet synchronises the drive cache, and
// the flush then ends with nothing more written: the drive uses its link
// blocks once, and the space reserves them once, where the drive used them.
TEST_P(WriteOnceFlush, APaddingPointAtTheEndReservesTheOnlyGap) {
  Stage(nwa_, 3);
  UdfQueueGapPadding(context_);
  ASSERT_EQ(1u, g_allocated.size()) << "the padding point's gap is reserved";
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_EQ(1u, g_allocated.size()) << "a gap reserved after the drive cache was synchronised";
  ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(drive_));
  EXPECT_EQ(UdfGetNextWritableAddress(vcb_), start_ + g_nextFree)
      << "the space's next free block is the drive's next writable address";
}

// A read of a block the drive holds unsynchronised, while the flusher waits
// for a hole: the read waits on a padding point, and the flusher, having
// written what comes before it and synchronised the drive cache, serves it.
// On a full disc the point has no block (no gap to reserve): the read waits
// on it all the same (it returned at once with success and nothing read,
// and the flusher served it later into the reader's gone stack frame).
void WriteOnceFlush::ReadDuringTheFlush(bool full) {
  g_full = full;
  {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().RefuseUnsyncedReads = true;
    s.MarkDriveDirty();
  }
  // A first run, a hole, and enough packets after it that the flusher does
  // not wait for more data: its first pause is at the hole, with the first
  // run written and the drive cache not synchronised.
  const ULONG run = GetParam().JoinLimit;
  Stage(nwa_, run + 1);
  Stage(nwa_ + run + 3, 20);
  Trace();
  auto& clock = ostrel::Clock::Instance();
  clock.UseVirtual(false);
  PIRP_CONTEXT flusherContext = Context(vcb_);
  PIRP_CONTEXT readerContext = Context(vcb_);
  std::atomic<bool> read{false};
  Block got(2048, 0xEE);
  NTSTATUS readStatus = STATUS_PENDING;
  std::thread flusher([&] {
    KeEnterCriticalRegion();
    EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(flusherContext, vcb_));
    KeLeaveCriticalRegion();
  });
  std::thread reader;
  // The flusher's worker writes the first run, and the flusher pauses at
  // the hole. The written blocks are no longer cached (the cache gives them
  // back once written): the read goes to the drive.
  ULONG freed = 0;
  EXPECT_TRUE(ostrel::testing::WaitFor([&] {
    freed += UdfReclaimCleanPackets(context_, vcb_->PacketCache, UDF_PACKET_CACHE_BLOCKS);
    return freed >= run;
  })) << "the first run is written";
  EXPECT_TRUE(clock.AwaitSleeping(flusher.get_id()));
  if (vcb_->DriveCacheDirty) {
    reader = std::thread([&] {
      KeEnterCriticalRegion();
      readStatus = UdfReadBlocks(readerContext, drive_, nwa_, got.data(), 1, TRUE);
      KeLeaveCriticalRegion();
      read = true;
    });
    EXPECT_TRUE(clock.AwaitSleeping(reader.get_id()));
    EXPECT_FALSE(read) << "read while the drive cache held unsynchronised writes";
    EXPECT_EQ(full ? 0u : 1u, g_allocated.size()) << "the padding point's gap is reserved where there is room";
  } else {
    ADD_FAILURE() << "the flusher paused with the drive cache synchronised";
  }
  // Time moves on by itself again: the flusher fills the hole, writes the
  // rest, synchronises the drive cache and serves the read.
  clock.UseVirtual(true);
  flusher.join();
  if (reader.joinable()) reader.join();
  FreeContext(flusherContext);
  FreeContext(readerContext);
  EXPECT_EQ(STATUS_SUCCESS, readStatus);
  EXPECT_EQ(FlushedPattern(nwa_), got);
  // The block was read only after the drive cache was synchronised.
  bool synced = false, readIt = false;
  for (const auto& cdb : Trace()) {
    if (cdb[0] == mmc::kSynchronizeCache) synced = true;
    if (cdb[0] == mmc::kRead10 && Lba(cdb) == nwa_) {
      EXPECT_TRUE(synced) << "read before the synchronisation";
      readIt = true;
    }
  }
  EXPECT_TRUE(readIt);
}

TEST_P(WriteOnceFlush, AReadDuringTheFlushWaitsForTheFlusherAndGetsTheWrittenData) { ReadDuringTheFlush(false); }
TEST_P(WriteOnceFlush, AReadDuringTheFlushOfAFullDiscWaitsForTheFlusherToo) { ReadDuringTheFlush(true); }

INSTANTIATE_TEST_SUITE_P(Discs, WriteOnceFlush,
                         ::testing::Values(OnceCase{"dvd_r", 0x11, 16}, OnceCase{"cd_r", 0x09, 32}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A BD-R drive pads the rest of the cluster when it synchronises inside
// one, and nothing at a cluster boundary, where a padding point then has no
// gap and no block of its own: a writer takes the point's block after the
// point was made, and its packet joins the point's entry. The drive is
// synchronised before that packet (after it, the drive padded the cluster
// and refused the packet after it: the volume read-only, an msync EIO).
class WriteOnceFlushBd : public WriteOnceFlush {};

TEST_P(WriteOnceFlushBd, APacketStagedAtAPointWithoutAGapGoesOutAfterTheSynchronisation) {
  // The recording up to a cluster boundary, its last block staged.
  const ULONG boundary = (nwa_ + 2 + 31) / 32 * 32;
  for (ULONG b = nwa_; b + 1 < boundary; ++b) {
    Block data = FlushedPattern(b);
    ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(context_, drive_, b, data.data(), 1));
  }
  ASSERT_TRUE(vcb_->DriveCacheDirty);
  Stage(boundary - 1, 1);
  UdfQueueGapPadding(context_);
  ASSERT_TRUE(g_allocated.empty()) << "a gap reserved at the cluster boundary";
  Stage(boundary, 2);
  Trace();
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";
  std::vector<std::pair<ULONG, ULONG>> writes;
  int syncsBeforeBoundary = 0;
  for (const auto& cdb : Trace()) {
    if (cdb[0] == mmc::kWrite10) writes.push_back({Lba(cdb), Length(cdb)});
    if (cdb[0] == mmc::kSynchronizeCache && writes.size() == 1) ++syncsBeforeBoundary;
  }
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{boundary - 1, 1}, {boundary, 2}}), writes);
  EXPECT_EQ(1, syncsBeforeBoundary) << "the drive was not synchronised at the point";
  Block back(2048);
  for (ULONG b : {boundary - 1, boundary, boundary + 1}) {
    ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, b, back.data(), 1));
    EXPECT_EQ(FlushedPattern(b), back) << "block " << b;
  }
  ExpectWritersBlockBeforeTheLinkBlocks(boundary + 1);
}

INSTANTIATE_TEST_SUITE_P(Discs, WriteOnceFlushBd, ::testing::Values(OnceCase{"bd_r", 0x41, 16, "bd"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The flusher's base priority moves a step for each quarter of the cache's
// capacity the dirty blocks cross; a writer waiting for slots lends it one
// above its own.
TEST(FlusherPriority, FollowsTheFillAndAWaitingWritersPriority) {
  PacketCache cache{};
  cache.Capacity = UDF_PACKET_CACHE_BLOCKS;
  std::atomic<bool> ready{false}, done{false};
  KPRIORITY seen = 0;
  std::thread flusher([&] {
    cache.FlusherThread = KeGetCurrentThread();
    KeSetPriorityThread(cache.FlusherThread, UDF_FLUSHER_PRIORITY);
    cache.FlusherPriority = UDF_FLUSHER_PRIORITY;
    ready = true;
    while (!done) std::this_thread::yield();
    seen = KeQueryPriorityThread(KeGetCurrentThread());
  });
  while (!ready) std::this_thread::yield();
  struct Step {
    ULONG Before, After;
    KPRIORITY Priority;
  };
  const ULONG q = UDF_PACKET_CACHE_BLOCKS / 4;
  const Step steps[] = {
      {0, q - 1, 8},             // below a quarter throughout
      {q - 1, q, 9},             // up to a quarter
      {q, 3 * q + 1, 11},        // past a half and three quarters
      {3 * q + 1, 3 * q, 10},    // back to three quarters
      {3 * q, 2 * q + 1, 10},    // still above a half
      {2 * q + 1, 0, 8},         // down past a half and a quarter
  };
  for (const Step& s : steps) {
    UdfSteerFlusherPriority(&cache, s.Before, s.After);
    EXPECT_EQ(s.Priority, KeQueryPriorityThread(cache.FlusherThread)) << s.Before << " -> " << s.After;
    EXPECT_EQ(s.Priority, cache.FlusherPriority);
  }
  // A writer at 12 waits: the flusher runs at 13; one below it lends nothing.
  std::thread([&] {
    KeSetPriorityThread(KeGetCurrentThread(), 12);
    UdfLendFlusherPriority(&cache);
  }).join();
  EXPECT_EQ(13, cache.FlusherPriority);
  std::thread([&] {
    KeSetPriorityThread(KeGetCurrentThread(), 10);
    UdfLendFlusherPriority(&cache);
  }).join();
  EXPECT_EQ(13, cache.FlusherPriority);
  done = true;
  flusher.join();
  EXPECT_EQ(13, seen);
}

}  // namespace
