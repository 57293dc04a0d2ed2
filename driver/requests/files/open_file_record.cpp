// Opening file records: a record that is already open (with the dispositions
// that truncate), a record by file identifier, the target directory of a
// rename, and the completion every open shares (open context, file object,
// oplocks, share access, counts, the volume lock).
#include "nt/mm.h"
#include "udf/udf_records.h"
#include "udf_mount.h"
#include "udf_files.h"

namespace {

constexpr ACCESS_MASK kOverwriteAccess = FILE_WRITE_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr ULONG kRequestedAttributeMask = 0x27;  // read-only, hidden, system, archive

void RaiseUnlessAcquired(PIRP_CONTEXT context, BOOLEAN acquired) {
  if (!acquired) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
}

// Takes the record exclusively. When it cannot be had at once a reference
// keeps it alive while the thread waits (and `parent`, when given, is let go
// meanwhile and taken again after the record).
void AcquireHoldingReference(PIRP_CONTEXT context, PFCB fcb, PFCB parent) {
  PVCB vcb = fcb->Vcb;
  if (UdfAcquireFileExclusive(context, fcb, TRUE)) return;
  UdfAcquireVcbMutex(context, vcb);
  fcb->FcbReference++;
  UdfReleaseVcbMutex(context, vcb);
  NtFinally dropReference([&](bool) {
    UdfAcquireVcbMutex(context, vcb);
    fcb->FcbReference--;
    UdfReleaseVcbMutex(context, vcb);
  });
  if (parent) UdfReleaseFile(context, parent);
  RaiseUnlessAcquired(context, UdfAcquireFileExclusive(context, fcb, FALSE));
  if (parent) {
    // The parent is taken again after its child: the child is held, so no
    // create can be walking down to it from the parent meanwhile.
    LoEnterException(&UdfTeardownOrderException);
    NtFinally leave([](bool) { LoLeaveException(); });
    ExAcquireResourceExclusiveLite(parent->Header.Resource, TRUE);
  }
}

// The read-only volume refuses the truncating dispositions: the medium is
// marked for verification so that the system can tell the user.
[[noreturn]] void RaiseWriteProtected(PIRP_CONTEXT context, PVCB vcb) {
  PDEVICE_OBJECT real = vcb->Vpb ? vcb->Vpb->RealDevice : nullptr;
  if (real) {
    real->Flags |= DO_VERIFY_VOLUME;
    IoSetHardErrorOrVerifyDevice(context->Irp, real);
  }
  UdfRaiseWithStatus(context, STATUS_MEDIA_WRITE_PROTECTED);
}

bool IsTruncating(ULONG disposition) {
  return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
}

UDF_OVERWRITE_ROUTINE gOverwriteRoutine = nullptr;

// The access a truncating disposition adds to what the caller asked for.
ACCESS_MASK TruncationAccess(ULONG disposition, ACCESS_MASK desired) {
  if (disposition == FILE_SUPERSEDE) return DELETE & ~desired;
  if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) return kOverwriteAccess & ~desired;
  return 0;
}

// A hidden or system file is truncated only by a caller who names that
// attribute among the ones it asks for.
bool KeepsHiddenAndSystem(PFCB fcb, ULONG requested) {
  return !(((fcb->FileAttributes & FILE_ATTRIBUTE_HIDDEN) && !(requested & FILE_ATTRIBUTE_HIDDEN)) ||
           ((fcb->FileAttributes & FILE_ATTRIBUTE_SYSTEM) && !(requested & FILE_ATTRIBUTE_SYSTEM)));
}

// ACCESS_SYSTEM_SECURITY still to be granted needs the security privilege.
bool GrantSystemSecurity(PIO_STACK_LOCATION sl) {
  PACCESS_STATE state = sl->Parameters.Create.SecurityContext->AccessState;
  if (!state || !(state->RemainingDesiredAccess & ACCESS_SYSTEM_SECURITY)) return true;
  if (!SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_SECURITY_PRIVILEGE), UserMode)) return false;
  state->RemainingDesiredAccess &= ~ACCESS_SYSTEM_SECURITY;
  state->PreviouslyGrantedAccess |= ACCESS_SYSTEM_SECURITY;
  return true;
}

