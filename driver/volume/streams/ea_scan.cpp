// The extended attributes of a File Entry: the scan for one attribute, and
// the file times, the creation time taken from a File Times or Information
// Times attribute where the entry has no field for it.
#include <algorithm>
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_streams.h"

namespace {

constexpr ULONG kEaHeaderBytes = sizeof(udf::ExtendedAttributeHeaderDescriptor);
constexpr ULONG kAttributeHeaderBytes = sizeof(udf::ExtendedAttributeHeader);

ULONG ReadUlong(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first attribute of `type` that records a creation time, or null.
const UCHAR* CreationAttribute(PIRP_CONTEXT context, IcbContext* icb, ULONG type) {
  constexpr ULONG kTimesAt = offsetof(udf::FileTimesExtendedAttribute, FileTimes);
  constexpr ULONG kExistenceAt = offsetof(udf::FileTimesExtendedAttribute, FileTimeExistence);
  EaCursor cursor;
  UdfBeginEaScan(context, &cursor, icb, type, 1);
  while (UdfFindNextEa(context, &cursor)) {
    const ULONG length = ReadUlong(cursor.Position + offsetof(udf::ExtendedAttributeHeader, AttributeLength));
    // An attribute too short to hold its first time records none.
    if (length >= kTimesAt + sizeof(udf::Timestamp) && (ReadUlong(cursor.Position + kExistenceAt) & 1))
      return cursor.Position;
  }
  return nullptr;
}

}  // namespace

void UdfBeginEaScan(PIRP_CONTEXT context, EaCursor* cursor, IcbContext* icb, ULONG type, UCHAR subtype) {
  const UCHAR* e = icb->Entry.Data;
  const bool extended = icb->EntryKind == udf::TAG_EFE;
  const ULONG fixed = extended ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry);
  const ULONG length = extended ? ReadUlong(e + offsetof(udf::ExtendedFileEntry, LengthOfExtendedAttributes))
                                : ReadUlong(e + offsetof(udf::FileEntry, LengthOfExtendedAttributes));
  // The length comes from the disc: an area past the entry's block is read
  // by nobody.
  const ULONG block = icb->Vcb ? icb->Vcb->SectorSize : udf::kBlockSize;
  if (ULONGLONG(fixed) + length > block) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
  cursor->Icb = icb;
  cursor->Position = e + fixed;
  cursor->Left = length;
  cursor->Type = type;
  cursor->Subtype = subtype;
  cursor->HeaderPassed = FALSE;
}

BOOLEAN UdfFindNextEa(PIRP_CONTEXT context, EaCursor* cursor) {
  if (cursor->Left == 0) return FALSE;
  if (!cursor->HeaderPassed) {
    // The header's attribute locations are not used: the scan starts at the
    // first attribute after it.
    if (cursor->Left < kEaHeaderBytes) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    cursor->Position += kEaHeaderBytes;
    cursor->Left -= kEaHeaderBytes;
    cursor->HeaderPassed = TRUE;
  } else {
    // Again from the attribute found last time.
    const ULONG length = ReadUlong(cursor->Position + offsetof(udf::ExtendedAttributeHeader, AttributeLength));
    cursor->Position += length;
    cursor->Left -= length;
  }
  while (cursor->Left != 0) {
    const UCHAR* a = cursor->Position;
    if ((a - cursor->Icb->Entry.Data) % 4 != 0 || cursor->Left < kAttributeHeaderBytes)
      UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    const ULONG length = ReadUlong(a + offsetof(udf::ExtendedAttributeHeader, AttributeLength));
    // An attribute shorter than its own header would never move the scan on.
    if (length < kAttributeHeaderBytes || length > cursor->Left) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
    if (ReadUlong(a + offsetof(udf::ExtendedAttributeHeader, AttributeType)) == cursor->Type &&
        a[offsetof(udf::ExtendedAttributeHeader, AttributeSubtype)] == cursor->Subtype)
      return TRUE;
    cursor->Position += length;
    cursor->Left -= length;
  }
  return FALSE;
}

void UdfGetFileTimes(PIRP_CONTEXT context, IcbContext* icb, LARGE_INTEGER times[3]) {
  const UCHAR* e = icb->Entry.Data;
  const bool extended = icb->EntryKind == udf::TAG_EFE;
  const size_t access = extended ? offsetof(udf::ExtendedFileEntry, AccessTime) : offsetof(udf::FileEntry, AccessTime);
  const size_t modified =
      extended ? offsetof(udf::ExtendedFileEntry, ModificationTime) : offsetof(udf::FileEntry, ModificationTime);
  UdfTimestampToNt(context, e + access, &times[1]);
  UdfTimestampToNt(context, e + modified, &times[2]);
  // A file without a creation time of its own was created when last written.
  times[0] = times[2];
  if (extended) {
    LARGE_INTEGER field;
    UdfTimestampToNt(context, e + offsetof(udf::ExtendedFileEntry, CreationTime), &field);
    if (field.QuadPart != 0) times[0] = field;
  }
  // The first File Times or Information Times attribute that records one,
  // the one a creation time set later is written into.
  const UCHAR* fileTimes = CreationAttribute(context, icb, udf::EA_FILE_TIMES);
  const UCHAR* informationTimes = CreationAttribute(context, icb, udf::EA_INFORMATION_TIMES);
  const UCHAR* first = !fileTimes ? informationTimes
                       : !informationTimes ? fileTimes
                       : std::min(fileTimes, informationTimes);
  if (first) {
    LARGE_INTEGER recorded;
    UdfTimestampToNt(context, first + offsetof(udf::FileTimesExtendedAttribute, FileTimes), &recorded);
    if (recorded.QuadPart != 0) times[0] = recorded;
  }
}
