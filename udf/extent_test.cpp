/*
 * Flattens the extent list into plain spans so that each test can compare the whole list after
 * splitting and retyping a 1000-block volume. The tests cover range cases, refused memory,
 * defects, aligned search and descriptor ordering inside an extent.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image.h"

namespace udf {
namespace {

struct Span {
  uint32_t Type, Start, Blocks;
  bool operator==(const Span&) const = default;
};

class ExtentList : public ::testing::Test {
 protected:
  void SetUp() override {
    image.Pool = &pool;
    // Every test starts from one unused extent that covers all 1000 blocks.
    image.FirstExtent = image.LastExtent = NewExtent(image, EXT_USPACE, 0, 1000);
  }
  std::vector<Span> Spans() {
    std::vector<Span> out;
    for (ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next) out.push_back({e->Type, e->Start, e->Blocks});
    return out;
  }
  CMemPool pool;
  VolumeImage image{};
};

TEST_F(ExtentList, RetypingSplitsAndKeepsTheListWhole) {
  struct Case {
    uint32_t Start, Blocks;
    std::vector<Span> Want;
  } cases[] = {
      {0, 1000, {{EXT_PSPACE, 0, 1000}}},
      {0, 10, {{EXT_PSPACE, 0, 10}, {EXT_USPACE, 10, 990}}},
      {990, 10, {{EXT_USPACE, 0, 990}, {EXT_PSPACE, 990, 10}}},
      {100, 10, {{EXT_USPACE, 0, 100}, {EXT_PSPACE, 100, 10}, {EXT_USPACE, 110, 890}}},
  };
  for (const Case& c : cases) {
    // Re-running SetUp gives each case a fresh single-extent list. Extents from earlier cases stay
    // in the pool.
    SetUp();
    ImageExtent* e = SetExtentType(image, EXT_PSPACE, c.Start, c.Blocks);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Start, c.Start);
    EXPECT_EQ(Spans(), c.Want) << "range " << c.Start << "+" << c.Blocks;
    EXPECT_EQ(image.LastExtent->End(), 1000u);
  }
}

TEST_F(ExtentList, RangeLongerThanItsExtentRetypesOnlyThatExtent) {
  SetExtentType(image, EXT_BAD, 100, 10);
  testing::internal::CaptureStdout();
  // After the defect split, blocks 0-99 form one extent. The 200-block range is longer, so only
  // those 100 blocks are retyped.
  ImageExtent* e = SetExtentType(image, EXT_RESERVED, 0, 200);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(printed, "trying to change type of multiple extents. the start = 0\n");
  EXPECT_EQ(Spans(), (std::vector<Span>{{EXT_RESERVED, 0, 100}, {EXT_BAD, 100, 10}, {EXT_USPACE, 110, 890}}));
}

// A split the pool cannot give an extent for fails as the extent module's
// (module 3), and the list stays whole.
TEST_F(ExtentList, RefusedMemoryIsTheExtentModulesFailure) {
  // The test relies on the limit and on draining the pool, first in large and then in small
  // pieces, so that the next allocation is refused.
  pool.SetReserveLimit(pool.ReservedBytes());
  for (size_t piece : {size_t{4096}, size_t{8}})
    while (pool.Allocate(piece) != nullptr) {
    }
  EXPECT_EQ(SetExtentType(image, EXT_PVDS, 10, 5), nullptr);
  EXPECT_EQ(image.HelperFailure >> 16, 0x8003u);
  EXPECT_EQ(Spans(), (std::vector<Span>{{EXT_USPACE, 0, 1000}}));
}

TEST_F(ExtentList, DefectiveExtentsAreSkippedAndNonMeetingRangesRefused) {
  SetExtentType(image, EXT_BAD, 100, 10);
  EXPECT_EQ(FindExtentAt(image, 105)->Start, 110u);
  // A range inside the defect that ends before the next extent meets nothing.
  EXPECT_EQ(SetExtentType(image, EXT_ANCHOR, 105, 1), nullptr);
  // A range that starts in the defect and runs into the next extent.
  ImageExtent* e = SetExtentType(image, EXT_PVDS, 105, 15);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Spans(), (std::vector<Span>{{EXT_USPACE, 0, 100}, {EXT_BAD, 100, 10}, {EXT_PVDS, 110, 10}, {EXT_USPACE, 120, 880}}));
}

TEST_F(ExtentList, AlignedFirstFitSkipsPiecesThatLoseTooMuchToAlignment) {
  SetExtentType(image, EXT_ANCHOR, 256, 1);
  ImageExtent* from = FindExtentAt(image, 256);
  // The search starts at the anchor and goes on to the unused piece at 257. 257 % 32 = 1, so the
  // start moves up 31 blocks to 288.
  EXPECT_EQ(FindAlignedSpace(from, EXT_USPACE, 32, 32), 288u);
  SetExtentType(image, EXT_ANCHOR, 300, 1);
  // 257-299 holds 32 blocks only from 288 on, which runs into 300: next piece.
  EXPECT_EQ(FindAlignedSpace(FindExtentAt(image, 256), EXT_USPACE, 32, 32), 320u);
  // No piece holds 5000 blocks.
  EXPECT_EQ(FindAlignedSpace(from, EXT_USPACE, 5000, 1), kNoBlock);
}

TEST_F(ExtentList, DescriptorsKeepOffsetOrderAndEqualOffsetsKeepInsertionOrder) {
  ImageExtent* e = image.FirstExtent;
  // Offsets are added as 5, 1, 5, 9. The second 5 goes after the first because insertion follows
  // the last descriptor at or before its offset.
  ImageDescriptor* d5 = AddDescriptor(image, e, 1, 5, 16, nullptr);
  ImageDescriptor* d1 = AddDescriptor(image, e, 2, 1, 16, nullptr);
  ImageDescriptor* d5b = AddDescriptor(image, e, 3, 5, 16, nullptr);
  ImageDescriptor* d9 = AddDescriptor(image, e, 4, 9, 16, nullptr);
  std::vector<ImageDescriptor*> order;
  for (ImageDescriptor* d = e->FirstDescriptor; d != nullptr; d = d->Next) order.push_back(d);
  EXPECT_EQ(order, (std::vector<ImageDescriptor*>{d1, d5, d5b, d9}));
  EXPECT_EQ(FindDescriptor(e, 5), d5);
  EXPECT_EQ(FindDescriptor(e, 7), d5b);
  EXPECT_EQ(FindDescriptor(e, 0), nullptr);
  EXPECT_EQ(FindDescriptor(e, 50), d9);
  EXPECT_EQ(FindDescriptorById(e->FirstDescriptor, 3), d5b);
  // The last descriptor sits at offset 9 and its 16 bytes round up to one block.
  EXPECT_EQ(BlockAfterLastDescriptor(e), 10u);
}

}  // namespace
}  // namespace udf
