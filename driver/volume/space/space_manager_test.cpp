// The space manager over the space-bitmap strategy on a rewritable disc the
// builder formatted: the bitmap loaded and checked against the partition,
// allocations and frees with their thresholds, and the write-back proven on
// the disc, bit for bit and by the outside readers.
#include <cstring>
#include <optional>
#include <vector>

#include "udf/record_readers.h"
#include "udf_test_support.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "space_fixture.h"

namespace {

using namespace udfdrv::testing;
using ostrel::mmc::CDriveSession;

constexpr uint32_t kHeader = sizeof(udf::SpaceBitmapDescriptor);

class SpaceBitmapTest : public SpaceTest {
 protected:
  void Format(uint32_t blocks) {
    Build(udf::test::RewritableRequest(1, blocks, false));
    Insert(DiscSpec{});
  }
  void MountVolume() {
    ASSERT_NO_FATAL_FAILURE(SpaceTest::MountVolume());
    const PartitionEntry& p = vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference];
    start_ = p.Start;
    length_ = p.Length;
    descriptorBlock_ = p.Start + vcb_->SpaceSetExtent[1];
    descriptorLength_ = vcb_->SpaceSetExtent[0] & 0x3FFFFFFF;
  }
  std::vector<uint8_t> DiscDescriptor() { return ReadBlocks(descriptorBlock_, (descriptorLength_ + 2047) / 2048); }
  // Every bit the allocator manages equals the disc's, inverted.
  void ExpectDiscMatchesAllocator() {
    const std::vector<uint8_t> disc = DiscDescriptor();
    EXPECT_TRUE(UdfCheckDescriptorTag(c_, disc.data(), udf::TAG_SBD, ULONG(disc.size()), vcb_->SpaceSetExtent[1]));
    RTL_BITMAP* map = &vcb_->SpaceManager->Bitmap.Bitmap;
    ULONG mismatches = 0;
    for (ULONG b = 0; b < map->SizeOfBitMap; ++b) {
      const bool discFree = disc[kHeader + b / 8] & (1u << (b % 8));
      mismatches += discFree == bool(RtlCheckBit(map, b)) ? 1 : 0;
    }
    EXPECT_EQ(0u, mismatches);
  }
  // The free blocks udfclient reads from the disc's bitmap ("free"), -1
  // when it cannot tell.
  long long UdfclientUnallocated() {
    const std::string volume = UdfclientVolume(DiscPath());
    if (volume.empty()) return -1;
    const std::string out =
        Shell("printf 'cd " + volume + "\\nfree\\nquit\\n' | timeout 60 udfclient -b 2048 '" + DiscPath() + "' 2>&1");
    const size_t at = out.find(" pages) unallocated");
    if (at == std::string::npos) return -1;
    const size_t open = out.rfind('(', at);
    return std::stoll(out.substr(open + 1, at - open - 1));
  }
  ULONG DiscFreeBits(const std::vector<uint8_t>& d) {
    ULONG n = 0;
    for (ULONG b = 0; b < length_; ++b) n += (d[kHeader + b / 8] >> (b % 8)) & 1;
    return n;
  }
  ULONG start_ = 0, length_ = 0, descriptorBlock_ = 0, descriptorLength_ = 0;
};

