// The cache manager seen from a file system: misses become nested paging
// reads, Wait=FALSE never blocks, maps stay inside a view, pins hold off
// purges, write-through, shrinking, pool failures and bad ranges.
#include "cache_test_fs.h"

#include <thread>

#include "ostrel/testing/wait_for.h"

namespace {

using cachetest::CacheFs;
using cachetest::CacheTest;
using cachetest::TestFcb;

// Masking with these three bits checks that a nested transfer is synchronous, uncached paging I/O,
// whatever other flags it carries.
constexpr ULONG kPagingFlags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;

TEST_F(CacheTest, AMissIsANestedPagingReadOfWholePagesUnderTheCallersTopLevelIrp) {
  TestFcb fcb(3 * PAGE_SIZE);
  // Opened without caching: the read request itself leads to the data section created for the
  // file.
  PFILE_OBJECT fo = Open(fcb);
  std::vector<UCHAR> data(100);
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_READ;
  sl.Parameters.Read.Length = 100;
  sl.Parameters.Read.ByteOffset.QuadPart = PAGE_SIZE + 4000;  // runs into the third page
  IO_STATUS_BLOCK iosb{};
  IO_HARNESS_REQUEST request;
  // Sent as a real read request, so its IRP is the thread's top-level IRP while the cache miss is
  // served.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessSend(nullptr, fo, sl, data.data(), IRP_READ_OPERATION, &request));
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWait(&request));
  EXPECT_EQ(100u, request.Iosb.Information);
  EXPECT_EQ(Expected(PAGE_SIZE + 4000, 100), data);
  auto reads = CacheFs::Named("READ");
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(kPagingFlags, reads[0].Flags & kPagingFlags);
  // The miss is rounded out to whole pages: the 100 bytes at PAGE_SIZE + 4000 touch pages 1 and 2,
  // so the paging read starts at PAGE_SIZE and covers two pages.
  EXPECT_EQ(LONGLONG{PAGE_SIZE}, reads[0].Offset);
  EXPECT_EQ(2 * PAGE_SIZE, reads[0].Length);
  EXPECT_EQ(request.Irp, reads[0].TopLevel) << "the thread's top-level IRP is the user's request";
  EXPECT_EQ(KeGetCurrentThread(), reads[0].Thread);
  EXPECT_TRUE(fcb.Sop.DataSectionObject) << "a cached file has a data section";

  // The same read again is served from the cache, with no new paging read.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessCall(nullptr, fo, sl, data.data(), IRP_READ_OPERATION, &iosb));
  EXPECT_EQ(1u, CacheFs::Named("READ").size()) << "resident now";
  Close(fo);
  // Closing the last file object tears down the data section.
  EXPECT_EQ(nullptr, fcb.Sop.DataSectionObject);
}

TEST_F(CacheTest, WithoutWaitNothingIsReadOrCopiedUntilThePagesAreResident) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  std::vector<UCHAR> buffer(200, 0xEE);
  // Preset to STATUS_PENDING and 7, so the test can see that a refused no-wait read leaves the
  // status block untouched.
  IO_STATUS_BLOCK iosb{STATUS_PENDING, 7};
  LARGE_INTEGER at = MakeLargeInteger(100);
  EXPECT_FALSE(CcCopyRead(fo, &at, 200, FALSE, buffer.data(), &iosb));
  // Not even a paging read was started for the refused call.
  EXPECT_TRUE(CacheFs::Log().empty());
  EXPECT_EQ(std::vector<UCHAR>(200, 0xEE), buffer);
  EXPECT_EQ(STATUS_PENDING, iosb.Status);
  PVOID bcb = nullptr, data = nullptr;
  // Map and pin with flags 0 do not wait either, so they fail on a page that is not resident.
  EXPECT_FALSE(CcMapData(fo, &at, 200, 0, &bcb, &data));
  EXPECT_FALSE(CcPinRead(fo, &at, 200, 0, &bcb, &data));
  std::vector<UCHAR> part(10, 0x11);
  EXPECT_FALSE(CcCopyWrite(fo, &at, 10, FALSE, part.data())) << "a partial page of valid data must be read";

  // A waiting read brings page 0 in; after it, the same no-wait copy succeeds.
  EXPECT_EQ(Expected(100, 200), Read(fo, 100, 200));
  EXPECT_TRUE(CcCopyRead(fo, &at, 200, FALSE, buffer.data(), &iosb));
  EXPECT_EQ(Expected(100, 200), buffer);
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  EXPECT_EQ(200u, iosb.Information);
  LARGE_INTEGER page3 = MakeLargeInteger(3 * PAGE_SIZE);
  std::vector<UCHAR> whole(PAGE_SIZE, 0x22);
  EXPECT_TRUE(CcCopyWrite(fo, &page3, PAGE_SIZE, FALSE, whole.data())) << "a page written whole needs no read";
  // The one read in total is the one made by the waiting read above; the whole-page write needed
  // none.
  EXPECT_EQ(1u, CacheFs::Named("READ").size());
  Close(fo);
  // Close writes the dirty page, so the last page on the disc holds the 0x22 bytes.
  EXPECT_EQ(std::vector<UCHAR>(fcb.Disc.begin() + 3 * PAGE_SIZE, fcb.Disc.end()), whole);
}

