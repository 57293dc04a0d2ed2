// The system services: access, information classes and buffer minimums
// refused before the file system sees a request, synchronous file offsets,
// buffered output copied back to the caller, fast I/O first, devices still
// initialising, and user buffers out of reach at their user address.
#include <thread>

#include "testfs.h"

namespace {

using testfs::Fs;

class IoServiceTest : public testfs::Fixture {};

// The table checks that an unknown class, or a buffer shorter than the class needs, is refused
// with the listed status and never reaches the file system. A class given at least its minimum
// reaches the file system exactly once. For example, basic information needs 40 bytes: the 40-byte
// row succeeds and the query counter rises by one, while the 39-byte row returns
// STATUS_INFO_LENGTH_MISMATCH and leaves the counter unchanged.
TEST_F(IoServiceTest, ClassesAndBufferMinimumsAreCheckedBeforeTheFileSystem) {
  // Full access, so that each row's outcome depends only on its class and length and not on the
  // handle's rights.
  PFILE_OBJECT fo = Open(u"\\m.txt", FILE_ALL_ACCESS, FILE_SHARE_READ, 0);
  // 256 bytes covers the largest Length in the table (200), so the buffer itself never runs short
  // of what a row claims.
  char buffer[256] = {};
  // Search pattern for the directory rows; the other majors ignore it.
  UNICODE_STRING star = RTL_CONSTANT_STRING(u"*");
  struct Row {
    const char* What;
    UCHAR Major;
    ULONG Class, Length;
    NTSTATUS Expected;
  };
  for (Row r : {Row{"basic, 40 bytes", IRP_MJ_QUERY_INFORMATION, FileBasicInformation, 40, STATUS_SUCCESS},
                Row{"basic, 39 bytes", IRP_MJ_QUERY_INFORMATION, FileBasicInformation, 39, STATUS_INFO_LENGTH_MISMATCH},
                Row{"standard, 23 bytes", IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 23,
                    STATUS_INFO_LENGTH_MISMATCH},
                Row{"all, 103 bytes", IRP_MJ_QUERY_INFORMATION, FileAllInformation, 103, STATUS_INFO_LENGTH_MISMATCH},
                Row{"network open, 56 bytes", IRP_MJ_QUERY_INFORMATION, FileNetworkOpenInformation, 56, STATUS_SUCCESS},
                Row{"rename is not queried", IRP_MJ_QUERY_INFORMATION, FileRenameInformation, 200,
                    STATUS_INVALID_INFO_CLASS},
                Row{"class 0", IRP_MJ_QUERY_INFORMATION, 0, 200, STATUS_INVALID_INFO_CLASS},
                Row{"class past the last", IRP_MJ_QUERY_INFORMATION, 200, 200, STATUS_INVALID_INFO_CLASS},
                Row{"disposition, 1 byte", IRP_MJ_SET_INFORMATION, FileDispositionInformation, 1, STATUS_SUCCESS},
                Row{"disposition, 0 bytes", IRP_MJ_SET_INFORMATION, FileDispositionInformation, 0,
                    STATUS_INFO_LENGTH_MISMATCH},
                Row{"end of file, 7 bytes", IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, 7,
                    STATUS_INFO_LENGTH_MISMATCH},
                Row{"standard is not set", IRP_MJ_SET_INFORMATION, FileStandardInformation, 24, STATUS_INVALID_INFO_CLASS},
                Row{"volume, 24 bytes", IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsVolumeInformation, 24, STATUS_SUCCESS},
                Row{"volume, 17 bytes", IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsVolumeInformation, 17,
                    STATUS_INFO_LENGTH_MISMATCH},
                Row{"attribute, 15 bytes", IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsAttributeInformation, 15,
                    STATUS_INFO_LENGTH_MISMATCH},
                Row{"label is not queried", IRP_MJ_QUERY_VOLUME_INFORMATION, FileFsLabelInformation, 64,
                    STATUS_INVALID_INFO_CLASS},
                Row{"both directory, 96 bytes", IRP_MJ_DIRECTORY_CONTROL, FileBothDirectoryInformation, 96, STATUS_SUCCESS},
                Row{"both directory, 95 bytes", IRP_MJ_DIRECTORY_CONTROL, FileBothDirectoryInformation, 95,
                    STATUS_INFO_LENGTH_MISMATCH},
                Row{"names, 15 bytes", IRP_MJ_DIRECTORY_CONTROL, FileNamesInformation, 15, STATUS_INFO_LENGTH_MISMATCH},
                Row{"basic is no directory class", IRP_MJ_DIRECTORY_CONTROL, FileBasicInformation, 200,
                    STATUS_INVALID_INFO_CLASS}}) {
    // Snapshot of this row's major counter, taken before the call so that the comparison below
    // sees only this row's effect.
    int before = Fs().Requests[r.Major].load();
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status;
    // The default branch serves the IRP_MJ_DIRECTORY_CONTROL rows; a row with any other major
    // would also land there unless it is given its own case.
    switch (r.Major) {
      case IRP_MJ_QUERY_INFORMATION:
        status = IoHarnessQueryInformation(fo, buffer, r.Length, r.Class, &iosb);
        break;
      case IRP_MJ_SET_INFORMATION:
        status = IoHarnessSetInformation(fo, buffer, r.Length, r.Class, &iosb);
        break;
      case IRP_MJ_QUERY_VOLUME_INFORMATION:
        status = IoHarnessQueryVolumeInformation(fo, buffer, r.Length, r.Class, &iosb);
        break;
      default:
        status = IoHarnessQueryDirectory(fo, buffer, r.Length, r.Class, &star, TRUE, FALSE, &iosb);
        break;
    }
    EXPECT_EQ(r.Expected, status) << r.What;
    // Only rows expected to succeed may reach the file system: the expected count is before+1 for
    // STATUS_SUCCESS and before for every refusal.
    EXPECT_EQ(before + (r.Expected == STATUS_SUCCESS ? 1 : 0), Fs().Requests[r.Major].load()) << r.What;
  }
}

TEST_F(IoServiceTest, TheHandlesGrantedAccessIsCheckedForEachOperation) {
  // The handle holds only FILE_READ_ATTRIBUTES, so each operation below that needs data, write,
  // delete or directory rights must be refused by the service itself.
  PFILE_OBJECT fo = Open(u"\\ro.txt", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  char buffer[64] = {};
  IO_STATUS_BLOCK iosb{};
  IO_HARNESS_REQUEST request;
  int before[IRP_MJ_MAXIMUM_FUNCTION + 1];
  // Every major's counter is saved, because the refused operations below span several majors and
  // none of them may move any counter.
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) before[major] = Fs().Requests[major].load();
  struct Row {
    const char* What;
    NTSTATUS Status;
  };
  // The calls run while the braced list is built, left to right, before any expectation is
  // checked. In the last row the code packs 9<<16, 2<<14 and 1<<2 into 0x98004, following the
  // usual control-code layout, where bits 14-15 equal to 2 ask for write access and the low two
  // bits of 0 select buffered transfer.
  for (Row r : {Row{"read", IoHarnessRead(fo, 0, 8, buffer, &iosb)},
                Row{"write", IoHarnessWrite(fo, 0, 8, buffer, &iosb)},
                Row{"set end of file", IoHarnessSetInformation(fo, buffer, 8, FileEndOfFileInformation, &iosb)},
                Row{"set disposition", IoHarnessSetInformation(fo, buffer, 1, FileDispositionInformation, &iosb)},
                Row{"set basic", IoHarnessSetInformation(fo, buffer, 40, FileBasicInformation, &iosb)},
                Row{"list directory", IoHarnessQueryDirectory(fo, buffer, 64, FileNamesInformation, nullptr, TRUE, FALSE, &iosb)},
                Row{"watch directory", IoHarnessNotifyChangeDirectory(fo, buffer, 64, FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, &request)},
                Row{"lock", IoHarnessLock(fo, 0, 1, 0, TRUE, TRUE, &request)},
                Row{"flush", IoHarnessFlush(fo, &iosb)},
                Row{"control code that needs write access",
                    IoHarnessFsControl(fo, (9u << 16) | (2u << 14) | (1u << 2), nullptr, 0, nullptr, 0, &request)}})
    EXPECT_EQ(STATUS_ACCESS_DENIED, r.Status) << r.What;
  // A non-zero difference here means a refused call still sent a request down.
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    EXPECT_EQ(before[major], Fs().Requests[major].load()) << "major " << major << " reached the file system";
  // The same read-attributes handle still queries basic information, so the refusals above come
  // from each operation's required access and not from the handle being unusable.
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, buffer, 40, FileBasicInformation, &iosb));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, buffer, 24, FileStandardInformation, &iosb))
      << "standard information needs no access";
}

