// The File Identifier Descriptor writers on mounted volumes: FIDs appended,
// changed, renamed, moved and deleted in a directory's cached stream, read
// back through the directory cursor and the open-name table, with the
// volume's file and directory counts following the tree on a space-bitmap
// and a virtual-partition volume.
#include <cstddef>

#include "counted_name.h"
#include "open_fixture.h"
#include "udf/record_readers.h"
#include "udf_writers.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

constexpr ULONG kView = 0x40000;

struct Entry {
  ULONG Offset;
  UCHAR Characteristics;
  ULONG NameLength;      // L_FI
  UCHAR CompressionId;   // 0 for the parent entry
  std::u16string Name;   // live named entries only
  udf::LongAd Icb;
};

class FidWriter : public OpenTest {
 protected:
  void TearDown() override {
    Leave();
    OpenTest::TearDown();
  }

  // The test's request context, with `dir` held exclusively as the writers'
  // callers hold it.
  void Enter(PFCB dir) {
    if (!c_) {
      c_ = Context(Vcb());
      KeEnterCriticalRegion();
    }
    ASSERT_TRUE(UdfAcquireFileExclusive(c_, dir, FALSE));
    held_.push_back(dir);
  }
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

  static udf::LongAd Icb(ULONG block, USHORT partition = 0, ULONG uniqueId = 0) {
    udf::LongAd icb{};
    icb.ExtentLength = 2048;
    icb.ExtentLocation = {block, partition};
    std::memcpy(icb.ImplementationUse + 2, &uniqueId, 4);
    return icb;
  }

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
      Entry e{static_cast<ULONG>(UdfFidOffset(&f)), UDF_FIELD(d, FileIdentifierDescriptor, FileCharacteristics),
              UDF_FIELD(d, FileIdentifierDescriptor, LengthOfFileIdentifier), 0, {},
              UDF_FIELD(d, FileIdentifierDescriptor, Icb)};
      const ULONG iu = UDF_FIELD(d, FileIdentifierDescriptor, LengthOfImplementationUse);
      if (e.NameLength) e.CompressionId = d[sizeof(udf::FileIdentifierDescriptor) + iu];
      if (!(e.Characteristics & udf::FID_DELETED)) {
        EXPECT_EQ(STATUS_SUCCESS, UdfDecodeFidName(c_, &f, FALSE)) << e.Offset;
        if (!(e.Characteristics & udf::FID_PARENT)) e.Name = Str(&f.ShownName);
      }
      out.push_back(e);
    } while (UdfNextFid(c_, dir, &f));
    UdfReleaseFidContext(c_, &f);
    return out;
  }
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

TEST_F(FidWriter, AnInsertedFidIsFoundByTheCursorAndThroughTheOpenNameTable) {
  MountForeign();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  Seek(Root(), u"small.txt", &other_);
  const udf::LongAd small = UDF_FIELD(other_.Fid, FileIdentifierDescriptor, Icb);
  const ULONG end = static_cast<ULONG>(Root()->Header.FileSize.QuadPart);
  // A second name for small.txt's entry, with the entry's unique id.
  udf::LongAd icb = small;
  icb.ExtentLength |= 0x40000000;  // an extent type the FID keeps
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"alias.txt", 0, icb));
  EXPECT_EQ(end, UdfFidOffset(&fid_)) << "appended at the old end, the cursor on it";
  EXPECT_EQ(end, UdfIndexFcb(Root())->ScanOffset);
  const UCHAR* d = fid_.Fid;
  EXPECT_EQ(udf::TAG_FID, udf::TagIdentifierOf(d));
  EXPECT_EQ(3, UDF_FIELD(d, DescriptorTag, DescriptorVersion)) << "the foreign volume is UDF 2.01";
  EXPECT_EQ(77u, udf::TagLocationOf(d));
  EXPECT_EQ(1, UDF_FIELD(d, FileIdentifierDescriptor, FileVersionNumber));
  const udf::LongAd written = UDF_FIELD(d, FileIdentifierDescriptor, Icb);
  EXPECT_EQ(0x40000800u, written.ExtentLength);
  EXPECT_EQ(small.ExtentLocation.LogicalBlockNumber, written.ExtentLocation.LogicalBlockNumber);
  EXPECT_EQ(0, std::memcmp(small.ImplementationUse + 2, written.ImplementationUse + 2, 4));
  EXPECT_EQ(0, written.ImplementationUse[0] | written.ImplementationUse[1]);
  EXPECT_EQ(end + ((38 + 10 + 3) & ~3u), Root()->Header.FileSize.QuadPart);

  std::vector<Entry> entries = Scan(Root());
  ASSERT_NE(nullptr, Find(entries, u"alias.txt"));
  EXPECT_EQ(end, Find(entries, u"alias.txt")->Offset);
  EXPECT_EQ(10u, Find(entries, u"alias.txt")->NameLength);
  EXPECT_EQ(8, Find(entries, u"alias.txt")->CompressionId);
  Leave();

  // The name table is loaded from the changed stream: the new name opens
  // small.txt's entry.
  OpenResult alias = Open(u"\\alias.txt");
  ASSERT_EQ(STATUS_SUCCESS, alias.Status);
  OpenResult original = Open(u"\\small.txt");
  ASSERT_EQ(STATUS_SUCCESS, original.Status);
  EXPECT_EQ(FcbOf(original.File), FcbOf(alias.File));
  EXPECT_EQ(40, FcbOf(alias.File)->Header.FileSize.QuadPart);
}