TEST_F(CacheTest, APageBeingReadIsReadOnceAndOthersWaitForItOrAnswerFalse) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  // The test file system's reads now block on this event until it is set.
  CacheFs::HoldReads = &release;
  std::vector<UCHAR> first;
  std::thread reader([&] { first = Read(fo, 0, 64); });
  // The reader has started the paging read and is held inside it.
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return !CacheFs::Named("READ").empty(); }));
  ASSERT_EQ(1u, CacheFs::Named("READ").size());
  std::vector<UCHAR> buffer(64);
  IO_STATUS_BLOCK iosb;
  LARGE_INTEGER at = MakeLargeInteger(32);
  EXPECT_FALSE(CcCopyRead(fo, &at, 64, FALSE, buffer.data(), &iosb)) << "the page is in transition";
  std::thread second([&] { EXPECT_EQ(Expected(32, 64), Read(fo, 32, 64)); });  // waits for the read in flight
  KeSetEvent(&release, 0, FALSE);
  reader.join();
  second.join();
  EXPECT_EQ(Expected(0, 64), first);
  // The waiting second reader was satisfied by the first paging read, not by one of its own.
  EXPECT_EQ(1u, CacheFs::Named("READ").size()) << "one read filled the page for both";
  Close(fo);
}

TEST_F(CacheTest, ARangeOutsideTheSectionOrAMapAcrossAViewIsRefused) {
  TestFcb fcb(2 * VACB_MAPPING_GRANULARITY);
  PFILE_OBJECT fo = OpenCached(fcb);
  struct Case {
    const char* Name;
    LONGLONG Offset;
    ULONG Length;
    bool Map;
  } cases[] = {
      {"pin across a view boundary", VACB_MAPPING_GRANULARITY - 16, 32, false},
      {"map across a view boundary", VACB_MAPPING_GRANULARITY - 16, 32, true},
      {"pin of nothing", 0, 0, false},
      {"negative offset", -4096, 16, false},
      {"beyond the section", 2 * VACB_MAPPING_GRANULARITY - 8, 16, true},
      {"offset far beyond", 1LL << 60, 1, true},
  };
  for (const Case& c : cases) {
    LARGE_INTEGER at = MakeLargeInteger(c.Offset);
    PVOID bcb = nullptr, data = nullptr;
    NTSTATUS raised = STATUS_SUCCESS;
    try {
      // The conditional expression picks map or pin per case; any result is unused because the
      // call is expected to raise.
      c.Map ? CcMapData(fo, &at, c.Length, MAP_WAIT, &bcb, &data) : CcPinRead(fo, &at, c.Length, PIN_WAIT, &bcb, &data);
    } catch (const NtStatusException& e) {
      raised = e.Code();
    }
    EXPECT_EQ(STATUS_INVALID_PARAMETER, raised) << c.Name;
    EXPECT_EQ(nullptr, bcb) << c.Name;
  }
  std::vector<UCHAR> buffer(32);
  IO_STATUS_BLOCK iosb;
  LARGE_INTEGER beyond = MakeLargeInteger(2 * VACB_MAPPING_GRANULARITY - 8);
  // A copy beyond the end of the section raises as well, before any paging read is issued.
  EXPECT_THROW(CcCopyRead(fo, &beyond, 16, TRUE, buffer.data(), &iosb), NtStatusException);
  EXPECT_TRUE(CacheFs::Log().empty()) << "nothing was read for a refused range";
  LARGE_INTEGER inside = MakeLargeInteger(VACB_MAPPING_GRANULARITY - 16);
  // Unlike a map or pin, a copy may span two views.
  EXPECT_TRUE(CcCopyRead(fo, &inside, 32, TRUE, buffer.data(), &iosb)) << "a copy may cross views";
  Close(fo);
}

TEST_F(CacheTest, PinnedDirtyDataIsFlushedAndHoldsOffPurgesUntilUnpinned) {
  TestFcb fcb(2 * VACB_MAPPING_GRANULARITY);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(VACB_MAPPING_GRANULARITY + 512);
  PVOID bcb = nullptr, data = nullptr;
  // The pinned range starts 512 bytes into the second view, so only that view is held.
  ASSERT_TRUE(CcPinRead(fo, &at, 1024, PIN_WAIT, &bcb, &data));
  EXPECT_EQ(Expected(at.QuadPart, 1024), std::vector<UCHAR>(static_cast<PUCHAR>(data), static_cast<PUCHAR>(data) + 1024));
  EXPECT_EQ(fo, CcGetFileObjectFromBcb(bcb));
  std::memset(data, 0x5A, 1024);
  CcSetDirtyPinnedData(bcb, nullptr);
  EXPECT_TRUE(CcIsThereDirtyData(Vpb()));
  EXPECT_FALSE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE)) << "a BCB maps into the file";
  LARGE_INTEGER otherView = MakeLargeInteger(0);
  // The first page lies in the other view, which no BCB maps, so purging it is allowed.
  EXPECT_TRUE(CcPurgeCacheSection(&fcb.Sop, &otherView, PAGE_SIZE, FALSE)) << "another view is free to go";

  IO_STATUS_BLOCK iosb;
  // Flushing writes the dirty data even though it is still pinned.
  CcFlushCache(&fcb.Sop, nullptr, 0, &iosb);
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  // The 1024 dirty bytes lie in one page, and the whole page is written.
  EXPECT_EQ(ULONG_PTR{PAGE_SIZE}, iosb.Information);
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  EXPECT_EQ(std::vector<UCHAR>(1024, 0x5A),
            std::vector<UCHAR>(fcb.Disc.begin() + at.QuadPart, fcb.Disc.begin() + at.QuadPart + 1024));
  CcUnpinData(bcb);
  // With the pin released and nothing dirty, the whole file can be purged.
  EXPECT_TRUE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE));
  CacheFs::ClearLog();
  PVOID mapped = nullptr;
  ASSERT_TRUE(CcMapData(fo, &at, 16, MAP_WAIT, &bcb, &mapped));
  // The log was cleared just before, so this single read shows the purge had dropped the page.
  EXPECT_EQ(1u, CacheFs::Named("READ").size()) << "the purge dropped the page";
  // CcPinMappedData turns the existing map into a pin, on the same BCB.
  ASSERT_TRUE(CcPinMappedData(fo, &at, 16, PIN_WAIT, &bcb));
  CcSetDirtyPinnedData(bcb, nullptr);
  CcUnpinData(bcb);
  Close(fo);
}