TEST_F(IoServiceTest, ASynchronousFileObjectKeepsItsOffsetAndTheIoManagerAnswersThePosition) {
  // Opening with SYNCHRONIZE and FILE_SYNCHRONOUS_IO_NONALERT should yield FO_SYNCHRONOUS_IO,
  // which the next line asserts before any offset is relied on.
  PFILE_OBJECT fo =
      Open(u"\\sync.txt", FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, 0, FILE_SYNCHRONOUS_IO_NONALERT);
  ASSERT_TRUE(fo->Flags & FO_SYNCHRONOUS_IO);
  char buffer[4096] = {};
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(fo, IO_HARNESS_CURRENT_OFFSET, 100, buffer, &iosb));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWrite(fo, IO_HARNESS_CURRENT_OFFSET, 50, buffer, &iosb));
  // Reading 100 bytes from offset 0 and then writing 50 at the current offset leaves the offset at
  // 100+50=150.
  EXPECT_EQ(150, fo->CurrentByteOffset.QuadPart) << "the file system moved it; the next transfer starts there";
  FILE_POSITION_INFORMATION position{};
  // Query count saved so the position query can be shown never to reach the file system.
  int queries = Fs().Requests[IRP_MJ_QUERY_INFORMATION].load();
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &position, sizeof position, FilePositionInformation, &iosb));
  EXPECT_EQ(150, position.CurrentByteOffset.QuadPart);
  position.CurrentByteOffset.QuadPart = 4096;
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &position, sizeof position, FilePositionInformation, &iosb));
  // Both the position query and the position set were answered without a request: the query count
  // is unchanged and no set request was ever counted.
  EXPECT_EQ(queries, Fs().Requests[IRP_MJ_QUERY_INFORMATION].load());
  EXPECT_EQ(0, Fs().Requests[IRP_MJ_SET_INFORMATION].load()) << "the I/O manager keeps the position itself";
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(fo, IO_HARNESS_CURRENT_OFFSET, 10, buffer, &iosb));
  // The read started at the position set above: 4096 plus 10 bytes read gives 4106.
  EXPECT_EQ(4106, fo->CurrentByteOffset.QuadPart);

  // Offsets and lengths the services refuse.
  position.CurrentByteOffset.QuadPart = -5;
  // A negative position is refused outright.
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            IoHarnessSetInformation(fo, &position, sizeof position, FilePositionInformation, &iosb));
  // An explicit negative byte offset is refused; only the IO_HARNESS_CURRENT_OFFSET value means
  // "use the current offset".
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessRead(fo, -7, 10, buffer, &iosb));
  fo->Flags |= FO_NO_INTERMEDIATE_BUFFERING;  // as a file system sets it
  // With no intermediate buffering, both the offset and the length must be whole sectors. The
  // offset 2048 passes here, but the length 100 does not, and the next call fails the opposite
  // way.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessRead(fo, 2048, 100, buffer, &iosb)) << "not whole sectors";
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessRead(fo, 100, 2048, buffer, &iosb)) << "not on a sector";
  // Clears the flag again so that fo is left as it was opened.
  fo->Flags &= ~ULONG(FO_NO_INTERMEDIATE_BUFFERING);
  // Opened without FILE_SYNCHRONOUS_IO_NONALERT, so the object has no offset kept for it.
  PFILE_OBJECT async = Open(u"\\async.txt", FILE_READ_DATA, FILE_SHARE_READ, 0);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessRead(async, IO_HARNESS_CURRENT_OFFSET, 10, buffer, &iosb))
      << "an asynchronous file object has no current offset";
  // An append-only handle writes at the end whatever offset it gives.
  PFILE_OBJECT append = Open(u"\\log.txt", FILE_APPEND_DATA | SYNCHRONIZE, 0, FILE_SYNCHRONOUS_IO_NONALERT);
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWrite(append, 0, 10, buffer, &iosb));
  // The expected 9 is -1, the value of FILE_WRITE_TO_END_OF_FILE, plus the 10 bytes written. It
  // shows the write used the end-of-file marker rather than the 0 passed.
  EXPECT_EQ(-1 + 10, append->CurrentByteOffset.QuadPart) << "written at FILE_WRITE_TO_END_OF_FILE";
}

