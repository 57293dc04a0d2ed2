// The cache manager's background work seen from a file system: the lazy
// writer on the virtual clock, cache-map teardown after it, write throttling
// and read-ahead.
#include "cache_test_fs.h"
#include "nt/infoclass.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using cachetest::CacheFs;
using cachetest::CacheTest;
using cachetest::Event;
using cachetest::TestFcb;

// The virtual clock lasts as long as each test; time moves only when a test calls
// NtAdvanceAndRunUntilIdle, whose argument counts milliseconds (2999 then 1 crosses the 3 s first
// pass).
class LazyWriterTest : public CacheTest {
 protected:
  ostrel::VirtualClockScope clock_{false};
};

// Reduces a log to its event names, so a test can compare the order of calls in one expression.
std::vector<std::string> Kinds(const std::vector<Event>& log) {
  std::vector<std::string> out;
  for (auto& e : log) out.push_back(e.What);
  return out;
}

// The file grows to 2 pages plus 100 bytes while the valid data length stays at 2 pages, so the
// pass must write the dirty page and then move the valid data to the new end.
TEST_F(LazyWriterTest, WritesDirtyPagesThenAdvancesTheEndOfFileUnderTheCacheTopLevelValue) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  fcb.Header.FileSize.QuadPart = fcb.Header.AllocationSize.QuadPart = 2 * PAGE_SIZE + 100;
  CC_FILE_SIZES sizes = fcb.Sizes();  // the valid data length stays at the old end
  CcSetFileSizes(fo, &sizes);
  Write(fo, 2 * PAGE_SIZE, std::vector<UCHAR>(100, 0x44));
  // 2999 ms is one short of the first pass; the extra 1 ms below lands exactly on it.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(2999));
  EXPECT_TRUE(CacheFs::Log().empty()) << "the first pass comes 3 s after the cache got dirty";
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1));
  auto log = CacheFs::Log();
  ASSERT_EQ((std::vector<std::string>{"AcquireForLazyWrite", "WRITE", "SETINFO", "ReleaseFromLazyWrite"}), Kinds(log));
  EXPECT_EQ(nullptr, log[0].TopLevel) << "the cache manager leaves the top-level value to the file system";
  EXPECT_NE(KeGetCurrentThread(), log[0].Thread);
  EXPECT_TRUE(PsIsSystemThread(log[0].Thread));
  // Entries 1 and 2 (WRITE and SETINFO) run inside the acquire on the same system thread, under
  // the cache top-level value.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(FSRTL_CACHE_TOP_LEVEL_IRP, log[i].TopLevel) << log[i].What;
    EXPECT_EQ(log[0].Thread, log[i].Thread) << log[i].What;
    EXPECT_TRUE(log[i].Flags & IRP_PAGING_IO) << log[i].What;
  }
  EXPECT_TRUE(log[1].Flags & IRP_NOCACHE);
  EXPECT_EQ(LONGLONG{2 * PAGE_SIZE}, log[1].Offset);
  // A whole page goes to the disc though only its first 100 bytes were written.
  EXPECT_EQ(PAGE_SIZE, log[1].Length);
  EXPECT_EQ(ULONG{FileEndOfFileInformation}, log[2].InfoClass);
  EXPECT_TRUE(log[2].AdvanceOnly);
  EXPECT_EQ(2 * PAGE_SIZE + 100, log[2].Offset) << "the new valid data length";
  EXPECT_EQ(std::vector<UCHAR>(100, 0x44), std::vector<UCHAR>(fcb.Disc.begin() + 2 * PAGE_SIZE, fcb.Disc.end()));
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  // Another 5 s with no new entry: a clean cache schedules no more passes.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(5000));
  EXPECT_EQ(4u, CacheFs::Log().size()) << "nothing left to write, no further pass";
  Close(fo);
}

// The paging writes of the next lazy-writer pass, as (page, pages).
std::vector<std::pair<LONGLONG, ULONG>> NextPass() {
  // The log is cleared first so only this pass's writes are returned; 1000 ms is one pass
  // interval, and the offsets and lengths are turned into pages, e.g. a write at 16 * PAGE_SIZE of
  // 16 pages becomes {16, 16}.
  CacheFs::ClearLog();
  EXPECT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  std::vector<std::pair<LONGLONG, ULONG>> out;
  for (auto& e : CacheFs::Named("WRITE")) out.emplace_back(e.Offset / PAGE_SIZE, e.Length / PAGE_SIZE);
  return out;
}
using Writes = std::vector<std::pair<LONGLONG, ULONG>>;