TEST_F(CacheTest, MdlsMapTheCachePerViewAndHoldOffPurgesUntilCompleted) {
  TestFcb fcb(2 * VACB_MAPPING_GRANULARITY);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(VACB_MAPPING_GRANULARITY - 100);
  PMDL chain = nullptr;
  IO_STATUS_BLOCK iosb{};
  // The 300 bytes start 100 bytes before the second view, so they split 100 and 200 across two
  // MDLs.
  CcMdlRead(fo, &at, 300, &chain, &iosb);
  ASSERT_NE(nullptr, chain);
  ASSERT_NE(nullptr, chain->Next) << "one MDL per view";
  EXPECT_EQ(100u, chain->ByteCount);
  EXPECT_EQ(200u, chain->Next->ByteCount);
  EXPECT_EQ(300u, iosb.Information);
  auto* second = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(chain->Next, NormalPagePriority));
  EXPECT_EQ(Expected(VACB_MAPPING_GRANULARITY, 200), std::vector<UCHAR>(second, second + 200));
  // An MDL not yet completed keeps its pages mapped and refuses the purge.
  EXPECT_FALSE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE));
  CcMdlReadComplete(fo, chain);
  EXPECT_TRUE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE));

  CcPrepareMdlWrite(fo, &at, 300, &chain, &iosb);
  for (PMDL m = chain; m; m = m->Next) std::memset(MmGetSystemAddressForMdlSafe(m, NormalPagePriority), 0x77, m->ByteCount);
  // Writing through the MDLs' addresses does not dirty the cache by itself.
  EXPECT_FALSE(CcIsThereDirtyData(Vpb())) << "dirty only once completed";
  // Completing the MDL write marks the range dirty; Close then writes it.
  CcMdlWriteComplete(fo, &at, chain);
  EXPECT_TRUE(CcIsThereDirtyData(Vpb()));
  Close(fo);
  EXPECT_EQ(std::vector<UCHAR>(300, 0x77),
            std::vector<UCHAR>(fcb.Disc.begin() + at.QuadPart, fcb.Disc.begin() + at.QuadPart + 300));
}

TEST_F(CacheTest, AnOutstandingMdlOrBcbKeepsTheSharedMapAfterItsLastPrivateMap) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  LARGE_INTEGER at = MakeLargeInteger(0);
  PMDL chain = nullptr;
  IO_STATUS_BLOCK iosb;
  PVOID bcb = nullptr, data = nullptr;
  CcMdlRead(fo, &at, 100, &chain, &iosb);
  ASSERT_TRUE(CcMapData(fo, &at, 100, MAP_WAIT, &bcb, &data));
  CACHE_UNINITIALIZE_EVENT done;
  KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
  // FALSE: the shared cache map cannot go yet because the BCB and the MDL still refer to it; the
  // event is set once the last of them is gone.
  EXPECT_FALSE(CcUninitializeCacheMap(fo, nullptr, &done));
  CcUnpinData(bcb);
  EXPECT_EQ(0, KeReadStateEvent(&done.Event)) << "the MDL still maps the file";
  // Completing the MDL drops the last reference, so the shared map is deleted and the event set.
  CcMdlReadComplete(fo, chain);
  EXPECT_EQ(1, KeReadStateEvent(&done.Event));
  EXPECT_EQ(nullptr, fcb.Sop.SharedCacheMap);
  // The cache map is already uninitialised, so only the file object reference is released here.
  ObDereferenceObject(fo);
  // No deferred work remains once the shared map has gone.
  EXPECT_TRUE(NtWaitForIdle());
}

TEST_F(CacheTest, AWriteThroughCopyWritesBeforeItReturnsAndRaisesAFailedWrite) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT fo = Open(fcb, FO_WRITE_THROUGH);
  std::vector<UCHAR> data(100, 0x31);
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_WRITE;
  sl.Parameters.Write.Length = 100;
  sl.Parameters.Write.ByteOffset.QuadPart = 10;
  IO_HARNESS_REQUEST request;
  // With FO_WRITE_THROUGH, the write request writes to disc before it returns.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessSend(nullptr, fo, sl, data.data(), IRP_WRITE_OPERATION, &request));
  auto log = CacheFs::Log();
  // The 100 bytes at offset 10 cover only part of page 0, so the page is read first and then
  // written whole, at offset 0 for one page.
  ASSERT_EQ(2u, log.size()) << "the partial page is read, then written";
  EXPECT_EQ("READ", log[0].What);
  EXPECT_EQ("WRITE", log[1].What);
  EXPECT_EQ(kPagingFlags, log[1].Flags & kPagingFlags);
  EXPECT_EQ(0, log[1].Offset);
  EXPECT_EQ(PAGE_SIZE, log[1].Length);
  EXPECT_EQ(request.Irp, log[1].TopLevel);
  EXPECT_EQ(KeGetCurrentThread(), log[1].Thread);
  EXPECT_EQ(data, std::vector<UCHAR>(fcb.Disc.begin() + 10, fcb.Disc.begin() + 110));
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));

  // From here writes fail; the write-through copy below raises the write's status instead of
  // returning it.
  CacheFs::FailWrites = STATUS_DEVICE_DATA_ERROR;
  LARGE_INTEGER at = MakeLargeInteger(PAGE_SIZE);
  NTSTATUS raised = STATUS_SUCCESS;
  try {
    CcCopyWrite(fo, &at, 100, TRUE, data.data());
  } catch (const NtStatusException& e) {
    raised = e.Code();
  }
  EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, raised);
  // The failed write leaves the data dirty, so it is not lost.
  EXPECT_TRUE(CcIsThereDirtyData(Vpb())) << "a failed explicit flush keeps the data";
  CacheFs::FailWrites = STATUS_SUCCESS;
  // With writes succeeding again, Close writes the kept data to the disc.
  Close(fo);
  EXPECT_EQ(data, std::vector<UCHAR>(fcb.Disc.begin() + PAGE_SIZE, fcb.Disc.begin() + PAGE_SIZE + 100));
}

