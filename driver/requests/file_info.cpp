// File information: the query classes answered from the file record (the
// set classes are in set_info.cpp).
#include "udf_requests.h"

namespace {

// Appends a fixed record of `bytes` at the front of what is left.
template <typename Record>
Record* Take(PUCHAR& cursor, PULONG left, ULONG bytes = sizeof(Record)) {
  auto* r = reinterpret_cast<Record*>(cursor);
  cursor += bytes;
  *left -= bytes;
  return r;
}

// The attributes a query reports: the record's (and those cached in the
// name it was opened by), temporary for temporary files, normal for none,
// and read-only on a volume that cannot be written.
ULONG ReportedAttributes(PFCB fcb, const LinkEntry* link) {
  ULONG attributes;
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes = fcb->FileAttributes;
    if (link && (link->Flags & LINK_FLAG_CACHED_VALUES)) attributes |= link->Attributes;
    if (fcb->FcbState & FCB_STATE_TEMPORARY) attributes |= FILE_ATTRIBUTE_TEMPORARY;
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (UdfChangesRefused(fcb->Vcb)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

bool IsDirectory(PFCB fcb) { return (fcb->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The times of a query, the root's as every folder's (its File Entry's,
// which a set of basic information changes); the change time is the last
// write time.
void ReportedTimes(PFCB fcb, LARGE_INTEGER* creation, LARGE_INTEGER* access, LARGE_INTEGER* write,
                   LARGE_INTEGER* change) {
  *creation = fcb->CreationTime;
  *access = fcb->LastAccessTime;
  *write = *change = fcb->LastWriteTime;
}

// A name record: the length, then as much of the name as fits.
NTSTATUS PutName(PUCHAR& cursor, PULONG left, const WCHAR* name, ULONG bytes) {
  auto* r = reinterpret_cast<FILE_NAME_INFORMATION*>(cursor);
  r->FileNameLength = bytes;
  ULONG room = *left - offsetof(FILE_NAME_INFORMATION, FileName);
  ULONG copied = bytes <= room ? bytes : room & ~1u;
  std::memcpy(r->FileName, name, copied);
  cursor += offsetof(FILE_NAME_INFORMATION, FileName) + copied;
  *left -= offsetof(FILE_NAME_INFORMATION, FileName) + copied;
  return copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS QueryBasic(PFCB fcb, const LinkEntry* link, PUCHAR& cursor, PULONG left) {
  auto* r = reinterpret_cast<FILE_BASIC_INFORMATION*>(cursor);
  std::memset(r, 0, sizeof *r);
  // A record that is no longer good answers nothing.
  if (fcb->FcbCondition != FcbGood) return STATUS_SUCCESS;
  UdfFillBasicInfo(fcb, link, r);
  Take<FILE_BASIC_INFORMATION>(cursor, left);
  return STATUS_SUCCESS;
}

NTSTATUS QueryStandard(PIRP_CONTEXT context, PFCB fcb, PUCHAR& cursor, PULONG left) {
  auto* r = Take<FILE_STANDARD_INFORMATION>(cursor, left);
  // Allocation is known for every file this driver opens; a file whose
  // allocation is still unknown is a fault of the record.
  if (!UdfFillStandardInfo(fcb, r)) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
  return STATUS_SUCCESS;
}

NTSTATUS QueryNetworkOpen(PIRP_CONTEXT context, PFCB fcb, const LinkEntry* link, PUCHAR& cursor, PULONG left) {
  auto* r = Take<FILE_NETWORK_OPEN_INFORMATION>(cursor, left);
  if (!UdfFillNetworkOpenInfo(fcb, link, r)) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
  return STATUS_SUCCESS;
}

// The short name of the link the handle was opened by: the one an open by
// short name finds (the open-name table generates it from the long name; a
// legal 8.3 name has none).
// The generated 8.3 name of the open's name: the name itself when it was
// opened by that; none when its name is a legal 8.3 name already.
NTSTATUS QueryAlternateName(const LinkEntry* link, PUCHAR& cursor, PULONG left) {
  if (!link) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (link->Flags & LINK_FLAG_SHORT_NAME) return PutName(cursor, left, link->Name.Buffer, link->Name.Length);
  if (UdfIs8dot3Name(&link->Name)) return STATUS_OBJECT_NAME_NOT_FOUND;
  WCHAR buffer[12];
  UNICODE_STRING shortName{0, sizeof buffer, buffer};
  UdfGenerate8dot3Name(&link->Name, &shortName);
  return shortName.Length ? PutName(cursor, left, shortName.Buffer, shortName.Length) : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

void UdfFillBasicInfo(PFCB fcb, const LinkEntry* link, FILE_BASIC_INFORMATION* out) {
  std::memset(out, 0, sizeof *out);
  ReportedTimes(fcb, &out->CreationTime, &out->LastAccessTime, &out->LastWriteTime, &out->ChangeTime);
  out->FileAttributes = ReportedAttributes(fcb, link);
}

BOOLEAN UdfFillStandardInfo(PFCB fcb, FILE_STANDARD_INFORMATION* out) {
  std::memset(out, 0, sizeof *out);
  if (!IsDirectory(fcb) && fcb->Header.AllocationSize.QuadPart == -1) return FALSE;
  out->NumberOfLinks = fcb->LinkCount;
  out->DeletePending = (fcb->FcbState & (FCB_STATE_DELETED | FCB_STATE_DELETE_PENDING)) != 0;
  out->Directory = IsDirectory(fcb);
  if (!out->Directory) {
    out->AllocationSize = fcb->Header.AllocationSize;
    out->EndOfFile = fcb->Header.FileSize;
  }
  return TRUE;
}

BOOLEAN UdfFillNetworkOpenInfo(PFCB fcb, const LinkEntry* link, FILE_NETWORK_OPEN_INFORMATION* out) {
  std::memset(out, 0, sizeof *out);
  bool directory = IsDirectory(fcb);
  if (!directory && fcb->Header.AllocationSize.QuadPart == -1) return FALSE;
  ReportedTimes(fcb, &out->CreationTime, &out->LastAccessTime, &out->LastWriteTime, &out->ChangeTime);
  if (!directory) {
    out->AllocationSize = fcb->Header.AllocationSize;
    out->EndOfFile = fcb->Header.FileSize;
  }
  out->FileAttributes = ReportedAttributes(fcb, link);
  return TRUE;
}

NTSTATUS UdfDispatchQueryInformation(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  TYPE_OF_OPEN type = UdfDecodeOpen(fo, &fcb, &open);
  if (type != UserDirectoryOpen && type != UserFileOpen) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  ULONG cls = sl->Parameters.QueryFile.FileInformationClass;
  ULONG length = sl->Parameters.QueryFile.Length;
  ULONG left = length;
  auto cursor = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  const LinkEntry* link = UdfOpenLink(open);
  bool byFileId = open && (open->Flags & OPEN_FLAG_BY_FILE_ID);
  NTSTATUS status = STATUS_SUCCESS;

  UdfAcquireFileShared(context, fcb);
  {
    NtFinally release([&](bool) { UdfReleaseFile(context, fcb); });
    UdfCheckFcbState(context, fcb);
    switch (cls) {
      case FileBasicInformation:
        status = QueryBasic(fcb, link, cursor, &left);
        break;
      case FileStandardInformation:
        status = QueryStandard(context, fcb, cursor, &left);
        break;
      case FileInternalInformation:
        Take<FILE_INTERNAL_INFORMATION>(cursor, &left)->IndexNumber = fcb->FileId;
        break;
      case FileEaInformation:
        Take<FILE_EA_INFORMATION>(cursor, &left)->EaSize = 0;
        break;
      case FilePositionInformation:
        Take<FILE_POSITION_INFORMATION>(cursor, &left)->CurrentByteOffset = fo->CurrentByteOffset;
        break;
      case FileNetworkOpenInformation:
        status = QueryNetworkOpen(context, fcb, link, cursor, &left);
        break;
      case FileNameInformation:
        if (byFileId) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        status = PutName(cursor, &left, fcb->FullName.Buffer, fcb->FullName.Length);
        break;
      case FileAlternateNameInformation:
        status = byFileId ? STATUS_INVALID_PARAMETER : QueryAlternateName(link, cursor, &left);
        break;
      case FileAllInformation: {
        if (byFileId) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        // The access, mode and alignment fields are the I/O manager's to fill.
        QueryBasic(fcb, link, cursor, &left);
        cursor = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + FILE_ALL_INFORMATION_STANDARD;
        left = length - FILE_ALL_INFORMATION_STANDARD;
        QueryStandard(context, fcb, cursor, &left);
        Take<FILE_INTERNAL_INFORMATION>(cursor, &left)->IndexNumber = fcb->FileId;
        Take<FILE_EA_INFORMATION>(cursor, &left)->EaSize = 0;
        Take<ULONG>(cursor, &left);
        Take<FILE_POSITION_INFORMATION>(cursor, &left)->CurrentByteOffset = fo->CurrentByteOffset;
        Take<ULONG>(cursor, &left, 2 * sizeof(ULONG));
        status = PutName(cursor, &left, fcb->FullName.Buffer, fcb->FullName.Length);
        break;
      }
      default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
  }
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = length - left;
  UdfFinishRequest(context, irp, status);
  return status;
}

void UdfInstallFileInfoRoutines() {
  UdfSetCommonRoutine(IRP_MJ_QUERY_INFORMATION, UdfDispatchQueryInformation);
  UdfSetCommonRoutine(IRP_MJ_SET_INFORMATION, UdfDispatchSetInformation);
  UdfFastIoDispatch.FastIoQueryBasicInfo = UdfFastQueryBasicInfo;
  UdfFastIoDispatch.FastIoQueryStandardInfo = UdfFastQueryStandardInfo;
  UdfFastIoDispatch.FastIoQueryNetworkOpenInfo = UdfFastQueryNetworkInfo;
}
