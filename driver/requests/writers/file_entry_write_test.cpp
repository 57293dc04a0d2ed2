// The write-back of an existing file's entry by the deferred-close drain,
// on a volume of each writable kind: what it changed is read back by the
// driver after a remount and by the outside readers, and the disc passes
// our checker.
#include "write_back_fixture.h"

#include "udf/record_readers.h"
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

INSTANTIATE_TEST_SUITE_P(Kinds, EntryWriteBack, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