TEST_F(CacheTest, ShrinkingPurgesThePagesPastTheNewEndAndZeroesTheLastPagesTail) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  // Reading the whole file makes all four pages resident.
  EXPECT_EQ(Expected(0, 4 * PAGE_SIZE), Read(fo, 0, 4 * PAGE_SIZE));
  Write(fo, 2 * PAGE_SIZE, std::vector<UCHAR>(PAGE_SIZE, 'X'));
  ASSERT_TRUE(CcIsThereDirtyData(Vpb()));
  fcb.Header.FileSize.QuadPart = fcb.Header.ValidDataLength.QuadPart = 6000;
  CC_FILE_SIZES sizes = fcb.Sizes();
  // With 4 KiB pages, 6000 falls in the second page, so the third and fourth pages are past the
  // new end and are purged, dirty or not.
  CcSetFileSizes(fo, &sizes);
  EXPECT_FALSE(CcIsThereDirtyData(Vpb())) << "the dirty page past the end was discarded";
  fcb.Header.FileSize.QuadPart = fcb.Header.ValidDataLength.QuadPart = 4 * PAGE_SIZE;
  sizes = fcb.Sizes();
  // Growing back does not bring the purged pages back: they must be read again.
  CcSetFileSizes(fo, &sizes);
  CacheFs::ClearLog();
  // Bytes 5990 to 5999 come from the file; 6000 to 6009 read as zeros because the tail of the last
  // page was zeroed at the shrink.
  std::vector<UCHAR> tail = Read(fo, 5990, 20);
  EXPECT_EQ(Expected(5990, 10), std::vector<UCHAR>(tail.begin(), tail.begin() + 10));
  EXPECT_EQ(std::vector<UCHAR>(10, 0), std::vector<UCHAR>(tail.begin() + 10, tail.end()));
  EXPECT_EQ(Expected(2 * PAGE_SIZE, 16), Read(fo, 2 * PAGE_SIZE, 16)) << "read again, not the stale 'X's";
  // The only read is of the purged third page; the second page stayed resident with its tail
  // zeroed.
  EXPECT_EQ(1u, CacheFs::Named("READ").size());
  // The discarded 'X' page was never written.
  EXPECT_TRUE(CacheFs::Named("WRITE").empty());
  Close(fo);
}

TEST_F(CacheTest, APagingReadAnsweredWithEndOfFileReadsAsZeros) {
  TestFcb fcb(3 * PAGE_SIZE);
  // Valid data ends after the first page, so the test file system answers a paging read of the
  // second page with end of file.
  fcb.Header.ValidDataLength.QuadPart = PAGE_SIZE;
  PFILE_OBJECT fo = OpenCached(fcb);
  EXPECT_EQ(std::vector<UCHAR>(8, 0), Read(fo, PAGE_SIZE + 8, 8)) << "as a page fault past the end of file";
  ASSERT_EQ(1u, CacheFs::Named("READ").size());
  // The paging read is still issued for the second page, and what it returns reads as zeros.
  EXPECT_EQ(LONGLONG{PAGE_SIZE}, CacheFs::Named("READ")[0].Offset);
  // Data below the valid data length reads normally.
  EXPECT_EQ(Expected(PAGE_SIZE - 8, 8), Read(fo, PAGE_SIZE - 8, 8));
  Close(fo);
}

TEST_F(CacheTest, ACallersBufferIsReachedOnlyFromItsOwnProcess) {
  TestFcb fcb(PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  PEPROCESS app = PsCreateTestProcess("app");
  // The test thread now runs in the app process, where the user buffer belongs.
  PsSetCurrentThreadProcess(app);
  auto* user = static_cast<UCHAR*>(MmAllocateUserBuffer(app, 64));
  LARGE_INTEGER at = MakeLargeInteger(0);
  IO_STATUS_BLOCK iosb;
  EXPECT_TRUE(CcCopyRead(fo, &at, 64, TRUE, user, &iosb)) << "in the sending thread's process";
  auto* seen = static_cast<UCHAR*>(MmAccessUserBuffer(user, 64));
  EXPECT_EQ(Expected(0, 64), std::vector<UCHAR>(seen, seen + 64));
  NTSTATUS raised = STATUS_SUCCESS;
  std::thread worker([&] {  // a posted request touching the raw user pointer
    // A system thread, outside the app process, given the raw user pointer.
    PsMarkCurrentThreadSystem(TRUE);
    try {
      CcCopyWrite(fo, &at, 64, TRUE, user);
    } catch (const NtStatusException& e) {
      raised = e.Code();
    }
  });
  worker.join();
  // The copy from the unreachable buffer raises an access violation and dirties nothing.
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, raised);
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  MmFreeUserBuffer(user);
  // The thread is returned to the system process before the app process is deleted.
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  Close(fo);
}

