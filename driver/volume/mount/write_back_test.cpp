// A writable mount and its write-back, on discs our formatter made: blocks
// allocated through the space manager and staged through the packet cache
// reach the disc when the clock runs on, in whole packets, with the space
// bitmap and the integrity descriptor after them, and the medium unlocked at
// the end; the disc then passes our checker and the outside readers. Volumes
// the driver must not write stay read-only and are not written.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include "nt/idle.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/write_journal.h"
#include "ostrel/testing/wait_for.h"
#include "udf/record_readers.h"
#include "udf_test_support.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;
using namespace ostrel::mmc;
using Block = std::vector<UCHAR>;

constexpr uint32_t kSbdHeader = sizeof(udf::SpaceBitmapDescriptor);
constexpr uint32_t kLvidHeader = sizeof(udf::LogicalVolumeIntegrityDescriptor);

struct WritableCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Capacity;
  const char* Version;  // Plimsett's /V:, or null for the builder's Mount Rainier volume
  ULONG Space = UdfSpaceBitmap;  // the space manager's strategy
};

void PrintTo(const WritableCase& c, std::ostream* os) { *os << c.Name; }

Block WrittenPattern(UCHAR tag, ULONG block) {
  Block b(2048, UCHAR(tag ^ block));
  std::memcpy(b.data(), &block, 4);
  b[4] = tag;
  return b;
}

class WriteBack : public VolumeTest, public ::testing::WithParamInterface<WritableCase> {
 protected:
  void TearDown() override {
    if (context_) {
      KeLeaveCriticalRegion();
      FreeContext(context_);
    }
    image_.clear();  // the drive's own disc when Plimsett made it
    if (!copy_.empty()) std::remove(copy_.c_str());
    VolumeTest::TearDown();
  }

  void Format() {
    const WritableCase& c = GetParam();
    if (!c.Version) {
      udf::UdfBuildRequest mrw = udf::test::RewritableRequest(0, 12000, false);
      mrw.MountRainier = true;
      Build(mrw);
      Insert(DiscSpec{c.Profile, c.Model, "mrw", c.Capacity, 0});
      return;
    }
    ASSERT_NO_FATAL_FAILURE(FormatWithPlimsett(c.Model, c.Profile, c.Capacity, c.Version, "WRITEBACK"));
  }

  void MountWritable() {
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    ASSERT_EQ(STATUS_SUCCESS, vcb_->WriteRefusal);
    ASSERT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a disc the drive can write mounts writable";
    ASSERT_TRUE(vcb_->VcbState & VCB_STATE_PACKET_CACHE_MADE);
    ASSERT_NE(nullptr, vcb_->SpaceManager);
    ASSERT_EQ(GetParam().Space, ULONG(vcb_->SpaceManager->Type));
    context_ = Context(vcb_);
    KeEnterCriticalRegion();  // as every request of the driver runs
    const PartitionEntry& p = vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference];
    start_ = p.Start;
    length_ = p.Length;
    bitmapBlock_ = p.Start + vcb_->SpaceSetExtent[1];
    bitmapBlocks_ = ((vcb_->SpaceSetExtent[0] & 0x3FFFFFFF) + 2047) / 2048;
  }

  void Unmount() {
    KeLeaveCriticalRegion();
    FreeContext(context_);
    context_ = nullptr;
    Dismount();
  }
  // Mounts again and reads every staged block back from the disc.
  void RemountAndReadBack() {
    Unmount();
    ASSERT_NO_FATAL_FAILURE(MountWritable());
    for (const auto& [block, content] : staged_) EXPECT_EQ(content, ReadVolume(block)) << "block " << block;
  }

  // Allocates `count` blocks through the space manager and stages them.
  void AllocateAndStage(ULONG count, UCHAR tag) {
    const ULONG run = UdfAllocateRun(context_, vcb_, 0, count, 0);
    ASSERT_NE(UDF_NO_BLOCK, run);
    Block data;
    for (ULONG i = 0; i < count; ++i) {
      Block b = WrittenPattern(tag, start_ + run + i);
      data.insert(data.end(), b.begin(), b.end());
      staged_[start_ + run + i] = b;
    }
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, data.data(), ULONGLONG(start_ + run) << 11, count * 2048));
    ++allocations_;
  }

  // Stages one whole packet of blocks the space manager allocated.
  void StageWholePacket(UCHAR tag) {
    const ULONG packet = UdfCachePacketSize(vcb_);
    const ULONG run = UdfAllocateRun(context_, vcb_, 0, 2 * packet, 0);
    ASSERT_NE(UDF_NO_BLOCK, run);
    const ULONG first = (start_ + run + packet - 1) / packet * packet;
    Block data;
    for (ULONG b = first; b < first + packet; ++b) {
      staged_[b] = WrittenPattern(tag, b);
      data.insert(data.end(), staged_[b].begin(), staged_[b].end());
    }
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, data.data(), ULONGLONG(first) << 11, packet * 2048));
    ++allocations_;
  }

  Block ReadVolume(ULONG block, ULONG count = 1) {
    Block b(size_t(count) * 2048, 0xEE);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, block, count, b.data()));
    return b;
  }

  // The volume as a reader sees it (the drive's translation undone), for
  // the outside readers.
  std::string CopyVolume() {
    copy_ = udf::test::TempImagePath(std::string("writeback-") + GetParam().Name);
    std::ofstream out(copy_, std::ios::binary);
    const ULONG blocks = ULONG(vcb_->VolumeStreamFcb->Header.AllocationSize.QuadPart >> 11);
    // One buffer for every piece (a replay copies the volume at each cut: a
    // fresh 512 KB buffer each time was most of the test's time in page
    // faults), filled anew so that a read that leaves it alone shows.
    Block data(256 * 2048);
    for (ULONG b = 0; b < blocks; b += 256) {
      const ULONG n = std::min<ULONG>(256, blocks - b);
      std::fill_n(data.begin(), size_t(n) * 2048, UCHAR(0xEE));
      EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, b, n, data.data()));
      out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(n) * 2048);
    }
    // Whatever the volume's end anchor needs past the partitions.
    Block tail = ReadVolume(blocks, 1);
    out.write(reinterpret_cast<const char*>(tail.data()), tail.size());
    return copy_;
  }

  PVCB vcb_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
  ULONG start_ = 0, length_ = 0, bitmapBlock_ = 0, bitmapBlocks_ = 0;
  std::map<ULONG, Block> staged_;
  ULONG allocations_ = 0;
  std::string copy_;
};

