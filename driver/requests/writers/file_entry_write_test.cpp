// The write-back of an existing file's entry by the deferred-close drain,
// on a volume of each writable kind: what it changed is read back by the
// driver after a remount and by the outside readers, and the disc passes
// our checker.
#include "write_back_fixture.h"

#include "udf/record_readers.h"
#include "entry_fields.h"
#include "udf_writers.h"
#include "udfdump_reader.h"

namespace {

using namespace udfdrv::testing;

std::vector<UCHAR> Bytes(size_t n, UCHAR seed) {
  std::vector<UCHAR> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = UCHAR(seed + i * 7 + i / 251);
  return b;
}

LARGE_INTEGER When(int year, int month, int day, int hour, int minute, int second) {
  TIME_FIELDS f{};
  f.Year = CSHORT(year);
  f.Month = CSHORT(month);
  f.Day = CSHORT(day);
  f.Hour = CSHORT(hour);
  f.Minute = CSHORT(minute);
  f.Second = CSHORT(second);
  LARGE_INTEGER t{};
  RtlTimeFieldsToTime(&f, &t);
  return t;
}

TEST_P(EntryWriteBack, AnExistingFilesLengthAndTimesReachTheDiscAndEveryReader) {
  const std::vector<UCHAR> data = Bytes(5000, 3);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"file.bin"}, data));
  PFCB fcb = OpenFcb(u"\\file.bin");
  ASSERT_NE(nullptr, fcb);
  ASSERT_EQ(5000, fcb->Header.FileSize.QuadPart) << "the file as planted";

  // The file cut within its last block, written at a time of our own.
  const LARGE_INTEGER written = When(2021, 5, 6, 7, 8, 9);
  {
    UdfAcquireFileExclusive(context_, fcb, FALSE);
    UCHAR* entry = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &entry));
    fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = 4500;
    fcb->LastWriteTime = written;
    UCHAR stamp[12];
    UdfMakeTimestamp(context_, written, stamp);
    EXPECT_EQ(STATUS_SUCCESS, UdfSetModificationTime(context_, entry, stamp));
    UdfReleaseFile(context_, fcb);
  }
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));

  ASSERT_NO_FATAL_FAILURE(Remount());
  fcb = OpenFcb(u"\\file.bin");
  ASSERT_NE(nullptr, fcb);
  EXPECT_EQ(4500, fcb->Header.FileSize.QuadPart);
  EXPECT_EQ(written.QuadPart, fcb->LastWriteTime.QuadPart);

  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + 4500), UdfclientRead(copy, "file.bin"));
  }
  if (HaveUdfdump()) {
    bool found = false;
    for (const DumpedFile& f : RunUdfdump(copy)) {
      if (f.Name != "file.bin") continue;
      found = true;
      EXPECT_EQ(4500u, f.Length);
      EXPECT_EQ(2021, f.Modification.Year);
      EXPECT_EQ(9, f.Modification.Second);
    }
    EXPECT_TRUE(found) << "udfdump lists the file";
  }
}


ULONG AdLengthOf(const UCHAR* e) { return UDF_ENTRY_FIELD(e, LengthOfAllocationDescriptors); }
ULONG AreaOf(const UCHAR* e) { return udf_writers::AreaStart(e); }

// An empty file "frag.bin" planted on the kind's volume, opened, its
// resource held and its extent map ready for the runs a test gives it.
PFCB PlantForRuns(EntryWriteBack& t) {
  t.Prepare();
  t.PlantFiles({"frag.bin"}, {});
  PFCB fcb = t.OpenFcb(u"\\frag.bin");
  EXPECT_NE(nullptr, fcb);
  if (::testing::Test::HasFatalFailure() || !fcb) return nullptr;
  UdfAcquireFileExclusive(t.context_, fcb, FALSE);
  if (!(fcb->FcbState & FCB_STATE_MCB_INITIALIZED)) FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
  fcb->FcbState |= FCB_STATE_MCB_INITIALIZED;
  return fcb;
}

