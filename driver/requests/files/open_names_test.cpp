// The open-name table: insertion and lookups in both trees, generated short
// names, removal while a lookup waits, the directory load and the path walk.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "ostrel/clock.h"
#include "udf/record_readers.h"
#include "udf_files.h"

namespace {

// The directories the load reads, by record: entries in stream order.
struct Entry {
  ULONG Offset;
  std::u16string Name;
  UCHAR Characteristics = 0;
};
std::map<PFCB, std::vector<Entry>> g_directories;
thread_local UCHAR g_fid[38];

void Load(PFCB dir, FidContext* fid, const Entry& e) {
  fid->ViewBcb = dir;  // the stand-in's own use of the field
  fid->Position = e.Offset;
  fid->Fid = g_fid;
  UDF_SET_FIELD(g_fid, FileIdentifierDescriptor, FileCharacteristics, e.Characteristics);
}

}  // namespace

// A stand-in for the directory stream cursor over the entries above, used
// while no cursor of the driver's is linked in (the symbols are weak).
extern "C" {
NTSTATUS udf_test_start_fid_scan(PIRP_CONTEXT, PFCB dir, FidContext* fid, ULONG) {
  auto& entries = g_directories[dir];
  if (entries.empty()) return STATUS_FILE_CORRUPT_ERROR;
  Load(dir, fid, entries[0]);
  return STATUS_SUCCESS;
}
BOOLEAN udf_test_next_fid(PIRP_CONTEXT, PFCB dir, FidContext* fid) {
  auto& entries = g_directories[dir];
  for (size_t i = 0; i + 1 < entries.size(); ++i)
    if (entries[i].Offset == fid->Position) {
      Load(dir, fid, entries[i + 1]);
      return TRUE;
    }
  return FALSE;
}
NTSTATUS udf_test_decode_fid_name(PIRP_CONTEXT, FidContext* fid, BOOLEAN) {
  for (Entry& e : g_directories[static_cast<PFCB>(fid->ViewBcb)])
    if (e.Offset == fid->Position) {
      fid->ShownName.Buffer = e.Name.data();
      fid->ShownName.Length = fid->ShownName.MaximumLength = static_cast<USHORT>(e.Name.size() * 2);
      return e.Name.empty() ? STATUS_FILE_CORRUPT_ERROR : STATUS_SUCCESS;
    }
  return STATUS_FILE_CORRUPT_ERROR;
}
void udf_test_release_fid_context(PIRP_CONTEXT, FidContext* fid) { *fid = FidContext{}; }
}
NTSTATUS UdfStartFidScan(PIRP_CONTEXT, PFCB, FidContext*, ULONG) __attribute__((weak, alias("udf_test_start_fid_scan")));
BOOLEAN UdfNextFid(PIRP_CONTEXT, PFCB, FidContext*) __attribute__((weak, alias("udf_test_next_fid")));
NTSTATUS UdfDecodeFidName(PIRP_CONTEXT, FidContext*, BOOLEAN) __attribute__((weak, alias("udf_test_decode_fid_name")));
void UdfReleaseFidContext(PIRP_CONTEXT, FidContext*) __attribute__((weak, alias("udf_test_release_fid_context")));

