// New File Entries and Extended File Entries, the driver's implementation
// identifier, and file attributes carried into an entry.
#include <cstring>

#include "entry_fields.h"
#include "udf_space.h"

using namespace udf_writers;

namespace {

// The name is copied without its terminating NUL into a zeroed field, so the bytes after its 13
// characters stay zero.
constexpr char kImplementation[] = "*KSO OstrelUD";
// Every bit of the low fifteen; UdfApplyAttributes later clears or restores only the three write
// bits in it, so a read-only entry built from this value reads 0x77BD.
constexpr ULONG kPermissionsAll = 0x7FFF;
constexpr ULONG kWritePermissions = udf::PERM_OWNER_WRITE | udf::PERM_GROUP_WRITE | udf::PERM_OTHER_WRITE;
// The extended attribute area of a new entry: the header and one File
// Times attribute with the creation time.
constexpr ULONG kEaLength = sizeof(udf::ExtendedAttributeHeaderDescriptor) + sizeof(udf::FileTimesExtendedAttribute);
// The header takes 24 bytes and the File Times attribute 32, as the tests read them at offsets 0
// and 24; the header's two attribute locations point at this end.
static_assert(kEaLength == 56);

// Revision 0x150 gives version 2, and 0x200 or later gives 3; UdfBuildEntry uses the same 0x200
// threshold to choose an Extended File Entry, so the entries it builds pair Extended File Entries
// with version 3.
USHORT DescriptorVersion(PVCB vcb) { return vcb->UdfRevision >= 0x200 ? 3 : 2; }

// Writes the current system time into the caller's buffer in on-disc timestamp form, through
// UdfMakeTimestamp.
void Now(PIRP_CONTEXT context, UCHAR* timestamp) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  UdfMakeTimestamp(context, now, timestamp);
}

// Lays out the attribute area at `area`: a tagged header that shares the entry's tag location and
// version, then, right after it, one File Times attribute whose only time is `creation`.
void BuildExtendedAttributes(PIRP_CONTEXT context, UCHAR* area, USHORT version, ULONG location,
                             const UCHAR* creation) {
  udf::ExtendedAttributeHeaderDescriptor header{};
  header.Tag.TagIdentifier = udf::TAG_EAHD;
  header.Tag.DescriptorVersion = version;
  header.Tag.TagLocation = location;
  // Both locations equal the whole area length, which points past the File Times attribute, so no
  // implementation or application attributes follow it.
  header.ImplementationAttributesLocation = kEaLength;
  header.ApplicationAttributesLocation = kEaLength;
  udf::StoreRecord(area, header);
  // The CRC covers only the header after its 16-byte tag (24 − 16 = 8 bytes), so storing the File
  // Times attribute after sealing leaves the header's check valid.
  SealDescriptor(area, sizeof header - sizeof(udf::DescriptorTag));

  udf::FileTimesExtendedAttribute times{};
  times.Header.AttributeType = udf::EA_FILE_TIMES;
  times.Header.AttributeSubtype = 1;
  times.Header.AttributeLength = sizeof times;
  times.DataLength = sizeof(udf::Timestamp);
  // An existence value of 1, with DataLength of a single timestamp, records exactly one time, held
  // in FileTimes[0].
  times.FileTimeExistence = 1;
  times.FileTimes[0] = udf::LoadRecord<udf::Timestamp>(creation);
  udf::StoreRecord(area + sizeof header, times);
  (void)context;
}

// Both kinds of entry, with or without the extended attributes.
NTSTATUS Build(PIRP_CONTEXT context, UCHAR* entry, bool extended, bool attributesArea, ULONG tagLocation,
               ULONG uniqueIdLow, ULONG uniqueIdHigh, ULONG icbType, const ULONG* attributes) {
  // A null context gives a null volume, so a missing context, volume or buffer fails before any
  // byte is written.
  PVCB vcb = context ? context->Vcb : nullptr;
  if (!vcb || !entry) return STATUS_INVALID_PARAMETER;
  const ULONG blockSize = vcb->SectorSize;
  // The whole sector is cleared, so the buffer must hold at least SectorSize bytes; every field
  // not set below, including the allocation descriptor length, stays zero.
  std::memset(entry, 0, blockSize);
  const USHORT version = DescriptorVersion(vcb);
  // The tag is written first because UDF_ENTRY_SET and FixedPart take only the entry, and the same
  // call lands at different offsets for the two kinds.
  UDF_SET_FIELD(entry, DescriptorTag, TagIdentifier, USHORT(extended ? udf::TAG_EFE : udf::TAG_FE));
  UDF_SET_FIELD(entry, DescriptorTag, DescriptorVersion, version);
  UDF_SET_FIELD(entry, DescriptorTag, TagLocation, tagLocation);

  udf::IcbTag icb{};
  icb.StrategyType = 4;
  icb.MaximumNumberOfEntries = 1;
  icb.FileType = UCHAR(icbType & 0xFF);
  // Bits 8–15 of icbType become the flags, with the allocation type forced to embedded; for
  // example FT_REGULAR | (ARCHIVE | ALLOC_LONG) << 8 yields type FT_REGULAR and flags ARCHIVE |
  // EMBEDDED.
  icb.Flags = USHORT(((icbType >> 8) & 0xFF & ~udf::ICB_ALLOC_MASK) | udf::ICB_ALLOC_EMBEDDED);
  UDF_SET_FIELD(entry, FileEntry, Icb, icb);
  UDF_SET_FIELD(entry, FileEntry, Uid, ULONG(0xFFFFFFFF));
  UDF_SET_FIELD(entry, FileEntry, Gid, ULONG(0xFFFFFFFF));
  UDF_SET_FIELD(entry, FileEntry, Permissions, kPermissionsAll);

  UCHAR now[sizeof(udf::Timestamp)];
  Now(context, now);
  // One reading of the clock serves the access, modification and attribute times, and the same
  // bytes become the creation time in the attribute area, so all four agree.
  const auto stamp = udf::LoadRecord<udf::Timestamp>(now);
  UDF_ENTRY_SET(entry, AccessTime, stamp);
  UDF_ENTRY_SET(entry, ModificationTime, stamp);
  UDF_ENTRY_SET(entry, AttributeTime, stamp);

  UCHAR identifier[sizeof(udf::EntityIdentifier)];
  NTSTATUS status = UdfBuildImplementationId(context, vcb, identifier);
  // On this failure the entry is left partly filled and unsealed.
  if (!NT_SUCCESS(status)) return status;
  UDF_ENTRY_SET(entry, ImplementationIdentifier, udf::LoadRecord<udf::EntityIdentifier>(identifier));
  // The high half is shifted above the low one: 0x22 and 0x11 give 0x0000002200000011.
  UDF_ENTRY_SET(entry, UniqueId, ULONGLONG(uniqueIdHigh) << 32 | uniqueIdLow);
  if (attributesArea) {
    UDF_ENTRY_SET(entry, LengthOfExtendedAttributes, kEaLength);
    // The area starts right after the fixed part (176 bytes for a File Entry, 216 for an Extended
    // one), and its header carries the entry's own tag location.
    BuildExtendedAttributes(context, entry + FixedPart(entry), version, tagLocation, now);
  }
  // UdfApplyAttributes seals the entry itself, so each path seals exactly once, after the last
  // field is set.
  if (attributes) return UdfApplyAttributes(context, entry, *attributes);
  SealEntry(entry, blockSize);
  return STATUS_SUCCESS;
}

}  // namespace

