// SET_INFORMATION on a writable volume of our own: the sizes of a file
// (allocation and end of file, grown and cut) reach its File Entry and, with
// the write-back, the disc; a deletion asked for takes the name at the last
// handle and can be taken back until then; the root and hard links refuse.
#include <thread>

#include "change_fixture.h"
#include "nt/harness_services.h"
#include "ostrel/clock.h"

namespace {

using namespace udfdrv::testing;

class SetInfoTest : public ChangeTest {
 protected:
  NTSTATUS SetSize(PFILE_OBJECT fo, ULONG cls, LONGLONG size) {
    LARGE_INTEGER v;
    v.QuadPart = size;
    return SetInfo(fo, cls, &v, sizeof v);
  }
  NTSTATUS Dispose(PFILE_OBJECT fo, BOOLEAN del) {
    FILE_DISPOSITION_INFORMATION d{del};
    return SetInfo(fo, FileDispositionInformation, &d, sizeof d);
  }
  ULONGLONG EntryLength(PFILE_OBJECT fo) {
    PFCB fcb = nullptr;
    UdfDecodeFcb(fo, &fcb);
    UCHAR* entry = nullptr;
    KeEnterCriticalRegion();
    EXPECT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &entry));
    KeLeaveCriticalRegion();
    return entry ? UdfGetFeLength(context_, entry) : ~0ull;
  }
};

struct SizeStep {
  const char* Name;
  ULONG Class;
  LONGLONG Size;
  NTSTATUS Status;
  LONGLONG EndOfFile;   // after the step
  LONGLONG Allocation;  // after the step
};

TEST_F(SetInfoTest, SizesGrowAndShrinkIntoTheFileEntryAndReachTheDisc) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}, {"dir", 2}}));
  PFILE_OBJECT fo = OpenForChange(u"\\file.txt");
  ASSERT_NE(nullptr, fo);
  const SizeStep steps[] = {
      {"end_of_file_grows_the_allocation", FileEndOfFileInformation, 5000, STATUS_SUCCESS, 5000, 6144},
      {"allocation_ahead", FileAllocationInformation, 20000, STATUS_SUCCESS, 5000, 20480},
      {"allocation_below_the_size_cuts_it", FileAllocationInformation, 3000, STATUS_SUCCESS, 3000, 4096},
      {"end_of_file_shrinks", FileEndOfFileInformation, 100, STATUS_SUCCESS, 100, 4096},
      {"no_volume_holds_2^52", FileEndOfFileInformation, 1LL << 52, STATUS_DISK_FULL, 100, 4096},
      {"allocation_of_2^52", FileAllocationInformation, 1LL << 52, STATUS_DISK_FULL, 100, 4096},
      {"more_than_the_disc", FileEndOfFileInformation, 1LL << 40, STATUS_DISK_FULL, 100, 4096},
  };
  for (const SizeStep& s : steps) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Status, SetSize(fo, s.Class, s.Size));
    FILE_STANDARD_INFORMATION info = Standard(fo);
    EXPECT_EQ(s.EndOfFile, info.EndOfFile.QuadPart);
    EXPECT_EQ(s.Allocation, info.AllocationSize.QuadPart);
    EXPECT_EQ(ULONGLONG(s.EndOfFile), EntryLength(fo)) << "the entry's length is the file size";
  }
  PFILE_OBJECT dir = OpenForChange(u"\\dir", FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_DIRECTORY_FILE);
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, SetSize(dir, FileEndOfFileInformation, 10)) << "a directory";
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, SetSize(dir, FileAllocationInformation, 10));
  Close(dir);
  Close(fo);

  ASSERT_NO_FATAL_FAILURE(Remount());
  fo = OpenForChange(u"\\file.txt", FILE_GENERIC_READ);
  ASSERT_NE(nullptr, fo);
  EXPECT_EQ(100, Standard(fo).EndOfFile.QuadPart) << "the size came back from the disc";
}

struct AdvanceStep {
  const char* Name;
  LONGLONG ValidData;     // the lazy writer's
  ULONGLONG EntryLength;  // after the step
};

