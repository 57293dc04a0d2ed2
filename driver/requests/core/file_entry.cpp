// Layout checks of File Entries and Extended File Entries read from the disc.
#include "udf_core.h"

namespace {

constexpr USHORT kFileEntryTag = 261;
constexpr USHORT kExtendedFileEntryTag = 266;
constexpr ULONG kFileEntryFixed = 176;
constexpr ULONG kExtendedFileEntryFixed = 216;

ULONG ReadU32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
USHORT ReadU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

}  // namespace

NTSTATUS UdfCheckFileEntry(const UCHAR* entry, ULONG sectorSize, FileEntryLayout* layout) {
  USHORT tag = ReadU16(entry);
  if (tag == kFileEntryTag) {
    layout->FixedPart = kFileEntryFixed;
    layout->EaLength = ReadU32(entry + 168);
    layout->AdLength = ReadU32(entry + 172);
  } else if (tag == kExtendedFileEntryTag) {
    layout->FixedPart = kExtendedFileEntryFixed;
    layout->EaLength = ReadU32(entry + 208);
    layout->AdLength = ReadU32(entry + 212);
  } else {
    return STATUS_FILE_CORRUPT_ERROR;
  }
  if (layout->EaLength % 4 != 0) return STATUS_FILE_CORRUPT_ERROR;
  // Both lengths come from the disc: add them in 64 bits, so that two large
  // values cannot wrap round to a small total that passes the check.
  ULONGLONG total = static_cast<ULONGLONG>(layout->FixedPart) + layout->EaLength + layout->AdLength;
  if (total > sectorSize) return STATUS_FILE_CORRUPT_ERROR;
  const UCHAR* icbTag = entry + 16;
  layout->FileType = icbTag[11];
  layout->DescriptorType = ReadU16(icbTag + 18) & 7;
  layout->LinkCount = ReadU16(entry + 48);
  layout->InformationLength =
      static_cast<ULONGLONG>(ReadU32(entry + 56)) | static_cast<ULONGLONG>(ReadU32(entry + 60)) << 32;
  return STATUS_SUCCESS;
}
