// Directory change notification: a waiting request completed by a change
// (its record copied back to the caller's process), gathered changes,
// cancellation, the deleted directory, cleanup and volume events.
#include <thread>

#include "testfs.h"

namespace {

std::u16string NameOf(const FILE_NOTIFY_INFORMATION* info) {
  // FileNameLength counts bytes, so it is halved to get characters.
  return std::u16string(reinterpret_cast<const char16_t*>(info->FileName), info->FileNameLength / 2);
}

// Runs each test in a "watcher" test process, with one 256-byte user buffer that every watch
// request of the test writes into.
class NotifyTest : public testfs::Fixture {
 protected:
  void SetUp() override {
    testfs::Fixture::SetUp();
    app_ = PsCreateTestProcess("watcher");
    // The current thread is placed in the test process so that requests are issued from it.
    PsSetCurrentThreadProcess(app_);
    buffer_ = MmAllocateUserBuffer(app_, 256);
  }
  void TearDown() override {
    // The fixture is torn down before the buffer is freed and before the thread returns to the
    // system process.
    testfs::Fixture::TearDown();
    MmFreeUserBuffer(buffer_);
    PsSetCurrentThreadProcess(PsInitialSystemProcess);
    PsDeleteTestProcess(app_);
  }
  PFILE_OBJECT OpenDirectory(const char16_t* name) {
    return Open(name, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE);
  }
  NTSTATUS Watch(PFILE_OBJECT dir, ULONG length, ULONG filter, bool tree, IO_HARNESS_REQUEST* request) {
    return IoHarnessNotifyChangeDirectory(dir, buffer_, length, filter, tree, request);
  }
  bool Done(IO_HARNESS_REQUEST& r) { return KeReadStateEvent(&r.Done) != 0; }
  // Reads the user buffer through MmAccessUserBuffer at the given byte offset.
  const FILE_NOTIFY_INFORMATION* Record(size_t offset = 0) {
    return reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(static_cast<char*>(MmAccessUserBuffer(buffer_, 256)) +
                                                             offset);
  }
  PEPROCESS app_ = nullptr;
  PVOID buffer_ = nullptr;
};

TEST_F(NotifyTest, AChangeCompletesTheWaitingRequestInTheCallersBuffer) {
  PFILE_OBJECT dir = OpenDirectory(u"\\dir");
  IO_HARNESS_REQUEST request;
  // The watch covers only \dir's children and file-name changes, with a 256-byte buffer.
  ASSERT_EQ(STATUS_PENDING, Watch(dir, 256, FILE_NOTIFY_CHANGE_FILE_NAME, false, &request));
  // Each of these three reports misses: a size change is outside the filter, \other is another
  // directory, and \dir\sub\a.txt is a grandchild while the watch does not cover the tree.
  Report(u"\\dir\\a.txt", 5, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
  Report(u"\\other\\a.txt", 7, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
  Report(u"\\dir\\sub\\a.txt", 9, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
  EXPECT_FALSE(Done(request)) << "another filter, another directory, a grandchild without watch-tree";
  // Reported from a system thread: the record reaches the caller's buffer in
  // the caller's process all the same.
  std::thread([this] {
    // The report runs as a system thread, not in the watcher process.
    PsMarkCurrentThreadSystem(TRUE);
    Report(u"\\dir\\new.txt", 5, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
  }).join();
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWait(&request));
  // The single record for "new.txt" is 12 header bytes plus 14 name bytes, which is 26, padded to
  // 28.
  EXPECT_EQ(12u + 16u, request.Iosb.Information);
  EXPECT_EQ(0u, Record()->NextEntryOffset);
  EXPECT_EQ(FILE_ACTION_ADDED, Record()->Action);
  EXPECT_EQ(u"new.txt", NameOf(Record()));
}

TEST_F(NotifyTest, ChangesBetweenRequestsAreGatheredOrTooManyToTell) {
  // A root watch with a 64-byte buffer that covers the tree and both file and directory names.
  PFILE_OBJECT dir = OpenDirectory(u"\\");
  IO_HARNESS_REQUEST request;
  ASSERT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, true, &request));
  Report(u"\\x", 1, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
  // This change completes the waiting request. The next two find no request and are gathered, 16 +
  // 20 = 36 bytes, within the 64-byte limit.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWait(&request));
  // No request waits now: the next two are kept for the handle's next request.
  Report(u"\\x", 1, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_OLD_NAME);
  Report(u"\\d\\y", 3, FILE_NOTIFY_CHANGE_DIR_NAME, FILE_ACTION_RENAMED_NEW_NAME);
  // The call returns STATUS_PENDING even though the request completes at once, because the request
  // was marked pending first. The watch keeps its first filter, which includes directory names.
  EXPECT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME, true, &request));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&request)) << "completed at once with what was kept";
  // The record for "x" is 12 + 2 = 14 bytes, padded to 16, so the second record starts at 16.
  ASSERT_EQ(16u, Record()->NextEntryOffset);
  EXPECT_EQ(u"x", NameOf(Record()));
  EXPECT_EQ(FILE_ACTION_RENAMED_NEW_NAME, Record(16)->Action);
  EXPECT_EQ(u"d\\y", NameOf(Record(16))) << "watching the tree names the path below the directory";
  // More than the last request's buffer holds: the caller learns only that.
  for (int i = 0; i < 5; ++i) Report(u"\\long-name.txt", 1, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_MODIFIED);
  EXPECT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME, true, &request));
  EXPECT_EQ(STATUS_NOTIFY_ENUM_DIR, IoHarnessWait(&request));
  // STATUS_NOTIFY_ENUM_DIR carries no data.
  EXPECT_EQ(0u, request.Iosb.Information);
  // A waiting request whose buffer is too small for the change.
  ASSERT_EQ(STATUS_PENDING, Watch(dir, 8, FILE_NOTIFY_CHANGE_FILE_NAME, true, &request));
  // The 16-byte record for "z" exceeds the waiting request's 8-byte buffer.
  Report(u"\\z", 1, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
  EXPECT_EQ(STATUS_NOTIFY_ENUM_DIR, IoHarnessWait(&request));
}