// 256 dirty pages: pass 1 writes 256 / 8 = 32 as two 16-page clusters, pass 2 writes 224 / 8 = 28
// as 16 + 12, pass 3 writes 196 / 8 = 24.5 taken as 25, from page 60: 4 up to the view end at page
// 64, then 16, then 5.
TEST_F(LazyWriterTest, APassWritesAnEighthOfTheDirtyPagesFromWhereTheLastStoppedIn64KbClusters) {
  constexpr ULONG kPages = 256;  // four views
  TestFcb fcb(kPages * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  Write(fo, 0, std::vector<UCHAR>(kPages * PAGE_SIZE, 0x21));
  // 2000 ms here plus NextPass's 1000 ms reach the 3 s first pass.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(2000));
  EXPECT_EQ((Writes{{0, 16}, {16, 16}}), NextPass()) << "32 of 256 pages";
  EXPECT_EQ((Writes{{32, 16}, {48, 12}}), NextPass()) << "28 of 224: the last cluster cut short";
  EXPECT_EQ((Writes{{60, 4}, {64, 16}, {80, 5}}), NextPass()) << "25 of 196, a cluster ends with its view";
  // A page dirtied again behind the resume point waits until the passes come round.
  Write(fo, 10 * PAGE_SIZE, std::vector<UCHAR>(PAGE_SIZE, 0x22));
  // The log is cleared so the first write seen below is where pass 3 stopped (80 + 5 = page 85),
  // and the last is page 10, reached only after the passes wrap round.
  CacheFs::ClearLog();
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  auto writes = CacheFs::Named("WRITE");
  ASSERT_LT(2u, writes.size());
  EXPECT_EQ(85 * PAGE_SIZE, writes.front().Offset);
  EXPECT_EQ(10 * PAGE_SIZE, writes.back().Offset);
  // The last write (page 10) is left out: it follows the wrap, not the write before it.
  for (size_t i = 1; i + 1 < writes.size(); ++i) {
    EXPECT_EQ(writes[i - 1].Offset + writes[i - 1].Length, writes[i].Offset) << i;
    EXPECT_GE(16 * PAGE_SIZE, writes[i].Length) << i;
  }
  std::vector<UCHAR> expected(kPages * PAGE_SIZE, 0x21);
  std::fill(expected.begin() + 10 * PAGE_SIZE, expected.begin() + 11 * PAGE_SIZE, 0x22);
  EXPECT_EQ(expected, fcb.Disc);
  Close(fo);
}

// File size 80 pages, valid data 16; the write dirties pages 16 to 79, so the first pass (64 / 8 =
// 8 pages, 16 to 23) may move the valid data only to page 24, and the second (56 / 8 = 7, 24 to
// 30) to page 31.
TEST_F(LazyWriterTest, APartialPassMovesTheValidDataOnlyUpToTheFirstPageLeftDirty) {
  TestFcb fcb(16 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  fcb.Header.FileSize.QuadPart = fcb.Header.AllocationSize.QuadPart = 80 * PAGE_SIZE;
  CC_FILE_SIZES sizes = fcb.Sizes();  // the valid data length stays at 16 pages
  CcSetFileSizes(fo, &sizes);
  Write(fo, 16 * PAGE_SIZE, std::vector<UCHAR>(64 * PAGE_SIZE, 0x31));
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(2000));
  EXPECT_EQ((Writes{{16, 8}}), NextPass());
  auto valid = CacheFs::Named("SETINFO");
  ASSERT_EQ(1u, valid.size());
  EXPECT_TRUE(valid[0].AdvanceOnly);
  EXPECT_EQ(24 * PAGE_SIZE, valid[0].Offset) << "below the data written after it";
  EXPECT_EQ((Writes{{24, 7}}), NextPass()) << "the packet of pages 16-31 reaches the disc in two writes";
  ASSERT_EQ(1u, CacheFs::Named("SETINFO").size());
  EXPECT_EQ(31 * PAGE_SIZE, CacheFs::Named("SETINFO")[0].Offset);
  Close(fo);
}

// 128 dirty pages over two files; the first pass takes 128 / 8 = 16, all from the first file, so
// only that file is acquired. The next takes 112 / 8 = 14 and starts with the second file at
// offset 0.
TEST_F(LazyWriterTest, AFileThePassDidNotReachComesFirstOnTheNext) {
  TestFcb first(64 * PAGE_SIZE), second(64 * PAGE_SIZE);
  PFILE_OBJECT a = OpenCached(first);
  PFILE_OBJECT b = OpenCached(second);
  Write(a, 0, std::vector<UCHAR>(64 * PAGE_SIZE, 1));
  Write(b, 0, std::vector<UCHAR>(64 * PAGE_SIZE, 2));
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(2000));
  EXPECT_EQ((Writes{{0, 16}}), NextPass()) << "16 of 128 pages, all from the first file";
  EXPECT_EQ(1u, CacheFs::Named("AcquireForLazyWrite").size());
  CacheFs::ClearLog();
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  auto acquired = CacheFs::Named("AcquireForLazyWrite");
  ASSERT_FALSE(acquired.empty());
  auto writes = CacheFs::Named("WRITE");
  ASSERT_EQ(1u, writes.size());
  // The first file still has 48 dirty pages, yet this pass writes only the second file.
  EXPECT_EQ(14 * PAGE_SIZE, writes[0].Length) << "14 of 112";
  EXPECT_EQ(0, writes[0].Offset) << "the second file, from its start";
  EXPECT_EQ(std::vector<UCHAR>(14 * PAGE_SIZE, 2), std::vector<UCHAR>(second.Disc.begin(), second.Disc.begin() + 14 * PAGE_SIZE));
  Close(a);
  Close(b);
}

