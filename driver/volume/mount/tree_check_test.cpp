// The check before a volume takes changes: a disc cut during a change (its
// integrity descriptor left open, its counts, next unique id and space
// records stale or a metadata bitmap torn) mounts writable once its tree is
// walked, and the disc the next changes leave passes our checker; a damaged
// tree, a space bitmap that calls the volume's own blocks free, or a torn
// metadata bitmap on a volume closed cleanly, keeps the volume read-only
// with the reason.
#include <cstddef>

#include "nt/io.h"
#include "udf/record_readers.h"
#include "udf_fields.h"
#include "write_back_fixture.h"

namespace {

using namespace udfdrv::testing;

constexpr ULONG kSbdHeader = sizeof(udf::SpaceBitmapDescriptor);

class TreeCheck : public EntryWriteBack {
 public:
  // A block of the disc image through the drive (a pseudo-overwrite disc
  // keeps rewritten clusters elsewhere), changed and written back there.
  std::vector<UCHAR> DeviceBlock(ULONG block) {
    std::vector<UCHAR> b(2048);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, block, 1, b.data()));
    return b;
  }
  void PutDeviceBlock(ULONG block, std::vector<UCHAR> b) {
    ASSERT_EQ(STATUS_SUCCESS, UdfWritePhysicalBlocks(context_, vcb_, block, 1, b.data()));
  }
  static void Seal(UCHAR* d) {
    UdfSetDescriptorCrc(d);
    UdfSetTagChecksum(d);
  }
  // The integrity descriptor as a cut leaves it: open, and counts and next
  // unique id behind the tree.
  void OpenIntegrityWithStaleCounts() {
    std::vector<UCHAR> d = DeviceBlock(vcb_->IntegrityBlock);
    UDF_SET_FIELD(d.data(), LogicalVolumeIntegrityDescriptor, IntegrityType, udf::INTEGRITY_OPEN);
    UDF_SET_FIELD(d.data(), LogicalVolumeIntegrityDescriptor, NextUniqueId, ULONGLONG(16));
    const ULONG n = UDF_FIELD(d.data(), LogicalVolumeIntegrityDescriptor, NumberOfPartitions);
    const ULONG use = sizeof(udf::LogicalVolumeIntegrityDescriptor) + 8 * n;
    udf::StoreAt<ULONG>(d.data(), use + offsetof(udf::LvidImplementationUse, NumberOfFiles), 0);
    udf::StoreAt<ULONG>(d.data(), use + offsetof(udf::LvidImplementationUse, NumberOfDirectories), 0);
    Seal(d.data());
    PutDeviceBlock(vcb_->IntegrityBlock, d);
  }
  // A disc cut during a change: its integrity descriptor left open and
  // behind, or also cut inside its block while it was rewritten (`torn`: its
  // CRC wrong, and the space bitmap's tag cut too). It mounts writable once
  // the tree is walked, and both are written whole again.
  void ExpectCutVolumeTakesChangesOnceItsTreeIsWalked(bool torn) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(GetParam().SpaceType, vcb_->SpaceManager->Type);
    ASSERT_NO_FATAL_FAILURE(PlantFiles({"a.txt", "b.txt", "c.txt"}, TestPattern(5000, 1)));
    const ULONG files = vcb_->FileCount, folders = vcb_->DirectoryCount;
    const ULONGLONG nextId = vcb_->VolumeUniqueId;
    const auto [icb, data] = PlacesOf(u"\\b.txt");
    // The cut: the descriptor open and behind, the bitmaps calling an entry
    // and a data block free that the tree uses.
    ASSERT_NO_FATAL_FAILURE(OpenIntegrityWithStaleCounts());
    if (torn) {
      // The first half of the free space table written, its CRC not.
      std::vector<UCHAR> d = DeviceBlock(vcb_->IntegrityBlock);
      d[sizeof(udf::LogicalVolumeIntegrityDescriptor) + 1] ^= 0x5A;
      PutDeviceBlock(vcb_->IntegrityBlock, d);
    }
    if (UdfSpaceKeepsBitmap(vcb_)) {
      ASSERT_NO_FATAL_FAILURE(MarkFreeOnDisc(icb));
      ASSERT_NO_FATAL_FAILURE(MarkFreeOnDisc(data));
    }
    if (torn && (vcb_->VcbState & VCB_STATE_SPACE_BITMAP)) {
      // The partition's space bitmap cut inside its tag.
      const PPARTITION_TABLE t = vcb_->PartitionTable;
      const ULONG first = t->Entries[t->PhysicalReference].Start + vcb_->SpaceSetExtent[1];
      std::vector<UCHAR> head = DeviceBlock(first);
      head[offsetof(udf::DescriptorTag, TagChecksum)] ^= 0x5A;
      PutDeviceBlock(first, head);
    }
    ASSERT_NO_FATAL_FAILURE(RemountAsIs());

    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << Refusal();
    EXPECT_EQ(files, vcb_->FileCount);
    EXPECT_EQ(folders, vcb_->DirectoryCount);
    EXPECT_EQ(nextId, vcb_->VolumeUniqueId);
    EXPECT_FALSE(FreeInMemory(icb));
    EXPECT_FALSE(FreeInMemory(data));
    // New files go elsewhere, and the disc they leave is whole and closed.
    ASSERT_NO_FATAL_FAILURE(PlantFiles({"d.txt", "e.txt"}, TestPattern(9000, 2)));
    EXPECT_EQ(files + 2, vcb_->FileCount);
    EXPECT_EQ(TestPattern(5000, 1), UdfclientRead(CopyDisc(), "b.txt"));
    ExpectCheckerAccepts(copy_);
  }
  // Marks `block` of partition `reference` free (or, not `free`, in use) in
  // the bitmap on the disc that keeps it (the space bitmap, or the Metadata
  // Bitmap File); its tag's CRC then covers the header alone, as a writer
  // that rewrote the bits may leave it.
  void MarkFreeOnDisc(udf::LbAddr at, bool free = true) {
    const PPARTITION_TABLE t = vcb_->PartitionTable;
    const bool metadata = t->Entries[at.PartitionReferenceNumber].Kind == PartitionMetadata;
    ULONG first = 0, offset = 0;
    if (metadata) {
      const MetadataBitmapState& s = vcb_->SpaceManager->Metadata;
      first = s.DataBlock;
      offset = s.DataOffset;
    } else {
      first = t->Entries[t->PhysicalReference].Start + vcb_->SpaceSetExtent[1];
    }
    const ULONG byte = offset + kSbdHeader + at.LogicalBlockNumber / 8;
    std::vector<UCHAR> bits = DeviceBlock(first + byte / 2048);
    const UCHAR bit = UCHAR(1u << (at.LogicalBlockNumber % 8));
    bits[byte % 2048] = free ? UCHAR(bits[byte % 2048] | bit) : UCHAR(bits[byte % 2048] & ~bit);
    PutDeviceBlock(first + byte / 2048, bits);
    std::vector<UCHAR> head = DeviceBlock(first);
    UDF_SET_FIELD(head.data() + offset, DescriptorTag, DescriptorCrcLength, USHORT(8));
    Seal(head.data() + offset);
    // An embedded bitmap lies in its file's entry, whose CRC covers it.
    if (metadata && vcb_->SpaceManager->Metadata.Embedded) Seal(head.data());
    PutDeviceBlock(first, head);
  }
  // The ICB of a name in the root, and its first data block.
  std::pair<udf::LbAddr, udf::LbAddr> PlacesOf(const std::u16string& name) {
    PFCB fcb = OpenFcb(name);
    const udf::LbAddr icb{fcb->FileId.LowPart, USHORT(fcb->FileId.HighPart & 0xFFFF)};
    LONGLONG vbn = 0, lbn = 0, count = 0;
    EXPECT_TRUE(FsRtlGetNextLargeMcbEntry(&fcb->ExtentMcb, 0, &vbn, &lbn, &count));
    const PPARTITION_TABLE t = vcb_->PartitionTable;
    return {icb, udf::LbAddr{ULONG(lbn) - t->Entries[t->PhysicalReference].Start, t->PhysicalReference}};
  }
  // Changes the characteristics of the root's identifier of `name` (8-bit
  // characters) where the disc holds it, its tag sealed again.
  void SetCharacteristicsOnDisc(const std::string& name, UCHAR characteristics) {
    const std::vector<UCHAR> stream = RootStream();
    constexpr size_t kFixed = sizeof(udf::FileIdentifierDescriptor);
    size_t at = 0, length = 0;
    for (; at + kFixed <= stream.size(); at += length) {
      const UCHAR* f = stream.data() + at;
      const size_t use = UDF_FIELD(f, FileIdentifierDescriptor, LengthOfImplementationUse);
      const size_t chars = UDF_FIELD(f, FileIdentifierDescriptor, LengthOfFileIdentifier);
      length = (kFixed + use + chars + 3) & ~size_t(3);
      if (chars == name.size() + 1 && std::memcmp(f + kFixed + use + 1, name.data(), name.size()) == 0) break;
    }
    ASSERT_LT(at + kFixed, stream.size()) << name << " is not in the root";
    // In the root's entry, or in blocks of its own.
    const PFCB root = vcb_->RootIndexFcb;
    ULONG entry = MAXULONG;
    ASSERT_NE(0u, UdfMapLogicalBlock(context_, vcb_, USHORT(root->FileId.HighPart & 0xFFFF), root->FileId.LowPart, 1,
                                     &entry));
    std::vector<UCHAR> e = DeviceBlock(entry);
    if ((UDF_FIELD(e.data(), FileEntry, Icb.Flags) & udf::ICB_ALLOC_MASK) == udf::ICB_ALLOC_EMBEDDED) {
      const size_t in = UdfEntryArea(vcb_, e.data()) + at;
      e[in + offsetof(udf::FileIdentifierDescriptor, FileCharacteristics)] = characteristics;
      Seal(e.data() + in);
      Seal(e.data());
      PutDeviceBlock(entry, e);
      return;
    }
    ULONG run = 0;
    const ULONG device = UdfMcbLookup(&root->ExtentMcb, ULONG(at / 2048), &run);
    ASSERT_NE(MAXULONG, device);
    ASSERT_LE(at % 2048 + length, 2048u);
    std::vector<UCHAR> b = DeviceBlock(device);
    b[at % 2048 + offsetof(udf::FileIdentifierDescriptor, FileCharacteristics)] = characteristics;
    Seal(b.data() + at % 2048);
    PutDeviceBlock(device, b);
  }
  bool FreeInMemory(udf::LbAddr at) { return UdfFirstFreeBlock(context_, vcb_, at, 1) != UDF_NO_BLOCK; }
  // The volume mounted again as the disc now is (no write-back first).
  void RemountAsIs() {
    for (PFILE_OBJECT fo : opened_) Close(fo);
    opened_.clear();
    KeLeaveCriticalRegion();
    FreeContext(context_);
    context_ = nullptr;
    vcb_->VcbState |= VCB_STATE_READ_ONLY;  // what the test wrote is the disc's state
    Dismount();
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    context_ = Context(vcb_);
    KeEnterCriticalRegion();
  }
  std::string Refusal() {
    std::string text;
    for (ULONG i = 0; i < UDF_REFUSAL_TEXT_CHARS && vcb_->RefusalText[i]; ++i) text += char(vcb_->RefusalText[i]);
    return text;
  }
};

