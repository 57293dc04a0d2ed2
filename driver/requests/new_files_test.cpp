// New files and directories made by create on a writable volume, their
// undo when the creation fails part way, and delete-on-close at cleanup:
// what the directory streams hold afterwards, read back from the cache.
#include <cstddef>

#include "open_fixture.h"
#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "udf_test_support.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

constexpr ACCESS_MASK kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
constexpr ACCESS_MASK kDeleteAccess = FILE_GENERIC_READ | DELETE;
constexpr ULONG kProvisional = 0x80000000;

// One FID of a directory stream as the cache holds it.
struct Fid {
  std::u16string Name;  // ".." for the parent entry
  UCHAR Characteristics;
  ULONG Block;
  USHORT Partition;
  ULONG UniqueId;
};

class NewFilesTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    UdfData.ChangesAccepted = TRUE;
  }

  void MountWritable() {
    ASSERT_NO_FATAL_FAILURE(MountPlain());
    ASSERT_FALSE(Vcb()->VcbState & VCB_STATE_READ_ONLY);
  }

  OpenResult Create(const std::u16string& name, ULONG options = 0, ULONG disposition = FILE_CREATE,
                    UCHAR flags = 0) {
    return Open(name, disposition, options, kReadWrite, FILE_SHARE_READ, flags);
  }
  OpenResult MakeDirectory(const std::u16string& name) { return Create(name, FILE_DIRECTORY_FILE); }

  static PFCB FcbOf(PFILE_OBJECT fo) {
    PFCB fcb = nullptr;
    UdfDecodeFcb(fo, &fcb);
    return fcb;
  }

  // Every FID of the directory, deleted ones too.
  std::vector<Fid> Fids(PFCB directory) {
    std::vector<Fid> out;
    PIRP_CONTEXT c = Context(Vcb());
    KeEnterCriticalRegion();
    FidContext fid{};
    EXPECT_TRUE(UdfAcquireFileExclusive(c, directory, FALSE));
    if (NT_SUCCESS(UdfStartFidScan(c, directory, &fid, 0))) {
      do {
        const auto* d = reinterpret_cast<const udf::FileIdentifierDescriptor*>(fid.Fid);
        Fid f{u"", d->FileCharacteristics, d->Icb.ExtentLocation.LogicalBlockNumber,
              d->Icb.ExtentLocation.PartitionReferenceNumber, 0};
        std::memcpy(&f.UniqueId, d->Icb.ImplementationUse + 2, 4);
        if (!(f.Characteristics & udf::FID_DELETED) && NT_SUCCESS(UdfDecodeFidName(c, &fid, FALSE)))
          f.Name.assign(reinterpret_cast<const char16_t*>(fid.ShownName.Buffer), fid.ShownName.Length / 2);
        out.push_back(f);
      } while (UdfNextFid(c, directory, &fid));
    }
    UdfReleaseFidContext(c, &fid);
    UdfReleaseFile(c, directory);
    KeLeaveCriticalRegion();
    FreeContext(c);
    return out;
  }
  // The live FID named `name`, or none.
  std::optional<Fid> Live(PFCB directory, const std::u16string& name) {
    for (const Fid& f : Fids(directory))
      if (!(f.Characteristics & udf::FID_DELETED) && f.Name == name) return f;
    return std::nullopt;
  }
  PFCB Root() { return Vcb()->RootIndexFcb; }

  // Takes every block the lookaside list keeps, so that its next allocation
  // comes from pool; gives them back at the end of the test.
  void EmptyLookaside(PPAGED_LOOKASIDE_LIST list) {
    for (int i = 0; i < 64 && list->L.Depth > 0; ++i) taken_.push_back({list, ExAllocateFromPagedLookasideList(list)});
  }
  void TearDown() override {
    ExPoolClearFailures();
    for (auto& [list, block] : taken_) ExFreeToPagedLookasideList(list, block);
    if (PVCB vcb = Vcb()) DropUnwrittenChanges(vcb);
    OpenTest::TearDown();
  }
  // These tests look at the cache only: what they changed is dropped, as on
  // a volume that turned read-only, so that the records go at the closes.
  void DropUnwrittenChanges(PVCB vcb) {
    vcb->VcbState |= VCB_STATE_READ_ONLY;
    KeEnterCriticalRegion();
    UdfDrainDeferredCloses(vcb);
    PIRP_CONTEXT c = Context(vcb);
    UdfAcquireVcbMutex(c, vcb);
    PVOID key = nullptr;
    for (PFCB f = UdfEnumerateFcbTable(c, vcb, &key); f; f = UdfEnumerateFcbTable(c, vcb, &key))
      f->FcbState &= ~ULONG(FCB_STATE_MODIFIED | FCB_STATE_NEW);
    UdfReleaseVcbMutex(c, vcb);
    KeLeaveCriticalRegion();
    FreeContext(c);
  }
  std::vector<std::pair<PPAGED_LOOKASIDE_LIST, PVOID>> taken_;
};

