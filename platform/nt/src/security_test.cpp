// Share access, the access state of a create, privileges per process,
// handles and the VPB spin lock.
#include "testfs.h"

namespace {

struct Opener {
  ACCESS_MASK Access;
  ULONG Share;
};

// Each row records the first open with IoSetShareAccess, then checks the second against that
// record with update TRUE, so a granted second open is counted too. For example, in the second row
// the reader shares only read, so a second open asking for write data is refused, even though that
// second open itself shares read and write.
TEST(ShareAccessTest, ASecondOpenIsCheckedAgainstTheCountedOnes) {
  constexpr ULONG R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
  struct Row {
    const char* What;
    Opener First, Second;
    NTSTATUS Expected;
  };
  // In the last row the first open asks only for attributes, so it is not counted, and its share
  // mode of 0 holds nothing back from the exclusive reader that follows.
  for (Row r : {Row{"readers sharing read", {FILE_READ_DATA, R}, {FILE_READ_DATA, R}, STATUS_SUCCESS},
                Row{"a writer where only read is shared", {FILE_READ_DATA, R}, {FILE_WRITE_DATA, R | W},
                    STATUS_SHARING_VIOLATION},
                Row{"a reader that does not share the writer's write", {FILE_WRITE_DATA, R | W}, {FILE_READ_DATA, R},
                    STATUS_SHARING_VIOLATION},
                Row{"append counts as write", {FILE_READ_DATA, R}, {FILE_APPEND_DATA, R | W},
                    STATUS_SHARING_VIOLATION},
                Row{"execute counts as read", {FILE_WRITE_DATA, W}, {FILE_EXECUTE, R | W}, STATUS_SHARING_VIOLATION},
                Row{"delete needs shared delete", {FILE_READ_DATA, R | W}, {DELETE, R | W}, STATUS_SHARING_VIOLATION},
                Row{"delete shared", {FILE_READ_DATA, R | W | D}, {DELETE, R | W | D}, STATUS_SUCCESS},
                Row{"attributes only never conflict", {FILE_READ_DATA | FILE_WRITE_DATA, 0},
                    {FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0}, STATUS_SUCCESS},
                Row{"an exclusive open after an attributes open", {FILE_READ_ATTRIBUTES, 0}, {FILE_READ_DATA, 0},
                    STATUS_SUCCESS}}) {
    // A fresh record and fresh file objects for each row, so no row sees the counts of another.
    SHARE_ACCESS share{};
    FILE_OBJECT a{}, b{};
    IoSetShareAccess(r.First.Access, r.First.Share, &a, &share);
    EXPECT_EQ(r.Expected, IoCheckShareAccess(r.Second.Access, r.Second.Share, &b, &share, TRUE)) << r.What;
    // An open is counted only when its access holds a data right: read, write, append, execute or
    // delete. In the attributes-only row the first open is counted (1) and the second is not (0),
    // for a total of 1.
    ULONG counted = (r.First.Access & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE)) ? 1 : 0;
    // The second open adds to the count only when it was granted and asked for a data right.
    ULONG second = r.Expected == STATUS_SUCCESS &&
                           (r.Second.Access & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE))
                       ? 1
                       : 0;
    EXPECT_EQ(counted + second, share.OpenCount) << r.What << ": only granted data opens are counted";
  }
}

