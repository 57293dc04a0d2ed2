// Writes that reach the disc: on a volume of each writable kind (a DVD+RW
// with a space bitmap, a DVD-R with a virtual partition, a DVD+RW with a
// metadata partition), a file's data written cached and non-cached, the
// file closed and its entry written back by the deferred-close drain; after
// a remount the driver, udfclient and udfdump read it byte-exact and our
// checker accepts the disc.
#include "write_back_fixture.h"

#include <map>
#include <set>

#include "entry_fields.h"
#include "mmc/mmc_opcodes.h"
#include "udf/record_readers.h"
#include "udf_space.h"

#include "nt/harness_services.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"

namespace {

using namespace udfdrv::testing;

// The writes come from a user process of the test's own, with its buffers.
class WriteRemount : public UserWriteBack {
 protected:
  // The kind's disc mounted writable, with a file `name` of `bytes` planted
  // in its root and held open for writing to the end of the test: the
  // handle in *holder, the file's record in *fcb.
  void PrepareHeldFile(const std::string& name, const std::vector<UCHAR>& bytes, PFCB* fcb,
                       PFILE_OBJECT* holder = nullptr) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_NO_FATAL_FAILURE(PlantFiles({name}, bytes));
    PFILE_OBJECT held = HoldForWrite(u"\\" + std::u16string(name.begin(), name.end()), fcb);
    ASSERT_NE(nullptr, held);
    if (holder) *holder = held;
  }
};

TEST_P(WriteRemount, WrittenDataReachesTheDiscAndEveryReader) {
  std::vector<UCHAR> model = TestPattern(5000, 1);
  PFCB fcb = nullptr;
  ASSERT_NO_FATAL_FAILURE(PrepareHeldFile("file.bin", model, &fcb));

  struct Step {
    ULONG Options;
    LONGLONG Offset;
    size_t Length;
  };
  const Step steps[] = {
      {FILE_NO_INTERMEDIATE_BUFFERING, 2048, 2048},  // new blocks inside the file
      {0, 4000, 7000},                               // cached, across the end: the file grows
      {FILE_NO_INTERMEDIATE_BUFFERING, 10240, 3001}, // the end moved again, by an odd length
  };
  UCHAR seed = 40;
  for (const Step& s : steps) {
    PFILE_OBJECT fo = OpenForWrite(u"\\file.bin", s.Options);
    ASSERT_NE(nullptr, fo);
    std::vector<UCHAR> data = TestPattern(s.Length, seed++);
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, s.Offset, data)) << s.Offset;
    if (model.size() < s.Offset + s.Length) model.resize(s.Offset + s.Length);
    std::copy(data.begin(), data.end(), model.begin() + s.Offset);
    Close(fo);
  }
  EXPECT_EQ(model, ReadWhole(u"\\file.bin")) << "before the write-back";
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(model, ReadWhole(u"\\file.bin")) << "after a remount";

  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(model, UdfclientRead(copy, "file.bin"));
  }
  if (HaveUdfdump()) {
    bool found = false;
    for (const DumpedFile& f : RunUdfdump(copy)) {
      if (f.Name != "file.bin") continue;
      found = true;
      EXPECT_EQ(model.size(), f.Length);
    }
    EXPECT_TRUE(found) << "udfdump lists the file";
  }
}

