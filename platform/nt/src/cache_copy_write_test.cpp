// How a copy write makes its pages resident: a page it overwrites whole is
// neither read nor zeroed and nobody sees it before the copy has filled it;
// a page it writes in part keeps the rest of its data, or reads as zeros
// past the valid data; a copy that cannot finish leaves no page changed.
#include <algorithm>
#include <thread>

#include "cache_test_fs.h"
#include "ostrel/testing/wait_for.h"

namespace {

using cachetest::CacheFs;
using cachetest::CacheTest;
using cachetest::TestFcb;

constexpr LONGLONG P = PAGE_SIZE;
constexpr LONGLONG V = VACB_MAPPING_GRANULARITY;

class CopyWriteTest : public CacheTest {
 protected:
  // Leaves a view's worth of 0xEE in the cache's spare memory, where the
  // next view takes its memory from: a page filled by nobody shows it.
  static void SoilViewMemory() {
    TestFcb other(V);
    std::fill(other.Disc.begin(), other.Disc.end(), UCHAR{0xEE});
    PFILE_OBJECT fo = OpenCached(other);
    Read(fo, 0, static_cast<ULONG>(V));
    Close(fo);
    CacheFs::ClearLog();
  }
  static std::vector<LONGLONG> ReadOffsets() {
    std::vector<LONGLONG> at;
    for (const auto& e : CacheFs::Named("READ")) at.push_back(e.Offset);
    return at;
  }
  // The file as a reader finds it: the disc's bytes below the valid data
  // length, zeros past it, `data` at `offset`.
  static std::vector<UCHAR> Written(LONGLONG size, LONGLONG valid, LONGLONG offset, const std::vector<UCHAR>& data) {
    std::vector<UCHAR> out = Expected(0, static_cast<ULONG>(size));
    std::fill(out.begin() + valid, out.end(), UCHAR{0});
    std::copy(data.begin(), data.end(), out.begin() + offset);
    return out;
  }
};

TEST_F(CopyWriteTest, OnlyPagesTheCopyWritesInPartAreReadOrZeroed) {
  struct Case {
    const char* Name;
    LONGLONG Valid, Offset, Length;
    std::vector<LONGLONG> Reads;  // paging reads the copy makes
  } cases[] = {
      {"inside the valid data: the partial first and last pages are read", 4 * P, P - 100, 2 * P + 200, {0, 3 * P}},
      {"past the valid data: the rest of the page reads as zeros", 100, P + 10, 10, {}},
      {"whole pages past the valid data", P, 2 * P, 2 * P, {}},
      {"a page the valid data ends in is read", P + 50, P + 100, 100, {P}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SoilViewMemory();
    TestFcb fcb(4 * P);
    fcb.Header.ValidDataLength.QuadPart = c.Valid;
    PFILE_OBJECT fo = OpenCached(fcb);
    std::vector<UCHAR> data(static_cast<size_t>(c.Length));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(0x40 + i % 31);
    Write(fo, c.Offset, data);
    EXPECT_EQ(c.Reads, ReadOffsets());
    EXPECT_EQ(Written(4 * P, c.Valid, c.Offset, data), Read(fo, 0, static_cast<ULONG>(4 * P)));
    Close(fo);
  }
}

// The copy overwrites pages 0 and 1 whole and page 2 in part; page 2's read
// is held, so the copy has not filled pages 0 and 1 yet.
TEST_F(CopyWriteTest, APageTheCopyOverwritesWholeIsInTransitionUntilTheCopyHasFilledIt) {
  SoilViewMemory();
  TestFcb fcb(3 * P);
  PFILE_OBJECT fo = OpenCached(fcb);
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  CacheFs::HoldReads = &release;
  const std::vector<UCHAR> data(static_cast<size_t>(2 * P + 10), 0x61);
  std::thread writer([&] { Write(fo, 0, data); });
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return !CacheFs::Named("READ").empty(); }));
  std::vector<UCHAR> seen(64);
  IO_STATUS_BLOCK iosb;
  LARGE_INTEGER at = MakeLargeInteger(100);
  EXPECT_FALSE(CcCopyRead(fo, &at, 64, FALSE, seen.data(), &iosb)) << "the page is in transition";
  std::thread reader([&] { seen = Read(fo, 100, 64); });
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return CcPageWaitersForTest() == 1; }));
  KeSetEvent(&release, 0, FALSE);
  writer.join();
  reader.join();
  CacheFs::HoldReads = nullptr;
  EXPECT_EQ(std::vector<UCHAR>(64, 0x61), seen);
  EXPECT_EQ(std::vector<LONGLONG>{2 * P}, ReadOffsets());
  Close(fo);
}

// The copy reaches from a whole page at the end of the first view into a
// partial page of valid data in the second, which it cannot read (without
// waiting, or because the read fails): the first view's page keeps what the
// disc holds.
TEST_F(CopyWriteTest, ACopyThatCannotFinishLeavesThePagesItWouldHaveOverwrittenAsTheyWere) {
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "the read fails" : "without waiting");
    SoilViewMemory();
    TestFcb fcb(2 * V);
    PFILE_OBJECT fo = OpenCached(fcb);
    std::vector<UCHAR> data(static_cast<size_t>(P + 100), 0x62);
    LARGE_INTEGER at = MakeLargeInteger(V - P);
    if (wait) {
      CacheFs::FailReads = STATUS_DEVICE_DATA_ERROR;
      EXPECT_THROW(CcCopyWrite(fo, &at, static_cast<ULONG>(data.size()), TRUE, data.data()), NtStatusException);
      CacheFs::FailReads = STATUS_SUCCESS;
    } else {
      EXPECT_FALSE(CcCopyWrite(fo, &at, static_cast<ULONG>(data.size()), FALSE, data.data()));
    }
    EXPECT_FALSE(CcIsThereDirtyData(Vpb()));
    EXPECT_EQ(Expected(V - P, static_cast<ULONG>(P + 100)), Read(fo, V - P, static_cast<ULONG>(P + 100)));
    Close(fo);
  }
}

}  // namespace
