// WRITE through files opened with IRP_MJ_CREATE on a writable volume (the
// foreign volume udfclient populated, in a DVD+RW): cached, fast and
// non-cached writes read back through the driver before and after the
// packet cache is flushed; embedded files growing out of their entry; every
// non-cached write on new blocks, the old ones given back after (at once
// when only the write before took them), one-byte writes that use their
// range once; and the refusals and failures that must leave the file as it
// was.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "nt/cc.h"
#include "nt/idle.h"
#include "ostrel/clock.h"
#include "request_fixture.h"
#include "udf_requests.h"

namespace {

using namespace udfdrv::testing;

enum class Road { Cached, Fast, NonCached };

const char* RoadName(Road r) {
  switch (r) {
    case Road::Cached: return "cached";
    case Road::Fast: return "fast";
    case Road::NonCached: return "non-cached";
  }
  return "?";
}

std::vector<UCHAR> Pattern(size_t length, UCHAR seed) {
  std::vector<UCHAR> b(length);
  for (size_t i = 0; i < length; ++i) b[i] = UCHAR(seed + i * 7 + (i >> 11));
  return b;
}

class WriteTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vcb_ = Vcb();
    ASSERT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "the foreign volume mounts writable";
    ASSERT_NE(nullptr, vcb_->PacketCache);
    UdfData.ChangesAccepted = TRUE;
    for (const auto& f : files_) model_[f.Path] = f.Data;
  }

  // A handle by name, for reading and writing, shared with the others.
  PFILE_OBJECT OpenByName(const std::string& path, ULONG options) {
    std::u16string name = u"\\";
    for (char ch : path) name += ch == '/' ? u'\\' : char16_t(ch);
    OpenResult r = Open(name, FILE_OPEN, options, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status) << path;
    return r.File;
  }
  // The files the test changed are written back before the volume goes, as
  // the close worker would write them after their last close.
  void TearDown() override {
    if (PVCB vcb = Vcb(); vcb && !IsSkipped()) {
      PIRP_CONTEXT c = Context(vcb);
      KeEnterCriticalRegion();
      PVOID key = nullptr;
      for (PFCB f = UdfEnumerateFcbTable(c, vcb, &key); f; f = UdfEnumerateFcbTable(c, vcb, &key))
        if (f->FcbState & FCB_STATE_MODIFIED) UdfQueueDeferredClose(c, f);
      vcb->DeferredCloseThreshold = 0;
      UdfDrainDeferredCloses(vcb);
      EXPECT_EQ(0u, vcb->DeferredCloseCount);
      KeLeaveCriticalRegion();
      FreeContext(c);
    }
    RequestTest::TearDown();
  }

  PFILE_OBJECT OpenFor(const std::string& path, Road road) {
    return OpenByName(path,
                      FILE_SYNCHRONOUS_IO_NONALERT | (road == Road::NonCached ? FILE_NO_INTERMEDIATE_BUFFERING : 0));
  }

  // Writes `data` at `offset` by one road and keeps the model in step.
  NTSTATUS Write(PFILE_OBJECT fo, const std::string& path, Road road, ULONGLONG offset,
                 const std::vector<UCHAR>& data) {
    UCHAR* user = UserBuffer(data.size());
    std::memcpy(MmAccessUserBuffer(user, data.size()), data.data(), data.size());
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status;
    if (road == Road::Fast) {
      // A read sets the cache up; the write is then offered to the fast
      // slot first, as the I/O manager does.
      UCHAR* one = UserBuffer(1);
      EXPECT_EQ(STATUS_SUCCESS, SendRead(fo, 0, 1, 0, 0, one, &iosb));
    }
    status = IoHarnessWrite(fo, LONGLONG(offset), ULONG(data.size()), user, &iosb);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(data.size(), iosb.Information);
      auto& m = model_[path];
      if (m.size() < offset + data.size()) m.resize(offset + data.size());
      std::copy(data.begin(), data.end(), m.begin() + offset);
    }
    return status;
  }

  // The whole file read non-cached through a handle of its own.
  std::vector<UCHAR> ReadBack(const std::string& path) {
    PFILE_OBJECT fo = OpenByName(path, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING);
    std::vector<UCHAR> out;
    if (!fo) return out;
    const ULONG piece = 0x10000;
    UCHAR* user = UserBuffer(piece);
    for (LONGLONG at = 0;; at += piece) {
      IO_STATUS_BLOCK iosb{};
      NTSTATUS status = IoHarnessRead(fo, at, piece, user, &iosb);
      if (status == STATUS_END_OF_FILE) break;
      EXPECT_EQ(STATUS_SUCCESS, status) << path << " at " << at;
      if (!NT_SUCCESS(status)) break;
      auto got = Bytes(user, iosb.Information);
      out.insert(out.end(), got.begin(), got.end());
      if (iosb.Information < piece) break;
    }
    Close(fo);
    return out;
  }

  void FlushPackets() {
    PIRP_CONTEXT c = Context(vcb_);
    KeEnterCriticalRegion();
    EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(c, vcb_));
    KeLeaveCriticalRegion();
    FreeContext(c);
  }

  bool Allocated(ULONG physical) {
    PSPACE_MANAGER m = vcb_->SpaceManager;
    return RtlAreBitsSet(&m->Bitmap.Bitmap, physical - m->Bitmap.PartitionStart, 1);
  }

  // The disc block of each file block, from the file's extent map.
  std::vector<ULONG> Blocks(PFCB fcb, ULONG count) {
    std::vector<ULONG> out;
    for (ULONG i = 0; i < count; ++i) out.push_back(UdfMcbLookup(&fcb->ExtentMcb, i, nullptr));
    return out;
  }

  PVCB vcb_ = nullptr;
  std::map<std::string, std::vector<UCHAR>> model_;
};

