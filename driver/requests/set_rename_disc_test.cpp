// Renames carried to the disc on each writable kind: in the directory, a
// replacement, a file and a directory moved; after the drain and a remount
// the driver, our checker and udfdump see the new names only, and the
// integrity descriptor counts one file fewer.
#include <functional>
#include <set>
#include <thread>

#include "nt/harness_services.h"
#include "nt/idle.h"
#include "nt/lockorder.h"
#include "udf_space.h"
#include "udfdump_reader.h"
#include "writers/write_back_fixture.h"

namespace {

using namespace udfdrv::testing;

class RenameOnDisc : public EntryWriteBack {
 protected:
  NTSTATUS Rename(const std::u16string& from, const std::u16string& to, BOOLEAN replace, bool throughTarget) {
    OpenResult r = Open(from, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    if (!r.File) return r.Status;
    PFILE_OBJECT target = nullptr;
    if (throughTarget)
      target = Open(to, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, SL_OPEN_TARGET_DIRECTORY).File;
    const std::u16string leaf = to.substr(to.rfind(u'\\') + 1);
    std::vector<UCHAR> buffer(sizeof(FILE_RENAME_INFORMATION) + leaf.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->FileNameLength = ULONG(leaf.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, leaf.data(), info->FileNameLength);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessSetRenameInformation(r.File, buffer.data(), ULONG(buffer.size()), target, &iosb);
    if (target) Close(target);
    Close(r.File);
    return status;
  }
  void Make(const std::u16string& path, bool directory) {
    OpenResult r = Open(path, FILE_CREATE, directory ? FILE_DIRECTORY_FILE : 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    Close(r.File);
  }
  // With the volume and `folder` held as a rename holds them, `waiter`
  // runs on a thread of its own; once it waits for the folder, `file` is
  // renamed to `leaf` in the folder `target` was opened for. False when the
  // waiter never came to wait.
  bool RenameWhileWaiting(PFCB folder, PFILE_OBJECT file, PFILE_OBJECT target, const std::u16string& leaf,
                          const std::function<void()>& waiter) {
    KeEnterCriticalRegion();
    UdfAcquireVolumeExclusive(context_, vcb_, FALSE);
    UdfAcquireFileExclusive(context_, folder, FALSE);
    std::thread waiting([&] {
      KeEnterCriticalRegion();
      waiter();
      KeLeaveCriticalRegion();
    });
    // Bounded: the waiter comes to wait for the folder.
    for (int i = 0; i < 2000000 && ExGetExclusiveWaiterCount(folder->Header.Resource) == 0; ++i)
      std::this_thread::yield();
    const bool waited = ExGetExclusiveWaiterCount(folder->Header.Resource) == 1;
    if (waited) {
      std::vector<UCHAR> buffer(sizeof(FILE_RENAME_INFORMATION) + leaf.size() * sizeof(WCHAR));
      auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
      info->FileNameLength = ULONG(leaf.size() * sizeof(WCHAR));
      std::memcpy(info->FileName, leaf.data(), info->FileNameLength);
      IO_STATUS_BLOCK iosb{};
      EXPECT_EQ(STATUS_SUCCESS, IoHarnessSetRenameInformation(file, buffer.data(), ULONG(buffer.size()), target, &iosb));
    }
    UdfReleaseFile(context_, folder);
    UdfReleaseVcb(context_, vcb_);
    KeLeaveCriticalRegion();
    waiting.join();
    return waited;
  }
  void DrainAndRemount() {
    vcb_->DeferredCloseThreshold = 0;
    UdfDrainDeferredCloses(vcb_);
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
    ASSERT_NO_FATAL_FAILURE(Remount());
  }
};

TEST_P(RenameOnDisc, RenamesReachTheDiscAndEveryReaderSeesTheNewNames) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const char16_t* f : {u"\\old.txt", u"\\keep.txt", u"\\victim.txt", u"\\mover.txt"})
    ASSERT_NO_FATAL_FAILURE(Make(f, false));
  for (const char16_t* d : {u"\\From", u"\\From\\Inner", u"\\To"}) ASSERT_NO_FATAL_FAILURE(Make(d, true));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());
  const std::pair<ULONG, ULONG> before = IntegrityCounts();

  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\old.txt", u"new.txt", FALSE, false));
  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\keep.txt", u"victim.txt", TRUE, false));
  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\mover.txt", u"\\To\\moved.txt", FALSE, true));
  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\From\\Inner", u"\\To\\Inner", FALSE, true));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());

