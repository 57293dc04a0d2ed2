// The File Identifier Descriptor writers on mounted volumes: FIDs appended,
// changed, renamed, moved and deleted in a directory's cached stream, read
// back through the directory cursor and the open-name table, with the
// volume's file and directory counts following the tree on a space-bitmap
// and a virtual-partition volume.
#include <algorithm>
#include <cstddef>
#include <functional>

#include "counted_name.h"
#include "directory_writer.h"
#include "open_fixture.h"
#include "udf/record_readers.h"
#include "udf_writers.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

// The view size the boundary test works against: 0x40000 is 262144 bytes, 256 KB. A FID that
// starts below it and ends above it spans two views of the directory's stream.
constexpr ULONG kView = 0x40000;

// One FID as Scan reads it, keyed by its byte offset in the stream. NameLength counts the
// compression id byte, so "alias.txt" gives 10. CompressionId stays 0 when NameLength is 0. Name
// stays empty for deleted and parent FIDs, so Find never matches them.
struct Entry {
  ULONG Offset;
  UCHAR Characteristics;
  ULONG NameLength;      // L_FI
  UCHAR CompressionId;   // 0 for the parent entry
  std::u16string Name;   // live named entries only
  udf::LongAd Icb;
};

// Fixture holding one request context, the FCBs acquired through it and two cursors: fid_ for the
// writers' results and other_ for a move's source. Enter creates the context on its first call,
// and Leave gives everything back.
class FidWriter : public OpenTest {
 protected:
  // Leave runs before the base teardown, so a test that failed midway still releases its cursors
  // and resources.
  void TearDown() override {
    Leave();
    OpenTest::TearDown();
  }

  // The test's request context, with `dir` held exclusively as the writers'
  // callers hold it.
  void Enter(PFCB dir) {
    // The context is made only on the first Enter. Later calls reuse it and just acquire one more
    // directory. The critical region entered here is left in Leave.
    if (!c_) {
      c_ = Context(Vcb());
      KeEnterCriticalRegion();
    }
    ASSERT_TRUE(UdfAcquireFileExclusive(c_, dir, FALSE));
    // Each acquisition is recorded, so Leave releases exactly what was taken, in the order it was
    // taken.
    held_.push_back(dir);
  }
  // Returning when there is no context lets a test call Leave before opening names, and TearDown
  // call it again with no effect. The cursors are released before the resources of the directories
  // they point into.
  void Leave() {
    if (!c_) return;
    UdfReleaseFidContext(c_, &fid_);
    UdfReleaseFidContext(c_, &other_);
    for (PFCB f : held_) UdfReleaseFile(c_, f);
    held_.clear();
    KeLeaveCriticalRegion();
    FreeContext(c_);
    c_ = nullptr;
  }

  PFCB Root() { return Vcb()->RootIndexFcb; }

  // Builds a long_ad of length 2048 at the given block and partition, with the unique id in
  // implementation-use bytes 2 to 5 and bytes 0 and 1 left zero. For example, Icb(600, 0, 42) is
  // read back as unique id 42 by the rename test.
  static udf::LongAd Icb(ULONG block, USHORT partition = 0, ULONG uniqueId = 0) {
    udf::LongAd icb{};
    icb.ExtentLength = 2048;
    icb.ExtentLocation = {block, partition};
    std::memcpy(icb.ImplementationUse + 2, &uniqueId, 4);
    return icb;
  }

  // Appends through UdfInsertFid with tag location always 77, the value the tests check for.
  // Unless another cursor is given, the result lands in fid_, which is left on the new FID.
  NTSTATUS Insert(PFCB dir, const std::u16string& name, UCHAR characteristics = 0, udf::LongAd icb = Icb(900),
                  FidContext* fid = nullptr) {
    udfdrv::testing::Name n(name);
    return UdfInsertFid(c_, dir, fid ? fid : &fid_, &n.s, &icb, 77, characteristics);
  }

  // The cursor on the live entry named `name`.
  void Seek(PFCB dir, const std::u16string& name, FidContext* fid) {
    udfdrv::testing::Name n(name);
    ASSERT_TRUE(UdfFindFidByName(c_, dir, &n.s, FALSE, FALSE, fid)) << std::string(name.begin(), name.end());
  }