// A file whose extent map has more runs than its entry holds: the entry's
// last descriptor leads to a continuation block that counts only its own.
TEST_P(EntryWriteBack, AFragmentedFilesDescriptorsContinueInABlockOfTheirOwn) {
  PFCB fcb = nullptr;
  ASSERT_NO_FATAL_FAILURE(fcb = PlantForRuns(*this));
  const PartitionTable* t = vcb_->PartitionTable;
  const USHORT dataRef = t->PhysicalReference;
  const ULONG start = t->Entries[dataRef].Start;
  constexpr ULONG kRuns = 130;
  const ULONG size = kRuns * 2048 - 100;
  std::vector<UCHAR> data = Bytes(size, 11);
  data.resize(kRuns * 2048);
  std::vector<ULONG> spacers;
  for (ULONG i = 0; i < kRuns; ++i) {
    const ULONG block = UdfAllocateRun(context_, vcb_, dataRef, 1, 0);
    spacers.push_back(UdfAllocateRun(context_, vcb_, dataRef, 1, 0));  // keeps the runs apart
    ASSERT_NE(UDF_NO_BLOCK, block);
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, data.data() + size_t(i) * 2048, ULONGLONG(start + block) << 11, 2048));
    UdfMcbSetRun(&fcb->ExtentMcb, i, start + block, 1);
  }
  for (ULONG spacer : spacers) UdfFreeBlocks(context_, vcb_, udf::LbAddr{spacer, dataRef}, 1);
  fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = size;
  fcb->Header.AllocationSize.QuadPart = kRuns * 2048;
  UdfReleaseFile(context_, fcb);
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));

  UCHAR* e = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &e));
  EXPECT_EQ(udf::ICB_ALLOC_LONG, udf_writers::AllocationType(e));
  EXPECT_EQ(ULONGLONG(kRuns), UDF_ENTRY_FIELD(e, LogicalBlocksRecorded)) << "the blocks the descriptors give";
  const ULONG last = AreaOf(e) + AdLengthOf(e) - sizeof(udf::LongAd);
  const auto pointer = udf::LoadAt<udf::LongAd>(e, last);
  EXPECT_EQ(0xC0000800u, pointer.ExtentLength);
  const ULONG inEntry = AdLengthOf(e) / sizeof(udf::LongAd) - 1;
  EXPECT_LE(AreaOf(e) + AdLengthOf(e), 2048u);
  MappedView aed{};
  ASSERT_EQ(STATUS_SUCCESS, UdfMapMetadataBlock(context_, &aed, vcb_, FALSE, pointer.ExtentLocation.PartitionReferenceNumber,
                                                pointer.ExtentLocation.LogicalBlockNumber, 2048));
  EXPECT_TRUE(UdfCheckDescriptorTag(context_, aed.Data, udf::TAG_AED, 2048, pointer.ExtentLocation.LogicalBlockNumber));
  EXPECT_EQ((kRuns - inEntry) * sizeof(udf::LongAd), UDF_FIELD(aed.Data, AllocationExtentDescriptor, LengthOfAllocationDescriptors));
  EXPECT_EQ(0u, UDF_FIELD(aed.Data, AllocationExtentDescriptor, PreviousAllocationExtentLocation));
  const auto tail = udf::LoadAt<udf::LongAd>(aed.Data, 24 + (kRuns - inEntry - 1) * sizeof(udf::LongAd));
  EXPECT_EQ(2048u - 100, tail.ExtentLength) << "the last descriptor holds the exact tail";
  UdfUnpinView(context_, &aed);

  ASSERT_NO_FATAL_FAILURE(Remount());
  fcb = OpenFcb(u"\\frag.bin");
  ASSERT_NE(nullptr, fcb);
  EXPECT_EQ(LONGLONG(size), fcb->Header.FileSize.QuadPart);
  EXPECT_EQ(kRuns, FsRtlNumberOfRunsInLargeMcb(&fcb->ExtentMcb)) << "a run for each descriptor";
  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + size), UdfclientRead(copy, "frag.bin"));
  }
}

