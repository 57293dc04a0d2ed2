// New entries and the setters, on a volume record of each kind that
// matters to them (revision, space strategy): the fields readers rely on,
// the tags our own tag check and udfcheck's rules accept.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "udf/record_readers.h"
#include "udf_fields.h"
#include "udf_space.h"
#include "udf_writers.h"

namespace {

// The context points at vcb, and vcb at space, inside this same object, so a copied Volume would
// still point into the original; each test builds its own in place.
struct Volume {
  VolumeControlBlock vcb{};
  SpaceManager space{};
  RequestContext context{};
  Volume(USHORT revision, ULONG spaceType) {
    // Every test seals and checks 2048-byte blocks, the sizes the builders take from SectorSize.
    vcb.SectorSize = 2048;
    vcb.UdfRevision = revision;
    space.Type = spaceType;
    vcb.SpaceManager = &space;
    context.NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
    context.Vcb = &vcb;
  }
};

class EntryBuilders : public ::testing::Test {
 protected:
  // The CRC table must exist before any entry is sealed or checked; it is built once for the whole
  // suite.
  static void SetUpTestSuite() { UdfBuildCrcTable(0x1021); }
  // The tag check readers make, and the CRC length udfcheck asks for: the
  // entry as far as its lengths go.
  static void ExpectSealed(const UCHAR* entry, ULONG location) {
    const bool extended = udf::TagIdentifierOf(entry) == udf::TAG_EFE;
    const ULONG fixed = extended ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry);
    const ULONG ea = extended ? UDF_FIELD(entry, ExtendedFileEntry, LengthOfExtendedAttributes)
                              : UDF_FIELD(entry, FileEntry, LengthOfExtendedAttributes);
    const ULONG ad = extended ? UDF_FIELD(entry, ExtendedFileEntry, LengthOfAllocationDescriptors)
                              : UDF_FIELD(entry, FileEntry, LengthOfAllocationDescriptors);
    // The 16-byte tag is outside its own CRC, so a File Entry with the 56-byte area and no
    // descriptors expects 176 + 56 + 0 − 16 = 216.
    EXPECT_EQ(fixed + ea + ad - 16, UDF_FIELD(entry, DescriptorTag, DescriptorCrcLength));
    EXPECT_TRUE(UdfCheckDescriptorTag(nullptr, entry, udf::TagIdentifierOf(entry), 2048, location));
  }
};

