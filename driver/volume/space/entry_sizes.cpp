// The sizes of a File Entry or an Extended File Entry in a block buffer, as
// the space layer's writers change them: the metadata-bitmap strategy for
// the metadata files' entries, the non-cached engine for a file's.
#include "udf/record_readers.h"
#include "udf_space.h"

ULONG UdfEntryArea(PVCB vcb, const UCHAR* entry) {
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(entry, vcb->SectorSize, &layout))) return vcb->SectorSize;
  return layout.FixedPart + layout.EaLength;
}

void UdfSetEntrySizes(PVCB vcb, UCHAR* entry, ULONGLONG length, ULONGLONG blocks, ULONG adLength) {
  const ULONG area = UdfEntryArea(vcb, entry);
  UDF_SET_FIELD(entry, FileEntry, InformationLength, length);
  if (udf::TagIdentifierOf(entry) == udf::TAG_EFE) {
    UDF_SET_FIELD(entry, ExtendedFileEntry, ObjectSize, length);
    UDF_SET_FIELD(entry, ExtendedFileEntry, LogicalBlocksRecorded, blocks);
    UDF_SET_FIELD(entry, ExtendedFileEntry, LengthOfAllocationDescriptors, adLength);
  } else {
    UDF_SET_FIELD(entry, FileEntry, LogicalBlocksRecorded, blocks);
    UDF_SET_FIELD(entry, FileEntry, LengthOfAllocationDescriptors, adLength);
  }
  UDF_SET_FIELD(entry, DescriptorTag, DescriptorCrcLength, USHORT(area + adLength - sizeof(udf::DescriptorTag)));
}

void UdfSetEntryAllocationType(UCHAR* entry, USHORT type) {
  const USHORT flags = UDF_FIELD(entry, FileEntry, Icb.Flags);
  UDF_SET_FIELD(entry, FileEntry, Icb.Flags, USHORT((flags & ~udf::ICB_ALLOC_MASK) | type));
}