// Supersede or overwrite of `fcb` for the create's file object; the
// request's information tells which on success.
NTSTATUS TruncateFile(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PFCB fcb, ULONG disposition) {
  if (!gOverwriteRoutine) RaiseWriteProtected(context, fcb->Vcb);
  const ULONG attributes = (sl->Parameters.Create.FileAttributes & kRequestedAttributeMask) | FILE_ATTRIBUTE_ARCHIVE;
  const bool supersede = disposition == FILE_SUPERSEDE;
  NTSTATUS status = gOverwriteRoutine(context, sl->FileObject, fcb, attributes, supersede);
  if (NT_SUCCESS(status)) context->Irp->IoStatus.Information = supersede ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
  return status;
}

// Takes back an open that CompleteOpen finished when what follows it fails:
// the file object, the open context and the counts.
void UnwindOpen(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  POPEN_CONTEXT open = nullptr;
  UdfDecodeOpen(fo, nullptr, &open);
  UdfSetFileObject(context, fo, UnopenedFileObject, nullptr, nullptr);
  fo->SectionObjectPointer = nullptr;
  if (open) UdfDeleteOpenContext(context, open);
  UdfAcquireVcbMutex(context, vcb);
  fcb->FcbCleanup--;
  vcb->VcbCleanup--;
  fcb->FcbReference--;
  fcb->FcbUserReference--;
  vcb->VcbReference--;
  vcb->VcbUserReference--;
  UdfReleaseVcbMutex(context, vcb);
  UdfRecomputeFastIo(context, fcb);
}

// A directory opened to be deleted must hold no names: deleting it would
// orphan them (every name counts, also those not loaded yet).
bool DirectoryMayGo(PIRP_CONTEXT context, PFCB fcb) {
  if (!UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) return true;
  UdfLoadDirectoryLinks(context, fcb);
  return UdfIsDirectoryEmpty(context, fcb);
}

void SetFastIoState(PIRP_CONTEXT context, PFCB fcb, TYPE_OF_OPEN type) {
  if (type == UserFileOpen) {
    UdfRecomputeFastIo(context, fcb);
    return;
  }
  UdfAcquireFcbMutex(context, fcb);
  fcb->Header.IsFastIoPossible = FastIoIsNotPossible;
  UdfReleaseFcbMutex(context, fcb);
}

// The exclusive use of the volume: no handle may be open and no user
// reference may remain beyond the volume's own. The purge of the streams and
// the queued closes come before, from the volume open (UdfPrepareVolumeLock),
// since the purge resource ranks above the record this open holds.
NTSTATUS CheckExclusiveVolumeOpen(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->VcbCleanup != 0) return STATUS_SHARING_VIOLATION;
  if (!(context->Flags & IRP_CONTEXT_FLAG_WAIT)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  if (vcb->VcbUserReference > vcb->VcbResidualUserReference) return STATUS_SHARING_VIOLATION;
  return STATUS_SUCCESS;
}

void PrePostCreate(PVOID context, PIRP irp) { UdfPrePostRequest(static_cast<PIRP_CONTEXT>(context), irp); }

// Checks the oplock of a data record that has handles; with `withShare` the
// share access is checked between the batch-oplock check and the oplock
// check. STATUS_PENDING with *oplockTook set when the oplock package kept
// the request (it then let go of the record through `fcb`).
NTSTATUS CheckOplocks(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PFCB* fcb, PBOOLEAN oplockTook, bool withShare,
                      ACCESS_MASK desiredAccess) {
  PIRP irp = context->Irp;
  DataFcb* data = UdfDataFcb(*fcb);
  PSHARE_ACCESS shareAccess = &(*fcb)->ShareAccess;
  context->IoContext = fcb;
  NtFinally clear([&](bool) {
    if (!*oplockTook) context->IoContext = nullptr;
  });
  auto check = [&]() {
    NTSTATUS s = FsRtlCheckOplock(&data->Oplock, irp, context, UdfOplockComplete, PrePostCreate);
    if (s == STATUS_SUCCESS || s == STATUS_OPLOCK_BREAK_IN_PROGRESS) return false;
    *oplockTook = TRUE;
    return true;
  };
  if (FsRtlCurrentBatchOplock(&data->Oplock)) {
    irp->IoStatus.Information = FILE_OPBATCH_BREAK_UNDERWAY;
    if (check()) return STATUS_PENDING;
  }
  if (withShare) {
    NTSTATUS s = IoCheckShareAccess(desiredAccess, sl->Parameters.Create.ShareAccess, sl->FileObject, shareAccess,
                                    FALSE);
    if (!NT_SUCCESS(s)) return s;
  }
  return check() ? STATUS_PENDING : STATUS_SUCCESS;
}