// The embedded limit: a file of exactly the room after the attributes stays
// in its entry; one byte more goes to a block with a long descriptor.
TEST_P(EntryWriteBack, AFileAtTheEmbeddedLimitStaysInItsEntryAndOneByteMoreMovesOut) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"at.bin", "over.bin"}, {}));
  const PartitionTable* t = vcb_->PartitionTable;
  const USHORT dataRef = t->PhysicalReference;
  std::vector<std::vector<UCHAR>> contents;
  for (const char16_t* name : {u"\\at.bin", u"\\over.bin"}) {
    PFCB fcb = OpenFcb(name);
    ASSERT_NE(nullptr, fcb);
    UdfAcquireFileExclusive(context_, fcb, FALSE);
    UCHAR* e = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &e));
    const ULONG limit = 2048 - AreaOf(e);
    const bool over = contents.size() == 1;
    const std::vector<UCHAR> bytes = Bytes(limit + (over ? 1 : 0), UCHAR(40 + contents.size()));
    if (!over) {
      std::memcpy(e + AreaOf(e), bytes.data(), bytes.size());  // where the data writes put it
    } else {
      // The data writes gave it a block of its own.
      const ULONG block = UdfAllocateRun(context_, vcb_, dataRef, 1, 0);
      ASSERT_NE(UDF_NO_BLOCK, block);
      std::vector<UCHAR> padded(bytes);
      padded.resize(2048);
      const ULONG physical = t->Entries[dataRef].Start + block;
      ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, padded.data(), ULONGLONG(physical) << 11, 2048));
      if (!(fcb->FcbState & FCB_STATE_MCB_INITIALIZED)) FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
      fcb->FcbState = (fcb->FcbState | FCB_STATE_MCB_INITIALIZED) & ~ULONG(FCB_STATE_EMBEDDED_DATA);
      UdfMcbSetRun(&fcb->ExtentMcb, 0, physical, 1);
    }
    fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = LONGLONG(bytes.size());
    UdfReleaseFile(context_, fcb);
    ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
    ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &e));
    EXPECT_EQ(over ? udf::ICB_ALLOC_LONG : udf::ICB_ALLOC_EMBEDDED, udf_writers::AllocationType(e));
    EXPECT_EQ(over ? sizeof(udf::LongAd) : limit, AdLengthOf(e));
    EXPECT_EQ(over ? 1u : 0u, UDF_ENTRY_FIELD(e, LogicalBlocksRecorded));
    contents.push_back(bytes);
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  for (const char16_t* name : {u"\\at.bin", u"\\over.bin"}) {
    PFCB fcb = OpenFcb(name);
    ASSERT_NE(nullptr, fcb);
    EXPECT_EQ(LONGLONG(contents[name[1] == u'a' ? 0 : 1].size()), fcb->Header.FileSize.QuadPart);
  }
  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(contents[0], UdfclientRead(copy, "at.bin"));
    EXPECT_EQ(contents[1], UdfclientRead(copy, "over.bin"));
  }
}

// The root of a prepared volume grown past its entry by names planted in
// it: its stream in blocks. Its loaded entry.
constexpr ULONG kGrowingNames = 60;
UCHAR* GrowRootIntoBlocks(EntryWriteBack& t) {
  std::vector<std::string> names;
  for (ULONG i = 0; i < kGrowingNames; ++i) names.push_back("a-longer-file-name-" + std::to_string(i) + ".txt");
  t.PlantFiles(names, {});
  UCHAR* e = nullptr;
  if (::testing::Test::HasFatalFailure()) return nullptr;
  EXPECT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(t.context_, t.vcb_->RootIndexFcb, &e));
  EXPECT_TRUE(e && udf_writers::AllocationType(e) == udf::ICB_ALLOC_LONG) << "the stream went to blocks";
  return ::testing::Test::HasFailure() ? nullptr : e;
}

