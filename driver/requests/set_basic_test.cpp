// FileBasicInformation on a writable volume: times and attributes reach the
// record, the File Entry and (hidden) the identifier, and come back after a
// remount; a time of -1 keeps the time; what NT refuses is refused.
#include <thread>

#include "change_fixture.h"
#include "nt/harness_services.h"
#include "ostrel/clock.h"

namespace {

using namespace udfdrv::testing;

// 2020-01-01 00:00:00 UTC in NT time, and one second.
constexpr LONGLONG kYear2020 = 132223104000000000LL;
constexpr LONGLONG kSecond = 10000000LL;

class SetBasicTest : public ChangeTest {
 protected:
  NTSTATUS SetBasic(PFILE_OBJECT fo, LONGLONG creation, LONGLONG access, LONGLONG write, ULONG attributes) {
    FILE_BASIC_INFORMATION b{};
    b.CreationTime.QuadPart = creation;
    b.LastAccessTime.QuadPart = access;
    b.LastWriteTime.QuadPart = write;
    b.FileAttributes = attributes;
    return SetInfo(fo, FileBasicInformation, &b, sizeof b);
  }
  FILE_BASIC_INFORMATION Basic(PFILE_OBJECT fo) {
    FILE_BASIC_INFORMATION b{};
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &b, sizeof b, FileBasicInformation, &iosb));
    return b;
  }
};