// A file's data in neighbouring packets reaches the drive in fewer WRITE(10)
// commands than packets, several packets joined in one (whole packets on
// rewritable media), each inside the track the drive writes (a write-once
// drive refuses any other); after a remount the driver and udfclient read
// the file byte-exact and our checker accepts the disc.
TEST_P(WriteRemount, NeighbouringPacketsGoOutJoinedAndReadBackAfterARemount) {
  PFCB fcb = nullptr;
  ASSERT_NO_FATAL_FAILURE(PrepareHeldFile("joined.bin", TestPattern(2048, 2), &fcb));
  const ULONG packet = UdfCachePacketSize(vcb_);
  CdRomTakeTrace(cdrom_);

  const std::vector<UCHAR> model = TestPattern(1 << 20, 77);
  PFILE_OBJECT fo = OpenForWrite(u"\\joined.bin", FILE_NO_INTERMEDIATE_BUFFERING);
  ASSERT_NE(nullptr, fo);
  ASSERT_EQ(STATUS_SUCCESS, Write(fo, 0, model));
  Close(fo);
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));

  ULONG commands = 0, blocks = 0, longest = 0;
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) {
    if (cdb[0] != mmc::kWrite10) continue;
    const ULONG lba = ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
    const ULONG count = ULONG(cdb[7]) << 8 | cdb[8];
    if (packet > 1) {
      EXPECT_EQ(0u, lba % packet) << "a write from the middle of a packet at " << lba;
      EXPECT_EQ(0u, count % packet) << "a part of a packet written at " << lba;
    }
    ++commands;
    blocks += count;
    longest = std::max(longest, count);
  }
  EXPECT_GE(blocks, ULONG(model.size() / 2048));
  EXPECT_LT(commands, blocks / packet) << "packets joined";
  EXPECT_GT(longest, packet);

  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(model, ReadWhole(u"\\joined.bin")) << "after a remount";
  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(model, UdfclientRead(copy, "joined.bin"));
  }
}

// Device blocks the entry of `fcb` on the disc names for data (read from the
// drive, not from the record).
std::set<ULONG> OnDiscBlocks(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  std::set<ULONG> blocks;
  const USHORT partition = USHORT(fcb->FileId.HighPart & 0xFFFF);
  ULONG at = UDF_NO_BLOCK;
  EXPECT_NE(0u, UdfMapLogicalBlock(context, vcb, partition, fcb->FileId.LowPart, 1, &at));
  std::vector<UCHAR> e(2048);
  EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb, at, 1, e.data()));
  FileEntryLayout layout{};
  EXPECT_EQ(STATUS_SUCCESS, UdfCheckFileEntry(e.data(), 2048, &layout));
  if (layout.DescriptorType != AdShort && layout.DescriptorType != AdLong) return blocks;
  const PPARTITION_TABLE t = vcb->PartitionTable;
  const ULONG size = layout.DescriptorType == AdLong ? sizeof(udf::LongAd) : sizeof(udf::ShortAd);
  for (ULONG o = layout.FixedPart + layout.EaLength; o + size <= layout.FixedPart + layout.EaLength + layout.AdLength;
       o += size) {
    ULONG length = 0, position = 0;
    USHORT reference = partition;
    if (layout.DescriptorType == AdLong) {
      const auto ad = udf::LoadAt<udf::LongAd>(e.data(), o);
      length = ad.ExtentLength;
      position = ad.ExtentLocation.LogicalBlockNumber;
      reference = ad.ExtentLocation.PartitionReferenceNumber;
    } else {
      const auto ad = udf::LoadAt<udf::ShortAd>(e.data(), o);
      length = ad.ExtentLength;
      position = ad.ExtentPosition;
    }
    if (length >> udf::EXTENT_TYPE_SHIFT) continue;  // recorded extents only
    for (ULONG b = 0; b < (length + 2047) / 2048; ++b) blocks.insert(t->Entries[reference].Start + position + b);
  }
  return blocks;
}