// A driver's modified-page-writer slots: the answer they give, and what they saw.
struct ModWriteSlots {
  // Static because the slots are plain function pointers in the fast I/O table: the test sets
  // Answer and reads Endings and Released between calls.
  static inline NTSTATUS Answer = STATUS_SUCCESS;
  static inline std::vector<LONGLONG> Endings;
  static inline std::vector<PERESOURCE> Released;
  // Records the end of the write it is asked about; on a failing Answer it refuses without taking
  // anything, otherwise it hands back the FCB's paging resource held shared as the one to release.
  static NTSTATUS Acquire(PFILE_OBJECT fo, PLARGE_INTEGER ending, PERESOURCE* resource, PDEVICE_OBJECT) {
    Endings.push_back(ending->QuadPart);
    if (!NT_SUCCESS(Answer)) return Answer;
    *resource = &static_cast<TestFcb*>(fo->FsContext)->PagingIo;
    ExAcquireResourceSharedLite(*resource, FALSE);
    return STATUS_SUCCESS;
  }
  // Records which resource the modified page writer gives back, then releases it.
  static NTSTATUS Release(PFILE_OBJECT, PERESOURCE resource, PDEVICE_OBJECT) {
    Released.push_back(resource);
    ExReleaseResourceLite(resource);
    return STATUS_SUCCESS;
  }
};