// The lazy writer's advance-only end of file raises the entry's length up
// to what it wrote, never past the file size and never back; the file's
// size and allocation stay as they are.
TEST_F(SetInfoTest, TheLazyWritersAdvanceOnlyEndOfFileOnlyRaisesTheEntrysLength) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  PFILE_OBJECT fo = OpenForChange(u"\\file.txt");
  ASSERT_NE(nullptr, fo);
  ASSERT_EQ(STATUS_SUCCESS, SetSize(fo, FileEndOfFileInformation, 9000));
  // A cached growth reaches the entry only at its write-back: the entry
  // holds less than the file meanwhile.
  PFCB fcb = nullptr;
  UdfDecodeFcb(fo, &fcb);
  UCHAR* entry = nullptr;
  KeEnterCriticalRegion();
  ASSERT_EQ(STATUS_SUCCESS, UdfLoadFileEntry(context_, fcb, &entry));
  UdfSetFeLength(context_, entry, 2000);
  KeLeaveCriticalRegion();
  const AdvanceStep steps[] = {
      {"raised_to_what_was_written", 5000, 5000},
      {"never_back", 3000, 5000},
      {"never_past_the_file_size", 20000, 9000},
  };
  for (const AdvanceStep& s : steps) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(STATUS_SUCCESS, AdvanceValidData(fo, s.ValidData));
    EXPECT_EQ(s.EntryLength, EntryLength(fo));
    FILE_STANDARD_INFORMATION info = Standard(fo);
    EXPECT_EQ(9000, info.EndOfFile.QuadPart) << "the file keeps its size";
    EXPECT_EQ(10240, info.AllocationSize.QuadPart) << "and its allocation";
  }
  Close(fo);
  ASSERT_NO_FATAL_FAILURE(Remount());
  fo = OpenForChange(u"\\file.txt", FILE_GENERIC_READ);
  ASSERT_NE(nullptr, fo);
  EXPECT_EQ(9000, Standard(fo).EndOfFile.QuadPart);
}

TEST_F(SetInfoTest, ADeletionTakesTheNameAtTheLastHandleAndCanBeTakenBackUntilThen) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"kept.txt"}, {"gone.txt"}, {"dir", 2}}));
  // Asked for, then taken back: the file stays, on the disc too.
  PFILE_OBJECT kept = OpenForChange(u"\\kept.txt");
  ASSERT_EQ(STATUS_SUCCESS, Dispose(kept, TRUE));
  EXPECT_TRUE(Standard(kept).DeletePending);
  ASSERT_EQ(STATUS_SUCCESS, Dispose(kept, FALSE));
  EXPECT_FALSE(Standard(kept).DeletePending);
  Close(kept);
  // Asked for with two handles: the name stays until the second goes.
  PFILE_OBJECT gone = OpenForChange(u"\\gone.txt");
  PFILE_OBJECT second = OpenForChange(u"\\gone.txt");
  ASSERT_EQ(STATUS_SUCCESS, Dispose(gone, TRUE));
  Close(gone);
  EXPECT_TRUE(Standard(second).DeletePending);
  Close(second);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\gone.txt").Status);
  // An empty directory goes the same way; the root never.
  PFILE_OBJECT dir = OpenForChange(u"\\dir", FILE_GENERIC_READ | DELETE, FILE_DIRECTORY_FILE);
  ASSERT_EQ(STATUS_SUCCESS, Dispose(dir, TRUE));
  Close(dir);
  PFILE_OBJECT root = OpenForChange(u"\\", FILE_GENERIC_READ | DELETE, FILE_DIRECTORY_FILE);
  EXPECT_EQ(STATUS_CANNOT_DELETE, Dispose(root, TRUE));
  Close(root);

  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\kept.txt").Status);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\gone.txt").Status);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\dir").Status);
}