struct WriteCase {
  const char* File;
  Road By;
  ULONGLONG Offset;
  size_t Length;
};

TEST_F(WriteTest, WritesReadBackBeforeAndAfterTheFlush) {
  const WriteCase cases[] = {
      {"page.bin", Road::NonCached, 2048, 2048},   // inside, whole blocks
      {"page.bin", Road::NonCached, 4096, 3000},   // the end of file, past it by an odd length
      {"big.bin", Road::Cached, 1000, 70000},      // unaligned, across many blocks
      {"big.bin", Road::Fast, 123, 4000},          // inside the file, through the cache
      {"big.bin", Road::Cached, 299990, 5000},     // growth past the end
      {"dir1/huge.bin", Road::NonCached, 0, 0x20000},
      {"small.txt", Road::Cached, 10, 20},         // stays in its entry
      {"small.txt", Road::NonCached, 4096, 2048},  // out of the entry: the old data moved first
      {"empty.txt", Road::Cached, 0, 5000},        // an empty file grows
  };
  UCHAR seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " " + RoadName(c.By) + " at " + std::to_string(c.Offset));
    PFILE_OBJECT fo = OpenFor(File(c.File).Path, c.By);
    ASSERT_NE(nullptr, fo);
    const std::string path = File(c.File).Path;
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, path, c.By, c.Offset, Pattern(c.Length, seed++)));
    EXPECT_EQ(LONGLONG(model_[path].size()), FcbOf(fo)->Header.FileSize.QuadPart);
    EXPECT_TRUE(FcbOf(fo)->FcbState & FCB_STATE_MODIFIED) << "the entry is written back after the last close";
    EXPECT_EQ(model_[path], ReadBack(path));
    Close(fo);
  }
  FlushPackets();
  for (const auto& [path, data] : model_) EXPECT_EQ(data, ReadBack(path)) << path << " after the flush";
}

