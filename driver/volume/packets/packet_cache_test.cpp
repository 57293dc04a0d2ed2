// The packet write cache over a mounted rewritable disc in the emulated
// drive: staging scattered and sequential blocks, the read-modify-write of a
// packet's recorded blocks, reads through the cache, the flush's commands in
// the drive's log and the disc read back afterwards.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "mmc/mmc_opcodes.h"
#include "nt/idle.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"
#include "udf_mount.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using Block = std::vector<UCHAR>;

struct DiscCase {
  const char* Name;
  DiscSpec Disc;
  ULONG PacketSize;
};

void PrintTo(const DiscCase& c, std::ostream* os) { *os << c.Name; }

// The blocks the test's space manager calls recorded.
std::set<ULONG> g_recorded;
// Called once a new packet's slots are taken and before they are filled.
std::function<void(ULONG packetBlock)> g_onFill;

ULONG FilterRecorded(PVCB, ULONG packetBlock, ULONG mask) {
  if (g_onFill) g_onFill(packetBlock);
  ULONG out = 0;
  for (ULONG i = 0; i < 32; ++i)
    if (((mask >> i) & 1) && g_recorded.count(packetBlock + i)) out |= 1u << i;
  return out;
}
ULONG Same(PVCB, ULONG b) { return b; }
ULONG NoLimit(PVCB, ULONG) { return 0; }
void NoPending(PVCB, ULONG, ULONG) {}

Block CachedPattern(UCHAR tag, ULONG block) {
  Block b(2048, UCHAR(tag ^ block));
  std::memcpy(b.data(), &block, 4);
  b[4] = tag;
  return b;
}

constexpr ULONG kBase = 15360;  // a multiple of every packet size, past the volume's files

