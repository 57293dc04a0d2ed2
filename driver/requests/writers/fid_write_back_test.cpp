// Directory changes made by the File Identifier Descriptor writers carried
// to the disc by the directory's write-back: after a remount the driver,
// our checker (names, and the counts against the tree), udfclient and
// udfdump all see the renamed name, none sees the deleted or the old one.
#include <algorithm>

#include "counted_name.h"
#include "udf_writers.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"
#include "write_back_fixture.h"

namespace {

using namespace udfdrv::testing;

class FidWriteBack : public EntryWriteBack {};

TEST_P(FidWriteBack, RenamedAndDeletedNamesReachTheDiscAndEveryReader) {
  std::vector<UCHAR> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 7 + 1);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"keep.txt", "old.txt", "gone.txt"}, data));
  PFCB root = vcb_->RootIndexFcb;
  const ULONG files = vcb_->FileCount, directories = vcb_->DirectoryCount;

  ASSERT_TRUE(UdfAcquireFileExclusive(context_, root, FALSE));
  FidContext fid{};
  udfdrv::testing::Name old(u"old.txt"), renamed(u"renamed.txt"), gone(u"gone.txt");
  ASSERT_TRUE(UdfFindFidByName(context_, root, &old.s, FALSE, FALSE, &fid));
  EXPECT_EQ(STATUS_SUCCESS, UdfUpdateFid(context_, root, &fid, 0, 0, &renamed.s, nullptr, nullptr));
  ASSERT_TRUE(UdfFindFidByName(context_, root, &gone.s, FALSE, FALSE, &fid));
  EXPECT_EQ(STATUS_SUCCESS, UdfDeleteFid(context_, root, &fid));
  UdfReleaseFidContext(context_, &fid);
  UdfReleaseFile(context_, root);
  // On a virtual partition the change waits on the root until its entry is written.
  EXPECT_EQ(LONG(files) - 1, LONG(vcb_->FileCount) + root->UnwrittenFiles);
  ASSERT_NO_FATAL_FAILURE(DrainAll(root));

  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(files - 1, vcb_->FileCount) << "the count the disc keeps";
  EXPECT_EQ(directories, vcb_->DirectoryCount);
  PFCB moved = OpenFcb(u"\\renamed.txt");
  ASSERT_NE(nullptr, moved);
  EXPECT_EQ(3000, moved->Header.FileSize.QuadPart);
  EXPECT_NE(nullptr, OpenFcb(u"\\keep.txt"));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\old.txt").Status);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\gone.txt").Status);

  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(data, UdfclientRead(copy, "renamed.txt"));
    EXPECT_EQ(data, UdfclientRead(copy, "keep.txt"));
    EXPECT_TRUE(UdfclientRead(copy, "gone.txt").empty());
    EXPECT_TRUE(UdfclientRead(copy, "old.txt").empty());
  }
  if (HaveUdfdump()) {
    std::vector<std::string> names;
    for (const DumpedFile& f : RunUdfdump(copy)) names.push_back(f.Name);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "renamed.txt"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "keep.txt"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "old.txt"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "gone.txt"));
  }
}

// A new folder with a new file in it, their entries written from the
// bottom up as the drain writes them. On a virtual partition the table maps
// the root's entry on the disc, which names neither until the root's entry
// is placed again: the counts the table records take both in only then (a
// table recorded between the folder's entry and the root's counted a file
// its tree did not have).
TEST_P(FidWriteBack, ANewFoldersNamesCountOnceItsDirectoryNamesIt) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  PFCB root = vcb_->RootIndexFcb;
  const ULONG files = vcb_->FileCount, directories = vcb_->DirectoryCount;
  const ACCESS_MASK access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  OpenResult folder = Open(u"\\made", FILE_CREATE, FILE_DIRECTORY_FILE, access);
  ASSERT_EQ(STATUS_SUCCESS, folder.Status);
  OpenResult inner = Open(u"\\made\\in.txt", FILE_CREATE, 0, access);
  ASSERT_EQ(STATUS_SUCCESS, inner.Status);
  PFCB d = nullptr, f = nullptr;
  UdfDecodeFcb(folder.File, &d);
  UdfDecodeFcb(inner.File, &f);
  ASSERT_TRUE(d && f);
  auto counted = [&] {
    return std::make_pair(LONG(vcb_->FileCount) + root->UnwrittenFiles + d->UnwrittenFiles,
                          LONG(vcb_->DirectoryCount) + root->UnwrittenDirectories + d->UnwrittenDirectories);
  };
  // The entries written as the drain writes them, each with its parent's
  // resource held before its own.
  for (auto [parent, record] : {std::pair<PFCB, PFCB>{d, f}, {root, d}}) {
    ASSERT_TRUE(UdfAcquireFileExclusive(context_, parent, FALSE));
    ASSERT_TRUE(UdfAcquireFileExclusive(context_, record, FALSE));
    UdfAcquireFcbMutex(context_, record);
    record->FcbState |= FCB_STATE_MODIFIED;
    UdfReleaseFcbMutex(context_, record);
    UdfWriteFileEntry(context_, record);
    UdfReleaseFile(context_, record);
    UdfReleaseFile(context_, parent);
    EXPECT_FALSE(record->FcbState & FCB_STATE_NEW);
    EXPECT_EQ(std::make_pair(LONG(files) + 1, LONG(directories) + 1), counted());
    if (GetParam().SpaceType == UdfSpaceVirtual) {
      EXPECT_EQ(files, vcb_->FileCount) << "the root's entry on the disc names no new file yet";
      EXPECT_EQ(directories, vcb_->DirectoryCount);
    }
  }
  Close(inner.File);
  Close(folder.File);
  ASSERT_NO_FATAL_FAILURE(DrainAll(root));
  EXPECT_EQ(files + 1, vcb_->FileCount);
  EXPECT_EQ(directories + 1, vcb_->DirectoryCount);

  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(files + 1, vcb_->FileCount) << "the count the disc keeps";
  EXPECT_EQ(directories + 1, vcb_->DirectoryCount);
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(CopyDisc()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FidWriteBack, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