ULONG DeviceBlock(const std::vector<uint8_t>& cdb) {
  return ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
}
ULONG TransferBlocks(const std::vector<uint8_t>& cdb) { return ULONG(cdb[7]) << 8 | cdb[8]; }

TEST_P(WriteBack, StagedBlocksTheBitmapAndTheIntegrityDescriptorReachTheDiscWhenTheClockRuns) {
  ASSERT_NO_FATAL_FAILURE(Format());
  std::string err;
  ASSERT_TRUE(SetJournaling(letter_, true, &err)) << err;
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  const ULONG packet = UdfCachePacketSize(vcb_);
  Block original(size_t(bitmapBlocks_) * 2048);
  original = ReadVolume(bitmapBlock_, bitmapBlocks_);
  CdRomTakeTrace(cdrom_);

  // A run longer than a packet, small scattered ones, an ICB.
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(3 * packet + 5, 'a'));
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(2, 'b'));
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, 'c'));
  EXPECT_TRUE(vcb_->DriveContext->MediumLocked) << "locked while the cache holds staged data";
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));

  // Idle: nothing staged, the allocation state written, the medium free.
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_ALLOCATION_DIRTY);
  EXPECT_FALSE(m->StateDirty);
  EXPECT_FALSE(vcb_->DriveContext->MediumLocked);
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);

  // The drive's log: whole packets only; the read-modify-write read only
  // blocks that hold recorded data; the medium unlocked after the last write.
  std::set<ULONG> unrecorded;  // device blocks no read may fetch
  for (const auto& [block, content] : staged_) unrecorded.insert(UdfFixedPacketBlock(vcb_, block));
  for (ULONG b = 0; b < m->Bitmap.Bitmap.SizeOfBitMap; ++b)
    if (original[kSbdHeader + b / 8] >> (b % 8) & 1) unrecorded.insert(UdfFixedPacketBlock(vcb_, start_ + b));
  size_t lastWrite = 0, lastUnlock = 0, index = 0;
  ULONG bitmapWrites = 0;
  const ULONG bitmapDevice = UdfFixedPacketBlock(vcb_, bitmapBlock_);
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) {
    ++index;
    if (cdb[0] == 0x2A) {
      EXPECT_EQ(0u, TransferBlocks(cdb) % packet) << "whole packets only (neighbours joined)";
      lastWrite = index;
      if (DeviceBlock(cdb) <= bitmapDevice + bitmapBlocks_ && DeviceBlock(cdb) + TransferBlocks(cdb) > bitmapDevice)
        ++bitmapWrites;
    } else if (cdb[0] == 0x28) {
      for (ULONG i = 0; i < TransferBlocks(cdb); ++i)
        EXPECT_FALSE(unrecorded.count(DeviceBlock(cdb) + i)) << "read of unrecorded block " << DeviceBlock(cdb) + i;
    } else if (cdb[0] == 0x1E && (cdb[4] & 1) == 0) {
      lastUnlock = index;
    }
  }
  EXPECT_GT(lastWrite, 0u);
  EXPECT_GT(lastUnlock, lastWrite) << "the medium is unlocked after the last flush";
  EXPECT_GE(bitmapWrites, 1u);
  EXPECT_LE(bitmapWrites, 2 * allocations_);
  // The same writes reached the medium, whole packets each (neighbours
  // joined).
  CWriteJournal journal;
  ASSERT_TRUE(journal.Load(JournalPath(letter_), &err)) << err;
  for (size_t i = 0; i < journal.Length(); ++i)
    if (journal.Record(i).Kind == uint32_t(JournalKind::Write)) {
      EXPECT_EQ(0u, journal.Record(i).Blocks % packet);
    }

  // The disc holds the staged data and, bit for bit, the allocator's bitmap.
  for (const auto& [block, content] : staged_) EXPECT_EQ(content, ReadVolume(block)) << "block " << block;
  const Block disc = ReadVolume(bitmapBlock_, bitmapBlocks_);
  EXPECT_TRUE(UdfCheckDescriptorTag(context_, disc.data(), udf::TAG_SBD, ULONG(disc.size()), vcb_->SpaceSetExtent[1]));
  ULONG mismatches = 0, discFree = 0;
  for (ULONG b = 0; b < length_; ++b) {
    const bool free = disc[kSbdHeader + b / 8] >> (b % 8) & 1;
    discFree += free;
    if (b < m->Bitmap.Bitmap.SizeOfBitMap) mismatches += free == bool(RtlCheckBit(&m->Bitmap.Bitmap, b));
    else mismatches += free != bool(original[kSbdHeader + b / 8] >> (b % 8) & 1);
  }
  EXPECT_EQ(0u, mismatches);

  // The integrity descriptor: marked open while the volume changed, closed
  // again once the write-back went idle (before the medium was unlocked),
  // with the disc's free space and the partition's size.
  const Block lvid = ReadVolume(vcb_->IntegrityBlock);
  const ULONG n = UDF_FIELD(lvid.data(), LogicalVolumeIntegrityDescriptor, NumberOfPartitions);
  const ULONG size = kLvidHeader + 8 * n + UDF_FIELD(lvid.data(), LogicalVolumeIntegrityDescriptor, LengthOfImplementationUse);
  EXPECT_TRUE(UdfCheckDescriptorTag(context_, lvid.data(), udf::TAG_LVID, size, vcb_->IntegrityBlock));
  EXPECT_EQ(1u, UDF_FIELD(lvid.data(), LogicalVolumeIntegrityDescriptor, IntegrityType));
  EXPECT_EQ(discFree, udf::LoadAt<ULONG>(lvid.data(), kLvidHeader));
  EXPECT_EQ(length_, udf::LoadAt<ULONG>(lvid.data(), kLvidHeader + 4 * n));
  LARGE_INTEGER recorded;
  UdfTimestampToNt(context_, lvid.data() + offsetof(udf::LogicalVolumeIntegrityDescriptor, RecordingDateAndTime), &recorded);
  EXPECT_EQ(vcb_->IntegrityTime.QuadPart, recorded.QuadPart);

  // Readers outside this system take the volume and its free space.
  const std::string volume = CopyVolume();
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(volume, udfcheck::CheckOptions{});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  if (HaveTool("udfclient")) {
    const std::string dir = UdfclientVolume(volume);
    ASSERT_FALSE(dir.empty());
    const std::string out = Shell("printf 'cd " + dir + "\\nfree\\nquit\\n' | timeout 60 udfclient -b 2048 '" + volume + "' 2>&1");
    const size_t at = out.find(" pages) unallocated");
    ASSERT_NE(std::string::npos, at) << out;
    const size_t open = out.rfind('(', at);
    EXPECT_EQ(std::to_string(discFree), out.substr(open + 1, at - open - 1)) << "udfclient's free space is our descriptor's";
  }
  if (HaveUdfdump()) {
    EXPECT_FALSE(RunUdfdump(volume).empty()) << "udfdump reads the volume";
  }

  // A remount reads the data back through the driver.
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

