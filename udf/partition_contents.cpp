// The contents of a freshly laid-out partition: space bitmap, metadata
// files, file set, root directory, non-allocatable space file and VAT.
#include <cstring>

#include "defaults.h"
#include "file.h"
#include "mkudffs.h"
#include "udf_errors.h"

namespace udf {

namespace {

// Metadata bitmaps with more bits than this get blocks of their own after the bitmap file entry;
// up to this many, the descriptor is embedded in that entry.
constexpr uint32_t kEmbeddedBitmapLimit = 14471;
// The leading byte is the UDF compression ID for 8-bit characters. Callers pass sizeof - 1 so that
// the terminating NUL is not part of the name.
constexpr uint8_t kNasStreamName[] = "\x08*UDF Non-Allocatable Space";
constexpr uint8_t kNasRootName[] = "\x08Non-Allocatable Space";

// Rounds value up to a multiple of unit, treating a zero unit as 1, so the value comes back
// unchanged. Example: RoundUp(13347, 32) gives 13378 / 32 = 418, and 418 * 32 = 13376. The result
// is truncated to 32 bits.
uint32_t RoundUp(uint64_t value, uint32_t unit) {
  if (unit == 0) unit = 1;
  return uint32_t((value + unit - 1) / unit * unit);
}

// Walks the partition maps stored right after the logical volume descriptor, where byte 0 is the
// map type and byte 1 is its length. It returns the first type-2 map whose identifier at offset 5
// names the metadata partition, or null if there is none.
MetadataPartitionMap* FindMetadataMap(VolumeImage& image) {
  auto* lvd = reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
  uint8_t* map = image.Lvd[0] + sizeof(LogicalVolumeDescriptor);
  uint8_t* end = map + lvd->MapTableLength;
  // A zero length byte ends the walk; otherwise `map += map[1]` would never advance.
  while (map < end && map[1] != 0) {
    if (map[0] == 2 && std::memcmp(map + 5, "*UDF Metadata Partition", 23) == 0)
      return reinterpret_cast<MetadataPartitionMap*>(map);
    map += map[1];
  }
  return nullptr;
}

// Builds a one-block long_ad for a partition block, with the partition reference that file
// structures use.
LongAd IcbOf(const VolumeImage& image, uint32_t block) {
  LongAd ad{};
  ad.ExtentLength = kBlockSize;
  ad.ExtentLocation = {block, FilePartitionReference(image)};
  return ad;
}

// Places the partition's unallocated space bitmap at partition block 0, one bit per partition
// block. A set bit means free, and the bitmap's own blocks are cleared. It then tags the
// descriptor.
uint32_t SetupSpaceBitmap(VolumeImage& image, ImageExtent* partition) {
  uint32_t n = partition->Blocks;
  uint32_t bytes = (n + 7) / 8;
  uint64_t length = sizeof(SpaceBitmapDescriptor) + bytes;
  ImageData* data = NewImageData(image, length, nullptr);
  if (data == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  auto* sbd = reinterpret_cast<SpaceBitmapDescriptor*>(data->Buffer);
  sbd->NumberOfBits = n;
  sbd->NumberOfBytes = bytes;
  uint8_t* bits = data->Buffer + sizeof(SpaceBitmapDescriptor);
  std::memset(bits, 0xFF, bytes);
  // Clears the padding bits past the last block. Example: n = 20 gives bytes = 3, and the last
  // byte becomes (1 << 4) - 1 = 0x0F, so only blocks 16–19 in it read as free.
  if (n % 8 != 0) bits[bytes - 1] = uint8_t((1u << (n % 8)) - 1);
  // These are the blocks the descriptor and its bits fill. They are marked used from bit 0 up,
  // matching the descriptor's place at offset 0.
  uint32_t own = uint32_t((length + kBlockSize - 1) / kBlockSize);
  for (uint32_t b = 0; b < own; ++b) bits[b >> 3] &= uint8_t(~(1u << (b & 7)));

  ImageDescriptor* d = AddDescriptor(image, partition, TAG_SBD, 0, length, data);
  if (d == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  image.PartitionBitmap = d;
  image.Pd[0]->PartitionContentsUse.UnallocatedSpaceBitmap = {own * kBlockSize, 0};
  // Free-space accounting drops by exactly the blocks the bitmap itself takes.
  image.LvidFreeSpace[0] -= own;
  TagDescriptor(image, partition, d);
  return 0;
}

// One of the three metadata system files: an extended file entry with one
// short allocation descriptor (or, for the bitmap, possibly embedded data).
ImageDescriptor* AddMetadataFileEntry(VolumeImage& image, ImageExtent* partition, uint32_t block, uint8_t fileType) {
  // The entry is given short allocation with no descriptors yet; PointAt or the embedded path
  // fills them in later. Its times are taken from the primary volume descriptor's recording time.
  ExtendedFileEntry efe = Defaults().Efe;
  efe.Icb.FileType = fileType;
  efe.Icb.Flags = ICB_ALLOC_SHORT;
  efe.Icb.ParentIcbLocation = {0, 0};
  Timestamp when = image.Pvd[0]->RecordingDateAndTime;
  efe.AccessTime = efe.ModificationTime = efe.AttributeTime = when;
  efe.UniqueId = 0;
  ImageData* data = NewImageData(image, sizeof efe, &efe);
  if (data == nullptr) return nullptr;
  return AddDescriptor(image, partition, TAG_EFE, block, sizeof efe, data);
}

// Appends exactly one short_ad (length in bytes, partition-relative block) to a metadata file
// entry. It then sets the descriptor length, both size fields and the recorded block count to
// match. Returns false only if the data chunk cannot be made.
bool PointAt(VolumeImage& image, ImageDescriptor* fe, uint32_t bytes, uint32_t block, uint32_t blocks) {
  ShortAd ad{bytes, block};
  ImageData* data = NewImageData(image, sizeof ad, &ad);
  if (data == nullptr) return false;
  AppendDescriptorData(fe, data);
  auto* efe = reinterpret_cast<ExtendedFileEntry*>(fe->FirstData->Buffer);
  efe->LengthOfAllocationDescriptors = sizeof ad;
  efe->InformationLength = bytes;
  efe->ObjectSize = bytes;
  efe->LogicalBlocksRecorded = blocks;
  return true;
}

// Places o blocks of metadata space at a partition block, or fails.
ImageExtent* PlaceMetadataSpace(VolumeImage& image, ImageExtent* partition, uint32_t start, uint32_t blocks) {
  // The sum is done in 64 bits so that a start near the 32-bit limit cannot wrap past the check.
  if (uint64_t(start) + blocks > image.Pd[0]->PartitionLength) return nullptr;
  // The metadata file and its mirror are allocated space of the partition.
  if ((image.Flags & UDF_FLAG_SPACE_BITMAP) != 0) {
    // With a space bitmap, the blocks are marked used in it. Without one, only the free count in
    // the integrity descriptor shrinks.
    if (!MarkPartitionBlocksUsed(image, start, blocks)) return nullptr;
  } else {
    image.LvidFreeSpace[0] -= blocks;
  }
  // The extent is converted to an absolute block by adding the partition's start.
  return SetExtentType(image, EXT_MSPACE, partition->Start + start, blocks);
}

// An explicit mirror start is absolute and is made partition-relative. Otherwise the mirror goes
// at two thirds of size, rounded up to the alignment. Example: size 30000 with alignment 64 gives
// 20000, which rounds to 20032.
uint32_t MirrorStart(const VolumeImage& image, uint32_t size, uint32_t alignment) {
  if (image.MetadataMirrorStart != 0) return image.MetadataMirrorStart - PartitionStart(image);
  return RoundUp(uint64_t(size) * 2 / 3, alignment);
}

// Creates the metadata, mirror and bitmap file entries, one block each, and records their
// locations in the metadata partition map. It builds a bitmap with o bits, all set (free). It then
// places o blocks of metadata space and, if the map's duplicate flag is set, a separate mirror of
// equal size. Each entry is tagged only after its extent has been written in.
uint32_t SetupMetadataFiles(VolumeImage& image, ImageExtent* partition, uint32_t size) {
  MetadataPartitionMap* map = FindMetadataMap(image);
  if (map == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  uint32_t block[3];
  ImageDescriptor* fe[3];
  const uint8_t types[3] = {FT_METADATA, FT_METADATA_MIRROR, FT_METADATA_BITMAP};
  for (int i = 0; i < 3; ++i) {
    block[i] = AllocateBlocks(image, partition, 0, 1, false, 1);
    if (block[i] == kNoBlock) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    fe[i] = AddMetadataFileEntry(image, partition, block[i], types[i]);
    if (fe[i] == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    image.MetadataFileEntries[i] = fe[i]->FirstData->Buffer;
  }
  map->MetadataFileLocation = block[0];
  map->MetadataBitmapFileLocation = block[2];

  // o is the metadata file's size in blocks. It defaults to the map's allocation unit size.
  uint32_t o = image.MetadataFileSize != 0 ? image.MetadataFileSize : map->AllocationUnitSize;
  uint32_t bitmapBytes = o / 8;
  uint32_t sbdLength = uint32_t(sizeof(SpaceBitmapDescriptor)) + bitmapBytes;
  ImageData* sbdData = NewImageData(image, sbdLength, nullptr);
  if (sbdData == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  auto* sbd = reinterpret_cast<SpaceBitmapDescriptor*>(sbdData->Buffer);
  sbd->NumberOfBits = o;
  sbd->NumberOfBytes = bitmapBytes;
  std::memset(sbdData->Buffer + sizeof(SpaceBitmapDescriptor), 0xFF, bitmapBytes);

  uint32_t lastBitmapBlock = block[2];
  auto* bitmapEfe = reinterpret_cast<ExtendedFileEntry*>(fe[2]->FirstData->Buffer);
  // A large bitmap is stored as a standalone descriptor in blocks allocated after the bitmap
  // entry, and the entry points at it. A small one has its descriptor bytes stored as the entry's
  // embedded data.
  if (o > kEmbeddedBitmapLimit) {
    uint32_t blocks = (sbdLength + kBlockSize - 1) / kBlockSize;
    uint32_t at = AllocateBlocks(image, partition, block[2] + 1, blocks, false, 1);
    if (at == kNoBlock) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    ImageDescriptor* own = AddDescriptor(image, partition, TAG_SBD, at, sbdLength, sbdData);
    if (own == nullptr || !PointAt(image, fe[2], sbdLength, at, blocks)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    image.MetadataBitmapHolder = own;
    image.MetadataBitmapSbdLocation = at;
    lastBitmapBlock = at + blocks - 1;
  } else {
    bitmapEfe->Icb.Flags = ICB_ALLOC_EMBEDDED;
    AppendDescriptorData(fe[2], sbdData);
    bitmapEfe->LengthOfAllocationDescriptors = sbdLength;
    bitmapEfe->InformationLength = sbdLength;
    bitmapEfe->ObjectSize = sbdLength;
    image.MetadataBitmapHolder = fe[2];
    image.MetadataBitmapSbdLocation = block[2];
  }
  image.MetadataBitmapExtent = partition;
  image.MetadataBitmapSbd = sbdData->Buffer;

  uint32_t alignment = map->AlignmentUnitSize;
  // By default the metadata file starts 16 blocks past the last bitmap block, rounded to the
  // alignment unit. Example: last bitmap block 4 with alignment 32 gives 20, which rounds to 32.
  uint32_t metaStart = image.MetadataFileStart != 0 ? image.MetadataFileStart - PartitionStart(image)
                                                     : RoundUp(uint64_t(lastBitmapBlock) + 16, alignment);
  image.MetadataExtent = PlaceMetadataSpace(image, partition, metaStart, o);
  if (image.MetadataExtent == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (!PointAt(image, fe[0], o * kBlockSize, metaStart, o)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  map->MetadataMirrorFileLocation = block[1];
  uint32_t mirrorStart = metaStart;
  // Bit 0 of the map flags is the duplicate-metadata flag. When it is clear, the mirror entry
  // points at the same blocks as the main file.
  if (map->Flags & 1) {
    mirrorStart = MirrorStart(image, size, alignment);
    image.MirrorExtent = PlaceMetadataSpace(image, partition, mirrorStart, o);
    if (image.MirrorExtent == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  }
  if (!PointAt(image, fe[1], o * kBlockSize, mirrorStart, o)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // Tagging comes after PointAt so that each tag covers the final lengths.
  TagDescriptor(image, partition, fe[0]);
  TagDescriptorAt(image, partition, fe[1], block[1]);
  RetagMetadataBitmap(image);
  // When the bitmap is embedded, fe[2] is the holder and is not tagged again here.
  if (image.MetadataBitmapHolder != fe[2]) TagDescriptor(image, partition, fe[2]);
  return 0;
}

// For pseudo-overwrite volumes there are only the metadata and mirror entries. The bitmap file
// location is set to 0xFFFFFFFF. Without an explicit start, the metadata file begins at partition
// block 17.
uint32_t SetupPowMetadataFiles(VolumeImage& image, ImageExtent* partition, uint32_t size) {
  MetadataPartitionMap* map = FindMetadataMap(image);
  if (map == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  ImageDescriptor* fe[2];
  uint32_t block[2];
  const uint8_t types[2] = {FT_METADATA, FT_METADATA_MIRROR};
  for (int i = 0; i < 2; ++i) {
    block[i] = AllocateBlocks(image, partition, 0, 1, false, 1);
    if (block[i] == kNoBlock) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    fe[i] = AddMetadataFileEntry(image, partition, block[i], types[i]);
    if (fe[i] == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    image.MetadataFileEntries[i] = fe[i]->FirstData->Buffer;
  }
  map->MetadataFileLocation = block[0];
  map->MetadataMirrorFileLocation = block[1];
  map->MetadataBitmapFileLocation = 0xFFFFFFFFu;

  uint32_t o = image.MetadataFileSize != 0 ? image.MetadataFileSize : map->AllocationUnitSize;
  uint32_t metaStart = image.MetadataFileStart != 0 ? image.MetadataFileStart - PartitionStart(image) : 17;
  image.MetadataExtent = PlaceMetadataSpace(image, partition, metaStart, o);
  if (image.MetadataExtent == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (!PointAt(image, fe[0], o * kBlockSize, metaStart, o)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  uint32_t mirrorStart = metaStart;
  if (map->Flags & 1) {
    mirrorStart = MirrorStart(image, size, map->AlignmentUnitSize);
    image.MirrorExtent = PlaceMetadataSpace(image, partition, mirrorStart, o);
    if (image.MirrorExtent == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  }
  if (!PointAt(image, fe[1], o * kBlockSize, mirrorStart, o)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  TagDescriptor(image, partition, fe[0]);
  TagDescriptorAt(image, partition, fe[1], block[1]);
  return 0;
}

// Allocates one block for the file set descriptor and records it in the logical volume's
// contents-use field. The partition reference is 1 when files go in the second partition.
uint32_t SetupFileSet(VolumeImage& image, ImageExtent* extent) {
  bool second = UsesSecondPartitionForFiles(image);
  uint32_t block = AllocateBlocks(image, extent, 0, 1, second, 1);
  if (block == kNoBlock) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  auto* lvd = reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
  LongAd fsdAd{};
  fsdAd.ExtentLength = kBlockSize;
  fsdAd.ExtentLocation = {block, uint16_t(second ? 1 : 0)};
  std::memcpy(lvd->LogicalVolumeContentsUse, &fsdAd, sizeof fsdAd);

  // In partition space, a partition-relative block becomes an offset inside the extent. In a
  // metadata extent, the block is used as the offset unchanged.
  uint32_t offset = extent->Type == EXT_PSPACE ? block + PartitionStart(image) - extent->Start : block;
  ImageData* data = NewImageData(image, 0, nullptr);
  if (data == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  data->Length = sizeof(FileSetDescriptor);
  // The chunk points at image.Fsd itself rather than at a copy. This is why the root ICB set later
  // by SetupRootDirectory appears in the written descriptor once it is retagged.
  data->Buffer = reinterpret_cast<uint8_t*>(image.Fsd);
  ImageDescriptor* fsd = AddDescriptor(image, extent, TAG_FSD, offset, data->Length, data);
  if (fsd == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // A system stream directory is made only for sparable volumes of revision 2.00 and later. Its
  // parent entry refers to itself, and the file set points at it.
  if ((image.Flags & UDF_FLAG_SPARABLE) != 0 && image.Revision >= 0x0200) {
    ImageDescriptor* streams =
        CreateFileEntry(image, extent, nullptr, 0, 1, nullptr, FID_DIRECTORY, FT_STREAM_DIRECTORY, 0);
    if (streams == nullptr ||
        !InsertFileIdentifier(image, extent, streams, streams, nullptr, 0, FID_DIRECTORY | FID_PARENT))
      return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    image.StreamDirectory = streams;
    image.Fsd->SystemStreamDirectoryIcb = IcbOf(image, PartitionBlockOf(image, extent, streams));
  }
  TagDescriptor(image, extent, fsd);
  return 0;
}

// Creates the root directory and stores its ICB in the file set. It then retags the file set,
// because its tag was computed before the root existed.
uint32_t SetupRootDirectory(VolumeImage& image, ImageExtent* extent) {
  ImageDescriptor* root = CreateDirectory(image, extent, nullptr, 0, 0, nullptr);
  if (root == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  uint32_t rootBlock = PartitionBlockOf(image, extent, root);
  image.Fsd->RootDirectoryIcb = IcbOf(image, rootBlock);
  ImageDescriptor* fsd = FindDescriptorById(extent->FirstDescriptor, TAG_FSD);
  if (fsd == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  TagDescriptor(image, extent, fsd);

  // The non-allocatable space file is made only when both a sparing table extent and a spare space
  // extent exist.
  bool sparable = NextExtentOfType(image.FirstExtent, EXT_STABLE) != nullptr &&
                  NextExtentOfType(image.FirstExtent, EXT_SSPACE) != nullptr;
  if (!sparable) return 0;
  ImageDescriptor* nas;
  // When a stream directory exists, the file becomes a system stream there. Otherwise it is a
  // hidden system file in the root under the plain name.
  if (image.StreamDirectory != nullptr) {
    nas = CreateFileEntry(image, extent, kNasStreamName, sizeof kNasStreamName - 1, rootBlock + 1,
                          image.StreamDirectory, FID_METADATA, FT_REGULAR, ICB_FLAG_SYSTEM | ICB_FLAG_STREAM);
  } else {
    nas = CreateFileEntry(image, extent, kNasRootName, sizeof kNasRootName - 1, rootBlock + 1, root, FID_HIDDEN,
                          FT_REGULAR, ICB_FLAG_SYSTEM);
  }
  if (nas == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  // No data and no allocation descriptors: short allocation, length zero.
  CFileEntryView view(nas);
  // Clearing the allocation-type bits selects short allocation (value 0), which with length zero
  // means the file has no data. The entry is retagged after this change.
  view.SetIcbFlags(uint16_t(view.IcbFlags() & ~ICB_ALLOC_MASK));
  TagDescriptor(image, extent, nas);
  return 0;
}

// Gives the mirror extent a descriptor for each one in the metadata extent, at the same offset and
// tag, so both hold identical bytes. It does nothing without a separate mirror extent. Descriptors
// added to the metadata extent after this call are not copied.
uint32_t CopyMetadataToMirror(VolumeImage& image) {
  if (image.MetadataExtent == nullptr || image.MirrorExtent == nullptr) return 0;
  for (ImageDescriptor* d = image.MetadataExtent->FirstDescriptor; d != nullptr; d = d->Next) {
    ImageData* first = nullptr;
    ImageData* last = nullptr;
    for (ImageData* c = d->FirstData; c != nullptr; c = c->Next) {
      // Same bytes, own list links: the mirror shares the chunk buffers.
      ImageData* copy = NewImageData(image, 0, nullptr);
      if (copy == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
      copy->Length = c->Length;
      copy->Buffer = c->Buffer;
      copy->Prev = last;
      if (last != nullptr) last->Next = copy;
      else first = copy;
      last = copy;
    }
    if (AddDescriptor(image, image.MirrorExtent, d->TagIdentifier, d->BlockOffset, d->Length, first) == nullptr)
      return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  }
  return 0;
}

// Builds the virtual allocation table file. Before 2.00 it is the entries followed by a trailer
// carrying the identifier. From 2.00 it is a header followed by the entries.
uint32_t SetupVat(VolumeImage& image, ImageExtent* partition) {
  bool old = image.Revision < 0x0200;
  ImageDescriptor* fe = CreateFileEntry(image, partition, nullptr, 0, 2, nullptr, 0,
                                        old ? FT_UNSPECIFIED : FT_VAT20, 0);
  if (fe == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  uint32_t count = uint32_t(image.VatEntryCount);
  // Example: with count 4 at 2.00, the data is sizeof(VatHeader) + 16 bytes.
  uint64_t length = 4ull * count + (old ? sizeof(VatTrailer) : sizeof(VatHeader));
  ImageData* data = NewImageData(image, length, nullptr);
  if (data == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (old) {
    std::memcpy(data->Buffer, image.VatEntries, 4ull * count);
    VatTrailer trailer = Defaults().VatTrl;
    SetUdfIdentifier(trailer.EntityId, "*UDF Virtual Alloc Tbl", image.Revision);
    std::memcpy(data->Buffer + 4ull * count, &trailer, sizeof trailer);
  } else {
    VatHeader header = Defaults().VatHdr;
    // From UDF 2.00 the header's identifier supersedes the descriptor's: it
    // carries the user's label.
    auto* lvd = reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
    std::memcpy(header.LogicalVolumeIdentifier, lvd->LogicalVolumeIdentifier, sizeof header.LogicalVolumeIdentifier);
    // The header takes the file and directory counts from the integrity descriptor, so it must be
    // built after the root directory exists.
    header.NumberOfFiles = image.LvidImplUse->NumberOfFiles;
    header.NumberOfDirectories = image.LvidImplUse->NumberOfDirectories;
    std::memcpy(data->Buffer, &header, sizeof header);
    auto* entries = reinterpret_cast<uint32_t*>(data->Buffer + sizeof header);
    // Only entries 0 and 1 are copied from image.VatEntries; every later entry is set to
    // 0xFFFFFFFF.
    for (uint32_t i = 0; i < count; ++i) entries[i] = i < 2 ? image.VatEntries[i] : 0xFFFFFFFFu;
  }
  AppendFileData(image, partition, fe, data);
  return 0;
}

}  // namespace

// Fills the first partition space extent, returning kErrNoPspaceForContents if there is none. The
// space bitmap comes first and always claims blocks from 0. Metadata and pseudo-overwrite volumes
// put the file set and root inside the metadata extent and then copy it to the mirror. Other
// volumes put them in the partition, and write-once volumes also get a VAT.
uint32_t SetupPartitionContents(VolumeImage& image, uint32_t size) {
  ImageExtent* partition = NextExtentOfType(image.FirstExtent, EXT_PSPACE);
  if (partition == nullptr) return kErrNoPspaceForContents;
  uint32_t rc = 0;
  if ((image.Flags & UDF_FLAG_SPACE_BITMAP) != 0 && (rc = SetupSpaceBitmap(image, partition)) != 0) return rc;

  if ((image.Flags & (UDF_FLAG_METADATA | UDF_FLAG_POW)) != 0) {
    rc = (image.Flags & UDF_FLAG_METADATA) != 0 ? SetupMetadataFiles(image, partition, size)
                                                 : SetupPowMetadataFiles(image, partition, size);
    if (rc == 0) rc = SetupFileSet(image, image.MetadataExtent);
    if (rc == 0) rc = SetupRootDirectory(image, image.MetadataExtent);
    // Copying must come after the file set and root exist, since only the descriptors present at
    // that moment reach the mirror.
    if (rc == 0) rc = CopyMetadataToMirror(image);
    return rc;
  }
  if ((rc = SetupFileSet(image, partition)) != 0) return rc;
  if ((rc = SetupRootDirectory(image, partition)) != 0) return rc;
  if ((image.Flags & UDF_FLAG_VAT) != 0) rc = SetupVat(image, partition);
  return rc;
}

}  // namespace udf
