// The small setters that change one thing of an entry: its length, its
// times, its allocation type, its place; and the places of the identifiers
// of a directory piece. Each ends with the descriptors' CRC and checksum.
#include <cstring>

#include "entry_fields.h"

using namespace udf_writers;

namespace {

ULONG BlockSize(PIRP_CONTEXT context) {
  return context && context->Vcb ? context->Vcb->SectorSize : udf::kBlockSize;
}

void SetTime(PIRP_CONTEXT context, UCHAR* entry, size_t offset, const UCHAR* timestamp) {
  std::memcpy(entry + offset, timestamp, sizeof(udf::Timestamp));
  SealEntry(entry, BlockSize(context));
}

}  // namespace

void UdfSetFeLength(PIRP_CONTEXT context, UCHAR* entry, ULONGLONG length) {
  UDF_ENTRY_SET(entry, InformationLength, length);
  if (IsExtended(entry)) UDF_SET_FIELD(entry, ExtendedFileEntry, ObjectSize, length);
  SealEntry(entry, BlockSize(context));
}

ULONGLONG UdfGetFeLength(PIRP_CONTEXT, const UCHAR* entry) {
  return entry ? UDF_ENTRY_FIELD(entry, InformationLength) : ~ULONGLONG(0);
}

NTSTATUS UdfUpdateFeLength(PIRP_CONTEXT context, PFCB fcb, const ULONGLONG* length) {
  UCHAR* entry = nullptr;
  if (!NT_SUCCESS(UdfLoadFileEntry(context, fcb, &entry)) || !entry) return STATUS_INSUFFICIENT_RESOURCES;
  // Under the file mutex: the lazy writer's advance-only end of file
  // changes the same length holding only that (and the paging resource),
  // not the main resource a growing write holds.
  UdfAcquireFcbMutex(context, fcb);
  UdfSetFeLength(context, entry, length ? *length : ULONGLONG(fcb->Header.FileSize.QuadPart));
  UdfReleaseFcbMutex(context, fcb);
  return STATUS_SUCCESS;
}

NTSTATUS UdfAdjustLinkCount(PIRP_CONTEXT context, PFCB fcb, LONG delta) {
  UCHAR* entry = nullptr;
  if (!NT_SUCCESS(UdfLoadFileEntry(context, fcb, &entry)) || !entry) return STATUS_INSUFFICIENT_RESOURCES;
  const LONG count = LONG(UDF_ENTRY_FIELD(entry, FileLinkCount)) + delta;
  const USHORT links = USHORT(count < 0 ? 0 : count > 0xFFFF ? 0xFFFF : count);
  UDF_ENTRY_SET(entry, FileLinkCount, links);
  SealEntry(entry, BlockSize(context));
  // What the record reports (the standard information's number of links)
  // is what the entry says.
  fcb->LinkCount = links;
  return STATUS_SUCCESS;
}

ULONG UdfEntryUniqueId(PIRP_CONTEXT context, PFCB fcb) {
  UCHAR* entry = nullptr;
  if (!NT_SUCCESS(UdfLoadFileEntry(context, fcb, &entry)) || !entry) return 0;
  return ULONG(UDF_ENTRY_FIELD(entry, UniqueId));
}

NTSTATUS UdfSetAccessTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp) {
  if (!entry || !timestamp) return STATUS_INVALID_PARAMETER;
  SetTime(context, entry, UDF_ENTRY_OFFSET(entry, AccessTime), timestamp);
  return STATUS_SUCCESS;
}

NTSTATUS UdfSetModificationTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp) {
  if (!entry || !timestamp) return STATUS_INVALID_PARAMETER;
  SetTime(context, entry, UDF_ENTRY_OFFSET(entry, ModificationTime), timestamp);
  return STATUS_SUCCESS;
}

