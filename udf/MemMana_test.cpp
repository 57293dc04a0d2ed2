#include "MemMana.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace udf {
namespace {

TEST(MemPool, HandsOutZeroedBytesFromOneChunkUntilItIsFull) {
  CMemPool pool;
  auto* a = static_cast<uint8_t*>(pool.Allocate(1000));
  auto* b = static_cast<uint8_t*>(pool.Allocate(1000));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  EXPECT_GE(b, a + 1000);
  EXPECT_TRUE(std::all_of(a, a + 1000, [](uint8_t x) { return x == 0; }));
  // Fill the rest of the chunk: the next allocation needs a new one.
  ASSERT_NE(pool.Allocate(CMemPool::kChunkSize - 2000), nullptr);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  ASSERT_NE(pool.Allocate(8), nullptr);
  EXPECT_EQ(pool.ChunkCount(), 2u);
}

TEST(MemPool, LargeAllocationGetsAChunkOfItsOwnSize) {
  CMemPool pool;
  ASSERT_NE(pool.Allocate(CMemPool::kChunkSize + 4096), nullptr);
  EXPECT_EQ(pool.ReservedBytes(), CMemPool::kChunkSize + 4096);
  // That chunk is full: a small allocation opens a new standard chunk.
  ASSERT_NE(pool.Allocate(16), nullptr);
  EXPECT_EQ(pool.ChunkCount(), 2u);
  EXPECT_EQ(pool.ReservedBytes(), 2 * CMemPool::kChunkSize + 4096);
}

TEST(MemPool, ReleaseAllReturnsEveryChunkAndARefusedChunkGivesNull) {
  CMemPool pool;
  pool.Allocate(10);
  pool.Allocate(CMemPool::kChunkSize);
  pool.ReleaseAll();
  EXPECT_EQ(pool.ChunkCount(), 0u);
  pool.SetReserveLimit(CMemPool::kChunkSize);
  EXPECT_NE(pool.Allocate(10), nullptr);
  EXPECT_EQ(pool.Allocate(CMemPool::kChunkSize), nullptr);
}

}  // namespace
}  // namespace udf