// File size 8 pages, valid data 4, all 8 dirty; page 0 is also pinned. The first 4 pages go under
// the paging resource shared; the pages past the valid data need the main resource exclusive.
TEST_F(LazyWriterTest, TheModifiedPageWriterWritesPastTheValidDataUnderFsRtlsResourcesWithNoUpdateAfter) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  fcb.Header.FileSize.QuadPart = fcb.Header.AllocationSize.QuadPart = 8 * PAGE_SIZE;
  CC_FILE_SIZES sizes = fcb.Sizes();  // the valid data length stays at 4 pages
  CcSetFileSizes(fo, &sizes);
  Write(fo, 0, std::vector<UCHAR>(8 * PAGE_SIZE, 0x41));
  LARGE_INTEGER at = MakeLargeInteger(0);
  PVOID bcb, data;
  ASSERT_TRUE(CcPinRead(fo, &at, PAGE_SIZE, PIN_WAIT, &bcb, &data));  // pins mean nothing to it

  KeEnterCriticalRegion();  // someone holds the main resource shared
  ExAcquireResourceSharedLite(&fcb.Resource, TRUE);
  // Asks for the first 4 pages, then for the whole file; only the first request's pages are
  // written.
  MmWriteModifiedPagesForTest(&fcb.Sop, &at, 4 * PAGE_SIZE);
  MmWriteModifiedPagesForTest(&fcb.Sop, nullptr, 0);
  ASSERT_TRUE(NtWaitForIdle());
  auto writes = CacheFs::Named("WRITE");
  ASSERT_EQ(1u, writes.size()) << "the write past the valid data wants the main resource exclusive";
  EXPECT_EQ(0, writes[0].Offset);
  EXPECT_EQ(4 * PAGE_SIZE, writes[0].Length);
  EXPECT_TRUE(writes[0].PagingShared);
  EXPECT_FALSE(writes[0].MainExclusive);
  // The modified page writer's write is asynchronous paging I/O: IRP_SYNCHRONOUS_PAGING_IO is
  // masked in and must be clear.
  EXPECT_EQ(ULONG{IRP_PAGING_IO | IRP_NOCACHE},
            writes[0].Flags & (IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO));
  EXPECT_EQ(FSRTL_MOD_WRITE_TOP_LEVEL_IRP, writes[0].TopLevel);
  EXPECT_TRUE(PsIsSystemThread(writes[0].Thread));
  ExReleaseResourceLite(&fcb.Resource);
  KeLeaveCriticalRegion();
  CcUnpinData(bcb);

  // With writes failing, the pages past the valid data stay dirty and are written by the next call
  // once writes succeed, this time with the main resource exclusive.
  CacheFs::FailWrites = STATUS_DEVICE_DATA_ERROR;
  MmWriteModifiedPagesForTest(&fcb.Sop, nullptr, 0);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(CcIsThereDirtyData(Vpb())) << "a failed write leaves its pages dirty";
  CacheFs::FailWrites = STATUS_SUCCESS;
  CacheFs::ClearLog();
  MmWriteModifiedPagesForTest(&fcb.Sop, nullptr, 0);
  ASSERT_TRUE(NtWaitForIdle());
  writes = CacheFs::Named("WRITE");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(4 * PAGE_SIZE, writes[0].Offset);
  EXPECT_TRUE(writes[0].MainExclusive);
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(5000));
  // Even after 5 s of lazy-writer time no SETINFO comes: this path never reports the new valid
  // data length.
  EXPECT_TRUE(CacheFs::Named("SETINFO").empty()) << "nobody tells the file system the valid data moved";
  EXPECT_EQ(std::vector<UCHAR>(8 * PAGE_SIZE, 0x41), fcb.Disc);

  // A driver's own slots: asked with the write's end; a refusal leaves the pages.
  CacheFs::FastIo.AcquireForModWrite = ModWriteSlots::Acquire;
  // With the driver's slots installed, the refused call and the accepted one both report an ending
  // of 2 pages (the dirty page at PAGE_SIZE plus its length); only the accepted one releases the
  // paging resource.
  CacheFs::FastIo.ReleaseForModWrite = ModWriteSlots::Release;
  ModWriteSlots::Endings.clear();
  ModWriteSlots::Released.clear();
  // STATUS_CANT_WAIT makes the modified page writer leave the page dirty with no write.
  ModWriteSlots::Answer = STATUS_CANT_WAIT;
  Write(fo, PAGE_SIZE, std::vector<UCHAR>(PAGE_SIZE, 0x42));
  CacheFs::ClearLog();
  MmWriteModifiedPagesForTest(&fcb.Sop, nullptr, 0);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(CacheFs::Named("WRITE").empty());
  ModWriteSlots::Answer = STATUS_SUCCESS;
  MmWriteModifiedPagesForTest(&fcb.Sop, nullptr, 0);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ((std::vector<LONGLONG>{2 * PAGE_SIZE, 2 * PAGE_SIZE}), ModWriteSlots::Endings);
  EXPECT_EQ((std::vector<PERESOURCE>{&fcb.PagingIo}), ModWriteSlots::Released);
  ASSERT_EQ(1u, CacheFs::Named("WRITE").size());
  EXPECT_TRUE(CacheFs::Named("WRITE")[0].PagingShared);
  Close(fo);
}