TEST_F(EntryBuilders, ANewEntryHasTheFieldsOfItsRevisionAndTheCreationTimeInItsAttributes) {
  struct Case {
    const char* Name;
    USHORT Revision;
    USHORT Tag;
    USHORT Version;
    ULONG Fixed;
  };
  // Fixed is the size of the fixed part: 176 for a File Entry and 216 for an Extended one, the
  // offset where the attribute area begins.
  for (const Case& c : {Case{"1.50: File Entry", 0x150, udf::TAG_FE, 2, 176},
                        Case{"2.00: Extended File Entry", 0x200, udf::TAG_EFE, 3, 216},
                        Case{"2.50", 0x250, udf::TAG_EFE, 3, 216}}) {
    SCOPED_TRACE(c.Name);
    Volume v(c.Revision, UdfSpaceBitmap);
    // Filling with 0xCC makes any byte the builder fails to clear show up in the zeroing check
    // below.
    std::vector<UCHAR> e(2048, 0xCC);
    // Asks for long allocation with the archive flag, to show that the flag survives while the
    // allocation type is replaced by embedded.
    const ULONG icbType = udf::FT_REGULAR | (udf::ICB_FLAG_ARCHIVE | udf::ICB_ALLOC_LONG) << 8;
    // A tag location with its top bit set checks that all 32 bits are stored.
    ASSERT_EQ(STATUS_SUCCESS, UdfBuildEntry(&v.context, e.data(), 0x80001234, 0x11, 0x22, icbType, nullptr));
    EXPECT_EQ(c.Tag, udf::TagIdentifierOf(e.data()));
    EXPECT_EQ(c.Version, UDF_FIELD(e.data(), DescriptorTag, DescriptorVersion));
    EXPECT_EQ(0x80001234u, udf::TagLocationOf(e.data()));
    const auto icb = UDF_FIELD(e.data(), FileEntry, Icb);
    EXPECT_EQ(4, icb.StrategyType);
    EXPECT_EQ(1, icb.MaximumNumberOfEntries);
    EXPECT_EQ(udf::FT_REGULAR, icb.FileType);
    EXPECT_EQ(udf::ICB_FLAG_ARCHIVE | udf::ICB_ALLOC_EMBEDDED, icb.Flags) << "embedded, whatever the caller asked";
    EXPECT_EQ(0xFFFFFFFFu, UDF_FIELD(e.data(), FileEntry, Uid));
    EXPECT_EQ(0x7FFFu, UDF_FIELD(e.data(), FileEntry, Permissions));
    const size_t uniqueAt = c.Fixed == 216 ? offsetof(udf::ExtendedFileEntry, UniqueId) : offsetof(udf::FileEntry, UniqueId);
    // Unique id 0x22 high and 0x11 low combine to 0x2200000011.
    EXPECT_EQ(0x2200000011ull, udf::LoadAt<uint64_t>(e.data(), uniqueAt));
    // The two length fields are the last eight bytes of the fixed part, so they sit at Fixed − 8
    // and Fixed − 4 in both kinds.
    EXPECT_EQ(56u, udf::LoadAt<uint32_t>(e.data(), c.Fixed - 8)) << "length of extended attributes";
    EXPECT_EQ(0u, udf::LoadAt<uint32_t>(e.data(), c.Fixed - 4)) << "length of allocation descriptors";
    const UCHAR* ea = e.data() + c.Fixed;
    // The attribute header is a 24-byte tagged descriptor that carries the entry's own location;
    // its CRC covers the 8 bytes after the tag.
    EXPECT_TRUE(UdfCheckDescriptorTag(nullptr, ea, udf::TAG_EAHD, 24, 0x80001234));
    EXPECT_EQ(8, UDF_FIELD(ea, DescriptorTag, DescriptorCrcLength));
    const auto times = udf::LoadAt<udf::FileTimesExtendedAttribute>(ea, 24);
    EXPECT_EQ(udf::EA_FILE_TIMES, times.Header.AttributeType);
    EXPECT_EQ(1, times.Header.AttributeSubtype);
    EXPECT_EQ(32u, times.Header.AttributeLength);
    EXPECT_EQ(12u, times.DataLength);
    EXPECT_EQ(1u, times.FileTimeExistence);
    const size_t modifiedAt =
        c.Fixed == 216 ? offsetof(udf::ExtendedFileEntry, ModificationTime) : offsetof(udf::FileEntry, ModificationTime);
    // The creation time equals the modification time because the builder uses one clock reading
    // for both.
    EXPECT_EQ(0, std::memcmp(&times.FileTimes[0], e.data() + modifiedAt, 12)) << "created now";
    EXPECT_NE(0, times.FileTimes[0].Year);
    // Past the 56-byte area, the rest of the sector must be zero even though the buffer started as
    // 0xCC.
    for (size_t i = c.Fixed + 56; i < 2048; ++i) ASSERT_EQ(0, e[i]) << "the block is zeroed at " << i;
    ExpectSealed(e.data(), 0x80001234);
  }
}

TEST_F(EntryBuilders, TheVirtualAllocationTablesEntryHasNoAttributes) {
  Volume v(0x150, UdfSpaceVirtual);
  std::vector<UCHAR> e(2048);
  // The buffer is reused for the second build, so its full-sector clear must remove the first
  // entry's fields.
  ASSERT_EQ(STATUS_SUCCESS, UdfBuildVatFileEntry(&v.context, e.data(), 77, 1, 0, udf::FT_UNSPECIFIED));
  EXPECT_EQ(udf::TAG_FE, udf::TagIdentifierOf(e.data()));
  EXPECT_EQ(0u, UDF_FIELD(e.data(), FileEntry, LengthOfExtendedAttributes));
  ExpectSealed(e.data(), 77);
  ASSERT_EQ(STATUS_SUCCESS, UdfBuildVatExtendedFileEntry(&v.context, e.data(), 78, 1, 0, udf::FT_VAT20));
  EXPECT_EQ(udf::TAG_EFE, udf::TagIdentifierOf(e.data()));
  EXPECT_EQ(0u, UDF_FIELD(e.data(), ExtendedFileEntry, LengthOfExtendedAttributes));
  ExpectSealed(e.data(), 78);
}