// The last two handles of a file asked to be deleted, closed at once by two
// threads (two programs, or FUSE ending a writer's handle while rm closes
// its own): whichever cleanup comes last takes the name. Both cleanups are
// held at the records' resources until both have begun.
TEST_F(SetInfoTest, TheLastTwoHandlesOfADeletedFileClosedTogetherTakeItsName) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"both.txt"}}));
  PFILE_OBJECT first = OpenForChange(u"\\both.txt");
  PFILE_OBJECT second = OpenForChange(u"\\both.txt");
  ASSERT_EQ(STATUS_SUCCESS, Dispose(first, TRUE));
  PFCB fcb = nullptr;
  UdfDecodeFcb(first, &fcb);
  ASSERT_NE(nullptr, fcb);
  PERESOURCE file = fcb->Header.Resource, root = vcb_->RootIndexFcb->Header.Resource;
  TakeOver(first);
  TakeOver(second);
  KeEnterCriticalRegion();
  ExAcquireResourceExclusiveLite(file, TRUE);
  std::thread a([&] { IoHarnessCloseHandle(first); });
  std::thread b([&] { IoHarnessCloseHandle(second); });
  auto waiting = [&] { return ExGetExclusiveWaiterCount(file) + ExGetExclusiveWaiterCount(root); };
  for (long i = 0; i < 100000000 && waiting() < 2; ++i) std::this_thread::yield();
  EXPECT_EQ(2u, waiting());
  ExReleaseResourceLite(file);
  KeLeaveCriticalRegion();
  a.join();
  b.join();
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\both.txt").Status);
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\both.txt").Status);
}

TEST_F(SetInfoTest, HardLinksAndWriteProtectedVolumesRefuse) {
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  PFILE_OBJECT fo = OpenForChange(u"\\file.txt");
  ASSERT_NE(nullptr, fo);
  std::vector<UCHAR> link(sizeof(FILE_RENAME_INFORMATION) + 8);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, SetInfo(fo, FileLinkInformation, link.data(), ULONG(link.size())));
  vcb_->VcbState |= VCB_STATE_READ_ONLY;
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, SetSize(fo, FileEndOfFileInformation, 10));
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, Dispose(fo, TRUE));
  vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
}

}  // namespace

namespace {

using namespace udfdrv::testing;

std::u16string Label(PVCB vcb) { return std::u16string(vcb->Vpb->VolumeLabel, vcb->Vpb->VolumeLabelLength / 2); }

struct LabelCase {
  const char* Name;
  std::u16string Label;
  NTSTATUS Status;
  std::u16string After;
  ULONG FailTag;  // a pool allocation of the label writer's that fails
};

TEST_F(SetInfoTest, TheLabelIsCheckedUpcasedWrittenAndAFailedWriteReported) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({}));
  PFILE_OBJECT volume = Open(u"", FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE).File;
  ASSERT_NE(nullptr, volume);
  const LabelCase cases[] = {
      {"lower_case_is_stored_upper", u"new label", STATUS_SUCCESS, u"NEW LABEL", 0},
      {"twelve_characters", u"ABCDEFGHIJKL", STATUS_INVALID_VOLUME_LABEL, u"NEW LABEL", 0},
      {"a_period", u"A.B", STATUS_INVALID_VOLUME_LABEL, u"NEW LABEL", 0},
      {"a_star", u"A*B", STATUS_INVALID_VOLUME_LABEL, u"NEW LABEL", 0},
      {"eleven_characters", u"ABCDEFGHIJK", STATUS_SUCCESS, u"ABCDEFGHIJK", 0},
      // The write's failure is the request's, and the label stays.
      {"write_fails", u"LOST", STATUS_INSUFFICIENT_RESOURCES, u"ABCDEFGHIJK", TAG("Udfv")},
      {"empty", u"", STATUS_SUCCESS, u"", 0},
      {"final", u"Renamed", STATUS_SUCCESS, u"RENAMED", 0},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<UCHAR> buffer(sizeof(FILE_FS_LABEL_INFORMATION) + c.Label.size() * 2);
    auto* info = reinterpret_cast<FILE_FS_LABEL_INFORMATION*>(buffer.data());
    info->VolumeLabelLength = ULONG(c.Label.size() * 2);
    std::memcpy(info->VolumeLabel, c.Label.data(), info->VolumeLabelLength);
    if (c.FailTag) ExPoolFailNthAllocation(c.FailTag, 1);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(c.Status, IoHarnessSetVolumeInformation(volume, buffer.data(), ULONG(buffer.size()),
                                                      FileFsLabelInformation, &iosb));
    ExPoolClearFailures();
    EXPECT_EQ(c.After, Label(vcb_));
  }
  vcb_->VcbState |= VCB_STATE_READ_ONLY;
  FILE_FS_LABEL_INFORMATION ro{2, {u'X'}};
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, IoHarnessSetVolumeInformation(volume, &ro, sizeof ro, FileFsLabelInformation, &iosb));
  vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  Close(volume);

  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(u"RENAMED", Label(vcb_)) << "the label came back from the disc";
}

}  // namespace