// A directory grown past its entry moves to blocks, its identifiers naming
// the blocks they lie in; shrunk again by the drain, it comes back into its
// entry. The blocks it leaves are given back only once its new stream is
// written: the new stream never lies where the old one does.
TEST_P(EntryWriteBack, ADirectoryGrownIntoBlocksAndShrunkBackIntoItsEntry) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::vector<UCHAR> original = RootStream();
  UCHAR* e = GrowRootIntoBlocks(*this);
  ASSERT_NE(nullptr, e);
  PFCB root = vcb_->RootIndexFcb;
  const auto first = udf::LoadAt<udf::LongAd>(e, AreaOf(e));
  const ULONG blocks = (ULONG(root->Header.FileSize.QuadPart) + 2047) / 2048;
  EXPECT_EQ(ULONGLONG(blocks), UDF_ENTRY_FIELD(e, LogicalBlocksRecorded));
  {
    // Every identifier carries the block it lies in.
    const std::vector<UCHAR> grown = RootStream();
    for (ULONG at = 0; at < grown.size(); at += udf_writers::FidSize(grown.data() + at))
      ASSERT_EQ(first.ExtentLocation.LogicalBlockNumber + at / 2048, udf::TagLocationOf(grown.data() + at)) << at;
  }
  {
    SCOPED_TRACE("grown");
    ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
  }

  // Written again: the new blocks are taken while the old are still held,
  // and given back only after.
  {
    udf_writers::OldRuns old;
    const ULONGLONG free = vcb_->SpaceManager->FreeBlocks;
    UdfAcquireFileExclusive(context_, root, FALSE);
    ASSERT_EQ(STATUS_SUCCESS, udf_writers::RewriteDirectoryData(context_, vcb_, root, &old));
    UdfReleaseFile(context_, root);
    EXPECT_EQ(free - blocks, vcb_->SpaceManager->FreeBlocks) << "the old stream's blocks are still held";
    const auto again = udf::LoadAt<udf::LongAd>(e, AreaOf(e));
    const ULONG a = first.ExtentLocation.LogicalBlockNumber, b = again.ExtentLocation.LogicalBlockNumber;
    EXPECT_TRUE(b + blocks <= a || a + blocks <= b) << "old " << a << ", new " << b;
    udf_writers::FreeOldRuns(context_, vcb_, &old);
    if (UdfFlushIsOrdered(vcb_)) {
      EXPECT_EQ(free - blocks, vcb_->SpaceManager->FreeBlocks) << "held until the flush writes the entry";
      ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    }
    if (GetParam().SpaceType != UdfSpaceVirtual) {
      EXPECT_EQ(free, vcb_->SpaceManager->FreeBlocks) << "and given back once the new one stands";
    }
  }

  // Shrunk back to the stream it had: the drain writes it into the entry.
  ASSERT_NO_FATAL_FAILURE(SetRootStream(original));
  vcb_->FileCount -= kGrowingNames;  // their names are gone
  ASSERT_NO_FATAL_FAILURE(DrainAll(root));
  ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, root, &e));
  EXPECT_EQ(udf::ICB_ALLOC_EMBEDDED, udf_writers::AllocationType(e));
  EXPECT_EQ(root->FileId.LowPart, udf::TagLocationOf(e + AreaOf(e)));
  ASSERT_NO_FATAL_FAILURE(Remount());
  root = vcb_->RootIndexFcb;
  ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, root, &e));
  EXPECT_EQ(udf::ICB_ALLOC_EMBEDDED, udf_writers::AllocationType(e));
  EXPECT_EQ(0u, UDF_ENTRY_FIELD(e, LogicalBlocksRecorded));
  const std::vector<UCHAR> shrunk = RootStream();
  ASSERT_EQ(original.size(), shrunk.size());
  EXPECT_EQ(root->FileId.LowPart, udf::TagLocationOf(shrunk.data())) << "the entry's own block";
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// What cannot be written truthfully is not written: a run below the data
// partition, a damaged entry, a damaged directory stream.
TEST_P(EntryWriteBack, NothingIsWrittenFromARunOutsideThePartitionOrADamagedEntryOrStream) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"bad.bin"}, Bytes(3000, 5)));
  PFCB fcb = OpenFcb(u"\\bad.bin");
  ASSERT_NE(nullptr, fcb);
  const PartitionTable* t = vcb_->PartitionTable;
  const ULONG start = t->Entries[t->PhysicalReference].Start;
  UCHAR* e = nullptr;
  UdfAcquireFileExclusive(context_, fcb, FALSE);
  ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &e));
  const std::vector<UCHAR> before(e, e + 2048);
  const ULONG dirty = UdfDirtyPacketCount(vcb_);

  UdfMcbSetRun(&fcb->ExtentMcb, 0, start - 1, 1);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfWriteAllocationDescriptors(context_, fcb)) << "never shifted onto other blocks";
  EXPECT_EQ(before, std::vector<UCHAR>(e, e + 2048));
  UdfMcbSetRun(&fcb->ExtentMcb, 0, start + UDF_FIELD(e + AreaOf(e), LongAd, ExtentLocation.LogicalBlockNumber), 1);

  e[sizeof(udf::DescriptorTag) + 1] ^= 1;  // under the CRC
  UdfSetTagChecksum(e);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfWriteAllocationDescriptors(context_, fcb));
  UdfReleaseFile(context_, fcb);
  std::vector<UCHAR> stream = RootStream();
  stream[stream.size() - 20] ^= 0xFF;  // inside the last identifier's name: its CRC no longer holds
  stream[4] ^= 1;                      // and the first one's checksum
  stream.resize((stream.size() + 2047) / 2048 * 2048);
  EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR,
            UdfWriteDirectoryStream(context_, vcb_, vcb_->RootIndexFcb, stream.data(), ULONG(RootStream().size()),
                                    t->PhysicalReference));
  EXPECT_EQ(dirty, UdfDirtyPacketCount(vcb_)) << "nothing staged";
}

