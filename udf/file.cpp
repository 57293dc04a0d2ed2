/*
 * Builds the file structures of a fresh UDF volume in memory and allocates the blocks they occupy.
 * CFileEntryView reads and writes fields of a plain or extended file entry at fixed byte offsets
 * in the descriptor's first data chunk; the extended form moves some of these fields.
 * AllocateBlocks takes blocks from partition 0's or the metadata partition's space bitmap, or,
 * without a bitmap, the block after an extent's last descriptor. CreateFileEntry allocates and
 * fills an entry and links it into a directory through InsertFileIdentifier, whose FID is embedded
 * in the directory entry's own data through InsertFileData.
 */
#include "file.h"

#include <cstring>

#include "defaults.h"

namespace udf {

namespace {

// memcpy reads and writes at any byte offset without alignment requirements, in host byte order.
template <class T>
T Get(const uint8_t* p, size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
template <class T>
void Put(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof v);
}

constexpr size_t kLinkCountAt = 48;
constexpr size_t kInfoLengthAt = 56;
constexpr size_t kObjectSizeAt = 64;
constexpr size_t kFileTypeAt = 16 + 11;
constexpr size_t kParentIcbAt = 16 + 12;
constexpr size_t kIcbFlagsAt = 16 + 18;

// The extended entry's extra fields shift the allocation descriptor length and unique id further
// into the buffer.
size_t LadAt(bool extended) { return extended ? 212 : 172; }
size_t UniqueIdAt(bool extended) { return extended ? 200 : 160; }

// A set bit means free; block b is bit b&7 of byte b>>3, so block 11 is bit 3 of byte 1.
bool IsFree(const uint8_t* bits, uint32_t block) { return (bits[block >> 3] >> (block & 7)) & 1; }
void SetUsed(uint8_t* bits, uint32_t block) { bits[block >> 3] &= uint8_t(~(1u << (block & 7))); }

}  // namespace

uint16_t CFileEntryView::LinkCount() const { return Get<uint16_t>(Bytes(), kLinkCountAt); }
void CFileEntryView::SetLinkCount(uint16_t value) { Put(Bytes(), kLinkCountAt, value); }
uint64_t CFileEntryView::InformationLength() const { return Get<uint64_t>(Bytes(), kInfoLengthAt); }
// For an extended entry the object size grows by the same amount.
void CFileEntryView::AddInformationLength(uint64_t bytes) {
  Put(Bytes(), kInfoLengthAt, InformationLength() + bytes);
  if (Extended()) Put(Bytes(), kObjectSizeAt, Get<uint64_t>(Bytes(), kObjectSizeAt) + bytes);
}
uint32_t CFileEntryView::AllocationDescriptorsLength() const { return Get<uint32_t>(Bytes(), LadAt(Extended())); }
void CFileEntryView::AddAllocationDescriptorsLength(uint32_t bytes) {
  Put(Bytes(), LadAt(Extended()), AllocationDescriptorsLength() + bytes);
}
uint64_t CFileEntryView::UniqueId() const { return Get<uint64_t>(Bytes(), UniqueIdAt(Extended())); }
void CFileEntryView::SetUniqueId(uint64_t value) { Put(Bytes(), UniqueIdAt(Extended()), value); }
uint8_t CFileEntryView::FileType() const { return Bytes()[kFileTypeAt]; }
uint16_t CFileEntryView::IcbFlags() const { return Get<uint16_t>(Bytes(), kIcbFlagsAt); }
void CFileEntryView::SetIcbFlags(uint16_t flags) { Put(Bytes(), kIcbFlagsAt, flags); }

// Inverse of the offset conversion in CreateFileEntry: metadata-space offsets are already
// metadata-partition blocks, other offsets are turned into blocks relative to the partition start.
uint32_t PartitionBlockOf(const VolumeImage& image, const ImageExtent* extent, const ImageDescriptor* d) {
  if (extent->Type == EXT_MSPACE) return d->BlockOffset;
  return extent->Start + d->BlockOffset - PartitionStart(image);
}

uint16_t FilePartitionReference(const VolumeImage& image) { return UsesSecondPartitionForFiles(image) ? 1 : 0; }

namespace {

struct BitmapRef {
  uint8_t* Sbd = nullptr;  // the space bitmap descriptor's bytes
  uint32_t Bits = 0;
  uint8_t* Map() const { return Sbd + sizeof(SpaceBitmapDescriptor); }
};

// A ref with a null Sbd means there is no bitmap; callers check Sbd before Map().
BitmapRef PartitionBitmapRef(const VolumeImage& image) {
  BitmapRef ref;
  if (image.PartitionBitmap == nullptr) return ref;
  ref.Sbd = image.PartitionBitmap->FirstData->Buffer;
  ref.Bits = Get<uint32_t>(ref.Sbd, 16);
  return ref;
}

BitmapRef MetadataBitmapRef(const VolumeImage& image) {
  BitmapRef ref;
  if (image.MetadataBitmapSbd == nullptr) return ref;
  ref.Sbd = image.MetadataBitmapSbd;
  ref.Bits = Get<uint32_t>(ref.Sbd, 16);
  return ref;
}

// Returns the first aligned block starting a run of count free blocks, or kNoBlock. Example with
// blocks 0-3 and 40 used, count 32 and alignment 16: 0 is used, so skip to 4, which aligns to 16;
// the run 16-39 is too short, so b becomes 40, aligns to 48, and 48-79 is free, giving 48.
uint32_t SearchBitmap(const BitmapRef& bm, uint32_t start, uint32_t count, uint32_t alignment) {
  if (alignment == 0) alignment = 1;
  uint8_t* bits = bm.Map();
  uint64_t b = start;
  while (true) {
    // Every candidate, including the one after skipping used blocks or a short run, is rounded up
    // to the alignment here; the 64-bit counter keeps the rounding from wrapping.
    b = (b + alignment - 1) / alignment * alignment;
    if (b >= bm.Bits) return kNoBlock;
    if (!IsFree(bits, uint32_t(b))) {
      while (b < bm.Bits && !IsFree(bits, uint32_t(b))) ++b;
      continue;
    }
    uint64_t e = b;
    while (e < bm.Bits && e - b < count && IsFree(bits, uint32_t(e))) ++e;
    // A run of exactly the requested length is taken.
    if (e - b >= count) return uint32_t(b);
    b = e;
  }
}

}  // namespace

void RetagMetadataBitmap(VolumeImage& image) {
  if (image.MetadataBitmapSbd == nullptr) return;
  // Bitmap byte count stored in the descriptor; the tag's CRC covers the header plus these bytes.
  uint32_t bytes = Get<uint32_t>(image.MetadataBitmapSbd, 20);
  ImageData chunk{sizeof(SpaceBitmapDescriptor) + bytes, image.MetadataBitmapSbd, nullptr, nullptr};
  DescriptorTag tag = BuildRawDescriptorTag(image, TAG_SBD, 1, image.MetadataBitmapSbdLocation, &chunk, chunk.Length);
  // The descriptor's tag is written before the holder is retagged, since the holder's CRC includes
  // these tag bytes.
  std::memcpy(image.MetadataBitmapSbd, &tag, sizeof tag);
  // Embedded in the bitmap file entry, the entry's own CRC covers it too.
  if (image.MetadataBitmapHolder != nullptr && image.MetadataBitmapHolder->TagIdentifier != TAG_SBD)
    TagDescriptor(image, image.MetadataBitmapExtent, image.MetadataBitmapHolder);
}

uint32_t AllocateBlocks(VolumeImage& image, ImageExtent* extent, uint32_t start, uint32_t count,
                        bool secondPartition, uint32_t alignment) {
  // Blocks of the metadata file were taken from the partition's free space
  // when the file was placed: what is allocated inside it is not taken again.
  if (extent == nullptr || extent->Type != EXT_MSPACE) image.LvidFreeSpace[0] -= count;

  // Bitmap path: the run is marked used and, for the metadata partition, its descriptor is
  // retagged because the CRC covers the bits.
  if ((image.Flags & UDF_FLAG_SPACE_BITMAP) != 0) {
    BitmapRef bm = secondPartition ? MetadataBitmapRef(image) : PartitionBitmapRef(image);
    if (bm.Sbd == nullptr) return kNoBlock;
    uint32_t b = SearchBitmap(bm, start, count, alignment);
    if (b == kNoBlock) return kNoBlock;
    for (uint32_t i = 0; i < count; ++i) SetUsed(bm.Map(), b + i);
    if (secondPartition) RetagMetadataBitmap(image);
    return b;
  }

  // Without a bitmap the candidate block is not reserved: a second call returns the same block
  // until a descriptor is placed there, and count is not used to move past more blocks.
  uint32_t b = BlockAfterLastDescriptor(extent);
  if (start > b) b = start;
  if ((image.Flags & UDF_FLAG_VAT) != 0) {
    // VatEntries holds one block of 4-byte entries, so the table refuses more than kBlockSize / 4.
    if (image.VatEntryCount >= kBlockSize / 4) return kNoBlock;
    image.VatEntries[image.VatEntryCount++] = b;
    return b;
  }
  if ((image.Flags & UDF_FLAG_POW) != 0) return b;
  return kNoBlock;
}

// All-or-nothing: every block is checked before any is marked, so a refused range leaves the
// bitmap and free-space count unchanged; the 64-bit sum keeps start + count from wrapping.
bool MarkPartitionBlocksUsed(VolumeImage& image, uint32_t start, uint32_t count) {
  BitmapRef bm = PartitionBitmapRef(image);
  if (bm.Sbd == nullptr) return true;  // no bitmap to keep
  if (uint64_t(start) + count > bm.Bits) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!IsFree(bm.Map(), start + i)) return false;
  for (uint32_t i = 0; i < count; ++i) SetUsed(bm.Map(), start + i);
  image.LvidFreeSpace[0] -= count;
  return true;
}