class PacketCacheTest : public VolumeTest, public ::testing::WithParamInterface<DiscCase> {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    Build(udf::test::RewritableRequest(1, 20000, false));
    Insert(GetParam().Disc);
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    drive_ = vcb_->DriveContext;
    ASSERT_EQ(GetParam().PacketSize, UdfCachePacketSize(vcb_));
    // The mount made the cache; the test's own space manager decides which
    // blocks are recorded.
    ASSERT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);
    ASSERT_NE(nullptr, vcb_->PacketCache);
    // No timer flushes behind the test's back: it flushes itself (a full
    // cache still queues the flush worker).
    UdfSetVolumeTimerRoutines(nullptr, nullptr);
    UDF_PACKET_SPACE_ROUTINES space{Same, Same, NoLimit, FilterRecorded, NoPending};
    UdfSetPacketSpaceRoutines(vcb_->PacketCache, &space);
    context_ = Context(vcb_);
    // As a request's thread runs: inside a critical region.
    KeEnterCriticalRegion();
    g_recorded.clear();
    g_onFill = nullptr;
  }
  void TearDown() override {
    g_onFill = nullptr;
    if (context_) {
      KeLeaveCriticalRegion();
      FreeContext(context_);
    }
    VolumeTest::TearDown();
  }

  ULONG Device(ULONG block) { return UdfFixedPacketBlock(vcb_, block); }
  ULONG Packet() { return GetParam().PacketSize; }

  // Writes whole packets of `tag` patterns straight to the disc (the "old"
  // contents) and records what the disc now holds.
  void Prerecord(ULONG first, ULONG packets, UCHAR tag) {
    for (ULONG p = 0; p < packets; ++p) {
      ULONG start = first + p * Packet();
      Block data;
      for (ULONG i = 0; i < Packet(); ++i) {
        Block b = CachedPattern(tag, start + i);
        data.insert(data.end(), b.begin(), b.end());
        disc_[start + i] = b;
      }
      ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(context_, drive_, Device(start), data.data(), Packet()));
    }
    ASSERT_EQ(STATUS_SUCCESS, UdfSynchronizeCache(drive_));
  }

  // Stages `count` blocks of `tag` at `block`; the model of the disc after
  // the flush follows: the staged blocks, and in each packet touched for the
  // first time the recorded blocks kept and the others zeros.
  void Stage(ULONG block, ULONG count, UCHAR tag) {
    Block data;
    for (ULONG i = 0; i < count; ++i) {
      ULONG start = (block + i) / Packet() * Packet();
      if (touched_.insert(start).second)
        for (ULONG j = start; j < start + Packet(); ++j)
          if (!g_recorded.count(j)) disc_[j] = Block(2048, 0);
      Block b = CachedPattern(tag, block + i);
      data.insert(data.end(), b.begin(), b.end());
      disc_[block + i] = b;
    }
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, data.data(), ULONGLONG(block) << 11, count * 2048));
  }

  // Stages a new block at kBase and an entry in place in the next packet,
  // then runs `flush` on its own thread; its ordering's synchronisation is
  // refused once, and while the flusher pauses before it tries again
  // another writer enters the entry's neighbour in place. The entry's block;
  // `flush`'s status in *status.
  ULONG FlushWhileANeighbourIsEnteredInPlace(NTSTATUS (*flush)(PIRP_CONTEXT, PVCB), NTSTATUS* status) {
    const ULONG entry = kBase + Packet();
    Stage(kBase, 1, 'n');  // fresh: the ordering writes it first
    StageInPlace(entry, 'e');
    InjectSense(0x35, 0x02, 0x04, 0x07, 1);
    auto& clock = ostrel::Clock::Instance();
    clock.UseVirtual(false);
    std::atomic<bool> done{false};
    *status = STATUS_PENDING;
    std::thread flusher = OnItsOwnThread(vcb_, [&](PIRP_CONTEXT c) {
      *status = flush(c, vcb_);
      done = true;
    });
    const std::thread::id flusherId = flusher.get_id();
    EXPECT_TRUE(clock.AwaitSleeping(flusherId));
    StageInPlace(entry + 1, 'o');
    for (int i = 0; i < 2000 && !done; ++i)
      if (clock.AwaitSleeping(flusherId, 200)) clock.Advance(500);
    flusher.join();
    clock.UseVirtual(true);
    return entry;
  }
  void StageInPlace(ULONG block, UCHAR tag) {
    context_->Flags |= IRP_CONTEXT_FLAG_WRITE_IN_PLACE;
    Stage(block, 1, tag);
    context_->Flags &= ~ULONG(IRP_CONTEXT_FLAG_WRITE_IN_PLACE);
  }

  // READ(10) or WRITE(10) commands sent since the last call: {block, count}.
  std::vector<std::pair<ULONG, ULONG>> Transfers(UCHAR opcode) {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& cdb : CdRomTakeTrace(cdrom_))
      if (cdb[0] == opcode)
        out.push_back({ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5],
                       ULONG(cdb[7]) << 8 | cdb[8]});
    return out;
  }

  Block ReadThroughCache(ULONG block) {
    Block b(2048, 0xEE);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadBlocks(context_, drive_, block, b.data(), 1, TRUE));
    return b;
  }
  Block ReadDisc(ULONG block) {
    Block b(2048, 0xEE);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, Device(block), b.data(), 1));
    return b;
  }

  // Pauses of the writers and the flusher are on the clock's virtual time.
  ostrel::VirtualClockScope clock_;
  PVCB vcb_ = nullptr;
  PDRIVE_CONTEXT drive_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
  std::map<ULONG, Block> disc_;
  std::set<ULONG> touched_;
};