std::vector<WritableKind> CheckedKinds() {
  return {
      {"dvd_plus_rw_bitmap200", "dvd-rw-nomrw", 0x1A, 40000, "2.00", UdfSpaceBitmap},
      {"dvd_plus_rw_metadata250", "dvd-rw-nomrw", 0x1A, 40000, "2.50", UdfSpaceMetadataBitmap},
      {"bd_re_metadata260", "bd", 0x43, 60000, "2.60", UdfSpaceMetadataBitmap},
      {"bd_r_pow260", "bd-pow", 0x41, 100000, "2.60", UdfSpaceMetadataExtents},
  };
}

std::vector<WritableKind> BitmapKinds() {
  std::vector<WritableKind> kinds;
  for (const WritableKind& k : CheckedKinds())
    if (k.SpaceType != UdfSpaceMetadataExtents) kinds.push_back(k);
  return kinds;
}

TEST_P(TreeCheck, CutVolumeTakesChangesOnceItsTreeIsWalked) {
  ExpectCutVolumeTakesChangesOnceItsTreeIsWalked(false);
}

TEST_P(TreeCheck, CutInsideItsIntegrityDescriptorTheVolumeTakesChangesOnceItsTreeIsWalked) {
  ExpectCutVolumeTakesChangesOnceItsTreeIsWalked(true);
}

