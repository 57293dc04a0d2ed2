/*
 * Fills one process-wide set of descriptor templates with this implementation's identity and UDF
 * revision 0x0201, and rewrites the revision-dependent fields of a built image.
 * InitDefaultDescriptors zeroes the whole set and then fills it field by field, so any field it
 * does not assign stays zero. Defaults hands out that same object by reference. The
 * entity-identifier helpers all go through SetEntityId, which takes text plus suffix bytes that
 * start with the revision, low byte first. SetUdfRevision works only on the image's own
 * descriptors, never on the templates.
 */
#include "defaults.h"

#include <cstring>

#include "image.h"

namespace udf {

namespace {

// The single template set behind Defaults(). Changes made through that reference last until the
// next InitDefaultDescriptors zeroes and refills it.
DefaultDescriptors g_Defaults;

constexpr uint8_t kOsClassUnix = 4;
constexpr uint8_t kOsIdLinux = 5;

// Type 0 with the fixed "OSTA Compressed Unicode" name. The memset comes first so the rest of the
// info field is zero padding, and 23 is the name's length without a terminator.
void SetCharSpec(CharSpec& cs) {
  cs.CharacterSetType = 0;
  std::memset(cs.CharacterSetInfo, 0, sizeof cs.CharacterSetInfo);
  std::memcpy(cs.CharacterSetInfo, "OSTA Compressed Unicode", 23);
}

// 8-bit CS0 text; the length byte is filled when the image is initialised.
template <size_t N>
void SetText(uint8_t (&field)[N], const char* text) {
  // Zeroing first leaves every byte after the text at zero, including the final length byte.
  std::memset(field, 0, N);
  field[0] = 8;
  // The text is copied without its terminator, starting just after the compression byte.
  std::memcpy(field + 1, text, std::strlen(text));
}

// Assigning a value-initialised tag first clears every ICB field. Only strategy 4, a single entry
// and the ICB_ALLOC_EMBEDDED flag are then set.
void InitFileEntryIcb(IcbTag& icb) {
  icb = IcbTag{};
  icb.StrategyType = 4;
  icb.MaximumNumberOfEntries = 1;
  icb.Flags = ICB_ALLOC_EMBEDDED;
}

}  // namespace

DefaultDescriptors& Defaults() { return g_Defaults; }

// The whole identifier is cleared, flags included, so an identifier set twice keeps nothing of the
// first value. A suffix length of 0 skips the copy, which lets callers pass nullptr, as "+NSR03"
// does.
void SetEntityId(EntityIdentifier& id, const char* text, const uint8_t* suffix, int suffixLength) {
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.Identifier, text, std::strlen(text));
  if (suffixLength > 0) std::memcpy(id.IdentifierSuffix, suffix, size_t(suffixLength));
}

void SetUdfIdentifier(EntityIdentifier& id, const char* text, uint16_t revision) {
  // For revision 0x0201 the suffix bytes are 01 02 04 05.
  const uint8_t suffix[4] = {uint8_t(revision), uint8_t(revision >> 8), kOsClassUnix, kOsIdLinux};
  SetEntityId(id, text, suffix, 4);
}

void SetDomainIdentifier(EntityIdentifier& id, uint16_t revision) {
  // The revision is followed by one zero byte, so 0x0201 gives 01 02 00.
  const uint8_t suffix[3] = {uint8_t(revision), uint8_t(revision >> 8), 0};
  SetEntityId(id, "*OSTA UDF Compliant", suffix, 3);
}

void SetImplementationIdentifier(EntityIdentifier& id) {
  const uint8_t suffix[2] = {kOsClassUnix, kOsIdLinux};
  SetEntityId(id, kImplementationId, suffix, 2);
}