TEST_F(WriteTest, EveryNonCachedWriteTakesNewBlocksAndHoldsOnlyWhatTheDiscNames) {
  const std::string path = File("big.bin").Path;
  PFILE_OBJECT fo = OpenFor(path, Road::NonCached);
  ASSERT_NE(nullptr, fo);
  PFCB fcb = FcbOf(fo);
  const std::vector<ULONG> original = Blocks(fcb, 8);
  for (ULONG b : original) ASSERT_TRUE(Allocated(b));
  std::vector<ULONG> before = original;
  // Three times over the same range: no write lands on blocks the file held.
  for (UCHAR round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The space manager's next search starts where the range's old blocks
    // lie: while the new ones are taken those must still be the file's.
    vcb_->SpaceManager->Bitmap.SearchHint = before[1] - vcb_->SpaceManager->Bitmap.PartitionStart;
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, path, Road::NonCached, 2048, Pattern(4 * 2048, round)));
    std::vector<ULONG> after = Blocks(fcb, 8);
    for (ULONG i = 0; i < 8; ++i) {
      bool rewritten = i >= 1 && i < 5;
      if (!rewritten) {
        EXPECT_EQ(before[i], after[i]) << "block " << i << " lies outside the write";
        continue;
      }
      EXPECT_EQ(before.end(), std::find(before.begin(), before.end(), after[i])) << "block " << i << " reused";
      EXPECT_TRUE(Allocated(after[i]));
      // The entry on the disc names it until the write-back replaces it.
      EXPECT_TRUE(Allocated(original[i])) << "block " << i << " held";
      // Taken by the write before and named by no entry: back at once.
      if (round > 0) {
        EXPECT_FALSE(Allocated(before[i])) << "block " << i << " of the last write still taken";
      }
    }
    before = after;
  }
  EXPECT_EQ(model_[path], ReadBack(path));
  FlushPackets();
  EXPECT_EQ(model_[path], ReadBack(path));
}

// One byte at a time through the cache, as `dd bs=1` writes: each write
// goes through to the disc's blocks (a page of new blocks each time), yet
// the file uses its range once, plus the blocks its entry on the disc still
// names; a flush of the volume, with the file still open, writes the entry
// and gives those back too.
TEST_F(WriteTest, ManyOneByteWritesUseTheirRangeOnceAndAVolumeFlushSettlesTheRest) {
  const std::string path = File("big.bin").Path;
  auto freeBlocks = [&] {
    PIRP_CONTEXT c = Context(vcb_);
    const ULONG free = UdfCountFreeBlocks(c, vcb_, 0);
    FreeContext(c);
    return free;
  };
  const ULONG atStart = freeBlocks();
  PFILE_OBJECT fo = OpenFor(path, Road::Cached);
  ASSERT_NE(nullptr, fo);
  const LONGLONG size = FcbOf(fo)->Header.FileSize.QuadPart;
  // 300 bytes over two pages (from 5,000 to 10,980).
  for (ULONG i = 0; i < 300; ++i)
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, path, Road::Cached, 5000 + i * 20, {UCHAR(i)})) << i;
  EXPECT_EQ(size, FcbOf(fo)->Header.FileSize.QuadPart);
  // The two pages' blocks on the disc are held once, whatever the number of
  // writes: never a page per write.
  EXPECT_EQ(2 * 4096 / vcb_->SectorSize, atStart - freeBlocks()) << "blocks taken by 300 one-byte writes";
  EXPECT_EQ(model_[path], ReadBack(path));

  PFILE_OBJECT volume = OpenVolume(FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  ASSERT_NE(nullptr, volume);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessFlush(volume, &iosb));
  EXPECT_EQ(atStart, freeBlocks()) << "the blocks the old entry named are back after the volume flush";
  EXPECT_EQ(model_[path], ReadBack(path));
  Close(volume);
  Close(fo);
}