// Damage the walk finds keeps the volume read-only with a message; so does
// a space bitmap that calls the volume's own blocks free on a volume closed
// cleanly, whose records are trusted.
// More folders than the check's first queue holds: the queue grows while a
// folder's names are walked (the sanitizers saw the walk read the folder it
// scanned from the queue's old memory).
TEST_P(TreeCheck, CutVolumeWithMoreFoldersThanTheFirstQueueHoldsIsWalkedWhole) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const ACCESS_MASK access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "\\d" + std::to_string(i);
    OpenResult r = Open(std::u16string(name.begin(), name.end()), FILE_CREATE, FILE_DIRECTORY_FILE, access);
    ASSERT_EQ(STATUS_SUCCESS, r.Status) << name;
    Close(r.File);
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  const ULONG folders = vcb_->DirectoryCount;
  ASSERT_GE(folders, 70u);
  ASSERT_NO_FATAL_FAILURE(OpenIntegrityWithStaleCounts());
  ASSERT_NO_FATAL_FAILURE(RemountAsIs());
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << Refusal();
  EXPECT_EQ(folders, vcb_->DirectoryCount);
}

TEST_P(TreeCheck, DamageOrOwnBlocksMarkedFreeKeepTheVolumeReadOnly) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"a.txt", "b.txt"}, TestPattern(3000, 3)));
  const udf::LbAddr icb = PlacesOf(u"\\b.txt").first;
  ULONG fileBlock = MAXULONG;
  ASSERT_NE(0u, UdfMapLogicalBlock(context_, vcb_, icb.PartitionReferenceNumber, icb.LogicalBlockNumber, 1, &fileBlock));
  if (UdfSpaceKeepsBitmap(vcb_)) {
    // Closed, with the root's entry marked free.
    const PFCB root = vcb_->RootIndexFcb;
    ASSERT_NO_FATAL_FAILURE(MarkFreeOnDisc(udf::LbAddr{root->FileId.LowPart, USHORT(root->FileId.HighPart & 0xFFFF)}));
    ASSERT_NO_FATAL_FAILURE(RemountAsIs());
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
    EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR, vcb_->WriteRefusal);
    EXPECT_NE(std::string::npos, Refusal().find("the space bitmap marks blocks in use as free: the root folder"))
        << Refusal();
  }
  // Open, with a file's entry damaged: the walk finds it.
  ASSERT_NO_FATAL_FAILURE(OpenIntegrityWithStaleCounts());
  std::vector<UCHAR> entry = DeviceBlock(fileBlock);
  entry[30] ^= 0x5A;
  PutDeviceBlock(fileBlock, entry);
  IoClearHardErrorLog();
  ASSERT_NO_FATAL_FAILURE(RemountAsIs());
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  EXPECT_NE(std::string::npos, Refusal().find("the file tree is damaged: a file")) << Refusal();
  bool raised = false;
  for (const HARD_ERROR_RECORD& r : IoHardErrorLog()) raised = raised || r.Status == STATUS_DISK_CORRUPT_ERROR;
  EXPECT_TRUE(raised) << "the user is told";
}

