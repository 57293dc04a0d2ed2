// CLEANUP: the last user handle of a file object is closed. The handle's part
// in the file ends here: change notification, oplocks, byte-range locks, the
// file object's cache map, share access and a volume lock held through it.
// The file object's references stay until CLOSE.
#include "udf_files.h"
#include "udf_requests.h"

namespace {

// Set at the last cleanup of a healthy record that only the file object's
// own reference keeps: a new open clears it again.
void MarkReleased(PFCB fcb, bool isFile) {
  if (fcb->FcbCondition != FcbGood || fcb->FcbReference != 1 || (fcb->FcbState & FCB_STATE_DELETED)) return;
  if (isFile && (fcb->Nonpaged->SegmentObject.DataSectionObject || fcb->Nonpaged->SegmentObject.ImageSectionObject))
    return;
  fcb->FcbState |= FCB_STATE_RELEASED;
}

// What every cleanup of a file handle ends for its file object.
void CleanupFileHandle(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb) {
  auto* data = UdfDataFcb(fcb);
  FsRtlCheckOplock(&data->Oplock, irp, nullptr, nullptr, nullptr);
  if (data->FileLock)
    FsRtlFastUnlockAll(static_cast<PFILE_LOCK>(data->FileLock), fo,
                       irp->Tail.Overlay.Thread ? PsGetThreadProcess(irp->Tail.Overlay.Thread) : PsGetCurrentProcess(),
                       nullptr);
  SECTION_OBJECT_POINTERS* section = &fcb->Nonpaged->SegmentObject;
  if (fo->PrivateCacheMap && section->DataSectionObject) {
    IO_STATUS_BLOCK iosb;
    CcFlushCache(section, nullptr, 0, &iosb);
    // Paging writes still running finish first.
    ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
    ExReleaseResourceLite(fcb->Header.PagingIoResource);
    CcPurgeCacheSection(section, nullptr, 0, FALSE);
  }
  CcUninitializeCacheMap(fo, nullptr, nullptr);
  UdfRecomputeFastIo(context, fcb);
}

}  // namespace

void UdfInstallCleanupRoutines() { UdfSetCommonRoutine(IRP_MJ_CLEANUP, UdfDispatchCleanup); }

NTSTATUS UdfDispatchCleanup(PIRP_CONTEXT context, PIRP irp) {
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PVCB vcb = context->Vcb;
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  TYPE_OF_OPEN type = fo ? UdfDecodeOpen(fo, &fcb, &open) : UnopenedFileObject;
  if (!vcb || !fcb || (type != UserVolumeOpen && type != UserDirectoryOpen && type != UserFileOpen)) {
    UdfFinishRequest(context, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  UdfAcquireFileExclusive(context, fcb, FALSE);
  bool held = true;
  NtFinally release([&](bool) {
    if (held) UdfReleaseFile(context, fcb);
  });
  // Delete-on-close removes the file's entry from its directory: a write,
  // which a write-protected volume refuses. Such a volume keeps the file.

  switch (type) {
    case UserDirectoryOpen:
      FsRtlNotifyCleanup(vcb->NotifySync, &vcb->DirNotifyList, open);
      if (fcb->FcbCleanup == 1) MarkReleased(fcb, false);
      break;
    case UserFileOpen:
      if (fcb->FcbCleanup == 1) {
        MarkReleased(fcb, true);
        if (vcb->VcbCondition == VcbMounted && fcb->FcbCondition != FcbBad && !(fcb->FcbState & FCB_STATE_CONDITION_FIXED) &&
            fcb->Header.ValidDataLength.QuadPart < fcb->Header.FileSize.QuadPart) {
          fcb->Header.ValidDataLength = fcb->Header.FileSize;
          if (CcIsFileCached(fo)) CcSetFileSizes(fo, reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize));
        }
      }
      if (vcb->VcbCondition == VcbMounted) UdfDeferClose(context, fcb);
      CleanupFileHandle(context, irp, fo, fcb);
      break;
    default:
      break;
  }

  fo->Flags |= FO_CLEANUP_COMPLETE;
  bool unlocked = false;
  UdfAcquireVcbMutex(context, vcb);
  fcb->FcbCleanup--;
  vcb->VcbCleanup--;
  bool lastOfUnmounted = vcb->VcbCleanup == 0 && vcb->VcbCondition == VcbNotMounted;
  if ((vcb->VcbState & VCB_STATE_LOCKED) && vcb->LockFileObject == fo) {
    vcb->VcbState &= ~ULONG(VCB_STATE_LOCKED);
    vcb->LockFileObject = nullptr;
    unlocked = true;
  }
  UdfReleaseVcbMutex(context, vcb);
  IoRemoveShareAccess(fo, &fcb->ShareAccess);
  held = false;
  UdfReleaseFile(context, fcb);

  if (unlocked) FsRtlNotifyVolumeEvent(fo, FSRTL_VOLUME_UNLOCK);
  // The volume's medium was found to be another: its streams go with its
  // last handle.
  if (lastOfUnmounted) {
    UdfAcquireVolumeExclusive(context, vcb, FALSE);
    NtFinally releaseVolume([&](bool) { UdfReleaseVcb(context, vcb); });
    UdfPurgeAllStreams(context, vcb, FALSE);
  }
  UdfFinishRequest(context, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}