// The VAT's whole entry as its write-back records it, read back by the
// mount's own parser (which wants the revision's file type and no link):
// the table in the entry up to the last byte there, else the blocks that
// hold it, as many descriptors as the entry has room for.
TEST_F(EntryBuilders, TheVatEntryHoldsTheTableWhileItFitsAndElseNamesItsBlocks) {
  struct Case {
    const char* Name;
    USHORT Revision;
    USHORT Tag;
    ULONG Room;  // the table bytes the entry holds
  };
  // Room is the sector less the fixed part and no attribute area: 2048 − 176 = 1872 and 2048 − 216
  // = 1832.
  for (const Case& c : {Case{"1.50: File Entry", 0x150, udf::TAG_FE, 1872},
                        Case{"2.00: Extended File Entry", 0x200, udf::TAG_EFE, 1832},
                        Case{"2.50", 0x250, udf::TAG_EFE, 1832}}) {
    SCOPED_TRACE(c.Name);
    Volume v(c.Revision, UdfSpaceVirtual);
    const BOOLEAN modern = c.Revision > 0x150;
    // Four bytes more than the room, so the same table can be offered once at the limit and once
    // past it.
    std::vector<UCHAR> table(c.Room + 4);
    // A pattern of i * 13 makes a shifted or truncated copy fail the comparison below.
    for (size_t i = 0; i < table.size(); ++i) table[i] = UCHAR(i * 13);
    std::vector<UCHAR> e(2048, 0xCC);
    const ULONGLONG id = 0x0000000500000007ull;
    ASSERT_EQ(STATUS_SUCCESS, UdfBuildVatEntry(&v.context, &v.vcb, e.data(), 40, id, table.data(), c.Room, nullptr, 0));
    EXPECT_EQ(c.Tag, udf::TagIdentifierOf(e.data()));
    ExpectSealed(e.data(), 40);
    EXPECT_EQ(id, c.Tag == udf::TAG_EFE ? UDF_FIELD(e.data(), ExtendedFileEntry, UniqueId)
                                        : UDF_FIELD(e.data(), FileEntry, UniqueId));
    VatLayout layout;
    ASSERT_EQ(STATUS_SUCCESS, UdfParseVatIcb(e.data(), 2048, 0, 1000, modern, &layout));
    EXPECT_EQ(c.Room, layout.TableLength);
    // EmbeddedAt is 2048 − Room, which is exactly the fixed part's size, so the table fills the
    // entry from its fixed part to its last byte.
    ASSERT_EQ(2048 - c.Room, layout.EmbeddedAt) << "up to the entry's last byte";
    EXPECT_EQ(0, std::memcmp(e.data() + layout.EmbeddedAt, table.data(), c.Room));
    // Four bytes over the room is refused with STATUS_BUFFER_OVERFLOW rather than cut short.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
              UdfBuildVatEntry(&v.context, &v.vcb, e.data(), 40, id, table.data(), c.Room + 4, nullptr, 0));
    EXPECT_EQ(c.Room, UdfVatEmbeddedRoom(&v.vcb)) << "the write-back's own check of the room agrees";

    // In blocks: a whole block and the tail in another place.
    const udf::LongAd pieces[] = {{2048, {100, 0}, {}}, {952, {300, 0}, {}}};
    ASSERT_EQ(STATUS_SUCCESS, UdfBuildVatEntry(&v.context, &v.vcb, e.data(), 41, id + 1, nullptr, 3000, pieces, 2));
    ExpectSealed(e.data(), 41);
    // With extents, the allocation type is long descriptors rather than embedded.
    EXPECT_EQ(udf::ICB_ALLOC_LONG, UDF_FIELD(e.data(), FileEntry, Icb.Flags) & udf::ICB_ALLOC_MASK);
    // Two logical blocks recorded, one for each extent.
    EXPECT_EQ(2u, c.Tag == udf::TAG_EFE ? UDF_FIELD(e.data(), ExtendedFileEntry, LogicalBlocksRecorded)
                                        : UDF_FIELD(e.data(), FileEntry, LogicalBlocksRecorded));
    ASSERT_EQ(STATUS_SUCCESS, UdfParseVatIcb(e.data(), 2048, 0, 1000, modern, &layout));
    EXPECT_EQ(3000u, layout.TableLength);
    ASSERT_EQ(2u, layout.ExtentCount);
    EXPECT_EQ(100u, layout.Extents[0].Block);
    EXPECT_EQ(2048u, layout.Extents[0].Bytes);
    EXPECT_EQ(300u, layout.Extents[1].Block);
    EXPECT_EQ(952u, layout.Extents[1].Bytes);
    // One more descriptor than the room holds, so the entry cannot take them all and the build
    // must overflow.
    const std::vector<udf::LongAd> many(c.Room / sizeof(udf::LongAd) + 1, pieces[0]);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, UdfBuildVatEntry(&v.context, &v.vcb, e.data(), 41, id, nullptr, 3000,
                                                       many.data(), ULONG(many.size())));
  }
}

