// SET_INFORMATION, FileBasicInformation: times and attributes into the
// file's record, its cached name, its File Entry (written back by the
// deferred write-back) and, for the hidden attribute, its identifier in
// the parent directory. The caller holds the parent and then the file
// exclusively.
#include "udf_requests.h"
#include "udf_streams.h"
#include "udf_writers.h"

namespace {

// What a caller may set: read-only, hidden, system, directory, archive and
// normal.
constexpr ULONG kSettableAttributes = 0xB7;

void MarkModified(PIRP_CONTEXT context, PFCB fcb) {
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, fcb);
}

// The attributes on the disc: the hidden characteristic of the file's
// identifier, the rest in its File Entry.
NTSTATUS WriteAttributes(PIRP_CONTEXT context, PFCB fcb, PFCB parent, ULONG attributes) {
  FidContext fid{};
  NtFinally release([&](bool) { UdfReleaseFidContext(context, &fid); });
  if (!parent || !UdfMapFcbFid(context, parent, fcb, &fid)) return STATUS_FILE_CORRUPT_ERROR;
  const bool hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  NTSTATUS status = UdfUpdateFid(context, parent, &fid, hidden ? udf::FID_HIDDEN : 0, hidden ? 0 : udf::FID_HIDDEN,
                                 nullptr, nullptr, nullptr);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* entry = nullptr;
  status = UdfLoadFileEntry(context, fcb, &entry);
  if (!NT_SUCCESS(status)) return status;
  status = UdfApplyAttributes(context, entry, attributes);
  if (!NT_SUCCESS(status)) return status;
  status = UdfPinDirectory(context, parent);
  if (!NT_SUCCESS(status)) return status;
  MarkModified(context, parent);
  MarkModified(context, fcb);
  UdfDeferClose(context, parent);
  return STATUS_SUCCESS;
}

// A time of -1 keeps the time as it is from here on: the open is marked
// and nothing changes now.
LARGE_INTEGER TakeTime(LARGE_INTEGER time, POPEN_CONTEXT open, ULONG flag) {
  if (time.QuadPart == -1) {
    if (open) open->Flags |= flag;
    time.QuadPart = 0;
  }
  return time;
}

}  // namespace