TEST_F(NotifyTest, CancelDeleteAndCleanupEndWaitingRequests) {
  PFILE_OBJECT dir = OpenDirectory(u"\\gone");
  IO_HARNESS_REQUEST request;
  ASSERT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME, false, &request));
  // Cancelling the waiting request runs NotifyIrpCancelled, which ends it with STATUS_CANCELLED.
  EXPECT_TRUE(IoCancelIrp(request.Irp));
  EXPECT_EQ(STATUS_CANCELLED, IoHarnessWait(&request));

  // The directory goes: waiting and later requests end with STATUS_DELETE_PENDING.
  ASSERT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME, false, &request));
  // A null request, with dir as the context, marks the watch delete-pending and ends its waiting
  // request.
  FsRtlNotifyFullChangeDirectory(testfs::Fs().NotifySync, &testfs::Fs().NotifyList, dir, nullptr, FALSE, FALSE, 0,
                                 nullptr, nullptr, nullptr);
  EXPECT_EQ(STATUS_DELETE_PENDING, IoHarnessWait(&request));
  // The watch stays delete-pending, so a new request on it ends at once the same way.
  EXPECT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME, false, &request));
  EXPECT_EQ(STATUS_DELETE_PENDING, IoHarnessWait(&request));

  // The handle's cleanup ends its requests and its watch.
  PFILE_OBJECT other = OpenDirectory(u"\\kept");
  ASSERT_EQ(STATUS_PENDING, Watch(other, 64, FILE_NOTIFY_CHANGE_FILE_NAME, false, &request));
  // Closing the handle is expected to reach FsRtlNotifyCleanup, which ends the waiting request
  // with STATUS_NOTIFY_CLEANUP.
  Close(other);
  EXPECT_EQ(STATUS_NOTIFY_CLEANUP, IoHarnessWait(&request));
}

TEST_F(NotifyTest, BadFiltersAreRefusedAndPoolFailureEndsTheRequest) {
  PFILE_OBJECT dir = OpenDirectory(u"\\dir");
  IO_HARNESS_REQUEST request;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Watch(dir, 64, 0, false, &request));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Watch(dir, 64, 0x1000, false, &request));
  // The directory-control counter stays at zero, which shows that neither bad filter reached the
  // file system.
  EXPECT_EQ(0, testfs::Fs().Requests[IRP_MJ_DIRECTORY_CONTROL].load()) << "refused before the file system";
  // This fails the next allocation tagged "FSnw", which is the notify package's Watch record. The
  // request is already marked pending, so the call returns STATUS_PENDING and the failure comes
  // through the wait.
  ExPoolFailNthAllocation(TAG("FSnw"), 1);
  EXPECT_EQ(STATUS_PENDING, Watch(dir, 64, FILE_NOTIFY_CHANGE_FILE_NAME, false, &request));
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, IoHarnessWait(&request));
}

TEST_F(NotifyTest, VolumeEventsAreToldWithTheirDevice) {
  // The log is process-wide, so it is cleared before this test counts its entries.
  FsRtlClearVolumeEventLog();
  PFILE_OBJECT fo = Open(u"\\f", FILE_READ_ATTRIBUTES, 0, 0);
  EXPECT_EQ(STATUS_SUCCESS, FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_LOCK));
  // Code 99 lies outside the accepted range, so nothing is logged for it and the log keeps a
  // single entry.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, FsRtlNotifyVolumeEvent(fo, 99));
  auto log = FsRtlVolumeEventLog();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(testfs::Fs().Storage, log[0].RealDevice);
  EXPECT_EQ(ULONG(FSRTL_VOLUME_LOCK), log[0].EventCode);
}

}  // namespace