  for (const char16_t* gone : {u"\\old.txt", u"\\keep.txt", u"\\mover.txt", u"\\From\\Inner"})
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(gone).Status);
  for (const char16_t* here : {u"\\new.txt", u"\\victim.txt", u"\\To\\moved.txt", u"\\To\\Inner", u"\\From"}) {
    OpenResult r = Open(here);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    if (r.File) Close(r.File);
  }
  EXPECT_EQ(std::make_pair(before.first - 1, before.second), IntegrityCounts()) << "one file replaced";

  const std::string volume = CopyDisc();
  ExpectCheckerAccepts(volume);
  if (HaveUdfdump()) {
    std::set<std::pair<std::string, bool>> seen;
    for (const DumpedFile& f : RunUdfdump(volume)) seen.insert({f.Name, f.Directory});
    for (const char* name : {"new.txt", "victim.txt", "moved.txt"}) EXPECT_TRUE(seen.count({name, false})) << name;
    EXPECT_TRUE(seen.count({"Inner", true}));
    for (const char* name : {"old.txt", "keep.txt", "mover.txt"}) EXPECT_FALSE(seen.count({name, false})) << name;
  }
}

// A file a rename replaces loses its last name: its entry and its data
// blocks go back to the space manager, once the directory without its
// identifier is written back (until then the disc still names them), both
// when its record was gone and when a record with blocks of its own held
// (cut back at its last cleanup) is still in memory.
TEST_P(RenameOnDisc, AReplacedFilesEntryAndBlocksGoBackOnceItsDirectoryIsWritten) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::vector<UCHAR> data(3 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 7 + 1);
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"src1.bin", "dst1.bin", "src2.bin", "dst2.bin"}, data));
  const bool reuses = vcb_->SpaceManager->Type != UdfSpaceVirtual;
  auto freeBlocks = [&] { return UdfCountFreeBlocks(context_, vcb_, 0) + UdfCountFreeBlocks(context_, vcb_, 1); };
  struct Case {
    const char16_t* From;
    const char16_t* To;
    bool RecordInMemory;
  };
  for (const Case& c : {Case{u"\\src1.bin", u"\\dst1.bin", false}, Case{u"\\src2.bin", u"\\dst2.bin", true}}) {
    SCOPED_TRACE(c.RecordInMemory ? "record in memory" : "record gone");
    if (c.RecordInMemory) {
      // Cut to two blocks: its last cleanup holds the third on the record,
      // which waits on the deferred queue for its write-back.
      OpenResult r = Open(c.To, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
      ASSERT_EQ(STATUS_SUCCESS, r.Status);
      LARGE_INTEGER end{};
      end.QuadPart = 2 * 2048;
      IO_STATUS_BLOCK iosb{};
      ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(r.File, &end, sizeof end, FileEndOfFileInformation, &iosb));
      PFCB record = nullptr;
      UdfDecodeFcb(r.File, &record);
      const LARGE_INTEGER id = record->FileId;
      Close(r.File);
      ASSERT_EQ(record, UdfLookupFcbTable(context_, vcb_, id)) << "the record outlives its handle";
    }
    const ULONG before = freeBlocks();
    ASSERT_EQ(STATUS_SUCCESS, Rename(c.From, std::u16string(c.To).substr(1), TRUE, false));
    EXPECT_EQ(before, freeBlocks()) << "held while the directory on the disc still names the file";
    vcb_->DeferredCloseThreshold = 0;
    UdfDrainDeferredCloses(vcb_);
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
    if (reuses) {
      EXPECT_EQ(before + 4, freeBlocks()) << "three data blocks and the entry's";
    }
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  for (const char16_t* name : {u"\\dst1.bin", u"\\dst2.bin"}) {
    OpenResult r = Open(name);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    std::vector<UCHAR> back(data.size());
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(r.File, 0, ULONG(back.size()), back.data(), &iosb));
    EXPECT_EQ(data, back);
    Close(r.File);
  }
  ExpectCheckerAccepts(CopyDisc());
}