TEST_P(PacketCacheTest, StagedBlocksReachTheDiscInWholePacketsAfterReadingOnlyRecordedBlocks) {
  const ULONG ps = Packet();
  Prerecord(kBase, 12, 'O');
  // Every other block of the scattered packets holds data; the sequential
  // run's packets are recorded whole.
  for (ULONG b = kBase; b < kBase + 8 * ps; b += 2) g_recorded.insert(b + 1);
  for (ULONG b = kBase + 8 * ps; b < kBase + 12 * ps; ++b) g_recorded.insert(b);
  CdRomTakeTrace(cdrom_);

  // Scattered 4 KB writes, two into the same packet, and a sequential run
  // from the middle of one packet into the middle of another.
  for (ULONG k = 0; k < 6; ++k) Stage(kBase + k * ps + (k * 3) % (ps - 1), 2, UCHAR('a' + k));
  Stage(kBase + 2 * ps + ps - 2, 2, 'z');
  Stage(kBase + 8 * ps + 5, 2 * ps + 3, 'S');

  // The read-modify-write read recorded blocks only, and every recorded
  // block of a new packet that the first write into it left alone.
  std::set<ULONG> read;
  for (auto [block, count] : Transfers(0x28))
    for (ULONG i = 0; i < count; ++i) read.insert(block + i);
  std::set<ULONG> expectedReads;
  for (ULONG b : g_recorded)
    if (touched_.count(b / ps * ps) && disc_[b] == CachedPattern('O', b)) expectedReads.insert(Device(b));
  // Blocks recorded and overwritten by the first write of their packet are
  // not read; the 'z' write came after its packet was cached.
  for (ULONG b = kBase + 2 * ps + ps - 2; b < kBase + 3 * ps; ++b)
    if (g_recorded.count(b)) expectedReads.insert(Device(b));
  EXPECT_EQ(expectedReads, read);
  EXPECT_TRUE(drive_->MediumLocked) << "the medium is locked while the cache holds staged data";

  // Reads see the staged data, the kept recorded blocks and the zeros the
  // packets will be written with.
  for (const auto& [block, content] : disc_)
    if (touched_.count(block / ps * ps)) {
      EXPECT_EQ(content, ReadThroughCache(block)) << "block " << block;
    }

  CdRomTakeTrace(cdrom_);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  // Whole packets only (neighbours joined into one command), none twice.
  std::set<ULONG> written;
  for (auto [block, count] : Transfers(0x2A)) {
    EXPECT_EQ(0u, count % ps) << "whole packets only";
    for (ULONG p = 0; p < count / ps; ++p)
      EXPECT_TRUE(written.insert(block + p * ps).second) << "packet at " << block + p * ps << " written twice";
  }
  std::set<ULONG> expectedWrites;
  for (ULONG p : touched_) expectedWrites.insert(Device(p));
  EXPECT_EQ(expectedWrites, written);
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  EXPECT_FALSE(drive_->MediumLocked) << "unlocked after the last flush";

  for (const auto& [block, content] : disc_) {
    EXPECT_EQ(content, ReadDisc(block)) << "block " << block << " on the disc";
    EXPECT_EQ(content, ReadThroughCache(block)) << "block " << block << " through the clean packets";
  }
}

TEST_P(PacketCacheTest, APacketIsFoundByReadersOnlyOnceItsRecordedBlocksAreIn) {
  const ULONG ps = Packet();
  Prerecord(kBase, 1, 'O');
  g_recorded.insert(kBase + 1);
  // While the new packet is being filled, a reader of its recorded block
  // gets the disc's data, never the empty slot.
  int calls = 0;
  g_onFill = [&](ULONG packetBlock) {
    ++calls;
    ULONG mask = 0;
    Block b(2048, 0xEE);
    EXPECT_EQ(0u, UdfMergeCachedBlocks(context_, vcb_, ULONGLONG(packetBlock + 1) << 11, b.data(), 2048, &mask));
    EXPECT_EQ(0u, mask);
    EXPECT_EQ(CachedPattern('O', kBase + 1), ReadThroughCache(kBase + 1));
  };
  Stage(kBase + ps - 1, 1, 'n');
  EXPECT_EQ(1, calls);
  g_onFill = nullptr;
  EXPECT_EQ(CachedPattern('O', kBase + 1), ReadThroughCache(kBase + 1));
  EXPECT_EQ(CachedPattern('n', kBase + ps - 1), ReadThroughCache(kBase + ps - 1));
}

