// BCBs as a file system meets them: exclusive pins, flushes that wait for
// them, PIN_IF_BCB and the write-through of a repinned BCB.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cache_test_fs.h"
#include "ostrel/testing/wait_for.h"

namespace {

using cachetest::CacheFs;
using cachetest::CacheTest;
using cachetest::TestFcb;

// 512 bytes at the second page pinned, set to 0x13 and made dirty, the BCB
// repinned and its pin let go: the BCB a file system keeps to write through
// later (nullptr when the pin failed).
PVOID DirtyRepinnedBcb(PFILE_OBJECT fo) {
  LARGE_INTEGER at = MakeLargeInteger(PAGE_SIZE);
  PVOID bcb, data;
  if (!CcPinRead(fo, &at, 512, PIN_WAIT, &bcb, &data)) return nullptr;
  std::memset(data, 0x13, 512);
  CcSetDirtyPinnedData(bcb, nullptr);
  // The repin keeps the BCB alive past the unpin on the next line, so the pointer returned here
  // can still be handed to CcUnpinRepinnedBcb; each CcRepinBcb needs its own CcUnpinRepinnedBcb.
  CcRepinBcb(bcb);
  CcUnpinData(bcb);
  return bcb;
}

TEST_F(CacheTest, AnExclusivePinKeepsOtherPinsOutUntilItIsUnpinned) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(PAGE_SIZE + 100);
  PVOID shared1, shared2, data;
  ASSERT_TRUE(CcPinRead(fo, &at, 200, PIN_WAIT, &shared1, &data));
  // A second shared pin of the same range from another thread succeeds while the first is still
  // held.
  std::thread([&] { EXPECT_TRUE(CcPinRead(fo, &at, 200, PIN_WAIT, &shared2, &data)) << "shared pins share"; }).join();
  PVOID exclusive = nullptr;
  std::thread([&] {
    // Without PIN_WAIT, an exclusive pin against outstanding shared pins answers FALSE at once
    // instead of blocking.
    EXPECT_FALSE(CcPinRead(fo, &at, 200, PIN_EXCLUSIVE, &exclusive, &data)) << "not without waiting";
  }).join();
  CcUnpinData(shared1);
  CcUnpinData(shared2);

  // With both shared pins gone, the exclusive pin can be taken; this thread now owns the range.
  ASSERT_TRUE(CcPinRead(fo, &at, 200, PIN_WAIT | PIN_EXCLUSIVE, &exclusive, &data));
  PVOID again;
  // The owning thread may pin the range again, even shared and while its exclusive pin is held.
  ASSERT_TRUE(CcPinRead(fo, &at, 10, PIN_WAIT, &again, &data)) << "its owner pins again";
  CcUnpinData(again);
  PVOID mapped;
  Read(fo, 3 * PAGE_SIZE, 10);  // resident: only the resource could make a pin wait there
  std::thread([&] {
    PVOID other;
    LARGE_INTEGER elsewhere = MakeLargeInteger(3 * PAGE_SIZE);
    // Flags of 0 mean no waiting: this pin succeeds only because page 3 is neither held nor in
    // transition.
    EXPECT_TRUE(CcPinRead(fo, &elsewhere, 10, 0, &other, &data)) << "other pages are free";
    CcUnpinData(other);
    EXPECT_TRUE(CcMapData(fo, &at, 200, MAP_WAIT, &mapped, &data)) << "a map takes no resource";
    // A no-wait shared pin of the exclusively held range fails for another thread.
    EXPECT_FALSE(CcPinRead(fo, &at, 200, 0, &again, &data));
  }).join();
  std::atomic<bool> pinned{false};
  std::thread waiter([&] {
    PVOID late;
    // PIN_WAIT makes this pin block until the exclusive pin is released.
    EXPECT_TRUE(CcPinMappedData(fo, &at, 200, PIN_WAIT, &mapped));
    late = mapped;
    pinned = true;
    CcUnpinData(late);
  });
  // A count of one page waiter shows the waiter is blocked in the pin, not merely not started yet,
  // so the check that follows is meaningful.
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return CcPageWaitersForTest() == 1; }));
  EXPECT_FALSE(pinned);
  // Releasing the exclusive pin is what lets the waiter's pin complete.
  CcUnpinData(exclusive);
  waiter.join();
  EXPECT_TRUE(pinned);
  Close(fo);
}

TEST_F(CacheTest, AFlushWaitsForAnExclusivePinOfAnotherThread) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(PAGE_SIZE);
  PVOID bcb, data;
  ASSERT_TRUE(CcPinRead(fo, &at, 512, PIN_WAIT | PIN_EXCLUSIVE, &bcb, &data));
  std::memset(data, 0x11, 512);
  CcSetDirtyPinnedData(bcb, nullptr);
  IO_STATUS_BLOCK own{};
  // Flushed from the thread that holds the exclusive pin, the flush does not wait and writes the
  // dirty page: Information is one page, although only 512 bytes were touched.
  CcFlushCache(&fcb.Sop, nullptr, 0, &own);
  EXPECT_EQ(ULONG_PTR{PAGE_SIZE}, own.Information) << "its owner flushes it at once";
  std::memset(data, 0x22, 256);  // half an update, not for the disc yet
  CcSetDirtyPinnedData(bcb, nullptr);
  CacheFs::ClearLog();
  IO_STATUS_BLOCK iosb{};
  // From another thread, the flush must wait for the exclusive pin before it writes the page.
  std::thread flusher([&] { CcFlushCache(&fcb.Sop, nullptr, 0, &iosb); });
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return CcPageWaitersForTest() == 1; }));
  // While the flusher waits, no write has been issued, so the half update never reaches the disc.
  EXPECT_TRUE(CacheFs::Named("WRITE").empty());
  // The second half is finished before the unpin, so the write the flusher then issues carries all
  // 512 bytes of 0x22.
  std::memset(static_cast<PUCHAR>(data) + 256, 0x22, 256);
  CcUnpinData(bcb);
  flusher.join();
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  // Exactly one write, issued after the unpin.
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size());
  EXPECT_EQ(std::vector<UCHAR>(512, 0x22), std::vector<UCHAR>(fcb.Disc.begin() + PAGE_SIZE, fcb.Disc.begin() + PAGE_SIZE + 512));
  Close(fo);
}

