// The size classes of SET_INFORMATION: the allocation and the end of file
// of a data file (the lazy writer's advance-only end of file among them).
// The allocation grows ahead of writes (the blocks come at write time) and
// is cut back with the blocks beyond returned; a file's size is written
// into its File Entry, which its deferred write-back takes to the disc.
#include "nt/mm.h"
#include "udf_requests.h"

namespace {

// Sizes of 2^52 bytes and more: no volume holds them.
constexpr ULONGLONG kNoSuchSize = 1ull << 52;

PCC_FILE_SIZES Sizes(PFCB fcb) { return reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize); }

void MarkModified(PIRP_CONTEXT context, PFCB fcb, ULONG more = 0) {
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED | more;
  UdfReleaseFcbMutex(context, fcb);
}

// The file's sizes as they were, put back when the change raises.
class SizeUndo {
 public:
  SizeUndo(PFCB fcb, PFILE_OBJECT fo) : fcb_(fcb), fo_(fo), size_(fcb->Header.FileSize), valid_(fcb->Header.ValidDataLength) {}
  void Restore() {
    ExAcquireResourceExclusiveLite(fcb_->Header.PagingIoResource, TRUE);
    fcb_->Header.FileSize = size_;
    fcb_->Header.ValidDataLength = valid_;
    ExReleaseResourceLite(fcb_->Header.PagingIoResource);
    if (CcIsFileCached(fo_)) CcSetFileSizes(fo_, Sizes(fcb_));
  }

 private:
  PFCB fcb_;
  PFILE_OBJECT fo_;
  LARGE_INTEGER size_, valid_;
};

// The file size and valid data length cut to `size` (mapped views may not
// hold the bytes beyond).
NTSTATUS Shrink(PIRP_CONTEXT context, PFCB fcb, PFILE_OBJECT fo, LONGLONG size) {
  LARGE_INTEGER newSize;
  newSize.QuadPart = size;
  if (!MmCanFileBeTruncated(&fcb->Nonpaged->SegmentObject, &newSize)) return STATUS_USER_MAPPED_FILE;
  ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
  fcb->Header.FileSize.QuadPart = size;
  if (fcb->Header.ValidDataLength.QuadPart > size) fcb->Header.ValidDataLength.QuadPart = size;
  ExReleaseResourceLite(fcb->Header.PagingIoResource);
  return STATUS_SUCCESS;
}