// The flusher joins the next run while the drive writes the one before,
// and a run it took stays in the cache until the drive has it. While the
// first run's WRITE waits for the drive (another command holds it), the
// next run is taken all the same; the cache gives none of their packets
// back, readers get the staged data, not the disc's old data, and a writer
// staging into one of them makes it dirty again, so its blocks go out too;
// once written the packets are clean.
TEST_P(PacketCacheTest, TheNextRunIsJoinedWhileTheDriveWritesOneAndBothStayReadableAndNoWriterIsLost) {
  const ULONG ps = Packet();
  const ULONG perRun = UdfJoinLimit(vcb_) / ps;
  const ULONG last = kBase + (perRun - 1) * ps;  // the run's last packet
  Prerecord(kBase, perRun + 1, 'O');
  // The first run's packets and the next run's.
  Stage(kBase, (perRun + 1) * ps, 'N');

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread drive([&] {
    UdfAcquireDriveMutex(drive_);
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    UdfReleaseDriveMutex(drive_);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  NTSTATUS flushed = STATUS_PENDING;
  std::thread flusher([&] {
    KeEnterCriticalRegion();
    PIRP_CONTEXT context = Context(vcb_);
    flushed = UdfFlushNow(context, vcb_);
    FreeContext(context);
    KeLeaveCriticalRegion();
  });
  UCHAR* slot = nullptr;
  EXPECT_TRUE(ostrel::testing::WaitFor(
      [&] { return UdfGetCachedPacket(context_, vcb_->PacketCache, last + ps, ps, &slot) == 0; }))
      << "the flusher took the next run while the drive holds the first";

  UdfReclaimCleanPackets(context_, vcb_->PacketCache, UDF_PACKET_CACHE_BLOCKS);
  for (ULONG b = kBase; b < kBase + (perRun + 1) * ps; ++b) {
    ULONG mask = 0;
    Block got(2048, 0xEE);
    EXPECT_EQ(2048u, UdfMergeCachedBlocks(context_, vcb_, ULONGLONG(b) << 11, got.data(), 2048, &mask))
        << "block " << b << " is read from the cache";
    EXPECT_EQ(CachedPattern('N', b), got) << "block " << b;
  }
  Stage(last + 1, 1, 'W');

  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  drive.join();
  flusher.join();
  EXPECT_EQ(STATUS_SUCCESS, flushed);
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  for (const auto& [block, content] : disc_) EXPECT_EQ(content, ReadDisc(block)) << "block " << block;
  EXPECT_EQ((perRun + 1) * ps, UdfReclaimCleanPackets(context_, vcb_->PacketCache, UDF_PACKET_CACHE_BLOCKS))
      << "every packet written is clean once, none kept being written";
}

TEST_P(PacketCacheTest, ARequestLargerThanTheCacheIsStagedWithoutWaiting) {
  // 5000 blocks: more than the cache holds. It goes in pieces; once the
  // cache is full the writer waits for the flush it queued, which runs on
  // a worker thread, and goes on as the flusher frees slots.
  const ULONG count = 5000;
  // Time moves only when the test moves it: the writer must never need it
  // to (a writer that pauses for time, or waits for slots that never come
  // free, stays asleep).
  auto& clock = ostrel::Clock::Instance();
  clock.UseVirtual(false);
  const uint64_t before = clock.NowMs();
  CdRomTakeTrace(cdrom_);
  std::atomic<bool> staged{false};
  std::thread writer([&] {
    KeEnterCriticalRegion();
    Stage(kBase - 8192, count, 'L');
    KeLeaveCriticalRegion();
    staged = true;
  });
  const std::thread::id writerId = writer.get_id();
  const bool finished = ostrel::testing::WaitFor([&] { return staged.load(); });
  EXPECT_TRUE(finished) << "the writer waited for time to pass, not for the flusher";
  EXPECT_EQ(before, clock.NowMs());
  // A stalled writer is released by moving the clock past its pauses.
  for (int i = 0; i < 2000 && !staged; ++i)
    if (clock.AwaitSleeping(writerId)) clock.Advance(500);
  writer.join();
  EXPECT_FALSE(Transfers(0x2A).empty()) << "the flush ran while the writer staged";
  // The flusher's pauses for more data pass by themselves again.
  clock.UseVirtual(true);
  ASSERT_TRUE(NtWaitForIdle());  // the flush the full cache queued
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  for (ULONG b : {kBase - 8192, kBase - 8192 + 4095, kBase - 8192 + 4096, kBase - 8192 + count - 1})
    EXPECT_EQ(disc_[b], ReadDisc(b)) << "block " << b;
}

TEST_P(PacketCacheTest, APartialBlockIsStagedZeroPaddedAndLocksTheMedium) {
  ASSERT_FALSE(drive_->MediumLocked);
  std::vector<UCHAR> bytes(100, 0x5A);
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, bytes.data(), 4096, 100));
  EXPECT_TRUE(drive_->MediumLocked);
  Block expected(2048, 0);
  std::fill(expected.begin(), expected.begin() + 100, 0x5A);
  EXPECT_EQ(expected, ReadThroughCache(2));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_EQ(expected, ReadDisc(2));
  EXPECT_FALSE(drive_->MediumLocked);
}

