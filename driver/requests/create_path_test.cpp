// Opens by path through IRP_MJ_CREATE: the walk through the open-name table,
// case-insensitive and case-sensitive names, the disposition matrix, target
// directories, opens relative to a directory, and the same statuses over
// every volume the builder makes.
#include "open_fixture.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

// One row of the path table: the path opened, its disposition, its create options, its
// stack-location flags, and the status and Information the open must give. Rows that leave
// Information unset expect FILE_OPENED.
struct PathCase {
  const char* Name;
  std::u16string Path;
  ULONG Disposition;
  ULONG Options;
  UCHAR Flags;
  NTSTATUS Status;
  ULONG_PTR Information = FILE_OPENED;
};

// Shorthands for the Flags column: kExact makes the name comparison case-sensitive, and kTarget
// opens the directory that holds the last component rather than the component itself.
constexpr UCHAR kExact = SL_CASE_SENSITIVE;
constexpr UCHAR kTarget = SL_OPEN_TARGET_DIRECTORY;

// The foreign volume holds /empty.txt, /small.txt, /page.bin, /dir1/big.bin
// and /dir1/huge.bin.
const PathCase kPathCases[] = {
    {"file", u"\\small.txt", FILE_OPEN, 0, 0, STATUS_SUCCESS},
    {"file_in_other_case", u"\\SMALL.TXT", FILE_OPEN, 0, 0, STATUS_SUCCESS},
    {"file_exact_case", u"\\small.txt", FILE_OPEN, 0, kExact, STATUS_SUCCESS},
    {"file_exact_case_open_if", u"\\small.txt", FILE_OPEN_IF, 0, kExact, STATUS_SUCCESS},
    {"file_other_case_exact", u"\\SMALL.TXT", FILE_OPEN, 0, kExact, STATUS_OBJECT_NAME_NOT_FOUND,
        FILE_DOES_NOT_EXIST},
    {"file_other_case_exact_open_if", u"\\Small.txt", FILE_OPEN_IF, 0, kExact,
        STATUS_MEDIA_WRITE_PROTECTED},
    {"file_in_directory", u"\\dir1\\big.bin", FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, STATUS_SUCCESS},
    {"file_in_directory_other_case", u"\\DIR1\\Big.Bin", FILE_OPEN, 0, 0, STATUS_SUCCESS},
    {"file_trailing_backslash", u"\\small.txt\\", FILE_OPEN, 0, 0, STATUS_NOT_A_DIRECTORY},
    {"file_as_directory", u"\\small.txt", FILE_OPEN, FILE_DIRECTORY_FILE, 0, STATUS_NOT_A_DIRECTORY},
    {"file_create", u"\\small.txt", FILE_CREATE, 0, 0, STATUS_OBJECT_NAME_COLLISION},
    {"file_overwrite", u"\\small.txt", FILE_OVERWRITE, 0, 0, STATUS_MEDIA_WRITE_PROTECTED},
    {"file_supersede", u"\\page.bin", FILE_SUPERSEDE, 0, 0, STATUS_MEDIA_WRITE_PROTECTED},
    {"file_as_intermediate", u"\\small.txt\\x", FILE_OPEN, 0, 0, STATUS_OBJECT_PATH_NOT_FOUND},
    {"directory", u"\\dir1", FILE_OPEN, FILE_DIRECTORY_FILE, 0, STATUS_SUCCESS},
    {"directory_trailing_backslash", u"\\dir1\\", FILE_OPEN, 0, 0, STATUS_SUCCESS},
    {"directory_as_file", u"\\dir1", FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, STATUS_FILE_IS_A_DIRECTORY},
    {"directory_create", u"\\dir1", FILE_CREATE, 0, 0, STATUS_OBJECT_NAME_COLLISION},
    {"directory_overwrite", u"\\dir1", FILE_OVERWRITE_IF, 0, 0, STATUS_ACCESS_DENIED},
    {"missing", u"\\missing", FILE_OPEN, 0, 0, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
    {"missing_overwrite", u"\\missing", FILE_OVERWRITE, 0, 0, STATUS_OBJECT_NAME_NOT_FOUND,
        FILE_DOES_NOT_EXIST},
    {"missing_intermediate", u"\\missing\\x", FILE_OPEN, 0, 0, STATUS_OBJECT_NAME_NOT_FOUND,
        FILE_DOES_NOT_EXIST},
    {"missing_intermediate_create", u"\\missing\\x", FILE_CREATE, 0, 0, STATUS_ACCESS_DENIED},
    {"missing_supersede", u"\\missing", FILE_SUPERSEDE, 0, 0, STATUS_ACCESS_DENIED},
    {"new_file", u"\\new.txt", FILE_CREATE, 0, 0, STATUS_MEDIA_WRITE_PROTECTED},
    {"new_file_open_if", u"\\dir1\\new.txt", FILE_OPEN_IF, 0, 0, STATUS_MEDIA_WRITE_PROTECTED},
    {"new_directory", u"\\newdir", FILE_CREATE, FILE_DIRECTORY_FILE, 0, STATUS_MEDIA_WRITE_PROTECTED},
    {"new_file_two_backslashes", u"\\new.txt\\\\", FILE_CREATE, 0, 0, STATUS_OBJECT_NAME_INVALID},
    {"empty_component", u"\\dir1\\\\big.bin", FILE_OPEN, 0, 0, STATUS_OBJECT_NAME_INVALID},
    {"dot_dot", u"\\dir1\\..\\small.txt", FILE_OPEN, 0, 0, STATUS_OBJECT_NAME_INVALID},
    {"illegal_character", u"\\a|b", FILE_OPEN, 0, 0, STATUS_OBJECT_NAME_INVALID},
    {"target_new_name", u"\\dir1\\new.bin", FILE_OPEN, 0, kTarget, STATUS_SUCCESS, FILE_DOES_NOT_EXIST},
    {"target_existing_name", u"\\dir1\\big.bin", FILE_OPEN, 0, kTarget, STATUS_SUCCESS, FILE_EXISTS},
    {"target_in_missing_directory", u"\\missing\\new.bin", FILE_OPEN, 0, kTarget,
        STATUS_OBJECT_PATH_NOT_FOUND},
};

using PathTest = OpenTest;

// Runs every row of the table against one mounted foreign volume. With changes refused, rows that
// would create or overwrite end in STATUS_MEDIA_WRITE_PROTECTED or STATUS_ACCESS_DENIED rather
// than succeeding.
TEST_F(PathTest, OpensGiveTheStatusesOfTheTable) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  MountForeign();
  // MountForeign may leave the fixture skipped; the test then ends with no checks.
  if (IsSkipped()) return;
  for (const PathCase& c : kPathCases) {
    // Names the row in any failure message raised inside this iteration.
    SCOPED_TRACE(c.Name);
    // Every row opens for generic read and shares read; only the disposition, options and flags
    // vary from row to row.
    OpenResult r = Open(c.Path, c.Disposition, c.Options, FILE_GENERIC_READ, FILE_SHARE_READ, c.Flags);
    EXPECT_EQ(c.Status, r.Status) << std::hex << r.Status;
    // Information is compared only for success and for a missing name. For example,
    // "target_in_missing_directory" keeps the default FILE_OPENED, which is never checked against
    // its failing open.
    if (c.Status == STATUS_SUCCESS || c.Status == STATUS_OBJECT_NAME_NOT_FOUND) {
      EXPECT_EQ(c.Information, r.Information);
    }
  }
}


