// Creation times on UDF 1.50 discs, whose plain File Entries have no field
// for one: a time the driver set comes back from the entry's File Times
// attribute after a remount, and the Windows 9x reader reports the same; an
// entry the builder made has no such attribute, and its creation time is its
// modification time.
#include <filesystem>

#include "change_fixture.h"
#include "nt/harness_services.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "reader_times.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;

constexpr int kUdf150 = 0;
constexpr LONGLONG kMillisecond = 10000LL;
constexpr LONGLONG kSecond = 1000 * kMillisecond;

LONGLONG NtTime(CSHORT year, CSHORT month, CSHORT day, CSHORT hour, CSHORT minute, CSHORT second, CSHORT ms) {
  TIME_FIELDS f{year, month, day, hour, minute, second, ms, 0};
  LARGE_INTEGER t;
  EXPECT_TRUE(RtlTimeFieldsToTime(&f, &t));
  return t.QuadPart;
}

// The time as the Windows 9x reader gives it: the timestamp's own fields
// (the driver records universal time) in DOS form, and the hundredths.
telvorax::testing::ReaderTime AsReaderTime(LONGLONG nt) {
  LARGE_INTEGER t{.QuadPart = nt};
  TIME_FIELDS f;
  RtlTimeToTimeFields(&t, &f);
  const uint32_t date = uint32_t(f.Year - 1980) << 9 | uint32_t(f.Month) << 5 | uint32_t(f.Day);
  const uint32_t time = uint32_t(f.Hour) << 11 | uint32_t(f.Minute) << 5 | uint32_t(f.Second / 2);
  return {date << 16 | time, uint32_t(f.Milliseconds / 10)};
}

class FileTimesDisc : public ChangeTest {
 protected:
  NTSTATUS SetTimes(PFILE_OBJECT fo, LONGLONG creation, LONGLONG write) {
    FILE_BASIC_INFORMATION b{};
    b.CreationTime.QuadPart = creation;
    b.LastWriteTime.QuadPart = write;
    return SetInfo(fo, FileBasicInformation, &b, sizeof b);
  }
  FILE_BASIC_INFORMATION Basic(const std::u16string& name) {
    FILE_BASIC_INFORMATION b{};
    PFILE_OBJECT fo = Open(name, FILE_OPEN, 0, FILE_READ_ATTRIBUTES).File;
    EXPECT_NE(nullptr, fo);
    if (!fo) return b;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &b, sizeof b, FileBasicInformation, &iosb));
    Close(fo);
    return b;
  }
  // The Windows 9x reader's times of a file on a copy of the disc as it is.
  telvorax::testing::ReaderFileTimes ReaderTimes(const std::string& path) {
    std::string disc;
    {
      ostrel::mmc::CDriveSession s(letter_);
      disc = s.DiscDir() + "/image";
    }
    const std::string copy = udf::test::TempImagePath("file-times-copy");
    std::filesystem::copy_file(disc, copy, std::filesystem::copy_options::overwrite_existing);
    telvorax::testing::ReaderFileTimes times = telvorax::testing::ReadFileTimes(copy, imageBlocks_, path);
    std::filesystem::remove(copy);
    return times;
  }
};

TEST_F(FileTimesDisc, ACreationTimeTheDriverSetComesBackFromTheFileTimesAttribute) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({}, kUdf150));
  PFILE_OBJECT fo = Open(u"\\made.txt", FILE_CREATE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
  ASSERT_NE(nullptr, fo);
  const LONGLONG creation = NtTime(2019, 6, 15, 10, 20, 30, 450);
  const LONGLONG write = NtTime(2020, 1, 1, 0, 1, 0, 0);
  ASSERT_EQ(STATUS_SUCCESS, SetTimes(fo, creation, write));
  Close(fo);
  ASSERT_NO_FATAL_FAILURE(Remount());

  FILE_BASIC_INFORMATION b = Basic(u"\\made.txt");
  EXPECT_EQ(creation, b.CreationTime.QuadPart) << "not the modification time";
  EXPECT_EQ(write, b.LastWriteTime.QuadPart);

  const telvorax::testing::ReaderFileTimes reader = ReaderTimes("made.txt");
  ASSERT_EQ(0, reader.Error);
  EXPECT_EQ(AsReaderTime(creation).Dos, reader.Created.Dos);
  EXPECT_EQ(AsReaderTime(creation).Hundredths, reader.Created.Hundredths);
  EXPECT_EQ(AsReaderTime(write).Dos, reader.Modified.Dos);
}

TEST_F(FileTimesDisc, AnEntryTheBuilderMadeWasCreatedWhenLastWritten) {
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"plain.txt"}}, kUdf150));
  FILE_BASIC_INFORMATION b = Basic(u"\\plain.txt");
  EXPECT_NE(0, b.LastWriteTime.QuadPart);
  EXPECT_EQ(b.LastWriteTime.QuadPart, b.CreationTime.QuadPart);

  const telvorax::testing::ReaderFileTimes reader = ReaderTimes("plain.txt");
  ASSERT_EQ(0, reader.Error);
  EXPECT_EQ(0u, reader.Created.Dos) << "no creation time recorded";
  EXPECT_EQ(AsReaderTime(b.LastWriteTime.QuadPart).Dos, reader.Modified.Dos);
}

}  // namespace