// Neighbouring dirty packets go out in one WRITE(10) of several packets, up
// to the join limit, in recording order; a run never reaches past the end of
// the space manager's range that holds its start (the next range is another
// track), nor past a padding point, where the drive cache is synchronised.
// A fixed-packet volume's neighbours lie apart on the device: one packet a
// command there.
ULONG g_rangeEnd = 0;    // the first block of the second range
ULONG g_paddingAt = 0;   // where the test's space manager puts a padding point
ULONG TwoRanges(PVCB, ULONG recorded) { return recorded < g_rangeEnd ? g_rangeEnd - recorded : 0; }
ULONG NextFreeForPadding(PIRP_CONTEXT, PVCB vcb, ULONG) { return g_paddingAt - vcb->PartitionTable->Entries[0].Start; }

TEST_P(PacketCacheTest, NeighbouringPacketsGoOutJoinedWithinARangeAndBeforeTheSynchronisation) {
  const ULONG ps = Packet();
  // Runs of up to 64 blocks; none on a volume whose packets lie apart.
  const ULONG perRun = vcb_->VcbState & VCB_STATE_FIXED_PACKET ? 1 : 64 / ps;
  ASSERT_EQ(perRun * ps, UdfJoinLimit(vcb_));
  g_rangeEnd = kBase + 5 * ps;
  g_paddingAt = kBase + 15 * ps + 1;  // inside packet 15: after it in recording order, before packet 16
  UDF_PACKET_SPACE_ROUTINES space{Same, Same, TwoRanges, FilterRecorded, NoPending};
  space.FindFree = NextFreeForPadding;
  UdfSetPacketSpaceRoutines(vcb_->PacketCache, &space);

  // Packets 0-9 side by side across the range end, 12 alone, 14-17 around
  // the padding point; staged out of order, one block of each.
  for (ULONG p : {9, 3, 0, 1, 2, 4, 5, 6, 7, 8, 12, 17, 14, 15, 16}) Stage(kBase + p * ps + p % ps, 1, UCHAR('j' + p));
  UdfQueueGapPadding(context_);
  CdRomTakeTrace(cdrom_);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));

  // {first packet, packets} a command, 0 for the synchronisation.
  using Run = std::pair<ULONG, ULONG>;
  const Run kSync{0, 0};
  // Neighbours in the same range and on the same side of the padding point,
  // in runs of up to perRun packets.
  const std::vector<std::vector<ULONG>> neighbours = {{0, 4}, {5, 9}, {12, 12}, {14, 15}, {}, {16, 17}, {}};
  std::vector<Run> expected;
  for (const auto& group : neighbours) {
    if (group.empty()) {
      expected.push_back(kSync);
      continue;
    }
    for (ULONG p = group[0]; p <= group[1]; p += perRun) expected.push_back({p, std::min(perRun, group[1] + 1 - p)});
  }
  std::vector<Run> sent;
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) {
    if (cdb[0] == mmc::kSynchronizeCache) sent.push_back(kSync);
    if (cdb[0] != mmc::kWrite10) continue;
    const ULONG block = ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
    const ULONG count = ULONG(cdb[7]) << 8 | cdb[8];
    ASSERT_EQ(0u, count % ps) << "whole packets only";
    sent.push_back({(block - Device(kBase)) / (Device(ps) - Device(0)), count / ps});
  }
  EXPECT_EQ(expected, sent);
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  for (const auto& [block, content] : disc_) EXPECT_EQ(content, ReadDisc(block)) << "block " << block;
}