  // Every FID of the stream, through the directory cursor.
  std::vector<Entry> Scan(PFCB dir) {
    std::vector<Entry> out;
    FidContext f{};
    EXPECT_EQ(STATUS_SUCCESS, UdfStartFidScan(c_, dir, &f, 0));
    do {
      const UCHAR* d = f.Fid;
      // Field order: offset, characteristics, L_FI, compression id 0, empty name, ICB.
      Entry e{static_cast<ULONG>(UdfFidOffset(&f)), UDF_FIELD(d, FileIdentifierDescriptor, FileCharacteristics),
              UDF_FIELD(d, FileIdentifierDescriptor, LengthOfFileIdentifier), 0, {},
              UDF_FIELD(d, FileIdentifierDescriptor, Icb)};
      const ULONG iu = UDF_FIELD(d, FileIdentifierDescriptor, LengthOfImplementationUse);
      // The identifier follows the fixed part and the implementation use. With iu 0 the
      // compression id is byte 38, so the damage test's byte 39 is the first name byte.
      if (e.NameLength) e.CompressionId = d[sizeof(udf::FileIdentifierDescriptor) + iu];
      // Deleted FIDs are not decoded, since deletion rewrites their compression id (254 or 255,
      // per the delete test). Parent FIDs are decoded, but their empty name is not kept.
      if (!(e.Characteristics & udf::FID_DELETED)) {
        EXPECT_EQ(STATUS_SUCCESS, UdfDecodeFidName(c_, &f, FALSE)) << e.Offset;
        if (!(e.Characteristics & udf::FID_PARENT)) e.Name = Str(&f.ShownName);
      }
      out.push_back(e);
    } while (UdfNextFid(c_, dir, &f));
    UdfReleaseFidContext(c_, &f);
    return out;
  }
  // On a miss this records a non-fatal failure and returns a zeroed Entry, so the caller's field
  // checks fail rather than reading past the vector.
  static Entry At(const std::vector<Entry>& entries, ULONG offset) {
    for (const Entry& e : entries)
      if (e.Offset == offset) return e;
    ADD_FAILURE() << "no FID at " << offset;
    return Entry{};
  }
  // The returned pointer points into the vector. The delete test subtracts data() from it to find
  // the same position in a later scan.
  static const Entry* Find(const std::vector<Entry>& entries, const std::u16string& name) {
    for (const Entry& e : entries)
      if (e.Name == name) return &e;
    return nullptr;
  }

  PFCB FcbOf(PFILE_OBJECT file) {
    PFCB fcb = nullptr;
    UdfDecodeFcb(file, &fcb);
    return fcb;
  }

  PIRP_CONTEXT c_ = nullptr;
  std::vector<PFCB> held_;
  FidContext fid_{}, other_{};
};

// small.txt's FID is copied with one bit added to its extent length and inserted under a second
// name. The test then checks the new FID's bytes, its scan, and that both names open one FCB.
TEST_F(FidWriter, AnInsertedFidIsFoundByTheCursorAndThroughTheOpenNameTable) {
  MountForeign();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  Seek(Root(), u"small.txt", &other_);
  const udf::LongAd small = UDF_FIELD(other_.Fid, FileIdentifierDescriptor, Icb);
  // The old stream size, which is the offset the appended FID must land at.
  const ULONG end = static_cast<ULONG>(Root()->Header.FileSize.QuadPart);
  // A second name for small.txt's entry, with the entry's unique id.
  udf::LongAd icb = small;
  // Sets a bit in the top two bits of the extent length to show the writer copies the whole length
  // field.
  icb.ExtentLength |= 0x40000000;  // an extent type the FID keeps
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"alias.txt", 0, icb));
  EXPECT_EQ(end, UdfFidOffset(&fid_)) << "appended at the old end, the cursor on it";
  // The index FCB's scan offset follows the cursor to the new FID.
  EXPECT_EQ(end, UdfIndexFcb(Root())->ScanOffset);
  const UCHAR* d = fid_.Fid;
  EXPECT_EQ(udf::TAG_FID, udf::TagIdentifierOf(d));
  EXPECT_EQ(3, UDF_FIELD(d, DescriptorTag, DescriptorVersion)) << "the foreign volume is UDF 2.01";
  EXPECT_EQ(77u, udf::TagLocationOf(d));
  EXPECT_EQ(1, UDF_FIELD(d, FileIdentifierDescriptor, FileVersionNumber));
  const udf::LongAd written = UDF_FIELD(d, FileIdentifierDescriptor, Icb);
  // 0x40000800 is small.txt's length 0x800 (2048) with the added bit kept.
  EXPECT_EQ(0x40000800u, written.ExtentLength);
  EXPECT_EQ(small.ExtentLocation.LogicalBlockNumber, written.ExtentLocation.LogicalBlockNumber);
  EXPECT_EQ(0, std::memcmp(small.ImplementationUse + 2, written.ImplementationUse + 2, 4));
  // The first two implementation-use bytes come out zero even though the ICB came from an existing
  // FID.
  EXPECT_EQ(0, written.ImplementationUse[0] | written.ImplementationUse[1]);
  // 38 fixed bytes plus 10 identifier bytes is 48, already a multiple of 4, so the stream grows by
  // 48.
  EXPECT_EQ(end + ((38 + 10 + 3) & ~3u), Root()->Header.FileSize.QuadPart);

  std::vector<Entry> entries = Scan(Root());
  ASSERT_NE(nullptr, Find(entries, u"alias.txt"));
  EXPECT_EQ(end, Find(entries, u"alias.txt")->Offset);
  EXPECT_EQ(10u, Find(entries, u"alias.txt")->NameLength);
  EXPECT_EQ(8, Find(entries, u"alias.txt")->CompressionId);
  // The root's resource and cursors are released before the open path reads the directory.
  Leave();

  // The name table is loaded from the changed stream: the new name opens
  // small.txt's entry.
  OpenResult alias = Open(u"\\alias.txt");
  ASSERT_EQ(STATUS_SUCCESS, alias.Status);
  OpenResult original = Open(u"\\small.txt");
  ASSERT_EQ(STATUS_SUCCESS, original.Status);
  EXPECT_EQ(FcbOf(original.File), FcbOf(alias.File));
  // 40 is small.txt's size on the foreign volume, reached through the alias.
  EXPECT_EQ(40, FcbOf(alias.File)->Header.FileSize.QuadPart);
}

