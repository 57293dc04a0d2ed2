// Descriptors placed in extents, their data chunks, and descriptor tags.
#include <cstring>

#include "image.h"

namespace udf {

// Both the record and its buffer come from the image's pool. A failure at either step returns
// nullptr. A zero length allocates no buffer, and with a null source the buffer holds whatever the
// pool gives.
ImageData* NewImageData(VolumeImage& image, uint64_t length, const void* source) {
  auto* d = static_cast<ImageData*>(image.Pool->Allocate(sizeof(ImageData)));
  if (d == nullptr) return nullptr;
  d->Length = length;
  if (length != 0) {
    d->Buffer = static_cast<uint8_t*>(image.Pool->Allocate(length));
    if (d->Buffer == nullptr) return nullptr;
    if (source != nullptr) std::memcpy(d->Buffer, source, length);
  }
  return d;
}

// This relies on the list being ordered by offset. It returns the first descriptor at exactly this
// offset, or else the last one that starts before it, or null when every descriptor starts after
// it. With offsets 1, 5, 5, 9, asking for 7 gives the second 5, and asking for 0 gives null.
ImageDescriptor* FindDescriptor(ImageExtent* extent, uint32_t offset) {
  ImageDescriptor* before = nullptr;
  for (ImageDescriptor* d = extent->FirstDescriptor; d != nullptr; d = d->Next) {
    if (d->BlockOffset == offset) return d;
    if (d->BlockOffset > offset) return before;
    before = d;
  }
  return before;
}

// With no data, one fresh chunk of the given length is made. With data, the length argument is
// ignored and Length becomes the sum of the whole chain.
ImageDescriptor* AddDescriptor(VolumeImage& image, ImageExtent* extent, uint16_t identifier,
                               uint32_t offset, uint64_t length, ImageData* data) {
  auto* d = static_cast<ImageDescriptor*>(image.Pool->Allocate(sizeof(ImageDescriptor)));
  if (d == nullptr) return nullptr;
  if (data == nullptr) {
    data = NewImageData(image, length, nullptr);
    if (data == nullptr) return nullptr;
  }
  d->TagIdentifier = identifier;
  d->BlockOffset = offset;
  d->Length = 0;
  for (ImageData* c = data; c != nullptr; c = c->Next) d->Length += c->Length;
  d->FirstData = data;

  // After the last descriptor at or before this offset, so that descriptors
  // with equal offsets keep the order in which they were added.
  ImageDescriptor* after = nullptr;
  // The search runs from the tail, so appending in ascending offset order stops at the first step.
  for (ImageDescriptor* c = extent->LastDescriptor; c != nullptr; c = c->Prev)
    if (c->BlockOffset <= offset) {
      after = c;
      break;
    }
  if (after == nullptr) {
    d->Next = extent->FirstDescriptor;
    if (extent->FirstDescriptor != nullptr) extent->FirstDescriptor->Prev = d;
    else extent->LastDescriptor = d;
    extent->FirstDescriptor = d;
  } else {
    d->Prev = after;
    d->Next = after->Next;
    if (after->Next != nullptr) after->Next->Prev = d;
    else extent->LastDescriptor = d;
    after->Next = d;
  }
  return d;
}

// The search can start anywhere in a list, and it returns the first match from there on.
ImageDescriptor* FindDescriptorById(ImageDescriptor* first, uint16_t identifier) {
  for (ImageDescriptor* d = first; d != nullptr; d = d->Next)
    if (d->TagIdentifier == identifier) return d;
  return nullptr;
}

// The chunk is cut from any chain it was in and becomes the last one, so exactly its own length is
// added.
void AppendDescriptorData(ImageDescriptor* descriptor, ImageData* data) {
  descriptor->Length += data->Length;
  data->Next = nullptr;
  if (descriptor->FirstData == nullptr) {
    descriptor->FirstData = data;
    data->Prev = nullptr;
    return;
  }
  ImageData* last = descriptor->FirstData;
  while (last->Next != nullptr) last = last->Next;
  last->Next = data;
  data->Prev = last;
}

// The result is relative to the extent. A last descriptor at offset 9 with 16 bytes rounds up to 1
// block and gives 10. A zero-length descriptor still counts as one block, and an empty extent
// gives 0.
uint32_t BlockAfterLastDescriptor(const ImageExtent* extent) {
  const ImageDescriptor* last = extent->LastDescriptor;
  if (last == nullptr) return 0;
  uint64_t blocks = (last->Length + kBlockSize - 1) / kBlockSize;
  if (blocks == 0) blocks = 1;
  return last->BlockOffset + uint32_t(blocks);
}

// ---- CRC and tags ----

namespace {
// The MSB-first CRC-16 table for polynomial 0x1021, the CRC that ECMA-167 tags use, is built at
// compile time.
struct CrcTable {
  uint16_t Entries[256];
  constexpr CrcTable() : Entries{} {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = uint16_t(i << 8);
      for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
      Entries[i] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;
}  // namespace

uint16_t UdfCrc(const uint8_t* bytes, size_t count, uint16_t seed) {
  uint16_t crc = seed;
  // Each step folds one byte in through the table. Passing an earlier result as the seed continues
  // a run, so pieces can be processed one after another.
  for (size_t i = 0; i < count; ++i) crc = uint16_t((crc << 8) ^ kCrcTable.Entries[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

// 0x0200 and above gives version 3, and anything lower gives 2.
uint16_t TagVersionFor(const VolumeImage& image) { return image.Revision >= 0x0200 ? 3 : 2; }

// The result is the sum modulo 256 of the 16 tag bytes, skipping byte 4, which holds the checksum
// itself. It must therefore be computed after every other tag field is final.
uint8_t TagChecksum(const DescriptorTag& tag) {
  const auto* b = reinterpret_cast<const uint8_t*>(&tag);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = uint8_t(sum + b[i]);
  return sum;
}

namespace {
// The 16 tag bytes are skipped across the chunk chain, even when the first chunk is shorter than
// the tag. For chunks of 40 and 60 bytes with length 84, the CRC covers 24 bytes from the first
// chunk and 60 from the second.
uint16_t CrcOverChunks(const ImageData* chunks, uint64_t crcLength) {
  uint16_t crc = 0;
  uint64_t skip = sizeof(DescriptorTag);
  for (const ImageData* c = chunks; c != nullptr && crcLength > 0; c = c->Next) {
    uint64_t from = skip < c->Length ? skip : c->Length;
    skip -= from;
    uint64_t take = c->Length - from;
    if (take > crcLength) take = crcLength;
    crc = UdfCrc(c->Buffer + from, size_t(take), crc);
    crcLength -= take;
  }
  return crc;
}

DescriptorTag MakeTag(const VolumeImage& image, uint16_t identifier, uint16_t serial, uint32_t location,
                      const ImageData* chunks, uint64_t crcLength) {
  DescriptorTag tag{};
  tag.TagIdentifier = identifier;
  tag.DescriptorVersion = TagVersionFor(image);
  tag.TagSerialNumber = serial;
  // The length is truncated to 16 bits. Callers cap it first, except in the LVID case.
  tag.DescriptorCrcLength = uint16_t(crcLength);
  tag.DescriptorCrc = CrcOverChunks(chunks, crcLength);
  tag.TagLocation = location;
  tag.TagChecksum = TagChecksum(tag);
  return tag;
}

// The tag holds a 16-bit CRC length; a longer descriptor (the space bitmap of
// a large partition) has its CRC over the first 65535 bytes after the tag.
uint64_t CappedCrcLength(uint64_t length) {
  // Anything shorter than the tag has nothing to check. A length of 100 gives 84, and 200000 gives
  // 65535.
  if (length < 16) return 0;
  return length - 16 > 0xFFFF ? 0xFFFF : length - 16;
}

uint64_t CrcLengthOf(const ImageDescriptor* d) {
  // The LVID's CRC length comes from the partition count at byte 72 rather than from the stored
  // length. It is 80 - 16 bytes of fixed fields, plus 8 per partition, plus the implementation-use
  // block, so one partition gives 72 plus that block.
  if (d->TagIdentifier == TAG_LVID && d->FirstData != nullptr && d->FirstData->Length >= 80) {
    uint32_t partitions;
    std::memcpy(&partitions, d->FirstData->Buffer + 72, 4);
    return 64 + 8ull * partitions + sizeof(LvidImplementationUse);
  }
  return CappedCrcLength(d->Length);
}

// Metadata-space locations are the bare block offset. Partition-space locations are counted from
// the partition start, and all others are absolute. A descriptor at offset 5 in an extent starting
// at 800, with the partition also at 800, gets location 5.
uint32_t LocationOf(const VolumeImage& image, const ImageExtent* extent, const ImageDescriptor* d) {
  if (extent->Type == EXT_MSPACE) return d->BlockOffset;
  if (extent->Type == EXT_PSPACE) return extent->Start + d->BlockOffset - PartitionStart(image);
  return extent->Start + d->BlockOffset;
}
}  // namespace

DescriptorTag BuildDescriptorTagAt(const VolumeImage& image, const ImageExtent* extent,
                                   const ImageDescriptor* descriptor, uint16_t serial, uint32_t location) {
  (void)extent;
  return MakeTag(image, descriptor->TagIdentifier, serial, location, descriptor->FirstData,
                 CrcLengthOf(descriptor));
}

DescriptorTag BuildDescriptorTag(const VolumeImage& image, const ImageExtent* extent,
                                 const ImageDescriptor* descriptor, uint16_t serial) {
  return BuildDescriptorTagAt(image, extent, descriptor, serial, LocationOf(image, extent, descriptor));
}

DescriptorTag BuildRawDescriptorTag(const VolumeImage& image, uint16_t identifier, uint16_t serial,
                                    uint32_t location, const ImageData* chunks, uint64_t length) {
  return MakeTag(image, identifier, serial, location, chunks, CappedCrcLength(length));
}

void TagDescriptor(const VolumeImage& image, const ImageExtent* extent, ImageDescriptor* descriptor) {
  // The tag goes into the first 16 bytes of the first chunk, so that chunk must be at least
  // tag-sized. The CRC excludes these bytes, so writing the tag does not invalidate it.
  DescriptorTag tag = BuildDescriptorTag(image, extent, descriptor, 1);
  std::memcpy(descriptor->FirstData->Buffer, &tag, sizeof tag);
}

void TagDescriptorAt(const VolumeImage& image, const ImageExtent* extent, ImageDescriptor* descriptor,
                     uint32_t location) {
  DescriptorTag tag = BuildDescriptorTagAt(image, extent, descriptor, 1, location);
  std::memcpy(descriptor->FirstData->Buffer, &tag, sizeof tag);
}

// This works on one block buffer whose tag already holds its fields and CRC length. The CRC length
// is clamped so it never reads past the block, and the checksum is computed after the CRC because
// it covers the CRC bytes. A CRC length of 496 covers bytes 16 to 511.
void FinishDescriptorTag(uint8_t* buffer) {
  DescriptorTag tag;
  std::memcpy(&tag, buffer, sizeof tag);
  size_t length = tag.DescriptorCrcLength;
  if (length > kBlockSize - sizeof tag) length = kBlockSize - sizeof tag;
  tag.DescriptorCrc = UdfCrc(buffer + sizeof tag, length, 0);
  tag.TagChecksum = TagChecksum(tag);
  std::memcpy(buffer, &tag, sizeof tag);
}

}  // namespace udf
