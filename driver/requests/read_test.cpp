// READ through files opened with IRP_MJ_CREATE: every road a read can take
// (cached requests, fast I/O, non-cached, MDL and paging reads) delivers the
// bytes udfclient wrote; unaligned and posted reads; the valid data length;
// and writes, which a driver that accepts no changes refuses.
#include <algorithm>
#include <fstream>

#include "nt/cc.h"
#include "request_fixture.h"
#include "volume_cases.h"
#include "udf_requests.h"

namespace {

using namespace udfdrv::testing;

constexpr ULONG kPagingFlags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;

enum class Road { CachedRequest, FastIo, NonCached, Mdl, Paging };

const char* RoadName(Road r) {
  switch (r) {
    case Road::CachedRequest: return "cached request";
    case Road::FastIo: return "fast I/O";
    case Road::NonCached: return "non-cached";
    case Road::Mdl: return "MDL";
    case Road::Paging: return "paging";
  }
  return "?";
}

class ReadTest : public RequestTest {
 protected:
  // Reads the whole file by one road, in pieces of `piece` bytes.
  std::vector<UCHAR> ReadWhole(const WrittenFile& f, Road road, ULONG piece) {
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | (road == Road::NonCached ? FILE_NO_INTERMEDIATE_BUFFERING : 0);
    PFILE_OBJECT fo = OpenFile(f.Path, options);
    std::vector<UCHAR> out;
    if (!fo) return out;
    UCHAR* user = UserBuffer(piece);
    std::vector<UCHAR> system(piece);
    for (ULONGLONG at = 0;; at += piece) {
      IO_STATUS_BLOCK iosb{};
      NTSTATUS status;
      std::vector<UCHAR> got;
      switch (road) {
        case Road::CachedRequest:
          status = SendRead(fo, at, piece, 0, 0, user, &iosb);
          if (NT_SUCCESS(status)) got = Bytes(user, iosb.Information);
          break;
        case Road::FastIo: {
          // The first read sets the cache up; the rest are the I/O manager's
          // fast reads, which must be answered without a request.
          if (at == 0) {
            status = SendRead(fo, at, piece, 0, 0, user, &iosb);
          } else {
            LARGE_INTEGER offset;
            offset.QuadPart = LONGLONG(at);
            EXPECT_TRUE(UdfFastIoDispatch.FastIoRead(fo, &offset, piece, TRUE, 0, user, &iosb,
                                                     IoHarnessTargetDevice(fo)))
                << at;
            status = iosb.Status;
          }
          if (NT_SUCCESS(status)) got = Bytes(user, iosb.Information);
          break;
        }
        case Road::NonCached:
          status = IoHarnessRead(fo, LONGLONG(at), piece, user, &iosb);
          if (NT_SUCCESS(status)) got = Bytes(user, iosb.Information);
          break;
        case Road::Mdl: {
          PMDL chain = nullptr;
          status = SendRead(fo, at, piece, IRP_MN_MDL, 0, nullptr, &iosb, &chain);
          for (PMDL m = chain; m; m = m->Next) {
            auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
            got.insert(got.end(), p, p + MmGetMdlByteCount(m));
          }
          if (chain) CcMdlReadComplete(fo, chain);
          break;
        }
        case Road::Paging:
          std::fill(system.begin(), system.end(), UCHAR(0xEE));
          status = SendRead(fo, at, piece, 0, kPagingFlags, system.data(), &iosb);
          if (NT_SUCCESS(status)) {
            got.assign(system.begin(), system.begin() + iosb.Information);
            // The rest of the page is zeros, not what the buffer held.
            ULONG sector = 2048, end = ULONG((iosb.Information + sector - 1) & ~ULONG(sector - 1));
            EXPECT_TRUE(std::all_of(system.begin() + iosb.Information, system.begin() + std::min(end, piece),
                                    [](UCHAR b) { return b == 0; }));
          }
          break;
      }
      if (status == STATUS_END_OF_FILE) {
        EXPECT_EQ(0u, iosb.Information);
        EXPECT_GE(at, f.Data.size());
        break;
      }
      EXPECT_EQ(STATUS_SUCCESS, status) << RoadName(road) << " at " << at;
      if (!NT_SUCCESS(status) || got.empty()) break;
      out.insert(out.end(), got.begin(), got.end());
    }
    Close(fo);
    return out;
  }
};

TEST_F(ReadTest, EveryFileReadsByteExactByEveryRoad) {
  // Pieces that cross blocks, pages and extents, and ones of a cache view.
  const struct {
    Road R;
    ULONG Piece;
  } roads[] = {{Road::CachedRequest, 7777}, {Road::FastIo, 5003},  {Road::NonCached, 0x10000},
               {Road::NonCached, 2048},     {Road::Mdl, 0x40000},  {Road::Paging, 0x3000}};
  for (const auto& f : foreign_.Files)
    for (const auto& r : roads)
      EXPECT_TRUE(ReadWhole(f, r.R, r.Piece) == f.Data) << f.Path << " by " << RoadName(r.R) << ", " << r.Piece;
}

TEST_F(ReadTest, UnalignedNonCachedReadsDeliverExactlyTheRange) {
  const WrittenFile& f = File("huge.bin");
  PFILE_OBJECT fo = OpenFile(f.Path);
  ASSERT_NE(nullptr, fo);
  const ULONGLONG size = f.Data.size();
  const struct {
    ULONGLONG Offset;
    ULONG Length;
  } cases[] = {{10, 100}, {0, 10}, {2047, 2}, {3 * 2048 + 1, 70000}, {100, 1100000}, {size - 50, 100}, {4096, 2048}};
  for (const auto& c : cases) {
    UCHAR* user = UserBuffer(c.Length);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, c.Offset, c.Length, 0, IRP_NOCACHE, user, &iosb)) << c.Offset;
    ULONG expected = ULONG(std::min<ULONGLONG>(c.Length, size - c.Offset));
    ASSERT_EQ(expected, iosb.Information) << c.Offset;
    EXPECT_TRUE(Bytes(user, expected) ==
                std::vector<UCHAR>(f.Data.begin() + c.Offset, f.Data.begin() + c.Offset + expected))
        << c.Offset << "+" << c.Length;
  }
}