TEST_F(FidWriter, NameLengthsUpTo255BytesAreWrittenLongerOnesRefused) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // The identifier limit is 255 bytes including the compression id. 127 wide characters give 1 +
  // 254 = 255 and are accepted, while 128 give 257. 254 narrow characters give 255, while 255 give
  // 256. One character above U+00FF forces 16-bit for all: 1 + 127 × 2 = 255.
  struct Case {
    const char* What;
    std::u16string Name;
    NTSTATUS Status;
    UCHAR CompressionId;
  } cases[] = {
      {"127 16-bit characters", std::u16string(127, u'\u0100'), STATUS_SUCCESS, 16},
      {"128 16-bit characters", std::u16string(128, u'\u0100'), STATUS_NAME_TOO_LONG, 0},
      {"254 8-bit characters", std::u16string(254, u'a'), STATUS_SUCCESS, 8},
      {"255 8-bit characters", std::u16string(255, u'b'), STATUS_NAME_TOO_LONG, 0},
      {"one character above 255 among 8-bit ones", std::u16string(126, u'c') + u'\u20AC', STATUS_SUCCESS, 16},
  };
  const ULONGLONG before = Root()->Header.FileSize.QuadPart;
  ULONGLONG grown = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.Status, Insert(Root(), c.Name)) << c.What;
    // Every accepted case has 255 identifier bytes: 38 + 255 = 293, padded to 296.
    if (c.Status == STATUS_SUCCESS) grown += (38 + 255 + 3) & ~3u;
  }
  EXPECT_EQ(before + grown, ULONGLONG(Root()->Header.FileSize.QuadPart)) << "a refused name adds nothing";
  std::vector<Entry> entries = Scan(Root());
  for (const Case& c : cases) {
    const Entry* e = Find(entries, c.Name);
    if (c.Status != STATUS_SUCCESS) {
      EXPECT_EQ(nullptr, e) << c.What;
      continue;
    }
    ASSERT_NE(nullptr, e) << c.What;
    // Both encodings reach exactly 255 bytes, so only the compression id tells them apart.
    EXPECT_EQ(255u, e->NameLength) << c.What;
    EXPECT_EQ(c.CompressionId, e->CompressionId) << c.What;
  }
  // A rename is held to the same bound.
  Seek(Root(), cases[0].Name, &fid_);
  // 255 narrow characters need 256 bytes. UdfUpdateFid refuses this before pinning or marking the
  // old FID deleted.
  udfdrv::testing::Name tooLong(std::u16string(255, u'd'));
  EXPECT_EQ(STATUS_NAME_TOO_LONG, UdfUpdateFid(c_, Root(), &fid_, 0, 0, &tooLong.s, nullptr, nullptr));
}

