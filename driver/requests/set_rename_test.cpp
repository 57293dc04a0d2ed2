// FileRenameInformation on a writable volume: in the directory and to
// another one, with and without replacing; names checked as create checks
// them; the open-name table, the link counts and a moved directory's parent
// entry kept in step, before and after a remount.
#include <functional>
#include <map>
#include <vector>

#include "change_fixture.h"
#include "nt/harness_services.h"
#include "nt/idle.h"
#include "ostrel/clock.h"
#include "udf/record_readers.h"

namespace {

using namespace udfdrv::testing;

class SetRenameTest : public ChangeTest {
 protected:
  PFILE_OBJECT MakeDirectory(const std::u16string& name) {
    PFILE_OBJECT d = Open(name, FILE_CREATE, FILE_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
    EXPECT_NE(nullptr, d);
    if (d) Close(d);
    return d;
  }
  // Opens `path` as a rename's target directory: its last component is the new name.
  PFILE_OBJECT Target(const std::u16string& path) {
    OpenResult r = Open(path, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, SL_OPEN_TARGET_DIRECTORY);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    return r.File;
  }
  NTSTATUS Opens(const std::u16string& path, ULONG options = 0) {
    OpenResult r = Open(path, FILE_OPEN, options);
    if (r.File) Close(r.File);
    return r.Status;
  }
  ULONG Links(const std::u16string& path) {
    PFILE_OBJECT fo = OpenForChange(path, FILE_GENERIC_READ, FILE_DIRECTORY_FILE);
    if (!fo) return 0;
    ULONG n = Standard(fo).NumberOfLinks;
    Close(fo);
    return n;
  }
  // The block of a directory's entry, and the block its parent entry names.
  std::pair<ULONG, ULONG> Blocks(const std::u16string& path) {
    PFILE_OBJECT fo = OpenForChange(path, FILE_GENERIC_READ, FILE_DIRECTORY_FILE);
    if (!fo) return {~0u, ~0u};
    PFCB fcb = nullptr;
    UdfDecodeFcb(fo, &fcb);
    FidContext fid{};
    KeEnterCriticalRegion();
    ULONG parent = ~0u;
    if (NT_SUCCESS(UdfStartFidScan(context_, fcb, &fid, 0)) && fid.Fid)
      parent = UDF_FIELD(fid.Fid, FileIdentifierDescriptor, Icb).ExtentLocation.LogicalBlockNumber;
    UdfReleaseFidContext(context_, &fid);
    KeLeaveCriticalRegion();
    const ULONG own = fcb->FileId.LowPart;
    Close(fo);
    return {own, parent};
  }
};

struct RenameCase {
  const char* Name;
  std::u16string From;
  std::u16string To;        // the new name, or a target directory's path with it
  bool ThroughTarget;
  BOOLEAN Replace;
  NTSTATUS Status;
};

TEST_F(SetRenameTest, RenamesMovesAndReplacementsKeepTheNamesInStepAcrossARemount) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"a.txt"}, {"b.txt"}, {"c.txt"}, {"busy.txt"}}));
  MakeDirectory(u"\\dir");
  MakeDirectory(u"\\sub");
  const ULONG files = vcb_->FileCount, directories = vcb_->DirectoryCount;
  PFILE_OBJECT busy = OpenForChange(u"\\busy.txt");
  ASSERT_NE(nullptr, busy);
  const std::u16string longWide(200, u'\u4e2d');
  const RenameCase cases[] = {
      {"in_the_directory", u"\\a.txt", u"renamed.txt", false, FALSE, STATUS_SUCCESS},
      {"same_name", u"\\renamed.txt", u"renamed.txt", false, FALSE, STATUS_SUCCESS},
      {"onto_a_name_without_replace", u"\\renamed.txt", u"b.txt", false, FALSE, STATUS_OBJECT_NAME_COLLISION},
      {"onto_a_directory", u"\\renamed.txt", u"dir", false, TRUE, STATUS_ACCESS_DENIED},
      {"onto_an_open_file", u"\\renamed.txt", u"busy.txt", false, TRUE, STATUS_ACCESS_DENIED},
      {"a_wildcard", u"\\renamed.txt", u"bad*.txt", false, FALSE, STATUS_OBJECT_NAME_INVALID},
      {"dot_dot", u"\\renamed.txt", u"..", false, FALSE, STATUS_OBJECT_NAME_INVALID},
      {"too_long_for_the_disc", u"\\renamed.txt", longWide, false, FALSE, STATUS_NAME_TOO_LONG},
      {"replacing", u"\\renamed.txt", u"b.txt", false, TRUE, STATUS_SUCCESS},
      {"moved_to_a_directory", u"\\b.txt", u"\\dir\\moved.txt", true, FALSE, STATUS_SUCCESS},
      {"a_directory_moved", u"\\sub", u"\\dir\\sub2", true, FALSE, STATUS_SUCCESS},
      {"a_directory_below_itself", u"\\dir", u"\\dir\\sub2\\x", true, FALSE, STATUS_INVALID_PARAMETER},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.Name);
    PFILE_OBJECT fo = OpenForChange(c.From, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE);
    ASSERT_NE(nullptr, fo);
    PFILE_OBJECT target = c.ThroughTarget ? Target(c.To) : nullptr;
    const std::u16string leaf = c.To.substr(c.To.rfind(u'\\') + 1);
    const std::u16string opened = Name(fo);
    EXPECT_EQ(c.Status, Rename(fo, leaf, c.Replace, target)) << std::string(opened.begin(), opened.end());
    if (target) Close(target);
    Close(fo);
  }
  Close(busy);

  const auto expectTree = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char16_t* gone : {u"\\a.txt", u"\\renamed.txt", u"\\b.txt", u"\\sub"})
      EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Opens(gone)) << "old name";
    for (const char16_t* here : {u"\\c.txt", u"\\busy.txt", u"\\dir\\moved.txt", u"\\dir\\sub2"})
      EXPECT_EQ(STATUS_SUCCESS, Opens(here)) << std::string(here, here + std::char_traits<char16_t>::length(here));
    EXPECT_EQ(files - 1, vcb_->FileCount) << "the replaced file is gone";
    EXPECT_EQ(directories, vcb_->DirectoryCount);
    EXPECT_EQ(Blocks(u"\\dir").first, Blocks(u"\\dir\\sub2").second) << "its parent entry names the new parent";
  };
  expectTree("before the remount");
  ASSERT_NO_FATAL_FAILURE(Remount());
  expectTree("after the remount");
  // The entries' link counts: the root's own parent entry and dir's; dir's
  // name and sub2's parent entry.
  EXPECT_EQ(2u, Links(u"\\")) << "the moved directory's parent entry left the root";
  EXPECT_EQ(2u, Links(u"\\dir"));
}

