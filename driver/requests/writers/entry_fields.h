// The fields of a File Entry or an Extended File Entry held in a block
// buffer, read and written by the entry's own layout (the two kinds hold
// most fields at different places), and the seal every change ends with.
// Private to the writers.
#pragma once

#include <cstddef>

#include "udf/record_readers.h"
#include "udf_writers.h"

namespace udf_writers {

inline bool IsExtended(const UCHAR* entry) { return udf::TagIdentifierOf(entry) == udf::TAG_EFE; }

#define UDF_ENTRY_FIELD(entry, Member)                                                  \
  (::udf_writers::IsExtended(entry) ? UDF_FIELD(entry, ExtendedFileEntry, Member) \
                                     : UDF_FIELD(entry, FileEntry, Member))
#define UDF_ENTRY_SET(entry, Member, value)                                                   \
  (::udf_writers::IsExtended(entry) ? UDF_SET_FIELD(entry, ExtendedFileEntry, Member, value) \
                                     : UDF_SET_FIELD(entry, FileEntry, Member, value))
#define UDF_ENTRY_OFFSET(entry, Member) \
  (::udf_writers::IsExtended(entry) ? offsetof(::udf::ExtendedFileEntry, Member) : offsetof(::udf::FileEntry, Member))

inline ULONG FixedPart(const UCHAR* entry) {
  return IsExtended(entry) ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry);
}
inline ULONG EaLength(const UCHAR* entry) { return UDF_ENTRY_FIELD(entry, LengthOfExtendedAttributes); }
inline ULONG AdLength(const UCHAR* entry) { return UDF_ENTRY_FIELD(entry, LengthOfAllocationDescriptors); }
// Where the allocation descriptors (or embedded data) begin.
inline ULONG AreaStart(const UCHAR* entry) { return FixedPart(entry) + EaLength(entry); }
inline USHORT IcbFlags(const UCHAR* entry) { return UDF_FIELD(entry, FileEntry, Icb.Flags); }
inline ULONG AllocationType(const UCHAR* entry) { return IcbFlags(entry) & udf::ICB_ALLOC_MASK; }

// CRC and checksum of a descriptor whose CRC covers `bytes` after its tag.
inline void SealDescriptor(UCHAR* descriptor, ULONG bytes) {
  UDF_SET_FIELD(descriptor, DescriptorTag, DescriptorCrcLength, USHORT(bytes));
  UdfSetDescriptorCrc(descriptor);
  UdfSetTagChecksum(descriptor);
}

// An entry's CRC covers the entry as far as its lengths say (fixed part,
// extended attributes, descriptors or embedded data), as readers check it.
inline void SealEntry(UCHAR* entry, ULONG blockSize) {
  ULONGLONG end = ULONGLONG(AreaStart(entry)) + AdLength(entry);
  if (end > blockSize) end = blockSize;
  SealDescriptor(entry, ULONG(end - sizeof(udf::DescriptorTag)));
}

// The size of a File Identifier Descriptor: its fixed part, implementation
// use and name, padded to four bytes.
inline ULONG FidSize(const UCHAR* fid) {
  return (sizeof(udf::FileIdentifierDescriptor) + UDF_FIELD(fid, FileIdentifierDescriptor, LengthOfImplementationUse) +
          UDF_FIELD(fid, FileIdentifierDescriptor, LengthOfFileIdentifier) + 3) &
         ~3u;
}

}  // namespace udf_writers
