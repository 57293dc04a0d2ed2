// The open-name table: insertion and lookups in both trees, generated short
// names, removal while a lookup waits, the path walk, and the load of a
// directory laid on a built volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "counted_name.h"
#include "directory_writer.h"
#include "driver_fixture.h"
#include "open_fixture.h"
#include "ostrel/clock.h"
#include "udf_test_support.h"
#include "udf/record_readers.h"
#include "udf_files.h"

namespace {

using udfdrv::testing::Name;
using udfdrv::testing::Str;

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

// Lookups and insertions reshape the trees (a new link is splayed to the
// root, so is the node a search ended at); no lookup result may depend on
// the shape. Of links of equal name the first inserted answers: that is
// what a tree fresh from its insertions gives, and it stays so after any
// history of lookups, insertions and removals. A model of the links in
// insertion order says what each lookup must find.
TEST_F(OpenNamesTest, LookupsOfEqualAndAliasedNamesFindTheSameLinkWhateverTheTreesShape) {
  struct Entry {
    std::u16string Exact;
    BOOLEAN IgnoreCaseTree;
    LinkEntry* Link;
  };
  std::vector<Entry> model;
  auto upcase = [](std::u16string n) {
    for (char16_t& c : n)
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return n;
  };
  ULONG offset = 40;
  auto add = [&](const std::u16string& name, BOOLEAN ignoreCase = TRUE) {
    LinkEntry* link = Insert(name, offset += 40, ignoreCase);
    ASSERT_NE(nullptr, link);
    model.push_back({name, ignoreCase, link});
  };
  auto number = [](const char16_t* prefix, int i) {
    std::u16string n = prefix;
    for (int d = 1000; d; d /= 10) n += char16_t(u'0' + i / d % 10);
    return n;
  };
  // What UdfLookupName must answer: the case-insensitive tree first, then
  // the case-sensitive one; in each the first link inserted that matches.
  auto expected = [&](const std::u16string& name, BOOLEAN ignoreCase) -> LinkEntry* {
    for (BOOLEAN tree : {TRUE, FALSE})
      for (const Entry& e : model)
        if (e.Link && e.IgnoreCaseTree == tree && upcase(e.Exact) == upcase(name) && (ignoreCase || e.Exact == name))
          return e.Link;
    return nullptr;
  };
  std::vector<std::pair<std::u16string, BOOLEAN>> asked;
  auto check = [&](const std::u16string& name, BOOLEAN ignoreCase) {
    asked.push_back({name, ignoreCase});
    EXPECT_EQ(expected(name, ignoreCase), Lookup(name, ignoreCase))
        << std::string(name.begin(), name.end()) << (ignoreCase ? " (any case)" : " (exact)");
  };
  // Aliases that differ in case, one in the case-sensitive tree, a name a
  // disc holds twice, names created in order, names whose short forms
  // resemble each other.
  for (const char16_t* n : {u"readme", u"README", u"ReadMe", u"dup", u"dup"}) add(n);
  add(u"Readme", FALSE);
  for (int i = 0; i < 300; ++i) add(number(u"f", i));
  for (int i = 0; i < 10; ++i) add(number(u"Long file name ", i) + u".text");
  if (HasFatalFailure()) return;

  // Exact lookups splay the later aliases up; the any-case lookups after
  // them still find the first.
  for (const char16_t* n : {u"readme", u"Readme", u"ReadMe", u"README"}) check(n, FALSE);
  for (const char16_t* n : {u"ReadMe", u"readme", u"README", u"rEaDmE", u"Dup", u"dup"}) check(n, TRUE);
  // The ordered names in a scattered order, both kinds, and names missing
  // before, between and after them.
  for (int k = 0; k < 300; ++k) check(number(u"f", (k * 97) % 300), k % 2 ? TRUE : FALSE);
  for (const char16_t* n : {u"a", u"f0150x", u"F0299", u"zzz", u"f"}) check(n, TRUE);
  // More names, in reverse order, between the old ones; then every lookup
  // again.
  for (int i = 299; i >= 0; i -= 3) add(number(u"f", i) + u"b");
  add(u"READme");
  for (const auto& [name, ignoreCase] : std::vector<std::pair<std::u16string, BOOLEAN>>(asked)) check(name, ignoreCase);
  // The first alias gone, the next answers.
  UdfRemoveLink(c_, model[0].Link);
  model[0].Link = nullptr;
  check(u"ReadMe", TRUE);
  check(u"readme", FALSE);
  // Generated short names still find their files.
  for (const Entry& e : model) {
    if (!e.Link || e.Link->ShortNameLength <= 0) continue;
    UNICODE_STRING shortName{static_cast<USHORT>(e.Link->ShortNameLength), 24, e.Link->ShortName};
    EXPECT_EQ(e.Link, Lookup(Str(&shortName), TRUE));
  }
  // The case-insensitive tree holds its links by name, equal names in the
  // order of their insertion.
  std::vector<LinkEntry*> inOrder, wanted;
  PRTL_SPLAY_LINKS l = UdfIndexFcb(root_)->IgnoreCaseNameRoot;
  while (l && l->LeftChild) l = l->LeftChild;
  for (; l; l = RtlRealSuccessor(l)) inOrder.push_back(CONTAINING_RECORD(l, LinkEntry, Links));
  std::vector<const Entry*> sorted;
  for (const Entry& e : model)
    if (e.Link && e.IgnoreCaseTree) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Entry* a, const Entry* b) { return upcase(a->Exact) < upcase(b->Exact); });
  for (const Entry* e : sorted) wanted.push_back(e->Link);
  EXPECT_EQ(wanted, inOrder);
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