// A descriptor write that fails after it took continuation blocks (its last
// run lies outside the partition) gives them back: free again where the
// medium frees blocks, and no longer blocks still to be written. On
// write-once media one the write took and never staged would keep the next
// flush waiting for it before it closes the recording, and leave the
// drive's link blocks where the space manager no longer hands out blocks.
TEST_P(EntryWriteBack, AFailedDescriptorWriteGivesBackTheContinuationBlocksItTook) {
  PFCB fcb = nullptr;
  ASSERT_NO_FATAL_FAILURE(fcb = PlantForRuns(*this));
  const ULONG start = vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference].Start;
  constexpr ULONG kRuns = 300;  // two continuation blocks' worth
  // Every other block: runs the map cannot join.
  for (ULONG i = 0; i + 1 < kRuns; ++i) UdfMcbSetRun(&fcb->ExtentMcb, i, start + 2 * i, 1);
  UdfMcbSetRun(&fcb->ExtentMcb, kRuns - 1, start - 1, 1);
  fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = kRuns * 2048;
  fcb->Header.AllocationSize.QuadPart = kRuns * 2048;
  auto freeBlocks = [&] { return UdfCountFreeBlocks(context_, vcb_, 0) + UdfCountFreeBlocks(context_, vcb_, 1); };
  const ULONG before = freeBlocks();
  const ULONGLONG uniqueBefore = vcb_->SpaceManager->FreeBlocks;
  const auto pendingBefore = PendingRuns(vcb_);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfWriteAllocationDescriptors(context_, fcb));
  const bool writeOnce = vcb_->SpaceManager->Type == UdfSpaceVirtual;
  if (!writeOnce) {
    EXPECT_EQ(pendingBefore, PendingRuns(vcb_)) << "the blocks given back are not still to be written";
    EXPECT_EQ(before, freeBlocks()) << "the continuation blocks taken are free again";
    EXPECT_EQ(uniqueBefore, vcb_->SpaceManager->FreeBlocks);
  }
  // The file as planted again, for the dismount.
  FsRtlTruncateLargeMcb(&fcb->ExtentMcb, 0);
  fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = fcb->Header.AllocationSize.QuadPart = 0;
  UdfReleaseFile(context_, fcb);
  if (writeOnce) {
    // What was staged (the first continuation block, the others as zeros)
    // is recorded, the recording closed without waiting, and the drive's
    // next writable address is the space manager's next block.
    auto& clock = ostrel::Clock::Instance();
    const uint64_t flushFrom = clock.NowMs();
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    EXPECT_LT(clock.NowMs() - flushFrom, 5000u) << "the flush waited for blocks that never came";
    EXPECT_TRUE(PendingRuns(vcb_).empty()) << "nothing taken is still to be written";
    ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(vcb_->DriveContext));
    UdfAcquireAllocationMutex(context_, vcb_);
    const VirtualState& s = vcb_->SpaceManager->Virtual;
    const ULONG next = s.PartitionStart + s.Ranges[0].NextWritable;
    UdfReleaseAllocationMutex(context_, vcb_);
    EXPECT_EQ(UdfGetNextWritableAddress(vcb_), next);
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  if (!writeOnce) {
    EXPECT_EQ(before, freeBlocks()) << "and so on the disc";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// A directory's stream written to new blocks that fails after it took them
// (the cache's image of a block written, or the packet cache's record of a
// dirty packet, gets no memory) gives them back, as the descriptor writer
// does: the directory keeps its stream, the blocks are free again where the
// medium frees blocks and none is still to be written after the flush.
TEST_P(EntryWriteBack, AFailedDirectoryStreamWriteGivesBackTheBlocksItTook) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  UCHAR* e = GrowRootIntoBlocks(*this);
  ASSERT_NE(nullptr, e);
  PFCB root = vcb_->RootIndexFcb;
  const std::vector<UCHAR> entryBefore(e, e + 2048), stream = RootStream();
  auto freeBlocks = [&] { return UdfCountFreeBlocks(context_, vcb_, 0) + UdfCountFreeBlocks(context_, vcb_, 1); };
  const ULONG before = freeBlocks();
  const auto pendingBefore = PendingRuns(vcb_);

  UdfAcquireFileExclusive(context_, root, FALSE);
  ExPoolFailNthAllocation(TAG("UdfI"), 1);
  const NTSTATUS status = UdfRewriteDirectoryData(context_, vcb_, root);
  ExPoolClearFailures();
  UdfReleaseFile(context_, root);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
  EXPECT_EQ(entryBefore, std::vector<UCHAR>(e, e + 2048)) << "the entry still names the old stream";
  const bool writeOnce = vcb_->SpaceManager->Type == UdfSpaceVirtual;
  if (!writeOnce) {
    EXPECT_EQ(pendingBefore, PendingRuns(vcb_)) << "the blocks given back are not still to be written";
    EXPECT_EQ(before, freeBlocks()) << "the blocks taken are free again";
  }
  // On write-once media they are recorded as zeros by the flush, which
  // closes the recording without waiting for blocks that never come.
  auto& clock = ostrel::Clock::Instance();
  const uint64_t flushFrom = clock.NowMs();
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  EXPECT_LT(clock.NowMs() - flushFrom, 5000u) << "the flush waited for blocks that never came";
  EXPECT_TRUE(PendingRuns(vcb_).empty()) << "nothing taken is still to be written";
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(stream, RootStream());
  if (!writeOnce) {
    EXPECT_EQ(before, freeBlocks()) << "and so on the disc";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryWriteBack, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