uint32_t CountFreePartitionBlocks(const VolumeImage& image) {
  BitmapRef bm = PartitionBitmapRef(image);
  if (bm.Sbd == nullptr) return 0;
  uint32_t free = 0;
  const uint8_t* bits = bm.Map();
  // Whole bytes are counted by popcount; the last partial byte is counted bit by bit so bits past
  // Bits are ignored, e.g. 20 bits means 2 bytes then bits 16-19.
  uint32_t fullBytes = bm.Bits / 8;
  for (uint32_t i = 0; i < fullBytes; ++i) free += uint32_t(__builtin_popcount(bits[i]));
  for (uint32_t b = fullBytes * 8; b < bm.Bits; ++b) free += IsFree(bits, b) ? 1 : 0;
  return free;
}

ImageDescriptor* CreateFileEntry(VolumeImage& image, ImageExtent* extent, const uint8_t* name,
                                 uint8_t nameLength, uint32_t startHint, ImageDescriptor* directory,
                                 uint8_t characteristics, uint8_t fileType, uint16_t icbFlags) {
  bool extended = (image.Flags & UDF_FLAG_EXTENDED_FE) != 0;
  // With the metadata flag the entry's block comes from the metadata partition's bitmap.
  uint32_t block = AllocateBlocks(image, extent, startHint, 1, (image.Flags & UDF_FLAG_METADATA) != 0, 1);
  if (block == kNoBlock) return nullptr;

  DefaultDescriptors& d = Defaults();
  ImageData* data = extended ? NewImageData(image, sizeof d.Efe, &d.Efe) : NewImageData(image, sizeof d.Fe, &d.Fe);
  if (data == nullptr) return nullptr;
  // Descriptors of the partition extent sit at partition-relative offsets.
  uint32_t offset = block;
  // Only partition-space extents need converting: a partition-relative block becomes an extent
  // offset by adding the partition start and subtracting the extent start.
  if (extent->Type == EXT_PSPACE) offset = block + PartitionStart(image) - extent->Start;
  ImageDescriptor* fe = AddDescriptor(image, extent, extended ? TAG_EFE : TAG_FE, offset, 0, data);
  if (fe == nullptr) return nullptr;

  // Every timestamp of the entry is the volume's recording time; only the extended entry has a
  // creation time.
  Timestamp when = image.Pvd[0]->RecordingDateAndTime;
  if (extended) {
    auto* efe = reinterpret_cast<ExtendedFileEntry*>(data->Buffer);
    efe->AccessTime = efe->ModificationTime = efe->CreationTime = efe->AttributeTime = when;
  } else {
    auto* f = reinterpret_cast<FileEntry*>(data->Buffer);
    f->AccessTime = f->ModificationTime = f->AttributeTime = when;
  }

  CFileEntryView view(fe);
  // Streams and stream directories take unique id 0 and leave the counter alone.
  if (fileType == FT_STREAM_DIRECTORY || (icbFlags & ICB_FLAG_STREAM) != 0) {
    view.SetUniqueId(0);
  } else {
    uint64_t next = image.Lvid->NextUniqueId;
    view.SetUniqueId(next);
    // A counter of 0 gives this entry 0 and then jumps to 16; from 16 the entry gets 16 and the
    // counter becomes 17.
    image.Lvid->NextUniqueId = next == 0 ? 16 : next + 1;
  }

  LbAddr parent{0, FilePartitionReference(image)};
  std::memcpy(data->Buffer + kParentIcbAt, &parent, sizeof parent);

  // The unique id must be set before this call, since the FID copies its low 32 bits; the call
  // also raises the entry's link count.
  if (directory != nullptr &&
      !InsertFileIdentifier(image, extent, fe, directory, name, nameLength, characteristics))
    return nullptr;

  // Flags and type are set after the FID insertion has tagged the entry, so the final
  // TagDescriptor is needed to cover them.
  view.SetIcbFlags(uint16_t(view.IcbFlags() | icbFlags));
  data->Buffer[kFileTypeAt] = fileType;

  // Stream directories, streams, VAT entries and unspecified types are counted as neither files
  // nor directories.
  if (fileType == FT_DIRECTORY)
    ++image.LvidImplUse->NumberOfDirectories;
  else if (fileType != FT_UNSPECIFIED && fileType != FT_STREAM_DIRECTORY && fileType != FT_VAT20 &&
           (icbFlags & ICB_FLAG_STREAM) == 0)
    ++image.LvidImplUse->NumberOfFiles;

  TagDescriptor(image, extent, fe);
  return fe;
}