TEST_F(CacheTest, APurgeThatUninitialisesDropsEveryPrivateMapAndTheDirtyData) {
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT first = OpenCached(fcb);
  PFILE_OBJECT second = OpenCached(fcb);
  Write(second, 0, std::vector<UCHAR>(10, 0x21));
  // TRUE uninitialises on purge: both file objects' private maps and the shared map go, and the 10
  // dirty bytes are discarded.
  EXPECT_TRUE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, TRUE));
  EXPECT_EQ(nullptr, first->PrivateCacheMap);
  EXPECT_EQ(nullptr, second->PrivateCacheMap);
  EXPECT_EQ(nullptr, fcb.Sop.SharedCacheMap);
  EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
  // Its private map is already gone, so only the reference is released.
  ObDereferenceObject(second);
  Close(first);
  EXPECT_TRUE(CacheFs::Named("WRITE").empty());
  // The discarded write never reached the disc, which still holds the file's original bytes.
  EXPECT_EQ(Expected(0, 10), std::vector<UCHAR>(fcb.Disc.begin(), fcb.Disc.begin() + 10));
}

// Each pool the cache manager takes, failing once: the call raises
// STATUS_INSUFFICIENT_RESOURCES, leaves nothing behind, and works when tried again.
TEST_F(CacheTest, APoolFailureAnywhereRaisesInsufficientResourcesCleanly) {
  struct Case {
    const char* Tag;
    int Operation;  // 0 initialise, 1 copy read, 2 pin, 3 MDL read
  } cases[] = {{"CcSc", 0}, {"CcPc", 0}, {"MmSt", 0}, {"CcVw", 1}, {"Irp ", 1}, {"Mdl ", 1},
               {"CcBc", 2}, {"CcVw", 2}, {"Mdl ", 3}};
  for (const Case& c : cases) {
    TestFcb fcb(2 * VACB_MAPPING_GRANULARITY);
    // Initialisation cases start from an uncached file object so that CcInitializeCacheMap itself
    // runs; the others start cached.
    PFILE_OBJECT fo = c.Operation == 0 ? Open(fcb) : OpenCached(fcb);
    // 64 bytes before a view boundary, so the 128-byte copy and MDL read span two views.
    LARGE_INTEGER at = MakeLargeInteger(VACB_MAPPING_GRANULARITY - 64);
    std::vector<UCHAR> buffer(128);
    IO_STATUS_BLOCK iosb;
    PVOID bcb = nullptr, data = nullptr;
    PMDL chain = nullptr;
    auto run = [&] {
      switch (c.Operation) {
        case 0: {
          CC_FILE_SIZES sizes = fcb.Sizes();
          CcInitializeCacheMap(fo, &sizes, TRUE, CacheFs::Callbacks(), &fcb);
          break;
        }
        case 1:
          CcCopyRead(fo, &at, 128, TRUE, buffer.data(), &iosb);
          break;
        case 2:
          CcPinRead(fo, &at, 64, PIN_WAIT, &bcb, &data);
          break;
        default:
          CcMdlRead(fo, &at, 128, &chain, &iosb);
      }
    };
    ULONG tag = 0;
    // Packs the four characters into a ULONG with the first character in the lowest byte: the loop
    // starts at the last character and shifts each earlier one in below it.
    for (int i = 3; i >= 0; --i) tag = tag << 8 | static_cast<UCHAR>(c.Tag[i]);
    // Only the first allocation with this tag fails; later ones succeed, so the retry below can
    // work.
    ExPoolFailNthAllocation(tag, 1);
    NTSTATUS raised = STATUS_SUCCESS;
    try {
      run();
    } catch (const NtStatusException& e) {
      raised = e.Code();
    }
    ExPoolClearFailures();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, raised) << c.Tag << " in operation " << c.Operation;
    if (c.Operation == 0) {
      // A failed initialisation leaves no shared cache map behind.
      EXPECT_EQ(nullptr, fcb.Sop.SharedCacheMap) << c.Tag;
    }
    // The retry must now succeed, showing the failure left nothing in the way.
    EXPECT_NO_THROW(run()) << c.Tag;
    // Releases whatever the successful retry took before the file is closed.
    if (bcb) CcUnpinData(bcb);
    if (chain) CcMdlReadComplete(fo, chain);
    if (c.Operation == 1) {
      EXPECT_EQ(Expected(at.QuadPart, 128), buffer) << c.Tag;
    }
    Close(fo);
  }
}

TEST_F(CacheTest, SectionsOfProcessesKeepAFileFromBeingPurgedTruncatedOrDeleted) {
  TestFcb fcb(4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb);
  // With no image section, the flush succeeds at once.
  EXPECT_TRUE(MmFlushImageSection(&fcb.Sop, MmFlushForWrite)) << "no image section";
  MmCreateImageSectionForTest(&fcb.Sop, TRUE);
  // An image section in use blocks deleting and truncating the file.
  EXPECT_FALSE(MmFlushImageSection(&fcb.Sop, MmFlushForDelete));
  EXPECT_FALSE(MmCanFileBeTruncated(&fcb.Sop, nullptr));
  MmSetImageSectionInUseForTest(&fcb.Sop, FALSE);
  EXPECT_TRUE(MmFlushImageSection(&fcb.Sop, MmFlushForWrite));
  // Once unused, flushing for write deletes the image section.
  EXPECT_EQ(nullptr, fcb.Sop.ImageSectionObject) << "an unused image section is deleted";

  EXPECT_FALSE(fcb.Header.Flags & FSRTL_FLAG_USER_MAPPED_FILE);
  PVOID view = MmMapUserViewForTest(fo, 2 * PAGE_SIZE, PAGE_SIZE);
  EXPECT_TRUE(fcb.Header.Flags & FSRTL_FLAG_USER_MAPPED_FILE);
  LARGE_INTEGER size = MakeLargeInteger(2 * PAGE_SIZE + 100);
  // The user view covers the third page, up to three pages; truncating to 2 pages plus 100 bytes
  // would cut into it, while truncating to exactly three pages would not.
  EXPECT_FALSE(MmCanFileBeTruncated(&fcb.Sop, &size));
  size.QuadPart = 3 * PAGE_SIZE;
  EXPECT_TRUE(MmCanFileBeTruncated(&fcb.Sop, &size));
  // The view holds its pages, so a purge of the whole file is refused.
  EXPECT_FALSE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE));
  LARGE_INTEGER head = MakeLargeInteger(0);
  EXPECT_TRUE(CcPurgeCacheSection(&fcb.Sop, &head, PAGE_SIZE, FALSE)) << "outside the view";
  MmUnmapUserViewForTest(view);
  // With the view unmapped, the whole file can be purged.
  EXPECT_TRUE(CcPurgeCacheSection(&fcb.Sop, nullptr, 0, FALSE));
  Close(fo);
}

}  // namespace

