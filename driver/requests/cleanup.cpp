// CLEANUP: the last user handle of a file object is closed. The handle's part
// in the file ends here: delete-on-close, change notification, oplocks,
// byte-range locks, the file object's cache map, share access and a volume
// lock held through it; at the last handle of a deleted file or directory its
// name and storage go, and a file's allocation is cut back to its size. A
// changed file goes to its deferred write-back. The file object's references
// stay until CLOSE.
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

// The directory of a file about to lose its name, taken before the file (a
// directory before its child) and kept by a reference meanwhile.
PFCB TakeParent(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  UdfAcquireVcbMutex(context, vcb);
  PFCB parent = fcb->ParentFcb;
  if (parent) parent->FcbReference++;
  UdfReleaseVcbMutex(context, vcb);
  if (parent && !UdfAcquireFileExclusive(context, parent, FALSE)) {
    UdfAcquireVcbMutex(context, vcb);
    parent->FcbReference--;
    UdfReleaseVcbMutex(context, vcb);
    UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  }
  return parent;
}

void LetGoOfParent(PIRP_CONTEXT context, PVCB vcb, PFCB parent) {
  UdfAcquireVcbMutex(context, vcb);
  parent->FcbReference--;
  UdfReleaseVcbMutex(context, vcb);
  BOOLEAN removed = FALSE;
  UdfTeardownStructures(context, parent, FALSE, &removed);
  if (!removed) UdfReleaseFile(context, parent);
}

// Delete-on-close: the file's name is marked deleted in its directory, which
// then waits for its write-back. A directory that still holds names keeps its
// own: deleting it would orphan them. Every name it holds counts, also those
// no walk or listing has loaded yet.
void DeleteName(PIRP_CONTEXT context, PVCB vcb, PFCB parent, PFCB fcb, POPEN_CONTEXT open) {
  bool directory = UdfIsDirectoryKind(fcb->Header.NodeTypeCode);
  if (fcb->FcbState & FCB_STATE_DELETED) return;
  if (directory) {
    UdfLoadDirectoryLinks(context, fcb);
    if (!UdfIsDirectoryEmpty(context, fcb)) return;
  }
  FidContext fid{};
  NtFinally release([&](bool) { UdfReleaseFidContext(context, &fid); });
  if (!UdfMapFcbFid(context, parent, fcb, &fid) || !NT_SUCCESS(UdfDeleteFid(context, parent, &fid))) return;
  if (!directory && fcb->LinkCount > 1) {
    // Another name still links the file: only this name goes, and the
    // entry, one link fewer, keeps the file's storage.
    UdfAdjustLinkCount(context, fcb, -1);
    for (PFCB changed : {parent, fcb}) {
      UdfAcquireFcbMutex(context, changed);
      changed->FcbState |= FCB_STATE_MODIFIED;
      UdfReleaseFcbMutex(context, changed);
    }
    // The handle's own name goes when it is in this directory (the handle
    // keeps the record until its close).
    LinkEntry* link = UdfAcquireOpenName(context, open, fcb);
    const bool own = link && link->Parent == parent;
    if (link) UdfReleaseOpenName(context, link);
    UdfDropName(context, fcb, own ? link : nullptr);
    UdfReportChange(context, vcb, fcb, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
    return;
  }
  // The directory's parent entry named the parent too.
  if (directory) UdfAdjustLinkCount(context, parent, -1);
  UdfAcquireFcbMutex(context, parent);
  parent->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, parent);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_DELETED;
  UdfReleaseFcbMutex(context, fcb);
  if (directory)
    FsRtlNotifyFullChangeDirectory(vcb->NotifySync, &vcb->DirNotifyList, open, nullptr, FALSE, FALSE, 0, nullptr,
                                   nullptr, nullptr);
}