// The new identifier is written before the replaced one is deleted: a
// rename whose insert fails leaves both files. The insert fails where the
// delete could not: the FID built for it finds no pool. Once the directory
// was changed before (a name added and still open), it is pinned already
// and the delete needs no pool at all.
TEST_F(SetRenameTest, AReplacingRenameThatCannotWriteTheNewNameLosesNeitherFile) {
  struct Case {
    const char* Name;
    bool ChangedBefore;
  };
  for (const Case& c : {Case{"directory unchanged", false}, Case{"directory changed before", true}}) {
    SCOPED_TRACE(c.Name);
    ostrel::VirtualClockScope clock;
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"src.txt"}, {"dst.txt"}}));
    const ULONG files = vcb_->FileCount;
    PFILE_OBJECT before = nullptr;
    if (c.ChangedBefore) {
      before = Open(u"\\before.txt", FILE_CREATE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
      ASSERT_NE(nullptr, before);
    }
    PFILE_OBJECT fo = OpenForChange(u"\\src.txt");
    ASSERT_NE(nullptr, fo);
    ExPoolFailNthAllocation(TAG("Udfi"), 1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Rename(fo, u"dst.txt", TRUE));
    ExPoolClearFailures();
    Close(fo);
    if (before) Close(before);
    EXPECT_EQ(STATUS_SUCCESS, Opens(u"\\src.txt"));
    EXPECT_EQ(STATUS_SUCCESS, Opens(u"\\dst.txt")) << "the file to be replaced is still there";
    EXPECT_EQ(files + (before ? 1 : 0), vcb_->FileCount);
    // Another name sends the directory's stream to the disc.
    PFILE_OBJECT other = Open(u"\\other.txt", FILE_CREATE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
    ASSERT_NE(nullptr, other);
    Close(other);
    ASSERT_NO_FATAL_FAILURE(Remount());
    EXPECT_EQ(STATUS_SUCCESS, Opens(u"\\src.txt"));
    EXPECT_EQ(STATUS_SUCCESS, Opens(u"\\dst.txt"));
    FreeContext(context_);
    context_ = nullptr;
    Dismount();
  }
}

