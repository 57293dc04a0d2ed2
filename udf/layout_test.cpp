/*
 * Drives the layout step on its own. Each test builds a request with the shared test helpers, runs
 * PrepareVolumeImage and then LayOutVolume on one VolumeImage, and checks the resulting extents
 * block for block, or checks chosen extents and error codes. The fixture copies the linked extent
 * list into plain values, so a whole layout compares with one EXPECT_EQ. TearDown releases the
 * builder's pool, but a test that builds twice must release it in between.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "mkudffs.h"
#include "udf_test_support.h"
#include "udf_errors.h"

namespace udf {
namespace {

using test::ExtentCopy;

class Layout : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseBuildMemory(); }
  // Uses a fixed time so runs repeat. The volume length passed is the end of the last extent,
  // which PrepareVolumeImage set to StartBlock plus Size, with 512 more for a VAT build.
  uint32_t Lay(UdfBuildRequest& request) {
    uint32_t rc = PrepareVolumeImage(image, request, 1000000000);
    if (rc != 0) return rc;
    return LayOutVolume(image, image.LastExtent->End());
  }
  std::vector<ExtentCopy> Extents() {
    std::vector<ExtentCopy> out;
    for (ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next) out.push_back({e->Type, e->Start, e->Blocks});
    return out;
  }
  VolumeImage image{};
};

TEST_F(Layout, WorkedExampleBlockForBlock) {
  UdfBuildRequest r = test::RewritableRequest(0, 100000, true);
  r.Flags |= UDF_FLAG_BRIDGE;
  ASSERT_EQ(Lay(r), 0u);
  // Traced: anchors sit at 256, 512, 99743 and the last block 99999, where 99743 is 256 blocks
  // before the end. The partition runs from 1568 to 99712, so all 98144 of its blocks are free and
  // counted in the integrity tables.
  std::vector<ExtentCopy> want = {
      {EXT_RESERVED, 0, 256}, {EXT_ANCHOR, 256, 1},   {EXT_USPACE, 257, 31},    {EXT_PVDS, 288, 32},
      {EXT_LVID, 320, 32},    {EXT_RVDS, 352, 32},    {EXT_STABLE, 384, 32},    {EXT_STABLE, 416, 32},
      {EXT_USPACE, 448, 64},  {EXT_ANCHOR, 512, 1},   {EXT_USPACE, 513, 31},    {EXT_SSPACE, 544, 1024},
      {EXT_PSPACE, 1568, 98144}, {EXT_USPACE, 99712, 31}, {EXT_ANCHOR, 99743, 1}, {EXT_USPACE, 99744, 255},
      {EXT_ANCHOR, 99999, 1},
  };
  EXPECT_EQ(Extents(), want);
  EXPECT_EQ(image.Pd[0]->PartitionStartingLocation, 1568u);
  EXPECT_EQ(image.Pd[0]->PartitionLength, 98144u);
  EXPECT_EQ(image.LvidFreeSpace[0], 98144u);
  EXPECT_EQ(image.LvidSize[0], 98144u);
}

TEST_F(Layout, WriteOnceVolumeHasOneAnchorAndTakesTheFirstFreePiece) {
  UdfBuildRequest r = test::WriteOnceRequest(0, 5000);
  r.Flags |= UDF_FLAG_BRIDGE;
  // With StartBlock 1000 the first 1000 blocks stay unallocated. The partition ends at 1000 + 5000
  // + 512 = 6512, the 512 being the blocks PrepareVolumeImage adds for a VAT build, and a single
  // anchor is laid out.
  r.StartBlock = 1000;
  ASSERT_EQ(Lay(r), 0u);
  std::vector<ExtentCopy> want = {
      {EXT_USPACE, 0, 1000},   {EXT_RESERVED, 1000, 256}, {EXT_ANCHOR, 1256, 1}, {EXT_PVDS, 1257, 16},
      {EXT_LVID, 1273, 1},     {EXT_RVDS, 1274, 16},      {EXT_PSPACE, 1290, 1000 + 5000 + 512 - 1290},
  };
  EXPECT_EQ(Extents(), want);
  // Index 1 is the second partition map, whose size and free space are stored as all ones rather
  // than counted.
  EXPECT_EQ(image.LvidSize[1], 0xFFFFFFFFu);
  EXPECT_EQ(image.LvidFreeSpace[1], 0xFFFFFFFFu);
}

TEST_F(Layout, WithoutBridgeTheRecognitionSequenceFollowsTheReservedArea) {
  UdfBuildRequest r = test::RewritableRequest(1, 20000, false);
  r.BackgroundFormatStatus = 1;  // pending background format: no end anchors
  ASSERT_EQ(Lay(r), 0u);
  auto e = Extents();
  ASSERT_GE(e.size(), 4u);
  // Without the bridge flag only 16 blocks are reserved, and the recognition sequence takes blocks
  // 16 to 18.
  EXPECT_EQ(e[0], (ExtentCopy{EXT_RESERVED, 0, 16}));
  EXPECT_EQ(e[1], (ExtentCopy{EXT_VRS, 16, 3}));
  int anchors = 0;
  // Exactly one anchor must remain, and it may not be the last extent.
  for (const ExtentCopy& x : e) anchors += x.Type == EXT_ANCHOR;
  EXPECT_EQ(anchors, 1);
  EXPECT_NE(e.back().Type, uint32_t(EXT_ANCHOR));
}

TEST_F(Layout, DefectsSplitTheFreeSpaceOrLeaveNoRoomForThePartition) {
  UdfBuildRequest r = test::RewritableRequest(0, 100000, false);
  r.Flags |= UDF_FLAG_BRIDGE;
  r.Defects = {{5000, 100}};
  ASSERT_EQ(Lay(r), 0u);
  // PrepareVolumeImage empties the request's defect list once it has marked each range as a bad
  // extent.
  EXPECT_TRUE(r.Defects.empty());
  // The piece after the defect still holds 4N/5 blocks.
  EXPECT_EQ(image.Pd[0]->PartitionStartingLocation, 5120u);
  // The second build in this test needs the pool released first.
  ReleaseBuildMemory();

  UdfBuildRequest big = test::RewritableRequest(0, 100000, false);
  big.Flags |= UDF_FLAG_BRIDGE;
  // A defect in the middle splits the volume into two pieces of about 50000 blocks each, and
  // layout finds no room for the partition in either.
  big.Defects = {{50000, 10}};
  EXPECT_EQ(Lay(big), kErrNoPartitionSpace);
}

// With no anchor at the volume's end, a defect at 256 would leave the volume
// without an anchor any reader looks for: the build fails instead. The
// anchor at 512 of a bridge volume is no substitute.
TEST_F(Layout, ADefectAtTheOnlyReadableAnchorFailsTheBuild) {
  // TearDown runs once per test, so each loop pass releases the pool itself.
  for (bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "bridge" : "no bridge");
    UdfBuildRequest r = test::RewritableRequest(1, 20000, false);
    if (bridge) r.Flags |= UDF_FLAG_BRIDGE;
    r.BackgroundFormatStatus = 1;  // pending background format: no end anchors
    r.Defects = {{256, 32}};
    EXPECT_EQ(Lay(r), kErrNoReadableAnchor);
    ReleaseBuildMemory();
  }
}

TEST_F(Layout, ADefectiveAnchorBlockGetsNoAnchor) {
  UdfBuildRequest r = test::RewritableRequest(0, 20000, false);
  r.Flags |= UDF_FLAG_BRIDGE;
  // With end anchors written, a defect on block 256 still lets the build succeed; no anchor is
  // placed on that block.
  r.Defects = {{256, 1}};
  ASSERT_EQ(Lay(r), 0u);
  for (ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next)
    if (e->Type == EXT_ANCHOR) {
      EXPECT_NE(e->Start, 256u);
    }
}

}  // namespace
}  // namespace udf
