// Tagged pool, leak report, failure injection and lookaside lists.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "nt/ex.h"

namespace {

TEST(PoolTest, ReportsWhatIsStillAllocatedPerTag) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, TAG("Tsta"));
  PVOID b = ExAllocatePoolWithTag(PagedPool, 28, TAG("Tsta"));
  PVOID c = ExAllocatePoolWithTag(PagedPool, 5, TAG("Tstb"));
  // The prefix matches both tags; entries come back ordered by tag name, so Tsta is first.
  auto report = ExPoolLeakReport("Tst");
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(TAG("Tsta"), report[0].Tag);
  EXPECT_EQ(2u, report[0].Allocations);
  // The sum is 100 + 28 = 128; paged and nonpaged blocks count together under one tag.
  EXPECT_EQ(128u, report[0].Bytes);
  EXPECT_NE(std::string::npos, ExFormatLeakReport(report).find("pool tag 'Tstb': 1 blocks, 5 bytes"));
  ExFreePoolWithTag(a, TAG("Tsta"));
  ExFreePool(b);
  ExFreePool(c);
  EXPECT_TRUE(ExPoolLeakReport("Tst").empty());
}

// Threads allocating and freeing under the same new tags at once: the counts
// per tag come out exact.
TEST(PoolTest, CountsStayExactUnderConcurrentUse) {
  // The tags are new, so four threads race to claim their slots on first use; exact counts show
  // that no tag gets two slots.
  const ULONG tags[] = {TAG("Tsc0"), TAG("Tsc1"), TAG("Tsc2"), TAG("Tsc3")};
  std::vector<std::thread> threads;
  std::vector<std::vector<PVOID>> kept(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ULONG tag = tags[i % 4];
        PVOID p = ExAllocatePoolWithTag(PagedPool, 1 + i % 64, tag);
        // Every thread keeps i = 0, 10, …, 1990. For i = 10k, i % 4 is 0 when k is even and 2 when
        // k is odd, so each thread keeps 100 blocks of tag 0 and 100 of tag 2. For example, i = 10
        // keeps an 11-byte block of tag 2.
        if (i % 10 == 0) kept[t].push_back(p);
        else ExFreePoolWithTag(p, tag);
      }
    });
  for (auto& t : threads) t.join();
  auto report = ExPoolLeakReport("Tsc");
  ASSERT_EQ(2u, report.size()) << ExFormatLeakReport(report);  // i % 10 == 0 keeps only tags 0 and 2
  SIZE_T bytes[4] = {};
  // Every thread keeps the same sizes, hence the factor 4.
  for (int i = 0; i < 2000; i += 10) bytes[i % 4] += 4 * SIZE_T(1 + i % 64);
  for (auto& u : report) {
    EXPECT_TRUE(u.Tag == tags[0] || u.Tag == tags[2]);
    EXPECT_EQ(4u * 100, u.Allocations);
    EXPECT_EQ(bytes[u.Tag == tags[0] ? 0 : 2], u.Bytes);
    EXPECT_EQ(ExPoolTagAllocations(u.Tag), u.Allocations);
  }
  for (auto& list : kept)
    for (PVOID p : list) ExFreePool(p);
  EXPECT_TRUE(ExPoolLeakReport("Tsc").empty());
  // Every Tsc1 block was freed. Its slot still exists, but the count reads 0.
  EXPECT_EQ(0u, ExPoolTagAllocations(TAG("Tsc1")));
}

TEST(PoolTest, TheNthAllocationOfATagFails) {
  // Countdown 3: the Tsto allocation does not count, the first and second Tstf allocations bring
  // it to 2 and 1, and the third fails and removes the countdown. The fourth therefore succeeds.
  ExPoolFailNthAllocation(TAG("Tstf"), 3);
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, TAG("Tsto"));  // other tags do not count
  PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, TAG("Tstf"));
  PVOID second = ExAllocatePoolWithTag(NonPagedPool, 8, TAG("Tstf"));
  EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, TAG("Tstf")));
  PVOID fourth = ExAllocatePoolWithTag(NonPagedPool, 8, TAG("Tstf"));
  EXPECT_NE(nullptr, first);
  EXPECT_NE(nullptr, second);
  EXPECT_NE(nullptr, fourth);
  for (PVOID p : {other, first, second, fourth}) ExFreePool(p);

  ExPoolFailNthAllocation(TAG("Tstf"), 1);
  NTSTATUS raised = STATUS_SUCCESS;
  try {
    // The raise flag turns the injected failure into an exception instead of a null return.
    ExAllocatePoolWithTag(PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE, 8, TAG("Tstf"));
  } catch (const NtStatusException& e) {
    raised = e.Code();
  }
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, raised);
}

TEST(LookasideTest, KeepsUpToItsDepthAndFailsThroughItsTag) {
  NPAGED_LOOKASIDE_LIST list;
  // Blocks of 48 bytes, at most 2 of them kept on the list.
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, TAG("Tstl"), 2);
  PVOID blocks[3];
  for (auto& b : blocks) b = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(3u, ExPoolTagAllocations(TAG("Tstl")));
  for (auto& b : blocks) ExFreeToNPagedLookasideList(&list, b);
  EXPECT_EQ(2u, ExPoolTagAllocations(TAG("Tstl"))) << "two kept, the third returned to pool";
  PVOID again = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_TRUE(again == blocks[0] || again == blocks[1] || again == blocks[2]);
  ExFreeToNPagedLookasideList(&list, again);
  // An empty list allocates from pool, where the injected failure applies.
  PVOID x = ExAllocateFromNPagedLookasideList(&list);
  PVOID y = ExAllocateFromNPagedLookasideList(&list);
  ExPoolFailNthAllocation(TAG("Tstl"), 1);
  EXPECT_EQ(nullptr, ExAllocateFromNPagedLookasideList(&list));
  ExFreeToNPagedLookasideList(&list, x);
  ExFreeToNPagedLookasideList(&list, y);
  ExDeleteNPagedLookasideList(&list);
  // Deleting the list returns its cached blocks to pool, which brings the count under the tag to
  // zero.
  EXPECT_EQ(0u, ExPoolTagAllocations(TAG("Tstl")));

  PAGED_LOOKASIDE_LIST paged;
  ExInitializePagedLookasideList(&paged, nullptr, nullptr, 0, 16, TAG("Tstp"), 0);
  EXPECT_EQ(4, paged.L.MaximumDepth) << "depth 0 takes the system default";
  ExDeletePagedLookasideList(&paged);
}

}  // namespace