TEST_F(SpaceBitmapTest, LoadsAllocatesFreesAndWritesBackBitForBit) {
  ASSERT_NO_FATAL_FAILURE(Format(20000));
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  const std::vector<uint8_t> original = DiscDescriptor();
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  ASSERT_EQ(ULONG(UdfSpaceBitmap), m->Type);
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  // The free count is the disc's free bits within what may be handed out.
  ULONG discFree = 0;
  for (ULONG b = 0; b < m->Bitmap.Bitmap.SizeOfBitMap; ++b) discFree += (original[kHeader + b / 8] >> (b % 8)) & 1;
  EXPECT_EQ(ULONGLONG(discFree), m->FreeBlocks);
  EXPECT_GT(discFree, 19000u);
  EXPECT_LE(ULONGLONG(start_) + m->Bitmap.Bitmap.SizeOfBitMap + UDF_RECORDED_END_MARGIN, vcb_->LastRecordedBlock)
      << "the blocks before the recorded end never appear free";
  EXPECT_EQ(ULONG(UDF_RESERVE_BLOCKS), vcb_->ReservedBlocks);

  // A run, an ICB next to it (pending runs draw it), then a free.
  const ULONG run = UdfAllocateRun(c_, vcb_, 0, 100, 0);
  ASSERT_NE(UDF_NO_BLOCK, run);
  EXPECT_EQ(ULONGLONG(discFree - 100), m->FreeBlocks);
  EXPECT_TRUE(RtlAreBitsSet(&m->Bitmap.Bitmap, run, 100));
  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_NE(UDF_NO_BLOCK, ULONG(icb.LogicalBlockNumber));
  EXPECT_EQ(run + 100, ULONG(icb.LogicalBlockNumber)) << "the first free block after the pending run";
  EXPECT_EQ(30u, UdfFreeBlocks(c_, vcb_, udf::LbAddr{run + 10, 0}, 30));
  EXPECT_EQ(0u, UdfFreeBlocks(c_, vcb_, udf::LbAddr{run + 10, 0}, 30)) << "freed twice counts once";
  EXPECT_EQ(ULONGLONG(discFree - 71), m->FreeBlocks);
  EXPECT_EQ(ULONG(discFree - 71), UdfCountFreeBlocks(c_, vcb_, 0));
  EXPECT_TRUE(m->StateDirty);
  // Blocks still pending or free are not read before a packet is written.
  EXPECT_EQ(0u, UdfFilterUnrecordedBlocks(c_, vcb_, run, 32, 0xFFFFFFFFu));

  ASSERT_EQ(STATUS_SUCCESS, WriteBack());
  EXPECT_FALSE(m->StateDirty);
  const std::vector<uint8_t> written = DiscDescriptor();
  EXPECT_EQ(0, std::memcmp(original.data(), written.data(), 2)) << "identifier";
  EXPECT_EQ(0, std::memcmp(original.data() + 12, written.data() + 12, 12)) << "location and counts";
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
  EXPECT_FALSE(original[kHeader + run / 8] == written[kHeader + run / 8]);
  if (HaveTool("udfclient")) {
    EXPECT_EQ(DiscFreeBits(original) - 71, DiscFreeBits(written));
    EXPECT_EQ(static_cast<long long>(DiscFreeBits(written)), UdfclientUnallocated()) << "udfclient reads the free space written";
  }

  // Everything given back: the disc bitmap is the formatted one again, and
  // the outside readers take the volume.
  UdfFreeBlocks(c_, vcb_, udf::LbAddr{run, 0}, 100);
  UdfFreeBlocks(c_, vcb_, icb, 1);
  ASSERT_EQ(STATUS_SUCCESS, WriteBack());
  EXPECT_EQ(original, DiscDescriptor());
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(DiscPath(), udfcheck::CheckOptions{});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  if (HaveTool("udfdump")) {
    const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + DiscPath() + "' 2>&1");
    EXPECT_NE(dump.find("TESTVOL"), std::string::npos) << dump;
  }
}

TEST_F(SpaceBitmapTest, ThresholdsAndAllOnesWhenNothingIsToBeHad) {
  ASSERT_NO_FATAL_FAILURE(Format(20000));
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  const ULONGLONG free = m->FreeBlocks;
  LARGE_MCB file;
  FsRtlInitializeLargeMcb(&file, PagedPool);
  // File data keeps 200 blocks free: n + 199 free fails, n + 200 serves.
  m->FreeBlocks = 10 + 199;
  EXPECT_EQ(STATUS_DISK_FULL, Raised([&] { UdfAllocateFileBlocks(c_, vcb_, 0, 10 * 2048, FALSE, 0, &file); }));
  m->FreeBlocks = 10 + 200;
  ULONG served = 0;
  EXPECT_EQ(STATUS_SUCCESS, Raised([&] { served = UdfAllocateFileBlocks(c_, vcb_, 0, 10 * 2048 - 5, FALSE, 0, &file); }));
  EXPECT_EQ(ULONG(10 * 2048 - 5), served);
  LONGLONG lbn = 0, count = 0;
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&file, 0, &lbn, &count, nullptr, nullptr, nullptr));
  EXPECT_EQ(10, count);
  // A new ICB needs 50.
  m->FreeBlocks = 49;
  EXPECT_EQ(UDF_NO_BLOCK, ULONG(UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber));
  m->FreeBlocks = 50;
  EXPECT_NE(UDF_NO_BLOCK, ULONG(UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber));
  // Growth keeps the reserve; its rounding never wraps into a small count.
  struct Growth { ULONGLONG Bytes, Rounded, Free; NTSTATUS Status; };
  const ULONG reserve = vcb_->ReservedBlocks;
  for (const Growth& g : {Growth{1, 2048, reserve + 1ull, STATUS_SUCCESS}, Growth{1, 2048, reserve, STATUS_DISK_FULL},
                          Growth{0, 0, 0, STATUS_SUCCESS}, Growth{~0ull - 100, ~0ull, 1ull << 40, STATUS_DISK_FULL},
                          Growth{(1ull << 32) + 1, (1ull << 32) + 2048, (1ull << 21) + reserve, STATUS_DISK_FULL}}) {
    m->FreeBlocks = g.Free;
    ULONGLONG bytes = g.Bytes;
    EXPECT_EQ(g.Status, UdfCheckFreeSpaceForGrowth(c_, vcb_, &bytes)) << g.Bytes;
    EXPECT_EQ(g.Rounded, bytes) << g.Bytes;
  }
  m->FreeBlocks = free;
  // All ones when no run is to be had.
  EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateRun(c_, vcb_, 0, length_ + 1, 0));
  EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateRun(c_, vcb_, 0, 19900, 0));
  UdfReleasePendingRuns(c_, vcb_, &file, 0);
  FsRtlUninitializeLargeMcb(&file);
}

