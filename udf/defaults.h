// Default templates of every descriptor the builder records, with this
// system's on-disc identity, and the UDF revision setter.
#pragma once

#include <cstdint>

#include "udf/udf_records.h"

namespace udf {

struct VolumeImage;

struct DefaultDescriptors {
  PrimaryVolumeDescriptor Pvd;
  LogicalVolumeDescriptor Lvd;
  PartitionDescriptor Pd;
  UnallocatedSpaceDescriptor Usd;
  ImplementationUseVolumeDescriptor Iuvd;
  TerminatingDescriptor Td;
  LogicalVolumeIntegrityDescriptor Lvid;
  LvidImplementationUse LvidImplUse;
  SparingTable Sparing;
  FileSetDescriptor Fsd;
  FileEntry Fe;
  ExtendedFileEntry Efe;
  VirtualPartitionMap VirtualMap;
  MetadataPartitionMap MetadataMap;
  SparablePartitionMap SparableMap;
  VatHeader VatHdr;
  VatTrailer VatTrl;
};

inline constexpr char kApplicationId[] = "*KSO OstrelDisc";
inline constexpr char kImplementationId[] = "*KSO UDFFS";
inline constexpr char kDefaultLabel[] = "KSO-UDF";
inline constexpr char kLvInfo1[] = "KSO OstrelDisc 1.0.0";
inline constexpr char kLvInfo2[] = "KSO UDF 1.0.0 (2006/03/09)";
inline constexpr char kLvInfo3[] = "Tolvane Ostrel Disc support";
inline constexpr uint16_t kVatHeaderRevision = 0x0201;

DefaultDescriptors& Defaults();
// Restores every template; called at the start of every build.
void InitDefaultDescriptors();
// 0 when applied (or already the image's), 1 when not an accepted revision.
int SetUdfRevision(VolumeImage& image, uint16_t revision);
// Sets an entity identifier: text, then the suffix bytes.
void SetEntityId(EntityIdentifier& id, const char* text, const uint8_t* suffix, int suffixLength);
// Suffix of UDF identifiers: revision (u16), OS class 4, OS identifier 5.
void SetUdfIdentifier(EntityIdentifier& id, const char* text, uint16_t revision);
void SetDomainIdentifier(EntityIdentifier& id, uint16_t revision);
void SetImplementationIdentifier(EntityIdentifier& id);

}  // namespace udf