TEST_F(FidWriter, AFidAppendedAcrossA256KbBoundaryReadsBackWhole) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // Long names until the next one of 292 bytes crosses the first view's end.
  const ULONG big = (38 + 255 + 3) & ~3u;
  std::vector<std::u16string> names;
  // Fills with 296-byte FIDs while one more still ends at least 40 bytes before the view's end.
  for (ULONG n = 0; Root()->Header.FileSize.QuadPart + big <= kView - 40; ++n) {
    // Each name has 254 characters. Positions 3, 4 and 5 take the hundreds, tens and thousands
    // digits, and positions 6 and 7 keep the ones digit. For example, n = 12 gives "pad01022"
    // followed by x's, so names are unique below 10000.
    std::u16string name = std::u16string(u"pad") + std::u16string(5, u'0' + n % 10) + std::u16string(246, u'x');
    name[3] = u'0' + n / 100 % 10, name[4] = u'0' + n / 10 % 10;
    name[5] = u'0' + n / 1000 % 10;
    names.push_back(name);
    ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), name)) << n;
  }
  // Smaller ones to come close to the boundary.
  for (ULONG n = 0; Root()->Header.FileSize.QuadPart + 40 + 40 < kView; ++n) {
    names.push_back(u"s" + std::u16string(1, u'a' + n));
    ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), names.back()));
  }
  const ULONG at = static_cast<ULONG>(Root()->Header.FileSize.QuadPart);
  ASSERT_LT(at, kView);
  ASSERT_GT(at + big, kView);
  const std::u16string crossing(254, u'z');
  // Block 1234 and unique id 99 make the crossing FID recognisable in the scan.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), crossing, 0, Icb(1234, 0, 99)));
  EXPECT_TRUE(fid_.Flags & FID_CONTEXT_JOINED) << "the cursor holds the FID joined from both views";
  EXPECT_EQ(at, UdfFidOffset(&fid_));

  // One after it, in the second view; then every FID reads back in order.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"after"));
  // The next FID starts 296 bytes after the crossing one, inside the second view.
  EXPECT_EQ(at + big, UdfFidOffset(&fid_));
  std::vector<Entry> entries = Scan(Root());
  const Entry* e = Find(entries, crossing);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(at, e->Offset);
  EXPECT_EQ(1234u, e->Icb.ExtentLocation.LogicalBlockNumber);
  ASSERT_NE(nullptr, Find(entries, u"after"));
  for (const std::u16string& name : names) EXPECT_NE(nullptr, Find(entries, name));
  // Two pinned views: the one before the boundary and the one after it.
  EXPECT_EQ(2u, UdfIndexFcb(Root())->PinnedCount) << "the grown directory is pinned whole";
}

TEST_F(FidWriter, ADeletedFidKeepsItsPlaceWithADeletedNameAndNoIcb) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  struct Case {
    std::u16string Name;
    UCHAR Before, After;
  } cases[] = {{u"plain.txt", 8, 254}, {u"\u0100wide.txt", 16, 255}};
  for (const Case& c : cases) ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), c.Name, 0, Icb(500, 0, 7)));
  const std::vector<Entry> before = Scan(Root());
  for (const Case& c : cases) {
    Seek(Root(), c.Name, &fid_);
    ASSERT_EQ(STATUS_SUCCESS, UdfDeleteFid(c_, Root(), &fid_));
  }
  const std::vector<Entry> after = Scan(Root());
  // Equal counts let positions in the two scans be compared one for one.
  ASSERT_EQ(before.size(), after.size()) << "deleted where they lie";
  for (const Case& c : cases) {
    const Entry* was = Find(before, c.Name);
    ASSERT_NE(nullptr, was);
    EXPECT_EQ(c.Before, was->CompressionId);
    const Entry& now = after[was - before.data()];
    EXPECT_EQ(was->Offset, now.Offset);
    // Inserted with characteristics 0, so only the deleted bit is set afterwards.
    EXPECT_EQ(udf::FID_DELETED, now.Characteristics);
    EXPECT_EQ(c.After, now.CompressionId);
    EXPECT_EQ(was->NameLength, now.NameLength);
    const udf::LongAd zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &now.Icb, sizeof zero));
  }
}

TEST_F(FidWriter, ACursorWithoutAFidOrWithADamagedOneIsRefused) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // A zeroed cursor holds no FID, and all three writers refuse it as corrupt.
  FidContext empty{};
  udfdrv::testing::Name name(u"new");
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfDeleteFid(c_, Root(), &empty));
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfUpdateFid(c_, Root(), &empty, udf::FID_HIDDEN, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfRemoveFid(c_, Root(), &empty));
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"victim"));
  const ULONG files = Vcb()->FileCount;
  // A FID whose tag or contents changed since the cursor loaded it.
  struct Damage {
    const char* What;
    size_t Offset;
    UCHAR Value;
  } damages[] = {{"tag identifier", 0, 0x02}, {"name byte (CRC)", 39, 'V'}, {"name length", 19, 40}};
  for (const Damage& damage : damages) {
    Seek(Root(), u"victim", &fid_);
    const std::vector<Entry> before = Scan(Root());
    const UCHAR kept = fid_.Fid[damage.Offset];
    fid_.Fid[damage.Offset] = damage.Value;
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfDeleteFid(c_, Root(), &fid_)) << damage.What;
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfUpdateFid(c_, Root(), &fid_, 0, 0, &name.s, nullptr, nullptr))
        << damage.What;
    // Target and source are different cursors, so UdfMoveFid does not return early and reaches its
    // own cursor check.
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfMoveFid(c_, Root(), &other_, nullptr, &name.s, Root(), &fid_))
        << damage.What;
    // The byte is put back before the scan and before the next round's seek, which must find
    // "victim" again.
    fid_.Fid[damage.Offset] = kept;
    EXPECT_EQ(before.size(), Scan(Root()).size()) << damage.What << ": nothing appended";
    EXPECT_EQ(files, Vcb()->FileCount) << damage.What;
  }
}