NTSTATUS CompleteOpen(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcbVariable, LinkEntry* link,
                      TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess, PBOOLEAN oplockTook,
                      bool withShare) {
  PIRP irp = context->Irp;
  PFCB fcb = *fcbVariable;
  PFILE_OBJECT fo = sl->FileObject;
  USHORT share = sl->Parameters.Create.ShareAccess;
  BOOLEAN tookLocal = FALSE;
  if (!oplockTook) oplockTook = &tookLocal;
  *oplockTook = FALSE;
  irp->IoStatus.Information = FILE_OPENED;

  bool exclusiveVolume = type == UserVolumeOpen && !(share & FILE_SHARE_READ);
  if (exclusiveVolume) {
    NTSTATUS status = CheckExclusiveVolumeOpen(context, vcb);
    if (!NT_SUCCESS(status)) return status;
  }
  bool alreadyOpen = fcb->FcbCleanup != 0;
  if (type == UserFileOpen && alreadyOpen) {
    NTSTATUS status = CheckOplocks(context, sl, fcbVariable, oplockTook, withShare, desiredAccess);
    if (status != STATUS_SUCCESS) return status;
  } else if (withShare && alreadyOpen) {
    NTSTATUS status = IoCheckShareAccess(desiredAccess, share, fo, &fcb->ShareAccess, FALSE);
    if (!NT_SUCCESS(status)) return status;
  }

  POPEN_CONTEXT open = UdfCreateOpenContext(context, fcb, openFlags, link);
  UdfSetFileObject(context, fo, type, fcb, open);
  fo->SectionObjectPointer = &fcb->Nonpaged->SegmentObject;
  if (type == UserFileOpen) {
    fo->Flags |= (sl->Parameters.Create.Options & FILE_NO_INTERMEDIATE_BUFFERING) ? FO_NO_INTERMEDIATE_BUFFERING
                                                                                   : FO_CACHE_SUPPORTED;
  }
  if (withShare) {
    if (alreadyOpen) IoUpdateShareAccess(fo, &fcb->ShareAccess);
    else IoSetShareAccess(desiredAccess, share, fo, &fcb->ShareAccess);
  }

  UdfAcquireVcbMutex(context, vcb);
  fcb->FcbCleanup++;
  vcb->VcbCleanup++;
  fcb->FcbReference++;
  fcb->FcbUserReference++;
  vcb->VcbReference++;
  vcb->VcbUserReference++;
  if (exclusiveVolume) {
    vcb->VcbState |= VCB_STATE_LOCKED;
    vcb->LockFileObject = fo;
  }
  UdfReleaseVcbMutex(context, vcb);

  SetFastIoState(context, fcb, type);
  return STATUS_SUCCESS;
}

}  // namespace

void UdfSetOverwriteRoutine(UDF_OVERWRITE_ROUTINE routine) { gOverwriteRoutine = routine; }

NTSTATUS UdfPrepareVolumeLock(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->VcbCleanup != 0) return STATUS_SHARING_VIOLATION;
  if (!(context->Flags & IRP_CONTEXT_FLAG_WAIT)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  return UdfPurgeAllStreams(context, vcb, FALSE);
}

NTSTATUS UdfCompleteOpen(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb, LinkEntry* link,
                         TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess, PBOOLEAN oplockTook) {
  return CompleteOpen(context, sl, vcb, fcb, link, type, openFlags, desiredAccess, oplockTook, false);
}

NTSTATUS UdfCompleteOpenWithShare(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb,
                                  LinkEntry* link, TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess,
                                  PBOOLEAN oplockTook) {
  return CompleteOpen(context, sl, vcb, fcb, link, type, openFlags, desiredAccess, oplockTook, true);
}

