// Overwrite and supersede of an existing file, for create: the cached data
// goes, the size and the allocation become 0 (the blocks given back through
// the space manager's release, data kept in the File Entry cut there), the
// attributes are the caller's (added to the file's own, or in their place
// for a supersede) and the File Entry follows, written back with the file's
// deferred write-back. Create has checked beforehand that the file may be
// truncated (sharing, mapped views, the read-only attribute, a writable
// volume) and holds it exclusively.
#include "nt/mm.h"
#include "udf_requests.h"

namespace {

PCC_FILE_SIZES Sizes(PFCB fcb) { return reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize); }

// The attributes an overwrite may change in the File Entry. The hidden
// attribute lives in the file's identifier in its parent, which is not held
// here: it is kept as it is (a hidden file is truncated only when the
// caller names it, so it is never taken away).
constexpr ULONG kEntryAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

void SetSizes(PIRP_CONTEXT context, PFCB fcb, LONGLONG size, LONGLONG valid) {
  UdfAcquireResourceByType(context, fcb->Header.PagingIoResource, TRUE, AcquireExclusive);
  fcb->Header.FileSize.QuadPart = size;
  fcb->Header.ValidDataLength.QuadPart = valid;
  ExReleaseResourceLite(fcb->Header.PagingIoResource);
}

// Every handle's cache learns the new sizes: the file's shared cache map,
// whichever handle made it (the create's file object may not point at the
// file's section yet).
void TellCache(PFILE_OBJECT fo, PFCB fcb) {
  if (!fcb->Nonpaged->SegmentObject.SharedCacheMap) return;
  PSECTION_OBJECT_POINTERS own = fo->SectionObjectPointer;
  fo->SectionObjectPointer = &fcb->Nonpaged->SegmentObject;
  CcSetFileSizes(fo, Sizes(fcb));
  fo->SectionObjectPointer = own;
}

// The names of the file show its new size and attributes in listings.
void FollowInLinks(PIRP_CONTEXT context, PFCB fcb) {
  for (PLIST_ENTRY e = fcb->ParentLinkQueue.Flink; e != &fcb->ParentLinkQueue; e = e->Flink) {
    auto* link = CONTAINING_RECORD(e, LinkEntry, ChildLinks);
    if (!link->Parent) continue;
    UdfAcquireFcbMutex(context, link->Parent);
    link->EndOfFile.QuadPart = 0;
    link->Attributes = fcb->FileAttributes;
    UdfReleaseFcbMutex(context, link->Parent);
  }
}

}  // namespace

NTSTATUS UdfOverwriteFile(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, ULONG attributes, BOOLEAN supersede) {
  if (!UdfHasOverwriteRoom(fcb->Vcb, UDF_OVERWRITE_RESERVE_DATA)) return STATUS_DISK_FULL;
  const LONGLONG oldSize = fcb->Header.FileSize.QuadPart;
  const LONGLONG oldValid = fcb->Header.ValidDataLength.QuadPart;
  UCHAR* entry = nullptr;
  NTSTATUS status = UdfLoadFileEntry(context, fcb, &entry);
  if (!NT_SUCCESS(status)) return status;
  if (!entry) return STATUS_FILE_CORRUPT_ERROR;

  SetSizes(context, fcb, 0, 0);
  bool released = false;
  NtFinally undo([&](bool abnormal) {
    // Until the blocks are given back the file is whole again.
    if (!abnormal || released) return;
    SetSizes(context, fcb, oldSize, oldValid);
    TellCache(fo, fcb);
  });
  // Pages of the old data are dropped, not written over the empty file.
  TellCache(fo, fcb);
  SECTION_OBJECT_POINTERS* section = &fcb->Nonpaged->SegmentObject;
  if (section->DataSectionObject && !CcPurgeCacheSection(section, nullptr, 0, FALSE))
    UdfRaiseWithStatus(context, STATUS_USER_MAPPED_FILE);
  released = true;
  // Data kept in the entry goes with the rest: left there, a later write
  // that moves the file out of the entry would carry it along.
  UdfResizeEmbeddedData(context, fcb, 0);
  status = UdfTruncateAllocation(context, fcb, 0, 0);
  if (NT_SUCCESS(status)) status = UdfExtendAllocation(context, fcb, fo, 0);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  UdfSetFeLength(context, entry, 0);

  ULONG kept = supersede ? attributes : fcb->FileAttributes | attributes;
  kept = (kept & kEntryAttributes) | (fcb->FileAttributes & FILE_ATTRIBUTE_HIDDEN);
  status = UdfApplyAttributes(context, entry, kept);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);

  UdfAcquireFcbMutex(context, fcb);
  fcb->FileAttributes = kept;
  fcb->FcbState |= FCB_STATE_MODIFIED | FCB_STATE_TRUNCATE_ON_CLOSE;
  UdfReleaseFcbMutex(context, fcb);
  FollowInLinks(context, fcb);
  fo->Flags |= FO_FILE_MODIFIED;
  UdfReportChange(context, fcb->Vcb, fcb,
                  FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE,
                  FILE_ACTION_MODIFIED);
  return STATUS_SUCCESS;
}

void UdfInstallOverwriteRoutine() { UdfSetOverwriteRoutine(UdfOverwriteFile); }