TEST_F(CacheTest, PinIfBcbFindsARangePinnedOrDirtiedThroughAPinUntilItIsWritten) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(0), copied = MakeLargeInteger(2 * PAGE_SIZE);
  PVOID bcb, probe, data;
  // PIN_IF_BCB succeeds only if a BCB already exists for the range; at first none does.
  EXPECT_FALSE(CcPinRead(fo, &at, 100, PIN_WAIT | PIN_IF_BCB, &probe, &data)) << "no BCB yet";
  ASSERT_TRUE(CcPinRead(fo, &at, 100, PIN_WAIT, &bcb, &data));
  ASSERT_TRUE(CcPinRead(fo, &at, 100, PIN_WAIT | PIN_IF_BCB, &probe, &data)) << "pinned";
  CcUnpinData(probe);
  CcSetDirtyPinnedData(bcb, nullptr);
  CcUnpinData(bcb);
  // A dirty BCB survives its last unpin until the data is written.
  ASSERT_TRUE(CcPinRead(fo, &at, 100, PIN_WAIT | PIN_IF_BCB, &probe, &data)) << "dirty and unpinned: the BCB stays";
  CcUnpinData(probe);
  Write(fo, copied.QuadPart, std::vector<UCHAR>(10, 1));
  // Data dirtied through CcCopyWrite has no BCB, so PIN_IF_BCB fails there.
  EXPECT_FALSE(CcPinRead(fo, &copied, 10, PIN_WAIT | PIN_IF_BCB, &probe, &data)) << "a copy write makes no BCB";
  IO_STATUS_BLOCK iosb{};
  // The flush writes the dirty pinned range, and with nothing pinning it the BCB is freed.
  CcFlushCache(&fcb.Sop, nullptr, 0, &iosb);
  EXPECT_FALSE(CcPinRead(fo, &at, 100, PIN_WAIT | PIN_IF_BCB, &probe, &data)) << "written: the BCB went";
  Close(fo);
}

TEST_F(CacheTest, AFailedWriteThroughOfARepinnedBcbKeepsItsDataOnlyForARetryableStatus) {
  struct Case {
    NTSTATUS Status;
    bool StaysDirty;
  } cases[] = {{STATUS_VERIFY_REQUIRED, true}, {STATUS_FILE_LOCK_CONFLICT, true}, {STATUS_DEVICE_DATA_ERROR, false}};
  for (const Case& c : cases) {
    TestFcb fcb(4 * PAGE_SIZE);
    PFILE_OBJECT fo = OpenCached(fcb);
    PVOID bcb = DirtyRepinnedBcb(fo);
    ASSERT_NE(nullptr, bcb);
    // From here the test file system fails every write with this status.
    CacheFs::FailWrites = c.Status;
    IO_STATUS_BLOCK iosb{};
    // TRUE asks for the dirty data to be written through before the repin is released.
    CcUnpinRepinnedBcb(bcb, TRUE, &iosb);
    // Reset before Close, so that close's own write can succeed and show whether the data was
    // kept.
    CacheFs::FailWrites = STATUS_SUCCESS;
    EXPECT_EQ(c.Status, iosb.Status);
    EXPECT_EQ(c.StaysDirty, CcIsThereDirtyData(Vpb())) << std::hex << c.Status;
    Close(fo);
    // The disc holds 0x13 only when the data stayed dirty and Close wrote it; for the dropped case
    // it never reaches the disc.
    EXPECT_EQ(c.StaysDirty, fcb.Disc[PAGE_SIZE] == 0x13) << std::hex << c.Status;
  }
}

TEST_F(CacheTest, ARepinnedBcbWrittenThroughReportsTheWritesStatus) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  PVOID bcb = DirtyRepinnedBcb(fo);
  ASSERT_NE(nullptr, bcb);
  // While the BCB is repinned, its range stays mapped and a purge of the whole file is refused.
  EXPECT_FALSE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE)) << "the repin keeps the range mapped";
  IO_STATUS_BLOCK iosb{};
  CacheFs::FailWrites = STATUS_VERIFY_REQUIRED;
  // A second repin, matched by the two CcUnpinRepinnedBcb calls below.
  CcRepinBcb(bcb);
  CcUnpinRepinnedBcb(bcb, TRUE, &iosb);
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, iosb.Status);
  EXPECT_TRUE(CcIsThereDirtyData(Vpb())) << "kept to be written after the verify";
  CacheFs::FailWrites = STATUS_SUCCESS;
  // FALSE asks for no write-through: the repin is released and the still-dirty data is left for
  // later.
  CcUnpinRepinnedBcb(bcb, FALSE, &iosb);
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  // The one logged write is the failed write-through attempt, so the FALSE unpin issued no write
  // of its own.
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size()) << "no write without write-through";
  Close(fo);
  // Close writes the kept data, so the disc ends with the 512 bytes of 0x13.
  EXPECT_EQ(std::vector<UCHAR>(512, 0x13), std::vector<UCHAR>(fcb.Disc.begin() + PAGE_SIZE, fcb.Disc.begin() + PAGE_SIZE + 512));
}

}  // namespace