// The number of links a directory reports is its entry's, as new
// directories, moves and deletes change it, before any write-back.
TEST_F(SetRenameTest, TheReportedLinkCountsFollowTheEntries) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  const ULONG root = Links(u"\\");
  ASSERT_NE(0u, root);
  auto move = [&](const std::u16string& from, const std::u16string& to) {
    PFILE_OBJECT fo = OpenForChange(from, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, FILE_DIRECTORY_FILE);
    ASSERT_NE(nullptr, fo);
    PFILE_OBJECT target = Target(to);
    EXPECT_EQ(STATUS_SUCCESS, Rename(fo, to.substr(to.rfind(u'\\') + 1), FALSE, target));
    Close(target);
    Close(fo);
  };
  auto remove = [&](const std::u16string& path) {
    OpenResult r = Open(path, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_GENERIC_READ | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    Close(r.File);
  };
  struct Step {
    const char* Name;
    std::function<void()> Do;
    ULONG Root, A;  // the links the root and \a report after it (0: \a is gone)
  };
  const Step steps[] = {
      {"mkdir a", [&] { MakeDirectory(u"\\a"); }, root + 1, 1},
      {"mkdir b", [&] { MakeDirectory(u"\\b"); }, root + 2, 1},
      {"mkdir a\\sub", [&] { MakeDirectory(u"\\a\\sub"); }, root + 2, 2},
      {"move b below a", [&] { move(u"\\b", u"\\a\\b"); }, root + 1, 3},
      {"rmdir a\\sub", [&] { remove(u"\\a\\sub"); }, root + 1, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    ASSERT_NO_FATAL_FAILURE(s.Do());
    EXPECT_EQ(s.Root, Links(u"\\"));
    EXPECT_EQ(s.A, Links(u"\\a"));
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(root + 1, Links(u"\\")) << "the entries on the disc say the same";
  EXPECT_EQ(2u, Links(u"\\a"));
}

// A handle whose name a rename took away (moved out of a directory that
// is then removed) writes, grows and sets times: the name it no longer has
// and the directory that went are not touched, and no other name takes its
// size or times. The handle keeps its old name's record until its close.
TEST_F(SetRenameTest, AHandleWhoseNameWasMovedAwayTouchesNoOtherName) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"keep.txt"}}));
  MakeDirectory(u"\\dir");
  PFILE_OBJECT made = Open(u"\\dir\\a.txt", FILE_CREATE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
  ASSERT_NE(nullptr, made);
  Close(made);
  // Opened with no record of it in memory: through its name's link.
  ASSERT_NO_FATAL_FAILURE(Remount());
  OpenResult opened = Open(u"\\dir\\a.txt", FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_EQ(STATUS_SUCCESS, opened.Status);
  PFILE_OBJECT fo = opened.File;
  POPEN_CONTEXT open = nullptr;
  UdfDecodeOpen(fo, nullptr, &open);
  ASSERT_NE(nullptr, UdfOpenLink(open)) << "opened by its name's link";
  // A long new name: its link is not made in the old one's memory.
  const std::u16string moved = u"moved-to-a-name-longer-than-a-short-link.txt";
  PFILE_OBJECT target = Target(u"\\" + moved);
  ASSERT_EQ(STATUS_SUCCESS, Rename(fo, moved, FALSE, target));
  Close(target);
  OpenResult dir = Open(u"\\dir", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_GENERIC_READ | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_EQ(STATUS_SUCCESS, dir.Status);
  Close(dir.File);
  UdfRunDelayedCloses(FALSE, vcb_);
  // New names, whose records may take the memory the old name's had.
  for (const char16_t* name : {u"\\c.txt", u"\\d.txt", u"\\e.txt"}) {
    PFILE_OBJECT f = Open(name, FILE_CREATE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE).File;
    ASSERT_NE(nullptr, f);
    Close(f);
  }

  std::vector<UCHAR> data(5000, 0x5A);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(fo, 0, ULONG(data.size()), data.data(), &iosb));
  FILE_BASIC_INFORMATION basic{};
  basic.LastWriteTime.QuadPart = 130000000000000000LL;
  ASSERT_EQ(STATUS_SUCCESS, SetInfo(fo, FileBasicInformation, &basic, sizeof basic));

  PFILE_OBJECT root = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE).File;
  ASSERT_NE(nullptr, root);
  // The names the directory keeps in memory: only the file's own follows
  // its size.
  PFCB rootFcb = nullptr, file = nullptr;
  UdfDecodeFcb(root, &rootFcb);
  UdfDecodeFcb(fo, &file);
  for (PLIST_ENTRY e = rootFcb->ChildLinkQueue.Flink; e != &rootFcb->ChildLinkQueue; e = e->Flink) {
    const LinkEntry* link = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
    const std::u16string name(reinterpret_cast<const char16_t*>(link->ExactName.Buffer), link->ExactName.Length / 2);
    if (link->Child != file) {
      EXPECT_NE(5000, link->EndOfFile.QuadPart) << std::string(name.begin(), name.end());
    }
  }
  std::vector<UCHAR> buffer(8192);
  IO_STATUS_BLOCK listed{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryDirectory(root, buffer.data(), ULONG(buffer.size()),
                                                    FileDirectoryInformation, nullptr, TRUE, FALSE, &listed));
  std::map<std::u16string, std::pair<LONGLONG, LONGLONG>> sizes;  // name: size, last write
  for (ULONG at = 0;;) {
    auto* e = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer.data() + at);
    sizes[std::u16string(reinterpret_cast<const char16_t*>(e->FileName), e->FileNameLength / 2)] = {
        e->EndOfFile.QuadPart, e->LastWriteTime.QuadPart};
    if (!e->NextEntryOffset) break;
    at += e->NextEntryOffset;
  }
  Close(root);
  for (const char16_t* name : {u"c.txt", u"d.txt", u"e.txt", u"keep.txt"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    ASSERT_TRUE(sizes.count(name));
    EXPECT_NE(5000, sizes[name].first);
    EXPECT_NE(basic.LastWriteTime.QuadPart, sizes[name].second);
  }
  EXPECT_EQ(5000, sizes[moved].first) << "the file's own name shows its size";
  Close(fo);
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(STATUS_SUCCESS, Opens(u"\\" + moved));
  // The driver fixture's end finds every record of the driver freed: the
  // old name's too.
}

}  // namespace

