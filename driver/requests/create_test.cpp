// Create through IRP_MJ_CREATE from the harness: the early decisions and
// name checks, volume opens, opens by file identifier and of the root, and
// share access between handles.
#include "nt/harness_services.h"
#include "open_fixture.h"
#include "udf_mount.h"

namespace {

using namespace udfdrv::testing;
using CreateTest = OpenTest;

// One row of the volume-and-root table: like a path row but without stack flags. Information is
// compared only when the expected status is a success.
struct StatusCase {
  const char* Name;
  std::u16string Path;
  ULONG Disposition;
  ULONG Options;
  NTSTATUS Status;
  ULONG_PTR Information = FILE_OPENED;
};

// Lets gtest print a failing row by its name rather than its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.Name; }

class CreateStatuses : public CreateTest, public ::testing::WithParamInterface<StatusCase> {};

// Each row mounts a fresh plain volume before its single open, so no handle from one row affects
// the next.
TEST_P(CreateStatuses, GiveTheStatusOfTheTable) {
  const StatusCase& c = GetParam();
  MountPlain();
  OpenResult r = Open(c.Path, c.Disposition, c.Options);
  EXPECT_EQ(c.Status, r.Status) << std::hex << r.Status;
  if (NT_SUCCESS(c.Status)) {
    EXPECT_EQ(c.Information, r.Information);
  }
}

// An empty name means the volume, "\" and "\\" both reach the root, and "\\\" is invalid. A name
// without a leading backslash and without a related handle is an invalid parameter, and asking for
// both a directory and a non-directory is refused.
INSTANTIATE_TEST_SUITE_P(
    VolumeAndRoot, CreateStatuses,
    ::testing::Values(
        StatusCase{"volume", u"", FILE_OPEN, 0, STATUS_SUCCESS},
        StatusCase{"volume_open_if", u"", FILE_OPEN_IF, 0, STATUS_SUCCESS},
        StatusCase{"volume_create", u"", FILE_CREATE, 0, STATUS_ACCESS_DENIED},
        StatusCase{"volume_overwrite", u"", FILE_OVERWRITE, 0, STATUS_ACCESS_DENIED},
        StatusCase{"volume_as_directory", u"", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
        StatusCase{"root", u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_SUCCESS},
        StatusCase{"root_two_backslashes", u"\\\\", FILE_OPEN, 0, STATUS_SUCCESS},
        StatusCase{"root_three_backslashes", u"\\\\\\", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        StatusCase{"root_as_file", u"\\", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        StatusCase{"root_create", u"\\", FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION},
        StatusCase{"root_overwrite", u"\\", FILE_OVERWRITE_IF, 0, STATUS_ACCESS_DENIED},
        StatusCase{"root_supersede", u"\\", FILE_SUPERSEDE, 0, STATUS_ACCESS_DENIED},
        StatusCase{"no_leading_backslash", u"name", FILE_OPEN, 0, STATUS_INVALID_PARAMETER},
        StatusCase{"wildcard", u"\\na*e", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        StatusCase{"dos_wildcard", u"\\a\\b<", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        StatusCase{"directory_and_file", u"\\", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE,
                   STATUS_INVALID_PARAMETER},
        StatusCase{"root_delete_on_close", u"\\", FILE_OPEN, FILE_DELETE_ON_CLOSE, STATUS_CANNOT_DELETE}),
    [](const auto& info) { return std::string(info.param.Name); });

// The allocation size must fit in 32 bits: 0x100000000 (4 GiB) is refused, while 0xFFFFFFFF, one
// byte less, is accepted.
TEST_F(CreateTest, AnAllocationOfFourGigabytesIsRefused) {
  MountPlain();
  LARGE_INTEGER size;
  size.QuadPart = 0x100000000ll;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Open(u"\\", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, nullptr, size).Status);
  size.QuadPart = 0xFFFFFFFFll;
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, nullptr, size).Status);
}

// The root reached by path, by identifier and relative to a root handle with an empty name must be
// the volume's RootIndexFcb each time.
TEST_F(CreateTest, TheRootOpensAsOneRecordByPathAndByItsIdentifier) {
  MountPlain();
  PVCB vcb = Vcb();
  OpenResult byPath = Open(u"\\");
  ASSERT_EQ(STATUS_SUCCESS, byPath.Status);
  PFCB fcb = nullptr;
  EXPECT_EQ(UserDirectoryOpen, UdfDecodeFcb(byPath.File, &fcb));
  EXPECT_EQ(vcb->RootIndexFcb, fcb);
  // The root's identifier is its FileId with bit 63 set.
  ULONGLONG rootId = ULONGLONG(vcb->RootIndexFcb->FileId.QuadPart) | (1ull << 63);
  OpenResult byId = OpenById(rootId);
  ASSERT_EQ(STATUS_SUCCESS, byId.Status);
  POPEN_CONTEXT open = nullptr;
  EXPECT_EQ(UserDirectoryOpen, UdfDecodeOpen(byId.File, &fcb, &open));
  EXPECT_EQ(vcb->RootIndexFcb, fcb);
  // An open by identifier marks its open context with OPEN_FLAG_BY_FILE_ID.
  EXPECT_EQ(ULONG(OPEN_FLAG_BY_FILE_ID), open->Flags & OPEN_FLAG_BY_FILE_ID);
  // The count is 2: one for the path handle and one for the identifier handle, both on the same
  // record.
  EXPECT_EQ(2u, fcb->FcbCleanup);
  // A handle relative to the root with an empty name opens the root again.
  OpenResult again = Open(u"", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, byPath.File);
  ASSERT_EQ(STATUS_SUCCESS, again.Status);
  EXPECT_EQ(UserDirectoryOpen, UdfDecodeFcb(again.File, &fcb));
  EXPECT_EQ(vcb->RootIndexFcb, fcb);
  // A relative open with an empty name takes the related handle's name, "\".
  EXPECT_EQ(u"\\", Name(again.File));
  // A name relative to the volume handle, or a relative name starting with a
  // backslash, is not a path.
  OpenResult volume = Open(u"");
  ASSERT_EQ(STATUS_SUCCESS, volume.Status);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Open(u"x", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, volume.File).Status);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Open(u"\\x", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, byPath.File).Status);
}

// An open by identifier honours the disposition and the directory options, and rejects a malformed
// identifier before it looks anything up.
TEST_F(CreateTest, OpensByIdentifierCheckTheIdentifierAndTheDisposition) {
  MountPlain();
  ULONGLONG rootId = ULONGLONG(Vcb()->RootIndexFcb->FileId.QuadPart) | (1ull << 63);
  EXPECT_EQ(STATUS_ACCESS_DENIED, OpenById(rootId, FILE_CREATE).Status);
  EXPECT_EQ(STATUS_ACCESS_DENIED, OpenById(rootId, FILE_OVERWRITE_IF).Status);
  // Setting bit 50 on top of the root's identifier makes it invalid.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, OpenById(rootId | (1ull << 50)).Status);
  EXPECT_EQ(STATUS_FILE_IS_A_DIRECTORY, OpenById(rootId, FILE_OPEN, FILE_NON_DIRECTORY_FILE).Status);
  // Seven bytes are no identifier.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, OpenById(rootId, FILE_OPEN, 0, 7).Status);
  // An identifier naming no entry fails and leaves no record behind.
  ULONG records = RtlNumberGenericTableElements(&Vcb()->FcbTable);
  EXPECT_FALSE(NT_SUCCESS(OpenById(300).Status));
  // The identifier 300 fails both as a plain identifier and with bit 63 set.
  EXPECT_FALSE(NT_SUCCESS(OpenById(300 | (1ull << 63)).Status));
  EXPECT_EQ(records, RtlNumberGenericTableElements(&Vcb()->FcbTable));
  // FILE_OPEN_IF of an existing root succeeds, while FILE_CREATE and FILE_OVERWRITE_IF are denied.
  EXPECT_EQ(STATUS_SUCCESS, OpenById(rootId, FILE_OPEN_IF).Status);
}

TEST_F(CreateTest, ConflictingShareAccessIsRefused) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  MountPlain();
  // The first handle shares nothing, so a second read of the root fails until that handle is
  // closed.
  OpenResult first = Open(u"\\", FILE_OPEN, 0, FILE_GENERIC_READ, 0);
  ASSERT_EQ(STATUS_SUCCESS, first.Status);
  EXPECT_EQ(STATUS_SHARING_VIOLATION, Open(u"\\", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ).Status);
  Close(first.File);
  OpenResult reader = Open(u"\\", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ);
  ASSERT_EQ(STATUS_SUCCESS, reader.Status);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ).Status);
  // Write access to a directory of a read-only volume is not granted.
  EXPECT_EQ(STATUS_ACCESS_DENIED, Open(u"\\", FILE_OPEN, 0, FILE_ADD_FILE, FILE_SHARE_READ).Status);
}