// Files with two names (a second identifier naming the entry, as another
// system's hard link leaves it) lose one of them, by delete-on-close and by
// a rename over it: each entry counts one link fewer and keeps its blocks
// for the name that stays.
TEST_P(RenameOnDisc, AFileWithTwoNamesKeepsItsStorageWhenOneNameGoes) {
  std::vector<UCHAR> data(3 * 2048 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 11 + 3);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"deleted.bin", "replaced.bin", "other.bin"}, data));
  struct Way {
    const char16_t* Kept;
    const char16_t* Second;
  } ways[] = {{u"\\deleted.bin", u"second-deleted.bin"}, {u"\\replaced.bin", u"second-replaced.bin"}};
  PFCB root = vcb_->RootIndexFcb;
  for (const Way& w : ways) {
    // The second name, and the link it counts.
    PFCB file = OpenFcb(w.Kept);
    ASSERT_NE(nullptr, file);
    UdfAcquireFileExclusive(context_, root, FALSE);
    UdfAcquireFileExclusive(context_, file, FALSE);
    udf::LongAd icb{};
    icb.ExtentLength = vcb_->SectorSize;
    icb.ExtentLocation = udf::LbAddr{file->FileId.LowPart, USHORT(file->FileId.HighPart)};
    const ULONG unique = UdfEntryUniqueId(context_, file);
    std::memcpy(icb.ImplementationUse + 2, &unique, sizeof unique);
    FidContext fid{};
    EXPECT_EQ(STATUS_SUCCESS, UdfStartFidScan(context_, root, &fid, 0));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, const_cast<PWSTR>(w.Second));
    EXPECT_EQ(STATUS_SUCCESS, UdfInsertFid(context_, root, &fid, &name, &icb, 0, 0));
    UdfReleaseFidContext(context_, &fid);
    EXPECT_EQ(STATUS_SUCCESS, UdfAdjustLinkCount(context_, file, 1));
    for (PFCB changed : {root, file}) changed->FcbState |= FCB_STATE_MODIFIED;
    UdfReleaseFile(context_, file);
    UdfReleaseFile(context_, root);
    ASSERT_NO_FATAL_FAILURE(DrainAll(file));
  }
  ASSERT_NO_FATAL_FAILURE(DrainAll(root));
  ASSERT_NO_FATAL_FAILURE(Remount());

  OpenResult gone = Open(u"\\second-deleted.bin", FILE_OPEN, FILE_DELETE_ON_CLOSE, FILE_GENERIC_READ | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_EQ(STATUS_SUCCESS, gone.Status);
  Close(gone.File);
  ASSERT_EQ(STATUS_SUCCESS, Rename(u"\\other.bin", u"second-replaced.bin", TRUE, false));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());

  for (const Way& w : ways) {
    OpenResult r = Open(w.Kept);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    std::vector<UCHAR> back(data.size());
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(r.File, 0, ULONG(back.size()), back.data(), &iosb));
    EXPECT_EQ(data, back);
    PFCB kept = nullptr;
    UdfDecodeFcb(r.File, &kept);
    EXPECT_EQ(1u, kept->LinkCount) << "one name names it now";
    Close(r.File);
  }
  ExpectCheckerAccepts(CopyDisc());
}

