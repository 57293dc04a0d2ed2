// A file's allocation on a UDF 2.60 volume with a mirrored metadata
// partition: the allocation size settled and checked, raised against the
// reserve, and cut with the blocks beyond the cut given back, in the
// physical partition and in the metadata partition (with the mirror's
// pending pieces) once the entry without them is written back.
#include "udf_test_support.h"
#include "space_fixture.h"

namespace {

using namespace udfdrv::testing;

// A data file record of the test's own, outside the file table.
struct TestFile {
  explicit TestFile(PVCB vcb, USHORT partition = 0) {
    Fcb.Header.NodeTypeCode = UDF_NTC_FCB_DATA;
    Fcb.Vcb = vcb;
    FsRtlInitializeLargeMcb(&Fcb.ExtentMcb, PagedPool);
    Fcb.FcbState = FCB_STATE_MCB_INITIALIZED;
    Fcb.ExtentPartition = partition;
  }
  ~TestFile() {
    FsRtlUninitializeLargeMcb(&Fcb.ExtentMcb);
    UdfDropHeldRuns(&Fcb);
  }
  // What the entry's write-back does once the entry is on the disc.
  // The entry staged without the held runs; they wait for the flush that
  // writes it.
  void WrittenBack(PIRP_CONTEXT c) { UdfReleaseHeldRuns(c, Fcb.Vcb, UdfTakeHeldRuns(c, &Fcb)); }
  // That flush: the runs are taken as it begins and freed once it has ended.
  void Flushed(PIRP_CONTEXT c) { UdfFreedRunsWritten(c, Fcb.Vcb, UdfTakeFreedRuns(c, Fcb.Vcb), TRUE); }
  void Sizes(LONGLONG allocation, LONGLONG file) {
    Fcb.Header.AllocationSize.QuadPart = allocation;
    Fcb.Header.FileSize.QuadPart = Fcb.Header.ValidDataLength.QuadPart = file;
  }
  ULONG Runs() { return FsRtlNumberOfRunsInLargeMcb(&Fcb.ExtentMcb); }
  DataFcb Fcb{};
};

class FileAllocationTest : public SpaceTest {
 protected:
  void SetUp() override {
    SpaceTest::SetUp();
    udf::UdfBuildRequest r = udf::test::RewritableRequest(3, 20000, false);
    r.FullMirror = true;
    Build(r);
    Insert(DiscSpec{});
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    ASSERT_EQ(STATUS_SUCCESS, Create());
    ASSERT_TRUE(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE);
    m_ = vcb_->SpaceManager;
  }
  // Mapped runs of the pending runs (the map counts its gaps as runs too).
  ULONG PendingRuns() {
    ULONG n = 0;
    LONGLONG vbn = 0, lbn = 0, count = 0;
    for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&vcb_->PendingAllocationMcb, i, &vbn, &lbn, &count); ++i)
      n += lbn != -1 ? 1 : 0;
    return n;
  }
  PSPACE_MANAGER m_ = nullptr;
};

TEST_F(FileAllocationTest, CheckSettlesAnUnknownSizeAndRefusesAFileLargerThanItsAllocation) {
  TestFile f(vcb_);
  f.Sizes(-1, 5000);
  FsRtlAddLargeMcbEntry(&f.Fcb.ExtentMcb, 0, 3000, 4);
  EXPECT_EQ(STATUS_SUCCESS, UdfCheckAllocation(c_, &f.Fcb));
  EXPECT_EQ(4 * 2048, f.Fcb.Header.AllocationSize.QuadPart) << "the extents end after the size's blocks";
  f.Sizes(2048, 5000);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfCheckAllocation(c_, &f.Fcb));
  f.Sizes(-1, 5000);
  FsRtlTruncateLargeMcb(&f.Fcb.ExtentMcb, 0);
  EXPECT_EQ(STATUS_SUCCESS, UdfExtendAllocation(c_, &f.Fcb, nullptr, 100)) << "settled first, then nothing to add";
  EXPECT_EQ(3 * 2048, f.Fcb.Header.AllocationSize.QuadPart);
}

TEST_F(FileAllocationTest, ExtendRaisesTheSizeAgainstTheReserveAndTakesNoBlocks) {
  TestFile f(vcb_);
  f.Sizes(0, 0);
  const ULONGLONG free = m_->FreeBlocks;
  EXPECT_EQ(STATUS_SUCCESS, UdfExtendAllocation(c_, &f.Fcb, nullptr, 1));
  EXPECT_EQ(2048, f.Fcb.Header.AllocationSize.QuadPart);
  EXPECT_EQ(free, m_->FreeBlocks) << "blocks come at write time";
  EXPECT_EQ(STATUS_SUCCESS, UdfExtendAllocation(c_, &f.Fcb, nullptr, 2048));
  EXPECT_EQ(2048, f.Fcb.Header.AllocationSize.QuadPart);
  // One block more than the reserve leaves is too much.
  m_->FreeBlocks = vcb_->ReservedBlocks + 1;
  EXPECT_EQ(STATUS_SUCCESS, UdfExtendAllocation(c_, &f.Fcb, nullptr, 2 * 2048));
  EXPECT_EQ(STATUS_DISK_FULL, UdfExtendAllocation(c_, &f.Fcb, nullptr, 4 * 2048));
  EXPECT_EQ(2 * 2048, f.Fcb.Header.AllocationSize.QuadPart);
  EXPECT_EQ(STATUS_DISK_FULL, UdfExtendAllocation(c_, &f.Fcb, nullptr, ~0ull));
  m_->FreeBlocks = free;
}