NTSTATUS UdfOpenExistingFcb(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PFCB* fcbVariable, LinkEntry* link,
                            TYPE_OF_OPEN type, BOOLEAN ignoreCase, ULONG disposition, POPEN_CONTEXT related,
                            PBOOLEAN oplockTook) {
  PFCB fcb = *fcbVariable;
  PVCB vcb = fcb->Vcb;
  PFILE_OBJECT fo = sl->FileObject;
  ULONG options = sl->Parameters.Create.Options;
  USHORT share = sl->Parameters.Create.ShareAccess;
  ULONG requested = sl->Parameters.Create.FileAttributes & kRequestedAttributeMask;
  ACCESS_MASK* desired = UdfCreateDesiredAccess(sl);
  bool deleteOnClose = (options & FILE_DELETE_ON_CLOSE) != 0;
  bool data = fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA;

  if (deleteOnClose && fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) return STATUS_CANNOT_DELETE;
  if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;

  ACCESS_MASK added = TruncationAccess(disposition, *desired);
  *desired |= added;
  // The access goes back to what was asked whatever the outcome: the share
  // access is recorded without the added bits (below).
  NtFinally restore([&](bool) { *desired &= ~added; });

  // A read-only volume refuses truncation as write-protected before the
  // access check, which would refuse the write access it adds: the answer
  // is the same whether the file is already open or not.
  if (IsTruncating(disposition) && data && UdfChangesRefused(vcb)) RaiseWriteProtected(context, vcb);
  if (!UdfCheckAccessRights(context, fcb->FileAttributes, *desired)) return STATUS_ACCESS_DENIED;
  if (deleteOnClose && (fcb->FileAttributes & FILE_ATTRIBUTE_READONLY)) return STATUS_CANNOT_DELETE;
  if (deleteOnClose && !DirectoryMayGo(context, fcb)) return STATUS_DIRECTORY_NOT_EMPTY;
  if (IsTruncating(disposition)) {
    if (!KeepsHiddenAndSystem(fcb, requested)) return STATUS_ACCESS_DENIED;
    if (UdfChangesRefused(vcb)) RaiseWriteProtected(context, vcb);
  }

  bool shareRecorded = false;
  NtFinally unshare([&](bool abnormal) {
    if (abnormal && shareRecorded) IoRemoveShareAccess(fo, &fcb->ShareAccess);
  });
  if (data) {
    NTSTATUS status = IoCheckShareAccess(*desired, share, fo, &fcb->ShareAccess, FALSE);
    if (!NT_SUCCESS(status)) return status;
    bool writeData = (*desired & FILE_WRITE_DATA) != 0;
    if ((writeData || deleteOnClose) && !MmFlushImageSection(&fcb->Nonpaged->SegmentObject, MmFlushForWrite))
      return deleteOnClose ? STATUS_CANNOT_DELETE : STATUS_SHARING_VIOLATION;
    if (writeData) {
      sl->Parameters.Create.Options |= FILE_WRITE_THROUGH;
      fo->Flags |= FO_WRITE_THROUGH;
    }
  } else {
    NTSTATUS status = STATUS_SUCCESS;
    if (fcb->FcbCleanup > 0) status = IoCheckShareAccess(*desired, share, fo, &fcb->ShareAccess, TRUE);
    else IoSetShareAccess(*desired, share, fo, &fcb->ShareAccess);
    if (!NT_SUCCESS(status)) return status;
    shareRecorded = true;
  }

  ULONG flags = 0;
  if (ignoreCase) flags |= OPEN_FLAG_IGNORE_CASE;
  if (related && (related->Flags & (OPEN_FLAG_BY_FILE_ID | OPEN_FLAG_RELATIVE_BY_ID))) flags |= OPEN_FLAG_RELATIVE_BY_ID;

  NTSTATUS status = STATUS_ACCESS_DENIED;
  BOOLEAN took = FALSE;
  if (!IsTruncating(disposition)) {
    status = UdfCompleteOpen(context, sl, vcb, fcbVariable, link, type, flags, *desired, &took);
    if (NT_SUCCESS(status) && status != STATUS_PENDING) {
      POPEN_CONTEXT open = nullptr;
      UdfDecodeOpen(fo, nullptr, &open);
      if (deleteOnClose) open->Flags |= OPEN_FLAG_DELETE_ON_CLOSE;
      fcb->FcbState &= ~ULONG(FCB_STATE_RELEASED);
      context->Irp->IoStatus.Information = FILE_OPENED;
    }
  } else {
    if (!GrantSystemSecurity(sl)) return STATUS_ACCESS_DENIED;
    LARGE_INTEGER zero{};
    if (!MmCanFileBeTruncated(&fcb->Nonpaged->SegmentObject, &zero)) return STATUS_USER_MAPPED_FILE;
    status = UdfCompleteOpen(context, sl, vcb, fcbVariable, link, type, flags, *desired, &took);
    if (NT_SUCCESS(status) && status != STATUS_PENDING) {
      // The open is taken back when the truncation fails, so that a failed
      // create leaves no handle behind.
      bool truncated = false;
      NtFinally unwind([&](bool) {
        if (!truncated) UnwindOpen(context, fo, fcb);
      });
      status = TruncateFile(context, sl, fcb, disposition);
      truncated = NT_SUCCESS(status);
    }
  }
  if (oplockTook) *oplockTook = took;

  context->Irp->IoStatus.Status = status;
  if (data && NT_SUCCESS(status) && status != STATUS_PENDING) {
    if (added) {
      *desired &= ~added;
      added = 0;
      status = IoCheckShareAccess(*desired, share, fo, &fcb->ShareAccess, TRUE);
    } else {
      IoUpdateShareAccess(fo, &fcb->ShareAccess);
    }
    shareRecorded = true;
  }
  return status;
}