void InitDefaultDescriptors() {
  DefaultDescriptors& d = g_Defaults;
  std::memset(&d, 0, sizeof d);
  // This one revision feeds every UDF suffix and all three LVID revision fields. SetUdfRevision
  // later rewrites them in the image.
  const uint16_t rev = 0x0201;
  const uint8_t osSuffix[2] = {kOsClassUnix, kOsIdLinux};

  d.Pvd.VolumeDescriptorSequenceNumber = 1;
  d.Pvd.PrimaryVolumeDescriptorNumber = 0;
  SetText(d.Pvd.VolumeIdentifier, kDefaultLabel);
  d.Pvd.VolumeSequenceNumber = 1;
  d.Pvd.MaximumVolumeSequenceNumber = 1;
  d.Pvd.InterchangeLevel = 2;
  d.Pvd.MaximumInterchangeLevel = 3;
  d.Pvd.CharacterSetList = 1;
  d.Pvd.MaximumCharacterSetList = 1;
  SetText(d.Pvd.VolumeSetIdentifier, "FFFFFFFFKSO-UDF");
  SetCharSpec(d.Pvd.DescriptorCharacterSet);
  SetCharSpec(d.Pvd.ExplanatoryCharacterSet);
  SetEntityId(d.Pvd.ApplicationIdentifier, kApplicationId, osSuffix, 2);
  SetImplementationIdentifier(d.Pvd.ImplementationIdentifier);
  d.Pvd.Flags = 1;

  d.Lvd.VolumeDescriptorSequenceNumber = 2;
  SetCharSpec(d.Lvd.DescriptorCharacterSet);
  SetText(d.Lvd.LogicalVolumeIdentifier, kDefaultLabel);
  d.Lvd.LogicalBlockSize = kBlockSize;
  SetDomainIdentifier(d.Lvd.DomainIdentifier, rev);
  SetImplementationIdentifier(d.Lvd.ImplementationIdentifier);

  d.Pd.VolumeDescriptorSequenceNumber = 5;
  d.Pd.PartitionFlags = 1;
  d.Pd.PartitionNumber = 0;
  SetEntityId(d.Pd.PartitionContents, "+NSR03", nullptr, 0);
  SetImplementationIdentifier(d.Pd.ImplementationIdentifier);

  d.Usd.VolumeDescriptorSequenceNumber = 6;

  d.Iuvd.VolumeDescriptorSequenceNumber = 4;
  SetUdfIdentifier(d.Iuvd.ImplementationIdentifier, "*UDF LV Info", rev);
  SetCharSpec(d.Iuvd.Lvi.LviCharset);
  SetText(d.Iuvd.Lvi.LogicalVolumeIdentifier, kDefaultLabel);
  SetText(d.Iuvd.Lvi.LvInfo1, kLvInfo1);
  SetText(d.Iuvd.Lvi.LvInfo2, kLvInfo2);
  SetText(d.Iuvd.Lvi.LvInfo3, kLvInfo3);
  SetImplementationIdentifier(d.Iuvd.Lvi.ImplementationId);

  d.Lvid.IntegrityType = 1;
  SetImplementationIdentifier(d.LvidImplUse.ImplementationId);
  d.LvidImplUse.MinimumUdfReadRevision = rev;
  d.LvidImplUse.MinimumUdfWriteRevision = rev;
  d.LvidImplUse.MaximumUdfWriteRevision = rev;

  SetUdfIdentifier(d.Sparing.SparingIdentifier, "*UDF Sparing Table", rev);

  d.Fsd.InterchangeLevel = 3;
  d.Fsd.MaximumInterchangeLevel = 3;
  d.Fsd.CharacterSetList = 1;
  d.Fsd.MaximumCharacterSetList = 1;
  SetCharSpec(d.Fsd.LogicalVolumeIdentifierCharacterSet);
  SetText(d.Fsd.LogicalVolumeIdentifier, kDefaultLabel);
  SetCharSpec(d.Fsd.FileSetCharacterSet);
  SetText(d.Fsd.FileSetIdentifier, kDefaultLabel);
  SetText(d.Fsd.CopyrightFileIdentifier, "Copyright");
  SetText(d.Fsd.AbstractFileIdentifier, "Abstract");
  SetDomainIdentifier(d.Fsd.DomainIdentifier, rev);

  InitFileEntryIcb(d.Fe.Icb);
  d.Fe.Permissions = 0x7CA5;
  SetImplementationIdentifier(d.Fe.ImplementationIdentifier);
  InitFileEntryIcb(d.Efe.Icb);
  d.Efe.Permissions = 0x7CA5;
  SetImplementationIdentifier(d.Efe.ImplementationIdentifier);

  d.VirtualMap.PartitionMapType = 2;
  d.VirtualMap.PartitionMapLength = 64;
  SetUdfIdentifier(d.VirtualMap.PartitionTypeIdentifier, "*UDF Virtual Partition", rev);
  d.VirtualMap.VolumeSequenceNumber = 1;

  d.MetadataMap.PartitionMapType = 2;
  d.MetadataMap.PartitionMapLength = 64;
  SetUdfIdentifier(d.MetadataMap.PartitionTypeIdentifier, "*UDF Metadata Partition", rev);
  d.MetadataMap.VolumeSequenceNumber = 1;

  d.SparableMap.PartitionMapType = 2;
  d.SparableMap.PartitionMapLength = 64;
  SetUdfIdentifier(d.SparableMap.PartitionTypeIdentifier, "*UDF Sparable Partition", rev);
  d.SparableMap.VolumeSequenceNumber = 1;
  d.SparableMap.PacketLength = 32;

  d.VatHdr.LengthOfHeader = sizeof(VatHeader);
  d.VatHdr.LengthOfImplementationUse = 0;
  SetText(d.VatHdr.LogicalVolumeIdentifier, kDefaultLabel);
  // Unlike the other labels, this one's length byte is set here: 1 for the leading compression
  // byte plus the label's characters.
  d.VatHdr.LogicalVolumeIdentifier[127] = uint8_t(1 + std::strlen(kDefaultLabel));
  d.VatHdr.PreviousVatIcbLocation = 0xFFFFFFFF;
  d.VatHdr.MinimumUdfReadRevision = kVatHeaderRevision;
  d.VatHdr.MinimumUdfWriteRevision = kVatHeaderRevision;
  d.VatHdr.MaximumUdfWriteRevision = kVatHeaderRevision;

  SetUdfIdentifier(d.VatTrl.EntityId, "*UDF Virtual Alloc Tbl", rev);
  d.VatTrl.PreviousVatIcbLocation = 0;
}