NTSTATUS UdfSetCreationTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp) {
  // An Extended File Entry holds the time itself, and readers take it from
  // there.
  if (IsExtended(entry)) {
    std::memcpy(entry + offsetof(udf::ExtendedFileEntry, CreationTime), timestamp, sizeof(udf::Timestamp));
    SealEntry(entry, BlockSize(context));
  }
  // The attributes after the header, each as long as it says, never past
  // the area (a damaged length ends the walk).
  const ULONG start = FixedPart(entry);
  ULONGLONG end = ULONGLONG(start) + EaLength(entry);
  if (end > BlockSize(context)) return STATUS_SUCCESS;
  ULONGLONG at = start + sizeof(udf::ExtendedAttributeHeaderDescriptor);
  while (at + sizeof(udf::FileTimesExtendedAttribute) <= end) {
    const auto header = udf::LoadAt<udf::ExtendedAttributeHeader>(entry, size_t(at));
    if (header.AttributeLength < sizeof(udf::ExtendedAttributeHeader) || header.AttributeLength > end - at) break;
    if (header.AttributeType == udf::EA_FILE_TIMES || header.AttributeType == udf::EA_INFORMATION_TIMES) {
      const auto times = udf::LoadAt<udf::FileTimesExtendedAttribute>(entry, size_t(at));
      // One too short for its first time records none (and readers take
      // none from it).
      if (header.AttributeLength >= sizeof(udf::FileTimesExtendedAttribute) && (times.FileTimeExistence & 1)) {
        std::memcpy(entry + at + offsetof(udf::FileTimesExtendedAttribute, FileTimes), timestamp,
                    sizeof(udf::Timestamp));
        SealEntry(entry, BlockSize(context));
        break;
      }
    }
    at += header.AttributeLength;
  }
  return STATUS_SUCCESS;
}

void UdfSetAllocationType(PIRP_CONTEXT context, UCHAR* entry, ULONG type) {
  UDF_SET_FIELD(entry, FileEntry, Icb.Flags, USHORT((IcbFlags(entry) & ~udf::ICB_ALLOC_MASK) | (type & udf::ICB_ALLOC_MASK)));
  SealEntry(entry, BlockSize(context));
}

void UdfSetFeLocation(PIRP_CONTEXT context, PFCB fcb, UCHAR* entry, ULONG block) {
  UDF_SET_FIELD(entry, DescriptorTag, TagLocation, block);
  const ULONG blockSize = BlockSize(context);
  if (EaLength(entry) >= sizeof(udf::ExtendedAttributeHeaderDescriptor)) {
    UCHAR* header = entry + FixedPart(entry);
    if (udf::TagIdentifierOf(header) == udf::TAG_EAHD) {
      UDF_SET_FIELD(header, DescriptorTag, TagLocation, block);
      SealDescriptor(header, sizeof(udf::ExtendedAttributeHeaderDescriptor) - sizeof(udf::DescriptorTag));
    }
  }
  if (udf::FileTypeOf(entry) == udf::FT_DIRECTORY && AllocationType(entry) == udf::ICB_ALLOC_EMBEDDED) {
    ULONGLONG area = AreaStart(entry);
    ULONGLONG length = AdLength(entry);
    if (area + length <= blockSize) UdfSetFidLocations(context, fcb, entry + area, ULONG(length), block);
  }
  SealEntry(entry, blockSize);
}

void UdfSetFidLocations(PIRP_CONTEXT context, PFCB directory, UCHAR* bytes, ULONG length, ULONG firstBlock) {
  const ULONG blockSize = BlockSize(context);
  const ULONG fixed = sizeof(udf::FileIdentifierDescriptor);
  PFCB parent = directory ? UdfParentFcb(directory) : nullptr;
  // Every identifier lies whole inside the piece: a walk never reads past
  // the stream, whatever a damaged length claims.
  for (ULONG at = 0; at + fixed <= length;) {
    UCHAR* fid = bytes + at;
    if (udf::TagIdentifierOf(fid) != udf::TAG_FID) break;
    const ULONG size = FidSize(fid);
    if (size > length - at) break;
    bool changed = false;
    if (at == 0 && parent && (UDF_FIELD(fid, FileIdentifierDescriptor, FileCharacteristics) & udf::FID_PARENT)) {
      const ULONG parentBlock = parent->FileId.LowPart;
      if (UDF_FIELD(fid, FileIdentifierDescriptor, Icb.ExtentLocation.LogicalBlockNumber) != parentBlock) {
        UDF_SET_FIELD(fid, FileIdentifierDescriptor, Icb.ExtentLocation.LogicalBlockNumber, parentBlock);
        changed = true;
      }
    }
    const ULONG location = firstBlock + at / blockSize;
    if (udf::TagLocationOf(fid) != location) {
      UDF_SET_FIELD(fid, DescriptorTag, TagLocation, location);
      changed = true;
    }
    if (changed) SealDescriptor(fid, size - sizeof(udf::DescriptorTag));
    at += size;
  }
}