// The same file, reached by absolute path, by a name relative to its directory and by its
// identifier, must decode to one file record, and that record must point to its directory's record
// as parent.
TEST_F(PathTest, OpensRelativeToADirectoryAndByIdentifierFindTheSameRecords) {
  MountForeign();
  if (IsSkipped()) return;
  OpenResult dir = Open(u"\\dir1");
  ASSERT_EQ(STATUS_SUCCESS, dir.Status);
  OpenResult byPath = Open(u"\\dir1\\big.bin");
  ASSERT_EQ(STATUS_SUCCESS, byPath.Status);
  // A relative name has no leading backslash and is resolved against the related handle. "BIG.BIN"
  // matches "big.bin" because the open is not case-sensitive.
  OpenResult relative = Open(u"BIG.BIN", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, dir.File);
  ASSERT_EQ(STATUS_SUCCESS, relative.Status);
  EXPECT_EQ(u"\\dir1\\BIG.BIN", Name(relative.File)) << "the full name keeps the caller's case";
  PFCB file = nullptr, again = nullptr, directory = nullptr;
  EXPECT_EQ(UserFileOpen, UdfDecodeFcb(byPath.File, &file));
  EXPECT_EQ(UserFileOpen, UdfDecodeFcb(relative.File, &again));
  // Both opens land on one record, so the driver holds a single record per file however that file
  // is named.
  EXPECT_EQ(file, again);
  EXPECT_EQ(UserDirectoryOpen, UdfDecodeFcb(dir.File, &directory));
  EXPECT_EQ(directory, file->ParentFcb);
  EXPECT_EQ(u"\\dir1\\big.bin", std::u16string(file->FullName.Buffer, file->FullName.Length / 2));

  // An open by identifier passes the record's own FileId, so it must find the record that the path
  // opens created.
  OpenResult byId = OpenById(ULONGLONG(file->FileId.QuadPart));
  ASSERT_EQ(STATUS_SUCCESS, byId.Status);
  EXPECT_EQ(UserFileOpen, UdfDecodeFcb(byId.File, &again));
  EXPECT_EQ(file, again);
  // An open by identifier applies FILE_DIRECTORY_FILE just as a path open does.
  EXPECT_EQ(STATUS_NOT_A_DIRECTORY, OpenById(ULONGLONG(file->FileId.QuadPart), FILE_OPEN, FILE_DIRECTORY_FILE).Status);
  OpenResult dirById = OpenById(ULONGLONG(directory->FileId.QuadPart));
  ASSERT_EQ(STATUS_SUCCESS, dirById.Status);
  EXPECT_EQ(UserDirectoryOpen, UdfDecodeFcb(dirById.File, &again));
  EXPECT_EQ(directory, again);
  // Relative to the directory opened by identifier, a name is looked up there.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"huge.bin", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, dirById.File).Status);

  // A handle to a file cannot serve as the directory for a relative name.
  EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND,
            Open(u"x", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, byPath.File).Status);
  // A name relative to a handle must not start with a backslash.
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            Open(u"\\big.bin", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, dir.File).Status);
  // small.txt is in the root, not in dir1, so a lookup relative to dir1 does not find it.
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
            Open(u"small.txt", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, dir.File).Status);
}