// The new file size into the File Entry, and the watchers told.
NTSTATUS SizeChanged(PIRP_CONTEXT context, PFCB fcb, PFILE_OBJECT fo) {
  if (CcIsFileCached(fo)) CcSetFileSizes(fo, Sizes(fcb));
  UCHAR* entry = nullptr;
  NTSTATUS status = UdfLoadFileEntry(context, fcb, &entry);
  if (!NT_SUCCESS(status)) return status;
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  // Under the file mutex: the lazy writer's advance-only end of file
  // changes the same length holding only that.
  UdfAcquireFcbMutex(context, fcb);
  UdfSetFeLength(context, entry, ULONGLONG(fcb->Header.FileSize.QuadPart));
  UdfReleaseFcbMutex(context, fcb);
  MarkModified(context, fcb);
  UdfReportChange(context, fcb->Vcb, fcb, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
  return STATUS_SUCCESS;
}

NTSTATUS NewSize(PIRP irp, ULONGLONG* size) {
  *size = ULONGLONG(static_cast<LARGE_INTEGER*>(irp->AssociatedIrp.SystemBuffer)->QuadPart);
  return *size >= kNoSuchSize ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfSetAllocationInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb) {
  if (fcb->Header.NodeTypeCode != UDF_NTC_FCB_DATA) return STATUS_INVALID_DEVICE_REQUEST;
  ULONGLONG size = 0;
  NTSTATUS status = NewSize(irp, &size);
  if (!NT_SUCCESS(status)) return status;
  if (fcb->Header.AllocationSize.QuadPart == -1 && !NT_SUCCESS(status = UdfCheckAllocation(context, fcb))) return status;
  SizeUndo undo(fcb, fo);
  NtFinally restore([&](bool abnormal) {
    if (abnormal) undo.Restore();
  });
  MarkModified(context, fcb, FCB_STATE_TRUNCATE_ON_CLOSE);
  fo->Flags |= FO_FILE_MODIFIED;
  if (size > ULONGLONG(fcb->Header.AllocationSize.QuadPart)) return UdfExtendAllocation(context, fcb, fo, size);
  const bool sizeChanges = LONGLONG(size) < fcb->Header.FileSize.QuadPart;
  if (sizeChanges && !NT_SUCCESS(status = Shrink(context, fcb, fo, LONGLONG(size)))) return status;
  if (sizeChanges) UdfResizeEmbeddedData(context, fcb, size);
  status = UdfTruncateAllocation(context, fcb, size, 0);
  if (!NT_SUCCESS(status)) {
    if (sizeChanges) undo.Restore();
    return status;
  }
  return sizeChanges ? SizeChanged(context, fcb, fo) : STATUS_SUCCESS;
}

NTSTATUS UdfSetEndOfFileInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb) {
  if (fcb->Header.NodeTypeCode != UDF_NTC_FCB_DATA) return STATUS_INVALID_DEVICE_REQUEST;
  ULONGLONG size = 0;
  NTSTATUS status = NewSize(irp, &size);
  if (!NT_SUCCESS(status)) return status;
  if (fo->Flags & FO_CLEANUP_COMPLETE) UdfRaiseWithStatus(context, STATUS_FILE_CLOSED);
  if (fcb->Header.AllocationSize.QuadPart == -1 && !NT_SUCCESS(status = UdfCheckAllocation(context, fcb))) return status;

  if (IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.AdvanceOnly) {
    // The lazy writer wrote up to here: the entry's length follows, never
    // past the file size and never back.
    if ((fcb->FcbState & (FCB_STATE_DELETED | FCB_STATE_DELETE_PENDING)) && fcb->FcbCleanup == 0) return STATUS_SUCCESS;
    if (LONGLONG(size) > fcb->Header.FileSize.QuadPart) size = ULONGLONG(fcb->Header.FileSize.QuadPart);
    UCHAR* entry = nullptr;
    if (!NT_SUCCESS(status = UdfLoadFileEntry(context, fcb, &entry)) || !entry) return status;
    UdfAcquireFcbMutex(context, fcb);
    const bool raised = size > UdfGetFeLength(context, entry);
    if (raised) {
      UdfSetFeLength(context, entry, size);
      fcb->FcbState |= FCB_STATE_MODIFIED;
    }
    UdfReleaseFcbMutex(context, fcb);
    if (raised) UdfReportChange(context, fcb->Vcb, fcb, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
    return STATUS_SUCCESS;
  }

  SizeUndo undo(fcb, fo);
  NtFinally restore([&](bool abnormal) {
    if (abnormal) undo.Restore();
  });
  // The allocation first: an entry whose length its extents cannot hold is
  // never left behind by a growth that fails.
  if (size > ULONGLONG(fcb->Header.AllocationSize.QuadPart) &&
      !NT_SUCCESS(status = UdfExtendAllocation(context, fcb, fo, size)))
    return status;
  fo->Flags |= FO_FILE_MODIFIED;
  if (LONGLONG(size) == fcb->Header.FileSize.QuadPart) return STATUS_SUCCESS;
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState &= ~ULONG(FCB_STATE_WRITE_TIME_SET);
  UdfReleaseFcbMutex(context, fcb);
  if (LONGLONG(size) < fcb->Header.FileSize.QuadPart) {
    if (!NT_SUCCESS(status = Shrink(context, fcb, fo, LONGLONG(size)))) return status;
  } else {
    ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
    fcb->Header.FileSize.QuadPart = LONGLONG(size);
    ExReleaseResourceLite(fcb->Header.PagingIoResource);
    // The entry names the new size from its next write-back on: what the
    // file held past its valid data (before a cut) is zeros on the disc
    // first.
    if (CcIsFileCached(fo)) CcSetFileSizes(fo, Sizes(fcb));
    UdfZeroPastValidData(context, fo, fcb, LONGLONG(size));
  }
  // Data kept in the entry follows the new size there, or leaves it.
  UdfResizeEmbeddedData(context, fcb, size);
  MarkModified(context, fcb, FCB_STATE_TRUNCATE_ON_CLOSE);
  status = SizeChanged(context, fcb, fo);
  if (!NT_SUCCESS(status)) undo.Restore();
  return status;
}