// The root directory of a built volume, laid out with the entries a test
// asks for and mounted; the load and lookups run on the mounted root.
class LoadedDirectory : public udfdrv::testing::OpenTest {
 protected:
  using DirectoryEntry = udfdrv::testing::DirectoryEntry;

  void MountWith(const std::vector<DirectoryEntry>& entries) {
    Build(udf::test::RewritableRequest(1, 20000, false));
    offsets_ = udfdrv::testing::RewriteDirectory(image_, "", entries, 12000);
    ASSERT_EQ(entries.size() + 1, offsets_.size());
    Insert(udfdrv::testing::DiscSpec{});
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    root_ = Vcb()->RootIndexFcb;
    c_ = Context(Vcb());
    KeEnterCriticalRegion();
    ASSERT_EQ(nullptr, UdfIndexFcb(root_)->IgnoreCaseNameRoot) << "loaded before the test";
  }
  void TearDown() override {
    if (c_) {
      KeLeaveCriticalRegion();
      FreeContext(c_);
    }
    OpenTest::TearDown();
  }
  NTSTATUS Load() {
    NTSTATUS status = STATUS_SUCCESS;
    NtTryExcept([&] { UdfLoadDirectoryLinks(c_, root_); }, [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS s) { status = s; });
    return status;
  }
  LinkEntry* Lookup(const std::u16string& name, BOOLEAN ignoreCase) {
    udfdrv::testing::Name n(name);
    EXPECT_TRUE(UdfAcquireFileExclusive(c_, root_, FALSE));
    LinkEntry* link = UdfLookupName(c_, root_, &n.s, ignoreCase);
    UdfReleaseFile(c_, root_);
    return link;
  }
  std::vector<LinkEntry*> Queue() {
    std::vector<LinkEntry*> links;
    for (PLIST_ENTRY e = root_->ChildLinkQueue.Flink; e != &root_->ChildLinkQueue; e = e->Flink)
      links.push_back(CONTAINING_RECORD(e, LinkEntry, ParentLinks));
    return links;
  }
  // The case-insensitive tree's links in its order.
  std::vector<LinkEntry*> InOrder() {
    std::vector<LinkEntry*> links;
    PRTL_SPLAY_LINKS l = UdfIndexFcb(root_)->IgnoreCaseNameRoot;
    while (l && l->LeftChild) l = l->LeftChild;
    for (; l && links.size() <= offsets_.size(); l = RtlRealSuccessor(l))
      links.push_back(CONTAINING_RECORD(l, LinkEntry, Links));
    return links;
  }

  std::vector<uint32_t> offsets_;
  PFCB root_ = nullptr;
  PIRP_CONTEXT c_ = nullptr;
};

