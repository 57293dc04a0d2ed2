// Readers of UDF records held in byte buffers as they come from a disc. The
// buffers need no alignment: a record or one of its fields is copied out by
// the layout in udf_records.h, so no offset is written twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "udf/udf_records.h"

namespace udf {

// A copy of the record of type R that begins at `bytes` (at least sizeof(R)
// bytes long).
template <typename R>
R LoadRecord(const void* bytes) {
  static_assert(std::is_trivially_copyable_v<R>);
  R record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

template <typename R>
void StoreRecord(void* bytes, const R& record) {
  static_assert(std::is_trivially_copyable_v<R>);
  std::memcpy(bytes, &record, sizeof record);
}

template <typename T>
T LoadAt(const void* bytes, size_t offset) {
  return LoadRecord<T>(static_cast<const uint8_t*>(bytes) + offset);
}

template <typename T>
void StoreAt(void* bytes, size_t offset, T value) {
  StoreRecord(static_cast<uint8_t*>(bytes) + offset, value);
}

}  // namespace udf

// One field of a record held at `bytes`, read without the rest of the
// record: UDF_FIELD(entry, ExtendedFileEntry, LengthOfAllocationDescriptors)
// or UDF_FIELD(entry, FileEntry, Icb.FileType).
#define UDF_FIELD(bytes, Record, Member)                                            \
  ::udf::LoadAt<std::remove_cvref_t<decltype(std::declval<::udf::Record>().Member)>>( \
      (bytes), offsetof(::udf::Record, Member))
#define UDF_SET_FIELD(bytes, Record, Member, value)                                  \
  ::udf::StoreAt<std::remove_cvref_t<decltype(std::declval<::udf::Record>().Member)>>( \
      (bytes), offsetof(::udf::Record, Member), (value))

namespace udf {

inline uint16_t TagIdentifierOf(const void* descriptor) {
  return UDF_FIELD(descriptor, DescriptorTag, TagIdentifier);
}
inline uint32_t TagLocationOf(const void* descriptor) { return UDF_FIELD(descriptor, DescriptorTag, TagLocation); }

// The tag checksum a descriptor's tag should carry: the sum of its sixteen
// bytes but the checksum's own.
inline uint8_t ComputeTagChecksum(const void* descriptor) {
  const uint8_t* tag = static_cast<const uint8_t*>(descriptor);
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(DescriptorTag); ++i)
    if (i != offsetof(DescriptorTag, TagChecksum)) sum = static_cast<uint8_t>(sum + tag[i]);
  return sum;
}

// Whether a block holds a descriptor with this tag identifier and a sound
// tag checksum.
inline bool HoldsDescriptor(const void* block, uint16_t identifier) {
  return TagIdentifierOf(block) == identifier &&
         ComputeTagChecksum(block) == UDF_FIELD(block, DescriptorTag, TagChecksum);
}

inline bool IsFileEntryTag(uint16_t identifier) { return identifier == TAG_FE || identifier == TAG_EFE; }

// The ICB tag's file type of a File Entry or an Extended File Entry (both
// hold the ICB tag at the same place).
inline uint8_t FileTypeOf(const void* entry) { return UDF_FIELD(entry, FileEntry, Icb.FileType); }

}  // namespace udf