TEST_F(FidWriter, ARenameLeavesADeletedFidAndAppendsTheNameWithTheSameIcb) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"old.txt", udf::FID_HIDDEN, Icb(600, 0, 42)));
  // A later FID means the renamed FID cannot be appended where the old one lay.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"last.txt"));
  Seek(Root(), u"old.txt", &fid_);
  const ULONG oldAt = static_cast<ULONG>(UdfFidOffset(&fid_));
  const ULONG end = static_cast<ULONG>(Root()->Header.FileSize.QuadPart);
  // U+0100 forces 16-bit encoding, so the new FID is visibly written afresh.
  udfdrv::testing::Name name(u"\u0100new.txt");
  UCHAR previous = 0;
  // previous receives the characteristics as they were before any change.
  ASSERT_EQ(STATUS_SUCCESS, UdfUpdateFid(c_, Root(), &fid_, 0, 0, &name.s, nullptr, nullptr, &previous));
  EXPECT_EQ(udf::FID_HIDDEN, previous);
  EXPECT_EQ(end, UdfFidOffset(&fid_)) << "the cursor on the new FID";
  std::vector<Entry> entries = Scan(Root());
  const Entry old = At(entries, oldAt);
  // The old FID keeps its other bits and only gains the deleted bit.
  EXPECT_EQ(udf::FID_HIDDEN | udf::FID_DELETED, old.Characteristics);
  EXPECT_EQ(0u, old.Icb.ExtentLength);
  EXPECT_EQ(0u, old.Icb.ExtentLocation.LogicalBlockNumber);
  // Unlike UdfDeleteFid, which rewrites the compression id to 254 or 255, the rename leaves the
  // old identifier bytes alone.
  EXPECT_EQ(8, old.CompressionId) << "the old name stays as it was";
  const Entry& renamed = entries.back();
  EXPECT_EQ(end, renamed.Offset);
  EXPECT_EQ(u"\u0100new.txt", renamed.Name);
  EXPECT_EQ(udf::FID_HIDDEN, renamed.Characteristics);
  EXPECT_EQ(600u, renamed.Icb.ExtentLocation.LogicalBlockNumber);
  ULONG uniqueId = 0;
  std::memcpy(&uniqueId, renamed.Icb.ImplementationUse + 2, 4);
  EXPECT_EQ(42u, uniqueId) << "the entry's unique id goes with its name";
  EXPECT_EQ(nullptr, Find(entries, u"old.txt"));
}

TEST_F(FidWriter, AnUpdateChangesCharacteristicsTagLocationAndIcb) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // fid_ stays on "new" after the insert, so the first step updates it without a seek.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"new", 0, Icb(0x80000005)));
  struct Step {
    const char* What;
    UCHAR Set, Clear;
    // A zero in either field means the step passes nullptr for it.
    ULONG TagLocation;  // 0: none
    ULONG Block;        // 0: none
    UCHAR Characteristics;
    ULONG IcbBlock, Location;
  } steps[] = {
      {"hidden", udf::FID_HIDDEN, 0, 0, 0, udf::FID_HIDDEN, 0x80000005, 77},
      {"a bit both set and cleared is dropped", udf::FID_DIRECTORY, udf::FID_DIRECTORY, 0, 0, udf::FID_HIDDEN,
       0x80000005, 77},
      {"the entry's block", 0, 0, 0, 3000, udf::FID_HIDDEN, 3000, 77},
      {"tag location", 0, udf::FID_HIDDEN, 4000, 0, 0, 3000, 4000},
  };
  for (const Step& step : steps) {
    // Copied to a local so that its address can be passed.
    const ULONG location = step.TagLocation;
    const udf::LbAddr block{step.Block, 0};
    ASSERT_EQ(STATUS_SUCCESS, UdfUpdateFid(c_, Root(), &fid_, step.Set, step.Clear, nullptr,
                                           step.TagLocation ? &location : nullptr, step.Block ? &block : nullptr))
        << step.What;
    const Entry e = Scan(Root()).back();
    EXPECT_EQ(step.Characteristics, e.Characteristics) << step.What;
    EXPECT_EQ(step.IcbBlock, e.Icb.ExtentLocation.LogicalBlockNumber) << step.What;
    // Re-seeks, so each following step starts from a freshly loaded cursor on "new".
    Seek(Root(), u"new", &fid_);
    EXPECT_EQ(step.Location, udf::TagLocationOf(fid_.Fid)) << step.What;
  }
  // An entry deleted before it got its block names none.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"never", 0, Icb(0x80000009)));
  // fid_ is on "never" from the insert. Its block number 0x80000009 is zeroed, as UdfUpdateFid
  // does when a live FID turns deleted with kProvisionalBlock set in its block.
  ASSERT_EQ(STATUS_SUCCESS, UdfUpdateFid(c_, Root(), &fid_, udf::FID_DELETED, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, Scan(Root()).back().Icb.ExtentLocation.LogicalBlockNumber);
}