namespace {

// A replaced file whose record is still kept with no handle (its last
// close's teardown stopped at the name's link, which a lookup of another
// thread was using) goes with the rename: the record is freed, not left out
// of the file table with nothing to free it.
TEST_F(SetRenameTest, AReplacedFileWhoseRecordIsStillKeptLeavesNoRecordBehind) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWritable({{"a.txt"}, {"b.txt"}}));
  PFILE_OBJECT b = OpenForChange(u"\\b.txt", FILE_GENERIC_READ);
  ASSERT_NE(nullptr, b);
  PFCB fcb = nullptr;
  UdfDecodeFcb(b, &fcb);
  ASSERT_NE(nullptr, fcb);
  ASSERT_FALSE(IsListEmpty(&fcb->ParentLinkQueue));
  LinkEntry* link = CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks);
  auto lookupUses = [&](LONG step) {
    KeEnterCriticalRegion();
    UdfAcquireVcbMutex(context_, vcb_);
    link->Reference += step;
    UdfReleaseVcbMutex(context_, vcb_);
    KeLeaveCriticalRegion();
  };
  lookupUses(1);
  Close(b);
  ASSERT_TRUE(NtWaitForIdle());
  UdfRunDelayedCloses(FALSE, vcb_);  // the close's teardown, held back at the link
  lookupUses(-1);
  ASSERT_TRUE(fcb->FcbState & FCB_STATE_IN_FCB_TABLE) << "the record stays";
  ASSERT_EQ(0, LONG(fcb->FcbReference)) << "with no reference";

  PFILE_OBJECT a = OpenForChange(u"\\a.txt");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(STATUS_SUCCESS, Rename(a, u"b.txt", TRUE));
  Close(a);
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Opens(u"\\a.txt"));
  EXPECT_EQ(STATUS_SUCCESS, Opens(u"\\b.txt"));
  // The driver fixture's end finds every record of the driver freed.
}

}  // namespace