TEST_F(FileAllocationTest, TruncateHoldsTheBlocksBeyondTheCutUntilTheWriteBack) {
  TestFile f(vcb_);
  const ULONGLONG free = m_->FreeBlocks;
  ASSERT_EQ(ULONG(10 * 2048), UdfAllocateFileBlocks(c_, vcb_, 0, 10 * 2048, FALSE, 0, &f.Fcb.ExtentMcb));
  f.Sizes(10 * 2048, 10 * 2048);
  LONGLONG first = 0;
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&f.Fcb.ExtentMcb, 0, &first, nullptr, nullptr, nullptr, nullptr));
  const ULONG block = ULONG(first) - m_->Bitmap.PartitionStart;
  EXPECT_EQ(free - 10, m_->FreeBlocks);

  EXPECT_EQ(STATUS_SUCCESS, UdfTruncateAllocation(c_, &f.Fcb, 20 * 2048, 0)) << "a larger size changes nothing";
  EXPECT_EQ(10 * 2048, f.Fcb.Header.AllocationSize.QuadPart);
  f.Sizes(10 * 2048, 3000);
  EXPECT_EQ(STATUS_SUCCESS, UdfTruncateAllocation(c_, &f.Fcb, 3000, 0));
  EXPECT_EQ(2 * 2048, f.Fcb.Header.AllocationSize.QuadPart);
  // Held on the record until its entry without them is written back.
  EXPECT_EQ(free - 10, m_->FreeBlocks);
  f.WrittenBack(c_);
  EXPECT_EQ(free - 10, m_->FreeBlocks) << "held until the flush has put the entry on the disc";
  EXPECT_TRUE(UdfFreedRunsWaiting(c_, vcb_));
  // A flush that takes them and leaves its entry for the next one puts them
  // back; while it holds them they still wait (the volume is not idle).
  PVOID taken = UdfTakeFreedRuns(c_, vcb_);
  EXPECT_TRUE(UdfFreedRunsWaiting(c_, vcb_)) << "a flush holds them: the disc's bitmap still marks them used";
  UdfFreedRunsWritten(c_, vcb_, taken, FALSE);
  EXPECT_TRUE(UdfFreedRunsWaiting(c_, vcb_));
  EXPECT_EQ(free - 10, m_->FreeBlocks);
  taken = UdfTakeFreedRuns(c_, vcb_);
  EXPECT_TRUE(UdfFreedRunsWaiting(c_, vcb_));
  UdfFreedRunsWritten(c_, vcb_, taken, TRUE);
  EXPECT_FALSE(UdfFreedRunsWaiting(c_, vcb_));
  EXPECT_EQ(free - 2, m_->FreeBlocks);
  EXPECT_TRUE(RtlAreBitsSet(&m_->Bitmap.Bitmap, block, 2));
  EXPECT_TRUE(RtlAreBitsClear(&m_->Bitmap.Bitmap, block + 2, 8));
  LONGLONG vbn = 0, lbn = 0;
  ASSERT_TRUE(FsRtlLookupLastLargeMcbEntry(&f.Fcb.ExtentMcb, &vbn, &lbn));
  EXPECT_EQ(1, vbn);

  EXPECT_EQ(STATUS_SUCCESS, UdfTruncateAllocation(c_, &f.Fcb, 0, 0));
  EXPECT_EQ(0, f.Fcb.Header.AllocationSize.QuadPart);
  EXPECT_EQ(0u, f.Runs());
  EXPECT_EQ(free - 2, m_->FreeBlocks);
  f.WrittenBack(c_);
  f.Flushed(c_);
  EXPECT_EQ(free, m_->FreeBlocks);
  EXPECT_EQ(0u, PendingRuns());
}

// A directory's blocks lie in the metadata partition: cut to 0 they come
// back to the metadata bitmap, counted twice with the mirror, and neither
// their pieces nor the mirror's stay pending.
TEST_F(FileAllocationTest, TruncateGivesBackMetadataBlocksAndTheirMirrorPieces) {
  const USHORT reference = 1;
  TestFile f(vcb_, reference);
  const ULONGLONG free = m_->FreeBlocks;
  const ULONG metadataFree = RtlNumberOfClearBits(&m_->Metadata.Bitmap);
  const ULONG start = UdfAllocateRun(c_, vcb_, reference, 4, 0);
  ASSERT_NE(UDF_NO_BLOCK, start);
  EXPECT_EQ(free - 8, m_->FreeBlocks);
  EXPECT_EQ(2u, PendingRuns()) << "the metadata file's piece and the mirror's";
  ULONG physical = UDF_NO_BLOCK;
  ASSERT_EQ(4u, UdfMapLogicalBlock(c_, vcb_, reference, start, 4, &physical));
  FsRtlAddLargeMcbEntry(&f.Fcb.ExtentMcb, 0, physical, 4);
  f.Sizes(4 * 2048, 4 * 2048);
  EXPECT_EQ(STATUS_SUCCESS, UdfTruncateAllocation(c_, &f.Fcb, 0, 0));
  EXPECT_EQ(free - 8, m_->FreeBlocks) << "held until the entry is written back";
  f.WrittenBack(c_);
  EXPECT_EQ(free - 8, m_->FreeBlocks) << "held until the flush has put the entry on the disc";
  f.Flushed(c_);
  EXPECT_EQ(metadataFree, RtlNumberOfClearBits(&m_->Metadata.Bitmap));
  EXPECT_EQ(free, m_->FreeBlocks);
  EXPECT_EQ(0u, PendingRuns());
}

}  // namespace
