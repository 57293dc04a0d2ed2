// SET_INFORMATION: the dispatch of the set classes, the file position and
// the delete disposition. A volume that cannot be written refuses every
// class but the position as write-protected. Sizes are in set_size.cpp.
// Times and attributes are in set_basic.cpp, renames in set_rename.cpp.
#include "nt/mm.h"
#include "udf_requests.h"

namespace {

NTSTATUS SetPosition(PIRP irp, PFILE_OBJECT fo) {
  auto* p = static_cast<FILE_POSITION_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
  if ((fo->Flags & FO_NO_INTERMEDIATE_BUFFERING) &&
      (p->CurrentByteOffset.LowPart & IoGetCurrentIrpStackLocation(irp)->DeviceObject->AlignmentRequirement))
    return STATUS_INVALID_PARAMETER;
  fo->CurrentByteOffset = p->CurrentByteOffset;
  return STATUS_SUCCESS;
}

void SetPendingDelete(PIRP_CONTEXT context, PFCB fcb, PFILE_OBJECT fo, bool pending) {
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState = pending ? fcb->FcbState | FCB_STATE_DELETE_PENDING : fcb->FcbState & ~ULONG(FCB_STATE_DELETE_PENDING);
  UdfReleaseFcbMutex(context, fcb);
  fo->DeletePending = pending;
}

// The file is marked for deletion; its name leaves the directory when its
// last handle goes (cleanup), so that DeleteFile FALSE can still take the
// deletion back: a name removed at once could not come back, and the file
// would be lost with its blocks.
NTSTATUS SetDisposition(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb) {
  auto* d = static_cast<FILE_DISPOSITION_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
  if (!d->DeleteFile) {
    SetPendingDelete(context, fcb, fo, false);
    return STATUS_SUCCESS;
  }
  if (!UdfMetadataWritable(fcb->Vcb)) return STATUS_MEDIA_WRITE_PROTECTED;
  if (!MmFlushImageSection(&fcb->Nonpaged->SegmentObject, MmFlushForDelete)) return STATUS_CANNOT_DELETE;
  if (UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) {
    // Every name counts, also those no walk or listing has loaded yet.
    UdfLoadDirectoryLinks(context, fcb);
    if (!UdfIsDirectoryEmpty(context, fcb)) return STATUS_DIRECTORY_NOT_EMPTY;
  }
  SetPendingDelete(context, fcb, fo, true);
  return STATUS_SUCCESS;
}

bool IsAncestor(PFCB ancestor, PFCB fcb) {
  for (PFCB p = fcb ? fcb->ParentFcb : nullptr; p; p = p->ParentFcb)
    if (p == ancestor) return true;
  return false;
}

// The directories whose identifiers a request changes, taken exclusively
// before the file (a directory before its child, an ancestor before its
// descendants) and kept by a reference meanwhile.
class HeldDirectories {
 public:
  HeldDirectories(PIRP_CONTEXT context, PVCB vcb) : context_(context), vcb_(vcb) {}
  ~HeldDirectories() {
    for (int i = count_ - 1; i >= 0; --i) {
      UdfReleaseFile(context_, held_[i]);
      UdfAcquireVcbMutex(context_, vcb_);
      held_[i]->FcbReference--;
      UdfReleaseVcbMutex(context_, vcb_);
    }
  }
  void Take(PFCB a, PFCB b) {
    if (a && b && IsAncestor(b, a)) std::swap(a, b);
    TakeOne(a);
    if (b != a) TakeOne(b);
  }

 private:
  void TakeOne(PFCB d) {
    if (!d) return;
    UdfAcquireVcbMutex(context_, vcb_);
    d->FcbReference++;
    UdfReleaseVcbMutex(context_, vcb_);
    if (!UdfAcquireFileExclusive(context_, d, FALSE)) {
      UdfAcquireVcbMutex(context_, vcb_);
      d->FcbReference--;
      UdfReleaseVcbMutex(context_, vcb_);
      UdfRaiseWithStatus(context_, STATUS_CANT_WAIT);
    }
    held_[count_++] = d;
  }
  PIRP_CONTEXT context_;
  PVCB vcb_;
  PFCB held_[2] = {};
  int count_ = 0;
};

// The directory of the rename's target handle, when the request has one.
PFCB RenameTarget(PIO_STACK_LOCATION sl) {
  PFILE_OBJECT target = sl->Parameters.SetFile.FileObject;
  if (!target) return nullptr;
  PFCB fcb = nullptr;
  return UdfDecodeFcb(target, &fcb) == UserDirectoryOpen ? fcb : nullptr;
}

// A change the caller asks for (not the lazy writer's advance of the end of
// file, which carries data already taken), refused on a disc whose spare
// clusters run out (UdfHasOverwriteRoom).
bool TakesOverwriteRoom(PIO_STACK_LOCATION sl, PIRP irp) {
  switch (sl->Parameters.SetFile.FileInformationClass) {
    case FileEndOfFileInformation:
      return !(sl->Parameters.SetFile.AdvanceOnly && (irp->Flags & IRP_PAGING_IO));
    case FileDispositionInformation:
      return static_cast<FILE_DISPOSITION_INFORMATION*>(irp->AssociatedIrp.SystemBuffer)->DeleteFile;
    case FileAllocationInformation:
    case FileBasicInformation:
    case FileRenameInformation:
      return true;
    default:
      return false;
  }
}

}  // namespace