namespace {

struct Name {
  std::u16string text;
  UNICODE_STRING s;
  explicit Name(std::u16string t) : text(std::move(t)) {
    s.Buffer = text.data();
    s.Length = s.MaximumLength = static_cast<USHORT>(text.size() * 2);
  }
};

std::u16string Str(PCUNICODE_STRING s) { return std::u16string(s->Buffer, s->Length / 2); }

class OpenNamesTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    UdfBuildCrcTable(0x1021);
    c_ = NewContext(IRP_MJ_CREATE, TRUE);
    KeEnterCriticalRegion();
    root_ = MakeFcb(UDF_NTC_FCB_ROOT, 10, nullptr);
    root_->FcbReference = 1;
    root_->Header.FileSize.QuadPart = 4096;
  }
  void TearDown() override {
    // Children go first, the test's own references last.
    children_.push_back(root_);
    for (auto f = children_.rbegin(); f != children_.rend(); ++f) {
      (*f)->FcbReference--;
      BOOLEAN removed;
      UdfTeardownStructures(c_, *f, FALSE, &removed);
    }
    g_directories.clear();
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c_);
    UdfDriverTest::TearDown();
  }
  LinkEntry* Insert(const std::u16string& name, ULONG offset, BOOLEAN ignoreCase = TRUE, PFCB child = nullptr,
                    PFCB parent = nullptr) {
    Name n(name);
    parent = parent ? parent : root_;
    if (child) {  // a link to an open child holds the parent, as create's do
      parent->FcbReference++;
      parent->FcbUserReference++;
      volume_.Vcb->VcbReference++;
      volume_.Vcb->VcbUserReference++;
    }
    return UdfInsertLink(c_, child, &n.s, offset, FALSE, ignoreCase, parent, nullptr, nullptr);
  }
  LinkEntry* Lookup(const std::u16string& name, BOOLEAN ignoreCase, PFCB dir = nullptr) {
    Name n(name);
    return UdfLookupName(c_, dir ? dir : root_, &n.s, ignoreCase);
  }
  // A child record the test holds open.
  PFCB Child(NODE_TYPE_CODE kind, ULONG block) {
    PFCB f = MakeFcb(kind, block, nullptr);
    f->FcbReference = 1;
    children_.push_back(f);
    return f;
  }
  NTSTATUS Walk(PFCB* current, const std::u16string& path, LinkEntry** found, std::u16string* rest) {
    Name p(path);
    UNICODE_STRING remaining = p.s;
    NTSTATUS status = STATUS_SUCCESS;
    NtTryExcept([&] { *found = UdfFindPrefix(c_, current, &remaining, TRUE); },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS s) { status = s; });
    *rest = Str(&remaining);
    return status;
  }

  // The load tests read the in-memory directories above; with the driver's
  // own cursor linked in, the volume tests read real directory streams.
  static bool StandInCursor() {
    return reinterpret_cast<void*>(&UdfStartFidScan) == reinterpret_cast<void*>(&udf_test_start_fid_scan);
  }

  PIRP_CONTEXT c_ = nullptr;
  PFCB root_ = nullptr;
  std::vector<PFCB> children_;
};

TEST_F(OpenNamesTest, LinksKeepUpcasedKeysAndShortNamesOnlyWhereNeeded) {
  LinkEntry* plain = Insert(u"Name.txt", 40);
  LinkEntry* parent = Insert(u"..", 0);
  LinkEntry* longName = Insert(u"Long file name.text", 80);
  EXPECT_EQ(u"NAME.TXT", Str(&plain->Name));
  EXPECT_EQ(u"Name.txt", Str(&plain->ExactName));
  EXPECT_EQ(0, plain->ShortNameLength);
  EXPECT_EQ(0, parent->ShortNameLength);
  UNICODE_STRING shortName{static_cast<USHORT>(longName->ShortNameLength), 24, longName->ShortName};
  EXPECT_EQ(u"LONG#9KT.TEX", Str(&shortName));
  EXPECT_EQ(LINK_FLAG_IGNORE_CASE, plain->Flags);
  EXPECT_EQ(UDF_NTC_LINK_ENTRY, plain->NodeTypeCode);
  EXPECT_EQ(40u, plain->DirectoryOffset);
  EXPECT_TRUE(UdfIsDirectoryEmpty(c_, root_) == FALSE);
}

TEST_F(OpenNamesTest, CaseInsensitiveAndCaseSensitiveLookups) {
  // Two names that differ only in case, and one inserted case-sensitively.
  LinkEntry* lower = Insert(u"readme", 40);
  LinkEntry* upper = Insert(u"README", 80);
  LinkEntry* mixed = Insert(u"Notes", 120);
  LinkEntry* exactTree = Insert(u"Other", 160, FALSE);
  for (int i = 0; i < 20; ++i) Insert(u"file" + std::u16string(1, u'a' + i), 200 + 40 * i);

  EXPECT_EQ(mixed, Lookup(u"NOTES", TRUE));
  EXPECT_EQ(mixed, Lookup(u"notes", TRUE));
  EXPECT_EQ(mixed, Lookup(u"Notes", FALSE));
  EXPECT_EQ(nullptr, Lookup(u"NOTES", FALSE));
  EXPECT_EQ(lower, Lookup(u"readme", FALSE));
  EXPECT_EQ(upper, Lookup(u"README", FALSE));
  EXPECT_EQ(nullptr, Lookup(u"ReadMe", FALSE));
  LinkEntry* any = Lookup(u"ReadMe", TRUE);
  EXPECT_TRUE(any == lower || any == upper);
  // Whichever tree a link went into, both kinds of lookup find it.
  EXPECT_EQ(exactTree, Lookup(u"OTHER", TRUE));
  EXPECT_EQ(exactTree, Lookup(u"Other", FALSE));
  EXPECT_EQ(nullptr, Lookup(u"missing", TRUE));
}

