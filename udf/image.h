// The in-memory volume the builder assembles: the typed extents of the
// volume, the descriptors placed in them and their data chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "MemMana.h"
#include "udf/udf_records.h"

namespace udf {

// What a range of blocks of the volume being built holds.
enum ExtentType : uint32_t {
  EXT_RESERVED = 1,
  EXT_VRS = 2,
  EXT_ANCHOR = 4,
  EXT_PVDS = 8,
  EXT_RVDS = 16,
  EXT_LVID = 32,
  EXT_STABLE = 64,
  EXT_SSPACE = 128,
  EXT_PSPACE = 256,
  EXT_USPACE = 512,
  EXT_BAD = 1024,
  EXT_MSPACE = 2048,  // the metadata file's and its mirror's blocks
};

// The kind of volume to build.
enum UdfBuildFlags : uint32_t {
  UDF_FLAG_SPACE_BITMAP = 0x4,
  UDF_FLAG_EXTENDED_FE = 0x10,
  UDF_FLAG_LABEL_ANSI16 = 0x40,
  UDF_FLAG_LABEL_8BIT = 0x80,
  UDF_FLAG_BRIDGE = 0x400,
  UDF_FLAG_REWRITABLE = 0x800,
  UDF_FLAG_VAT = 0x1000,
  UDF_FLAG_METADATA = 0x2000,
  UDF_FLAG_NO_END_ANCHORS = 0x4000,
  UDF_FLAG_SPARABLE = 0x8000,
  UDF_FLAG_POW = 0x10000,
};

constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

struct ImageData {
  uint64_t Length;
  uint8_t* Buffer;
  ImageData* Next;
  ImageData* Prev;
};

struct ImageDescriptor {
  uint16_t TagIdentifier;
  uint32_t BlockOffset;
  uint64_t Length;
  ImageData* FirstData;
  ImageDescriptor* Next;
  ImageDescriptor* Prev;
};

struct ImageExtent {
  uint32_t Type;
  uint32_t Start;
  uint32_t Blocks;
  ImageDescriptor* FirstDescriptor;
  ImageDescriptor* LastDescriptor;
  ImageExtent* Next;
  ImageExtent* Prev;

  uint32_t End() const { return Start + Blocks; }
};

struct LayoutSizingEntry {
  uint32_t Alignment;
  uint32_t Numerator;
  uint32_t Denominator;
  uint32_t Minimum;
};

constexpr int kSizingVds = 0;
constexpr int kSizingLvid = 1;
constexpr int kSizingSparingTable = 2;
constexpr int kSizingSparingSpace = 3;
constexpr int kSizingPartition = 6;

struct VolumeImage {
  uint16_t Revision;
  uint16_t BlockSize;
  uint8_t BlockSizeBits;
  uint32_t Flags;
  uint32_t StartBlock;
  LayoutSizingEntry Sizing[7];

  VolumeStructureDescriptor* Vrs[3];
  AnchorVolumeDescriptorPointer* Anchors[4];
  PrimaryVolumeDescriptor* Pvd[2];
  uint8_t* Lvd[2];  // 2048-byte buffers: the fixed part and the partition maps
  PartitionDescriptor* Pd[2];
  uint8_t* Usd[2];  // 2048-byte buffers
  ImplementationUseVolumeDescriptor* Iuvd[2];
  TerminatingDescriptor* Td[2];

  // The integrity descriptor in its in-memory form.
  LogicalVolumeIntegrityDescriptor* Lvid;
  uint32_t* LvidFreeSpace;
  uint32_t* LvidSize;
  LvidImplementationUse* LvidImplUse;

  uint8_t* SparingTables[4];  // 2048-byte buffers
  uint32_t* VatEntries;       // one block of entries
  uint64_t VatEntryCount;
  FileSetDescriptor* Fsd;
  uint8_t* MetadataFileEntries[3];  // metadata file, mirror, bitmap
  ImageExtent* FirstExtent;
  ImageExtent* LastExtent;
  uint32_t MetadataFileStart;   // absolute; 0 = automatic
  uint32_t MetadataFileSize;    // blocks; 0 = the allocation unit size
  uint32_t MetadataMirrorStart; // absolute; 0 = automatic

