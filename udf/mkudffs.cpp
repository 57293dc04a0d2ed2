// The build driver: from the format run's request to a finished image.
#include "mkudffs.h"

#include <cstring>

#include <ostrel/clock.h>

#include "defaults.h"
#include "udf_errors.h"
#include "unicode.h"

namespace udf {

namespace {

// Rows 2 (rewritable) and 3 (write-once, pseudo-overwrite) of the layout
// sizing table: {alignment, numerator, denominator, minimum} per entry.
constexpr LayoutSizingEntry kSizingRows[2][7] = {
    {{32, 0, 1, 32}, {32, 0, 1, 32}, {32, 0, 1, 32}, {32, 0, 1, 1024}, {1, 0, 1, 0}, {1, 0, 1, 0}, {32, 0, 1, 0}},
    {{1, 0, 1, 16}, {1, 0, 1, 1}, {1, 0, 1, 0}, {1, 0, 1, 0}, {32, 0, 1, 32}, {32, 0, 1, 2048}, {1, 0, 1, 0}},
};

// Indexed by UdfBuildRequest::RevisionIndex only after PrepareVolumeImage has checked that it lies
// in 0 to 3.
constexpr uint16_t kRevisions[4] = {0x0150, 0x0200, 0x0250, 0x0260};

LogicalVolumeDescriptor* Lvd(VolumeImage& image) {
  // The descriptor lives in a whole-block buffer, so partition maps can follow its fixed part.
  return reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
}

// Appends a map behind the descriptor's fixed part and makes the integrity
// descriptor's tables anew, one zero entry per map.
uint8_t* AppendPartitionMap(VolumeImage& image, const void* map, uint32_t length) {
  LogicalVolumeDescriptor* lvd = Lvd(image);
  // Fails without changing anything when the maps so far plus the new one would pass the end of
  // the block.
  if (sizeof(LogicalVolumeDescriptor) + lvd->MapTableLength + length > kBlockSize) return nullptr;
  // Maps are packed back to back: the new one starts where MapTableLength says the previous ones
  // end.
  uint8_t* at = image.Lvd[0] + sizeof(LogicalVolumeDescriptor) + lvd->MapTableLength;
  std::memcpy(at, map, length);
  lvd->MapTableLength += length;
  lvd->NumberOfPartitionMaps += 1;
  uint32_t count = lvd->NumberOfPartitionMaps;
  image.Lvid->NumberOfPartitions = count;
  image.Lvid->LengthOfImplementationUse = sizeof(LvidImplementationUse);
  // Both tables are allocated anew at the new count on each call, and the earlier, shorter arrays
  // stay in the pool until it is released.
  image.LvidFreeSpace = image.Pool->AllocateArray<uint32_t>(count);
  image.LvidSize = image.Pool->AllocateArray<uint32_t>(count);
  if (image.LvidFreeSpace == nullptr || image.LvidSize == nullptr) return nullptr;
  return at;
}

void SetSuffixRevision(EntityIdentifier& id, uint16_t revision) {
  // Low byte first: 0x0250 is stored as 0x50, then 0x02.
  id.IdentifierSuffix[0] = uint8_t(revision);
  id.IdentifierSuffix[1] = uint8_t(revision >> 8);
}

}  // namespace

void CopyLayoutSizingRow(VolumeImage& image, int row) {
  // Any row other than 3 selects row 2's values.
  std::memcpy(image.Sizing, kSizingRows[row == 3 ? 1 : 0], sizeof image.Sizing);
}

bool AddType1PartitionMap(VolumeImage& image, uint16_t partition) {
  // The values fill the map's fields in declaration order, ending with the partition number.
  Type1PartitionMap map{1, 6, 1, partition};
  return AppendPartitionMap(image, &map, sizeof map) != nullptr;
}

bool AddSparablePartitionMap(VolumeImage& image, uint16_t partition, uint16_t packetLength) {
  SparablePartitionMap map = Defaults().SparableMap;
  SetSuffixRevision(map.PartitionTypeIdentifier, image.Revision);
  map.PartitionNumber = partition;
  map.PacketLength = packetLength;
  // Two sparing tables of SparingTable size each. Once the map is added, image.PacketLength
  // follows the packet length this map records.
  map.NumberOfSparingTables = 2;
  map.SizeOfEachSparingTable = sizeof(SparingTable);
  if (AppendPartitionMap(image, &map, sizeof map) == nullptr) return false;
  image.HasSparableMap = true;
  image.PacketLength = packetLength;
  return true;
}

bool AddMetadataPartitionMap(VolumeImage& image, uint16_t partition, uint16_t alignment, bool duplicate) {
  MetadataPartitionMap map = Defaults().MetadataMap;
  SetSuffixRevision(map.PartitionTypeIdentifier, image.Revision);
  map.PartitionNumber = partition;
  // Allocation unit of 2048. Bit 0 of Flags records whether the metadata is duplicated, and the
  // same choice is kept in image.DuplicateMetadata.
  map.AllocationUnitSize = 2048;
  map.AlignmentUnitSize = alignment;
  map.Flags = duplicate ? 1 : 0;
  if (AppendPartitionMap(image, &map, sizeof map) == nullptr) return false;
  image.DuplicateMetadata = duplicate;
  return true;
}

bool AddVirtualPartitionMap(VolumeImage& image, uint16_t partition) {
  VirtualPartitionMap map = Defaults().VirtualMap;
  SetSuffixRevision(map.PartitionTypeIdentifier, image.Revision);
  map.PartitionNumber = partition;
  return AppendPartitionMap(image, &map, sizeof map) != nullptr;
}

uint32_t PrepareVolumeImage(VolumeImage& image, UdfBuildRequest& request, time_t now) {
  // The templates must be ready before InitVolumeImage copies them.
  InitDefaultDescriptors();
  if (!InitVolumeImage(image, BuilderMemPool(), now)) return UDF_ERROR(MODULE_MEMMANA);

  image.StartBlock = request.StartBlock;
  image.MetadataFileStart = request.MetadataFileStart;
  image.MetadataFileSize = request.MetadataFileSize;
  image.MetadataMirrorStart = request.MetadataMirrorStart;
  // The request's flags are added to the default 8-bit label flag; a label with any high byte
  // swaps that flag for the 16-bit one.
  image.Flags = UDF_FLAG_LABEL_8BIT | request.Flags;
  if (LabelHasHighBytes(request.Label.c_str()))
    image.Flags = (image.Flags & ~uint32_t(UDF_FLAG_LABEL_8BIT)) | UDF_FLAG_LABEL_ANSI16;

  // The range check must come first because the index selects from kRevisions.
  if (request.RevisionIndex < 0 || request.RevisionIndex > 3) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (SetUdfRevision(image, kRevisions[request.RevisionIndex]) != 0) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // Either status value leads to a volume with no anchors at its end, as the layout tests check.
  if (request.BackgroundFormatStatus == 1 || request.BackgroundFormatStatus == 2)
    image.Flags |= UDF_FLAG_NO_END_ANCHORS;

  // Any packet length other than 16 is taken as 32.
  uint16_t packet = request.PacketLength == 16 ? 16 : 32;
  image.PacketLength = packet;
  image.Pd[0]->AccessType = request.AccessType;
  bool ok;
  // A VAT build gets a type 1 map and then a virtual map, a sparable build one sparable map, and
  // any other build one type 1 map. Metadata and pseudo-overwrite builds then add a metadata map
  // aligned to the packet length.
  if ((image.Flags & UDF_FLAG_VAT) != 0) {
    ok = AddType1PartitionMap(image, 0) && AddVirtualPartitionMap(image, 0);
  } else if ((image.Flags & UDF_FLAG_SPARABLE) != 0) {
    // Below UDF 2.50 the sparable packet is 32 whatever was asked. A build at revision index 1
    // with packet 16 gets 32-entry tables spaced 32 apart.
    ok = AddSparablePartitionMap(image, 0, image.Revision < 0x0250 ? 32 : packet);
  } else {
    ok = AddType1PartitionMap(image, 0);
  }
  if (ok && (image.Flags & (UDF_FLAG_METADATA | UDF_FLAG_POW)) != 0)
    ok = AddMetadataPartitionMap(image, 0, packet, request.FullMirror);
  if (!ok) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // Row 3 for VAT or pseudo-overwrite builds, row 2 otherwise.
  CopyLayoutSizingRow(image, (image.Flags & (UDF_FLAG_VAT | UDF_FLAG_POW)) != 0 ? 3 : 2);

  if (request.MountRainier) std::memcpy(image.Pd[0]->ImplementationUse, "MRW DISC", 8);

  // A label is recorded whole or not at all: never an empty or cut one in
  // place of the text the user was shown.
  const char* label = request.Label.c_str();
  if (CheckLabel(label) != LabelFault::None) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  // The volume identifier holds 32 bytes and the three logical volume identifiers 128 each; all
  // four use the label flags chosen above.
  EncodeLabelDstring(image.Pvd[0]->VolumeIdentifier, label, 32, image.Flags);
  EncodeLabelDstring(Lvd(image)->LogicalVolumeIdentifier, label, 128, image.Flags);
  EncodeLabelDstring(image.Iuvd[0]->Lvi.LogicalVolumeIdentifier, label, 128, image.Flags);
  EncodeLabelDstring(image.Fsd->LogicalVolumeIdentifier, label, 128, image.Flags);

  // Computed in 64 bits so StartBlock plus Size cannot wrap. A VAT build adds 512 blocks, so start
  // 1000 and size 5000 give 6512.
  uint64_t volumeBlocks = uint64_t(request.StartBlock) + request.Size;
  if ((image.Flags & UDF_FLAG_VAT) != 0) volumeBlocks += 512;
  // The end must still fit the 32-bit block numbers of the extent list.
  if (volumeBlocks > 0xFFFFFFFFull) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  image.FirstExtent->Blocks = uint32_t(volumeBlocks);

  // Zero-length ranges are skipped. Each other range becomes an EXT_BAD extent before layout,
  // which then places nothing on it.
  for (const DefectRange& defect : request.Defects)
    if (defect.Blocks != 0 && SetExtentType(image, EXT_BAD, defect.Start, defect.Blocks) == nullptr)
      return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  request.Defects.clear();
  return 0;
}

uint32_t BuildUdfVolume(UdfBuildRequest& request, CVolumeImageSink& sink) {
  VolumeImage image;
  // Wall-clock microseconds are cut to whole seconds for the timestamps and the volume set
  // identifier.
  time_t now = time_t(ostrel::Clock::Instance().WallMicros() / 1000000);
  uint32_t rc = PrepareVolumeImage(image, request, now);
  // The volume length is read only on success; after a failed InitVolumeImage, LastExtent is still
  // null from the memset.
  uint32_t volumeBlocks = rc == 0 ? image.LastExtent->End() : 0;
  // Each step runs only if every earlier one returned 0, so rc ends as the first failure's code.
  if (rc == 0) rc = LayOutVolume(image, volumeBlocks);
  if (rc == 0) rc = SetupVolumeRecognition(image);
  if (rc == 0) rc = SetupAnchors(image);
  if (rc == 0) rc = SetupPartitionContents(image, request.Size);
  if (rc == 0) rc = SetupVolumeDescriptorSequences(image);
  // The space bitmap fixup is skipped for pseudo-overwrite builds even when the bitmap flag is
  // set.
  if (rc == 0 && (image.Flags & UDF_FLAG_SPACE_BITMAP) != 0 && (image.Flags & UDF_FLAG_POW) == 0)
    rc = ApplySpaceBitmapFixup(image);
  if (rc == 0) rc = sink.WriteVolumeImage(image);
  // Runs on success and failure alike, so no pointer in image is valid after return. The sink must
  // finish with the image inside WriteVolumeImage.
  ReleaseBuildMemory();
  return rc;
}

}  // namespace udf