TEST_F(IoServiceTest, QueriedDataIsCopiedBackIntoTheCallersOwnBuffer) {
  PEPROCESS app = PsCreateTestProcess("app");
  // Making app current puts the user buffer in the issuing thread's process, which the copy-back
  // attaches to.
  PsSetCurrentThreadProcess(app);
  // 64 bytes, more than the 40 queried, so byte 40 can show that nothing past the information was
  // copied.
  PVOID user = MmAllocateUserBuffer(app, 64);
  PFILE_OBJECT fo = Open(u"\\q.txt", FILE_READ_ATTRIBUTES, 0, 0);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, user, 40, FileBasicInformation, &iosb));
  EXPECT_EQ(40u, iosb.Information);
  // The user address is read through MmAccessUserBuffer instead of being dereferenced directly.
  auto* bytes = static_cast<UCHAR*>(MmAccessUserBuffer(user, 64));
  EXPECT_EQ(0xAB, bytes[0]);
  EXPECT_EQ(0xAB, bytes[39]);
  // 0xAB at bytes 0 and 39 with 0 at byte 40 shows that exactly iosb.Information bytes were
  // copied.
  EXPECT_EQ(0, bytes[40]) << "no more than the information";
  // Out of pool for the system buffer: refused cleanly.
  ExPoolFailNthAllocation(TAG("IoBf"), 1);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, IoHarnessQueryInformation(fo, user, 40, FileBasicInformation, &iosb));
  // Teardown runs in order: the handle and the buffer go while app is still current, and the
  // system process is restored before app is deleted.
  Close(fo);
  MmFreeUserBuffer(user);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
}