// What the identifiers say decides the counts a closed volume records, and
// must agree with what they name: a file's identifier marked deleted takes
// the file out of the tree (its closed descriptor counted it: the next
// write-back records the tree's counts), one that calls it a folder or a
// second parent entry is damage.
class TreeCheckNames : public TreeCheck {};

TEST_P(TreeCheckNames, IdentifiersDecideTheCountsAndMustAgreeWithTheirEntries) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"a.txt", "b.txt", "c.txt"}, TestPattern(4000, 4)));
  const ULONG files = vcb_->FileCount;
  const struct {
    UCHAR Characteristics;
    const char* Refusal;  // null: writable
  } kCases[] = {
      {udf::FID_DIRECTORY, "is named as a folder and is a file"},
      {udf::FID_PARENT, "has a second parent entry"},
      {udf::FID_HIDDEN, nullptr},
      {udf::FID_DELETED, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.Characteristics));
    ASSERT_NO_FATAL_FAILURE(SetCharacteristicsOnDisc("b.txt", c.Characteristics));
    ASSERT_NO_FATAL_FAILURE(RemountAsIs());
    EXPECT_EQ(c.Refusal != nullptr, bool(vcb_->VcbState & VCB_STATE_READ_ONLY)) << Refusal();
    if (c.Refusal) {
      EXPECT_NE(std::string::npos, Refusal().find(c.Refusal)) << Refusal();
    }
  }
  EXPECT_EQ(files - 1, vcb_->FileCount) << "the name marked deleted is not counted";
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"d.txt"}, TestPattern(3000, 5)));
  CopyDisc();
  ExpectCheckerAccepts(copy_);
}