TEST_F(EntryBuilders, TheImplementationIdentifierSaysWhetherTheVolumeKeepsASpaceBitmap) {
  for (ULONG type : {ULONG(UdfSpaceBitmap), ULONG(UdfSpaceVirtual), ULONG(UdfSpaceMetadataBitmap)}) {
    Volume v(0x250, type);
    UCHAR id[32];
    // Starting from 0xAA shows that every byte of the identifier is written, including the zero
    // padding.
    std::memset(id, 0xAA, sizeof id);
    ASSERT_EQ(STATUS_SUCCESS, UdfBuildImplementationId(&v.context, &v.vcb, id));
    const auto e = udf::LoadRecord<udf::EntityIdentifier>(id);
    EXPECT_EQ(0, e.Flags);
    EXPECT_EQ(std::string("*KSO OstrelUD"), std::string(e.Identifier, 13));
    // The name has no terminator, and the bytes after its 13 characters are zero.
    for (size_t i = 13; i < sizeof e.Identifier; ++i) EXPECT_EQ(0, e.Identifier[i]);
    EXPECT_EQ('R', e.IdentifierSuffix[0]);
    // Only the plain bitmap type earns 'W'; a virtual or metadata-bitmap volume gets 0.
    EXPECT_EQ(type == UdfSpaceBitmap ? 'W' : 0, e.IdentifierSuffix[1]);
    for (size_t i = 2; i < 8; ++i) EXPECT_EQ(0, e.IdentifierSuffix[i]);
  }
  Volume v(0x250, UdfSpaceBitmap);
  UCHAR id[32];
  // Both a missing volume and a missing buffer are refused, even with a valid context.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfBuildImplementationId(&v.context, nullptr, id));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfBuildImplementationId(&v.context, &v.vcb, nullptr));
}