TEST_F(IoServiceTest, FastIoIsTriedFirstAndARefusalFallsBackToARequest) {
  // Statics, because the captureless lambda that becomes the fast I/O function pointer can reach
  // them only this way.
  static bool answer;
  static int fastCalls;
  static FAST_IO_DISPATCH fast{};
  fast.SizeOfFastIoDispatch = sizeof fast;
  fast.FastIoQueryBasicInfo = [](PFILE_OBJECT, BOOLEAN, PFILE_BASIC_INFORMATION info, PIO_STATUS_BLOCK iosb,
                                 PDEVICE_OBJECT) -> BOOLEAN {
    fastCalls++;
    // Returning FALSE is a refusal, leaving the I/O manager to build a request.
    if (!answer) return FALSE;
    info->FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    iosb->Status = STATUS_SUCCESS;
    return TRUE;
  };
  // Installed on the driver before the open, and cleared at the end so that the driver does not
  // keep pointing at this test's table.
  Fs().FsDriver->FastIoDispatch = &fast;
  PFILE_OBJECT fo = Open(u"\\fast.txt", FILE_READ_ATTRIBUTES, 0, 0);
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK iosb{};
  answer = true;
  fastCalls = 0;
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &basic, sizeof basic, FileBasicInformation, &iosb));
  EXPECT_EQ(ULONG(FILE_ATTRIBUTE_ARCHIVE), basic.FileAttributes);
  // The fast path answered, so no query request was built.
  EXPECT_EQ(0, Fs().Requests[IRP_MJ_QUERY_INFORMATION].load());
  answer = false;
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &basic, sizeof basic, FileBasicInformation, &iosb));
  // Two calls: the fast routine was tried first on both queries, including the one it refused.
  EXPECT_EQ(2, fastCalls);
  EXPECT_EQ(1, Fs().Requests[IRP_MJ_QUERY_INFORMATION].load()) << "the fast path said no: a request";
  Fs().FsDriver->FastIoDispatch = nullptr;
}

