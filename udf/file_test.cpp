// The block allocator over a space bitmap.
#include "file.h"

#include <gtest/gtest.h>

#include "mkudffs.h"
#include "udf_test_support.h"

namespace udf {
namespace {

class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
    UdfBuildRequest r = test::RewritableRequest(0, 20000, false);
    ASSERT_EQ(PrepareVolumeImage(image, r, 1000000000), 0u);
    ASSERT_EQ(LayOutVolume(image, image.LastExtent->End()), 0u);
    ASSERT_EQ(SetupPartitionContents(image, 20000), 0u);
    partition = NextExtentOfType(image.FirstExtent, EXT_PSPACE);
  }
  void TearDown() override { ReleaseBuildMemory(); }
  VolumeImage image{};
  ImageExtent* partition = nullptr;
};

TEST_F(Allocator, TakesARunOfExactlyTheRequestedLength) {
  // Bitmap at 0-1, FSD at 2, root at 3; leave a hole of exactly 4 blocks.
  ASSERT_TRUE(MarkPartitionBlocksUsed(image, 8, 100));
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 4, false, 1), 4u);
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 1, false, 1), 108u);
}

TEST_F(Allocator, HonoursAlignmentAndSkipsShortRuns) {
  ASSERT_TRUE(MarkPartitionBlocksUsed(image, 40, 1));
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 32, false, 16), 48u);
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 16, false, 16), 16u);
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 5, false, 1), 4u);
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 5, false, 1), 9u);
  EXPECT_EQ(AllocateBlocks(image, partition, 0, 100000, false, 1), kNoBlock);
  EXPECT_FALSE(MarkPartitionBlocksUsed(image, 40, 1)) << "already used";
}

// A file entry the file helpers cannot place fails as their module's
// (module 4), not as the build step's that asked for it.
TEST(FileHelpers, FailuresAreReportedAsTheFileModules) {
  VolumeImage image{};
  UdfBuildRequest r = test::WriteOnceRequest(1, 5000);
  ASSERT_EQ(PrepareVolumeImage(image, r, 1000000000), 0u);
  ASSERT_EQ(LayOutVolume(image, image.LastExtent->End()), 0u);
  image.VatEntryCount = kBlockSize / 4 - 2;  // room for the file set and the root, not the VAT
  EXPECT_EQ(SetupPartitionContents(image, 5000) >> 16, 0x8004u);
  ReleaseBuildMemory();
}

}  // namespace
}  // namespace udf