TEST_F(EntryBuilders, AttributesSetAndClearTheirFlagsAndReadOnlyOnlyTheThreeWriteBits) {
  Volume v(0x200, UdfSpaceBitmap);
  std::vector<UCHAR> e(2048);
  const ULONG all = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
  // icbType carries no flags here, so every flag checked below comes from the attributes.
  ASSERT_EQ(STATUS_SUCCESS, UdfBuildEntry(&v.context, e.data(), 5, 1, 0, udf::FT_REGULAR, &all));
  // Clearing the three write bits from 0x7FFF leaves 0x77BD.
  EXPECT_EQ(0x77BDu, UDF_FIELD(e.data(), FileEntry, Permissions));
  EXPECT_EQ(udf::ICB_FLAG_ARCHIVE | udf::ICB_FLAG_SYSTEM | udf::ICB_ALLOC_EMBEDDED, UDF_FIELD(e.data(), FileEntry, Icb.Flags));
  ExpectSealed(e.data(), 5);
  // FILE_ATTRIBUTE_NORMAL has none of the three bits, so both flags are cleared and the write bits
  // come back, giving 0x7FFF again.
  ASSERT_EQ(STATUS_SUCCESS, UdfApplyAttributes(&v.context, e.data(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(0x7FFFu, UDF_FIELD(e.data(), FileEntry, Permissions));
  EXPECT_EQ(udf::ICB_ALLOC_EMBEDDED, UDF_FIELD(e.data(), FileEntry, Icb.Flags));
  ExpectSealed(e.data(), 5);
}

TEST_F(EntryBuilders, SettersChangeTheirFieldOnEitherKindAndReseal) {
  // One revision of each kind: 0x150 builds a File Entry and 0x200 an Extended one.
  for (USHORT revision : {USHORT(0x150), USHORT(0x200)}) {
    SCOPED_TRACE(revision);
    Volume v(revision, UdfSpaceBitmap);
    std::vector<UCHAR> e(2048);
    ASSERT_EQ(STATUS_SUCCESS, UdfBuildEntry(&v.context, e.data(), 9, 1, 0, udf::FT_REGULAR, nullptr));
    const bool extended = revision >= 0x200;

    UdfSetFeLength(&v.context, e.data(), 123456789);
    EXPECT_EQ(123456789u, UdfGetFeLength(&v.context, e.data()));
    if (extended) {
      // On an Extended File Entry, the object size follows the length set through UdfSetFeLength.
      EXPECT_EQ(123456789u, UDF_FIELD(e.data(), ExtendedFileEntry, ObjectSize));
    }
    // A null entry reads as all ones rather than as a length.
    EXPECT_EQ(~0ull, UdfGetFeLength(&v.context, nullptr));

    // Three distinct years tell apart the three times, which are written one after another from
    // the same buffer.
    udf::Timestamp t{};
    t.TypeAndTimezone = 0x1000;
    t.Year = 2001;
    t.Month = 2;
    t.Day = 3;
    UCHAR stamp[12];
    udf::StoreRecord(stamp, t);
    ASSERT_EQ(STATUS_SUCCESS, UdfSetAccessTime(&v.context, e.data(), stamp));
    t.Year = 2002;
    udf::StoreRecord(stamp, t);
    ASSERT_EQ(STATUS_SUCCESS, UdfSetModificationTime(&v.context, e.data(), stamp));
    t.Year = 2003;
    udf::StoreRecord(stamp, t);
    ASSERT_EQ(STATUS_SUCCESS, UdfSetCreationTime(&v.context, e.data(), stamp));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfSetAccessTime(&v.context, nullptr, stamp));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfSetModificationTime(&v.context, nullptr, stamp));
    const auto access = extended ? UDF_FIELD(e.data(), ExtendedFileEntry, AccessTime) : UDF_FIELD(e.data(), FileEntry, AccessTime);
    const auto modified =
        extended ? UDF_FIELD(e.data(), ExtendedFileEntry, ModificationTime) : UDF_FIELD(e.data(), FileEntry, ModificationTime);
    EXPECT_EQ(2001, access.Year);
    EXPECT_EQ(2002, modified.Year);
    const ULONG fixed = extended ? 216 : 176;
    // The creation time has no field of its own; it lands in the File Times attribute, 24 bytes
    // into the area after the fixed part.
    EXPECT_EQ(2003, udf::LoadAt<udf::FileTimesExtendedAttribute>(e.data(), fixed + 24).FileTimes[0].Year);

    UdfSetAllocationType(&v.context, e.data(), udf::ICB_ALLOC_LONG);
    EXPECT_EQ(udf::ICB_ALLOC_LONG, UDF_FIELD(e.data(), FileEntry, Icb.Flags) & udf::ICB_ALLOC_MASK);

    // Moving the entry retags both the entry and its attribute header, and reseals them.
    UdfSetFeLocation(&v.context, nullptr, e.data(), 4321);
    EXPECT_TRUE(UdfCheckDescriptorTag(nullptr, e.data() + fixed, udf::TAG_EAHD, 24, 4321)) << "the attribute header moves too";
    ExpectSealed(e.data(), 4321);
  }
}

TEST_F(EntryBuilders, ACreationTimeWalkEndsAtTheAreaWhateverALengthClaims) {
  Volume v(0x150, UdfSpaceBitmap);
  std::vector<UCHAR> e(2048);
  ASSERT_EQ(STATUS_SUCCESS, UdfBuildEntry(&v.context, e.data(), 9, 1, 0, udf::FT_REGULAR, nullptr));
  std::vector<UCHAR> before = e;
  // The attribute claims to run past the area: nothing is written.
  udf::StoreAt<uint32_t>(e.data(), 176 + 24 + offsetof(udf::ExtendedAttributeHeader, AttributeLength), 4000);
  before = e;
  UCHAR stamp[12] = {1, 2, 3};
  EXPECT_EQ(STATUS_SUCCESS, UdfSetCreationTime(&v.context, e.data(), stamp));
  EXPECT_EQ(before, e);
  // One too short to hold a time (its existence bit set all the same): the
  // time would land past its end, so it is not written there either.
  udf::StoreAt<uint32_t>(e.data(), 176 + 24 + offsetof(udf::ExtendedAttributeHeader, AttributeLength), 20);
  before = e;
  EXPECT_EQ(STATUS_SUCCESS, UdfSetCreationTime(&v.context, e.data(), stamp));
  EXPECT_EQ(before, e);
}

// Identifiers of a directory piece: each gets the block it lies in, and the
// walk stays inside the piece even when the bytes after it look like more.
TEST_F(EntryBuilders, IdentifierLocationsFollowTheirBlocksAndTheWalkStaysInsideThePiece) {
  Volume v(0x150, UdfSpaceBitmap);
  auto fid = [](std::vector<UCHAR>& bytes, ULONG at, UCHAR nameLength) {
    udf::FileIdentifierDescriptor f{};
    f.Tag.TagIdentifier = udf::TAG_FID;
    f.Tag.DescriptorVersion = 2;
    f.LengthOfFileIdentifier = nameLength;
    udf::StoreRecord(bytes.data() + at, f);
  };
  // 60 identifiers of 40 + 20 bytes (60 a piece) fill 3600 bytes, over two blocks.
  std::vector<UCHAR> bytes(4096 + 512, 0);
  ULONG at = 0;
  // Each identifier has a 22-byte name and takes 60 bytes, so the 60 of them end at 3600.
  for (int i = 0; i < 60; ++i, at += 60) fid(bytes, at, 22);
  const ULONG length = at;
  fid(bytes, length, 22);  // past the piece: never touched
  UdfSetFidLocations(&v.context, nullptr, bytes.data(), length, 1000);
  for (ULONG off = 0; off < length; off += 60) {
    // The block is that of the identifier's start: the one at 2040 runs over the 2048 boundary but
    // still gets 1000, and the one at 2100 gets 1001.
    ASSERT_EQ(1000 + off / 2048, udf::TagLocationOf(bytes.data() + off)) << off;
    ASSERT_TRUE(UdfCheckDescriptorTag(nullptr, bytes.data() + off, udf::TAG_FID, 60, 1000 + off / 2048)) << off;
  }
  // The identifier after the piece keeps location 0, as written.
  EXPECT_EQ(0u, udf::TagLocationOf(bytes.data() + length));
  // A last identifier whose lengths run past the piece stops the walk.
  fid(bytes, length - 60, 250);
  UdfSetFidLocations(&v.context, nullptr, bytes.data(), length, 2000);
  // The identifier before it, at 3480, is in the second block and is still retagged with 2001.
  EXPECT_EQ(2001u, udf::TagLocationOf(bytes.data() + length - 120));
  EXPECT_EQ(0u, udf::TagLocationOf(bytes.data() + length - 60)) << "left as it was";
}

}  // namespace