TEST_F(PathTest, TwoOpensConflictingInShareAccessAreRefused) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  MountForeign();
  if (IsSkipped()) return;
  // Sharing 0 means no later open of this file that asks for read can succeed, whatever case its
  // name is given in.
  OpenResult first = Open(u"\\small.txt", FILE_OPEN, 0, FILE_GENERIC_READ, 0);
  ASSERT_EQ(STATUS_SUCCESS, first.Status);
  EXPECT_EQ(STATUS_SHARING_VIOLATION, Open(u"\\SMALL.TXT").Status);
  // An open for attributes alone takes no share access.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\small.txt", FILE_OPEN, 0, FILE_READ_ATTRIBUTES, FILE_SHARE_READ).Status);
  // Closing the first handle gives up its share access, so read sharers can open again.
  Close(first.File);
  OpenResult shared = Open(u"\\small.txt", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ);
  ASSERT_EQ(STATUS_SUCCESS, shared.Status);
  // An open with the helper's default access is granted alongside a handle that shares read.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\small.txt").Status);
  // The file is read-only on this volume: write access is not granted.
  EXPECT_EQ(STATUS_ACCESS_DENIED, Open(u"\\page.bin", FILE_OPEN, 0, FILE_GENERIC_WRITE, FILE_SHARE_READ).Status);
}

// A target-directory open of "\dir1\new.bin" yields a handle to dir1's record whose name is
// "new.bin". Information reports FILE_DOES_NOT_EXIST because dir1 holds no such entry.
TEST_F(PathTest, ATargetDirectoryOpenLeavesTheLastComponent) {
  MountForeign();
  if (IsSkipped()) return;
  OpenResult target = Open(u"\\dir1\\new.bin", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, kTarget);
  ASSERT_EQ(STATUS_SUCCESS, target.Status);
  EXPECT_EQ(ULONG_PTR(FILE_DOES_NOT_EXIST), target.Information);
  EXPECT_EQ(u"new.bin", Name(target.File));
  PFCB fcb = nullptr;
  EXPECT_EQ(UserDirectoryOpen, UdfDecodeFcb(target.File, &fcb));
  EXPECT_EQ(u"\\dir1", std::u16string(fcb->FullName.Buffer, fcb->FullName.Length / 2));
}

// The statuses over every volume the builder makes, read through each kind
// of partition.
class EveryVolume : public OpenTest, public ::testing::WithParamInterface<MountCase> {};

// For each volume in the mount table, the root, the volume and a missing name must give the same
// statuses as on the foreign volume.
TEST_P(EveryVolume, OpensTheRootAndAnswersForNamesItDoesNotHold) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  // Builds the volume that the MountCase describes and inserts it; mounting must then succeed
  // before any open is tried.
  BuildAndInsert(*this, GetParam());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE).Status);
  // The root's FileId with bit 63 set is the identifier that opens the root; create_test.cpp forms
  // it the same way.
  EXPECT_EQ(STATUS_SUCCESS, OpenById(ULONGLONG(vcb->RootIndexFcb->FileId.QuadPart) | (1ull << 63)).Status);
  OpenResult missing = Open(u"\\NoSuchName.txt");
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, missing.Status);
  EXPECT_EQ(ULONG_PTR(FILE_DOES_NOT_EXIST), missing.Information);
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, Open(u"\\new.txt", FILE_CREATE).Status);
  // A missing intermediate directory under FILE_OPEN_IF is refused with STATUS_ACCESS_DENIED, as
  // in the "missing_intermediate_create" row.
  EXPECT_EQ(STATUS_ACCESS_DENIED, Open(u"\\a\\b.txt", FILE_OPEN_IF).Status);
  // An empty name opens the volume itself.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"").Status);
}

// Each instance is named after its MountCase's Name.
INSTANTIATE_TEST_SUITE_P(MountTable, EveryVolume, ::testing::ValuesIn(MountCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
