// The virtual allocation table's File Entry, one copy for each block the
// VAT write-back (volume/space/vat_write.cpp) records it at, reached there
// through the routine the writers install: the entry of the volume's
// revision without extended attributes, named by no identifier, of the file
// type its revision gives the table, with the table in the entry when it
// fits and else long descriptors of the blocks the write-back wrote it to.
#include <cstring>

#include "entry_fields.h"
#include "udf_space.h"

using namespace udf_writers;

NTSTATUS UdfBuildVatEntry(PIRP_CONTEXT context, PVCB vcb, UCHAR* entry, ULONG block, ULONGLONG uniqueId,
                          const UCHAR* table, ULONG length, const udf::LongAd* extents, ULONG extentCount) {
  // The builders take the volume from the request context.
  if (!context || context->Vcb != vcb || !vcb || !entry || (!extentCount && length && !table))
    return STATUS_INVALID_PARAMETER;
  // UDF 1.50 gives the table no file type of its own; its trailer names it.
  const ULONG fileType = vcb->UdfRevision > 0x150 ? udf::FT_VAT20 : udf::FT_UNSPECIFIED;
  const ULONG low = ULONG(uniqueId), high = ULONG(uniqueId >> 32);
  NTSTATUS status = vcb->UdfRevision >= 0x200 ? UdfBuildVatExtendedFileEntry(context, entry, block, low, high, fileType)
                                              : UdfBuildVatFileEntry(context, entry, block, low, high, fileType);
  if (!NT_SUCCESS(status)) return status;
  const ULONG blockSize = vcb->SectorSize;
  const ULONG area = AreaStart(entry);
  if (extentCount == 0) {
    if (ULONGLONG(area) + length > blockSize) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(entry + area, table, length);
    UDF_ENTRY_SET(entry, LengthOfAllocationDescriptors, length);
  } else {
    const ULONGLONG bytes = ULONGLONG(extentCount) * sizeof(udf::LongAd);
    if (area + bytes > blockSize) return STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < extentCount; ++i) udf::StoreRecord(entry + area + i * sizeof(udf::LongAd), extents[i]);
    UDF_ENTRY_SET(entry, LengthOfAllocationDescriptors, ULONG(bytes));
    UDF_ENTRY_SET(entry, LogicalBlocksRecorded, (ULONGLONG(length) + blockSize - 1) / blockSize);
    UdfSetAllocationType(context, entry, udf::ICB_ALLOC_LONG);
  }
  UdfSetFeLength(context, entry, length);  // seals the entry
  return STATUS_SUCCESS;
}
