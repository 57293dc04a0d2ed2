// Block allocation and the file structures of a fresh volume: file entries,
// directories, file identifiers and embedded file data.
#pragma once

#include <cstdint>

#include "image.h"

namespace udf {

// Accessors of the fields shared by file entries and extended file entries.
class CFileEntryView {
 public:
  explicit CFileEntryView(ImageDescriptor* descriptor) : m_Descriptor(descriptor) {}
  bool Extended() const { return m_Descriptor->TagIdentifier == TAG_EFE; }
  uint8_t* Bytes() const { return m_Descriptor->FirstData->Buffer; }
  uint16_t LinkCount() const;
  void SetLinkCount(uint16_t value);
  uint64_t InformationLength() const;
  void AddInformationLength(uint64_t bytes);  // object size too, when extended
  uint32_t AllocationDescriptorsLength() const;
  void AddAllocationDescriptorsLength(uint32_t bytes);
  uint64_t UniqueId() const;
  void SetUniqueId(uint64_t value);
  uint8_t FileType() const;
  uint16_t IcbFlags() const;
  void SetIcbFlags(uint16_t flags);

 private:
  ImageDescriptor* m_Descriptor;
};

// Partition-relative (or metadata-partition-relative) block of a descriptor.
uint32_t PartitionBlockOf(const VolumeImage& image, const ImageExtent* extent, const ImageDescriptor* d);
uint16_t FilePartitionReference(const VolumeImage& image);

// The first block of count blocks at or after start, or kNoBlock.
uint32_t AllocateBlocks(VolumeImage& image, ImageExtent* extent, uint32_t start, uint32_t count,
                        bool secondPartition, uint32_t alignment);
// Tags the metadata bitmap again (and the file entry it is embedded in).
void RetagMetadataBitmap(VolumeImage& image);
// Marks a fixed range of partition 0 used in its space bitmap; false when any
// block of it is already used or outside the bitmap.
bool MarkPartitionBlocksUsed(VolumeImage& image, uint32_t start, uint32_t count);
// Free blocks of partition 0 according to its space bitmap.
uint32_t CountFreePartitionBlocks(const VolumeImage& image);

ImageDescriptor* CreateFileEntry(VolumeImage& image, ImageExtent* extent, const uint8_t* name,
                                 uint8_t nameLength, uint32_t startHint, ImageDescriptor* directory,
                                 uint8_t characteristics, uint8_t fileType, uint16_t icbFlags);
ImageDescriptor* CreateDirectory(VolumeImage& image, ImageExtent* extent, const uint8_t* name,
                                 uint8_t nameLength, uint32_t startHint, ImageDescriptor* parent);
bool InsertFileIdentifier(VolumeImage& image, ImageExtent* extent, ImageDescriptor* file,
                          ImageDescriptor* directory, const uint8_t* name, uint8_t nameLength,
                          uint8_t characteristics);
uint32_t InsertFileData(VolumeImage& image, ImageExtent* extent, ImageDescriptor* directory, ImageData* data);
void AppendFileData(VolumeImage& image, ImageExtent* extent, ImageDescriptor* fileEntry, ImageData* data);

}  // namespace udf