// A write that ends the file with an odd length takes only the caller's
// bytes: the rest of the last block on the disc is zeros.
TEST_F(WriteTest, AnOddLengthAtTheEndIsNotReadPastTheCallersBuffer) {
  const std::string path = File("page.bin").Path;
  PFILE_OBJECT fo = OpenFor(path, Road::NonCached);
  ASSERT_NE(nullptr, fo);
  // 1001 bytes past the end of the 5000-byte file, followed in the caller's
  // page by bytes that are none of the file's.
  UCHAR* user = UserBuffer(2048);
  std::vector<UCHAR> page(2048, 0xAB);
  std::vector<UCHAR> data = Pattern(1001, 5);
  std::copy(data.begin(), data.end(), page.begin());
  std::memcpy(MmAccessUserBuffer(user, 2048), page.data(), 2048);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(fo, 4096, 1001, user, &iosb));
  EXPECT_EQ(1001u, iosb.Information);
  PFCB fcb = FcbOf(fo);
  EXPECT_EQ(5097, fcb->Header.FileSize.QuadPart);
  const ULONG block = UdfMcbLookup(&fcb->ExtentMcb, 2, nullptr);
  FlushPackets();
  std::vector<UCHAR> disc(2048);
  ReadImage(block, disc.data(), disc.size());
  EXPECT_EQ(data, std::vector<UCHAR>(disc.begin(), disc.begin() + 1001));
  EXPECT_EQ(std::vector<UCHAR>(1047, 0), std::vector<UCHAR>(disc.begin() + 1001, disc.end()));
}

// The fast write slot, for a file object the cache serves without writing
// through:
// the file is marked modified before the data enters the cache, and a write
// that would move the end of file is left to the request path.
TEST_F(WriteTest, TheFastWriteKeepsTheDriversBookkeeping) {
  const std::string path = File("big.bin").Path;
  OpenResult r = Open(u"\\dir1\\big.bin", FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_EQ(STATUS_SUCCESS, r.Status);
  PFILE_OBJECT fo = r.File;
  ASSERT_FALSE(fo->Flags & FO_WRITE_THROUGH);
  UCHAR* user = UserBuffer(4000);
  std::vector<UCHAR> data = Pattern(4000, 3);
  std::memcpy(MmAccessUserBuffer(user, data.size()), data.data(), data.size());
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, 0, 1, 0, 0, UserBuffer(1), &iosb));
  PFCB fcb = FcbOf(fo);
  ASSERT_FALSE(fcb->FcbState & FCB_STATE_MODIFIED);
  struct Case {
    LONGLONG Offset;
    BOOLEAN Taken;
  };
  for (const Case& c : {Case{123, TRUE}, Case{fcb->Header.FileSize.QuadPart - 100, FALSE}}) {
    LARGE_INTEGER at;
    at.QuadPart = c.Offset;
    EXPECT_EQ(c.Taken, UdfFastIoDispatch.FastIoWrite(fo, &at, ULONG(data.size()), TRUE, 0, user, &iosb,
                                                     IoHarnessTargetDevice(fo)))
        << c.Offset;
  }
  EXPECT_TRUE(fcb->FcbState & FCB_STATE_MODIFIED);
  EXPECT_EQ(300000, fcb->Header.FileSize.QuadPart);
  std::copy(data.begin(), data.end(), model_[path].begin() + 123);
  // A read past the cache flushes what the cache holds of its range first.
  std::vector<UCHAR> back = ReadBack(path);
  ASSERT_EQ(model_[path].size(), back.size());
  auto diff = std::mismatch(back.begin(), back.end(), model_[path].begin());
  EXPECT_EQ(back.end(), diff.first) << "first difference at " << (diff.first - back.begin());
  EXPECT_EQ(model_[path], back);
  // The lazy writer finds nothing left to write.
  EXPECT_EQ(STATUS_SUCCESS, CcWaitForCurrentLazyWriterActivity());
  FlushPackets();
  EXPECT_EQ(model_[path], ReadBack(path));
}