TEST_F(FidWriter, AFidMovesToAnotherDirectoryWithItsEntry) {
  MountForeign();
  if (IsSkipped()) return;
  OpenResult dir1 = Open(u"\\dir1");
  ASSERT_EQ(STATUS_SUCCESS, dir1.Status);
  PFCB target = FcbOf(dir1.File);
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // The root is acquired before dir1, and both stay held through the move.
  ASSERT_NO_FATAL_FAILURE(Enter(target));
  Seek(Root(), u"small.txt", &other_);
  const ULONG at = static_cast<ULONG>(UdfFidOffset(&other_));
  const udf::LongAd icb = UDF_FIELD(other_.Fid, FileIdentifierDescriptor, Icb);
  // Passing one cursor as both target and source returns success before any check and changes
  // nothing.
  EXPECT_EQ(STATUS_SUCCESS, UdfMoveFid(c_, Root(), &other_, nullptr, nullptr, Root(), &other_)) << "the same cursor";
  const ULONG files = Vcb()->FileCount, directories = Vcb()->DirectoryCount;
  // With no new name, UdfMoveFid reads the source FID's name. With no tag location, it keeps the
  // source's.
  ASSERT_EQ(STATUS_SUCCESS, UdfMoveFid(c_, target, &fid_, nullptr, nullptr, Root(), &other_));
  // One FID turns deleted and one is appended, so the counts end where they began.
  EXPECT_EQ(files, Vcb()->FileCount);
  EXPECT_EQ(directories, Vcb()->DirectoryCount);
  std::vector<Entry> moved = Scan(target);
  const Entry* e = Find(moved, u"small.txt");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, std::memcmp(&icb.ExtentLocation, &e->Icb.ExtentLocation, sizeof icb.ExtentLocation));
  EXPECT_EQ(0, std::memcmp(icb.ImplementationUse + 2, e->Icb.ImplementationUse + 2, 4));
  std::vector<Entry> left = Scan(Root());
  EXPECT_EQ(nullptr, Find(left, u"small.txt"));
  const Entry gone = At(left, at);
  EXPECT_TRUE(gone.Characteristics & udf::FID_DELETED);
  EXPECT_EQ(0u, gone.Icb.ExtentLength);
  // Releases dir1's and the root's resources and both cursors before the open reads dir1's stream.
  Leave();
  // dir1's names load from its changed stream: the file opens there.
  OpenResult opened = Open(u"\\dir1\\small.txt");
  ASSERT_EQ(STATUS_SUCCESS, opened.Status);
  EXPECT_EQ(40, FcbOf(opened.File)->Header.FileSize.QuadPart);
}

TEST_F(FidWriter, ARemovedFidTakesItsOpenRecordWithIt) {
  MountForeign();
  if (IsSkipped()) return;
  OpenResult small = Open(u"\\small.txt");
  ASSERT_EQ(STATUS_SUCCESS, small.Status);
  PFCB fcb = FcbOf(small.File);
  // Opening small.txt gives its FCB a parent link, which the removal must take away.
  ASSERT_FALSE(IsListEmpty(&fcb->ParentLinkQueue));
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  Seek(Root(), u"small.txt", &fid_);
  const ULONG at = static_cast<ULONG>(UdfFidOffset(&fid_));
  const ULONG files = Vcb()->FileCount;
  ASSERT_EQ(STATUS_SUCCESS, UdfRemoveFid(c_, Root(), &fid_));
  EXPECT_TRUE(IsListEmpty(&fcb->ParentLinkQueue)) << "its names left the table";
  // Removing the FID also empties and marks the open FCB deleted.
  EXPECT_EQ(0, fcb->Header.FileSize.QuadPart);
  EXPECT_TRUE(fcb->FcbState & FCB_STATE_DELETED);
  EXPECT_EQ(files - 1, Vcb()->FileCount);
  std::vector<Entry> entries = Scan(Root());
  const Entry gone = At(entries, at);
  EXPECT_TRUE(gone.Characteristics & udf::FID_DELETED);
  Leave();
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(u"\\small.txt").Status);
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\page.bin").Status) << "the rest of the directory stays";
}

// The counts the integrity descriptor (and the virtual allocation table)
// carry follow the tree through every change, on each kind of volume.
class FidCounts : public FidWriter, public ::testing::WithParamInterface<const char*> {};