TEST_F(OpenNamesTest, GeneratedShortNamesFindTheirFilesWhateverTheTreeOrder) {
  // Names whose short forms sort unlike the long names ("+" becomes "_").
  std::vector<std::u16string> names;
  for (int i = 0; i < 40; ++i) {
    std::u16string prefix = (i % 3 == 0) ? u"+" : (i % 3 == 1) ? u"zz" : u"Common prefix ";
    names.push_back(prefix + std::u16string(1, u'a' + i % 26) + u" long name " + std::u16string(1, u'0' + i / 26) +
                    u".text");
  }
  std::vector<LinkEntry*> links;
  for (size_t i = 0; i < names.size(); ++i) links.push_back(Insert(names[i], 40 * (i + 1)));
  for (size_t i = 0; i < names.size(); ++i) {
    UNICODE_STRING shortName{static_cast<USHORT>(links[i]->ShortNameLength), 24, links[i]->ShortName};
    ASSERT_GT(shortName.Length, 0);
    EXPECT_EQ(links[i], Lookup(Str(&shortName), TRUE)) << i;
  }
  EXPECT_EQ(nullptr, Lookup(u"ZZZZ#ZZZ.TEX", TRUE)) << "a short name that names nothing";
}

TEST_F(OpenNamesTest, ADirectoryNamedFromTwoParentsIsCorrupt) {
  PFCB dir = Child(UDF_NTC_FCB_INDEX, 20);
  PFCB other = Child(UDF_NTC_FCB_INDEX, 21);
  Insert(u"dir", 40, TRUE, dir);
  Name n(u"again");
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept([&] { UdfInsertLink(c_, dir, &n.s, 40, FALSE, TRUE, other, nullptr, nullptr); },
              [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS s) { status = s; });
  EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR, status);
}

TEST_F(OpenNamesTest, TheLoadFillsTheTableSoCaseSensitiveLookupsFindExistingNames) {
  if (!StandInCursor()) GTEST_SKIP() << "the driver's cursor is linked in";
  g_directories[root_] = {{0, u"..", udf::FID_PARENT}, {40, u"ReadMe.txt"}, {80, u"gone", udf::FID_DELETED},
                          {120, u"Sub"}, {160, u""} /* undecodable */};
  UdfLoadDirectoryLinks(c_, root_);
  EXPECT_EQ(160u, UdfIndexFcb(root_)->ScanOffset);
  LinkEntry* readme = Lookup(u"ReadMe.txt", FALSE);
  ASSERT_NE(nullptr, readme);
  EXPECT_EQ(40u, readme->DirectoryOffset);
  EXPECT_EQ(nullptr, Lookup(u"README.TXT", FALSE));
  EXPECT_EQ(readme, Lookup(u"README.TXT", TRUE));
  EXPECT_EQ(nullptr, Lookup(u"gone", TRUE));
  ASSERT_NE(nullptr, Lookup(u"..", TRUE));
  ULONG links = 0;
  for (PLIST_ENTRY e = root_->ChildLinkQueue.Flink; e != &root_->ChildLinkQueue; e = e->Flink) ++links;
  EXPECT_EQ(3u, links);
  EXPECT_FALSE(UdfIsDirectoryEmpty(c_, root_));
  UdfLoadDirectoryLinks(c_, root_);  // loaded once
  links = 0;
  for (PLIST_ENTRY e = root_->ChildLinkQueue.Flink; e != &root_->ChildLinkQueue; e = e->Flink) ++links;
  EXPECT_EQ(3u, links);
}

TEST_F(OpenNamesTest, ALoadThatRunsOutOfMemoryLeavesNothingHalfDone) {
  if (!StandInCursor()) GTEST_SKIP() << "the driver's cursor is linked in";
  std::vector<Entry> entries{{0, u"..", udf::FID_PARENT}};
  for (ULONG i = 1; i <= 6; ++i) entries.push_back({40 * i, u"a name longer than sixteen characters " + std::u16string(1, u'0' + i)});
  g_directories[root_] = entries;
  ExPoolFailNthAllocation(TAG("Udfp"), 4);
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept([&] { UdfLoadDirectoryLinks(c_, root_); },
              [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS s) { status = s; });
  ExPoolClearFailures();
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
  EXPECT_EQ(nullptr, UdfIndexFcb(root_)->IgnoreCaseNameRoot) << "not counted as loaded";
  EXPECT_TRUE(IsListEmpty(&root_->ChildLinkQueue));
  // The next lookup loads the directory whole.
  UdfLoadDirectoryLinks(c_, root_);
  for (ULONG i = 1; i <= 6; ++i)
    EXPECT_NE(nullptr, Lookup(u"A NAME LONGER THAN SIXTEEN CHARACTERS " + std::u16string(1, u'0' + i), TRUE)) << i;
}

