// The packet-cache block map: page-aligned stream runs handed out on first
// use, continued runs, runs that stay off blocks placed before, read-ahead
// runs, and lookups bounded by the highest block.
#include <gtest/gtest.h>

#include "udf_media.h"

namespace {

class CacheMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, UdfCreateCacheMap(&map_, PagedPool, 10000, 2048)); }
  void TearDown() override { UdfFreeCacheMap(&map_); }
  std::pair<ULONG, ULONG> Extend(ULONG disc, ULONG count, BOOLEAN exact = FALSE) {
    ULONG stream = 0, n = 0;
    EXPECT_TRUE(UdfExtendCacheMap(nullptr, &map_, disc, count, exact, &stream, &n));
    return {stream, n};
  }
  PACKET_CACHE_MAP map_{};
};

TEST_F(CacheMapTest, RunsArePageAlignedAndContinued) {
  EXPECT_EQ((std::pair<ULONG, ULONG>{1, 1}), Extend(1001, 1));  // stream 0-1 for disc 1000-1001
  EXPECT_EQ((std::pair<ULONG, ULONG>{2, 2}), Extend(1002, 1));  // continues: stream 2-3 for 1002-1003
  EXPECT_EQ((std::pair<ULONG, ULONG>{4, 2}), Extend(5000, 1));  // a new run at stream 4
  ULONG disc = 0, count = 0;
  ASSERT_TRUE(UdfLookupStreamBlock(&map_, 3, &disc, &count));
  EXPECT_EQ(1003u, disc);
  ASSERT_TRUE(UdfLookupCacheMap(&map_, 5001, &disc, &count));
  EXPECT_EQ(5u, disc);
  // Already mapped with a run as long as asked: nothing to do.
  ULONG stream = 0, n = 0;
  EXPECT_FALSE(UdfExtendCacheMap(nullptr, &map_, 1000, 2, FALSE, &stream, &n));
  // An exact end stops the run at the block asked for.
  EXPECT_EQ((std::pair<ULONG, ULONG>{6, 3}), Extend(7000, 3, TRUE));  // the last run ended at stream 5
  EXPECT_FALSE(UdfLookupCacheMap(&map_, 7003, &disc, &count));
}

// A disc block has one stream block: the page rounding of a new run neither
// takes the head of a page placed before nor runs into a later run.
TEST_F(CacheMapTest, ANewRunStaysOffBlocksPlacedBefore) {
  EXPECT_EQ((std::pair<ULONG, ULONG>{0, 1}), Extend(1000, 1, TRUE));  // stream 0 for disc 1000 alone
  EXPECT_EQ((std::pair<ULONG, ULONG>{2, 2}), Extend(5000, 1));
  EXPECT_EQ((std::pair<ULONG, ULONG>{4, 2}), Extend(1001, 1));  // not 1000-1001: 1000 is placed
  EXPECT_EQ((std::pair<ULONG, ULONG>{7, 3}), Extend(997, 4));   // 996-999: 1000 is placed
  ULONG stream = 0, count = 0;
  for (auto [disc, want] :
       {std::pair<ULONG, ULONG>{1000, 0}, {1001, 4}, {1002, 5}, {996, 6}, {997, 7}, {999, 9}, {5000, 2}}) {
    ASSERT_TRUE(UdfLookupCacheMap(&map_, disc, &stream, &count)) << disc;
    EXPECT_EQ(want, stream) << disc;
  }
}

// Read-ahead continues the last run over blocks not placed yet, and only
// the last run.
TEST_F(CacheMapTest, ReadAheadContinuesOnlyTheLastRun) {
  Extend(2001, 1);                                      // stream 0-1 for 2000-2001
  EXPECT_EQ(0u, UdfContinueCacheMap(&map_, 2003, 8));   // not right after the last run
  Extend(2010, 1, TRUE);                                // stream 2 for 2010
  Extend(2004, 1);                                      // stream 4-5 for 2004-2005
  EXPECT_EQ(4u, UdfContinueCacheMap(&map_, 2006, 30));  // 2006-2009: 2010 is placed
  ULONG stream = 0, count = 0;
  ASSERT_TRUE(UdfLookupCacheMap(&map_, 2004, &stream, &count));
  EXPECT_EQ(4u, stream);
  EXPECT_EQ(6u, count) << "one run 2004-2009";
  ASSERT_TRUE(UdfLookupCacheMap(&map_, 2010, &stream, &count));
  EXPECT_EQ(2u, stream);
  EXPECT_EQ(0u, UdfContinueCacheMap(&map_, 9999, 0));
  Extend(9998, 1);  // 9998-9999
  EXPECT_EQ(1u, UdfContinueCacheMap(&map_, 10000, 5)) << "up to the highest block";
}

// A run that ends mid-page leaves the page's tail unmapped; the page may be
// in the cache already, read with a hole there, so neither a continued run
// nor read-ahead ever hands that tail out.
TEST_F(CacheMapTest, ARunEndingMidPageIsNotContinuedIntoItsPage) {
  EXPECT_EQ((std::pair<ULONG, ULONG>{0, 1}), Extend(3000, 1, TRUE));  // stream 0 alone; stream 1 stays a hole
  EXPECT_EQ(0u, UdfContinueCacheMap(&map_, 3001, 4));
  EXPECT_EQ((std::pair<ULONG, ULONG>{2, 2}), Extend(3001, 1)) << "the next page, not stream 1";
  ULONG disc = 0, count = 0;
  EXPECT_FALSE(UdfLookupStreamBlock(&map_, 1, &disc, &count));
  // A page of such a run can still be taken back when a longer read needs
  // its block.
  EXPECT_EQ((std::pair<ULONG, ULONG>{4, 1}), Extend(4000, 1, TRUE));
  EXPECT_EQ((std::pair<ULONG, ULONG>{6, 2}), Extend(4000, 2));
}

TEST_F(CacheMapTest, NothingAboveTheHighestBlockIsServed) {
  Extend(9999, 2);  // disc 9998-10001, two of them above the highest block
  ULONG disc = 0, count = 0;
  EXPECT_FALSE(UdfLookupCacheMap(&map_, 10001, &disc, &count));
  ASSERT_TRUE(UdfLookupStreamBlock(&map_, 0, &disc, &count));
  EXPECT_EQ(9998u, disc);
  EXPECT_EQ(3u, count);  // cut at block 10000
  UdfResetCacheMap(&map_);
  EXPECT_FALSE(UdfLookupStreamBlock(&map_, 0, &disc, &count));
}

}  // namespace