TEST_P(FidCounts, FileAndDirectoryCountsFollowTheTree) {
  // Builds and inserts the image whose case name matches the parameter.
  for (const MountCase& c : MountCases())
    if (std::string(c.Name) == GetParam()) BuildAndInsert(*this, c);
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // Baselines. Each step states its expected totals relative to these, not relative to the step
  // before.
  const LONG files = Vcb()->FileCount, directories = Vcb()->DirectoryCount;
  EXPECT_EQ(1, directories) << "the root";
  auto rename = [&](const char16_t* from, const char16_t* to) {
    Seek(Root(), from, &fid_);
    udfdrv::testing::Name n(to);
    return UdfUpdateFid(c_, Root(), &fid_, 0, 0, &n.s, nullptr, nullptr);
  };
  // fid_ is released first. The update then goes through a fresh cursor that is released before
  // returning.
  auto flags = [&](const char16_t* name, UCHAR set, UCHAR clear) {
    FidContext f{};
    UdfReleaseFidContext(c_, &fid_);
    Seek(Root(), name, &f);
    NTSTATUS s = UdfUpdateFid(c_, Root(), &f, set, clear, nullptr, nullptr, nullptr);
    UdfReleaseFidContext(c_, &f);
    return s;
  };
  auto remove = [&](const char16_t* name) {
    Seek(Root(), name, &fid_);
    return UdfDeleteFid(c_, Root(), &fid_);
  };
  // Moves within the root under a new name: "c" turns deleted and "f" is appended.
  auto move = [&](const char16_t* from, const char16_t* to) {
    Seek(Root(), from, &other_);
    udfdrv::testing::Name n(to);
    return UdfMoveFid(c_, Root(), &fid_, nullptr, &n.s, Root(), &other_);
  };
  struct Step {
    const char* What;
    std::function<NTSTATUS()> Run;
    LONG Files, Directories;
  } steps[] = {
      {"insert a file", [&] { return Insert(Root(), u"a"); }, 1, 0},
      {"insert a directory", [&] { return Insert(Root(), u"d", udf::FID_DIRECTORY); }, 1, 1},
      {"rename the file", [&] { return rename(u"a", u"b"); }, 1, 1},
      {"rename the directory", [&] { return rename(u"d", u"e"); }, 1, 1},
      {"rename again", [&] { return rename(u"b", u"c"); }, 1, 1},
      {"move within the directory", [&] { return move(u"c", u"f"); }, 1, 1},
      {"mark the file deleted", [&] { return flags(u"f", udf::FID_DELETED, 0); }, 0, 1},
      {"insert a deleted FID", [&] { return Insert(Root(), u"x", udf::FID_DELETED); }, 0, 1},
      {"insert another file", [&] { return Insert(Root(), u"g"); }, 1, 1},
      {"delete it", [&] { return remove(u"g"); }, 0, 1},
      {"delete the directory", [&] { return remove(u"e"); }, 0, 0},
  };
  // On a virtual partition the table maps the root's entry on the disc: the
  // changes wait on the root until its entry is placed again.
  const bool waits = Vcb()->SpaceManager->Type == UdfSpaceVirtual;
  // The volume's counts plus the changes still held on the root.
  auto counted = [&] {
    return std::make_pair(LONG(Vcb()->FileCount) + Root()->UnwrittenFiles,
                          LONG(Vcb()->DirectoryCount) + Root()->UnwrittenDirectories);
  };
  for (const Step& step : steps) {
    ASSERT_EQ(STATUS_SUCCESS, step.Run()) << step.What;
    EXPECT_EQ(std::make_pair(files + step.Files, directories + step.Directories), counted()) << step.What;
    // On a virtual partition the volume's own counts stay at the baseline through every step.
    if (waits) {
      EXPECT_EQ(std::make_pair(files, directories), std::make_pair(LONG(Vcb()->FileCount), LONG(Vcb()->DirectoryCount)))
          << step.What;
    }
  }
  // Deleting a FID deleted before changes nothing.
  UdfReleaseFidContext(c_, &fid_);
  // The last FID is "g", appended by the ninth step and already deleted by the tenth.
  ASSERT_EQ(STATUS_SUCCESS, UdfStartFidScan(c_, Root(), &fid_, Scan(Root()).back().Offset));
  ASSERT_EQ(STATUS_SUCCESS, UdfDeleteFid(c_, Root(), &fid_));
  EXPECT_EQ(files, counted().first);
  // Tags as the revision wants them.
  EXPECT_EQ(Vcb()->UdfRevision < 0x200 ? 2 : 3, UDF_FIELD(fid_.Fid, DescriptorTag, DescriptorVersion));
  // A parent entry (a new directory's first FID) is not counted.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"", udf::FID_PARENT | udf::FID_DIRECTORY));
  EXPECT_EQ(std::make_pair(files, directories), counted());
}

// One instance per named volume image, named after it.
INSTANTIATE_TEST_SUITE_P(Volumes, FidCounts, ::testing::Values("plain150", "plain200", "vat200", "metadata250"),
                         [](const auto& info) { return std::string(info.param); });