// A volume that goes while its writes are staged writes them first.
TEST_P(WriteBack, AVolumeThatGoesWritesBackFirst) {
  ASSERT_NO_FATAL_FAILURE(Format());
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(UdfCachePacketSize(vcb_) + 1, 'g'));
  ASSERT_GT(UdfDirtyPacketCount(vcb_), 0u);
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
  EXPECT_FALSE(RtlAreBitsClear(&vcb_->SpaceManager->Bitmap.Bitmap, staged_.begin()->first - start_, 1))
      << "the allocation reached the disc's bitmap";
}

// A space bitmap or an integrity descriptor that disagrees with the
// partition keeps the volume read-only, with the reason, and nothing is
// written to the disc however long the clock runs.
class RefusedVolume : public VolumeTest {};

TEST_F(RefusedVolume, ABitmapOrIntegrityDescriptorThatDisagreesMountsReadOnlyAndWritesNothing) {
  struct Case { const char* Name; bool Bitmap; uint32_t Offset; int64_t Delta; };
  for (const Case& k : {Case{"bitmap bits short", true, 16, -8}, Case{"bitmap bytes past the extent", true, 20, 4096},
                        Case{"integrity free above the size", false, kLvidHeader, 1000000},
                        Case{"integrity size above the partition", false, kLvidHeader + 4, 1000000},
                        Case{"integrity partitions two", false, offsetof(udf::LogicalVolumeIntegrityDescriptor, NumberOfPartitions), 1}}) {
    SCOPED_TRACE(k.Name);
    Build(udf::test::RewritableRequest(1, 20000, false));
    Insert(DiscSpec{});
    // Where the descriptors lie, from a first mount.
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    PVCB vcb = Vcb();
    ASSERT_NE(nullptr, vcb);
    ASSERT_FALSE(vcb->VcbState & VCB_STATE_READ_ONLY);
    const uint32_t start = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference].Start;
    const uint32_t block = k.Bitmap ? start + vcb->SpaceSetExtent[1] : vcb->IntegrityBlock;
    Dismount();
    uint32_t value = 0;
    UCHAR d[2048];
    ReadImage(block, d, sizeof d);
    value = uint32_t(int64_t(udf::LoadAt<uint32_t>(d, k.Offset)) + k.Delta);
    PatchImage(block, k.Offset, &value, 4);
    Reseal(block);
    std::string err;
    ASSERT_TRUE(SetJournaling(letter_, true, &err)) << err;
    {
      ostrel::VirtualClockScope clock;
      ASSERT_EQ(STATUS_SUCCESS, Mount());
      vcb = Vcb();
      ASSERT_NE(nullptr, vcb);
      EXPECT_TRUE(vcb->VcbState & VCB_STATE_READ_ONLY);
      EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR, vcb->WriteRefusal);
      PIRP_CONTEXT c = Context(vcb);
      KeEnterCriticalRegion();
      EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateRun(c, vcb, 0, 1, 0));
      UCHAR data[2048] = {};
      EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, UdfWriteBlocks(c, data, ULONGLONG(start + 5000) << 11, sizeof data));
      KeLeaveCriticalRegion();
      FreeContext(c);
      ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
      Dismount();
    }
    CWriteJournal journal;
    ASSERT_TRUE(journal.Load(JournalPath(letter_), &err)) << err;
    for (size_t i = 0; i < journal.Length(); ++i) EXPECT_NE(uint32_t(JournalKind::Write), journal.Record(i).Kind);
    ASSERT_TRUE(SetJournaling(letter_, false, &err)) << err;
  }
}