// The flush starts from the write that leaves more than four fifths of the
// cache dirty (with packets of 32: the 103rd packet, 3296 blocks > 3276).
TEST_P(PacketCacheTest, TheWriteThatFillsFourFifthsStartsTheFlush) {
  const ULONG ps = Packet();
  const ULONG packets = UDF_FLUSH_THRESHOLD(UDF_PACKET_CACHE_BLOCKS) / ps + 1;
  for (ULONG p = 0; p + 1 < packets; ++p) Stage(kBase - 8192 + p * ps, 1, 'f');
  EXPECT_TRUE(Transfers(0x2A).empty());
  EXPECT_EQ(packets - 1, UdfDirtyPacketCount(vcb_));
  Stage(kBase - 8192 + (packets - 1) * ps, 1, 'f');
  ASSERT_TRUE(NtWaitForIdle());  // the flush the last write queued
  ULONG blocks = 0;
  for (auto [block, count] : Transfers(0x2A)) blocks += count;
  EXPECT_EQ(packets * ps, blocks) << "every packet written by the flush the last write queued";
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
}

// A write staged in the second after the one that armed the flush timer
// finds that timer taken off when a flush was queued or the write-back was
// stopped meanwhile: it arms the timer again, and the timer takes its packet
// to the disc (the next write, which arms it otherwise, may never come).
TEST_P(PacketCacheTest, AWriteAfterTheFlushTimerWasTakenOffArmsItAgainInTheSameSecond) {
  auto& clock = ostrel::Clock::Instance();
  UdfSetVolumeTimerRoutines(UdfFlushTimerRoutine, nullptr);
  struct Road {
    const char* Name;
    std::function<void()> TakeOff;
  };
  const Road roads[] = {
      {"a flush queued", [&] {
         UdfQueueFlush(context_, vcb_);
         ASSERT_TRUE(NtWaitForIdle());
       }},
      {"the write-back stopped", [&] { UdfStopWriteBack(vcb_); }},
  };
  ULONG block = kBase;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.Name);
    const uint64_t armed = clock.NowMs();
    Stage(block, 1, 'a');
    road.TakeOff();
    const ULONG later = block + Packet();
    Stage(later, 1, 'b');
    ASSERT_LE(clock.NowMs() - armed, 1000u) << "the second write comes within the second of the first";
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(3500));
    EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_)) << "the flush timer wrote what was staged";
    EXPECT_EQ(disc_[later], ReadDisc(later));
    block += 4 * Packet();
  }
}

// The cache's 8.5 MB buffer is taken by the first packet staged, never by a
// flush with nothing to write (every unmount flushes): such a flush succeeds
// even while no pool could be had for the buffer. A writer refused the
// buffer waits for the flusher as for a full cache and tries again.
TEST_P(PacketCacheTest, TheBufferIsTakenByTheFirstPacketStagedNeverByAnEmptyFlush) {
  const ULONG cacheTag = TAG("UdfQ");
  ASSERT_EQ(nullptr, vcb_->PacketCache->Buffer) << "the mount staged nothing";
  const SIZE_T blocks = ExPoolTagAllocations(cacheTag);
  struct Unarm {
    ~Unarm() { ExPoolClearFailures(); }
  } unarm;
  ExPoolFailNthAllocation(cacheTag, 1);
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_EQ(nullptr, vcb_->PacketCache->Buffer);
  EXPECT_EQ(blocks, ExPoolTagAllocations(cacheTag));

  // The armed failure meets the first packet staged.
  Stage(kBase, 1, 'b');
  EXPECT_NE(nullptr, vcb_->PacketCache->Buffer);
  EXPECT_EQ(blocks + 1, ExPoolTagAllocations(cacheTag));
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  // The pool's pattern fills the buffer: the packet's other blocks are
  // zeros all the same.
  for (ULONG b = kBase; b < kBase + Packet(); ++b) EXPECT_EQ(disc_[b], ReadDisc(b)) << "block " << b;
}

