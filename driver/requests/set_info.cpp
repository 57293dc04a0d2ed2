// SET_INFORMATION: the dispatch of the set classes, the file position and
// the delete disposition. A volume that cannot be written refuses every
// class but the position as write-protected. Sizes are in set_size.cpp.
// Times, attributes and renames are not changed yet (STATUS_INVALID_PARAMETER).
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
  } else if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) {
    status = cls == FileDispositionInformation ? STATUS_CANNOT_DELETE : STATUS_INVALID_PARAMETER;
  } else if (cls == FileLinkInformation) {
    // Hard links are not made on this file system.
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (cls == FilePositionInformation || cls == FileDispositionInformation ||
             cls == FileAllocationInformation || cls == FileEndOfFileInformation) {
    const bool system = (fcb->FcbState & FCB_STATE_CONDITION_FIXED) != 0;
    if (type == UserFileOpen && !system && (cls == FileAllocationInformation || cls == FileEndOfFileInformation)) {
      // The oplock package may take the request (or post it) until a break ends.
      status = FsRtlCheckOplock(&UdfDataFcb(fcb)->Oplock, irp, context, UdfOplockComplete, nullptr);
      if (status != STATUS_SUCCESS) return status;
      UdfRecomputeFastIo(context, fcb);
    }
    const bool volumeToo = cls == FileDispositionInformation;
    if (volumeToo && !UdfAcquireVolumeExclusive(context, fcb->Vcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
    NtFinally releaseVolume([&](bool) {
      if (volumeToo) UdfReleaseVcb(context, fcb->Vcb);
    });
    // System records have no resource to take.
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