// A bitmap that disagrees with its partition is refused at load: the volume
// stays read-only with no free blocks and nothing is written from it.
TEST_F(SpaceBitmapTest, RefusesABitmapThatDisagreesWithThePartition) {
  struct Case { const char* Name; uint32_t Offset; int64_t Delta; };
  for (const Case& k : {Case{"bits short", 16, -8}, Case{"bits too long", 16, +8}, Case{"bytes short", 20, -1},
                        Case{"bytes past the extent", 20, 4096}, Case{"bits out of range", 16, 0x7FFFFFFF}}) {
    SCOPED_TRACE(k.Name);
    ASSERT_NO_FATAL_FAILURE(Format(20000));
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    std::vector<uint8_t> d = DiscDescriptor();
    uint32_t value = udf::LoadAt<uint32_t>(d.data(), k.Offset);
    value = uint32_t(int64_t(value) + k.Delta);
    PatchImage(descriptorBlock_, k.Offset, &value, 4);
    Reseal(descriptorBlock_);
    const std::vector<uint8_t> before = DiscDescriptor();
    EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR, Create());
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
    EXPECT_EQ(0u, vcb_->SpaceManager->FreeBlocks);
    EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateRun(c_, vcb_, 0, 1, 0));
    EXPECT_EQ(STATUS_SUCCESS, WriteBack());
    EXPECT_EQ(before, DiscDescriptor());
    Release();
    Dismount();
  }
}

// A region whose write fails stays dirty and its failure is reported even
// when a later region is written; the next write-back writes it.
TEST_F(SpaceBitmapTest, AFailedRegionWriteStaysDirtyAndIsReported) {
  ASSERT_NO_FATAL_FAILURE(Format(600000));
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  // Without a packet cache the regions go straight to the drive, and a
  // region's own write can fail.
  UdfFreePacketCache(vcb_, vcb_->PacketCache);
  vcb_->PacketCache = nullptr;
  vcb_->VcbState &= ~ULONG(VCB_STATE_PACKET_CACHE_MADE);
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  const ULONG regionBits = m->Bitmap.RegionBytes * 8;
  ASSERT_GE(m->Bitmap.DirtyRegions.SizeOfBitMap, 3u);
  // Blocks in the first and the last region.
  const ULONG first = 1000, last = 2 * regionBits + 100;
  UdfAcquireAllocationMutex(c_, vcb_);
  m->Ops.MarkAllocated(c_, vcb_, udf::LbAddr{first, 0}, 1);
  m->Ops.MarkAllocated(c_, vcb_, udf::LbAddr{last, 0}, 1);
  UdfReleaseAllocationMutex(c_, vcb_);
  EXPECT_EQ(2u, RtlNumberOfSetBits(&m->Bitmap.DirtyRegions)) << "one region per run";
  const ULONG packet = m->Bitmap.RegionBytes / 2048;
  InjectSense(0x2A, 0x03, 0x0C, 0x00, -1, descriptorBlock_, descriptorBlock_ + packet - 1);
  EXPECT_NE(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_TRUE(RtlCheckBit(&m->Bitmap.DirtyRegions, 0));
  EXPECT_FALSE(RtlCheckBit(&m->Bitmap.DirtyRegions, 2));
  EXPECT_TRUE(m->StateDirty);
  {
    CDriveSession s(letter_);
    s.Drive().Faults.clear();
    s.MarkDriveDirty();
  }
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_EQ(0u, RtlNumberOfSetBits(&m->Bitmap.DirtyRegions));
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
}

}  // namespace