// A directory's entry that got a new block: its FID in the parent and the
// parent entry of its open child directory name the block.
TEST_F(FidWriter, ARelinkedDirectoryIsNamedByItsFidAndByItsChildrensParentEntries) {
  // The root, sub and sub/inner are rewritten at blocks 12000, 13000 and 14000.
  Build(udf::test::RewritableRequest(1, 20000, false));
  ASSERT_FALSE(RewriteDirectory(image_, "", {{"sub", udf::FID_DIRECTORY}}, 12000).empty());
  ASSERT_FALSE(RewriteDirectory(image_, "sub", {{"inner", udf::FID_DIRECTORY}, {"file"}}, 13000).empty());
  ASSERT_FALSE(RewriteDirectory(image_, "sub/inner", {{"leaf"}}, 14000).empty());
  VolumeTest::Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  // inner's stream is read by the open of leaf.
  OpenResult leaf = Open(u"\\sub\\inner\\leaf");
  ASSERT_EQ(STATUS_SUCCESS, leaf.Status);
  OpenResult sub = Open(u"\\sub");
  ASSERT_EQ(STATUS_SUCCESS, sub.Status);
  OpenResult inner = Open(u"\\sub\\inner");
  ASSERT_EQ(STATUS_SUCCESS, inner.Status);
  const udf::LbAddr moved{4321, 0};
  // The context is made directly because UdfRelinkFe runs before any Enter. The later Enter calls
  // reuse it.
  c_ = Context(Vcb());
  KeEnterCriticalRegion();
  // sub's entry moves to block 4321 before any directory is held by this test.
  ASSERT_EQ(STATUS_SUCCESS, UdfRelinkFe(c_, FcbOf(sub.File), &moved));
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  ASSERT_NO_FATAL_FAILURE(Enter(FcbOf(sub.File)));
  ASSERT_NO_FATAL_FAILURE(Enter(FcbOf(inner.File)));
  EXPECT_EQ(4321u, Find(Scan(Root()), u"sub")->Icb.ExtentLocation.LogicalBlockNumber);
  const std::vector<Entry> children = Scan(FcbOf(inner.File));
  // The first FID of inner's stream is its parent entry, which names sub.
  EXPECT_TRUE(children.front().Characteristics & udf::FID_PARENT);
  EXPECT_EQ(4321u, children.front().Icb.ExtentLocation.LogicalBlockNumber);
  // The relinked directory's own parent entry and its other names are not touched.
  const std::vector<Entry> own = Scan(FcbOf(sub.File));
  // sub's own parent entry names the root, so it must not change.
  EXPECT_NE(4321u, own.front().Icb.ExtentLocation.LogicalBlockNumber);
  EXPECT_NE(4321u, Find(own, u"inner")->Icb.ExtentLocation.LogicalBlockNumber);
}

// A new directory has no stream on the disc yet: its first FIDs (the parent
// entry, then a name) are appended to an empty stream.
TEST_F(FidWriter, AnEmptyNewDirectoryTakesItsParentEntryAndNames) {
  MountPlain();
  c_ = Context(Vcb());
  KeEnterCriticalRegion();
  LARGE_INTEGER id;
  // An id for an FCB that the volume does not yet hold, so lookup must create it.
  id.QuadPart = 0x7000000000000001ll;
  BOOLEAN existed = TRUE;
  UdfAcquireVcbMutex(c_, Vcb());
  PFCB dir = UdfLookupOrCreateFcb(c_, id, UDF_NTC_FCB_INDEX, &existed);
  UdfReleaseVcbMutex(c_, Vcb());
  ASSERT_FALSE(existed);
  // Marked new and good by hand, as the writers expect of a directory with no stream on the disc.
  dir->FcbState |= FCB_STATE_INITIALIZED | FCB_STATE_NEW;
  dir->FcbCondition = FcbGood;
  ASSERT_NO_FATAL_FAILURE(Enter(dir));
  const LONG files = Vcb()->FileCount, directories = Vcb()->DirectoryCount;
  ASSERT_EQ(STATUS_SUCCESS, Insert(dir, u"", udf::FID_PARENT | udf::FID_DIRECTORY, Icb(Root()->FileId.LowPart)));
  EXPECT_EQ(0u, UdfFidOffset(&fid_));
  // 38 fixed bytes with no identifier, padded to 40.
  EXPECT_EQ(40, dir->Header.FileSize.QuadPart) << "38 bytes and padding";
  ASSERT_EQ(STATUS_SUCCESS, Insert(dir, u"first.txt"));
  EXPECT_EQ(files + 1, LONG(Vcb()->FileCount));
  EXPECT_EQ(directories, LONG(Vcb()->DirectoryCount)) << "the parent entry is not counted";
  const std::vector<Entry> entries = Scan(dir);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(0u, entries[0].NameLength);
  EXPECT_EQ(udf::FID_PARENT | udf::FID_DIRECTORY, entries[0].Characteristics);
  EXPECT_EQ(Root()->FileId.LowPart, entries[0].Icb.ExtentLocation.LogicalBlockNumber);
  EXPECT_EQ(u"first.txt", entries[1].Name);
  // The second FID starts right after the padded parent entry.
  EXPECT_EQ(40u, entries[1].Offset);
  UdfReleaseFidContext(c_, &fid_);
  // Closes the stream the inserts created for the new directory.
  UdfCloseStreamFile(c_, dir);
}

}  // namespace