// The drive's journal of a write-back cut at every synchronisation, in every
// way a power cut can leave the drive's cache: each disc mounts, no block a
// file uses is free in its bitmap, and a cut after the medium was unlocked
// loses nothing.
class WriteBackReplay : public WriteBack {};

TEST_P(WriteBackReplay, EveryCutMountsWithNoUsedBlockFreeAndNothingAcknowledgedLost) {
  ASSERT_NO_FATAL_FAILURE(Format());
  std::string err;
  ASSERT_TRUE(SetJournaling(letter_, true, &err)) << err;
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG packet = UdfCachePacketSize(vcb_);
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(3 * packet + 5, 'a'));
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(2, 'b'));
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  ASSERT_FALSE(vcb_->DriveContext->MediumLocked);
  Unmount();

  CWriteJournal journal;
  ASSERT_TRUE(journal.Load(JournalPath(letter_), &err)) << err;
  ASSERT_TRUE(SetJournaling(letter_, false, &err)) << err;
  const std::vector<size_t> points = journal.CutPoints(CWriteJournal::CutEvery::Sync);
  ASSERT_GE(points.size(), 2u);
  const std::string dir = ::testing::TempDir() + "/writeback-replay-" + std::to_string(getpid());
  for (size_t point : points) {
    for (CutMode mode : {CutMode::DropAll, CutMode::KeepAll, CutMode::Subset, CutMode::Torn, CutMode::TearLastWrite}) {
      SCOPED_TRACE(::testing::Message() << "cut after record " << point << ", mode " << int(mode));
      CReplayedDisc replayed;
      ASSERT_TRUE(journal.Replay(point, PowerCutPlan{mode, 0, point + 1}, replayed, &err)) << err;
      Shell("rm -rf '" + dir + "'");
      ASSERT_TRUE(replayed.WriteDisc(dir, &err)) << err;
      ASSERT_TRUE(InsertRecordedDisc(letter_, dir, &err)) << err;
      ASSERT_EQ(STATUS_SUCCESS, Mount());
      vcb_ = Vcb();
      ASSERT_NE(nullptr, vcb_);
      // The integrity descriptor is marked open before the bitmap changes:
      // a cut disc says so, and only an open descriptor's free count may lag
      // the bitmap's; nothing worse.
      const udfcheck::CheckResult r = udfcheck::CheckUdfImage(CopyVolume(), udfcheck::CheckOptions{});
      const std::string open = "LVID integrity type 0 (expected close)";
      const bool markedOpen = std::find(r.Errors.begin(), r.Errors.end(), open) != r.Errors.end();
      for (const std::string& e : r.Errors) {
        const bool lag = e.starts_with("LVID free space ") && e.find(", the space bitmap has ") != std::string::npos;
        EXPECT_TRUE(e == open || (markedOpen && lag)) << e;
      }
      EXPECT_EQ(0u, r.ErrorsLeftOut);
      if (point == journal.Length()) {
        EXPECT_TRUE(r.Ok()) << r.Summary();
        for (const auto& [block, content] : staged_) EXPECT_EQ(content, ReadVolume(block)) << "block " << block;
      }
      Dismount();
    }
  }
  Shell("rm -rf '" + dir + "'");
}

// A flush that ends with deferred closes waiting starts the close worker
// (which, on a volume a failed write made read-only, drops them) and makes
// them due at once when no new file waits for its directory.
class WriteBackCloses : public WriteBack {};

TEST_P(WriteBackCloses, AFlushThatEndsWithDeferredClosesStartsTheCloseWorker) {
  ASSERT_NO_FATAL_FAILURE(Format());
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  PFCB root = vcb_->RootIndexFcb;
  root->FcbState |= FCB_STATE_MODIFIED;
  UdfQueueDeferredClose(context_, root);
  ASSERT_EQ(1u, vcb_->DeferredCloseCount);
  ASSERT_EQ(0u, vcb_->NewFcbCount);
  vcb_->DeferredCloseThreshold = 32;
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(2, 'c'));
  InjectSense(0x2A, 0x03, 0x0C, 0x00, 1000);
  EXPECT_NE(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  ASSERT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  ASSERT_TRUE(NtWaitForIdle());  // the close worker
  EXPECT_EQ(0u, vcb_->DeferredCloseThreshold);
  EXPECT_EQ(0u, vcb_->DeferredCloseCount) << "the close worker dropped the read-only volume's deferred close";
  EXPECT_FALSE(root->FcbState & (FCB_STATE_DEFERRED_CLOSE | FCB_STATE_MODIFIED));
}