  // Build bookkeeping.
  CMemPool* Pool;
  ImageDescriptor* PartitionBitmap;      // space bitmap of partition 0
  ImageDescriptor* MetadataBitmapHolder; // descriptor whose data holds the metadata bitmap
  ImageExtent* MetadataBitmapExtent;
  uint8_t* MetadataBitmapSbd;            // the metadata partition's space bitmap descriptor
  uint32_t MetadataBitmapSbdLocation;    // its tag location
  ImageExtent* MetadataExtent;           // the metadata file's blocks
  ImageExtent* MirrorExtent;             // the mirror's own blocks, when duplicated
  ImageDescriptor* StreamDirectory;
  uint16_t PacketLength;
  bool HasSparableMap;
  bool DuplicateMetadata;
  // The first failure of the extent or file helpers (their module and
  // line); 0 while they have not failed.
  uint32_t HelperFailure;
};

// The extent and file helpers keep the first failure they meet.
inline void NoteHelperFailure(VolumeImage& image, uint32_t code) {
  if (image.HelperFailure == 0) image.HelperFailure = code;
}
// A build step's failure code: the helper's own when a helper failed under
// it, else the step's.
inline uint32_t StepFailure(const VolumeImage& image, uint32_t own) {
  return image.HelperFailure != 0 ? image.HelperFailure : own;
}

// ---- libudffs: the image record ----
// Zeroes the record and fills it from the default templates; false when the
// pool refuses memory.
bool InitVolumeImage(VolumeImage& image, CMemPool& pool, time_t now);
// An ECMA-167 timestamp of local time, with the zone's offset in force then.
Timestamp MakeTimestamp(time_t now);
uint32_t PartitionStart(const VolumeImage& image);
bool UsesSecondPartitionForFiles(const VolumeImage& image);

// ---- extent: the typed extent list ----
ImageExtent* NewExtent(VolumeImage& image, uint32_t type, uint32_t start, uint32_t blocks);
ImageExtent* NextExtentOfType(ImageExtent* extent, uint32_t mask);
ImageExtent* FindExtentAt(const VolumeImage& image, uint32_t block);
uint32_t FindAlignedSpace(ImageExtent* extent, uint32_t mask, uint32_t blocks, uint32_t alignment);
ImageExtent* SetExtentType(VolumeImage& image, uint32_t type, uint32_t start, uint32_t blocks);
size_t CountExtents(const VolumeImage& image);

// ---- desc: descriptors, data chunks and tags ----
ImageData* NewImageData(VolumeImage& image, uint64_t length, const void* source);
ImageDescriptor* AddDescriptor(VolumeImage& image, ImageExtent* extent, uint16_t identifier,
                               uint32_t offset, uint64_t length, ImageData* data);
ImageDescriptor* FindDescriptor(ImageExtent* extent, uint32_t offset);
ImageDescriptor* FindDescriptorById(ImageDescriptor* first, uint16_t identifier);
void AppendDescriptorData(ImageDescriptor* descriptor, ImageData* data);
// Block after the last block any descriptor of the extent occupies (offset).
uint32_t BlockAfterLastDescriptor(const ImageExtent* extent);

uint16_t UdfCrc(const uint8_t* bytes, size_t count, uint16_t seed);
uint16_t TagVersionFor(const VolumeImage& image);
DescriptorTag BuildDescriptorTag(const VolumeImage& image, const ImageExtent* extent,
                                 const ImageDescriptor* descriptor, uint16_t serial);
DescriptorTag BuildDescriptorTagAt(const VolumeImage& image, const ImageExtent* extent,
                                   const ImageDescriptor* descriptor, uint16_t serial,
                                   uint32_t location);
DescriptorTag BuildRawDescriptorTag(const VolumeImage& image, uint16_t identifier, uint16_t serial,
                                    uint32_t location, const ImageData* chunks, uint64_t length);
// Builds the tag and stores it in the descriptor's first 16 bytes.
void TagDescriptor(const VolumeImage& image, const ImageExtent* extent, ImageDescriptor* descriptor);
void TagDescriptorAt(const VolumeImage& image, const ImageExtent* extent, ImageDescriptor* descriptor,
                     uint32_t location);
void FinishDescriptorTag(uint8_t* buffer);
uint8_t TagChecksum(const DescriptorTag& tag);

}  // namespace udf