// The Metadata Bitmap File's entry cut inside its block while it was
// rewritten (the bitmap lies in it; its CRC fails). On a volume closed
// cleanly nothing else tells which metadata blocks are free: the volume is
// only read, and says why. On one the cut left open the bitmap is made anew
// from the walk of the tree: the volume takes changes, hands out no block
// the tree uses, and the disc they leave is whole with its bitmap entry
// written again.
class TreeCheckMetadataBitmap : public TreeCheck {};

TEST_P(TreeCheckMetadataBitmap, TornBitmapEntryIsRebuiltWhenLeftOpenAndRefusedWithItsReasonWhenClosed) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"a.txt", "b.txt", "c.txt"}, TestPattern(5000, 6)));
  const udf::LbAddr icb = PlacesOf(u"\\b.txt").first;
  ASSERT_EQ(PartitionMetadata, vcb_->PartitionTable->Entries[icb.PartitionReferenceNumber].Kind);
  const ULONG entry = vcb_->SpaceManager->Metadata.EntryBlock;
  std::vector<UCHAR> torn = DeviceBlock(entry);
  torn[UdfEntryArea(vcb_, torn.data()) + kSbdHeader] ^= 0x5A;  // bits of the new write, the CRC of the old
  ASSERT_NO_FATAL_FAILURE(PutDeviceBlock(entry, torn));
  IoClearHardErrorLog();
  ASSERT_NO_FATAL_FAILURE(RemountAsIs());
  EXPECT_TRUE(vcb_->MetadataBitmapUnread);
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR, vcb_->WriteRefusal);
  EXPECT_EQ("the space records are damaged: the metadata bitmap's File Entry does not read", Refusal());
  bool raised = false;
  for (const HARD_ERROR_RECORD& r : IoHardErrorLog()) raised = raised || r.Status == STATUS_DISK_CORRUPT_ERROR;
  EXPECT_TRUE(raised) << "the user is told";

  ASSERT_NO_FATAL_FAILURE(OpenIntegrityWithStaleCounts());
  ASSERT_NO_FATAL_FAILURE(RemountAsIs());
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << Refusal();
  EXPECT_FALSE(FreeInMemory(icb));
  const RTL_BITMAP* bits = &vcb_->SpaceManager->Metadata.Bitmap;
  EXPECT_GT(RtlNumberOfClearBits(const_cast<RTL_BITMAP*>(bits)), bits->SizeOfBitMap / 2)
      << "what nothing names is free";
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"d.txt", "e.txt"}, TestPattern(9000, 7)));
  EXPECT_FALSE(vcb_->MetadataBitmapUnread) << "the entry is written whole again";
  EXPECT_TRUE(vcb_->SpaceManager->Metadata.Embedded) << "the bitmap in it";
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << Refusal();
  EXPECT_EQ(TestPattern(5000, 6), UdfclientRead(CopyDisc(), "b.txt"));
  EXPECT_EQ(TestPattern(9000, 7), UdfclientRead(copy_, "e.txt"));
  ExpectCheckerAccepts(copy_);
}