// The flusher pauses for more data while few packets are dirty, unless
// someone waits for it: a write-back (fsync, unmount) or a writer short of
// slots brings no more data while it waits.
class WriteBackHurry : public WriteBack {
 protected:
  // A writable volume on the virtual clock, with no timer flushes behind the
  // test's back.
  void MountOnVirtualClock() {
    ASSERT_NO_FATAL_FAILURE(Format());
    virtualClock_.emplace();
    ASSERT_NO_FATAL_FAILURE(MountWritable());
    UdfSetVolumeTimerRoutines(nullptr, nullptr);
  }
  void TearDown() override {
    virtualClock_.reset();
    WriteBack::TearDown();
  }
  std::optional<ostrel::VirtualClockScope> virtualClock_;
};

TEST_P(WriteBackHurry, AFlushSomeoneWaitsForDoesNotPauseForMoreData) {
  ASSERT_NO_FATAL_FAILURE(MountOnVirtualClock());
  auto& clock = ostrel::Clock::Instance();

  // A write-back (what fsync and the unmount run).
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, 'h'));
  uint64_t before = clock.NowMs();
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteBackNow(context_, vcb_));
  EXPECT_LT(clock.NowMs() - before, 500u) << "the write-back paused for more data";
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));

  // A flush with nobody waiting pauses for more data while a packet is
  // partly staged; one that a writer short of slots hurried does not, nor
  // one whose packets are whole (nothing that comes can add to them).
  struct Case {
    const char* Name;
    bool WholePacket, Hurried, Pauses;
  };
  for (const Case& k : {Case{"partial packet", false, false, true}, Case{"hurried", false, true, false},
                        Case{"whole packet", true, false, false}}) {
    if (k.WholePacket) ASSERT_NO_FATAL_FAILURE(StageWholePacket('k'));
    else ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, k.Hurried ? 'j' : 'i'));
    if (k.Hurried) UdfHurryFlush(vcb_);
    before = clock.NowMs();
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    EXPECT_EQ(k.Pauses, clock.NowMs() - before >= 500) << k.Name;
    EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  }
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

// A write-back waits out the flush the timer's worker runs before its own:
// that flush must not pause for more data while the write-back waits.
TEST_P(WriteBackHurry, AWriteBackWaitingForTheWorkersFlushCutsItsPauseShort) {
  ASSERT_NO_FATAL_FAILURE(MountOnVirtualClock());
  auto& clock = ostrel::Clock::Instance();
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, 'w'));

  // The worker's flush is held at the dirty-packet table until the
  // write-back waits for it.
  PACKET_CACHE_MAP* map = &vcb_->PacketCacheMap;
  ExAcquireFastMutex(map->PacketTableMutex);
  UdfQueueFlush(context_, vcb_);
  NTSTATUS written = STATUS_PENDING;
  std::thread writeBack = OnItsOwnThread(vcb_, [&](PIRP_CONTEXT c) { written = UdfWriteBackNow(c, vcb_); });
  const bool waits = clock.AwaitSleeping(writeBack.get_id());
  const uint64_t before = clock.NowMs();
  ExReleaseFastMutex(map->PacketTableMutex);
  writeBack.join();
  ASSERT_TRUE(waits);
  EXPECT_EQ(STATUS_SUCCESS, written);
  EXPECT_LT(clock.NowMs() - before, 500u) << "the worker's flush paused for more data while the write-back waited";
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

// Hurried while it pauses for more data, the flusher goes on at once: the
// pause ends without the clock moving.
TEST_P(WriteBackHurry, AHurryEndsThePauseForMoreDataWithoutTimePassing) {
  ASSERT_NO_FATAL_FAILURE(MountOnVirtualClock());
  auto& clock = ostrel::Clock::Instance();
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, 'k'));
  clock.UseVirtual(/*autoAdvance=*/false);  // only the hurry ends the pause
  const uint64_t start = clock.NowMs();
  std::atomic<bool> flushed{false};
  std::thread flusher = OnItsOwnThread(vcb_, [&](PIRP_CONTEXT c) {
    EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(c, vcb_));
    flushed = true;
  });
  // The one staged packet is too little to write at once: the flusher pauses.
  ASSERT_TRUE(clock.AwaitSleeping(flusher.get_id()));
  EXPECT_EQ(1u, UdfDirtyPacketCount(vcb_));
  UdfHurryFlush(vcb_);
  if (!ostrel::testing::WaitFor([&] { return flushed.load(); })) {
    ADD_FAILURE() << "the hurried flusher did not go on";
    clock.UseVirtual(/*autoAdvance=*/true);  // lets it end
  }
  flusher.join();
  EXPECT_EQ(start, clock.NowMs());
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  clock.UseVirtual(/*autoAdvance=*/true);
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

