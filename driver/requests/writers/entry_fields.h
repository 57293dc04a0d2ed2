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

namespace udf_writers {

// Images of written blocks for the metadata stream's cache, kept while the
// metadata mutex is held (the stream's growth takes its file mutex, which
// ranks before) and put into the cache once it is let go.
class CachedImages {
 public:
  CachedImages() = default;
  CachedImages(const CachedImages&) = delete;
  CachedImages& operator=(const CachedImages&) = delete;
  ~CachedImages();
  NTSTATUS Keep(ULONG physical, const UCHAR* image, ULONG blockSize);
  // Every image kept into the cache; the first failure.
  NTSTATUS Apply(PIRP_CONTEXT context, PVCB vcb);

 private:
  struct Image;
  Image* first_ = nullptr;
  Image** last_ = &first_;
};

// Writes `count` logical blocks of partition `reference` through the packet
// write cache, piece by piece as they map, and again at the metadata
// mirror's place when the volume keeps the mirror; the metadata stream's
// cached image of each block follows, at once or, under the metadata mutex,
// through `later` (metadata_blocks.cpp). `*physical`, when asked, is the
// device block of the first. Blocks that do not map: STATUS_DISK_CORRUPT_ERROR.
NTSTATUS WriteMetadataBlocks(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG block, const UCHAR* data,
                             ULONG count, CachedImages* later, PULONG physical = nullptr);

// Whether a partition reference names the metadata partition.
bool IsMetadataReference(PVCB vcb, USHORT reference);

}  // namespace udf_writers

namespace udf_writers {

// The file record's loaded entry when it is whole: a File Entry or an
// Extended File Entry whose tag passes the check at its own location and
// whose lengths fit the block; else `corrupt` and nothing may be written
// from it.
NTSTATUS LoadCheckedEntry(PIRP_CONTEXT context, PFCB fcb, UCHAR** entry, NTSTATUS corrupt);

// Continuation blocks a file's descriptors led through before a rewrite,
// given back once the entry that no longer names them is staged.
constexpr ULONG kMaxOldContinuations = 64;
struct OldContinuations {
  ULONG Count = 0;
  udf::LbAddr Blocks[kMaxOldContinuations];
};
// The continuation blocks the entry's descriptors lead through (at most
// kMaxOldContinuations).
void CollectContinuations(PIRP_CONTEXT context, PVCB vcb, UCHAR* entry, USHORT partition, OldContinuations* old);
NTSTATUS WriteAllocationDescriptors(PIRP_CONTEXT context, PFCB fcb, OldContinuations* old);
void FreeOldContinuations(PIRP_CONTEXT context, PVCB vcb, const OldContinuations& old);

}  // namespace udf_writers

namespace udf_writers {

// The blocks a directory's stream held before a rewrite (device blocks by
// stream block), given back once the entry that names the new stream is
// staged.
struct OldRuns {
  LARGE_MCB Runs;
  USHORT Reference = 0;
  OldRuns() { FsRtlInitializeLargeMcb(&Runs, PagedPool); }
  ~OldRuns() { FsRtlUninitializeLargeMcb(&Runs); }
  OldRuns(const OldRuns&) = delete;
  OldRuns& operator=(const OldRuns&) = delete;
};
NTSTATUS WriteDirectoryStream(PIRP_CONTEXT context, PVCB vcb, PFCB directory, UCHAR* bytes, ULONG length,
                              USHORT partition, OldRuns* old);
NTSTATUS RewriteDirectoryData(PIRP_CONTEXT context, PVCB vcb, PFCB directory, OldRuns* old);
void FreeOldRuns(PIRP_CONTEXT context, PVCB vcb, OldRuns* old);

}  // namespace udf_writers