TEST_F(SetBasicTest, TimesAndAttributesReachTheDiscAndComeBackAfterARemount) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"plain.txt"}}));
  // Made by create: its entry has a place for the creation time.
  PFILE_OBJECT fo = Open(u"\\file.txt", FILE_CREATE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE).File;
  ASSERT_NE(nullptr, fo);
  const LONGLONG creation = kYear2020, access = kYear2020 + 3 * kSecond, write = kYear2020 + 60 * kSecond;
  ASSERT_EQ(STATUS_SUCCESS, SetBasic(fo, creation, access, write,
                                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  FILE_BASIC_INFORMATION b = Basic(fo);
  EXPECT_EQ(creation, b.CreationTime.QuadPart);
  EXPECT_EQ(access, b.LastAccessTime.QuadPart);
  EXPECT_EQ(write, b.LastWriteTime.QuadPart);
  EXPECT_EQ(ULONG(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
            b.FileAttributes & ~ULONG(FILE_ATTRIBUTE_NORMAL));
  // -1 keeps a time; 0 changes nothing.
  ASSERT_EQ(STATUS_SUCCESS, SetBasic(fo, 0, 0, -1, 0));
  EXPECT_EQ(write, Basic(fo).LastWriteTime.QuadPart);
  Close(fo);
  // Attributes alone: system set, read-only taken away.
  PFILE_OBJECT plain = OpenForChange(u"\\plain.txt");
  ASSERT_NE(nullptr, plain);
  ASSERT_EQ(STATUS_SUCCESS, SetBasic(plain, 0, 0, 0, FILE_ATTRIBUTE_SYSTEM));
  Close(plain);

  ASSERT_NO_FATAL_FAILURE(Remount());
  fo = OpenForChange(u"\\file.txt", FILE_GENERIC_READ);
  ASSERT_NE(nullptr, fo);
  b = Basic(fo);
  EXPECT_EQ(creation, b.CreationTime.QuadPart) << "from the entry's file times";
  EXPECT_EQ(access, b.LastAccessTime.QuadPart);
  EXPECT_EQ(write, b.LastWriteTime.QuadPart);
  EXPECT_TRUE(b.FileAttributes & FILE_ATTRIBUTE_READONLY) << "from the entry's permissions";
  EXPECT_TRUE(b.FileAttributes & FILE_ATTRIBUTE_HIDDEN) << "from the identifier";
  EXPECT_TRUE(b.FileAttributes & FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(STATUS_ACCESS_DENIED, Open(u"\\file.txt", FILE_OPEN, 0, FILE_GENERIC_WRITE).Status) << "read-only";
  Close(fo);
  plain = OpenForChange(u"\\plain.txt", FILE_GENERIC_READ);
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(ULONG(FILE_ATTRIBUTE_SYSTEM), Basic(plain).FileAttributes);
  Close(plain);
}

// The root has a File Entry as every folder: its times are set, reported
// and kept. Its attributes are a folder's alone (no identifier in a parent
// holds the hidden one): asking for them again changes nothing, asking for
// more is refused.
TEST_F(SetBasicTest, TheRootsTimesAreSetAndComeBackAfterARemount) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  PFILE_OBJECT root = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES).File;
  ASSERT_NE(nullptr, root);
  const LONGLONG access = kYear2020 + 3 * kSecond, write = kYear2020 + 60 * kSecond;
  ASSERT_EQ(STATUS_SUCCESS, SetBasic(root, kYear2020, access, write, 0));
  FILE_BASIC_INFORMATION b = Basic(root);
  EXPECT_EQ(write, b.LastWriteTime.QuadPart);
  EXPECT_EQ(access, b.LastAccessTime.QuadPart);
  EXPECT_EQ(STATUS_SUCCESS, SetBasic(root, 0, 0, 0, FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, SetBasic(root, 0, 0, 0, FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(ULONG(FILE_ATTRIBUTE_DIRECTORY), Basic(root).FileAttributes);
  Close(root);

  ASSERT_NO_FATAL_FAILURE(Remount());
  root = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_ATTRIBUTES).File;
  ASSERT_NE(nullptr, root);
  b = Basic(root);
  EXPECT_EQ(write, b.LastWriteTime.QuadPart) << "from the root's entry";
  EXPECT_EQ(access, b.LastAccessTime.QuadPart);
  Close(root);
}

TEST_F(SetBasicTest, WhatNtRefusesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  PFILE_OBJECT dir = Open(u"\\dir", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, SetBasic(dir, 0, 0, 0, FILE_ATTRIBUTE_TEMPORARY)) << "a temporary directory";
  EXPECT_EQ(STATUS_SUCCESS, SetBasic(dir, 0, 0, 0, FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(ULONG(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN), Basic(dir).FileAttributes) << "stays a directory";
  PFILE_OBJECT fo = OpenForChange(u"\\file.txt");
  ASSERT_NE(nullptr, fo);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, SetBasic(fo, 0, 0, 0, FILE_ATTRIBUTE_DIRECTORY)) << "a file as a directory";
  EXPECT_EQ(STATUS_SUCCESS, SetBasic(fo, 0, 0, 0, FILE_ATTRIBUTE_TEMPORARY));
  EXPECT_TRUE(Basic(fo).FileAttributes & FILE_ATTRIBUTE_TEMPORARY);
  EXPECT_TRUE(fo->Flags & FO_TEMPORARY_FILE);
  vcb_->VcbState |= VCB_STATE_READ_ONLY;
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, SetBasic(fo, 0, 0, 0, FILE_ATTRIBUTE_ARCHIVE));
  vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  Close(fo);
  Close(dir);
}

// `tar x` sets each file's times through a handle of its own, whose cleanup
// queues the file's write-back while it holds the file, the very record the
// close worker takes for that write-back. While the close queues are long
// the cleanup waits for the worker, but only once it has let go of the file.
TEST_F(SetBasicTest, ACleanupThrottledByLongCloseQueuesWaitsWithoutHoldingItsFile) {
  ostrel::VirtualClockScope virtualClock(/*autoAdvance=*/false);  // only the worker ends the throttle
  auto& clock = ostrel::Clock::Instance();
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < 53; ++i) entries.push_back({"f" + std::to_string(i)});
  entries.push_back({"stamped"});
  ASSERT_NO_FATAL_FAILURE(MountWritable(entries));
  UdfData.CloseWorkerActive = TRUE;  // a worker of the pool: no other starts
  for (int i = 0; i < 53; ++i) {
    const std::string number = std::to_string(i);
    PFILE_OBJECT fo = OpenForChange(u"\\f" + std::u16string(number.begin(), number.end()), FILE_GENERIC_READ);
    ASSERT_NE(nullptr, fo);
    Close(fo);
  }
  ASSERT_TRUE(NtWaitForIdle());
  ASSERT_LE(53u, UdfData.DelayedCloseCount + UdfData.DeferredCloseCount);

  PFILE_OBJECT fo = OpenForChange(u"\\stamped");
  ASSERT_NE(nullptr, fo);
  ASSERT_EQ(STATUS_SUCCESS, SetBasic(fo, 0, 0, kYear2020, 0));
  PFCB fcb = static_cast<PFCB>(fo->FsContext);
  const uint64_t start = clock.NowMs();
  TakeOver(fo);
  std::thread closer([fo] { IoHarnessCloseHandle(fo); });
  ASSERT_TRUE(clock.AwaitSleeping(closer.get_id())) << "the cleanup is throttled";
  KeEnterCriticalRegion();
  const BOOLEAN free = ExAcquireResourceExclusiveLite(fcb->Header.Resource, FALSE);
  if (free) ExReleaseResourceLite(fcb->Header.Resource);
  KeLeaveCriticalRegion();
  EXPECT_TRUE(free) << "the throttled cleanup holds the file the worker needs";
  EXPECT_TRUE(fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) << "its write-back is queued before the wait";

  // The worker (this thread) runs the queues down and ends: the cleanup goes on.
  UdfRunDelayedCloses(TRUE, vcb_);
  closer.join();
  EXPECT_EQ(0u, clock.NowMs() - start);
}

}  // namespace