namespace {

struct FastIoProbe {
  // Counts the FastIoCheckIfPossible calls; the check answers with Allow.
  static inline int Checks = 0;
  static inline BOOLEAN Allow = TRUE;
  static BOOLEAN Check(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN, PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
    Checks++;
    return Allow;
  }
};

TEST_F(CacheTest, FastIoCopiesThroughTheCacheAndLeavesTheRestToTheRequestPath) {
  CacheFs::FastIo.FastIoRead = FsRtlCopyRead;
  CacheFs::FastIo.FastIoWrite = FsRtlCopyWrite;
  CacheFs::FastIo.FastIoCheckIfPossible = FastIoProbe::Check;
  FastIoProbe::Checks = 0;
  // The file data ends at two pages, with room for four: the writes below use both limits.
  TestFcb fcb(2 * PAGE_SIZE, 4 * PAGE_SIZE);
  PFILE_OBJECT fo = OpenCached(fcb, FO_SYNCHRONOUS_IO);
  std::vector<UCHAR> buffer(100);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessRead(fo, 100, 50, buffer.data(), &iosb));
  EXPECT_EQ(50u, iosb.Information);
  EXPECT_EQ(Expected(100, 50), std::vector<UCHAR>(buffer.begin(), buffer.begin() + 50));
  // The read was served by FsRtlCopyRead; no request reached the file system.
  EXPECT_EQ(0, CacheFs::CachedRequests) << "no request was built";
  EXPECT_TRUE(fo->Flags & FO_FILE_FAST_IO_READ);
  // The fast path advances the current byte offset, here to 100 + 50.
  EXPECT_EQ(150, fo->CurrentByteOffset.QuadPart);
  ASSERT_EQ(1u, CacheFs::Named("READ").size());
  // The paging read for the miss ran with the fast I/O marker as its top-level IRP, and the marker
  // is cleared afterwards.
  EXPECT_EQ(FSRTL_FAST_IO_TOP_LEVEL_IRP, CacheFs::Named("READ")[0].TopLevel);
  EXPECT_EQ(nullptr, IoGetTopLevelIrp());
  // A read at the end of file fails on the fast path as well, still without a request.
  EXPECT_EQ(STATUS_END_OF_FILE, IoHarnessRead(fo, 2 * PAGE_SIZE, 10, buffer.data(), &iosb));
  EXPECT_EQ(0, CacheFs::CachedRequests);

  struct Case {
    const char* Name;
    UCHAR Possible;
    BOOLEAN Allow;
    int Checks;  // FastIoCheckIfPossible calls
    // A questionable file calls the check and goes fast only if allowed; a file where fast I/O is
    // not possible is sent as a request without calling the check.
    int Requests;  // requests built
  } cases[] = {
      {"questionable, allowed", FastIoIsQuestionable, TRUE, 1, 0},
      {"questionable, refused", FastIoIsQuestionable, FALSE, 1, 1},
      {"not possible", FastIoIsNotPossible, TRUE, 0, 1},
  };
  for (const Case& c : cases) {
    fcb.Header.IsFastIoPossible = c.Possible;
    FastIoProbe::Allow = c.Allow;
    FastIoProbe::Checks = CacheFs::CachedRequests = 0;
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(fo, 0, 10, buffer.data(), &iosb)) << c.Name;
    EXPECT_EQ(Expected(0, 10), std::vector<UCHAR>(buffer.begin(), buffer.begin() + 10)) << c.Name;
    EXPECT_EQ(c.Checks, FastIoProbe::Checks) << c.Name;
    EXPECT_EQ(c.Requests, CacheFs::CachedRequests) << c.Name;
  }
  // Restored so that the writes below may take the fast path.
  fcb.Header.IsFastIoPossible = FastIoIsPossible;

  CacheFs::CachedRequests = 0;
  std::vector<UCHAR> data(100, 0x3C);
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(fo, 2 * PAGE_SIZE, 100, data.data(), &iosb));
  EXPECT_EQ(0, CacheFs::CachedRequests) << "an extending write inside the allocation is fast";
  // The write extends the file from two pages to two pages plus 100 bytes, moving both the file
  // size and the valid data length.
  EXPECT_EQ(2 * PAGE_SIZE + 100, fcb.Header.FileSize.QuadPart);
  EXPECT_EQ(2 * PAGE_SIZE + 100, fcb.Header.ValidDataLength.QuadPart);
  EXPECT_EQ(ULONG{FO_FILE_MODIFIED | FO_FILE_SIZE_CHANGED}, fo->Flags & (FO_FILE_MODIFIED | FO_FILE_SIZE_CHANGED));
  EXPECT_EQ(2 * PAGE_SIZE + 100, fo->CurrentByteOffset.QuadPart);
  // Starts at three pages, past the valid data that ends at two pages plus 100 bytes.
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWrite(fo, 3 * PAGE_SIZE, 100, data.data(), &iosb));
  EXPECT_EQ(1, CacheFs::CachedRequests) << "a write starting past the valid data goes as a request";
  // Runs from 50 bytes before four pages to 50 bytes past them, beyond the allocation.
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWrite(fo, 4 * PAGE_SIZE - 50, 100, data.data(), &iosb));
  EXPECT_EQ(2, CacheFs::CachedRequests) << "so does one past the allocation";
  Close(fo);
  EXPECT_EQ(data, std::vector<UCHAR>(fcb.Disc.begin() + 2 * PAGE_SIZE, fcb.Disc.begin() + 2 * PAGE_SIZE + 100));
  EXPECT_EQ(data, std::vector<UCHAR>(fcb.Disc.end() - 100, fcb.Disc.end()));
}