TEST_F(IoServiceTest, DevicesMadeInDriverEntryAreReadyOthersOpenOnlyOnceCleared) {
  EXPECT_FALSE(Fs().Volume->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_FALSE(Fs().Storage->Flags & DO_DEVICE_INITIALIZING);
  // Marks the volume as still initialising, after both devices were confirmed ready.
  Fs().Volume->Flags |= DO_DEVICE_INITIALIZING;  // as a volume device made at mount time starts
  PFILE_OBJECT fo = nullptr;
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, TryOpen(u"\\x", FILE_READ_DATA, 0, 0, &fo));
  // The open was refused before any create request reached the file system.
  EXPECT_EQ(0, Fs().Requests[IRP_MJ_CREATE].load());
  Fs().Volume->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  EXPECT_EQ(STATUS_SUCCESS, TryOpen(u"\\x", FILE_READ_DATA, 0, 0, &fo));
}

TEST(UserBufferDeathTest, ARawUserPointerTouchedOnAWorkerThreadStopsTheSystem) {
  // The threadsafe style re-runs the test binary for the death statement, so the worker thread it
  // needs starts in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PEPROCESS app = PsCreateTestProcess("app");
        static PVOID user;
        user = MmAllocateUserBuffer(app, 16);
        static WORK_QUEUE_ITEM item;
        static KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        ExInitializeWorkItem(
            &item,
            [](PVOID) {
              // The worker writes to the raw user address outside app's context; the expected
              // output requires the report plus STOP 0x00000050.
              std::memset(user, 0, 16);  // a posted request writing the caller's buffer directly
              KeSetEvent(&done, 0, FALSE);
            },
            nullptr);
        ExQueueWorkItem(&item, DelayedWorkQueue);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      },
      "user buffer reached at its user address.*STOP: 0x00000050");
}

TEST(WorkerPriorityTest, AWorkerKeepsThePriorityAnItemLeftIt) {
  // The hyper-critical queue has one thread: both items run on it.
  static KPRIORITY seen[2];
  static KEVENT done[2];
  static WORK_QUEUE_ITEM items[2];
  // Notification events stay signalled once set, so each wait below returns whenever its item has
  // already run.
  for (int i = 0; i < 2; ++i) KeInitializeEvent(&done[i], NotificationEvent, FALSE);
  ExInitializeWorkItem(
      &items[0],
      [](PVOID) {
        seen[0] = KeQueryPriorityThread(KeGetCurrentThread());
        KeSetPriorityThread(KeGetCurrentThread(), 16);  // raised, and not put back
        KeSetEvent(&done[0], 0, FALSE);
      },
      nullptr);
  ExInitializeWorkItem(
      &items[1],
      [](PVOID) {
        seen[1] = KeQueryPriorityThread(KeGetCurrentThread());
        KeSetPriorityThread(KeGetCurrentThread(), 15);
        KeSetEvent(&done[1], 0, FALSE);
      },
      nullptr);
  // Each item is queued only after the previous one has finished, so item 1 runs second on the
  // same worker and sees what item 0 left.
  ExQueueWorkItem(&items[0], HyperCriticalWorkQueue);
  KeWaitForSingleObject(&done[0], Executive, KernelMode, FALSE, nullptr);
  ExQueueWorkItem(&items[1], HyperCriticalWorkQueue);
  KeWaitForSingleObject(&done[1], Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(15, seen[0]) << "a hyper-critical worker starts at 15";
  // Item 1 sees 16, the priority item 0 set, so the worker's priority was not reset between items.
  EXPECT_EQ(16, seen[1]);
}

}  // namespace