TEST_F(ReadTest, ADriveErrorInsideALargeReadFailsTheWholeRead) {
  const WrittenFile& f = File("huge.bin");
  PFILE_OBJECT fo = OpenFile(f.Path);
  ASSERT_NE(nullptr, fo);
  // File block 40 does not read; the file's first 64 blocks lie in one
  // extent, so a non-cached read's runs of 32 blocks start at 0 and 32.
  LONGLONG lbn = -1, count = 0;
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&FcbOf(fo)->ExtentMcb, 0, &lbn, &count, nullptr, nullptr, nullptr));
  ASSERT_GE(count, 64);
  InjectSense(0x28, 0x03, 0x11, 0x00, -1, uint32_t(lbn + 40), uint32_t(lbn + 40));
  const ULONG length = 0x100000;
  for (ULONG flags : {ULONG(IRP_NOCACHE), ULONG(0)}) {
    UCHAR* user = UserBuffer(length);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, SendRead(fo, 0, length, 0, flags, user, &iosb)) << flags;
    EXPECT_EQ(0u, iosb.Information) << flags;
    // The drive read the run before the failing one straight into the
    // caller's buffer, where it belongs.
    if (flags == IRP_NOCACHE) {
      EXPECT_TRUE(Bytes(user, 32 * 2048) == std::vector<UCHAR>(f.Data.begin(), f.Data.begin() + 32 * 2048));
    }
  }
  // From the page after the failing block on, the file reads by either road.
  for (ULONG flags : {ULONG(IRP_NOCACHE), ULONG(0)}) {
    UCHAR* user = UserBuffer(length);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, 42 * 2048, length, 0, flags, user, &iosb)) << flags;
    ASSERT_EQ(length, iosb.Information);
    EXPECT_TRUE(Bytes(user, length) ==
                std::vector<UCHAR>(f.Data.begin() + 42 * 2048, f.Data.begin() + 42 * 2048 + length))
        << flags;
  }
}