// A write that moves the valid data length or the file size takes the
// file's paging resource, and waits while paging I/O (the lazy writer) holds
// it (it tried once, and let go of the resource it had not taken: a
// bugcheck in a long copy).
TEST_F(WriteTest, AWriteMovingTheValidDataLengthOrTheSizeWaitsForPagingIo) {
  const std::string path = File("big.bin").Path;
  PFILE_OBJECT fo = OpenFor(path, Road::Cached);
  ASSERT_NE(nullptr, fo);
  PFCB fcb = FcbOf(fo);
  struct Case {
    const char* Name;
    LONGLONG Extension;  // the end of file moved ahead of the write first
  };
  for (const Case& c : {Case{"size", 0}, Case{"valid data", 8192}}) {
    SCOPED_TRACE(c.Name);
    const LONGLONG size = fcb->Header.FileSize.QuadPart;
    IO_STATUS_BLOCK iosb{};
    if (c.Extension) {
      UCHAR* eof = UserBuffer(sizeof(LONGLONG));
      const LONGLONG longer = size + c.Extension;
      std::memcpy(MmAccessUserBuffer(eof, sizeof longer), &longer, sizeof longer);
      ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, eof, sizeof longer, FileEndOfFileInformation, &iosb));
      model_[path].resize(size_t(longer));
    }
    ASSERT_EQ(size, fcb->Header.ValidDataLength.QuadPart);
    PERESOURCE paging = fcb->Header.PagingIoResource;
    std::atomic<bool> held{false}, written{false};
    std::thread pagingIo([&] {
      KeEnterCriticalRegion();
      ExAcquireResourceSharedLite(paging, TRUE);
      held = true;
      // Held until the write waits for it (the fast write, which moves the
      // valid data under the file's main resource, does not).
      for (long i = 0; i < 100000000 && ExGetExclusiveWaiterCount(paging) == 0 && !written; ++i)
        std::this_thread::yield();
      ExReleaseResourceLite(paging);
      KeLeaveCriticalRegion();
    });
    for (long i = 0; i < 100000000 && !held; ++i) std::this_thread::yield();
    EXPECT_EQ(STATUS_SUCCESS, Write(fo, path, Road::Cached, ULONGLONG(size), Pattern(100, 5)));
    written = true;
    pagingIo.join();
    EXPECT_EQ(size + 100, fcb->Header.ValidDataLength.QuadPart);
    EXPECT_EQ(LONGLONG(model_[path].size()), fcb->Header.FileSize.QuadPart);
  }
  Close(fo);
}

TEST_F(WriteTest, RefusalsWriteNothing) {
  const std::string path = File("page.bin").Path;
  PFILE_OBJECT file = OpenFor(path, Road::NonCached);
  PFILE_OBJECT volume = OpenVolume(FILE_READ_DATA | SYNCHRONIZE);
  PFILE_OBJECT dir = OpenDirectory("dir1");
  ASSERT_TRUE(file && volume && dir);
  UCHAR* user = UserBuffer(2048);
  struct Case {
    const char* Name;
    PFILE_OBJECT Fo;
    LONGLONG Offset;
    bool ReadOnly;
    NTSTATUS Status;
  };
  const Case cases[] = {
      {"read-only volume", file, 0, true, STATUS_MEDIA_WRITE_PROTECTED},
      {"volume handle", volume, 0, false, STATUS_INVALID_PARAMETER},
      {"directory handle", dir, 0, false, STATUS_INVALID_PARAMETER},
      {"offset 2^52", file, 1LL << 52, false, STATUS_INVALID_PARAMETER},
      {"offset 2^62", file, 1LL << 62, false, STATUS_INVALID_PARAMETER},
      {"unaligned inside the file", file, 100, false, STATUS_NOT_IMPLEMENTED},
  };
  const ULONGLONG freeBefore = vcb_->SpaceManager->FreeBlocks;
  for (const auto& c : cases) {
    if (c.ReadOnly) vcb_->VcbState |= VCB_STATE_READ_ONLY;
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_WRITE;
    sl.Parameters.Write.Length = 2048;
    sl.Parameters.Write.ByteOffset.QuadPart = c.Offset;
    IO_HARNESS_REQUEST r;
    IoHarnessSend(nullptr, c.Fo, sl, user, IRP_WRITE_OPERATION | IRP_NOCACHE, &r);
    EXPECT_EQ(c.Status, IoHarnessWait(&r)) << c.Name;
    EXPECT_EQ(0u, r.Iosb.Information) << c.Name;
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  }
  EXPECT_EQ(LONGLONG(model_[path].size()), FcbOf(file)->Header.FileSize.QuadPart);
  EXPECT_EQ(freeBefore, vcb_->SpaceManager->FreeBlocks);
  EXPECT_EQ(model_[path], ReadBack(path));
}