// Blocks a file gives up (the old blocks of a non-cached overwrite, those
// beyond a cut) stay taken until the entry that no longer names them is on
// the disc: another file's new blocks, steered at them, never come from them,
// the disc never holds two entries naming one block nor a block named and
// free, and once the entry is written back the blocks are free again.
TEST_P(WriteRemount, BlocksGivenUpAreNotReusedBeforeTheEntryWithoutThemIsOnTheDisc) {
  const std::vector<UCHAR> planted = TestPattern(3 * 2048, 5);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"over.bin", "cut.bin", "other.bin"}, planted));
  std::map<std::u16string, std::vector<UCHAR>> model{
      {u"\\over.bin", planted}, {u"\\cut.bin", planted}, {u"\\other.bin", planted}};
  std::map<std::u16string, PFCB> fcbs;
  for (auto& [name, bytes] : model) {
    ASSERT_NE(nullptr, HoldForWrite(name, &fcbs[name]));
  }
  const bool bitmap = vcb_->SpaceManager->Type != UdfSpaceVirtual;
  struct Case {
    const char16_t* Victim;
    bool Cut;  // else overwritten whole, non-cached
  };
  UCHAR seed = 60;
  for (const Case& c : {Case{u"\\over.bin", false}, Case{u"\\cut.bin", true}}) {
    SCOPED_TRACE(c.Cut ? "cut back" : "overwritten");
    PFCB victim = fcbs[c.Victim];
    PFCB other = fcbs[u"\\other.bin"];
    const std::set<ULONG> old = OnDiscBlocks(context_, vcb_, victim);
    ASSERT_EQ(3u, old.size());
    PFILE_OBJECT fo = OpenForWrite(c.Victim, FILE_NO_INTERMEDIATE_BUFFERING);
    ASSERT_NE(nullptr, fo);
    if (c.Cut) {
      LARGE_INTEGER a{};  // the allocation class's one field
      a.QuadPart = 2048;
      IO_STATUS_BLOCK iosb{};
      ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &a, sizeof a, FileAllocationInformation, &iosb));
      model[c.Victim].resize(2048);
    } else {
      model[c.Victim] = TestPattern(3 * 2048, seed++);
      ASSERT_EQ(STATUS_SUCCESS, Write(fo, 0, model[c.Victim]));
    }
    // The victim's handle stays open: its entry is not written back yet.
    // Everything staged reaches the disc, the allocation state with it.
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
    // The next allocation looks first where the given-up blocks lie.
    if (bitmap) vcb_->SpaceManager->Bitmap.SearchHint = *old.begin() - vcb_->SpaceManager->Bitmap.PartitionStart;
    PFILE_OBJECT ofo = OpenForWrite(u"\\other.bin", FILE_NO_INTERMEDIATE_BUFFERING);
    ASSERT_NE(nullptr, ofo);
    model[u"\\other.bin"] = TestPattern(3 * 2048, seed++);
    ASSERT_EQ(STATUS_SUCCESS, Write(ofo, 0, model[u"\\other.bin"]));
    Close(ofo);
    ASSERT_NO_FATAL_FAILURE(DrainAll(other));

    // The other file's new entry is on the disc, the victim's old one too.
    const std::set<ULONG> victimBlocks = OnDiscBlocks(context_, vcb_, victim);
    EXPECT_EQ(old, victimBlocks) << "the victim's entry on the disc is still the old one";
    for (ULONG b : OnDiscBlocks(context_, vcb_, other)) EXPECT_EQ(0u, victimBlocks.count(b)) << "block " << b << " named twice";
    ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));

    Close(fo);
    ASSERT_NO_FATAL_FAILURE(DrainAll(victim));
    const std::set<ULONG> now = OnDiscBlocks(context_, vcb_, victim);
    if (bitmap) {
      for (ULONG b : old) {
        if (now.count(b)) continue;
        EXPECT_TRUE(RtlAreBitsClear(&vcb_->SpaceManager->Bitmap.Bitmap, b - vcb_->SpaceManager->Bitmap.PartitionStart, 1))
            << "block " << b << " given back once the entry without it is written";
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  for (auto& [name, bytes] : model) EXPECT_EQ(bytes, ReadWhole(name)) << std::string(name.begin(), name.end());
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// A file whose data lives in its entry, cut to nothing: its map holds the
// entry's own block, which stays the entry's (never given to the space
// manager, never named free on the disc).
TEST_P(WriteRemount, AnEmbeddedFileCutToNothingKeepsItsEntryBlock) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  {
    OpenResult r = Open(u"\\small.txt", FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    ASSERT_EQ(STATUS_SUCCESS, Write(r.File, 0, TestPattern(100, 9)));
    Close(r.File);
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  PFILE_OBJECT fo = OpenForWrite(u"\\small.txt", 0);
  ASSERT_NE(nullptr, fo);
  PFCB fcb = nullptr;
  UdfDecodeFcb(fo, &fcb);
  ASSERT_TRUE(fcb->FcbState & FCB_STATE_EMBEDDED_DATA) << "the data lives in the entry";
  ULONG entryBlock = UDF_NO_BLOCK;
  ASSERT_NE(0u, UdfMapLogicalBlock(context_, vcb_, USHORT(fcb->FileId.HighPart & 0xFFFF), fcb->FileId.LowPart, 1,
                                   &entryBlock));
  LARGE_INTEGER none{};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &none, sizeof none, FileAllocationInformation, &iosb));
  opened_.push_back(fo);
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
  if (vcb_->SpaceManager->Type == UdfSpaceBitmap) {
    EXPECT_TRUE(RtlAreBitsSet(&vcb_->SpaceManager->Bitmap.Bitmap, entryBlock - vcb_->SpaceManager->Bitmap.PartitionStart, 1))
        << "the entry's block stays taken";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(std::vector<UCHAR>{}, ReadWhole(u"\\small.txt"));
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// New files resized before their first write-back (the entry still at its
// provisional block): grown past their data, cut back, emptied. After the
// drain and a remount each is found by its name with exactly its bytes.
TEST_P(WriteRemount, NewFilesResizedBeforeTheirWriteBackComeBackWhole) {
  struct Case {
    const char16_t* Name;
    size_t Written;
    LONGLONG End;
  };
  const Case cases[] = {
      {u"\\grown.bin", 700, 300000},      // the end moved far past the data
      {u"\\cut.bin", 1 << 20, 1000},      // cut inside the first block
      {u"\\emptied.bin", 5000, 0},        // cut to nothing
      {u"\\shortened.bin", 9000, 4097},   // cut inside a later block
  };
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::map<std::u16string, std::vector<UCHAR>> model;
  UCHAR seed = 20;
  for (const Case& c : cases) {
    OpenResult r = Open(c.Name, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    std::vector<UCHAR> bytes = TestPattern(c.Written, seed++);
    ASSERT_EQ(STATUS_SUCCESS, Write(r.File, 0, bytes));
    LARGE_INTEGER end{};
    end.QuadPart = c.End;
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(r.File, &end, sizeof end, FileEndOfFileInformation, &iosb));
    bytes.resize(size_t(c.End));  // grown with zeros
    model[c.Name] = bytes;
    Close(r.File);
    EXPECT_EQ(bytes, ReadWhole(c.Name)) << "before the write-back";
  }
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  EXPECT_EQ(0u, vcb_->NewFcbCount) << "every new entry written back";
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
  ASSERT_NO_FATAL_FAILURE(Remount());
  for (auto& [name, bytes] : model) EXPECT_EQ(bytes, ReadWhole(name)) << std::string(name.begin(), name.end());
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// A file cut short and then grown again, by a write past its end or by a
// larger end of file, with or without a close between: what lies between
// the cut and the new end reads as zeros, through the handle, after its
// last close and after a remount, never as the bytes the file held there
// before the cut. The cut to nothing may also be another handle's open
// that overwrites the file, the first handle writing on.
TEST_P(WriteRemount, BytesPastACutReadAsZerosWhenTheFileGrowsAgain) {
  struct Case {
    const char16_t* Name;
    size_t Written;
    LONGLONG Cut, NewByteAt;
    bool Reopened;  // closed and opened again between the cut and the growth
    bool Grown;     // the end of file set past the new byte's place instead of written
    bool Overwritten = false;  // cut to nothing by another handle's open that overwrites it
  };
  const Case cases[] = {
      {u"\\inside_block.bin", 256 << 10, 0x1e46f, 0x36334, false, false},
      {u"\\on_block.bin", 256 << 10, 0x1e000, 0x32000, false, false},
      {u"\\one_packet.bin", 64 << 10, 1000, 60000, false, false},
      {u"\\reopened.bin", 64 << 10, 1000, 60000, true, false},
      {u"\\end_set.bin", 256 << 10, 0x1e46f, 0x36334, false, true},
      {u"\\end_set_reopened.bin", 256 << 10, 0x1e46f, 0x36334, true, true},
      {u"\\in_entry.bin", 100, 10, 50, false, false},  // data kept in the File Entry
      {u"\\out_of_entry.bin", 100, 10, 5000, false, false},
      // Data kept in the entry, the file overwritten: written again inside
      // the entry, past it from the second page on (the first page is never
      // written), past it from the end of file set.
      {u"\\overwritten_in_entry.bin", 1321, 0, 500, false, false, true},
      {u"\\overwritten_out_of_entry.bin", 1321, 0, 6264, false, false, true},
      {u"\\overwritten_end_set.bin", 1321, 0, 6264, false, true, true},
      {u"\\overwritten_in_blocks.bin", 9000, 0, 6264, false, false, true},
  };
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::map<std::u16string, std::vector<UCHAR>> model;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
    OpenResult r = Open(c.Name, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    PFILE_OBJECT fo = r.File;
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, 0, std::vector<UCHAR>(c.Written, 0xAB)));
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessFlush(fo, &iosb)) << "the old bytes on the disc first";
    LARGE_INTEGER end{};
    end.QuadPart = c.Cut;
    PFILE_OBJECT overwriter = nullptr;  // open on while the first handle writes
    if (c.Overwritten) {
      OpenResult over = Open(c.Name, FILE_OVERWRITE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
      ASSERT_EQ(STATUS_SUCCESS, over.Status);
      overwriter = over.File;
    } else {
      ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &end, sizeof end, FileEndOfFileInformation, &iosb));
    }
    if (c.Reopened) {
      Close(fo);
      fo = OpenForWrite(c.Name, 0);
      ASSERT_NE(nullptr, fo);
    }
    std::vector<UCHAR> expected(size_t(c.NewByteAt) + 1, 0);
    std::fill(expected.begin(), expected.begin() + c.Cut, 0xAB);
    if (c.Grown) {
      end.QuadPart = c.NewByteAt + 1;
      ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &end, sizeof end, FileEndOfFileInformation, &iosb));
    } else {
      expected.back() = 1;
      ASSERT_EQ(STATUS_SUCCESS, Write(fo, c.NewByteAt, {1}));
    }
    EXPECT_EQ(expected, ReadWhole(c.Name)) << "through an open handle";
    Close(fo);
    if (overwriter) Close(overwriter);
    EXPECT_EQ(expected, ReadWhole(c.Name)) << "after the last close";
    model[c.Name] = expected;
  }
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  ASSERT_NO_FATAL_FAILURE(Remount());
  for (auto& [name, bytes] : model)
    EXPECT_EQ(bytes, ReadWhole(name)) << "after a remount: " << std::string(name.begin(), name.end());
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// Two drains at once (the close worker's, and a flush's on the caller's
// thread): one takes a new directory off its queue; the other does not take
// the root while that write-back is on its way (written then, the root
// would name the directory's provisional block). The directory's
// write-back gives it its block and points the root's identifier there:
// the root goes to the disc then, and after a remount the directory is
// found where it was made.
TEST_P(WriteRemount, ARootWaitsForAChildAnotherDrainTookAndIsWrittenOnceTheChildHasItsBlock) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  OpenResult r = Open(u"\\made.dir", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                      FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_EQ(STATUS_SUCCESS, r.Status);
  PFCB child = nullptr;
  UdfDecodeFcb(r.File, &child);
  PFCB root = vcb_->RootIndexFcb;
  Close(r.File);  // both queued for their write-back
  CloseContext* childTaken = UdfNextDeferredClose(nullptr, vcb_);
  ASSERT_NE(nullptr, childTaken);
  ASSERT_EQ(child, childTaken->Fcb) << "children first";
  EXPECT_EQ(nullptr, UdfNextDeferredClose(nullptr, vcb_)) << "the root taken while it names a provisional block";
  ExFreePool(childTaken);
  UdfAcquireFileExclusive(context_, root, FALSE);
  UdfAcquireFileExclusive(context_, child, FALSE);
  UdfWriteFileEntry(context_, child);
  UdfReleaseFile(context_, child);
  UdfReleaseFile(context_, root);
  ASSERT_FALSE(child->FcbState & FCB_STATE_NEW) << "the directory has its block";
  CloseContext* rootTaken = UdfNextDeferredClose(nullptr, vcb_);
  ASSERT_NE(nullptr, rootTaken) << "the root waits for nothing any more";
  EXPECT_EQ(root, rootTaken->Fcb);
  ExFreePool(rootTaken);
  UdfAcquireFileExclusive(context_, root, FALSE);
  UdfWriteFileEntry(context_, root);
  UdfReleaseFile(context_, root);
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  ASSERT_NO_FATAL_FAILURE(Remount());
  OpenResult again = Open(u"\\made.dir", FILE_OPEN, FILE_DIRECTORY_FILE);
  EXPECT_EQ(STATUS_SUCCESS, again.Status) << "the root names the directory's block";
  if (NT_SUCCESS(again.Status)) Close(again.File);
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// A file whose few bytes live in its File Entry, closed, opened again and
// grown by a write of many blocks through the cache: the data leaves the
// entry for blocks of its own and every byte reads back, also after a
// remount.
TEST_P(WriteRemount, AFileKeptInItsEntryGrowsOutOfItByALargeWrite) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::vector<UCHAR> head = TestPattern(51, 3);
  {
    OpenResult r = Open(u"\\grows.bin", FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    ASSERT_EQ(STATUS_SUCCESS, Write(r.File, 0, head));
    Close(r.File);
  }
  std::vector<UCHAR> model = head;
  const std::vector<UCHAR> tail = TestPattern(28672, 4);
  model.insert(model.end(), tail.begin(), tail.end());
  PFILE_OBJECT fo = OpenForWrite(u"\\grows.bin", 0);
  ASSERT_NE(nullptr, fo);
  ASSERT_EQ(STATUS_SUCCESS, Write(fo, LONGLONG(head.size()), tail));
  EXPECT_EQ(model, ReadWhole(u"\\grows.bin"));
  Close(fo);
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(model, ReadWhole(u"\\grows.bin")) << "after a remount";
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

// Write-once volumes with a virtual partition, DVD-R and CD-R.
class VirtualWriteRemount : public WriteRemount {};

// A file whose entry names its data through the virtual partition (a short
// descriptor, in the entry's own partition) gets a new block of the physical
// partition: its descriptors must say where each block lies, and after a
// remount the driver and udfclient read the file back.
TEST_P(VirtualWriteRemount, AFileWithVirtuallyAddressedDataGrowsIntoThePhysicalPartition) {
  std::vector<UCHAR> model = TestPattern(2048, 3);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"file.bin"}, model));
  {
    PFCB fcb = OpenFcb(u"\\file.bin");
    ASSERT_NE(nullptr, fcb);
    const udf::LbAddr data = UdfAllocateIcbBlock(context_, vcb_);  // a virtual block and a device block for it
    ASSERT_NE(UDF_NO_BLOCK, data.LogicalBlockNumber);
    ASSERT_NE(vcb_->PartitionTable->PhysicalReference, data.PartitionReferenceNumber);
    ULONG device = UDF_NO_BLOCK;
    ASSERT_NE(0u, UdfMapLogicalBlock(context_, vcb_, data.PartitionReferenceNumber, data.LogicalBlockNumber, 1, &device));
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, model.data(), ULONGLONG(device) << 11, 2048));
    UCHAR* e = nullptr;
    UdfAcquireFileExclusive(context_, fcb, FALSE);
    ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &e));
    UdfSetAllocationType(context_, e, udf::ICB_ALLOC_SHORT);
    std::memset(e + udf_writers::AreaStart(e), 0, 2048 - udf_writers::AreaStart(e));
    udf::StoreAt(e, udf_writers::AreaStart(e), udf::ShortAd{2048, data.LogicalBlockNumber});
    UDF_ENTRY_SET(e, LengthOfAllocationDescriptors, ULONG(sizeof(udf::ShortAd)));
    udf_writers::SealEntry(e, 2048);
    const USHORT partition = USHORT(fcb->FileId.HighPart & 0xFFFF);
    ASSERT_NE(UDF_NO_BLOCK, UdfSpaceAdjust(context_, vcb_, udf::LbAddr{fcb->FileId.LowPart, partition}));
    ASSERT_EQ(STATUS_SUCCESS, udf_writers::WriteMetadataBlocks(context_, vcb_, partition, fcb->FileId.LowPart, e, 1, nullptr));
    UdfReleaseFile(context_, fcb);
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  ASSERT_EQ(model, ReadWhole(u"\\file.bin")) << "read through the virtual partition";

  PFCB fcb = nullptr;
  ASSERT_NE(nullptr, HoldForWrite(u"\\file.bin", &fcb));
  const USHORT physical = vcb_->PartitionTable->PhysicalReference;
  ASSERT_NE(physical, fcb->ExtentPartition) << "the data named through the virtual partition";
  PFILE_OBJECT fo = OpenForWrite(u"\\file.bin", FILE_NO_INTERMEDIATE_BUFFERING);
  ASSERT_NE(nullptr, fo);
  const std::vector<UCHAR> more = TestPattern(3000, 77);
  ASSERT_EQ(STATUS_SUCCESS, Write(fo, 2048, more));
  Close(fo);
  EXPECT_EQ(physical, fcb->ExtentPartition) << "the record says where its new blocks lie";
  model.insert(model.end(), more.begin(), more.end());
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(model, ReadWhole(u"\\file.bin")) << "after a remount";
  fcb = OpenFcb(u"\\file.bin");
  ASSERT_NE(nullptr, fcb);
  EXPECT_EQ(physical, fcb->ExtentPartition) << "the entry names the physical partition for its data";
  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(model, UdfclientRead(copy, "file.bin"));
  }
}