TEST_F(ReadTest, ReadsThatMayNotWaitArePostedWhenTheyNeedToWait) {
  const WrittenFile& f = File("big.bin");
  // A handle without synchronous I/O: its requests may not wait.
  PFILE_OBJECT fo = OpenFile(f.Path, 0);
  ASSERT_NE(nullptr, fo);
  fo->Flags &= ~ULONG(FO_SYNCHRONOUS_IO);
  const struct {
    ULONGLONG Offset;
    ULONG Length;
    ULONG Flags;
  } cases[] = {{10, 100, IRP_NOCACHE}, {2048, 8192, IRP_NOCACHE}, {20000, 300000, IRP_NOCACHE}, {77, 5000, 0}};
  for (const auto& c : cases) {
    UCHAR* user = UserBuffer(c.Length);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, c.Offset, c.Length, 0, c.Flags, user, &iosb)) << c.Offset;
    ULONG expected = ULONG(std::min<ULONGLONG>(c.Length, f.Data.size() - c.Offset));
    ASSERT_EQ(expected, iosb.Information);
    EXPECT_TRUE(Bytes(user, expected) ==
                std::vector<UCHAR>(f.Data.begin() + c.Offset, f.Data.begin() + c.Offset + expected))
        << c.Offset;
  }
}

TEST_F(ReadTest, BytesPastTheValidDataReadAsZerosUpToTheFileSize) {
  const WrittenFile& f = File("page.bin");
  PFILE_OBJECT fo = OpenFile(f.Path);
  ASSERT_NE(nullptr, fo);
  PFCB fcb = FcbOf(fo);
  // Valid data shorter than the file, as a file whose end was set beyond
  // its written data has it.
  fcb->Header.ValidDataLength.QuadPart = 3000;
  std::vector<UCHAR> expected(f.Data.begin(), f.Data.end());
  std::fill(expected.begin() + 3000, expected.end(), UCHAR(0));
  for (ULONG flags : {ULONG(IRP_NOCACHE), ULONG(0)}) {
    for (ULONGLONG offset : {ULONGLONG(0), ULONGLONG(3000), ULONGLONG(4096)}) {
      ULONG length = ULONG(f.Data.size() - offset);
      UCHAR* user = UserBuffer(length);
      IO_STATUS_BLOCK iosb{};
      ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, offset, length, 0, flags, user, &iosb)) << flags << " at " << offset;
      ASSERT_EQ(length, iosb.Information);
      EXPECT_TRUE(Bytes(user, length) == std::vector<UCHAR>(expected.begin() + offset, expected.end()))
          << flags << " at " << offset;
    }
  }
  fcb->Header.ValidDataLength = fcb->Header.FileSize;
}

TEST_F(ReadTest, RangesNeverRecordedReadAsZeros) {
  const WrittenFile& f = File("big.bin");
  PFILE_OBJECT fo = OpenFile(f.Path);
  ASSERT_NE(nullptr, fo);
  PFCB fcb = FcbOf(fo);
  // Blocks 3 to 40 of the file allocated but never written: no disc run.
  FsRtlRemoveLargeMcbEntry(&fcb->ExtentMcb, 3, 38);
  std::vector<UCHAR> expected(f.Data);
  std::fill(expected.begin() + 3 * 2048, expected.begin() + 41 * 2048, UCHAR(0));
  const struct {
    ULONGLONG Offset;
    ULONG Length;
    ULONG Flags;
  } cases[] = {{0, ULONG(f.Data.size()), IRP_NOCACHE}, {3 * 2048 + 100, 5000, IRP_NOCACHE}, {4000, 90000, 0}};
  for (const auto& c : cases) {
    UCHAR* user = UserBuffer(c.Length);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, c.Offset, c.Length, 0, c.Flags, user, &iosb)) << c.Offset;
    ASSERT_EQ(c.Length, iosb.Information);
    EXPECT_TRUE(Bytes(user, c.Length) ==
                std::vector<UCHAR>(expected.begin() + c.Offset, expected.begin() + c.Offset + c.Length))
        << c.Offset;
  }
}