namespace {
void SetSuffixRevision(EntityIdentifier& id, uint16_t revision) {
  id.IdentifierSuffix[0] = uint8_t(revision);
  id.IdentifierSuffix[1] = uint8_t(revision >> 8);
}
}  // namespace

int SetUdfRevision(VolumeImage& image, uint16_t revision) {
  // Asking for the image's current revision returns success without touching any descriptor.
  if (revision == image.Revision) return 0;
  switch (revision) {
    // Any other value returns 1 and leaves both the image and its Revision unchanged.
    case 0x0102: case 0x0150: case 0x0200: case 0x0201: case 0x0250: case 0x0260: break;
    default: return 1;
  }
  image.Revision = revision;
  for (PartitionDescriptor* pd : image.Pd) {
    if (pd == nullptr) continue;
    // Revisions below 0x0200 get "+NSR02" and the rest "+NSR03". For example, 0x0150 gives
    // "+NSR02" and suffix bytes 50 01.
    SetEntityId(pd->PartitionContents, revision < 0x0200 ? "+NSR02" : "+NSR03", nullptr, 0);
  }
  if (image.Fsd != nullptr) SetSuffixRevision(image.Fsd->DomainIdentifier, revision);
  // The logical volume descriptors are held as raw bytes and read through the descriptor layout.
  // Only the two revision bytes of the suffix change, so the OS bytes and the trailing zero stay
  // as they were.
  for (uint8_t* lvd : image.Lvd)
    if (lvd != nullptr) SetSuffixRevision(reinterpret_cast<LogicalVolumeDescriptor*>(lvd)->DomainIdentifier, revision);
  for (ImplementationUseVolumeDescriptor* iuvd : image.Iuvd)
    if (iuvd != nullptr) SetSuffixRevision(iuvd->ImplementationIdentifier, revision);
  // Only the first sparing table is updated.
  if (image.SparingTables[0] != nullptr)
    SetSuffixRevision(reinterpret_cast<SparingTable*>(image.SparingTables[0])->SparingIdentifier, revision);
  if (image.LvidImplUse != nullptr) {
    image.LvidImplUse->MinimumUdfReadRevision = revision;
    image.LvidImplUse->MinimumUdfWriteRevision = revision;
    image.LvidImplUse->MaximumUdfWriteRevision = revision;
  }
  return 0;
}

}  // namespace udf