TEST_F(OpenNamesTest, ThePathWalkGoesThroughOpenRecordsAndRefusesHostileComponents) {
  PFCB sub = Child(UDF_NTC_FCB_INDEX, 20);
  PFCB file = Child(UDF_NTC_FCB_DATA, 21);
  Insert(u"..", 0);
  LinkEntry* subLink = Insert(u"Sub", 40, TRUE, sub);
  sub->Header.FileSize.QuadPart = 4096;
  Insert(u"..", 0, TRUE, nullptr, sub);
  LinkEntry* fileLink = Insert(u"File.txt", 40, TRUE, file, sub);
  LinkEntry* closed = Insert(u"Closed", 80, TRUE, nullptr, sub);

  struct Case {
    std::u16string path;
    NTSTATUS status;
    PFCB current;
    LinkEntry* link;
    std::u16string rest;
  } cases[] = {
      {u"SUB\\FILE.TXT", STATUS_SUCCESS, file, fileLink, u""},
      {u"SUB\\CLOSED\\MORE", STATUS_SUCCESS, sub, closed, u"MORE"},  // the caller opens it from the link
      {u"SUB\\MISSING\\MORE", STATUS_SUCCESS, sub, subLink, u"MISSING\\MORE"},
      {u"SUB\\FILE.TXT\\MORE", STATUS_SUCCESS, file, fileLink, u"MORE"},  // a file ends the walk
      {u"SUB\\..\\SUB", STATUS_OBJECT_NAME_INVALID, sub, nullptr, u""},
      {u"SUB\\\\FILE.TXT", STATUS_OBJECT_NAME_INVALID, sub, nullptr, u""},
      {u"SUB\\.", STATUS_OBJECT_NAME_INVALID, sub, nullptr, u""},
      {u"SUB\\F*", STATUS_OBJECT_NAME_INVALID, sub, nullptr, u""},
      {u"SUB\\" + std::u16string(256, u'N'), STATUS_OBJECT_NAME_INVALID, sub, nullptr, u""},
  };
  for (const auto& c : cases) {
    PFCB current = root_;
    ASSERT_TRUE(UdfAcquireFileExclusive(c_, root_, FALSE));
    LinkEntry* found = nullptr;
    std::u16string rest;
    EXPECT_EQ(c.status, Walk(&current, c.path, &found, &rest)) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(c.current, current);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(c.link, found);
      EXPECT_EQ(c.rest, rest);
    }
    // The walk holds only the record it ended at.
    UdfReleaseFile(c_, current);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(root_->Header.Resource));
  }
}

TEST_F(OpenNamesTest, ALinkRemovedWhileALookupWaitsForItsChildIsFreedByTheLookup) {
  PFCB file = Child(UDF_NTC_FCB_DATA, 21);
  std::u16string name = u"A NAME LONG ENOUGH TO COME FROM POOL";
  LinkEntry* link = Insert(name, 40, TRUE, file);
  Insert(u"..", 0);
  SIZE_T linksBefore = ExPoolTagAllocations(TAG("Udfp"));

  // Another request holds the child; the walk has to wait for it.
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(file->Header.Resource, TRUE));
  std::atomic<bool> done{false};
  PFCB walked = nullptr;
  std::thread walker([&] {
    KeEnterCriticalRegion();
    PIRP_CONTEXT c = NewContext(IRP_MJ_CREATE, TRUE);
    PFCB current = root_;
    UdfAcquireFileExclusive(c, root_, FALSE);
    Name path(name);
    UNICODE_STRING remaining = path.s;
    UdfFindPrefix(c, &current, &remaining, TRUE);
    walked = current;
    UdfReleaseFile(c, current);
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    KeLeaveCriticalRegion();
    done = true;
  });
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(walker.get_id()));
  EXPECT_EQ(1, link->Reference);

  // The name goes meanwhile (a delete); the waiting lookup still holds it.
  std::thread([&] {  // the holder of the child may not take its parent
    KeEnterCriticalRegion();
    PIRP_CONTEXT c = NewContext(IRP_MJ_CLEANUP, TRUE);
    UdfAcquireFileExclusive(c, root_, FALSE);
    UdfRemoveLink(c, link);
    UdfReleaseFile(c, root_);
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    KeLeaveCriticalRegion();
  }).join();
  EXPECT_EQ(linksBefore, ExPoolTagAllocations(TAG("Udfp"))) << "freed under the waiting lookup";
  EXPECT_EQ(nullptr, Lookup(name, TRUE));

  ExReleaseResourceLite(file->Header.Resource);
  walker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(file, walked);
  EXPECT_EQ(linksBefore - 1, ExPoolTagAllocations(TAG("Udfp")));
  EXPECT_EQ(1u, file->FcbReference);
}

}  // namespace