TEST_F(ReadTest, RefusalsAndTheEndOfFile) {
  const WrittenFile& f = File("small.txt");
  PFILE_OBJECT file = OpenFile(f.Path);
  PFILE_OBJECT empty = OpenFile("empty.txt");
  PFILE_OBJECT dir = OpenDirectory("dir1");
  ASSERT_TRUE(file && empty && dir);
  UCHAR* user = UserBuffer(64);
  const struct {
    PFILE_OBJECT Fo;
    LONGLONG Offset;
    ULONG Length;
    NTSTATUS Status;
    ULONG_PTR Information;
  } cases[] = {
      {file, 0, 0, STATUS_SUCCESS, 0},
      {file, 30, 64, STATUS_SUCCESS, 10},
      {file, 40, 64, STATUS_END_OF_FILE, 0},
      {file, 1LL << 40, 64, STATUS_END_OF_FILE, 0},
      {empty, 0, 64, STATUS_END_OF_FILE, 0},
      {dir, 0, 64, STATUS_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    for (ULONG flags : {ULONG(0), ULONG(IRP_NOCACHE)}) {
      IO_STATUS_BLOCK iosb{};
      EXPECT_EQ(c.Status, SendRead(c.Fo, c.Offset, c.Length, 0, flags, user, &iosb)) << c.Offset << " " << flags;
      EXPECT_EQ(c.Information, iosb.Information) << c.Offset;
    }
  }
}

TEST_F(ReadTest, WritesAreRefusedAsOnAWriteProtectedMedium) {
  // The driver's switch off: it accepts no changes on any volume.
  UdfData.ChangesAccepted = FALSE;
  PFILE_OBJECT file = OpenFile("page.bin");
  PFILE_OBJECT volume = OpenVolume(FILE_READ_DATA | SYNCHRONIZE);
  ASSERT_TRUE(file && volume);
  UCHAR* user = UserBuffer(2048);
  for (PFILE_OBJECT fo : {file, volume}) {
    for (ULONG length : {2048u, 0u}) {
      IO_STACK_LOCATION sl{};
      sl.MajorFunction = IRP_MJ_WRITE;
      sl.Parameters.Write.Length = length;
      IO_HARNESS_REQUEST r;
      IoHarnessSend(nullptr, fo, sl, user, IRP_WRITE_OPERATION | IRP_NOCACHE, &r);
      EXPECT_EQ(length ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, IoHarnessWait(&r));
      EXPECT_EQ(0u, r.Iosb.Information);
    }
  }
  // The fast write never lets the data into the cache.
  IO_STATUS_BLOCK iosb{};
  SendRead(file, 0, 2048, 0, 0, user, &iosb);
  LARGE_INTEGER at{};
  EXPECT_FALSE(UdfFastIoDispatch.FastIoWrite(file, &at, 2048, TRUE, 0, user, &iosb, IoHarnessTargetDevice(file)));
}

// Volumes of every kind the builder makes carry no files of their own; read
// through a volume handle, every block of the volume comes back as the image
// holds it, through sparing, fixed packets and Mount Rainier translation.
class VolumeReadTable : public RequestTestWithoutVolume, public ::testing::WithParamInterface<MountCase> {};

TEST_P(VolumeReadTable, TheVolumeReadsAsItsImage) {
  ASSERT_NO_FATAL_FAILURE(BuildAndInsert(*this, GetParam()));
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PFILE_OBJECT volume = OpenVolume(FILE_READ_DATA | SYNCHRONIZE);
  ASSERT_NE(nullptr, volume);
  // The volume's space ends with its last partition; on write-once discs
  // only the image's blocks are recorded.
  const LONGLONG size = std::min(FcbOf(volume)->Header.FileSize.QuadPart, LONGLONG(imageBlocks_) * 2048);
  ASSERT_GT(size, 0);
  std::ifstream image(image_, std::ios::binary);
  const ULONG piece = 0x100000;
  UCHAR* user = UserBuffer(piece);
  std::vector<UCHAR> expected(piece);
  for (LONGLONG at = 0; at < size; at += piece) {
    ULONG n = ULONG(std::min<LONGLONG>(piece, size - at));
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessRead(volume, at, n, user, &iosb)) << at;
    ASSERT_EQ(n, iosb.Information);
    std::fill(expected.begin(), expected.end(), UCHAR(0));
    image.clear();
    image.seekg(at);
    image.read(reinterpret_cast<char*>(expected.data()), n);
    expected.resize(n);
    ASSERT_TRUE(Bytes(user, n) == expected) << "the volume differs from its image in the MiB at " << at;
    expected.resize(piece);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VolumeReadTable, ::testing::ValuesIn(MountCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