TEST_F(CacheTest, AWriteThroughFileObjectIsLeftToItsFileSystemWithTheWriteThroughFlag) {
  CacheFs::FastIo.FastIoWrite = FsRtlCopyWrite;
  TestFcb fcb(2 * PAGE_SIZE);
  PFILE_OBJECT plain = OpenCached(fcb, FO_SYNCHRONOUS_IO);
  PFILE_OBJECT through = OpenCached(fcb, FO_SYNCHRONOUS_IO | FO_WRITE_THROUGH);
  std::vector<UCHAR> data(100, 0x5A);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at = MakeLargeInteger(10);
  // FsRtlCopyWrite declines a write-through file object with FALSE, leaving the write to a
  // request.
  EXPECT_FALSE(FsRtlCopyWrite(through, &at, 100, TRUE, 0, data.data(), &iosb, nullptr));
  EXPECT_FALSE(CcIsThereDirtyData(Vpb())) << "declined before anything was copied";
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(through, 10, 100, data.data(), &iosb));
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(plain, 200, 100, data.data(), &iosb));
  // Only the through file object's write arrived as a cached request.
  ASSERT_EQ(1u, CacheFs::CachedWrites.size()) << "the plain write took the fast path";
  // The request carries SL_WRITE_THROUGH, and the file system wrote it to disc with one paging
  // write.
  EXPECT_EQ(SL_WRITE_THROUGH, CacheFs::CachedWrites[0].second);
  EXPECT_EQ(1u, CacheFs::Named("WRITE").size()) << "written through by the request";
  // Tearing down the through file object's cache map first lets Close of the plain one end the
  // caching of the file.
  CcUninitializeCacheMap(through, nullptr, nullptr);
  ObDereferenceObject(through);
  Close(plain);
  EXPECT_EQ(data, std::vector<UCHAR>(fcb.Disc.begin() + 10, fcb.Disc.begin() + 110));
}

// The fast I/O MDL slots of a driver that offers them.
struct MdlSlots {
  static inline int Calls = 0;
  // Both slots pass straight to the cache manager and count their calls, so the test can see the
  // fast MDL path was taken.
  static BOOLEAN Prepare(PFILE_OBJECT fo, PLARGE_INTEGER at, ULONG length, ULONG, PMDL* chain, PIO_STATUS_BLOCK iosb,
                         PDEVICE_OBJECT) {
    Calls++;
    CcPrepareMdlWrite(fo, at, length, chain, iosb);
    return TRUE;
  }
  static BOOLEAN Complete(PFILE_OBJECT fo, PLARGE_INTEGER at, PMDL chain, PDEVICE_OBJECT) {
    Calls++;
    CcMdlWriteComplete(fo, at, chain);
    return TRUE;
  }
};

TEST_F(CacheTest, AnMdlWriteFillsTheCachesPagesByRequestOrByTheFastIoSlots) {
  constexpr ULONG kView = VACB_MAPPING_GRANULARITY;
  TestFcb fcb(2 * kView);
  PFILE_OBJECT through = OpenCached(fcb, FO_WRITE_THROUGH);
  std::vector<UCHAR> data(2 * PAGE_SIZE, 0x6B);
  IO_STATUS_BLOCK iosb{};
  // Across a view boundary: a chain of two MDLs.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessMdlWrite(through, kView - PAGE_SIZE, 2 * PAGE_SIZE, data.data(), &iosb));
  EXPECT_EQ(2 * PAGE_SIZE, iosb.Information);
  using Step = std::pair<UCHAR, UCHAR>;
  // The write request arrived as an IRP_MN_MDL step and then an IRP_MN_COMPLETE_MDL step, each
  // marked write-through.
  EXPECT_EQ((std::vector<Step>{{IRP_MN_MDL, SL_WRITE_THROUGH}, {IRP_MN_COMPLETE_MDL, SL_WRITE_THROUGH}}),
            CacheFs::CachedWrites);
  // The data is already on disc before any Close: the completion wrote it through.
  EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.end()),
            std::vector<UCHAR>(fcb.Disc.begin() + kView - PAGE_SIZE, fcb.Disc.begin() + kView + PAGE_SIZE))
      << "written through at the completion";

  CacheFs::FastIo.PrepareMdlWrite = MdlSlots::Prepare;
  CacheFs::FastIo.MdlWriteComplete = MdlSlots::Complete;
  MdlSlots::Calls = 0;
  PFILE_OBJECT plain = OpenCached(fcb);
  std::vector<UCHAR> more(100, 0x7C);
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessMdlWrite(plain, 50, 100, more.data(), &iosb));
  // With the slots in place, the MDL write goes through Prepare and Complete once each.
  EXPECT_EQ(2, MdlSlots::Calls);
  EXPECT_EQ(2u, CacheFs::CachedWrites.size()) << "no request for the fast MDL write";
  EXPECT_EQ(more, Read(plain, 50, 100));
  // The plain file object does not write through, so its data is left dirty in the cache.
  EXPECT_TRUE(CcIsThereDirtyData(Vpb())) << "left to the lazy writer";
  CcUninitializeCacheMap(plain, nullptr, nullptr);
  ObDereferenceObject(plain);
  Close(through);
  EXPECT_EQ(more, std::vector<UCHAR>(fcb.Disc.begin() + 50, fcb.Disc.begin() + 150));
}

}  // namespace