// A deleted file leaves the open-name table.
void RemoveNames(PIRP_CONTEXT context, PFCB fcb) {
  while (!IsListEmpty(&fcb->ParentLinkQueue))
    UdfRemoveLink(context, CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks));
  UdfAcquireVcbMutex(context, fcb->Vcb);
  fcb->ParentFcb = nullptr;  // no link keeps the directory for it any more
  UdfReleaseVcbMutex(context, fcb->Vcb);
}

// Sizes of a deleted file or directory become 0.
void ZeroSizes(PFCB fcb, PFILE_OBJECT fo) {
  ExAcquireResourceExclusiveLite(fcb->Header.PagingIoResource, TRUE);
  fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = 0;
  ExReleaseResourceLite(fcb->Header.PagingIoResource);
  if (fo && CcIsFileCached(fo)) CcSetFileSizes(fo, reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize));
}

// The last handle of a deleted, empty directory: its storage goes at the end
// of the cleanup. One that gained names since keeps them.
bool RemoveDirectory(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  UdfLoadDirectoryLinks(context, fcb);
  if (!UdfIsDirectoryEmpty(context, fcb)) {
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState &= ~ULONG(FCB_STATE_DELETED);
    UdfReleaseFcbMutex(context, fcb);
    return false;
  }
  ZeroSizes(fcb, nullptr);
  if (vcb->VcbCondition == VcbMounted) UdfSetIndexAllocationSize(context, fcb, 0);
  UdfCancelQueuedClose(context, fcb);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState &= ~ULONG(FCB_STATE_MODIFIED);
  UdfReleaseFcbMutex(context, fcb);
  UdfReportChange(context, vcb, fcb, FILE_NOTIFY_CHANGE_DIR_NAME, FILE_ACTION_REMOVED);
  RemoveNames(context, fcb);
  // Its stream holds a reference: the record goes once the stream closes.
  UdfCloseStreamFile(context, fcb);
  return true;
}

