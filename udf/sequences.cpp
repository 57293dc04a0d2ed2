// Volume recognition, anchors, the volume descriptor sequences, the
// integrity sequence, sparing tables and the space-bitmap fix-up.
#include <cstring>

#include "file.h"
#include "mkudffs.h"
#include "udf_errors.h"

namespace udf {

namespace {

// Copies length bytes into new image data, adds them to extent as descriptor id at block offset
// offset, and tags the descriptor unless tag is false. Returns nullptr when either the data or the
// descriptor cannot be made.
ImageDescriptor* Record(VolumeImage& image, ImageExtent* extent, uint16_t id, uint32_t offset, const void* bytes,
                        uint64_t length, bool tag = true) {
  ImageData* data = NewImageData(image, length, bytes);
  if (data == nullptr) return nullptr;
  ImageDescriptor* d = AddDescriptor(image, extent, id, offset, length, data);
  if (d != nullptr && tag) TagDescriptor(image, extent, d);
  return d;
}

// The main copy and a byte copy, tagged again, in the reserve sequence.
bool RecordBoth(VolumeImage& image, ImageExtent* main, ImageExtent* reserve, uint16_t id, uint32_t offset,
                const void* bytes, uint64_t length) {
  // The reserve copy is only attempted once the main copy is recorded. A failure of either gives
  // false, and the caller turns that into a step failure.
  return Record(image, main, id, offset, bytes, length) != nullptr &&
         Record(image, reserve, id, offset, bytes, length) != nullptr;
}

}  // namespace

// Records three untagged structures at offsets 0, 1 and 2 of the recognition extent. The middle
// identifier follows the revision: 0x0150 gives NSR02, and 0x0200 or above gives NSR03. Returns 0
// with nothing recorded when there is no recognition extent.
uint32_t SetupVolumeRecognition(VolumeImage& image) {
  ImageExtent* vrs = NextExtentOfType(image.FirstExtent, EXT_VRS);
  if (vrs == nullptr) return 0;  // the bridge image carries the recognition sequence
  const char* ids[3] = {"BEA01", image.Revision < 0x0200 ? "NSR02" : "NSR03", "TEA01"};
  for (uint32_t i = 0; i < 3; ++i) {
    VolumeStructureDescriptor vsd{};
    vsd.StructureType = 0;
    // Exactly five identifier bytes are copied, with no terminator.
    std::memcpy(vsd.StandardIdentifier, ids[i], 5);
    vsd.StructureVersion = 1;
    ImageDescriptor* d = Record(image, vrs, 0, i, &vsd, sizeof vsd, false);
    if (d == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    // image.Vrs points at the recorded buffer, not at the local vsd, which goes out of scope.
    image.Vrs[i] = reinterpret_cast<VolumeStructureDescriptor*>(d->FirstData->Buffer);
  }
  return 0;
}

// Each anchor extent, up to four, gets a pointer to both sequences as a byte length and a start
// block. A 16-block main sequence at block 32 gives {16 * kBlockSize, 32}. Both sequence extents
// must exist; their codes are returned without StepFailure.
uint32_t SetupAnchors(VolumeImage& image) {
  ImageExtent* pvds = NextExtentOfType(image.FirstExtent, EXT_PVDS);
  ImageExtent* rvds = NextExtentOfType(image.FirstExtent, EXT_RVDS);
  if (pvds == nullptr) return kErrNoPvdsExtent;
  if (rvds == nullptr) return kErrNoRvdsExtent;
  int count = 0;
  for (ImageExtent* e = NextExtentOfType(image.FirstExtent, EXT_ANCHOR); e != nullptr && count < 4;
       e = NextExtentOfType(e->Next, EXT_ANCHOR)) {
    AnchorVolumeDescriptorPointer avdp{};
    avdp.MainVolumeDescriptorSequenceExtent = {pvds->Blocks * kBlockSize, pvds->Start};
    avdp.ReserveVolumeDescriptorSequenceExtent = {rvds->Blocks * kBlockSize, rvds->Start};
    ImageDescriptor* d = Record(image, e, TAG_ANCHOR, 0, &avdp, sizeof avdp);
    if (d == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    // The count bound in the loop keeps this index below 4; anchor extents past the fourth are
    // left unrecorded.
    image.Anchors[count++] = reinterpret_cast<AnchorVolumeDescriptorPointer*>(d->FirstData->Buffer);
  }
  return 0;
}

namespace {

// Lays out the integrity descriptor, then a 4-byte free-space entry per partition, then a 4-byte
// size entry per partition, then the implementation use. With one partition the tables add 8
// bytes. The type is 0 with the VAT flag and 1 otherwise.
uint32_t RecordIntegrity(VolumeImage& image, ImageExtent* lvidExtent) {
  uint32_t partitions = image.Lvid->NumberOfPartitions;
  // These are set in image.Lvid before the copy, so the recorded bytes carry them.
  image.Lvid->IntegrityType = (image.Flags & UDF_FLAG_VAT) != 0 ? 0 : 1;
  image.Lvid->LengthOfImplementationUse = sizeof(LvidImplementationUse);
  uint64_t length = sizeof(LogicalVolumeIntegrityDescriptor) + 8ull * partitions + sizeof(LvidImplementationUse);
  ImageData* data = NewImageData(image, length, nullptr);
  if (data == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  uint8_t* p = data->Buffer;
  std::memcpy(p, image.Lvid, sizeof(LogicalVolumeIntegrityDescriptor));
  p += sizeof(LogicalVolumeIntegrityDescriptor);
  // ApplySpaceBitmapFixup later patches partition 0's entry here, at offset
  // sizeof(LogicalVolumeIntegrityDescriptor), so this order of tables must stay.
  std::memcpy(p, image.LvidFreeSpace, 4ull * partitions);
  p += 4ull * partitions;
  std::memcpy(p, image.LvidSize, 4ull * partitions);
  p += 4ull * partitions;
  std::memcpy(p, image.LvidImplUse, sizeof(LvidImplementationUse));
  ImageDescriptor* d = AddDescriptor(image, lvidExtent, TAG_LVID, 0, length, data);
  if (d == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  TagDescriptor(image, lvidExtent, d);
  // A terminating descriptor at offset 1 is only written when the extent has a second block to
  // hold it.
  if (lvidExtent->Blocks > 1) {
    TerminatingDescriptor td{};
    if (Record(image, lvidExtent, TAG_TD, 1, &td, sizeof td) == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  }
  return 0;
}

// Does nothing and succeeds unless both a sparing-space extent and a sparing-table extent exist.
// The sparable map is read from just after the LVD in image.Lvd[0]. With 1024 space blocks and a
// packet of 32, n = 32 and size = sizeof(SparingTable) + 256.
uint32_t SetupSparingTables(VolumeImage& image) {
  ImageExtent* space = NextExtentOfType(image.FirstExtent, EXT_SSPACE);
  ImageExtent* first = NextExtentOfType(image.FirstExtent, EXT_STABLE);
  if (space == nullptr || first == nullptr) return 0;
  auto* map = reinterpret_cast<SparablePartitionMap*>(image.Lvd[0] + sizeof(LogicalVolumeDescriptor));
  uint32_t packet = map->PacketLength;
  uint32_t n = space->Blocks / packet;
  uint32_t size = uint32_t(sizeof(SparingTable)) + 8 * n;
  // The table must fit one block, and n must fit the 16-bit ReallocationTableLength.
  if (size > kBlockSize || n > 0xFFFF) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // Written into the map before SetupVolumeDescriptorSequences records the LVD, which is why that
  // function calls this first.
  map->SizeOfEachSparingTable = size;
  int count = 0;
  for (ImageExtent* e = first; e != nullptr && count < 4; e = NextExtentOfType(e->Next, EXT_STABLE))
    map->LocationsOfSparingTables[count++] = e->Start;

  auto* table = reinterpret_cast<SparingTable*>(image.SparingTables[0]);
  table->ReallocationTableLength = uint16_t(n);
  auto* entries = reinterpret_cast<SparingEntry*>(image.SparingTables[0] + sizeof(SparingTable));
  // Entry i names the i-th packet of sparing space. With a start of 5000 and a packet of 32, entry
  // 2 names block 5064.
  for (uint32_t i = 0; i < n; ++i) entries[i] = {0xFFFFFFFFu, space->Start + i * packet};

  // Each table extent, up to four, gets its own tagged copy of the same bytes.
  int copy = 0;
  for (ImageExtent* e = first; e != nullptr && copy < 4; e = NextExtentOfType(e->Next, EXT_STABLE), ++copy)
    if (Record(image, e, TAG_SPARING_TABLE, 0, image.SparingTables[0], size) == nullptr)
      return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  return 0;
}

}  // namespace

// The order matters. The integrity sequence and the sparing tables are set up before the LVD is
// recorded, because the LVD carries the integrity extent and the sparing map fields. Descriptors
// go to offsets 0 to 5 in both sequences: PVD, LVD, PD, USD, IUVD and TD.
uint32_t SetupVolumeDescriptorSequences(VolumeImage& image) {
  ImageExtent* main = NextExtentOfType(image.FirstExtent, EXT_PVDS);
  ImageExtent* reserve = NextExtentOfType(image.FirstExtent, EXT_RVDS);
  ImageExtent* lvid = NextExtentOfType(image.FirstExtent, EXT_LVID);
  if (main == nullptr) return kErrNoPvdsExtent;
  if (reserve == nullptr) return kErrNoRvdsExtent;
  if (lvid == nullptr) return kErrNoLvidSequence;

  if (!RecordBoth(image, main, reserve, TAG_PVD, 0, image.Pvd[0], sizeof(PrimaryVolumeDescriptor)))
    return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  // Helpers already return a finished failure code, so rc is passed on unchanged.
  if (uint32_t rc = RecordIntegrity(image, lvid); rc != 0) return rc;
  if (uint32_t rc = SetupSparingTables(image); rc != 0) return rc;

  auto* lvd = reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
  lvd->IntegritySequenceExtent = {lvid->Blocks * kBlockSize, lvid->Start};
  // The length includes the partition map table, so the maps after the LVD, including the sparing
  // fields, are recorded.
  if (!RecordBoth(image, main, reserve, TAG_LVD, 1, image.Lvd[0], sizeof(LogicalVolumeDescriptor) + lvd->MapTableLength))
    return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (!RecordBoth(image, main, reserve, TAG_PD, 2, image.Pd[0], sizeof(PartitionDescriptor)))
    return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // Unallocated volume space: the free extents inside the writable area
  // (blocks below the start block belong to earlier sessions).
  auto* usd = reinterpret_cast<UnallocatedSpaceDescriptor*>(image.Usd[0]);
  // Extent descriptors follow the USD header, and room is how many fit in the rest of one block.
  // Extents past that are dropped.
  auto* ads = reinterpret_cast<ExtentAd*>(image.Usd[0] + sizeof(UnallocatedSpaceDescriptor));
  uint32_t count = 0;
  const uint32_t room = (kBlockSize - sizeof(UnallocatedSpaceDescriptor)) / sizeof(ExtentAd);
  for (ImageExtent* e = NextExtentOfType(image.FirstExtent, EXT_USPACE); e != nullptr && count < room;
       e = NextExtentOfType(e->Next, EXT_USPACE)) {
    // Empty extents are skipped, as are those ending at or before StartBlock. An extent from 900
    // to 1100 with StartBlock 1000 is still recorded whole.
    if (e->Blocks == 0 || e->End() <= image.StartBlock) continue;
    ads[count++] = {e->Blocks * kBlockSize, e->Start};
  }
  usd->NumberOfAllocationDescriptors = count;
  if (!RecordBoth(image, main, reserve, TAG_USD, 3, image.Usd[0], sizeof(UnallocatedSpaceDescriptor) + 8ull * count))
    return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (!RecordBoth(image, main, reserve, TAG_IUVD, 4, image.Iuvd[0], sizeof(ImplementationUseVolumeDescriptor)))
    return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  // The terminator at offset 5 is only recorded when the main sequence has a sixth block.
  if (main->Blocks > 5 &&
      !RecordBoth(image, main, reserve, TAG_TD, 5, image.Td[0], sizeof(TerminatingDescriptor)))
    return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // This expects the PVD copy to head the reserve extent's descriptor list.
  image.Pvd[1] = reinterpret_cast<PrimaryVolumeDescriptor*>(reserve->FirstDescriptor->FirstData->Buffer);
  return 0;
}

// Requires the bitmap descriptor and the partition extent, and must run after RecordIntegrity,
// since it patches the recorded LVD. It returns kErrNoLvidSequence otherwise.
uint32_t ApplySpaceBitmapFixup(VolumeImage& image) {
  ImageDescriptor* sbd = image.PartitionBitmap;
  ImageExtent* partition = NextExtentOfType(image.FirstExtent, EXT_PSPACE);
  if (sbd == nullptr || partition == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  uint8_t* bits = sbd->FirstData->Buffer + sizeof(SpaceBitmapDescriptor);
  uint32_t bytes;
  // The 4 bytes at offset 20 are read as the bitmap's length in bytes. The loop below never reads
  // words beyond it.
  std::memcpy(&bytes, sbd->FirstData->Buffer + 20, 4);
  // Any 32-block group of the first 1024 blocks that holds a used block is
  // wholly marked used.
  for (uint32_t word = 0; word < 32 && (word + 1) * 4 <= bytes; ++word) {
    uint32_t v;
    std::memcpy(&v, bits + word * 4, 4);
    // A word with even one bit clear becomes all zero; an all-ones word stays. A 64-byte bitmap
    // limits this to 16 words.
    if (v != 0xFFFFFFFFu) std::memset(bits + word * 4, 0, 4);
  }
  // Retagged because the bitmap bytes changed.
  TagDescriptor(image, partition, sbd);

  // Keep the integrity descriptor's free space equal to what the bitmap says.
  image.LvidFreeSpace[0] = CountFreePartitionBlocks(image);
  ImageExtent* lvid = NextExtentOfType(image.FirstExtent, EXT_LVID);
  ImageDescriptor* recorded = lvid != nullptr ? FindDescriptorById(lvid->FirstDescriptor, TAG_LVID) : nullptr;
  if (recorded == nullptr) return kErrNoLvidSequence;
  // Overwrites partition 0's free-space entry, which sits right after the fixed LVID part.
  std::memcpy(recorded->FirstData->Buffer + sizeof(LogicalVolumeIntegrityDescriptor), &image.LvidFreeSpace[0], 4);
  TagDescriptor(image, lvid, recorded);
  return 0;
}

}  // namespace udf