// Page 0 is pinned and marked dirty, page 2 dirtied by a copy write; the pass writes only page 2.
// After unpinning, a refused acquire adds an AcquireForLazyWrite but no WRITE, and the next pass
// writes page 0.
TEST_F(LazyWriterTest, PinnedPagesWaitAndARefusedAcquireIsTriedOnTheNextPass) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(0);
  PVOID bcb, data;
  ASSERT_TRUE(CcPinRead(fo, &at, PAGE_SIZE, PIN_WAIT, &bcb, &data));
  CcSetDirtyPinnedData(bcb, nullptr);
  Write(fo, 2 * PAGE_SIZE, std::vector<UCHAR>(10, 1));
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(3000));
  auto writes = CacheFs::Named("WRITE");
  ASSERT_EQ(1u, writes.size()) << "the pinned page stays dirty";
  EXPECT_EQ(LONGLONG{2 * PAGE_SIZE}, writes[0].Offset);
  EXPECT_TRUE(CcIsThereDirtyData(Vpb()));
  CcUnpinData(bcb);
  CacheFs::RefuseLazyWrite = true;
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  // Two acquires in all: the first pass's and the refused one's.
  EXPECT_EQ(2u, CacheFs::Named("AcquireForLazyWrite").size());
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size());
  CacheFs::RefuseLazyWrite = false;
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  EXPECT_EQ(2u, CacheFs::Named("WRITE").size());
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  Close(fo);
}

// STATUS_VERIFY_REQUIRED keeps the page dirty with no hard error; STATUS_DEVICE_DATA_ERROR on the
// retry drops it and raises one informational STATUS_LOST_WRITEBEHIND_DATA error.
TEST_F(LazyWriterTest, AFailedLazyWriteIsRetriedOrReportedAsLostDelayedWriteData) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  // Cleared first so the single entry checked below is this test's.
  IoClearHardErrorLog();
  Write(fo, 0, std::vector<UCHAR>(10, 0x55));
  CacheFs::FailWrites = STATUS_VERIFY_REQUIRED;
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(3000));
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size());
  EXPECT_TRUE(CcIsThereDirtyData(Vpb())) << "kept for the next pass";
  EXPECT_TRUE(IoHardErrorLog().empty());
  CacheFs::FailWrites = STATUS_DEVICE_DATA_ERROR;
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  EXPECT_EQ(2u, CacheFs::Named("WRITE").size());
  EXPECT_FALSE(CcIsThereDirtyData(Vpb())) << "dropped";
  auto popups = IoHardErrorLog();
  ASSERT_EQ(1u, popups.size());
  EXPECT_EQ(STATUS_LOST_WRITEBEHIND_DATA, popups[0].Status);
  EXPECT_TRUE(popups[0].Informational);
  CacheFs::FailWrites = STATUS_SUCCESS;
  EXPECT_TRUE(CacheFs::Named("SETINFO").empty()) << "no valid data moves after a failed pass";
  Close(fo);
  // The dropped data never reached the disc, even after close.
  EXPECT_NE(0x55, fcb.Disc[0]);
}

// Uninitializing the only private map with dirty data returns FALSE and keeps the shared map and
// its file object; a later open reuses the map without a paging read. The lazy writer then writes
// the data, tears the map down, signals the event and lets the close through. Truncating to 0
// tears it down at once.
TEST_F(LazyWriterTest, TheSharedMapOutlivesItsLastPrivateMapUntilItsDirtyDataIsWritten) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT stream = OpenCached(fcb, FO_STREAM_FILE);
  Write(stream, 0, std::vector<UCHAR>(10, 0x66));
  CACHE_UNINITIALIZE_EVENT done;
  KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
  EXPECT_FALSE(CcUninitializeCacheMap(stream, nullptr, &done));
  EXPECT_EQ(nullptr, stream->PrivateCacheMap);
  ObDereferenceObject(stream);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(0, CacheFs::Closes) << "the cache still holds the file object";
  EXPECT_EQ(0, KeReadStateEvent(&done.Event));
  EXPECT_NE(nullptr, fcb.Sop.SharedCacheMap);

  CacheFs::ClearLog();
  PFILE_OBJECT again = OpenCached(fcb);  // a new open finds the same shared map
  EXPECT_EQ(std::vector<UCHAR>(10, 0x66), Read(again, 0, 10));
  EXPECT_TRUE(CacheFs::Named("READ").empty());
  // FALSE again: the dirty data is still there, so the shared map stays.
  EXPECT_FALSE(CcUninitializeCacheMap(again, nullptr, nullptr));
  ObDereferenceObject(again);

  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(3000));
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size());
  EXPECT_EQ(1, KeReadStateEvent(&done.Event));
  EXPECT_EQ(nullptr, fcb.Sop.SharedCacheMap);
  EXPECT_EQ(nullptr, fcb.Sop.DataSectionObject);
  EXPECT_EQ(1, CacheFs::Closes) << "the close came once the map was gone";

  PFILE_OBJECT doomed = OpenCached(fcb);
  Write(doomed, 0, std::vector<UCHAR>(10, 0x77));
  // The event was signalled by the earlier teardown; clearing it shows the truncated teardown
  // signals it again at once.
  KeClearEvent(&done.Event);
  LARGE_INTEGER zero = MakeLargeInteger(0);
  EXPECT_TRUE(CcUninitializeCacheMap(doomed, &zero, &done)) << "truncated to 0: nothing left to write";
  EXPECT_EQ(1, KeReadStateEvent(&done.Event));
  EXPECT_EQ(nullptr, fcb.Sop.SharedCacheMap);
  ObDereferenceObject(doomed);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(5000));
  // Still one WRITE from the earlier pass: the truncated data is never written.
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size());
}