TEST_F(FidWriter, NameLengthsUpTo255BytesAreWrittenLongerOnesRefused) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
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
    EXPECT_EQ(255u, e->NameLength) << c.What;
    EXPECT_EQ(c.CompressionId, e->CompressionId) << c.What;
  }
  // A rename is held to the same bound.
  Seek(Root(), cases[0].Name, &fid_);
  udfdrv::testing::Name tooLong(std::u16string(255, u'd'));
  EXPECT_EQ(STATUS_NAME_TOO_LONG, UdfUpdateFid(c_, Root(), &fid_, 0, 0, &tooLong.s, nullptr, nullptr));
}

TEST_F(FidWriter, AFidAppendedAcrossA256KbBoundaryReadsBackWhole) {
  MountPlain();
  ASSERT_NO_FATAL_FAILURE(Enter(Root()));
  // Long names until the next one of 292 bytes crosses the first view's end.
  const ULONG big = (38 + 255 + 3) & ~3u;
  std::vector<std::u16string> names;
  for (ULONG n = 0; Root()->Header.FileSize.QuadPart + big <= kView - 40; ++n) {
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
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), crossing, 0, Icb(1234, 0, 99)));
  EXPECT_TRUE(fid_.Flags & FID_CONTEXT_JOINED) << "the cursor holds the FID joined from both views";
  EXPECT_EQ(at, UdfFidOffset(&fid_));

  // One after it, in the second view; then every FID reads back in order.
  ASSERT_EQ(STATUS_SUCCESS, Insert(Root(), u"after"));
  EXPECT_EQ(at + big, UdfFidOffset(&fid_));
  std::vector<Entry> entries = Scan(Root());
  const Entry* e = Find(entries, crossing);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(at, e->Offset);
  EXPECT_EQ(1234u, e->Icb.ExtentLocation.LogicalBlockNumber);
  ASSERT_NE(nullptr, Find(entries, u"after"));
  for (const std::u16string& name : names) EXPECT_NE(nullptr, Find(entries, name));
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
  ASSERT_EQ(before.size(), after.size()) << "deleted where they lie";
  for (const Case& c : cases) {
    const Entry* was = Find(before, c.Name);
    ASSERT_NE(nullptr, was);
    EXPECT_EQ(c.Before, was->CompressionId);
    const Entry& now = after[was - before.data()];
    EXPECT_EQ(was->Offset, now.Offset);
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
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfMoveFid(c_, Root(), &other_, nullptr, &name.s, Root(), &fid_))
        << damage.What;
    fid_.Fid[damage.Offset] = kept;
    EXPECT_EQ(before.size(), Scan(Root()).size()) << damage.What << ": nothing appended";
    EXPECT_EQ(files, Vcb()->FileCount) << damage.What;
  }
}

}  // namespace
