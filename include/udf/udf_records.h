// UDF on-disc records (ECMA-167 3rd edition and OSTA UDF 1.50 to 2.60).
// All multi-byte fields are little-endian on disc; this build targets
// little-endian hosts only, so the fields are stored as plain integers.
#pragma once

#include <cstdint>

// Fields are read by plain memcpy with no byte swapping, so a big-endian build would read every
// multi-byte value reversed; this assertion stops such a build at compile time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UDF records assume a little-endian host");

namespace udf {

// Block size in bytes; a VolumeStructureDescriptor fills exactly one such block, and
// MAX_WRITTEN_EXTENT is the largest multiple of it below 2^30.
constexpr uint32_t kBlockSize = 2048;

// Tag identifiers (ECMA-167 3/7.2.1, 4/7.2.1; 0 is the OSTA sparing table).
enum TagIdentifier : uint16_t {
  // Values 1 to 9 tag volume structure descriptors and 256 onward tag file structure descriptors
  // (ECMA-167 parts 3 and 4).
  TAG_SPARING_TABLE = 0,
  TAG_PVD = 1,
  TAG_ANCHOR = 2,
  TAG_VDP = 3,
  TAG_IUVD = 4,
  TAG_PD = 5,
  TAG_LVD = 6,
  TAG_USD = 7,
  TAG_TD = 8,
  TAG_LVID = 9,
  TAG_FSD = 256,
  TAG_FID = 257,
  TAG_AED = 258,
  TAG_IE = 259,
  TAG_TE = 260,
  TAG_FE = 261,
  TAG_EAHD = 262,
  TAG_USE = 263,
  TAG_SBD = 264,
  TAG_PIE = 265,
  // Read like a FileEntry up to the ICB tag; IsFileEntryTag accepts both this and TAG_FE.
  TAG_EFE = 266,
};

// ICB file types used here (ECMA-167 4/14.6.6, OSTA UDF 2.3.5.2).
enum FileType : uint8_t {
  FT_UNSPECIFIED = 0,
  FT_DIRECTORY = 4,
  FT_REGULAR = 5,
  FT_STREAM_DIRECTORY = 13,
  // Types 248 and above are UDF-specific files: the virtual allocation table and the three files
  // of a metadata partition.
  FT_VAT20 = 248,
  FT_METADATA = 250,
  FT_METADATA_MIRROR = 251,
  FT_METADATA_BITMAP = 252,
};

// ICB tag flags.
constexpr uint16_t ICB_ALLOC_SHORT = 0;
// The low three bits of IcbTag::Flags say how a file's allocation descriptors are stored: Flags &
// ICB_ALLOC_MASK of 0 means ShortAd entries, 1 means LongAd entries, and 3 means the data itself
// is embedded in the entry after its extended attributes.
constexpr uint16_t ICB_ALLOC_LONG = 1;
constexpr uint16_t ICB_ALLOC_EMBEDDED = 3;
constexpr uint16_t ICB_ALLOC_MASK = 7;
// The remaining flags are single bits tested with &, independent of the allocation type; Flags of
// 0x2021 means long allocation descriptors with the archive and stream bits set.
constexpr uint16_t ICB_FLAG_ARCHIVE = 0x20;
constexpr uint16_t ICB_FLAG_SYSTEM = 0x400;
constexpr uint16_t ICB_FLAG_STREAM = 0x2000;

// Allocation descriptors: the top two bits of an extent length are its
// type (ECMA-167 4/14.14.1.1); a descriptor writer keeps an extent to whole
// blocks below 2^30 bytes.
constexpr uint32_t EXTENT_LENGTH_MASK = 0x3FFFFFFF;
// An extent's type is ExtentLength >> EXTENT_TYPE_SHIFT and its byte length is ExtentLength &
// EXTENT_LENGTH_MASK: 0x40000800 is a not-recorded extent of 2048 bytes.
constexpr uint32_t EXTENT_RECORDED = 0;
constexpr uint32_t EXTENT_NOT_RECORDED = 1;  // allocated, not recorded
constexpr uint32_t EXTENT_NOT_ALLOCATED = 2;  // neither: a hole
// An extent of this type points at an AllocationExtentDescriptor holding further descriptors, not
// at file data.
constexpr uint32_t EXTENT_NEXT = 3;          // the next allocation descriptors
constexpr uint32_t EXTENT_TYPE_SHIFT = 30;
// 2^30 - 2048 = 0x3FFFF800, the largest whole number of kBlockSize blocks that still fits under
// EXTENT_LENGTH_MASK; longer data needs more than one extent.
constexpr uint32_t MAX_WRITTEN_EXTENT = 0x3FFFF800;

// Write permissions of a file entry (ECMA-167 4/14.9.5): other, group, owner.
constexpr uint32_t PERM_OTHER_WRITE = 0x2;
// Each class has its own bit group; the write bits of all three together are 0x842, so clearing
// them makes a file read-only for everyone.
constexpr uint32_t PERM_GROUP_WRITE = 0x40;
constexpr uint32_t PERM_OWNER_WRITE = 0x800;

// File characteristics of a file identifier descriptor.
constexpr uint8_t FID_HIDDEN = 0x01;
// Bits of FileIdentifierDescriptor::FileCharacteristics, and several may be set at once: 0x0A is
// the parent entry, which is a directory.
constexpr uint8_t FID_DIRECTORY = 0x02;
constexpr uint8_t FID_DELETED = 0x04;
constexpr uint8_t FID_PARENT = 0x08;
constexpr uint8_t FID_METADATA = 0x10;

#pragma pack(push, 1)

// Opens every tagged descriptor; TagChecksum covers these 16 bytes except itself, DescriptorCrc
// covers DescriptorCrcLength bytes after the tag, and TagLocation records the block the descriptor
// was written for.
struct DescriptorTag {
  uint16_t TagIdentifier;
  uint16_t DescriptorVersion;
  uint8_t TagChecksum;
  uint8_t Reserved;
  uint16_t TagSerialNumber;
  uint16_t DescriptorCrc;
  uint16_t DescriptorCrcLength;
  uint32_t TagLocation;
};

// Identifier is padded with zero bytes to 23 and has no terminator when full, so it is compared as
// bytes over its length, not as a C string.
struct EntityIdentifier {
  uint8_t Flags;
  char Identifier[23];
  uint8_t IdentifierSuffix[8];
};

struct CharSpec {
  uint8_t CharacterSetType;
  char CharacterSetInfo[63];
};

// TypeAndTimezone packs a type in its top four bits and, in the low twelve, a signed offset from
// UTC in minutes.
struct Timestamp {
  uint16_t TypeAndTimezone;
  int16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Centiseconds;
  uint8_t HundredsOfMicroseconds;
  uint8_t Microseconds;
};

struct ExtentAd {
  uint32_t Length;
  uint32_t Location;
};

// LogicalBlockNumber counts blocks within the partition named by PartitionReferenceNumber, which
// is an index into the logical volume's partition maps, not a sector on the disc.
struct LbAddr {
  uint32_t LogicalBlockNumber;
  uint16_t PartitionReferenceNumber;
};

// ExtentPosition is a block in the same partition as the entry that holds this descriptor; a
// LongAd, at 16 bytes against 8, also names the partition.
struct ShortAd {
  uint32_t ExtentLength;  // top two bits: extent type
  uint32_t ExtentPosition;
};

struct LongAd {
  uint32_t ExtentLength;
  LbAddr ExtentLocation;
  uint8_t ImplementationUse[6];  // UDF: flags (u16), then the unique ID's low 32 bits in FIDs
};

// Fills one whole block; StandardIdentifier holds five characters with no terminator and is
// checked as bytes.
struct VolumeStructureDescriptor {
  uint8_t StructureType;
  char StandardIdentifier[5];
  uint8_t StructureVersion;
  uint8_t StructureData[2041];
};

// Each extent's Length is in bytes and its Location is a sector; the reserve sequence is a second
// copy, read when the main one cannot be.
struct AnchorVolumeDescriptorPointer {
  DescriptorTag Tag;
  ExtentAd MainVolumeDescriptorSequenceExtent;
  ExtentAd ReserveVolumeDescriptorSequenceExtent;
  uint8_t Reserved[480];
};

struct PrimaryVolumeDescriptor {
  DescriptorTag Tag;
  uint32_t VolumeDescriptorSequenceNumber;
  uint32_t PrimaryVolumeDescriptorNumber;
  uint8_t VolumeIdentifier[32];
  uint16_t VolumeSequenceNumber;
  uint16_t MaximumVolumeSequenceNumber;
  uint16_t InterchangeLevel;
  uint16_t MaximumInterchangeLevel;
  uint32_t CharacterSetList;
  uint32_t MaximumCharacterSetList;
  uint8_t VolumeSetIdentifier[128];
  CharSpec DescriptorCharacterSet;
  CharSpec ExplanatoryCharacterSet;
  ExtentAd VolumeAbstract;
  ExtentAd VolumeCopyrightNotice;
  EntityIdentifier ApplicationIdentifier;
  Timestamp RecordingDateAndTime;
  EntityIdentifier ImplementationIdentifier;
  uint8_t ImplementationUse[64];
  uint32_t PredecessorVolumeDescriptorSequenceLocation;
  uint16_t Flags;
  uint8_t Reserved[22];
};

// Its full length is sizeof plus MapTableLength bytes of partition maps, which lie end to end,
// each PartitionMapLength long: a Type1PartitionMap takes 6 bytes and each of the others 64.
struct LogicalVolumeDescriptor {
  DescriptorTag Tag;
  uint32_t VolumeDescriptorSequenceNumber;
  CharSpec DescriptorCharacterSet;
  uint8_t LogicalVolumeIdentifier[128];
  uint32_t LogicalBlockSize;
  EntityIdentifier DomainIdentifier;
  uint8_t LogicalVolumeContentsUse[16];  // the file set descriptor's long_ad
  uint32_t MapTableLength;
  uint32_t NumberOfPartitionMaps;
  EntityIdentifier ImplementationIdentifier;
  uint8_t ImplementationUse[128];
  ExtentAd IntegritySequenceExtent;
  // partition maps follow
};

struct PartitionHeaderDescriptor {
  ShortAd UnallocatedSpaceTable;
  ShortAd UnallocatedSpaceBitmap;
  ShortAd PartitionIntegrityTable;
  ShortAd FreedSpaceTable;
  ShortAd FreedSpaceBitmap;
  uint8_t Reserved[88];
};

// PartitionStartingLocation is the sector of the partition's block 0, so under a Type 1 map block
// n sits at sector start + n: with a start of 257, block 10 is sector 267.
struct PartitionDescriptor {
  DescriptorTag Tag;
  uint32_t VolumeDescriptorSequenceNumber;
  uint16_t PartitionFlags;
  uint16_t PartitionNumber;
  EntityIdentifier PartitionContents;
  PartitionHeaderDescriptor PartitionContentsUse;
  uint32_t AccessType;
  uint32_t PartitionStartingLocation;
  uint32_t PartitionLength;
  EntityIdentifier ImplementationIdentifier;
  uint8_t ImplementationUse[128];
  uint8_t Reserved[156];
};

struct LogicalVolumeInformation {
  CharSpec LviCharset;
  uint8_t LogicalVolumeIdentifier[128];
  uint8_t LvInfo1[36];
  uint8_t LvInfo2[36];
  uint8_t LvInfo3[36];
  EntityIdentifier ImplementationId;
  uint8_t ImplementationUse[128];
};

struct ImplementationUseVolumeDescriptor {
  DescriptorTag Tag;
  uint32_t VolumeDescriptorSequenceNumber;
  EntityIdentifier ImplementationIdentifier;
  LogicalVolumeInformation Lvi;
};

struct UnallocatedSpaceDescriptor {
  DescriptorTag Tag;
  uint32_t VolumeDescriptorSequenceNumber;
  uint32_t NumberOfAllocationDescriptors;
  // extent_ad entries follow
};

struct TerminatingDescriptor {
  DescriptorTag Tag;
  uint8_t Reserved[496];
};

// The free space table and the size table follow these 80 bytes, NumberOfPartitions 32-bit entries
// each, and then LengthOfImplementationUse bytes.
struct LogicalVolumeIntegrityDescriptor {
  DescriptorTag Tag;
  Timestamp RecordingDateAndTime;
  uint32_t IntegrityType;
  ExtentAd NextIntegrityExtent;
  uint64_t NextUniqueId;  // first 8 bytes of the logical volume contents use
  uint8_t LogicalVolumeContentsUseRest[24];
  uint32_t NumberOfPartitions;
  uint32_t LengthOfImplementationUse;
  // free space table, size table, implementation use follow
};

// LogicalVolumeIntegrityDescriptor::IntegrityType: open while the volume
// changes (its counts may lag and a checker should look), close when it is
// consistent.
constexpr uint32_t INTEGRITY_OPEN = 0;
constexpr uint32_t INTEGRITY_CLOSE = 1;

// Found at offset 80 + 8 * NumberOfPartitions within its integrity descriptor: 88 with one
// partition.
struct LvidImplementationUse {
  EntityIdentifier ImplementationId;
  uint32_t NumberOfFiles;
  uint32_t NumberOfDirectories;
  uint16_t MinimumUdfReadRevision;
  uint16_t MinimumUdfWriteRevision;
  uint16_t MaximumUdfWriteRevision;
};

// RootDirectoryIcb leads to the root directory's file entry; NextExtent, when its length is not
// zero, points to a further file set descriptor.
struct FileSetDescriptor {
  DescriptorTag Tag;
  Timestamp RecordingDateAndTime;
  uint16_t InterchangeLevel;
  uint16_t MaximumInterchangeLevel;
  uint32_t CharacterSetList;
  uint32_t MaximumCharacterSetList;
  uint32_t FileSetNumber;
  uint32_t FileSetDescriptorNumber;
  CharSpec LogicalVolumeIdentifierCharacterSet;
  uint8_t LogicalVolumeIdentifier[128];
  CharSpec FileSetCharacterSet;
  uint8_t FileSetIdentifier[32];
  uint8_t CopyrightFileIdentifier[32];
  uint8_t AbstractFileIdentifier[32];
  LongAd RootDirectoryIcb;
  EntityIdentifier DomainIdentifier;
  LongAd NextExtent;
  LongAd SystemStreamDirectoryIcb;
  uint8_t Reserved[32];
};

// Sits at bytes 16 to 35 of both File Entry kinds; its FileType and Flags decide how the rest of
// the entry is read.
struct IcbTag {
  uint32_t PriorRecordedNumberOfDirectEntries;
  uint16_t StrategyType;
  uint16_t StrategyParameter;
  uint16_t MaximumNumberOfEntries;
  uint8_t Reserved;
  uint8_t FileType;
  LbAddr ParentIcbLocation;
  uint16_t Flags;
};

// LengthOfExtendedAttributes bytes of extended attributes follow these 176 bytes, and then
// LengthOfAllocationDescriptors bytes of descriptors, so with 56 bytes of attributes the
// descriptors start at 232.
struct FileEntry {
  DescriptorTag Tag;
  IcbTag Icb;
  uint32_t Uid;
  uint32_t Gid;
  uint32_t Permissions;
  uint16_t FileLinkCount;
  uint8_t RecordFormat;
  uint8_t RecordDisplayAttributes;
  uint32_t RecordLength;
  uint64_t InformationLength;
  uint64_t LogicalBlocksRecorded;
  Timestamp AccessTime;
  Timestamp ModificationTime;
  Timestamp AttributeTime;
  uint32_t Checkpoint;
  LongAd ExtendedAttributeIcb;
  EntityIdentifier ImplementationIdentifier;
  uint64_t UniqueId;
  uint32_t LengthOfExtendedAttributes;
  uint32_t LengthOfAllocationDescriptors;
};

// Laid out like FileEntry up to InformationLength (byte 63); from ObjectSize at byte 64 its fields
// sit later, so those fields must be read through this type, and its variable area starts at 216.
struct ExtendedFileEntry {
  DescriptorTag Tag;
  IcbTag Icb;
  uint32_t Uid;
  uint32_t Gid;
  uint32_t Permissions;
  uint16_t FileLinkCount;
  uint8_t RecordFormat;
  uint8_t RecordDisplayAttributes;
  uint32_t RecordLength;
  uint64_t InformationLength;
  uint64_t ObjectSize;
  uint64_t LogicalBlocksRecorded;
  Timestamp AccessTime;
  Timestamp ModificationTime;
  Timestamp CreationTime;
  Timestamp AttributeTime;
  uint32_t Checkpoint;
  uint32_t Reserved;
  LongAd ExtendedAttributeIcb;
  LongAd StreamDirectoryIcb;
  EntityIdentifier ImplementationIdentifier;
  uint64_t UniqueId;
  uint32_t LengthOfExtendedAttributes;
  uint32_t LengthOfAllocationDescriptors;
};

// Extended attributes of a File Entry (ECMA-167 4/14.10): the header
// descriptor that opens the area, and the File Times attribute (type 5).
struct ExtendedAttributeHeaderDescriptor {
  DescriptorTag Tag;
  // Both locations are byte offsets from the start of the extended attribute area, the header
  // included.
  uint32_t ImplementationAttributesLocation;
  uint32_t ApplicationAttributesLocation;
};

struct ExtendedAttributeHeader {  // the fields every attribute starts with
  uint32_t AttributeType;
  uint8_t AttributeSubtype;
  uint8_t Reserved[3];
  // The length of the whole attribute, header included; the next attribute starts that many bytes
  // further on.
  uint32_t AttributeLength;
};

constexpr uint32_t EA_FILE_TIMES = 5;
constexpr uint32_t EA_INFORMATION_TIMES = 6;

struct FileTimesExtendedAttribute {
  ExtendedAttributeHeader Header;
  uint32_t DataLength;
  uint32_t FileTimeExistence;  // bit 0: creation time present
  // Holds one timestamp per bit set in FileTimeExistence, so DataLength is 12 per set bit; with
  // one time present, DataLength is 12 and the attribute fills this 32-byte struct.
  Timestamp FileTimes[1];
};

// A continuation of a file's allocation descriptors (ECMA-167 4/14.5).
struct AllocationExtentDescriptor {
  // LengthOfAllocationDescriptors bytes of descriptors follow these 24 bytes, of the kind the
  // owning entry's ICB flags give.
  DescriptorTag Tag;
  uint32_t PreviousAllocationExtentLocation;
  uint32_t LengthOfAllocationDescriptors;
};

// Its recorded size is 38 + LengthOfImplementationUse + LengthOfFileIdentifier, rounded up to a
// multiple of 4: with no implementation use, a 10-byte name gives 48 and an 11-byte name gives 49,
// rounded to 52.
struct FileIdentifierDescriptor {
  DescriptorTag Tag;
  uint16_t FileVersionNumber;
  uint8_t FileCharacteristics;
  uint8_t LengthOfFileIdentifier;
  LongAd Icb;
  uint16_t LengthOfImplementationUse;
  // implementation use, file identifier and padding follow
};

// NumberOfBits is one per block of the partition, and NumberOfBytes is that count rounded up to
// whole bytes: 1000 blocks need 125 bytes and 1001 need 126.
struct SpaceBitmapDescriptor {
  DescriptorTag Tag;
  uint32_t NumberOfBits;
  uint32_t NumberOfBytes;
  // bitmap follows (bit set = block free)
};

struct SparingEntry {
  uint32_t OriginalLocation;
  uint32_t MappedLocation;
};

// ReallocationTableLength SparingEntry records of 8 bytes each follow this 56-byte header, so 32
// entries make a 312-byte table.
struct SparingTable {
  DescriptorTag Tag;
  EntityIdentifier SparingIdentifier;
  uint16_t ReallocationTableLength;
  uint16_t Reserved;
  uint32_t SequenceNumber;
  // SparingEntry entries follow
};

// PartitionNumber matches PartitionDescriptor::PartitionNumber, while this map's position in the
// list of maps is the reference number an LbAddr carries.
struct Type1PartitionMap {
  uint8_t PartitionMapType;
  uint8_t PartitionMapLength;
  uint16_t VolumeSequenceNumber;
  uint16_t PartitionNumber;
};

// PacketLength is counted in blocks; NumberOfSparingTables copies of the sparing table, up to
// four, lie at the listed sectors, each SizeOfEachSparingTable bytes long.
struct SparablePartitionMap {
  uint8_t PartitionMapType;
  uint8_t PartitionMapLength;
  uint8_t Reserved1[2];
  EntityIdentifier PartitionTypeIdentifier;
  uint16_t VolumeSequenceNumber;
  uint16_t PartitionNumber;
  uint16_t PacketLength;
  uint8_t NumberOfSparingTables;
  uint8_t Reserved2;
  uint32_t SizeOfEachSparingTable;
  uint32_t LocationsOfSparingTables[4];
};

struct VirtualPartitionMap {
  uint8_t PartitionMapType;
  uint8_t PartitionMapLength;
  uint8_t Reserved1[2];
  EntityIdentifier PartitionTypeIdentifier;
  uint16_t VolumeSequenceNumber;
  uint16_t PartitionNumber;
  uint8_t Reserved2[24];
};

// The three locations are blocks of the underlying partition that hold the file entries of the
// metadata, mirror and bitmap files; AllocationUnitSize and AlignmentUnitSize are counted in
// blocks.
struct MetadataPartitionMap {
  uint8_t PartitionMapType;
  uint8_t PartitionMapLength;
  uint8_t Reserved1[2];
  EntityIdentifier PartitionTypeIdentifier;
  uint16_t VolumeSequenceNumber;
  uint16_t PartitionNumber;
  uint32_t MetadataFileLocation;
  uint32_t MetadataMirrorFileLocation;
  uint32_t MetadataBitmapFileLocation;
  uint32_t AllocationUnitSize;
  uint16_t AlignmentUnitSize;
  uint8_t Flags;
  uint8_t Reserved2[5];
};

// Virtual allocation table header (UDF 2.00 and later).
struct VatHeader {
  // The 32-bit table entries begin LengthOfHeader bytes into the file, after these 152 bytes and
  // LengthOfImplementationUse bytes, so a longer header is stepped over rather than read as
  // entries.
  uint16_t LengthOfHeader;
  uint16_t LengthOfImplementationUse;
  uint8_t LogicalVolumeIdentifier[128];
  uint32_t PreviousVatIcbLocation;
  uint32_t NumberOfFiles;
  uint32_t NumberOfDirectories;
  uint16_t MinimumUdfReadRevision;
  uint16_t MinimumUdfWriteRevision;
  uint16_t MaximumUdfWriteRevision;
  uint16_t Reserved;
};

// Virtual allocation table trailer (UDF 1.50).
struct VatTrailer {
  // Ends a UDF 1.50 table, after its 32-bit entries, so the entry count is (file length - 36) / 4:
  // a 436-byte table holds 100 entries.
  EntityIdentifier EntityId;
  uint32_t PreviousVatIcbLocation;
};

#pragma pack(pop)

// These sizes pin each packed layout to its on-disc size, so a field that is added or resized
// breaks the build instead of moving the offsets LoadRecord and UDF_FIELD read.
static_assert(sizeof(DescriptorTag) == 16);
static_assert(sizeof(EntityIdentifier) == 32);
static_assert(sizeof(CharSpec) == 64);
static_assert(sizeof(Timestamp) == 12);
static_assert(sizeof(LongAd) == 16);
static_assert(sizeof(VolumeStructureDescriptor) == 2048);
static_assert(sizeof(AnchorVolumeDescriptorPointer) == 512);
static_assert(sizeof(PrimaryVolumeDescriptor) == 512);
static_assert(sizeof(LogicalVolumeDescriptor) == 440);
static_assert(sizeof(PartitionDescriptor) == 512);
static_assert(sizeof(ImplementationUseVolumeDescriptor) == 512);
static_assert(sizeof(UnallocatedSpaceDescriptor) == 24);
static_assert(sizeof(TerminatingDescriptor) == 512);
static_assert(sizeof(LogicalVolumeIntegrityDescriptor) == 80);
static_assert(sizeof(LvidImplementationUse) == 46);
static_assert(sizeof(FileSetDescriptor) == 512);
static_assert(sizeof(IcbTag) == 20);
static_assert(sizeof(FileEntry) == 176);
static_assert(sizeof(ExtendedFileEntry) == 216);
static_assert(sizeof(FileIdentifierDescriptor) == 38);
static_assert(sizeof(ExtendedAttributeHeaderDescriptor) == 24);
static_assert(sizeof(ExtendedAttributeHeader) == 12);
static_assert(sizeof(FileTimesExtendedAttribute) == 32);
static_assert(sizeof(AllocationExtentDescriptor) == 24);
static_assert(sizeof(SpaceBitmapDescriptor) == 24);
static_assert(sizeof(SparingTable) == 56);
static_assert(sizeof(Type1PartitionMap) == 6);
static_assert(sizeof(SparablePartitionMap) == 64);
static_assert(sizeof(VirtualPartitionMap) == 64);
static_assert(sizeof(MetadataPartitionMap) == 64);
static_assert(sizeof(VatHeader) == 152);
static_assert(sizeof(VatTrailer) == 36);

}  // namespace udf