// Builds the entity identifier from the name bytes and a suffix of 'R', then 'W' only when the
// volume's space manager is of the plain bitmap type; with no space manager, or any other type,
// the second suffix byte stays 0.
NTSTATUS UdfBuildImplementationId(PIRP_CONTEXT, PVCB vcb, UCHAR* identifier) {
  if (!vcb || !identifier) return STATUS_INVALID_PARAMETER;
  udf::EntityIdentifier id{};
  std::memcpy(id.Identifier, kImplementation, sizeof kImplementation - 1);
  id.IdentifierSuffix[0] = 'R';
  if (vcb->SpaceManager && vcb->SpaceManager->Type == UdfSpaceBitmap) id.IdentifierSuffix[1] = 'W';
  udf::StoreRecord(identifier, id);
  return STATUS_SUCCESS;
}

// Sets or clears the archive and system ICB flags from the matching attributes, then clears the
// three write bits for read-only or restores them otherwise. It reseals with the volume's sector
// size, or udf::kBlockSize when there is no context or volume.
NTSTATUS UdfApplyAttributes(PIRP_CONTEXT context, UCHAR* entry, ULONG attributes) {
  USHORT flags = IcbFlags(entry);
  flags = USHORT((attributes & FILE_ATTRIBUTE_ARCHIVE) ? flags | udf::ICB_FLAG_ARCHIVE : flags & ~udf::ICB_FLAG_ARCHIVE);
  flags = USHORT((attributes & FILE_ATTRIBUTE_SYSTEM) ? flags | udf::ICB_FLAG_SYSTEM : flags & ~udf::ICB_FLAG_SYSTEM);
  UDF_SET_FIELD(entry, FileEntry, Icb.Flags, flags);
  ULONG permissions = UDF_FIELD(entry, FileEntry, Permissions);
  permissions = (attributes & FILE_ATTRIBUTE_READONLY) ? permissions & ~kWritePermissions : permissions | kWritePermissions;
  UDF_SET_FIELD(entry, FileEntry, Permissions, permissions);
  SealEntry(entry, context && context->Vcb ? context->Vcb->SectorSize : udf::kBlockSize);
  return STATUS_SUCCESS;
}

// A File Entry with the attribute area, whatever the volume's revision.
NTSTATUS UdfBuildFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                           ULONG uniqueIdHigh, ULONG icbType, const ULONG* attributes) {
  return Build(context, entry, false, true, tagLocation, uniqueIdLow, uniqueIdHigh, icbType, attributes);
}

// An Extended File Entry with the attribute area, whatever the volume's revision.
NTSTATUS UdfBuildExtendedFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                                   ULONG uniqueIdHigh, ULONG icbType, const ULONG* attributes) {
  return Build(context, entry, true, true, tagLocation, uniqueIdLow, uniqueIdHigh, icbType, attributes);
}

NTSTATUS UdfBuildEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow, ULONG uniqueIdHigh,
                       ULONG icbType, const ULONG* attributes) {
  if (!context || !context->Vcb) return STATUS_INVALID_PARAMETER;
  // Chooses the kind by the same 0x200 threshold DescriptorVersion uses.
  return Build(context, entry, context->Vcb->UdfRevision >= 0x200, true, tagLocation, uniqueIdLow, uniqueIdHigh,
               icbType, attributes);
}

// The VAT builders leave out the attribute area and the attributes, so LengthOfExtendedAttributes
// stays 0 and the fixed part is followed directly by free room.
NTSTATUS UdfBuildVatFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                              ULONG uniqueIdHigh, ULONG icbType) {
  return Build(context, entry, false, false, tagLocation, uniqueIdLow, uniqueIdHigh, icbType, nullptr);
}

NTSTATUS UdfBuildVatExtendedFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                                      ULONG uniqueIdHigh, ULONG icbType) {
  return Build(context, entry, true, false, tagLocation, uniqueIdLow, uniqueIdHigh, icbType, nullptr);
}