// Files and a directory made one after another: consecutive provisional
// blocks with bit 31, the names in the directories, the parent entries, the
// hidden mark, the medium locked from the first creation on.
TEST_F(NewFilesTest, FilesAndDirectoriesAreMadeAtConsecutiveProvisionalBlocks) {
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  PVCB vcb = Vcb();
  const ULONG files = vcb->FileCount, directories = vcb->DirectoryCount;
  const ULONGLONG unique = vcb->VolumeUniqueId;
  EXPECT_FALSE(vcb->DriveContext->MediumLocked);

  OpenResult a = Create(u"\\Alpha.txt");
  ASSERT_EQ(STATUS_SUCCESS, a.Status);
  EXPECT_EQ(ULONG_PTR(FILE_CREATED), a.Information);
  EXPECT_TRUE(vcb->DriveContext->MediumLocked) << "the first new file locks the medium";
  createAttributes_ = FILE_ATTRIBUTE_HIDDEN;
  OpenResult b = Create(u"\\beta.txt");
  createAttributes_ = 0;
  ASSERT_EQ(STATUS_SUCCESS, b.Status);
  OpenResult d = MakeDirectory(u"\\Dir");
  ASSERT_EQ(STATUS_SUCCESS, d.Status);
  OpenResult e = MakeDirectory(u"\\Dir\\Sub");
  ASSERT_EQ(STATUS_SUCCESS, e.Status);

  PFCB fa = FcbOf(a.File), fb = FcbOf(b.File), fd = FcbOf(d.File), fe = FcbOf(e.File);
  // The first new file takes the next unique id the volume records.
  const ULONG first = ULONG(unique) | kProvisional;
  const PFCB made[] = {fa, fb, fd, fe};
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(first + i, made[i]->FileId.LowPart) << i;
    EXPECT_EQ(ULONG(FCB_STATE_MODIFIED | FCB_STATE_NEW), made[i]->FcbState & (FCB_STATE_MODIFIED | FCB_STATE_NEW));
  }
  EXPECT_EQ(UDF_NTC_FCB_DATA, fa->Header.NodeTypeCode);
  EXPECT_EQ(UDF_NTC_FCB_INDEX, fd->Header.NodeTypeCode);
  EXPECT_TRUE(Root()->FcbState & FCB_STATE_MODIFIED);
  EXPECT_TRUE(fb->FileAttributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(fa->FileAttributes & FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(fd->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(files + 2, vcb->FileCount);
  EXPECT_EQ(directories + 2, vcb->DirectoryCount);

  // The names in the caller's case, each pointing at its provisional block.
  std::optional<Fid> alpha = Live(Root(), u"Alpha.txt");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(first, alpha->Block);
  EXPECT_EQ(ULONG(unique), alpha->UniqueId);
  EXPECT_EQ(0, alpha->Characteristics);
  std::optional<Fid> beta = Live(Root(), u"beta.txt");
  ASSERT_TRUE(beta);
  EXPECT_EQ(udf::FID_HIDDEN, beta->Characteristics);
  std::optional<Fid> dir = Live(Root(), u"Dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(udf::FID_DIRECTORY, dir->Characteristics);

  // A new directory starts with its parent entry: the root for Dir, Dir for Sub.
  std::vector<Fid> inDir = Fids(fd);
  ASSERT_EQ(2u, inDir.size());
  EXPECT_EQ(UCHAR(udf::FID_PARENT | udf::FID_DIRECTORY), inDir[0].Characteristics);
  EXPECT_EQ(Root()->FileId.LowPart, inDir[0].Block);
  EXPECT_EQ(u"Sub", inDir[1].Name);
  std::vector<Fid> inSub = Fids(fe);
  ASSERT_EQ(1u, inSub.size());
  EXPECT_EQ(UCHAR(udf::FID_PARENT | udf::FID_DIRECTORY), inSub[0].Characteristics);
  EXPECT_EQ(fd->FileId.LowPart, inSub[0].Block);

  // The names open again, in any case; a second creation collides.
  for (PFILE_OBJECT f : {a.File, b.File, d.File, e.File}) Close(f);
  OpenResult again = Open(u"\\ALPHA.TXT");
  EXPECT_EQ(STATUS_SUCCESS, again.Status);
  Close(again.File);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\dir\\sub", FILE_OPEN, FILE_DIRECTORY_FILE).Status);
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, Create(u"\\alpha.TXT").Status);
  OpenResult openIf = Create(u"\\Alpha.txt", 0, FILE_OPEN_IF);
  EXPECT_EQ(STATUS_SUCCESS, openIf.Status);
  EXPECT_EQ(ULONG_PTR(FILE_OPENED), openIf.Information);
  for (ULONG disposition : {FILE_OPEN_IF, FILE_OVERWRITE_IF}) {
    OpenResult made = Create(disposition == FILE_OPEN_IF ? u"\\Dir\\gamma" : u"\\Dir\\delta", 0, disposition);
    EXPECT_EQ(STATUS_SUCCESS, made.Status) << disposition;
    EXPECT_EQ(ULONG_PTR(FILE_CREATED), made.Information) << disposition;
  }
  EXPECT_EQ(STATUS_ACCESS_DENIED, Create(u"\\Dir\\epsilon", 0, FILE_SUPERSEDE).Status);
}

// On every kind of volume the driver writes: the entry kind of the
// revision, names in the root and in a new directory.
class NewFilesOnKinds : public NewFilesTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(NewFilesOnKinds, AFileAndADirectoryAreMade) {
  BuildAndInsert(*this, GetParam());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ASSERT_FALSE(Vcb()->VcbState & VCB_STATE_READ_ONLY);
  OpenResult f = Create(u"\\f.txt");
  ASSERT_EQ(STATUS_SUCCESS, f.Status);
  OpenResult d = MakeDirectory(u"\\d");
  ASSERT_EQ(STATUS_SUCCESS, d.Status);
  OpenResult g = Create(u"\\d\\g.txt");
  ASSERT_EQ(STATUS_SUCCESS, g.Status);
  const USHORT kind = udf::TagIdentifierOf(static_cast<const UCHAR*>(FcbOf(f.File)->FileEntry));
  EXPECT_EQ(Vcb()->UdfRevision >= 0x200 ? udf::TAG_EFE : udf::TAG_FE, kind);
  EXPECT_EQ(FcbOf(d.File)->FileId.HighPart & 0xFFFF, Root()->FileId.HighPart & 0xFFFF) << "the parent's partition";
  EXPECT_TRUE(Live(Root(), u"f.txt"));
  EXPECT_TRUE(Live(FcbOf(d.File), u"g.txt"));
  Close(g.File);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\D\\G.TXT").Status);
}

// The mount table's volumes that mount writable (closed write-once discs,
// and Mount Rainier discs in drives without it, are read only).
std::vector<MountCase> WritableKinds() {
  std::vector<MountCase> out;
  for (const MountCase& c : MountCases())
    if (!(c.Kinds & UDF_KIND_VIRTUAL) && c.DriveFlags != UDF_DRIVE_PSEUDO_OVERWRITE &&
        c.DriveFlags != UDF_DRIVE_MRW_TRANSLATE)
      out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewFilesOnKinds, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Names the disc cannot hold, and volumes that take no new name.
TEST_F(NewFilesTest, RefusedNamesLeaveTheDirectoryUnchanged) {
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const size_t before = Fids(Root()).size();
  struct Case {
    const char* Name;
    std::u16string Path;
    ULONG Options;
    NTSTATUS Status;
  } cases[] = {
      {"wildcard", u"\\a*b", 0, STATUS_OBJECT_NAME_INVALID},
      {"illegal character", u"\\a|b", 0, STATUS_OBJECT_NAME_INVALID},
      {"dot dot", u"\\..", 0, STATUS_OBJECT_NAME_INVALID},
      {"over 255 characters", u"\\" + std::u16string(256, u'x'), 0, STATUS_OBJECT_NAME_INVALID},
      {"128 wide characters", u"\\" + std::u16string(128, u'\x4E2D'), 0, STATUS_NAME_TOO_LONG},
      {"missing directory", u"\\nowhere\\x", 0, STATUS_ACCESS_DENIED},
      {"temporary directory", u"\\t", FILE_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    createAttributes_ = c.Options ? FILE_ATTRIBUTE_TEMPORARY : 0;
    EXPECT_EQ(c.Status, Create(c.Path, c.Options).Status) << c.Name;
  }
  createAttributes_ = 0;
  EXPECT_EQ(STATUS_SUCCESS, Create(u"\\" + std::u16string(127, u'\x4E2D')).Status) << "255 bytes of name";

  // No free space: the volume keeps its reserve.
  Vcb()->ReservedBlocks = Vcb()->SpaceManager->FreeBlocks;
  EXPECT_EQ(STATUS_DISK_FULL, Create(u"\\full.txt").Status);
  EXPECT_EQ(before + 1, Fids(Root()).size());

  // A driver that takes no changes answers as a write-protected volume does.
  UdfData.ChangesAccepted = FALSE;
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, Create(u"\\late.txt").Status);
  EXPECT_EQ(before + 1, Fids(Root()).size());
}

// A creation that fails after its FID was appended takes exactly that FID
// back, whether or not its record was made yet; a file whose name differs
// only in case keeps its own.
TEST_F(NewFilesTest, AFailedCreationTakesBackTheFidItAppended) {
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  OpenResult other = Create(u"\\Case.txt");
  ASSERT_EQ(STATUS_SUCCESS, other.Status);
  Close(other.File);
  struct Case {
    const char* Name;
    PPAGED_LOOKASIDE_LIST List;  // whose next allocation fails
    ULONG Tag;
  } cases[] = {
      {"before the record", &UdfData.Lookasides.DataFcbs, TAG("Udfe")},
      {"after the record", &UdfData.Lookasides.ShortLinks, TAG("Udfp")},
  };
  for (const Case& c : cases) {
    const ULONG files = Vcb()->FileCount;
    const ULONG pending = UdfIndexFcb(Root())->PendingChildCount, newFcbs = Vcb()->NewFcbCount;
    EmptyLookaside(c.List);
    ExPoolFailNthAllocation(c.Tag, 1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Create(u"\\CASE.TXT", 0, FILE_CREATE, SL_CASE_SENSITIVE).Status)
        << c.Name;
    ExPoolClearFailures();
    EXPECT_FALSE(Live(Root(), u"CASE.TXT")) << c.Name << ": the FID appended is deleted";
    EXPECT_TRUE(Live(Root(), u"Case.txt")) << c.Name << ": the other file keeps its name";
    EXPECT_EQ(files, Vcb()->FileCount) << c.Name;
    EXPECT_EQ(pending, UdfIndexFcb(Root())->PendingChildCount) << c.Name;
    EXPECT_EQ(newFcbs, Vcb()->NewFcbCount) << c.Name;
  }
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\Case.txt").Status);
}

// Delete-on-close: the last handle of a file or of an empty directory takes
// its name away; a directory that holds names refuses it, names loaded or not.
TEST_F(NewFilesTest, DeleteOnCloseRemovesFilesAndEmptyDirectories) {
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG files = Vcb()->FileCount, directories = Vcb()->DirectoryCount;
  const ULONG pending = UdfIndexFcb(Root())->PendingChildCount, newFcbs = Vcb()->NewFcbCount;

  // Made with the flag: gone at its cleanup, never written back.
  OpenResult temp = Create(u"\\temp.txt", FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(STATUS_SUCCESS, temp.Status);
  ASSERT_TRUE(Live(Root(), u"temp.txt"));
  Close(temp.File);
  EXPECT_FALSE(Live(Root(), u"temp.txt"));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\temp.txt").Status);
  EXPECT_EQ(files, Vcb()->FileCount);
  EXPECT_EQ(pending, UdfIndexFcb(Root())->PendingChildCount) << "no new child holds the directory back";
  EXPECT_EQ(newFcbs, Vcb()->NewFcbCount);

  // An empty directory, opened again to be deleted.
  OpenResult dir = MakeDirectory(u"\\empty");
  ASSERT_EQ(STATUS_SUCCESS, dir.Status);
  Close(dir.File);
  OpenResult doomed = Open(u"\\empty", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, kDeleteAccess);
  ASSERT_EQ(STATUS_SUCCESS, doomed.Status);
  Close(doomed.File);
  EXPECT_FALSE(Live(Root(), u"empty"));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\empty", FILE_OPEN, FILE_DIRECTORY_FILE).Status);
  EXPECT_EQ(directories, Vcb()->DirectoryCount);

  // A directory with a file in it stays, and so does the file.
  OpenResult full = MakeDirectory(u"\\full");
  ASSERT_EQ(STATUS_SUCCESS, full.Status);
  OpenResult child = Create(u"\\full\\child.txt");
  ASSERT_EQ(STATUS_SUCCESS, child.Status);
  Close(child.File);
  Close(full.File);
  EXPECT_EQ(STATUS_DIRECTORY_NOT_EMPTY,
            Open(u"\\full", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, kDeleteAccess).Status);
  EXPECT_TRUE(Live(Root(), u"full"));
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\full\\child.txt").Status);
}

// The last handle of a file with more blocks than its size needs gives the
// rest back; of a deleted file, every block.
TEST_F(NewFilesTest, TheLastCleanupCutsTheAllocationBack) {
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  PVCB vcb = Vcb();
  struct Case {
    const char* Name;
    ULONG Options;
    LONGLONG Allocation;  // after the cleanup
    ULONG Freed;
  } cases[] = {
      {"kept", 0, 4096, 1},
      {"deleted", FILE_DELETE_ON_CLOSE, 0, 3},
  };
  for (const Case& c : cases) {
    OpenResult r = Create(std::u16string(u"\\") + std::u16string(c.Name, c.Name + std::strlen(c.Name)), c.Options);
    ASSERT_EQ(STATUS_SUCCESS, r.Status) << c.Name;
    PFCB fcb = FcbOf(r.File);
    PIRP_CONTEXT ctx = Context(vcb);
    KeEnterCriticalRegion();
    ASSERT_TRUE(UdfAcquireFileExclusive(ctx, fcb, FALSE));
    UdfAllocateFileBlocks(ctx, vcb, 0, 3 * 2048, FALSE, 0, &fcb->ExtentMcb);
    fcb->Header.AllocationSize.QuadPart = 3 * 2048;
    fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = 2048 + 100;
    fcb->FcbState |= FCB_STATE_TRUNCATE_ON_CLOSE;
    UdfReleaseFile(ctx, fcb);
    KeLeaveCriticalRegion();
    FreeContext(ctx);
    const ULONG free = vcb->SpaceManager->FreeBlocks;
    if (c.Allocation) {
      // The record outlives the handle on the deferred queue.
      PFCB kept = fcb;
      Close(r.File);
      EXPECT_EQ(c.Allocation, kept->Header.AllocationSize.QuadPart) << c.Name;
      EXPECT_FALSE(kept->FcbState & FCB_STATE_TRUNCATE_ON_CLOSE) << c.Name;
    } else {
      Close(r.File);
    }
    EXPECT_EQ(free + c.Freed, vcb->SpaceManager->FreeBlocks) << c.Name;
  }
}

// A directory another program filled, whose names nobody has looked at
// since the mount, is not empty either.
TEST_F(NewFilesTest, AnUnreadDirectoryWithNamesIsNotDeleted) {
  ASSERT_NO_FATAL_FAILURE(MountForeign());
  if (IsSkipped()) return;
  ASSERT_FALSE(Vcb()->VcbState & VCB_STATE_READ_ONLY);
  EXPECT_EQ(STATUS_DIRECTORY_NOT_EMPTY,
            Open(u"\\dir1", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, kDeleteAccess).Status);
  std::optional<Fid> dir = Live(Root(), u"dir1");
  ASSERT_TRUE(dir);
  EXPECT_EQ(udf::FID_DIRECTORY, dir->Characteristics);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\dir1\\big.bin").Status);
}

}  // namespace