TEST(ShareAccessTest, SetOverwritesUpdateCountsAndRemoveUndoes) {
  SHARE_ACCESS share{};
  FILE_OBJECT a{}, b{}, c{};
  IoSetShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &a, &share);
  // With update TRUE, b's open is added to a's, which brings OpenCount to 2.
  ASSERT_EQ(STATUS_SUCCESS, IoCheckShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &b, &share, TRUE));
  EXPECT_EQ(2u, share.OpenCount);
  // Set forgets what was counted: only c's open is in the record now.
  IoSetShareAccess(FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &c, &share);
  EXPECT_EQ(1u, share.OpenCount);
  // c shares write, so SharedWrite counts it. Readers holds only c's read.
  EXPECT_EQ(1u, share.Readers);
  EXPECT_EQ(1u, share.SharedWrite);
  // A check without update records the file object's access for a later update.
  FILE_OBJECT writer{};
  // With update FALSE the record keeps its counts, while the file object is marked with the access
  // it asked for.
  ASSERT_EQ(STATUS_SUCCESS, IoCheckShareAccess(FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &writer, &share, FALSE));
  EXPECT_EQ(1u, share.OpenCount);
  EXPECT_TRUE(writer.WriteAccess);
  // The update adds the marked access to the record: one writer here, plus c's reader.
  IoUpdateShareAccess(&writer, &share);
  EXPECT_EQ(2u, share.Writers + share.Readers);
  IoRemoveShareAccess(&writer, &share);
  IoRemoveShareAccess(&c, &share);
  // Removing both opens brings the record back to the counts of a default-initialized one.
  EXPECT_EQ(SHARE_ACCESS{}.OpenCount, share.OpenCount);
  EXPECT_EQ(0u, share.Readers + share.Writers + share.SharedRead + share.SharedWrite);
}

TEST(PrivilegeTest, HeldPerProcessAndAlwaysInKernelMode) {
  PEPROCESS app = PsCreateTestProcess("app");
  LUID tcb = RtlConvertLongToLuid(SE_TCB_PRIVILEGE);
  // The thread starts out in the system process.
  EXPECT_TRUE(SeSinglePrivilegeCheck(tcb, UserMode)) << "the system process holds every privilege";
  PsSetCurrentThreadProcess(app);
  EXPECT_FALSE(SeSinglePrivilegeCheck(tcb, UserMode));
  // A check in kernel mode passes without regard to the process's privileges.
  EXPECT_TRUE(SeSinglePrivilegeCheck(tcb, KernelMode));
  PsSetProcessPrivilegeForTest(app, SE_TCB_PRIVILEGE, TRUE);
  EXPECT_TRUE(SeSinglePrivilegeCheck(tcb, UserMode));
  // Granting TCB grants that privilege alone.
  EXPECT_FALSE(SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_SECURITY_PRIVILEGE), UserMode));
  // The thread goes back to the system process before app is deleted, so it never runs in a
  // deleted process.
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
}