namespace {

// Misuse a driver could get away with nowhere: the same stop as on NT.
class CacheDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the death statement in a fresh process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  SECTION_OBJECT_POINTERS sop_{};
  // Zeroed and never set up for caching, so each test starts from an uncached file object.
  FILE_OBJECT fo_{};
};

TEST_F(CacheDeathTest, CopyingThroughAFileThatIsNotCached) {
  fo_.SectionObjectPointer = &sop_;
  // A copy read on a file object with no cache map stops the system, and the message must match
  // this stop code and first parameter.
  EXPECT_DEATH(
      {
        char buffer[8];
        IO_STATUS_BLOCK iosb;
        LARGE_INTEGER at = MakeLargeInteger(0);
        CcCopyRead(&fo_, &at, 8, TRUE, buffer, &iosb);
      },
      "STOP: 0x00000034 \\(0x1,");
}

TEST_F(CacheDeathTest, DirtyingARangeThatIsOnlyMapped) {
  fo_.Type = IO_TYPE_FILE;
  fo_.SectionObjectPointer = &sop_;
  // Dirtying a BCB that was only mapped, never pinned, must stop with this code and first
  // parameter.
  EXPECT_DEATH(
      {
        CC_FILE_SIZES sizes = {};
        sizes.AllocationSize.QuadPart = PAGE_SIZE;
        CACHE_MANAGER_CALLBACKS callbacks = {};
        CcInitializeCacheMap(&fo_, &sizes, TRUE, &callbacks, nullptr);
        LARGE_INTEGER at = MakeLargeInteger(0);
        PVOID bcb = nullptr;
        PVOID data = nullptr;
        CcMapData(&fo_, &at, 16, MAP_WAIT, &bcb, &data);  // past the end of file: zeros, no read
        CcSetDirtyPinnedData(bcb, nullptr);
      },
      "STOP: 0x00000034 \\(0x4,");
}

// Past the limit of views that keep memory, a new view takes the memory of
// the one least recently used that nothing maps, pins or dirties: its pages
// are read again when next wanted, and pinned or dirty data is never lost.
TEST_F(CacheTest, ViewsPastTheLimitTakeTheMemoryOfViewsNothingUses) {
  struct LimitGuard {
    // Limits the cache to two views that keep memory; the destructor restores the old limit when
    // the test ends, even after a failed assertion.
    ULONG Old = CcSetViewLimitForTest(2);
    ~LimitGuard() { CcSetViewLimitForTest(Old); }
  } limit;
  constexpr LONGLONG V = VACB_MAPPING_GRANULARITY;
  TestFcb fcb(4 * V);
  PFILE_OBJECT fo = OpenCached(fcb);
  auto reads = [] {
    std::vector<LONGLONG> at;
    for (const auto& e : CacheFs::Named("READ")) at.push_back(e.Offset);
    return at;
  };
  EXPECT_EQ(Expected(2 * V, 100), Read(fo, 2 * V, 100));
  PVOID bcb = nullptr, pinned = nullptr;
  LARGE_INTEGER zero = MakeLargeInteger(0);
  ASSERT_TRUE(CcPinRead(fo, &zero, 64, PIN_WAIT, &bcb, &pinned));
  std::vector<UCHAR> page(PAGE_SIZE, 0x5A);
  Write(fo, V, page);  // a whole page: memory, no read; view 2 gives its memory
  // The read of view 3 cannot take memory from view 0, which is pinned, or view 1, which is dirty.
  EXPECT_EQ(Expected(3 * V, 100), Read(fo, 3 * V, 100));  // the pinned and the dirty view cannot give theirs
  EXPECT_EQ(Expected(2 * V, 100), Read(fo, 2 * V, 100));  // read again, in view 3's memory
  // Reads in order: view 2, view 0 for the pin, view 3, then view 2 again after its memory was
  // taken; the whole-page write to view 1 read nothing.
  EXPECT_EQ((std::vector<LONGLONG>{2 * V, 0, 3 * V, 2 * V}), reads());
  // The pinned data is intact, although the view limit was exceeded.
  EXPECT_EQ(Expected(0, 64), std::vector<UCHAR>(static_cast<UCHAR*>(pinned), static_cast<UCHAR*>(pinned) + 64));
  CcUnpinData(bcb);
  // After the unpin, view 2 is still resident and this read adds no paging read.
  EXPECT_EQ(Expected(2 * V + 200, 100), Read(fo, 2 * V + 200, 100)) << "still resident";
  EXPECT_EQ(4u, reads().size());
  Close(fo);
  // The dirty page of view 1 reaches the disc at Close.
  EXPECT_EQ(page, std::vector<UCHAR>(fcb.Disc.begin() + V, fcb.Disc.begin() + V + PAGE_SIZE));
}

}  // namespace