NTSTATUS UdfSetBasicInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb, POPEN_CONTEXT open) {
  auto* b = static_cast<FILE_BASIC_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
  const LARGE_INTEGER creation = TakeTime(b->CreationTime, open, OPEN_FLAG_CREATION_TIME_SET);
  const LARGE_INTEGER access = TakeTime(b->LastAccessTime, open, OPEN_FLAG_ACCESS_TIME_SET);
  const LARGE_INTEGER write = TakeTime(b->LastWriteTime, open, OPEN_FLAG_WRITE_TIME_SET);
  const bool index = UdfIsDirectoryKind(fcb->Header.NodeTypeCode);
  ULONG filter = 0;
  PFCB parent = fcb->ParentFcb;
  const bool writable = UdfMetadataWritable(fcb->Vcb);

  // The root's attributes are those of a folder and nothing else (it has
  // no identifier in a parent to hold the hidden one): a request that
  // keeps them changes nothing, one that asks for more is refused.
  ULONG asked = b->FileAttributes;
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT && asked) {
    if (asked & ~ULONG(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL)) return STATUS_INVALID_PARAMETER;
    asked = 0;
  }
  ULONG kept = asked & kSettableAttributes;
  if (asked) {
    if (index) {
      kept |= FILE_ATTRIBUTE_DIRECTORY;
      if (b->FileAttributes & FILE_ATTRIBUTE_TEMPORARY) return STATUS_INVALID_PARAMETER;
    } else if (b->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      return STATUS_INVALID_PARAMETER;
    }
    if (!writable) return STATUS_MEDIA_WRITE_PROTECTED;
  }
  if ((creation.QuadPart || access.QuadPart || write.QuadPart) && !writable) return STATUS_MEDIA_WRITE_PROTECTED;

  UCHAR* entry = nullptr;
  if (creation.QuadPart || access.QuadPart || write.QuadPart) {
    NTSTATUS status = UdfLoadFileEntry(context, fcb, &entry);
    if (!NT_SUCCESS(status)) return status;
  }
  if (asked) {
    kept &= ~ULONG(FILE_ATTRIBUTE_NORMAL);
    NTSTATUS status = WriteAttributes(context, fcb, parent, kept);
    if (!NT_SUCCESS(status)) return status;
    UdfAcquireFcbMutex(context, fcb);
    if (!index && (b->FileAttributes & FILE_ATTRIBUTE_TEMPORARY)) {
      fcb->FcbState |= FCB_STATE_TEMPORARY;
      fo->Flags |= FO_TEMPORARY_FILE;
    } else if (!index) {
      fcb->FcbState &= ~ULONG(FCB_STATE_TEMPORARY);
      fo->Flags &= ~ULONG(FO_TEMPORARY_FILE);
    }
    fcb->FileAttributes = kept;
    UdfReleaseFcbMutex(context, fcb);
    if (LinkEntry* name = UdfAcquireOpenName(context, open, fcb)) {
      name->Attributes = kept;
      UdfReleaseOpenName(context, name);
    }
    fo->Flags |= FO_FILE_MODIFIED;
    filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
  }

  UCHAR stamp[sizeof(udf::Timestamp)];
  if (creation.QuadPart) {
    UdfMakeTimestamp(context, creation, stamp);
    UdfSetCreationTime(context, entry, stamp);
    fcb->CreationTime = creation;
    if (open) open->Flags |= OPEN_FLAG_CREATION_TIME_SET;
    filter |= FILE_NOTIFY_CHANGE_CREATION;
  }
  if (write.QuadPart) {
    UdfMakeTimestamp(context, write, stamp);
    UdfSetModificationTime(context, entry, stamp);
    fcb->LastWriteTime = fcb->ChangeTime = write;
    if (open) open->Flags |= OPEN_FLAG_WRITE_TIME_SET;
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState |= FCB_STATE_WRITE_TIME_SET;
    UdfReleaseFcbMutex(context, fcb);
    filter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
  }
  // The access time alone does not send the entry back to the disc; with
  // any other change it rides along.
  if (access.QuadPart) {
    if ((fcb->FcbState & FCB_STATE_MODIFIED) || creation.QuadPart || write.QuadPart) {
      UdfMakeTimestamp(context, access, stamp);
      UdfSetAccessTime(context, entry, stamp);
    }
    fcb->LastAccessTime = access;
    if (open) open->Flags |= OPEN_FLAG_ACCESS_TIME_SET;
    filter |= FILE_NOTIFY_CHANGE_LAST_ACCESS;
  }
  if (creation.QuadPart || write.QuadPart) MarkModified(context, fcb);
  LinkEntry* name = creation.QuadPart || access.QuadPart || write.QuadPart ? UdfAcquireOpenName(context, open, fcb)
                                                                           : nullptr;
  if (name) {
    if (creation.QuadPart) name->CreationTime = creation;
    if (write.QuadPart) name->LastWriteTime = name->ChangeTime = write;
    if (access.QuadPart) name->LastAccessTime = access;
    UdfReleaseOpenName(context, name);
  }
  if (index && (fcb->FcbState & FCB_STATE_MODIFIED)) {
    NTSTATUS status = UdfPinDirectory(context, fcb);
    if (!NT_SUCCESS(status)) return status;
    // The root's record is never closed: its entry goes to the disc by the
    // deferred write-back, as when a name is added to it.
    if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) UdfDeferClose(context, fcb);
  }
  if (filter) UdfReportChange(context, fcb->Vcb, fcb, filter, FILE_ACTION_MODIFIED);
  return STATUS_SUCCESS;
}