// BD-R in pseudo-overwrite: every flush records the clusters of entries it
// rewrites anew in the drive's spare area. Rewritten again and again, a file
// is refused as on a full disc (STATUS_DISK_FULL) while the spare still
// holds all that was taken: nothing is lost, the volume keeps taking its
// write-backs, and after a remount the file holds the last write taken.
class PowWriteRemount : public WriteRemount {};

TEST_P(PowWriteRemount, RewritesStopAsAFullDiscBeforeTheSpareRunsOut) {
  std::vector<UCHAR> model = TestPattern(5000, 1);
  PFCB fcb = nullptr;
  PFILE_OBJECT holder = nullptr;
  ASSERT_NO_FATAL_FAILURE(PrepareHeldFile("file.bin", model, &fcb, &holder));
  PDRIVE_CONTEXT drive = vcb_->DriveContext;
  ASSERT_NE(MAXULONG, drive->SpareFreeBlocks) << "the drive tells its spare";
  const ULONG spareAtStart = drive->SpareFreeBlocks;
  NTSTATUS refused = STATUS_SUCCESS;
  // Each round takes at least one cluster: the spare (a few hundred) ends
  // the loop long before its bound.
  for (int round = 0; round < 1000 && refused == STATUS_SUCCESS; ++round) {
    std::vector<UCHAR> data = TestPattern(3000, UCHAR(round));
    const NTSTATUS status = Write(holder, 1000, data);
    if (status != STATUS_SUCCESS) {
      refused = status;
      break;
    }
    std::copy(data.begin(), data.end(), model.begin() + 1000);
    ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
    ASSERT_FALSE(UdfChangesRefused(vcb_)) << "round " << round;
  }
  EXPECT_EQ(STATUS_DISK_FULL, refused);
  EXPECT_LT(drive->SpareFreeBlocks, spareAtStart);
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
  EXPECT_FALSE(UdfChangesRefused(vcb_)) << "every write-back went out";
  EXPECT_GT(drive->SpareFreeBlocks, 0u);
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(model, ReadWhole(u"\\file.bin")) << "after a remount";
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

INSTANTIATE_TEST_SUITE_P(PseudoOverwrite, PowWriteRemount,
                         ::testing::Values(WritableKind{"bd_r_pow260", "bd-pow", 0x41, 120000, "2.60",
                                                        UdfSpaceMetadataExtents}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(WriteOnce, VirtualWriteRemount,
                         ::testing::Values(WritableKind{"dvd_r_virtual200", "dvd-rw", 0x11, 20000, nullptr, UdfSpaceVirtual},
                                           WritableKind{"cd_r_virtual200", "cd-rw", 0x09, 20000, nullptr, UdfSpaceVirtual}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Kinds, WriteRemount, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
