// The ordered flush on a BD-R formatted by Plimsett for pseudo-overwrite
// (UDF 2.60), checked in the drive's command log: a folder's entry
// rewritten in place reaches the drive only after what it may name (a new
// entry, new file data) has been written and the drive synchronised, and
// the cluster that holds it is moved once.
#include <algorithm>
#include <vector>

#include "mmc/mmc_opcodes.h"
#include "ostrel/clock.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using Block = std::vector<UCHAR>;

Block Pattern(UCHAR tag, ULONG block) {
  Block b(2048, UCHAR(tag ^ block));
  std::memcpy(b.data(), &block, 4);
  b[4] = tag;
  return b;
}

class PowFlushOrder : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(FormatWithPlimsett("bd-pow", 0x41, 100000, "2.60", "POWORDER"));
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    ASSERT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);
    ASSERT_TRUE(vcb_->DriveContext->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE);
    ASSERT_EQ(1u, UdfCachePacketSize(vcb_));
    UdfSetVolumeTimerRoutines(nullptr, nullptr);  // only the test's flushes
    context_ = Context(vcb_);
    KeEnterCriticalRegion();  // as every request of the driver runs
  }
  void TearDown() override {
    if (context_) {
      KeLeaveCriticalRegion();
      FreeContext(context_);
    }
    VolumeTest::TearDown();
  }

  ULONG DeviceOf(USHORT partition, ULONG block) {
    ULONG physical = UDF_NO_BLOCK;
    EXPECT_NE(0u, UdfMapLogicalBlock(context_, vcb_, partition, block, 1, &physical));
    return physical;
  }
  void Stage(ULONG device, const Block& data, bool inPlace) {
    if (inPlace) context_->Flags |= IRP_CONTEXT_FLAG_WRITE_IN_PLACE;
    EXPECT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, const_cast<UCHAR*>(data.data()), ULONGLONG(device) << 11, 2048));
    context_->Flags &= ~ULONG(IRP_CONTEXT_FLAG_WRITE_IN_PLACE);
  }

  // The drive's writes (block, count) and synchronisations (count 0) since
  // the log was last taken, in order.
  std::vector<std::pair<ULONG, ULONG>> TakeWritesAndSyncs() {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& cdb : CdRomTakeTrace(cdrom_)) {
      const ULONG lba = ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
      if (cdb[0] == mmc::kWrite10) out.emplace_back(lba, ULONG(cdb[7]) << 8 | cdb[8]);
      if (cdb[0] == mmc::kSynchronizeCache) out.emplace_back(0, 0);
    }
    return out;
  }

  ostrel::VirtualClockScope clock_;
  PVCB vcb_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
};

// The root folder's entry, rewritten in place, and what it may name: a new
// entry in the metadata track and new data in a data track, appended at
// their tracks' next writable addresses. Every block of the change reaches
// the disc.
TEST_F(PowFlushOrder, AFoldersEntryRewrittenInPlaceGoesOutAfterWhatItNamesIsSynchronised) {
  PFCB root = vcb_->RootIndexFcb;
  ASSERT_NE(nullptr, root);
  const ULONG folder = DeviceOf(USHORT(root->FileId.HighPart & 0xFFFF), root->FileId.LowPart);
  Block entry(2048);
  ASSERT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, folder, 1, entry.data()));

  const udf::LbAddr icb = UdfAllocateIcbBlock(context_, vcb_);
  ASSERT_NE(UDF_NO_BLOCK, ULONG(icb.LogicalBlockNumber));
  const ULONG fresh = DeviceOf(icb.PartitionReferenceNumber, icb.LogicalBlockNumber);
  const USHORT physical = vcb_->PartitionTable->PhysicalReference;
  const ULONG run = UdfAllocateRun(context_, vcb_, physical, 1, 0);
  ASSERT_NE(UDF_NO_BLOCK, run);
  const ULONG data = DeviceOf(physical, run);
  ASSERT_LT(folder, fresh) << "the folder's entry comes first in block order";

  // The folder's entry is staged first, as its writer stages it.
  Stage(folder, entry, true);
  Stage(fresh, Pattern('e', fresh), false);
  Stage(data, Pattern('d', data), false);
  TakeWritesAndSyncs();
  UdfHurryFlush(vcb_);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";

  const auto log = TakeWritesAndSyncs();
  auto covers = [](ULONG block) {
    return [block](const std::pair<ULONG, ULONG>& w) { return w.second && block >= w.first && block - w.first < w.second; };
  };
  // Positions in the log.
  auto first = [&](auto from, auto test) { return std::find_if(from, log.end(), test) - log.begin(); };
  const auto entryWrite = first(log.begin(), covers(folder));
  ASSERT_LT(entryWrite, log.end() - log.begin()) << "the folder's entry is written";
  EXPECT_EQ(1, std::count_if(log.begin(), log.end(), covers(folder))) << "its cluster is moved once";
  for (ULONG named : {fresh, data}) {
    SCOPED_TRACE(named == fresh ? "the new entry" : "the new data");
    const auto write = first(log.begin(), covers(named));
    ASSERT_LT(write, log.end() - log.begin()) << "written";
    const auto sync = first(log.begin() + write, [](const std::pair<ULONG, ULONG>& w) { return w.second == 0; });
    EXPECT_LT(sync, entryWrite) << "the folder's entry went out before the drive was synchronised after it";
  }
  EXPECT_EQ(0u, log.back().second) << "the flush ends synchronised";

  // As the drive reads them back (the cache keeps written packets too).
  Block back(2048);
  for (const auto& [block, content] : {std::pair{folder, entry}, std::pair{fresh, Pattern('e', fresh)},
                                       std::pair{data, Pattern('d', data)}}) {
    ASSERT_EQ(STATUS_SUCCESS, UdfScsiRead10(vcb_->DriveContext, block, back.data(), 1, TRUE));
    EXPECT_EQ(content, back) << "block " << block;
  }
}

}  // namespace
