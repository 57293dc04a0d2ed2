/*
 * Checks the descriptor CRC against known values and that tag building covers chained chunks, the
 * revision-dependent version, partition-relative locations, the 16-bit CRC length cap and
 * finishing a tag written into a raw block. The fixture restores the templates before building
 * each image, because SetUdfRevision and other tests change shared state.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "defaults.h"
#include "image.h"

namespace udf {
namespace {

TEST(UdfCrc, KnownAnswers) {
  const uint8_t ecma[] = {0x70, 0x6A, 0x77};  // ECMA-167's example bytes
  EXPECT_EQ(UdfCrc(ecma, 3, 0), 0x3299);
  // The standard check input "123456789" is used here, and it must give 0x31C3 for this CRC.
  EXPECT_EQ(UdfCrc(reinterpret_cast<const uint8_t*>("123456789"), 9, 0), 0x31C3);
  // Running over pieces in turn gives the CRC of the whole.
  EXPECT_EQ(UdfCrc(ecma + 1, 2, UdfCrc(ecma, 1, 0)), 0x3299);
}

class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDefaultDescriptors();
    ASSERT_TRUE(InitVolumeImage(image, pool, 1000000000));
  }
  CMemPool pool;
  VolumeImage image{};
};

TEST_F(Tags, CrcRunsOverAllChunksAndVersionFollowsTheRevision) {
  ImageExtent* e = NewExtent(image, EXT_PVDS, 288, 32);
  uint8_t body[100];
  for (int i = 0; i < 100; ++i) body[i] = uint8_t(i * 7);
  ImageData* first = NewImageData(image, 40, body);
  // The descriptor lies 5 blocks into an extent that starts at 288, so its absolute location is
  // 293. Its two chunks give 100 bytes, so the CRC length is 84.
  ImageDescriptor* d = AddDescriptor(image, e, TAG_PVD, 5, 0, first);
  AppendDescriptorData(d, NewImageData(image, 60, body + 40));
  ASSERT_EQ(d->Length, 100u);

  SetUdfRevision(image, 0x0150);
  DescriptorTag tag = BuildDescriptorTag(image, e, d, 1);
  EXPECT_EQ(tag.DescriptorVersion, 2);
  EXPECT_EQ(tag.DescriptorCrcLength, 84);
  EXPECT_EQ(tag.DescriptorCrc, UdfCrc(body + 16, 84, 0));
  EXPECT_EQ(tag.TagLocation, 293u);
  uint8_t sum = 0;
  const auto* t = reinterpret_cast<const uint8_t*>(&tag);
  for (int i = 0; i < 16; ++i) sum = uint8_t(sum + (i == 4 ? 0 : t[i]));
  EXPECT_EQ(tag.TagChecksum, sum);

  SetUdfRevision(image, 0x0200);
  EXPECT_EQ(BuildDescriptorTag(image, e, d, 1).DescriptorVersion, 3);
}

TEST_F(Tags, PartitionDescriptorsArePartitionRelative) {
  // With the partition starting where the extent does, the test expects a location of 800 + 5 -
  // 800 = 5.
  image.Pd[0]->PartitionStartingLocation = 800;
  ImageExtent* part = NewExtent(image, EXT_PSPACE, 800, 1000);
  ImageDescriptor* d = AddDescriptor(image, part, TAG_FE, 5, 176, nullptr);
  EXPECT_EQ(BuildDescriptorTag(image, part, d, 1).TagLocation, 5u);
  ImageExtent* meta = NewExtent(image, EXT_MSPACE, 832, 64);
  ImageDescriptor* m = AddDescriptor(image, meta, TAG_FSD, 0, 512, nullptr);
  // In metadata space, the location is the block offset itself, whatever the extent's start of
  // 832.
  EXPECT_EQ(BuildDescriptorTag(image, meta, m, 1).TagLocation, 0u);
}

TEST_F(Tags, BareTagHasNoCrcAndLongDescriptorsCapTheCrcLength) {
  ImageExtent* e = NewExtent(image, EXT_ANCHOR, 256, 1);
  ImageDescriptor* bare = AddDescriptor(image, e, TAG_TD, 0, 16, nullptr);
  DescriptorTag tag = BuildDescriptorTag(image, e, bare, 1);
  EXPECT_EQ(tag.DescriptorCrcLength, 0);
  // A 16-byte descriptor has nothing after its tag, so the CRC run is empty and keeps its seed of
  // 0.
  EXPECT_EQ(tag.DescriptorCrc, 0);
  // The space bitmap of a large partition is longer than a 16-bit length.
  ImageDescriptor* big = AddDescriptor(image, e, TAG_SBD, 0, 200000, nullptr);
  // This byte lies inside the first 65535 bytes after the tag, so it affects the CRC being
  // compared.
  big->FirstData->Buffer[100] = 0x55;
  tag = BuildDescriptorTag(image, e, big, 1);
  EXPECT_EQ(tag.DescriptorCrcLength, 0xFFFF);
  EXPECT_EQ(tag.DescriptorCrc, UdfCrc(big->FirstData->Buffer + 16, 0xFFFF, 0));
}

TEST_F(Tags, FinishingABufferTagComputesCrcThenChecksum) {
  uint8_t buffer[2048] = {};
  DescriptorTag tag{};
  tag.TagIdentifier = TAG_ANCHOR;
  tag.DescriptorVersion = 3;
  tag.TagSerialNumber = 1;
  tag.DescriptorCrcLength = 496;
  tag.TagLocation = 256;
  std::memcpy(buffer, &tag, sizeof tag);
  // This byte lies within the 496 bytes the CRC covers.
  buffer[20] = 0x10;
  FinishDescriptorTag(buffer);
  std::memcpy(&tag, buffer, sizeof tag);
  EXPECT_EQ(tag.DescriptorCrc, UdfCrc(buffer + 16, 496, 0));
  EXPECT_EQ(tag.TagChecksum, TagChecksum(tag));
}

}  // namespace
}  // namespace udf