// A new file moved to another folder while the close worker's write-back
// of it waits for the folder it was in (the rename holds it): the worker
// takes the folder the file is in once it holds both, a directory before
// its child, and the entry gets its block under the new folder's name.
TEST_P(RenameOnDisc, ANewFileMovedWhileItsWriteBackWaitsIsWrittenUnderItsNewFolder) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const char16_t* d : {u"\\From", u"\\To"}) ASSERT_NO_FATAL_FAILURE(Make(d, true));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());
  ASSERT_NO_FATAL_FAILURE(Make(u"\\From\\late.txt", false));
  const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OpenResult from = Open(u"\\From", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_GENERIC_READ, share);
  OpenResult file = Open(u"\\From\\late.txt", FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, share);
  OpenResult target = Open(u"\\To\\late.txt", FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, share,
                           SL_OPEN_TARGET_DIRECTORY);
  ASSERT_EQ(STATUS_SUCCESS, from.Status);
  ASSERT_EQ(STATUS_SUCCESS, file.Status);
  ASSERT_EQ(STATUS_SUCCESS, target.Status);
  PFCB folder = nullptr;
  UdfDecodeFcb(from.File, &folder);
  const ULONG violations = LoViolationCount();
  vcb_->DeferredCloseThreshold = 0;
  const bool waited =
      RenameWhileWaiting(folder, file.File, target.File, u"late.txt", [&] { UdfDrainDeferredCloses(vcb_); });
  ASSERT_TRUE(waited) << "the write-back never waited for the folder";
  for (PFILE_OBJECT fo : {target.File, file.File, from.File}) Close(fo);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  EXPECT_EQ(violations, LoViolationCount()) << "a directory taken after its child";
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\From\\late.txt").Status);
  OpenResult moved = Open(u"\\To\\late.txt");
  EXPECT_EQ(STATUS_SUCCESS, moved.Status);
  if (moved.File) Close(moved.File);
  ExpectCheckerAccepts(CopyDisc());
}

// A file opened to be deleted at its close, moved to another folder while
// that close waits for the folder it was in: the close takes the folder the
// file is in once it holds both, and the name goes from there.
TEST_P(RenameOnDisc, AFileMovedWhileItsDeletingCloseWaitsIsDeletedFromItsNewFolder) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const char16_t* d : {u"\\From", u"\\To"}) ASSERT_NO_FATAL_FAILURE(Make(d, true));
  ASSERT_NO_FATAL_FAILURE(Make(u"\\From\\doomed.txt", false));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());
  const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OpenResult from = Open(u"\\From", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_GENERIC_READ, share);
  OpenResult doomed = Open(u"\\From\\doomed.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE, FILE_GENERIC_READ | DELETE, share);
  OpenResult mover = Open(u"\\From\\doomed.txt", FILE_OPEN, 0, FILE_GENERIC_READ | DELETE, share);
  OpenResult target = Open(u"\\To\\doomed.txt", FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, share,
                           SL_OPEN_TARGET_DIRECTORY);
  for (const OpenResult* r : {&from, &doomed, &mover, &target}) ASSERT_EQ(STATUS_SUCCESS, r->Status);
  PFCB folder = nullptr;
  UdfDecodeFcb(from.File, &folder);
  const ULONG violations = LoViolationCount();
  TakeOver(doomed.File);
  const bool waited =
      RenameWhileWaiting(folder, mover.File, target.File, u"doomed.txt", [&] { IoHarnessCloseHandle(doomed.File); });
  ASSERT_TRUE(waited) << "the close never waited for the folder";
  for (PFILE_OBJECT fo : {target.File, mover.File, from.File}) Close(fo);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  EXPECT_EQ(violations, LoViolationCount()) << "a directory taken after its child";
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\From\\doomed.txt").Status);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\To\\doomed.txt").Status) << "the deletion was lost";
  ExpectCheckerAccepts(CopyDisc());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RenameOnDisc, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