// A growth the space manager cannot give leaves the file as it was: its
// size, its allocation and the size its directory lists.
TEST_F(WriteTest, AGrowthThatFailsLeavesTheSizes) {
  const std::string path = File("big.bin").Path;
  PFILE_OBJECT dir = OpenDirectory("dir1");
  ASSERT_NE(nullptr, dir);
  auto listed = [&] {
    std::vector<UCHAR> buffer(512);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, const_cast<PWSTR>(u"big.bin"));
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryDirectory(dir, buffer.data(), ULONG(buffer.size()),
                                                      FileDirectoryInformation, &name, TRUE, TRUE, &iosb));
    return reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer.data())->EndOfFile.QuadPart;
  };
  for (Road road : {Road::Cached, Road::NonCached}) {
    SCOPED_TRACE(RoadName(road));
    PFILE_OBJECT fo = OpenFor(path, road);
    ASSERT_NE(nullptr, fo);
    PFCB fcb = FcbOf(fo);
    const LONGLONG size = fcb->Header.FileSize.QuadPart, allocation = fcb->Header.AllocationSize.QuadPart;
    EXPECT_EQ(size, listed());
    PSPACE_MANAGER m = vcb_->SpaceManager;
    const ULONGLONG freeBlocks = m->FreeBlocks;
    m->FreeBlocks = 10;  // fewer than the reserve
    EXPECT_EQ(STATUS_DISK_FULL, Write(fo, path, road, ULONGLONG(size), Pattern(0x40000, 9)));
    m->FreeBlocks = freeBlocks;
    EXPECT_EQ(size, fcb->Header.FileSize.QuadPart);
    EXPECT_EQ(allocation, fcb->Header.AllocationSize.QuadPart);
    EXPECT_EQ(size, fcb->Header.ValidDataLength.QuadPart);
    EXPECT_EQ(size, listed());
    EXPECT_EQ(model_[path], ReadBack(path));
    Close(fo);
  }
}

// A growth's new length goes into the entry under the file mutex, as the
// lazy writer's advance-only end of file changes it holding only that.
TEST_F(WriteTest, AGrowthWritesTheEntrysLengthOnlyUnderTheFileMutex) {
  const std::string path = File("big.bin").Path;
  PFILE_OBJECT fo = OpenFor(path, Road::NonCached);
  ASSERT_NE(nullptr, fo);
  PFCB fcb = FcbOf(fo);
  PIRP_CONTEXT c = Context(vcb_);
  KeEnterCriticalRegion();
  UCHAR* entry = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(c, fcb, &entry));
  ASSERT_NE(nullptr, entry);
  const ULONGLONG before = UdfGetFeLength(c, entry), grown = before + 4096;
  PFAST_MUTEX mutex = &fcb->Nonpaged->FcbMutex;
  UdfAcquireFcbMutex(c, fcb);
  const ULONG contention = mutex->Contention;
  std::atomic<bool> done{false};
  std::thread grower([&] {
    KeEnterCriticalRegion();
    PIRP_CONTEXT mine = Context(vcb_);
    EXPECT_EQ(STATUS_SUCCESS, UdfUpdateFeLength(mine, fcb, &grown));
    FreeContext(mine);
    KeLeaveCriticalRegion();
    done = true;
  });
  for (long i = 0; i < 100000000 && !done && mutex->Contention == contention; ++i) std::this_thread::yield();
  EXPECT_FALSE(done) << "the length changed while the lazy writer held the file mutex";
  EXPECT_EQ(before, UdfGetFeLength(c, entry));
  UdfReleaseFcbMutex(c, fcb);
  grower.join();
  EXPECT_EQ(grown, UdfGetFeLength(c, entry));
  UdfSetFeLength(c, entry, before);
  KeLeaveCriticalRegion();
  FreeContext(c);
  Close(fo);
}

}  // namespace