TEST(VpbSpinLockTest, RaisesToDispatchLevelAndRestores) {
  KIRQL old;
  IoAcquireVpbSpinLock(&old);
  // The test starts at PASSIVE_LEVEL. The release lowers back to the saved old level.
  EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
  IoReleaseVpbSpinLock(old);
  EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

class OpenSecurityTest : public testfs::Fixture {};

TEST_F(OpenSecurityTest, TheFileSystemSeesTheAccessStateAndSharingRefusesAConflict) {
  PFILE_OBJECT writer = Open(u"\\s.txt", GENERIC_WRITE, FILE_SHARE_READ, 0);
  // This is a reference to the file system's record of the last create it saw. Later creates
  // replace it, so the checks after the backup open read that open's state.
  const ACCESS_STATE& seen = testfs::Fs().LastAccessState;
  EXPECT_EQ(FILE_GENERIC_WRITE, seen.OriginalDesiredAccess) << "generic rights mapped before the file system";
  EXPECT_EQ(FILE_GENERIC_WRITE, seen.RemainingDesiredAccess);
  EXPECT_EQ(0u, seen.PreviouslyGrantedAccess);
  PFILE_OBJECT other = nullptr;
  EXPECT_EQ(STATUS_SHARING_VIOLATION, TryOpen(u"\\s.txt", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &other));
  EXPECT_EQ(nullptr, other);
  // This reader is allowed: the writer shares read, and the reader shares write, which the writer
  // holds.
  EXPECT_NE(nullptr, Open(u"\\s.txt", FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0));
  Close(writer);
  EXPECT_NE(nullptr, Open(u"\\s.txt", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0)) << "the writer is gone";

  // Backup intent with the backup privilege: read access is granted before the
  // file system is asked.
  PEPROCESS app = PsCreateTestProcess("backup");
  PsSetCurrentThreadProcess(app);
  PsSetProcessPrivilegeForTest(app, SE_BACKUP_PRIVILEGE, TRUE);
  PFILE_OBJECT backup =
      Open(u"\\b.txt", FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_FOR_BACKUP_INTENT);
  // The backup privilege grants read before the file system is asked, so only write is left for it
  // to decide.
  EXPECT_EQ(ACCESS_MASK{FILE_READ_DATA}, seen.PreviouslyGrantedAccess);
  EXPECT_EQ(ACCESS_MASK{FILE_WRITE_DATA}, seen.RemainingDesiredAccess);
  ACCESS_MASK granted = 0;
  // The handle carries both rights: the one granted beforehand and the one the file system
  // granted.
  ASSERT_TRUE(IoHarnessHandleAccess(backup, &granted));
  EXPECT_EQ(ACCESS_MASK{FILE_READ_DATA | FILE_WRITE_DATA}, granted);
  Close(backup);
  // Back to the system process before app is deleted.
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
}

TEST_F(OpenSecurityTest, BadCreateParametersNeverReachTheFileSystem) {
  struct Row {
    const char* What;
    ACCESS_MASK Access;
    ULONG Disposition, Options;
  };
  // The rows are rejected by parameter checks, each on its own ground as its text names it.
  for (Row r : {Row{"disposition past the last", FILE_READ_DATA, 6, 0},
                Row{"directory and non-directory", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE},
                Row{"directory overwritten", FILE_READ_DATA, FILE_OVERWRITE, FILE_DIRECTORY_FILE},
                Row{"synchronous without SYNCHRONIZE", FILE_READ_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT},
                Row{"delete on close without DELETE", FILE_READ_DATA, FILE_OPEN, FILE_DELETE_ON_CLOSE}}) {
    PFILE_OBJECT fo = nullptr;
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              IoHarnessOpen(testfs::Fs().Storage, u"\\p", r.Access, r.Disposition, r.Options, 0, 0, &fo, nullptr))
        << r.What;
  }
  // Each create that reaches the file system adds to this counter. It stays 0 when all five are
  // refused first.
  EXPECT_EQ(0, testfs::Fs().Requests[IRP_MJ_CREATE].load()) << "none reached the file system";
}

TEST_F(OpenSecurityTest, HandlesAreReferencedForTheirProcessWithTheirAccess) {
  PFILE_OBJECT fo = Open(u"\\h.txt", FILE_READ_DATA, FILE_SHARE_READ, 0);
  // The handle belongs to the current process, the system process.
  HANDLE h = IoHarnessFileHandle(fo);
  ASSERT_NE(nullptr, h);
  PVOID object = nullptr;
  OBJECT_HANDLE_INFORMATION info{};
  // In user mode the desired FILE_READ_DATA is checked against the handle's granted access, and
  // info reports that granted access.
  ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(h, FILE_READ_DATA, IoFileObjectType, UserMode, &object, &info));
  EXPECT_EQ(fo, object);
  EXPECT_EQ(ACCESS_MASK{FILE_READ_DATA}, info.GrantedAccess);
  // Each successful reference must be dropped again.
  ObDereferenceObject(object);
  EXPECT_EQ(STATUS_ACCESS_DENIED, ObReferenceObjectByHandle(h, FILE_WRITE_DATA, IoFileObjectType, UserMode, &object, nullptr));
  EXPECT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(h, FILE_WRITE_DATA, IoFileObjectType, KernelMode, &object, nullptr))
      << "kernel mode is not checked for access";
  ObDereferenceObject(object);
  // A wrong object type is refused even when no access is asked for.
  EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH, ObReferenceObjectByHandle(h, 0, ExEventObjectType, KernelMode, &object, nullptr));
  PEPROCESS app = PsCreateTestProcess("other");
  PsSetCurrentThreadProcess(app);
  // Handles are looked up in the current process, so this handle is unknown in app.
  EXPECT_EQ(STATUS_INVALID_HANDLE, ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &object, nullptr))
      << "another process's handle";
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  Close(fo);
  EXPECT_EQ(STATUS_INVALID_HANDLE, ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &object, nullptr))
      << "closed";
  // The failed reference leaves object null.
  EXPECT_EQ(nullptr, object);
}

}  // namespace