// A cut between the two copies of an entry leaves the mirror's behind: in
// an entry rewritten in place, or in a new one whose name the cut lost (its
// block only the bitmap holds in use). The mount of the volume the cut left
// open makes the mirror's copies the metadata file's again, and the disc the
// next changes close holds the same in both.
class TreeCheckMirror : public TreeCheck {};

TEST_P(TreeCheckMirror, MirrorLeftBehindByACutIsMadeTheMetadataFilesAgain) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"a.txt", "b.txt"}, TestPattern(4000, 8)));
  ASSERT_TRUE(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE);
  const udf::LbAddr icb = PlacesOf(u"\\b.txt").first;
  ULONG mirrorBlock = UDF_NO_BLOCK;
  ASSERT_NE(0u, UdfMapLogicalBlockMirror(context_, vcb_, icb.PartitionReferenceNumber, icb.LogicalBlockNumber, 1,
                                         &mirrorBlock, TRUE));
  // The mirror's copy as it was before the entry's last rewrite: another
  // access time.
  std::vector<UCHAR> behind = DeviceBlock(mirrorBlock);
  behind[offsetof(udf::ExtendedFileEntry, AccessTime) + 9] ^= 0x11;
  Seal(behind.data());
  ASSERT_NO_FATAL_FAILURE(PutDeviceBlock(mirrorBlock, behind));
  // A new entry in the metadata file's copy alone, its block in use.
  const USHORT reference = icb.PartitionReferenceNumber;
  const MetadataBitmapState& s = vcb_->SpaceManager->Metadata;
  const ULONG orphan = RtlFindClearBits(const_cast<RTL_BITMAP*>(&s.Bitmap), 1, 0);
  ASSERT_NE(UDF_NO_BLOCK, orphan);
  ASSERT_NO_FATAL_FAILURE(MarkFreeOnDisc(udf::LbAddr{orphan, reference}, false));
  ULONG orphanBlock = UDF_NO_BLOCK;
  ASSERT_NE(0u, UdfMapLogicalBlockMirror(context_, vcb_, reference, orphan, 1, &orphanBlock, FALSE));
  std::vector<UCHAR> entry = DeviceBlock(mirrorBlock);
  UDF_SET_FIELD(entry.data(), DescriptorTag, TagLocation, orphan);
  Seal(entry.data());
  ASSERT_NO_FATAL_FAILURE(PutDeviceBlock(orphanBlock, entry));
  ASSERT_NO_FATAL_FAILURE(OpenIntegrityWithStaleCounts());
  ASSERT_NO_FATAL_FAILURE(RemountAsIs());
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << Refusal();
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"c.txt"}, TestPattern(3000, 9)));
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE);
  ExpectCheckerAccepts(CopyDisc());
}

std::vector<WritableKind> MetadataBitmapKinds() {
  std::vector<WritableKind> kinds;
  for (const WritableKind& k : CheckedKinds())
    if (k.SpaceType == UdfSpaceMetadataBitmap) kinds.push_back(k);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TreeCheck, ::testing::ValuesIn(CheckedKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });
// The names are read alike on every medium: the kinds with bitmaps.
INSTANTIATE_TEST_SUITE_P(Kinds, TreeCheckNames, ::testing::ValuesIn(BitmapKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Kinds, TreeCheckMetadataBitmap, ::testing::ValuesIn(MetadataBitmapKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Plimsett's /M: the metadata file's mirror in blocks of its own.
INSTANTIATE_TEST_SUITE_P(Kinds, TreeCheckMirror,
                         ::testing::Values(WritableKind{"bd_re_metadata260_mirror", "bd", 0x43, 60000, "2.60 /M",
                                                        UdfSpaceMetadataBitmap}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