// The allocation timer writes the state, or marks the disc closed, only
// once nothing is on its way to the disc: what it writes could otherwise
// reach the disc before what is still coming (on a mirrored metadata
// volume, an entry rewritten in place apart from its mirror on a disc that
// says closed; on a VAT volume, a table mapping a directory to an entry
// staged after it). Two such times leave the table empty and no close
// queued: a flush that has taken its packets and is still writing them,
// and a file's write-back the close worker took, which stages one block
// after another. The timer waits for its next turn.
class WorkOnItsWay : public WriteBackHurry {
 protected:
  // A change and its allocation state written: the disc says open and the
  // write-back has nothing left but the close.
  void ReachIdleButOpen() {
    ASSERT_NO_FATAL_FAILURE(MountOnVirtualClock());
    ASSERT_NO_FATAL_FAILURE(AllocateAndStage(2, 'c'));
    for (int round = 0; round < 4 && (UdfDirtyPacketCount(vcb_) || UdfAllocationStateDirty(context_, vcb_)); ++round) {
      ASSERT_NO_FATAL_FAILURE(Flush());
      if (!UdfAllocationStateDirty(context_, vcb_)) break;
      UdfAllocationTimerRoutine(vcb_);
      ASSERT_TRUE(NtWaitForIdle());
    }
    ASSERT_EQ(0u, UdfDirtyPacketCount(vcb_));
    ASSERT_FALSE(UdfAllocationStateDirty(context_, vcb_));
    ASSERT_TRUE(vcb_->IntegrityOpen);
  }
  void Flush() {
    UdfHurryFlush(vcb_);
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  }
  // The allocation timer's next turn, run as the volume runs it (it was
  // armed again when it waited).
  void RunTheTimersNextTurn() {
    UdfSetVolumeTimerRoutines(nullptr, UdfAllocationTimerRoutine);
    const bool idle = NtAdvanceAndRunUntilIdle(5000);
    UdfSetVolumeTimerRoutines(nullptr, nullptr);
    ASSERT_TRUE(idle);
  }
  // Once what held the close back has ended, the timer's next turn marks
  // the disc closed.
  void ExpectClosedOnTheTimersNextTurn() {
    ASSERT_NO_FATAL_FAILURE(RunTheTimersNextTurn());
    EXPECT_FALSE(vcb_->IntegrityOpen) << "idle now: marked closed";
    ASSERT_NO_FATAL_FAILURE(Flush());
    ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
  }
  // A file's write-back taken as the close worker takes one (the file's own
  // state says nothing changed: its write-back cleared that first), and its end.
  void TakeAWriteBack() {
    UdfLockCloseQueues();
    ++vcb_->WriteBacksTaken;
    UdfUnlockCloseQueues();
  }
  void EndTheWriteBack() {
    UdfLockCloseQueues();
    --vcb_->WriteBacksTaken;
    ++vcb_->WriteBacksEnded;
    UdfUnlockCloseQueues();
  }
};

TEST_P(WorkOnItsWay, TheIdleCloseWaitsForAFlushStillWriting) {
  ASSERT_NO_FATAL_FAILURE(ReachIdleButOpen());
  // A block written again where it lies: nothing allocated.
  const ULONG block = staged_.begin()->first;
  staged_[block] = WrittenPattern('r', block);
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, staged_[block].data(), ULONGLONG(block) << 11, 2048));
  // The flush held at the drive with its packet taken. The drive is held by
  // a thread of its own (the test's thread takes the packet table's mutex
  // meanwhile, which ranks before the drive's).
  PFAST_MUTEX drive = &vcb_->DriveContext->DriveMutex;
  std::atomic<bool> held{false}, letGo{false};
  std::thread holder([&] {
    KeEnterCriticalRegion();
    ExAcquireFastMutex(drive);
    held = true;
    ostrel::testing::WaitFor([&] { return letGo.load(); });
    ExReleaseFastMutex(drive);
    KeLeaveCriticalRegion();
  });
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return held.load(); }));
  UdfHurryFlush(vcb_);
  NTSTATUS flushed = STATUS_PENDING;
  std::thread flusher = OnItsOwnThread(vcb_, [&](PIRP_CONTEXT c) { flushed = UdfFlushNow(c, vcb_); });
  const bool taken = ostrel::testing::WaitFor(
      [&] { return UdfDirtyPacketCount(vcb_) == 0 && ostrel::Clock::Instance().AwaitSleeping(flusher.get_id(), 0); });
  UdfAllocationTimerRoutine(vcb_);
  // The close either passes or, reading the descriptor, waits at the drive
  // behind the flush.
  const bool passed = NtWaitForIdle(3000);
  const BOOLEAN openMeanwhile = vcb_->IntegrityOpen;
  letGo = true;
  holder.join();
  flusher.join();
  ASSERT_TRUE(NtWaitForIdle());
  ASSERT_TRUE(taken) << "the flush did not reach the drive with its packet taken";
  EXPECT_TRUE(passed && openMeanwhile) << "the idle close went on while a flush was writing";
  EXPECT_EQ(STATUS_SUCCESS, flushed);
  ASSERT_NO_FATAL_FAILURE(ExpectClosedOnTheTimersNextTurn());
}

TEST_P(WorkOnItsWay, TheIdleCloseWaitsForAWriteBackTheCloseWorkerTook) {
  ASSERT_NO_FATAL_FAILURE(ReachIdleButOpen());
  TakeAWriteBack();
  UdfAllocationTimerRoutine(vcb_);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(vcb_->IntegrityOpen) << "the idle close went on during a write-back";
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_)) << "a descriptor staged";
  EndTheWriteBack();
  ASSERT_NO_FATAL_FAILURE(ExpectClosedOnTheTimersNextTurn());
}

// An fsync's write-back of what was staged closes the disc only when
// nothing else is on its way either.
TEST_P(WorkOnItsWay, AFlushOfWhatWasStagedLeavesTheDiscOpenDuringAWriteBack) {
  ASSERT_NO_FATAL_FAILURE(ReachIdleButOpen());
  TakeAWriteBack();
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteBackStaged(context_, vcb_));
  EXPECT_TRUE(vcb_->IntegrityOpen) << "marked closed during a write-back";
  EndTheWriteBack();
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteBackStaged(context_, vcb_));
  EXPECT_FALSE(vcb_->IntegrityOpen) << "marked closed once it ended";
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