// The last handle of a file: a deleted one loses its sizes, its allocation
// and its names; any other gets its valid data up to its size and its
// allocation cut back to it. TRUE when the storage goes.
bool LastFileHandle(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, PFILE_OBJECT fo, bool writable) {
  bool deleted = writable && (fcb->FcbState & FCB_STATE_DELETED);
  if (deleted) {
    ZeroSizes(fcb, fo);
    fcb->FcbState |= FCB_STATE_TRUNCATE_ON_CLOSE;
  } else if (!(fcb->FcbState & FCB_STATE_CONDITION_FIXED) &&
             fcb->Header.ValidDataLength.QuadPart < fcb->Header.FileSize.QuadPart) {
    // The size was raised past what was written: zeros there, as read so far.
    if (writable) UdfZeroPastValidData(context, fo, fcb, fcb->Header.FileSize.QuadPart);
    fcb->Header.ValidDataLength = fcb->Header.FileSize;
    if (CcIsFileCached(fo)) CcSetFileSizes(fo, reinterpret_cast<PCC_FILE_SIZES>(&fcb->Header.AllocationSize));
  }
  if ((fcb->FcbState & FCB_STATE_TRUNCATE_ON_CLOSE) && writable) {
    NTSTATUS status = UdfTruncateAllocation(context, fcb, static_cast<ULONGLONG>(fcb->Header.FileSize.QuadPart), 0);
    if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
    // The entry without the blocks beyond the cut gives them back when written.
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState = (fcb->FcbState & ~ULONG(FCB_STATE_TRUNCATE_ON_CLOSE)) | FCB_STATE_MODIFIED;
    UdfReleaseFcbMutex(context, fcb);
  }
  if (!deleted) return false;
  UdfCancelQueuedClose(context, fcb);
  bool release = fcb->Header.AllocationSize.QuadPart == 0;
  if (release) UdfReportChange(context, vcb, fcb, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState &= ~ULONG(FCB_STATE_MODIFIED);
  UdfReleaseFcbMutex(context, fcb);
  RemoveNames(context, fcb);
  return release;
}

// A handle that wrote the file (or changed its size or attributes) leaves
// the time of its last change as the file's last write time, in the record,
// the name the listing shows and the File Entry written back, unless its
// caller set that time itself.
void StampLastWrite(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, POPEN_CONTEXT open) {
  if (!(fo->Flags & FO_FILE_MODIFIED) || (open && (open->Flags & OPEN_FLAG_WRITE_TIME_SET)) ||
      (fcb->FcbState & FCB_STATE_WRITE_TIME_SET) ||
      (fcb->FcbState & FCB_STATE_DELETED))
    return;
  UCHAR* entry = nullptr;
  if (!NT_SUCCESS(UdfLoadFileEntry(context, fcb, &entry))) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  UCHAR stamp[sizeof(udf::Timestamp)];
  UdfMakeTimestamp(context, now, stamp);
  if (!NT_SUCCESS(UdfSetModificationTime(context, entry, stamp))) return;
  fcb->LastWriteTime = fcb->ChangeTime = now;
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, fcb);
  if (LinkEntry* link = UdfAcquireOpenName(context, open, fcb)) {
    link->LastWriteTime = link->ChangeTime = now;
    UdfReleaseOpenName(context, link);
  }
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
  // A write-protected volume keeps its files: nothing is deleted there.
  const bool writable = !UdfChangesRefused(vcb);
  const bool mounted = vcb->VcbCondition == VcbMounted;
  // A deletion asked for by set-information takes the name at the last
  // handle. Which cleanup is the last is known only under the file's
  // resource (the cleanup of another handle may run beside this one); the
  // directory is taken before it, as the lock order wants, whenever a
  // deletion may be due, and taken after all when it was set meanwhile.
  const bool askedOnClose = type != UserVolumeOpen && open && (open->Flags & OPEN_FLAG_DELETE_ON_CLOSE);
  const ULONG deletion = FCB_STATE_DELETE_PENDING | FCB_STATE_DELETED;
  const bool mayDelete = writable && type != UserVolumeOpen;
  PFCB parent = nullptr;
  bool held = false;
  NtFinally releaseParent([&](bool) {
    if (parent) LetGoOfParent(context, vcb, parent);
  });
  NtFinally release([&](bool) {
    if (held) UdfReleaseFile(context, fcb);
  });
  // The directory, then the file; a rename that moved the file while this
  // waited for its old directory leaves the name in another one, which is
  // taken instead.
  auto holdWithParent = [&] {
    for (;;) {
      parent = TakeParent(context, vcb, fcb);
      UdfAcquireFileExclusive(context, fcb, FALSE);
      held = true;
      if (fcb->ParentFcb == parent) return;
      UdfReleaseFile(context, fcb);
      held = false;
      PFCB stale = parent;
      parent = nullptr;
      LetGoOfParent(context, vcb, stale);
    }
  };
  if (mayDelete && (askedOnClose || (fcb->FcbState & deletion))) {
    holdWithParent();
  } else {
    UdfAcquireFileExclusive(context, fcb, FALSE);
    held = true;
  }
  if (mayDelete && !parent && (fcb->FcbState & deletion)) {
    UdfReleaseFile(context, fcb);
    held = false;
    holdWithParent();
  }
  const bool pendingDelete = (fcb->FcbState & FCB_STATE_DELETE_PENDING) && fcb->FcbCleanup == 1;
  const bool deleteOnClose = askedOnClose || (type != UserVolumeOpen && pendingDelete);
  if (deleteOnClose && writable && parent && fcb->ParentFcb == parent && fcb->FcbCondition != FcbBad)
    DeleteName(context, vcb, parent, fcb, open);

  bool releaseStorage = false;
  bool queuedWriteBack = false;
  switch (type) {
    case UserDirectoryOpen:
      FsRtlNotifyCleanup(vcb->NotifySync, &vcb->DirNotifyList, open);
      if (fcb->FcbCleanup == 1) {
        MarkReleased(fcb, false);
        if (fcb->FcbCondition != FcbBad && UdfIsDirectoryKind(fcb->Header.NodeTypeCode) &&
            (fcb->FcbState & FCB_STATE_DELETED) && writable)
          releaseStorage = RemoveDirectory(context, vcb, fcb);
      }
      break;
    case UserFileOpen:
      if (fcb->FcbCleanup == 1) {
        MarkReleased(fcb, true);
        if (mounted && fcb->FcbCondition != FcbBad) releaseStorage = LastFileHandle(context, vcb, fcb, fo, writable);
      }
      if (mounted && writable && fcb->FcbCondition != FcbBad) StampLastWrite(context, fo, fcb, open);
      if (mounted) queuedWriteBack = UdfDeferClose(context, fcb);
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
  if (releaseStorage) {
    UdfReleaseFileStorage(context, fcb, parent);
    fcb->FcbState &= ~ULONG(FCB_STATE_MODIFIED);
  }
  held = false;
  UdfReleaseFile(context, fcb);
  // The directory that lost a name reaches the disc with its next write-back.
  if (parent && (parent->FcbState & FCB_STATE_MODIFIED) && mounted && UdfDeferClose(context, parent))
    queuedWriteBack = true;
  releaseParent.RunNow();
  // Holding nothing now, the cleanup may wait for the close worker.
  if (queuedWriteBack) UdfThrottleCloses(context, vcb);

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

void UdfReleaseFileStorage(PIRP_CONTEXT context, PFCB fcb, PFCB holder) {
  PVCB vcb = fcb->Vcb;
  // A provisional ICB block (bit 31 set) never got a place on the disc.
  const bool onDisc = !(fcb->FileId.LowPart & 0x80000000u);
  const bool writable = vcb->SpaceManager && !(vcb->VcbState & VCB_STATE_READ_ONLY);
  // Without a directory to wait for, the record holds them for a moment.
  PFCB keeper = holder ? holder : fcb;
  if (holder) UdfPassHeldRuns(context, fcb, holder);
  // A removed directory's entry on the disc names its old stream until the
  // holder's write-back drops its name.
  UdfJoinUnwrittenCounts(context, fcb, holder);
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) {
    // Embedded data lies in the entry: the map holds the entry's own block.
    if (onDisc && writable && !(fcb->FcbState & FCB_STATE_EMBEDDED_DATA))
      UdfHoldRuns(context, keeper, &fcb->ExtentMcb, fcb->ExtentPartition);
    FsRtlUninitializeLargeMcb(&fcb->ExtentMcb);
    fcb->FcbState &= ~ULONG(FCB_STATE_MCB_INITIALIZED);
  }
  if (onDisc && writable) {
    udf::LbAddr icb{fcb->FileId.LowPart, static_cast<uint16_t>(fcb->FileId.HighPart & 0xFFFF)};
    UCHAR* entry = nullptr;
    if (!NT_SUCCESS(UdfLoadFileEntry(context, fcb, &entry))) entry = nullptr;
    UdfHoldEntryBlocks(context, keeper, entry, icb);
  }
  if (!holder) UdfReleaseHeldRuns(context, vcb, UdfTakeHeldRuns(context, fcb));
  // Its identifier may name another file once the block is given again.
  UdfAcquireVcbMutex(context, vcb);
  if (fcb->FcbState & FCB_STATE_IN_FCB_TABLE) UdfRemoveFcbTable(context, fcb);
  UdfReleaseVcbMutex(context, vcb);
  if (fcb->Header.NodeTypeCode != UDF_NTC_FCB_ROOT && fcb->FullName.Buffer) {
    ExFreePool(fcb->FullName.Buffer);
    fcb->FullName = UNICODE_STRING{};
    fcb->FinalNameLength = 0;
  }
}