ImageDescriptor* CreateDirectory(VolumeImage& image, ImageExtent* extent, const uint8_t* name,
                                 uint8_t nameLength, uint32_t startHint, ImageDescriptor* parent) {
  ImageDescriptor* dir =
      CreateFileEntry(image, extent, name, nameLength, startHint, parent, FID_DIRECTORY, FT_DIRECTORY, 0);
  if (dir == nullptr) return nullptr;
  // The parent FID has no name and points to the parent, or for the root to the directory itself,
  // so that target's link count also rises by one.
  if (!InsertFileIdentifier(image, extent, parent != nullptr ? parent : dir, dir, nullptr, 0,
                            FID_DIRECTORY | FID_PARENT))
    return nullptr;
  return dir;
}

bool InsertFileIdentifier(VolumeImage& image, ImageExtent* extent, ImageDescriptor* file,
                          ImageDescriptor* directory, const uint8_t* name, uint8_t nameLength,
                          uint8_t characteristics) {
  // The fixed part plus the name is rounded up to a multiple of 4, e.g. 43 bytes become 44.
  uint32_t length = (uint32_t(sizeof(FileIdentifierDescriptor)) + nameLength + 3) & ~3u;
  ImageData* chunk = NewImageData(image, length, nullptr);
  if (chunk == nullptr) return false;

  // The FID is embedded in the directory entry, so its tag location is the directory entry's
  // block.
  uint32_t location = InsertFileData(image, extent, directory, chunk);
  CFileEntryView fileView(file);
  auto* fid = reinterpret_cast<FileIdentifierDescriptor*>(chunk->Buffer);
  fid->FileVersionNumber = 1;
  fid->FileCharacteristics = characteristics;
  fid->LengthOfFileIdentifier = nameLength;
  fid->Icb.ExtentLength = kBlockSize;
  // The ICB points to the file entry's own block, one block long, in the partition that holds
  // files.
  fid->Icb.ExtentLocation.LogicalBlockNumber = PartitionBlockOf(image, extent, file);
  fid->Icb.ExtentLocation.PartitionReferenceNumber = FilePartitionReference(image);
  uint32_t uniqueLow = uint32_t(fileView.UniqueId());
  std::memcpy(fid->Icb.ImplementationUse + 2, &uniqueLow, 4);
  fid->LengthOfImplementationUse = 0;
  if (nameLength != 0) std::memcpy(chunk->Buffer + sizeof(FileIdentifierDescriptor), name, nameLength);

  // The tag is built over the whole padded chunk, then stored in its first bytes.
  DescriptorTag tag = BuildRawDescriptorTag(image, TAG_FID, 1, location, chunk, length);
  std::memcpy(chunk->Buffer, &tag, sizeof tag);

  // Both entries changed, link count and information length, so both are retagged.
  fileView.SetLinkCount(uint16_t(fileView.LinkCount() + 1));
  CFileEntryView(directory).AddInformationLength(length);
  TagDescriptor(image, extent, file);
  TagDescriptor(image, extent, directory);
  return true;
}

// Appends the chunk to the directory's embedded data and counts it in the allocation descriptor
// length; the information length and tag are left to the caller.
uint32_t InsertFileData(VolumeImage& image, ImageExtent* extent, ImageDescriptor* directory, ImageData* data) {
  AppendDescriptorData(directory, data);
  CFileEntryView(directory).AddAllocationDescriptorsLength(uint32_t(data->Length));
  return PartitionBlockOf(image, extent, directory);
}

// Like InsertFileData, but the chunk also grows the entry's information length, and the entry is
// retagged here.
void AppendFileData(VolumeImage& image, ImageExtent* extent, ImageDescriptor* fileEntry, ImageData* data) {
  AppendDescriptorData(fileEntry, data);
  CFileEntryView view(fileEntry);
  view.AddAllocationDescriptorsLength(uint32_t(data->Length));
  view.AddInformationLength(data->Length);
  TagDescriptor(image, extent, fileEntry);
}

}  // namespace udf