TEST_F(LazyWriterTest, AThrottledWriteIsPostedOnceTheLazyWriterBringsDirtyPagesDown) {
  // A threshold of 4 pages: with 4 dirty, a write of 0 bytes may go but one more page may not.
  ULONG old = CcSetDirtyPageThresholdForTest(4);
  TestFcb fcb(8 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  PFILE_OBJECT through = Open(fcb, FO_WRITE_THROUGH);
  Write(fo, 0, std::vector<UCHAR>(4 * PAGE_SIZE, 9));
  EXPECT_TRUE(CcCanIWrite(fo, 0, FALSE, FALSE));
  EXPECT_FALSE(CcCanIWrite(fo, PAGE_SIZE, FALSE, FALSE));
  EXPECT_TRUE(CcCanIWrite(through, 64 * PAGE_SIZE, FALSE, FALSE)) << "write-through is never throttled";
  // Static because the callback must be a captureless lambda to convert to the function pointer
  // CcDeferWrite takes.
  static std::atomic<PKTHREAD> postedOn{nullptr};
  static std::atomic<int> posted{0};
  posted = 0;
  CcDeferWrite(
      fo,
      [](PVOID, PVOID) {
        postedOn = KeGetCurrentThread();
        posted++;
      },
      nullptr, nullptr, PAGE_SIZE, FALSE);
  EXPECT_EQ(0, posted.load());
  // The same 4 pages rewritten keep the dirty count at 4.
  Write(fo, 0, std::vector<UCHAR>(4 * PAGE_SIZE, 8));  // rewriting dirty pages adds none
  EXPECT_FALSE(CcCanIWrite(fo, 0, FALSE, FALSE)) << "a deferred write waits first";
  EXPECT_TRUE(CcCanIWrite(fo, 0, FALSE, TRUE)) << "unless retrying";
  // The 3 s pass cleans the pages, and the deferred write is then posted on another thread.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(3000));
  EXPECT_EQ(1, posted.load());
  EXPECT_NE(KeGetCurrentThread(), postedOn.load());
  EXPECT_TRUE(CcCanIWrite(fo, 4 * PAGE_SIZE, FALSE, FALSE));
  // With nothing dirty the write may go, so the callback runs before CcDeferWrite returns.
  CcDeferWrite(
      fo, [](PVOID, PVOID) { posted++; }, nullptr, nullptr, PAGE_SIZE, FALSE);
  EXPECT_EQ(2, posted.load()) << "posted at once when the write may go";
  CcSetDirtyPageThresholdForTest(old);
  ObDereferenceObject(through);
  Close(fo);
}

// Threshold 2 with 2 pages dirty: a waiting CcCanIWrite of one more page blocks on its thread
// until a lazy-writer pass, forced here by CcWaitForCurrentLazyWriterActivity, brings the pages
// down.
TEST_F(CacheTest, AWaitingThrottledWriteBlocksUntilTheLazyWriterPassEnds) {
  ULONG old = CcSetDirtyPageThresholdForTest(2);
  TestFcb fcb(8 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  Write(fo, 0, std::vector<UCHAR>(2 * PAGE_SIZE, 9));
  std::atomic<bool> allowed{false};
  std::thread writer([&] { allowed = CcCanIWrite(fo, PAGE_SIZE, TRUE, FALSE); });
  // The waiting writer is queued once a write of nothing must wait behind it.
  EXPECT_TRUE(ostrel::testing::WaitFor([&] { return !CcCanIWrite(fo, 0, FALSE, FALSE); }));
  EXPECT_FALSE(allowed);
  EXPECT_EQ(STATUS_SUCCESS, CcWaitForCurrentLazyWriterActivity());
  writer.join();
  EXPECT_TRUE(allowed);
  // Both dirty pages go out in one request.
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size()) << "the pass wrote the two pages in one request";
  CcSetDirtyPageThresholdForTest(old);
  Close(fo);
}

// Granularity 4 pages: the second sequential read starts a read-ahead of pages 2 to 5 on a worker,
// whose acquire runs with no top-level value and whose paging read runs with the cache's. The
// third read then finds those pages, so this thread made only two paging reads.
TEST_F(CacheTest, SequentialReadsReadAheadOnAWorkerInsideTheReadAheadCallbacks) {
  TestFcb fcb(32 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  CcSetReadAheadGranularity(fo, 4 * PAGE_SIZE);
  Read(fo, 0, PAGE_SIZE);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(CacheFs::Named("AcquireForReadAhead").empty()) << "one read is no pattern yet";
  Read(fo, PAGE_SIZE, PAGE_SIZE);
  ASSERT_TRUE(NtWaitForIdle());
  auto log = CacheFs::Log();
  ASSERT_EQ((std::vector<std::string>{"READ", "READ", "AcquireForReadAhead", "READ"}), Kinds(log));
  EXPECT_EQ(nullptr, log[2].TopLevel);
  EXPECT_NE(KeGetCurrentThread(), log[3].Thread);
  EXPECT_EQ(FSRTL_CACHE_TOP_LEVEL_IRP, log[3].TopLevel);
  EXPECT_EQ(LONGLONG{2 * PAGE_SIZE}, log[3].Offset);
  EXPECT_EQ(4 * PAGE_SIZE, log[3].Length);
  Read(fo, 2 * PAGE_SIZE, 4 * PAGE_SIZE);
  ASSERT_TRUE(NtWaitForIdle());
  size_t mine = 0;
  for (auto& e : CacheFs::Named("READ")) mine += e.Thread == KeGetCurrentThread();
  EXPECT_EQ(2u, mine) << "the third read found its pages read ahead";
  Close(fo);
}

// The file server's MDL reads read ahead as copy reads do: a sequential
// reader's next pages are read on a worker while it reads these.
TEST_F(CacheTest, SequentialMdlReadsReadAheadAsCopyReadsDo) {
  // Same granularity and order as the copy-read test; four READs in all means the third MDL read
  // caused no paging read of its own.
  TestFcb fcb(32 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  CcSetReadAheadGranularity(fo, 4 * PAGE_SIZE);
  EXPECT_EQ(Expected(0, PAGE_SIZE), MdlRead(fo, 0, PAGE_SIZE));
  EXPECT_EQ(Expected(PAGE_SIZE, PAGE_SIZE), MdlRead(fo, PAGE_SIZE, PAGE_SIZE));
  ASSERT_TRUE(NtWaitForIdle());
  auto log = CacheFs::Log();
  ASSERT_EQ((std::vector<std::string>{"READ", "READ", "AcquireForReadAhead", "READ"}), Kinds(log));
  EXPECT_NE(KeGetCurrentThread(), log[3].Thread);
  EXPECT_EQ(LONGLONG{2 * PAGE_SIZE}, log[3].Offset);
  EXPECT_EQ(Expected(2 * PAGE_SIZE, 4 * PAGE_SIZE), MdlRead(fo, 2 * PAGE_SIZE, 4 * PAGE_SIZE));
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(4u, CacheFs::Named("READ").size()) << "the third read found its pages read ahead";
  Close(fo);
}

// Sequential reads of a view each: the first sets the pattern, the second
// (on a thread, its own page read let through `hold`) starts a read-ahead
// of the two views after it, whose first paging read is left waiting on
// `hold` when this returns.
class ReadAheadTest : public CacheTest {
 protected:
  // One mapping view; the read-ahead granularity below is 0x10000.
  static constexpr ULONG kView = VACB_MAPPING_GRANULARITY;

  // HoldReads is a synchronization event, so each KeSetEvent lets one held paging read through:
  // the second read's own read at kView is released and joined, and the read-ahead's read at 2 *
  // kView is left held.
  PFILE_OBJECT StartReadAhead(TestFcb& fcb) {
    PFILE_OBJECT fo = OpenCached(fcb);
    CcSetReadAheadGranularity(fo, 0x10000);
    EXPECT_EQ(Expected(0, kView), Read(fo, 0, kView));
    KeInitializeEvent(&hold_, SynchronizationEvent, FALSE);
    CacheFs::HoldReads = &hold_;
    std::thread second([&] { EXPECT_EQ(Expected(kView, kView), Read(fo, kView, kView)); });
    EXPECT_TRUE(ostrel::testing::WaitFor([] { return ReadAt(kView) != nullptr; }));
    KeSetEvent(&hold_, 0, FALSE);
    second.join();
    EXPECT_TRUE(ostrel::testing::WaitFor([] { return ReadAt(2 * kView) != nullptr; }));
    return fo;
  }
  // Lets the held paging read go and every later one through.
  void Release() {
    // HoldReads is cleared before the set so that reads after the held one are not held again.
    CacheFs::HoldReads = nullptr;
    KeSetEvent(&hold_, 0, FALSE);
  }
  // The paging read at `offset`, or nothing.
  static const Event* ReadAt(LONGLONG offset) {
    // thread_local keeps the returned pointer valid after return, until this thread's next ReadAt
    // call replaces the snapshot.
    static thread_local std::vector<Event> reads;
    reads = CacheFs::Named("READ");
    for (const Event& e : reads)
      if (e.Offset == offset) return &e;
    return nullptr;
  }

  KEVENT hold_;
};

// The read-ahead claims views 2 and 3; a reader of both waits as one page waiter, and after
// release the read-ahead thread reads view 3, so no paging reads overlap and none in the reader's
// range run on the reader's thread.
TEST_F(ReadAheadTest, AReaderWaitsForPagesTheReadAheadHasInFlightAndNothingIsReadTwice) {
  TestFcb fcb(8 * kView);
  PFILE_OBJECT fo = StartReadAhead(fcb);
  // The worker is held inside its first view; the second is claimed too, so
  // a reader of both waits for the worker instead of reading either itself.
  PKTHREAD readAheadThread = ReadAt(2 * kView)->Thread;
  PKTHREAD readerThread = nullptr;
  std::thread third([&] {
    readerThread = KeGetCurrentThread();
    EXPECT_EQ(Expected(2 * kView, 2 * kView), Read(fo, 2 * kView, 2 * kView));
  });
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return CcPageWaitersForTest() == 1; }));
  Release();
  third.join();
  ASSERT_TRUE(NtWaitForIdle());
  ASSERT_NE(nullptr, ReadAt(3 * kView));
  EXPECT_EQ(readAheadThread, ReadAt(3 * kView)->Thread) << "the claimed view was read by the read-ahead";
  // Every page was read once: the paging reads do not overlap.
  std::vector<Event> reads = CacheFs::Named("READ");
  std::sort(reads.begin(), reads.end(), [](const Event& a, const Event& b) { return a.Offset < b.Offset; });
  for (size_t i = 1; i < reads.size(); ++i)
    EXPECT_LE(reads[i - 1].Offset + reads[i - 1].Length, reads[i].Offset) << reads[i].Offset;
  // The reader's own range (an earlier reader's thread has ended, and its
  // thread object's memory may serve this one).
  for (const Event& e : reads) {
    // Only views 2 and 3 count; reads outside them may be from earlier readers.
    if (e.Offset < 2 * kView || e.Offset >= 4 * kView) continue;
    EXPECT_NE(readerThread, e.Thread) << "at " << e.Offset;
  }
  Close(fo);
}

// The held read fails, so the read-ahead makes no read at 3 * kView; both views it claimed are
// freed, and a later reader reads them itself, starting on its own thread.
TEST_F(ReadAheadTest, AFailedReadAheadLeavesItsPagesToTheReader) {
  TestFcb fcb(8 * kView);
  PFILE_OBJECT fo = StartReadAhead(fcb);
  CacheFs::FailReads = STATUS_DEVICE_DATA_ERROR;
  Release();
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(nullptr, ReadAt(3 * kView)) << "the read-ahead stopped at its failure";
  // Neither the failed view nor the one claimed after it is left in
  // transition: the reader reads both.
  CacheFs::FailReads = STATUS_SUCCESS;
  CacheFs::ClearLog();
  EXPECT_EQ(Expected(2 * kView, 2 * kView), Read(fo, 2 * kView, 2 * kView));
  ASSERT_NE(nullptr, ReadAt(2 * kView));
  ASSERT_NE(nullptr, ReadAt(3 * kView));
  EXPECT_EQ(KeGetCurrentThread(), ReadAt(2 * kView)->Thread);
  Close(fo);
}

}  // namespace