// A failed packet write: the volume becomes read-only, the packets after it
// are dropped (not sent), and the loss is reported once.
TEST_P(PacketCacheTest, AFailedPacketWriteMakesTheVolumeReadOnlyAndReportsTheLossOnce) {
  const ULONG ps = Packet();
  // Packets apart, so that each goes in a command of its own.
  for (ULONG p = 0; p < 4; ++p) Stage(kBase + 2 * p * ps, 1, 'w');
  CdRomTakeTrace(cdrom_);
  IoClearHardErrorLog();
  // Every write fails with a medium error that no retry mends.
  InjectSense(0x2A, 0x03, 0x0C, 0x00, 1000);
  EXPECT_NE(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  std::set<ULONG> tried;
  for (auto [block, count] : Transfers(0x2A)) tried.insert(block);
  EXPECT_EQ(std::set<ULONG>{Device(kBase)}, tried) << "the packets after the failed one are dropped";
  int losses = 0;
  for (const auto& e : IoHardErrorLog()) losses += e.Status == STATUS_LOST_WRITEBEHIND_DATA;
  EXPECT_EQ(1, losses);
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, UdfWriteBlocks(context_, CachedPattern('x', kBase).data(), ULONGLONG(kBase) << 11, 2048));
  // The volume remembers the loss to its end, and every later flush says so.
  const LostWriteRecord& lost = vcb_->LostWrites;
  EXPECT_EQ(ULONG(UDF_LOST_STAGED_BLOCKS), lost.Kinds);
  EXPECT_EQ(4 * ps, lost.Blocks) << "the failed packet and the three dropped after it";
  EXPECT_EQ(kBase, lost.FirstBlock);
  EXPECT_EQ(STATUS_LOST_WRITEBEHIND_DATA, vcb_->WriteRefusal);
}