TEST_P(WorkOnItsWay, TheAllocationStateWaitsForAWriteBackTheCloseWorkerTook) {
  ASSERT_NO_FATAL_FAILURE(ReachIdleButOpen());
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, 'a'));
  ASSERT_NO_FATAL_FAILURE(Flush());
  ASSERT_TRUE(UdfAllocationStateDirty(context_, vcb_));
  TakeAWriteBack();
  UdfAllocationTimerRoutine(vcb_);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(UdfAllocationStateDirty(context_, vcb_)) << "the state was written during a write-back";
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_)) << "the state staged during a write-back";
  EndTheWriteBack();
  ASSERT_NO_FATAL_FAILURE(RunTheTimersNextTurn());
  EXPECT_FALSE(UdfAllocationStateDirty(context_, vcb_)) << "written once the write-back ended";
  ASSERT_NO_FATAL_FAILURE(Flush());
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

// A stop of the write-back (an fsync's, a dismount's) leaves no timer armed,
// even one the allocation worker armed again while the stop waited for it.
TEST_P(WorkOnItsWay, AStopLeavesNoTimerTheWorkerArmedAgainWhileItWaited) {
  ASSERT_NO_FATAL_FAILURE(ReachIdleButOpen());
  ASSERT_NO_FATAL_FAILURE(AllocateAndStage(1, 's'));
  ASSERT_NO_FATAL_FAILURE(Flush());
  ASSERT_TRUE(UdfAllocationStateDirty(context_, vcb_));
  TakeAWriteBack();
  // The worker held at the volume's mutex until the stop waits for it.
  UdfAcquireVcbMutex(context_, vcb_);
  UdfAllocationTimerRoutine(vcb_);
  std::thread stop([&] { UdfStopWriteBack(vcb_); });
  const bool waits = ostrel::Clock::Instance().AwaitSleeping(stop.get_id());
  UdfReleaseVcbMutex(context_, vcb_);
  stop.join();
  ASSERT_TRUE(waits);
  EXPECT_FALSE(KeCancelTimer(&vcb_->AllocationTimer)) << "a timer armed after the stop";
  EndTheWriteBack();
  ASSERT_NO_FATAL_FAILURE(Flush());
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

// On BD-R in pseudo-overwrite the integrity descriptor is rewritten in
// place, and the free space it records (the tracks' next writable
// addresses) moves with every block appended, new or not: the first change
// after the volume was marked closed reaches the disc only after the
// descriptor marked open, written alone with the drive synchronised after
// it. Later changes pay no such synchronisation until the volume is marked
// closed again (a change of new blocks alone: no entry rewritten in place
// waits for the flush's ordering).
class OpenFirst : public WriteBackHurry {
 protected:
  void SetUp() override {
    WriteBackHurry::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Format());
    std::string err;
    ASSERT_TRUE(SetJournaling(letter_, true, &err)) << err;
    virtualClock_.emplace();
    ASSERT_NO_FATAL_FAILURE(MountWritable());
    UdfSetVolumeTimerRoutines(nullptr, nullptr);  // only the test's flushes
    ASSERT_TRUE(vcb_->DriveContext->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE);
    ASSERT_TRUE(UdfFlushIsOrdered(vcb_));
    ASSERT_NE(MAXULONG, vcb_->IntegrityBlock);
  }

  // A change: file data and an entry, staged.
  std::set<ULONG> StageChange(UCHAR tag) {
    const auto before = staged_;
    AllocateAndStage(3, tag);
    const udf::LbAddr icb = UdfAllocateIcbBlock(context_, vcb_);
    EXPECT_NE(UDF_NO_BLOCK, ULONG(icb.LogicalBlockNumber));
    ULONG device = UDF_NO_BLOCK;
    EXPECT_NE(0u, UdfMapLogicalBlock(context_, vcb_, icb.PartitionReferenceNumber, icb.LogicalBlockNumber, 1, &device));
    staged_[device] = WrittenPattern(UCHAR(tag + 1), device);
    EXPECT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, staged_[device].data(), ULONGLONG(device) << 11, 2048));
    std::set<ULONG> change;
    for (const auto& [block, content] : staged_)
      if (!before.count(block)) change.insert(block);
    return change;
  }

  // The writes (block, count) and synchronisations (count 0) of the drive's
  // command log since it was last taken, in order.
  std::vector<std::pair<ULONG, ULONG>> TakeWritesAndSyncs() {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& cdb : CdRomTakeTrace(cdrom_)) {
      if (cdb[0] == 0x2A) out.emplace_back(DeviceBlock(cdb), TransferBlocks(cdb));
      if (cdb[0] == 0x35) out.emplace_back(0, 0);
    }
    return out;
  }

  static ULONG IntegrityType(const UCHAR* lvid) { return UDF_FIELD(lvid, LogicalVolumeIntegrityDescriptor, IntegrityType); }
};

