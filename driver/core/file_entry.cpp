// Layout checks of File Entries and Extended File Entries read from the disc.
#include "udf/record_readers.h"
#include "udf_core.h"

NTSTATUS UdfCheckFileEntry(const UCHAR* entry, ULONG sectorSize, FileEntryLayout* layout) {
  USHORT tag = udf::TagIdentifierOf(entry);
  if (tag == udf::TAG_FE) {
    layout->FixedPart = sizeof(udf::FileEntry);
    layout->EaLength = UDF_FIELD(entry, FileEntry, LengthOfExtendedAttributes);
    layout->AdLength = UDF_FIELD(entry, FileEntry, LengthOfAllocationDescriptors);
  } else if (tag == udf::TAG_EFE) {
    layout->FixedPart = sizeof(udf::ExtendedFileEntry);
    layout->EaLength = UDF_FIELD(entry, ExtendedFileEntry, LengthOfExtendedAttributes);
    layout->AdLength = UDF_FIELD(entry, ExtendedFileEntry, LengthOfAllocationDescriptors);
  } else {
    return STATUS_FILE_CORRUPT_ERROR;
  }
  if (layout->EaLength % 4 != 0) return STATUS_FILE_CORRUPT_ERROR;
  // Both lengths come from the disc: add them in 64 bits, so that two large
  // values cannot wrap round to a small total that passes the check.
  ULONGLONG total = static_cast<ULONGLONG>(layout->FixedPart) + layout->EaLength + layout->AdLength;
  if (total > sectorSize) return STATUS_FILE_CORRUPT_ERROR;
  // The fields below lie at the same places in both kinds of entry.
  layout->FileType = udf::FileTypeOf(entry);
  layout->DescriptorType = UDF_FIELD(entry, FileEntry, Icb.Flags) & udf::ICB_ALLOC_MASK;
  layout->LinkCount = UDF_FIELD(entry, FileEntry, FileLinkCount);
  layout->InformationLength = UDF_FIELD(entry, FileEntry, InformationLength);
  return STATUS_SUCCESS;
}

void UdfReleaseFileEntry(PIRP_CONTEXT, PFCB fcb) {
  if (fcb->FileEntryMdl) {
    IoFreeMdl(fcb->FileEntryMdl);
    fcb->FileEntryMdl = nullptr;
  }
  if (fcb->FileEntryBcb) CcUnpinData(fcb->FileEntryBcb);
  else if (fcb->FileEntry) ExFreePool(fcb->FileEntry);
  fcb->FileEntry = nullptr;
  fcb->FileEntryBcb = nullptr;
}