// A packet that holds both new blocks and an entry rewritten in place goes
// to the drive alone, ahead of the other entries (the ordered flush): its
// failure is a loss as a joined run's is, remembered, and the volume
// answers every later flush so.
TEST_P(PacketCacheTest, AFailedPacketOfTheOrderedFlushIsRememberedAsLost) {
  if (!UdfFlushIsOrdered(vcb_)) GTEST_SKIP() << "the flush of this medium is not ordered";
  Stage(kBase, 1, 'n');
  context_->Flags |= IRP_CONTEXT_FLAG_WRITE_IN_PLACE;
  Stage(kBase + 1, 1, 'e');
  context_->Flags &= ~ULONG(IRP_CONTEXT_FLAG_WRITE_IN_PLACE);
  InjectSense(0x2A, 0x05, 0x21, 0x02, 1000);
  EXPECT_NE(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  EXPECT_EQ(STATUS_LOST_WRITEBEHIND_DATA, vcb_->WriteRefusal);
  EXPECT_EQ(ULONG(UDF_LOST_STAGED_BLOCKS), vcb_->LostWrites.Kinds);
  EXPECT_EQ(kBase, vcb_->LostWrites.FirstBlock);
  EXPECT_LE(2u, vcb_->LostWrites.Blocks);
}

// An fsync's write-back writes what was staged before it, even when another
// writer stages into the same packet while the flush orders it: a block
// entered in place then waits for the next flush's ordering, and with it the
// whole packet, so the write-back flushes again rather than return with an
// entry staged before it (a file's name in its folder's entry) still cached.
TEST_P(PacketCacheTest, AWriteBackWritesAnEntryWhosePacketAnotherWriterStagedIntoWhileItWasOrdered) {
  if (!UdfFlushIsOrdered(vcb_)) GTEST_SKIP() << "the flush of this medium is not ordered";
  NTSTATUS status;
  const ULONG entry = FlushWhileANeighbourIsEnteredInPlace(UdfWriteBackStaged, &status);
  EXPECT_EQ(STATUS_SUCCESS, status);
  EXPECT_EQ(CachedPattern('e', entry), ReadDisc(entry)) << "the entry staged before the write-back is still cached";
}

// Blocks an entry gave up go back to the space manager only once a flush
// has put that entry on the disc. A flush that leaves the entry's packet
// for the next one (another writer entered a block in place into it while
// it was ordered) keeps them for that flush: handed out before, a new entry
// could take a block the disc's entry still names, and a cut between the
// two left a synced file's name on another file's entry.
int g_freedWaiting = 0;  // flushes' takings not given back yet
int g_freedReleased = 0;
PVOID TakeFreed(PIRP_CONTEXT, PVCB) {
  return g_freedWaiting ? reinterpret_cast<PVOID>(uintptr_t(g_freedWaiting--)) : nullptr;
}
void FreedWritten(PIRP_CONTEXT, PVCB, PVOID runs, BOOLEAN written) {
  if (!runs) return;
  if (written) ++g_freedReleased;
  else ++g_freedWaiting;
}

TEST_P(PacketCacheTest, BlocksAnEntryGaveUpStayTakenUntilAFlushPutsTheEntryOnTheDisc) {
  if (!UdfFlushIsOrdered(vcb_)) GTEST_SKIP() << "the flush of this medium is not ordered";
  UDF_PACKET_SPACE_ROUTINES space{Same, Same, NoLimit, FilterRecorded, NoPending};
  space.TakeFreedRuns = TakeFreed;
  space.FreedRunsWritten = FreedWritten;
  UdfSetPacketSpaceRoutines(vcb_->PacketCache, &space);
  g_freedReleased = 0;
  g_freedWaiting = 1;  // what the entry about to be staged gave up
  NTSTATUS status;
  const ULONG entry = FlushWhileANeighbourIsEnteredInPlace(UdfFlushNow, &status);
  ASSERT_EQ(STATUS_SUCCESS, status);
  ASSERT_NE(CachedPattern('e', entry), ReadDisc(entry)) << "the flush left the entry's packet for the next one";
  EXPECT_EQ(0, g_freedReleased) << "given back while the disc's entry still names them";
  EXPECT_EQ(1, g_freedWaiting);

  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_EQ(CachedPattern('e', entry), ReadDisc(entry));
  EXPECT_EQ(1, g_freedReleased) << "the flush that wrote the entry gives them back";
  EXPECT_EQ(0, g_freedWaiting);
}

// Staged blocks above block 0x1000000 (a dual-layer BD's second layer) are
// sent to the drive like any others, never dropped by the flush. (The
// emulated disc ends below them: the drive's refusal is reported, and the
// volume becomes read-only, rather than the data vanishing unseen.)
class PacketCacheHighBlocks : public PacketCacheTest {};

TEST_P(PacketCacheHighBlocks, BlocksAboveTheSixteenMillionthGoToTheDrive) {
  const ULONG high = 0x1000000 + 64;
  Stage(high + 3, 2, 'H');
  CdRomTakeTrace(cdrom_);
  EXPECT_NE(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  auto writes = Transfers(0x2A);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ((std::pair<ULONG, ULONG>{high, Packet()}), writes.front());
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
}

INSTANTIATE_TEST_SUITE_P(DualLayer, PacketCacheHighBlocks,
                         ::testing::Values(DiscCase{"bd_re_dl", DiscSpec{0x43, "bd", "complete", 40000, 0},
                                                    16}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Discs, PacketCacheTest,
                         ::testing::Values(DiscCase{"dvd_plus_rw", DiscSpec{}, 16},
                                           DiscCase{"bd_re", DiscSpec{0x43, "bd", "complete", 40000, 0}, 16},
                                           DiscCase{"cd_rw_fixed_packets",
                                                    DiscSpec{0x0A, "cd-rw", "formatted", 26000, 0}, 32}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