namespace {

// A directory found again below itself (its entry names one of the
// directories above it) would make the records a loop.
bool IsSelfOrAncestor(PFCB record, PFCB parent) {
  ULONG depth = 0;
  for (PFCB f = parent; f; f = f->ParentFcb)
    if (f == record || ++depth > 0x10000) return true;
  return false;
}

// Before a file reached through its name is truncated: the attributes the
// caller must name, the security privilege, and, when it is open elsewhere,
// the sharing and mapped views that truncation must respect (the open that
// follows checks the sharing again and records it).
NTSTATUS CheckTruncationOfLinkedFile(PIO_STACK_LOCATION sl, PFCB fcb, ULONG disposition) {
  if (!KeepsHiddenAndSystem(fcb, sl->Parameters.Create.FileAttributes & kRequestedAttributeMask))
    return STATUS_ACCESS_DENIED;
  if (!GrantSystemSecurity(sl)) return STATUS_ACCESS_DENIED;
  SECTION_OBJECT_POINTERS* section = &fcb->Nonpaged->SegmentObject;
  if (fcb->FcbCleanup != 0) {
    const ACCESS_MASK asked = *UdfCreateDesiredAccess(sl);
    NTSTATUS status = IoCheckShareAccess(asked | TruncationAccess(disposition, asked), sl->Parameters.Create.ShareAccess,
                                         sl->FileObject, &fcb->ShareAccess, FALSE);
    if (!NT_SUCCESS(status)) return status;
  }
  if (!MmFlushImageSection(section, MmFlushForWrite)) return STATUS_SHARING_VIOLATION;
  LARGE_INTEGER zero{};
  if (!MmCanFileBeTruncated(section, &zero)) return STATUS_USER_MAPPED_FILE;
  return STATUS_SUCCESS;
}

}  // namespace

LARGE_INTEGER UdfDirectoryRecordId(PVCB vcb, LARGE_INTEGER icb) {
  PFCB root = vcb->RootIndexFcb;
  if (root && root->FileId.QuadPart == icb.QuadPart) return icb;
  icb.QuadPart |= static_cast<LONGLONG>(1ull << 63);
  return icb;
}

