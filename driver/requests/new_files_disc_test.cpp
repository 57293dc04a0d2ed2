// A tree of files and directories made by create, closed and written back
// by the deferred-close drain: after a remount the driver, our checker,
// udfdump and udfclient all see the same tree, and the integrity descriptor
// counts it.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "nt/idle.h"
#include "query_paths.h"
#include "udf/record_readers.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"
#include "writers/write_back_fixture.h"

namespace {

using namespace udfdrv::testing;

struct Node {
  std::u16string Path;  // below the root, "\" separated
  bool Directory;
};

const std::vector<Node> kTree = {
    {u"top.txt", false},     {u"Alpha", true},          {u"Alpha\\one.txt", false},
    {u"Alpha\\Beta", true},  {u"Alpha\\Beta\\two.txt", false}, {u"Alpha\\Beta\\Empty", true},
    {u"\u00dcber \u4e2d.txt", false},
};

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += char(c == u'\\' ? '/' : c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The outside readers show names with characters outside ASCII their own
// way (udfclient as "_" with a hash of the name, "_ber _#2885.txt"): such
// names are checked by the driver's remount only.
bool Ascii(const std::u16string& s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class NewFilesOnDisc : public EntryWriteBack {
 protected:
  // A folder the disc holds, and a handle on it (`handle_`, its record in
  // *folder).
  void FolderOnDisc(PFCB* folder) {
    OpenResult made = Open(u"\\Folder", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, made.Status);
    Close(made.File);
    vcb_->DeferredCloseThreshold = 0;
    UdfDrainDeferredCloses(vcb_);
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
    ASSERT_NO_FATAL_FAILURE(Remount());
    OpenResult r = Open(u"\\Folder", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_GENERIC_READ, kShareAll);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    opened_.push_back(r.File);
    handle_ = r.File;
    UdfDecodeFcb(r.File, folder);
  }
  // Holds the volume and the folder as a request holds them while a drain
  // on another thread comes to wait for the folder, runs `meanwhile`, lets
  // go and waits for the drain. Whether the drain waited.
  template <typename Meanwhile>
  bool WhileADrainWaitsFor(PFCB folder, Meanwhile meanwhile) {
    KeEnterCriticalRegion();
    UdfAcquireVolumeExclusive(context_, vcb_, FALSE);
    UdfAcquireFileExclusive(context_, folder, FALSE);
    vcb_->DeferredCloseThreshold = 0;
    std::thread drain([&] {
      KeEnterCriticalRegion();
      UdfDrainDeferredCloses(vcb_);
      KeLeaveCriticalRegion();
    });
    // Bounded: the drain comes to wait for the folder.
    for (int i = 0; i < 2000000 && ExGetExclusiveWaiterCount(folder->Header.Resource) == 0; ++i)
      std::this_thread::yield();
    const bool waited = ExGetExclusiveWaiterCount(folder->Header.Resource) == 1;
    if (waited) meanwhile();
    UdfReleaseFile(context_, folder);
    UdfReleaseVcb(context_, vcb_);
    KeLeaveCriticalRegion();
    drain.join();
    return waited;
  }
  // A sync of the volume as another program's leaves the disc: what is
  // staged and the allocation state (a write-once disc's table) written.
  // The tree must be whole; the integrity descriptor is still open in the
  // middle of a change, and what it records may lag.
  void SyncAndCheck() {
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(context_, vcb_));
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
    std::string errors;
    for (const std::string& e : CheckerErrors(CopyDisc()))
      if (e.rfind("LVID ", 0) != 0) errors += e + "\n";
    EXPECT_EQ("", errors);
  }
  // Everything written back; after a remount the file is there and the
  // checker accepts the disc.
  void ExpectWrittenBack(const std::u16string& file) {
    vcb_->DeferredCloseThreshold = 0;
    UdfDrainDeferredCloses(vcb_);
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
    EXPECT_EQ(0u, vcb_->NewFcbCount);
    ASSERT_NO_FATAL_FAILURE(Remount());
    OpenResult r = Open(file);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    if (r.File) Close(r.File);
    ExpectCheckerAccepts(CopyDisc());
  }

  PFILE_OBJECT handle_ = nullptr;
};


TEST_P(NewFilesOnDisc, ATreeMadeByCreateReachesTheDiscAndEveryReaderSeesIt) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const ULONG files = vcb_->FileCount, directories = vcb_->DirectoryCount;
  ULONG newFiles = 0, newDirectories = 0;
  for (const Node& n : kTree) {
    OpenResult r = Open(u"\\" + n.Path, FILE_CREATE, n.Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status) << Narrow(n.Path);
    Close(r.File);
    ++(n.Directory ? newDirectories : newFiles);
  }
  // The close worker's drain writes the new entries and their directories.
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  EXPECT_EQ(0u, vcb_->DeferredCloseCount);
  EXPECT_EQ(0u, vcb_->NewFcbCount);
  EXPECT_FALSE(vcb_->DriveContext->MediumLocked) << "everything written back";

  // Each file's id once its entry has its block is the one a remount gives
  // it (a directory's with the directory flag): an open that finds the
  // record by that id must not make a second record of it.
  auto ids = [&] {
    std::map<std::u16string, LONGLONG> out;
    for (const Node& n : kTree) {
      OpenResult r = Open(u"\\" + n.Path, FILE_OPEN, n.Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
      EXPECT_EQ(STATUS_SUCCESS, r.Status) << Narrow(n.Path);
      if (!r.File) continue;
      FILE_INTERNAL_INFORMATION info{};
      EXPECT_EQ(STATUS_SUCCESS, QueryByRequest(r.File, FileInternalInformation, &info, sizeof info));
      out[n.Path] = info.IndexNumber.QuadPart;
      Close(r.File);
    }
    return out;
  };
  const auto written = ids();
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(written, ids());
  EXPECT_EQ(std::make_pair(files + newFiles, directories + newDirectories), IntegrityCounts());

  const std::string volume = CopyDisc();
  ExpectCheckerAccepts(volume);
  if (HaveUdfdump()) {
    std::set<std::pair<std::string, bool>> seen;
    for (const DumpedFile& f : RunUdfdump(volume)) seen.insert({f.Name, f.Directory});
    for (const Node& n : kTree)
      if (Ascii(n.Path)) {
        EXPECT_TRUE(seen.count({Leaf(Narrow(n.Path)), n.Directory})) << "udfdump: " << Narrow(n.Path);
      }
  }
  if (HaveTool("udfclient")) {
    const std::string root = UdfclientVolume(volume);
    ASSERT_FALSE(root.empty());
    const std::string out = Shell("printf 'cd " + root + "\\nls\\ncd Alpha\\nls\\ncd Beta\\nls\\nquit\\n' | timeout 60 udfclient -b 2048 '" +
                                  volume + "' 2>&1");
    for (const Node& n : kTree)
      if (Ascii(n.Path)) {
        EXPECT_NE(std::string::npos, out.find(Leaf(Narrow(n.Path)))) << "udfclient: " << Narrow(n.Path) << "\n" << out;
      }
  }
}

// On a write-once disc the virtual allocation table records the file and
// folder counts with its map. A table recorded while new names wait in a
// directory the drain has not written yet (another file's fsync, say) maps
// the directory's old entry: its counts must be that tree's, and the new
// names join them once the table maps the entry that holds them.
TEST_P(NewFilesOnDisc, ATableRecordedBeforeTheDirectoryCountsTheTreeItMaps) {
  if (GetParam().SpaceType != UdfSpaceVirtual) GTEST_SKIP() << "only a virtual allocation table records counts";
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const ULONG files = vcb_->FileCount, directories = vcb_->DirectoryCount;
  for (const Node& n : {Node{u"early.txt", false}, Node{u"Early", true}}) {
    OpenResult r = Open(u"\\" + n.Path, FILE_CREATE, n.Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status) << Narrow(n.Path);
    Close(r.File);
  }
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(context_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(context_, vcb_));
  {
    SCOPED_TRACE("the table recorded before the root's entry");
    ExpectCheckerAccepts(CopyDisc());
  }
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(std::make_pair(files + 1, directories + 1), IntegrityCounts());
  ExpectCheckerAccepts(CopyDisc());
}

// A folder the drain took for its write-back (a change of its own) while a
// create in it held it: the new file, still open, has no block yet, and the
// folder is not written naming its provisional one, which a sync before the
// folder's next write-back would leave on the disc naming no entry.
TEST_P(NewFilesOnDisc, AFolderTakenWhileACreateInItHeldItWaitsForTheNewFile) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  PFCB folder = nullptr;
  ASSERT_NO_FATAL_FAILURE(FolderOnDisc(&folder));
  UdfAcquireFcbMutex(context_, folder);
  folder->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context_, folder);
  UdfQueueDeferredClose(context_, folder);
  OpenResult late{};
  const bool waited = WhileADrainWaitsFor(folder, [&] {
    late = Open(u"late.txt", FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                FILE_SHARE_READ, 0, handle_);
  });
  ASSERT_TRUE(waited) << "the drain never waited for the folder";
  ASSERT_EQ(STATUS_SUCCESS, late.Status);
  {
    SCOPED_TRACE("synced while the new file is open");
    ASSERT_NO_FATAL_FAILURE(SyncAndCheck());
  }
  Close(late.File);
  ASSERT_NO_FATAL_FAILURE(ExpectWrittenBack(u"\\Folder\\late.txt"));
}

// A new file's write-back taken by one drain, which waits for the file's
// folder, while another drain that got the folder first runs: the folder
// is not written before the file has its block.
TEST_P(NewFilesOnDisc, AFolderWaitsForItsNewFileTakenByAnotherDrain) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  PFCB folder = nullptr;
  ASSERT_NO_FATAL_FAILURE(FolderOnDisc(&folder));
  OpenResult made = Open(u"\\Folder\\new.txt", FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  ASSERT_EQ(STATUS_SUCCESS, made.Status);
  Close(made.File);
  // This thread's drain holds the folder already: it got there first.
  const bool waited = WhileADrainWaitsFor(folder, [&] {
    SCOPED_TRACE("synced after another drain, with the new file's write-back waiting");
    vcb_->DeferredCloseThreshold = 0;
    UdfDrainDeferredCloses(vcb_);
    SyncAndCheck();
  });
  ASSERT_TRUE(waited) << "the new file's write-back never waited for its folder";
  ASSERT_NO_FATAL_FAILURE(ExpectWrittenBack(u"\\Folder\\new.txt"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewFilesOnDisc, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