TEST_P(OpenFirst, TheFirstChangeAfterACloseFindsTheDescriptorMarkedOpenOnTheDiscAlone) {
  const ULONG lvid = vcb_->IntegrityBlock;
  ASSERT_EQ(1u, IntegrityType(ReadVolume(lvid).data())) << "a disc mounted writable says closed";
  struct Round {
    const char* Name;
    bool CloseBefore;  // everything written back first: the disc says closed
    bool OpensFirst;
  };
  const Round rounds[] = {{"first change", false, true}, {"second change", false, false}, {"after the close", true, true}};
  std::set<ULONG> first;
  size_t firstRecords = 0;
  std::string err;
  for (size_t i = 0; i < std::size(rounds); ++i) {
    const Round& round = rounds[i];
    SCOPED_TRACE(round.Name);
    if (round.CloseBefore) {
      ASSERT_EQ(STATUS_SUCCESS, UdfWriteBackNow(context_, vcb_));
      ASSERT_EQ(1u, IntegrityType(ReadVolume(lvid).data()));
    }
    const std::set<ULONG> change = StageChange(UCHAR('a' + 2 * i));
    TakeWritesAndSyncs();
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    const auto log = TakeWritesAndSyncs();
    ASSERT_GE(log.size(), 2u);
    size_t syncs = 0;
    for (const auto& [block, count] : log) syncs += count == 0;
    if (round.OpensFirst) {
      EXPECT_EQ(lvid, log[0].first) << "the descriptor goes first";
      EXPECT_EQ(1u, log[0].second) << "alone";
      EXPECT_EQ(0u, log[1].second) << "and the drive is synchronised before anything else goes";
      EXPECT_EQ(2u, syncs);
    } else {
      for (const auto& [block, count] : log) EXPECT_FALSE(count && block <= lvid && lvid < block + count) << "written again";
      EXPECT_EQ(1u, syncs) << "no synchronisation more than the flush's own";
    }
    EXPECT_EQ(0u, log.back().second) << "the flush ends synchronised";
    EXPECT_EQ(0u, IntegrityType(ReadVolume(lvid).data())) << "the disc says open";
    for (ULONG b : change) EXPECT_EQ(staged_[b], ReadVolume(b)) << "block " << b;
    if (i == 0) {
      first = change;
      CWriteJournal journal;
      ASSERT_TRUE(journal.Load(JournalPath(letter_), &err)) << err;
      firstRecords = journal.Length();
    }
  }

  // The first change cut at every synchronisation, in every way the drive's
  // cache may be left: wherever a block of it is on the disc, the descriptor
  // there says open; some cut has the descriptor marked open alone.
  CWriteJournal journal;
  ASSERT_TRUE(journal.Load(JournalPath(letter_), &err)) << err;
  ASSERT_TRUE(SetJournaling(letter_, false, &err)) << err;
  bool openAlone = false, changed = false;
  for (size_t point : journal.CutPoints(CWriteJournal::CutEvery::Sync)) {
    if (point > firstRecords) break;
    for (CutMode mode : {CutMode::DropAll, CutMode::KeepAll, CutMode::Subset, CutMode::TearLastWrite}) {
      SCOPED_TRACE(::testing::Message() << "cut after record " << point << ", mode " << int(mode));
      CReplayedDisc replayed;
      ASSERT_TRUE(journal.Replay(point, PowerCutPlan{mode, 0, point + 1}, replayed, &err)) << err;
      Block block(2048);
      replayed.ReadUserBlock(lvid, block.data());
      const bool open = IntegrityType(block.data()) == 0;
      bool some = false;
      for (ULONG b : first) {
        replayed.ReadUserBlock(b, block.data());
        some = some || block == staged_[b];
      }
      EXPECT_TRUE(open || !some) << "a block of the change is on a disc that says closed";
      openAlone = openAlone || (open && !some);
      changed = changed || some;
    }
  }
  EXPECT_TRUE(openAlone) << "no cut finds the descriptor marked open before the change";
  EXPECT_TRUE(changed) << "no cut holds the change";
  ASSERT_NO_FATAL_FAILURE(RemountAndReadBack());
}

INSTANTIATE_TEST_SUITE_P(Media, OpenFirst,
                         ::testing::Values(WritableCase{"bd_r_pow", "bd-pow", 0x41, 100000, "2.60", UdfSpaceMetadataExtents}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Media, WorkOnItsWay,
                         ::testing::Values(WritableCase{"dvd_plus_rw", "dvd-rw-nomrw", 0x1A, 40000, "2.00"}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Media, WriteBackHurry,
                         ::testing::Values(WritableCase{"dvd_plus_rw", "dvd-rw-nomrw", 0x1A, 40000, "2.00"}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Media, WriteBackCloses,
                         ::testing::Values(WritableCase{"dvd_plus_rw", "dvd-rw-nomrw", 0x1A, 40000, "2.00"}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Media, WriteBackReplay,
                         ::testing::Values(WritableCase{"dvd_plus_rw", "dvd-rw-nomrw", 0x1A, 40000, "2.00"},
                                           WritableCase{"cd_rw_fixed_packets", "cd-rw-nomrw", 0x0A, 20000, "1.50"}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Media, WriteBack,
                         ::testing::Values(WritableCase{"dvd_plus_rw", "dvd-rw-nomrw", 0x1A, 40000, "2.00"},
                                           WritableCase{"dvd_ram", "dvd-rw", 0x12, 40000, "2.00"},
                                           WritableCase{"bd_re", "bd", 0x43, 60000, "2.00"},
                                           WritableCase{"cd_rw_fixed_packets", "cd-rw-nomrw", 0x0A, 20000, "1.50"},
                                           WritableCase{"dvd_rw_sparable", "dvd-rw", 0x14, 60000, "2.00"},
                                           WritableCase{"mount_rainier", "cd-rw", 0x0A, 20000, nullptr}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