NTSTATUS UdfOpenFromLink(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, LinkEntry* link, PFCB* current,
                         BOOLEAN ignoreCase, FidContext* fid, BOOLEAN lastComponent, POPEN_CONTEXT related) {
  PFCB parent = *current;
  const UCHAR* d = fid->Fid;
  const auto* entry = reinterpret_cast<const udf::FileIdentifierDescriptor*>(d);
  bool directory = (entry->FileCharacteristics & udf::FID_DIRECTORY) != 0;
  TYPE_OF_OPEN type = directory ? UserDirectoryOpen : UserFileOpen;
  NODE_TYPE_CODE kind = directory ? UDF_NTC_FCB_INDEX : UDF_NTC_FCB_DATA;
  LARGE_INTEGER id;
  id.LowPart = entry->Icb.ExtentLocation.LogicalBlockNumber;
  id.HighPart = entry->Icb.ExtentLocation.PartitionReferenceNumber;
  if (directory) id = UdfDirectoryRecordId(vcb, id);
  ULONG flags = ignoreCase ? OPEN_FLAG_IGNORE_CASE : 0;
  if (related && (related->Flags & (OPEN_FLAG_BY_FILE_ID | OPEN_FLAG_RELATIVE_BY_ID))) flags |= OPEN_FLAG_RELATIVE_BY_ID;

  PFCB fcb = nullptr;
  bool mutexHeld = false, parentHeld = true;
  IcbContext icb{};
  NtFinally leave([&](bool) {
    if (mutexHeld) UdfReleaseVcbMutex(context, vcb);
    UdfReleaseIcbContext(context, &icb);
    if (fcb && !(fcb->FcbState & FCB_STATE_INITIALIZED) && fcb->FcbReference == 0) UdfFreeFcb(context, fcb);
    if (parentHeld && *current != parent) UdfReleaseFile(context, parent);
  });

  UdfAcquireVcbMutex(context, vcb);
  mutexHeld = true;
  BOOLEAN existed = FALSE;
  fcb = UdfLookupOrCreateFcb(context, id, kind, &existed);
  if (fcb->Header.NodeTypeCode != kind && !(directory && fcb == vcb->RootIndexFcb)) {
    // The entry calls a record of the other kind by this ICB.
    fcb = nullptr;
    return STATUS_FILE_CORRUPT_ERROR;
  }
  if (directory && (IsSelfOrAncestor(fcb, parent) || (fcb->ParentFcb && fcb->ParentFcb != parent))) {
    if (existed) fcb = nullptr;
    return STATUS_FILE_CORRUPT_ERROR;
  }
  if (!existed) {
    // The identifier's extent length is not trusted: the first read takes
    // one block, and the entry's own count of entries sets the ICB's length
    // (a damaged length would otherwise read that much at every open).
    // An entry that failed before is not read again.
    const USHORT icbPartition = entry->Icb.ExtentLocation.PartitionReferenceNumber;
    const ULONG icbBlock = entry->Icb.ExtentLocation.LogicalBlockNumber;
    NTSTATUS status = UdfKnownIcbFailure(vcb, icbPartition, icbBlock);
    if (NT_SUCCESS(status)) status = UdfReadIcbBlock(context, &icb, fcb);
    if (NT_SUCCESS(status)) status = UdfFindActiveFe(context, &icb, 10);
    if (!NT_SUCCESS(status)) UdfNoteIcbFailure(vcb, icbPartition, icbBlock, status);
    if (!NT_SUCCESS(status)) {
      // An entry that is not there makes the name stale; a failing read
      // (the medium, a verify) leaves the name as it is.
      if (status != STATUS_FILE_CORRUPT_ERROR && status != STATUS_CRC_ERROR) return status;
      // A new record goes in the clean-up above, once the volume's mutex is
      // let go (the lock order takes a record's resource first). One still
      // in the table is held elsewhere: it is read again at its next open.
      if (fcb->FcbState & FCB_STATE_IN_FCB_TABLE) {
        fcb->FcbState |= FCB_STATE_DELETED;
        fcb = nullptr;
      }
      UdfReleaseVcbMutex(context, vcb);  // the name goes under the directory's resource alone
      mutexHeld = false;
      UdfRemoveLink(context, link);
      context->Irp->IoStatus.Information = FILE_DOES_NOT_EXIST;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    status = UdfInitFcbFromFe(context, fcb, &icb);
    if (!NT_SUCCESS(status)) return status;
    UdfAttributesFromFid(d, &fcb->FileAttributes);
    UdfAttributesFromFe(icb.Entry.Data, &fcb->FileAttributes);
    if (UdfChangesRefused(vcb)) fcb->FileAttributes |= FILE_ATTRIBUTE_READONLY;
    fcb->FcbCondition = FcbGood;
  }
  UdfReleaseIcbContext(context, &icb);
  // Every open checks the access it asks for, whether the record was made
  // now or is already open under another name; a read-only volume answers a
  // truncation first (as for an open record).
  if (lastComponent && IsTruncating(UdfCreateDisposition(sl)) && UdfChangesRefused(vcb)) {
    if (!existed) {
      UdfRemoveFcbTable(context, fcb);
      fcb->FcbState &= ~ULONG(FCB_STATE_INITIALIZED);
    } else {
      fcb = nullptr;
    }
    RaiseWriteProtected(context, vcb);
  }
  const ACCESS_MASK asked = *UdfCreateDesiredAccess(sl);
  const ACCESS_MASK checked = asked | (lastComponent ? TruncationAccess(UdfCreateDisposition(sl), asked) : 0);
  if (lastComponent && !UdfCheckAccessRights(context, fcb->FileAttributes, checked)) {
    if (!existed && fcb->FcbReference == 0) {
      UdfRemoveFcbTable(context, fcb);
      fcb->FcbState &= ~ULONG(FCB_STATE_INITIALIZED);
    } else {
      fcb = nullptr;
    }
    return STATUS_ACCESS_DENIED;
  }
  mutexHeld = false;
  UdfReleaseVcbMutex(context, vcb);

  AcquireHoldingReference(context, fcb, parent);
  *current = fcb;
  UdfAcquireVcbMutex(context, vcb);
  fcb->ParentFcb = parent;
  if (!link->Child) {
    link->Child = fcb;
    InsertTailList(&fcb->ParentLinkQueue, &link->ChildLinks);
    LoSetLockParent(fcb->Header.Resource, parent->Header.Resource);
    parent->FcbReference++;
    parent->FcbUserReference++;
    vcb->VcbReference++;
    vcb->VcbUserReference++;
  }
  UdfReleaseVcbMutex(context, vcb);
  UdfMarkLinkHidden(context, link, fid);
  parentHeld = false;
  UdfReleaseFile(context, parent);
  if (!lastComponent) return STATUS_SUCCESS;

  if ((sl->Parameters.Create.Options & FILE_DELETE_ON_CLOSE) && !DirectoryMayGo(context, fcb))
    return STATUS_DIRECTORY_NOT_EMPTY;
  ULONG disposition = UdfCreateDisposition(sl);
  if (IsTruncating(disposition)) {
    NTSTATUS status = CheckTruncationOfLinkedFile(sl, fcb, disposition);
    if (NT_SUCCESS(status)) status = TruncateFile(context, sl, fcb, disposition);
    if (!NT_SUCCESS(status)) return status;
  }
  const ULONG_PTR information = context->Irp->IoStatus.Information;
  NTSTATUS status = UdfCompleteOpenWithShare(context, sl, vcb, current, link, type, flags,
                                             *UdfCreateDesiredAccess(sl), nullptr);
  if (IsTruncating(disposition) && NT_SUCCESS(status) && status != STATUS_PENDING)
    context->Irp->IoStatus.Information = information;
  if (NT_SUCCESS(status) && status != STATUS_PENDING && (sl->Parameters.Create.Options & FILE_DELETE_ON_CLOSE)) {
    POPEN_CONTEXT open = nullptr;
    UdfDecodeOpen(sl->FileObject, nullptr, &open);
    open->Flags |= OPEN_FLAG_DELETE_ON_CLOSE;
  }
  return status;
}

NTSTATUS UdfOpenById(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* out) {
  PFILE_OBJECT fo = sl->FileObject;
  ULONGLONG id = 0;
  std::memcpy(&id, fo->FileName.Buffer, sizeof id);
  if (id & 0x7FFF000000000000ull) return STATUS_INVALID_PARAMETER;
  bool directory = (id >> 63) != 0;
  LARGE_INTEGER fileId;
  fileId.QuadPart = static_cast<LONGLONG>(id);
  NODE_TYPE_CODE kind = directory ? UDF_NTC_FCB_INDEX : UDF_NTC_FCB_DATA;
  TYPE_OF_OPEN type = directory ? UserDirectoryOpen : UserFileOpen;
  PFCB root = vcb->RootIndexFcb;
  // The root's record carries its ICB location alone: a directory identifier
  // naming that ICB is the root, not a second record of it.
  LARGE_INTEGER icb;
  icb.QuadPart = fileId.QuadPart & 0x7FFFFFFFFFFFFFFFll;
  if (directory && root && root->FileId.QuadPart == icb.QuadPart) fileId = icb;

  PFCB fcb = nullptr;
  bool mutexHeld = false;
  IcbContext icbContext{};
  NtFinally leave([&](bool) {
    if (mutexHeld) UdfReleaseVcbMutex(context, vcb);
    UdfReleaseIcbContext(context, &icbContext);
    if (fcb && !(fcb->FcbState & FCB_STATE_INITIALIZED) && fcb->FcbReference == 0) UdfFreeFcb(context, fcb);
  });

  UdfAcquireVcbMutex(context, vcb);
  mutexHeld = true;
  BOOLEAN existed = FALSE;
  fcb = UdfLookupOrCreateFcb(context, fileId, kind, &existed);
  if (!existed) {
    if (!(context->Flags & IRP_CONTEXT_FLAG_WAIT)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
    NTSTATUS status = STATUS_SUCCESS;
    NtTryExcept(
        [&] {
          status = UdfReadIcbBlock(context, &icbContext, fcb);
          if (NT_SUCCESS(status)) status = UdfFindActiveFe(context, &icbContext, 10);
          if (NT_SUCCESS(status)) status = UdfInitFcbFromFe(context, fcb, &icbContext);
        },
        [&](PEXCEPTION_POINTERS p) {
          NTSTATUS code = p->ExceptionRecord->ExceptionCode;
          return FsRtlIsNtstatusExpected(code) && code != STATUS_CANT_WAIT ? EXCEPTION_EXECUTE_HANDLER
                                                                         : EXCEPTION_CONTINUE_SEARCH;
        },
        [&](NTSTATUS) {
          context->ExceptionStatus = STATUS_SUCCESS;
          status = STATUS_INVALID_PARAMETER;
        });
    if (!NT_SUCCESS(status)) return status;
    UdfAttributesFromFe(icbContext.Entry.Data, &fcb->FileAttributes);
    if (UdfChangesRefused(vcb)) fcb->FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  fcb->FcbCondition = FcbGood;
  UdfReleaseIcbContext(context, &icbContext);

  ULONG options = sl->Parameters.Create.Options;
  bool isDirectory = UdfIsDirectoryKind(fcb->Header.NodeTypeCode);
  if (isDirectory && (options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
  if (!isDirectory && (options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;

  mutexHeld = false;
  UdfReleaseVcbMutex(context, vcb);
  AcquireHoldingReference(context, fcb, nullptr);
  *out = fcb;
  if (!UdfCheckAccessRights(context, fcb->FileAttributes, *UdfCreateDesiredAccess(sl))) return STATUS_ACCESS_DENIED;
  return UdfCompleteOpenWithShare(context, sl, vcb, out, nullptr, type, OPEN_FLAG_BY_FILE_ID,
                                  *UdfCreateDesiredAccess(sl), nullptr);
}

NTSTATUS UdfOpenTargetDirectory(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB directory, ACCESS_MASK desiredAccess,
                                USHORT shareAccess, BOOLEAN targetExists) {
  PVCB vcb = directory->Vcb;
  RaiseUnlessAcquired(context, UdfAcquireFileExclusive(context, directory, FALSE));
  POPEN_CONTEXT open = nullptr;
  bool shareRecorded = false;
  NtFinally leave([&](bool abnormal) {
    if (abnormal) {
      if (shareRecorded) IoRemoveShareAccess(fo, &directory->ShareAccess);
      if (open) {
        UdfSetFileObject(context, fo, UnopenedFileObject, nullptr, nullptr);
        UdfDeleteOpenContext(context, open);
      }
    }
    UdfReleaseFile(context, directory);
  });
  if (directory->FcbCleanup > 0) {
    NTSTATUS status = IoCheckShareAccess(desiredAccess, shareAccess, fo, &directory->ShareAccess, TRUE);
    if (!NT_SUCCESS(status)) return status;
  } else {
    IoSetShareAccess(desiredAccess, shareAccess, fo, &directory->ShareAccess);
  }
  shareRecorded = true;
  open = UdfCreateOpenContext(context, directory, 0, nullptr);
  UdfSetFileObject(context, fo, UserDirectoryOpen, directory, open);
  fo->SectionObjectPointer = &directory->Nonpaged->SegmentObject;
  UdfAcquireVcbMutex(context, vcb);
  directory->FcbCleanup++;
  vcb->VcbCleanup++;
  directory->FcbReference++;
  directory->FcbUserReference++;
  vcb->VcbReference++;
  vcb->VcbUserReference++;
  UdfReleaseVcbMutex(context, vcb);

  // The file object keeps only the target's last component.
  UNICODE_STRING& name = fo->FileName;
  USHORT chars = name.Length / sizeof(WCHAR);
  if (chars > 1 && name.Buffer[chars - 1] == u'\\') chars--;
  USHORT start = chars;
  while (start > 0 && name.Buffer[start - 1] != u'\\') start--;
  std::memmove(name.Buffer, name.Buffer + start, (chars - start) * sizeof(WCHAR));
  name.Length = static_cast<USHORT>((chars - start) * sizeof(WCHAR));

  context->Irp->IoStatus.Information = targetExists ? FILE_EXISTS : FILE_DOES_NOT_EXIST;
  return STATUS_SUCCESS;
}