TEST_F(LoadedDirectory, TheLoadFillsTheTableSoCaseSensitiveLookupsFindExistingNames) {
  ASSERT_NO_FATAL_FAILURE(MountWith({{"ReadMe.txt"}, {"gone", udf::FID_DELETED}, {"Sub"}, {"bad", 0, 0}}));
  ASSERT_EQ(STATUS_SUCCESS, Load());
  EXPECT_EQ(offsets_[4], UdfIndexFcb(root_)->ScanOffset) << "the last entry walked, undecodable as it is";
  LinkEntry* readme = Lookup(u"ReadMe.txt", FALSE);
  ASSERT_NE(nullptr, readme);
  EXPECT_EQ(offsets_[1], readme->DirectoryOffset);
  EXPECT_EQ(nullptr, Lookup(u"README.TXT", FALSE));
  EXPECT_EQ(readme, Lookup(u"README.TXT", TRUE));
  EXPECT_EQ(nullptr, Lookup(u"gone", TRUE)) << "a deleted entry";
  EXPECT_EQ(nullptr, Lookup(u"bad", TRUE));
  ASSERT_NE(nullptr, Lookup(u"..", TRUE));
  ASSERT_NE(nullptr, Lookup(u"sub", TRUE));
  EXPECT_EQ(3u, Queue().size());
  EXPECT_FALSE(UdfIsDirectoryEmpty(c_, root_));
  ASSERT_EQ(STATUS_SUCCESS, Load());
  EXPECT_EQ(3u, Queue().size()) << "loaded once";

  // Through create: a case-sensitive open finds the name as written, and
  // only so.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\ReadMe.txt", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, SL_CASE_SENSITIVE).Status);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
            Open(u"\\README.TXT", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, SL_CASE_SENSITIVE).Status);
}

TEST_F(LoadedDirectory, TheLoadedTreeHoldsEveryNameInNameOrder) {
  // Names in falling order, rising order and mixed, and three that differ
  // only in case: the tree orders them by upcased name, equal ones in
  // stream order, however they came.
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < 60; ++i) entries.push_back({"z" + std::to_string(1000 - i)});
  for (int i = 0; i < 60; ++i) entries.push_back({"a" + std::to_string(1000 + i)});
  for (int i = 0; i < 60; ++i) entries.push_back({"m" + std::to_string((i * 37) % 61)});
  entries.insert(entries.begin() + 70, {{"Same"}, {"SAME"}});
  entries.push_back({"same"});
  ASSERT_NO_FATAL_FAILURE(MountWith(entries));
  ASSERT_EQ(STATUS_SUCCESS, Load());
  std::vector<LinkEntry*> queue = Queue(), ordered = InOrder();
  ASSERT_EQ(entries.size() + 1, queue.size());
  ASSERT_EQ(queue.size(), ordered.size());
  for (size_t i = 1; i < ordered.size(); ++i) {
    LONG order = UdfCompareNames(&ordered[i - 1]->Name, &ordered[i]->Name);
    EXPECT_TRUE(order < 0 || (order == 0 && ordered[i - 1]->DirectoryOffset < ordered[i]->DirectoryOffset))
        << i;
  }
  // Every name is found (the lookups splay the tree as they go), the
  // variants in case each by a case-sensitive lookup.
  for (size_t i = 0; i < entries.size(); ++i) {
    std::u16string name(entries[i].Name.begin(), entries[i].Name.end());
    LinkEntry* link = Lookup(name, FALSE);
    ASSERT_NE(nullptr, link) << entries[i].Name;
    EXPECT_EQ(offsets_[i + 1], link->DirectoryOffset) << entries[i].Name;
  }
  EXPECT_EQ(ordered, InOrder()) << "splaying keeps the order";
}

TEST_F(LoadedDirectory, ALoadThatRunsOutOfMemoryLeavesNothingHalfDone) {
  // Names too long for the lookaside list: every link comes from pool.
  std::vector<DirectoryEntry> entries;
  for (int i = 1; i <= 6; ++i) entries.push_back({"a name longer than sixteen characters " + std::to_string(i)});
  ASSERT_NO_FATAL_FAILURE(MountWith(entries));
  // (The links made before the failure are freed: the fixture finds no
  // pool left at unmount.)
  ExPoolFailNthAllocation(TAG("Udfp"), 4);
  NTSTATUS status = Load();
  ExPoolClearFailures();
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
  EXPECT_EQ(nullptr, UdfIndexFcb(root_)->IgnoreCaseNameRoot) << "not counted as loaded";
  EXPECT_TRUE(Queue().empty());
  // The next lookup loads the directory whole: an open finds the names.
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(STATUS_SUCCESS, Open(u"\\A NAME LONGER THAN SIXTEEN CHARACTERS " + std::u16string(1, u'0' + i)).Status) << i;
  EXPECT_EQ(7u, Queue().size());
}

}  // namespace