BOOLEAN UdfMetadataWritable(PVCB vcb) {
  if (UdfChangesRefused(vcb)) return FALSE;
  if (vcb->VcbState & VCB_STATE_SPACE_BITMAP) return TRUE;
  return vcb->SpaceManager && vcb->SpaceManager->FreeBlocks > vcb->ReservedBlocks;
}

NTSTATUS UdfDispatchSetInformation(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  PFCB fcb = nullptr;
  TYPE_OF_OPEN type = UdfDecodeFcb(fo, &fcb);
  const ULONG cls = sl->Parameters.SetFile.FileInformationClass;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (UdfChangesRefused(context->Vcb) && cls != FilePositionInformation) {
    status = STATUS_MEDIA_WRITE_PROTECTED;
  } else if (type == UserVolumeOpen) {
    status = STATUS_INVALID_PARAMETER;
  } else if (type != UserDirectoryOpen && type != UserFileOpen) {
    UdfBugCheck(UDF_BUG_CHECK_HERE(UDF_MODULE_FILE_INFO), type, 0);
  } else if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT && cls != FileBasicInformation) {
    // The root is neither deleted, renamed nor sized; its times are its
    // File Entry's, as any folder's.
    status = cls == FileDispositionInformation ? STATUS_CANNOT_DELETE : STATUS_INVALID_PARAMETER;
  } else if (cls == FileLinkInformation) {
    // Hard links are not made on this file system.
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (cls == FileRenameInformation && RenameTarget(sl) &&
             (RenameTarget(sl) == fcb || IsAncestor(fcb, RenameTarget(sl)))) {
    // A directory does not go below itself.
    status = STATUS_INVALID_PARAMETER;
  } else if (cls == FileRenameInformation && !(context->Flags & IRP_CONTEXT_FLAG_WAIT)) {
    return UdfPostRequest(context, irp);
  } else if (TakesOverwriteRoom(sl, irp) && !UdfHasOverwriteRoom(fcb->Vcb, cls == FileAllocationInformation ||
                                                                          cls == FileEndOfFileInformation
                                                                      ? UDF_OVERWRITE_RESERVE_DATA
                                                                      : UDF_OVERWRITE_RESERVE_METADATA)) {
    status = STATUS_DISK_FULL;
  } else if (cls == FilePositionInformation || cls == FileDispositionInformation ||
             cls == FileAllocationInformation || cls == FileEndOfFileInformation ||
             cls == FileBasicInformation || cls == FileRenameInformation) {
    // The lazy writer's advance-only end of file comes inside its
    // lazy-write callbacks, holding the file's paging resource: the main
    // resource ranks above it and is not taken, and no oplock break is
    // waited for there (the entry's length changes under the file mutex).
    const bool lazyWriter = cls == FileEndOfFileInformation && sl->Parameters.SetFile.AdvanceOnly &&
                            (irp->Flags & IRP_PAGING_IO);
    const bool system = (fcb->FcbState & FCB_STATE_CONDITION_FIXED) != 0 || lazyWriter;
    if (type == UserFileOpen && !system && (cls == FileAllocationInformation || cls == FileEndOfFileInformation)) {
      // The oplock package may take the request (or post it) until a break ends.
      status = FsRtlCheckOplock(&UdfDataFcb(fcb)->Oplock, irp, context, UdfOplockComplete, nullptr);
      if (status != STATUS_SUCCESS) return status;
      UdfRecomputeFastIo(context, fcb);
    }
    const bool volumeToo = cls == FileDispositionInformation || cls == FileRenameInformation;
    if (volumeToo && !UdfAcquireVolumeExclusive(context, fcb->Vcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
    NtFinally releaseVolume([&](bool) {
      if (volumeToo) UdfReleaseVcb(context, fcb->Vcb);
    });
    HeldDirectories directories(context, fcb->Vcb);
    if (cls == FileBasicInformation) directories.Take(fcb->ParentFcb, nullptr);
    if (cls == FileRenameInformation) directories.Take(fcb->ParentFcb, RenameTarget(sl));
    // System records have no resource to take; the lazy writer's request
    // takes none.
    if (!system && !UdfAcquireFileExclusive(context, fcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
    NtFinally release([&](bool) {
      if (!system) UdfReleaseFile(context, fcb);
    });
    UdfCheckFcbState(context, fcb);
    switch (cls) {
      case FilePositionInformation:
        status = SetPosition(irp, fo);
        break;
      case FileDispositionInformation:
        status = SetDisposition(context, irp, fo, fcb);
        break;
      case FileBasicInformation: {
        POPEN_CONTEXT open = nullptr;
        UdfDecodeOpen(fo, nullptr, &open);
        status = UdfSetBasicInfo(context, irp, fo, fcb, open);
        break;
      }
      case FileRenameInformation:
        status = UdfSetRenameInfo(context, irp, fo, fcb);
        break;
      case FileAllocationInformation:
        status = UdfSetAllocationInfo(context, irp, fo, fcb);
        break;
      default:
        status = UdfSetEndOfFileInfo(context, irp, fo, fcb);
        break;
    }
  }
  UdfFinishRequest(context, irp, status);
  return status;
}