// An open of the volume that shares nothing is refused while another handle is open on the volume.
// Once granted, it sets VCB_STATE_LOCKED and records its file object, and path opens are denied
// until it closes.
TEST_F(CreateTest, AnExclusiveVolumeOpenLocksTheVolumeUntilItsHandleGoes) {
  MountPlain();
  PVCB vcb = Vcb();
  OpenResult root = Open(u"\\");
  ASSERT_EQ(STATUS_SUCCESS, root.Status);
  EXPECT_EQ(STATUS_SHARING_VIOLATION, Open(u"", FILE_OPEN, 0, FILE_GENERIC_READ, 0).Status);
  Close(root.File);
  OpenResult exclusive = Open(u"", FILE_OPEN, 0, FILE_GENERIC_READ, 0);
  ASSERT_EQ(STATUS_SUCCESS, exclusive.Status);
  EXPECT_TRUE(vcb->VcbState & VCB_STATE_LOCKED);
  EXPECT_EQ(exclusive.File, vcb->LockFileObject);
  EXPECT_EQ(STATUS_ACCESS_DENIED, Open(u"\\").Status);
  Close(exclusive.File);
  // Closing the locking handle clears the lock, so the root opens again.
  EXPECT_FALSE(vcb->VcbState & VCB_STATE_LOCKED);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\").Status);
}

// A user process may open the file-system device, but a control reserved for kernel callers is
// refused through that handle.
TEST_F(CreateTest, TheFileSystemDeviceOpensForAnyProgramAndItsControlsCheckTheirCallers) {
  MountPlain();
  PDEVICE_OBJECT control = UdfData.FileSystemDeviceObject;
  PFILE_OBJECT fo = nullptr;
  IO_STATUS_BLOCK iosb{};
  PEPROCESS user = PsCreateTestProcess("user");
  // Makes the current thread run as the test user process, so the open and the control come from
  // user mode.
  PsSetCurrentThreadProcess(user);
  ASSERT_EQ(STATUS_SUCCESS,
            IoHarnessOpen(control, nullptr, FILE_GENERIC_READ, FILE_OPEN, 0, FILE_SHARE_READ, 0, &fo, &iosb));
  // The medium-state query is for kernel components.
  EXPECT_EQ(STATUS_ACCESS_DENIED, IoHarnessFsControl(fo, FSCTL_QUERY_MEDIUM_STATE, nullptr, 0, nullptr, 0, nullptr));
  IoHarnessCloseHandle(fo);
  // Restores the system process before deleting the user process, so that later tests run as the
  // system process again.
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(user);
}

}  // namespace
