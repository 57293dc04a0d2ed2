// New files and directories: a create that makes a name builds the entry in
// the volume's cache at a provisional block (bit 31 set, not on the disc),
// appends the name's File Identifier Descriptor to the directory, makes the
// file record and its link and opens it. The write-back of the metadata
// writers later gives the entry a real block and points the FIDs at it.
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_requests.h"

namespace {

constexpr ULONG kProvisionalBit = 0x80000000;
constexpr ULONG kNewFileType = 0x0305;       // regular file, data embedded
constexpr ULONG kNewDirectoryType = 0x0304;  // directory, data embedded
constexpr UCHAR kParentCharacteristics = udf::FID_PARENT | udf::FID_DIRECTORY;

USHORT PartitionOf(PFCB fcb) { return static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF); }

// The ICB long allocation descriptor of a FID: one block at `block`, the
// unique identifier in bytes 2 to 5 of its implementation use.
udf::LongAd IcbOf(PVCB vcb, ULONG block, USHORT partition, ULONG uniqueId) {
  udf::LongAd ad{};
  ad.ExtentLength = vcb->SectorSize;
  ad.ExtentLocation.LogicalBlockNumber = block;
  ad.ExtentLocation.PartitionReferenceNumber = partition;
  std::memcpy(ad.ImplementationUse + 2, &uniqueId, sizeof uniqueId);
  return ad;
}

ULONG TagLocationOf(const UCHAR* fid) {
  ULONG location = 0;
  std::memcpy(&location, fid + offsetof(udf::DescriptorTag, TagLocation), sizeof location);
  return location;
}

// What one creation holds, so that a failure anywhere undoes exactly what
// was made: the FID appended (found again by its stream offset, never by
// name: a case-insensitive lookup could find another file), the link, the
// record.
struct NewName {
  PIRP_CONTEXT Context;
  PVCB Vcb;
  PFCB Parent;
  bool Directory;
  MappedView Built{};  // the provisional block, pinned while the entry is built and read
  IcbContext Icb{};
  FidContext ChildFid{};
  bool FidAppended = false;
  bool ParentLinked = false;  // a new directory's parent entry counted in the parent's links
  ULONG FidOffset = 0;
  PFCB Fcb = nullptr;
  bool FcbHeld = false;
  LinkEntry* Link = nullptr;
  bool Done = false;

  void Undo();
};

void NewName::Undo() {
  UdfReleaseFidContext(Context, &ChildFid);
  if (FidAppended) {
    InterlockedDecrement(&UdfIndexFcb(Parent)->PendingChildCount);
    InterlockedDecrement(&Vcb->NewFcbCount);
    FidContext undo{};
    NtFinally release([&](bool) { UdfReleaseFidContext(Context, &undo); });
    if (NT_SUCCESS(UdfStartFidScan(Context, Parent, &undo, FidOffset))) UdfDeleteFid(Context, Parent, &undo);
  }
  if (ParentLinked) UdfAdjustLinkCount(Context, Parent, -1);
  if (Link) {
    UdfRemoveLink(Context, Link);
    Link = nullptr;
  }
  if (Fcb) {
    if (FcbHeld) UdfReleaseFile(Context, Fcb);
    FcbHeld = false;
    // A new directory's stream holds a reference: the record then goes when
    // the stream's close gives it back.
    if (Directory && UdfIndexFcb(Fcb)->StreamFileObject) UdfCloseStreamFile(Context, Fcb);
    UdfAcquireVcbMutex(Context, Vcb);
    if (Fcb->FcbState & FCB_STATE_IN_FCB_TABLE) UdfRemoveFcbTable(Context, Fcb);
    Fcb->FcbState =
        (Fcb->FcbState & ~ULONG(FCB_STATE_MODIFIED | FCB_STATE_NEW | FCB_STATE_PENDING_CHILD)) | FCB_STATE_DELETED;
    const bool unreferenced = Fcb->FcbReference == 0 && Fcb->FcbUserReference == 0;
    UdfReleaseVcbMutex(Context, Vcb);
    if (unreferenced) UdfFreeFcb(Context, Fcb);
    Fcb = nullptr;
  }
  UdfReleaseIcbContext(Context, &Icb);
  UdfUnpinView(Context, &Built);
}

// A new directory's data lives in its entry, and starts with the entry that
// names its parent.
NTSTATUS AddParentEntry(PIRP_CONTEXT context, NewName* n, ULONG provisional) {
  PFCB fcb = n->Fcb;
  FileEntryLayout layout;
  NTSTATUS status = UdfCheckFileEntry(static_cast<const UCHAR*>(fcb->FileEntry), n->Vcb->SectorSize, &layout);
  if (!NT_SUCCESS(status)) return status;
  ULONG physical = MAXULONG;
  UdfMapLogicalBlock(context, n->Vcb, PartitionOf(fcb), provisional, 1, &physical);
  UdfAcquireFcbMutex(context, fcb);
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) FsRtlResetLargeMcb(&fcb->ExtentMcb, TRUE);
  else FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
  UdfMcbSetRun(&fcb->ExtentMcb, 0, physical, 1);
  fcb->FcbState |= FCB_STATE_MCB_INITIALIZED | FCB_STATE_EMBEDDED_DATA;
  fcb->IcbWord = layout.FixedPart + layout.EaLength;
  fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = 0;
  fcb->Header.AllocationSize.QuadPart = 0;
  UdfReleaseFcbMutex(context, fcb);

  // The stream is empty: the cursor opens the stream and maps nothing yet.
  status = UdfStartFidScan(context, fcb, &n->ChildFid, 0);
  if (!UdfIndexFcb(fcb)->StreamFileObject) return NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
  PFCB parent = n->Parent;
  udf::LongAd icb = IcbOf(n->Vcb, parent->FileId.LowPart, PartitionOf(parent), UdfEntryUniqueId(context, parent));
  UNICODE_STRING empty{};
  status = UdfInsertFid(context, fcb, &n->ChildFid, &empty, &icb, provisional, kParentCharacteristics);
  UdfReleaseFidContext(context, &n->ChildFid);
  return status;
}

NTSTATUS CreateNew(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB parent, PCUNICODE_STRING name,
                   FidContext* fid, ULONG attributes, BOOLEAN ignoreCase, bool directory) {
  PFILE_OBJECT fo = sl->FileObject;
  ULONG options = sl->Parameters.Create.Options;
  bool deleteOnClose = (options & FILE_DELETE_ON_CLOSE) != 0;
  if ((options & FILE_NO_EA_KNOWLEDGE) && context->Irp->AssociatedIrp.SystemBuffer &&
      sl->Parameters.Create.EaLength)
    return STATUS_ACCESS_DENIED;
  if (deleteOnClose && (attributes & FILE_ATTRIBUTE_READONLY)) return STATUS_CANNOT_DELETE;
  if (!UdfHasFreeSpace(context, vcb)) return STATUS_DISK_FULL;

  NewName n{context, vcb, parent, directory};
  NtFinally undo([&](bool) {
    if (!n.Done) n.Undo();
    UdfReleaseIcbContext(context, &n.Icb);
    UdfUnpinView(context, &n.Built);
  });

  // The provisional block and the unique identifier.
  UdfAcquireVcbMutex(context, vcb);
  // The volume's unique id is the next one not in use, as the integrity
  // descriptor records it.
  ULONG next = static_cast<ULONG>(vcb->VolumeUniqueId++);
  UdfReleaseVcbMutex(context, vcb);
  const ULONG provisional = next | kProvisionalBit;
  const ULONG uniqueId = next & ~kProvisionalBit;
  const USHORT partition = PartitionOf(parent);

  NTSTATUS status = UdfMapMetadataRange(context, &n.Built, vcb, TRUE, partition, provisional, vcb->SectorSize, FALSE);
  if (!NT_SUCCESS(status)) return status;

  // The name in the directory.
  UCHAR characteristics = directory ? udf::FID_DIRECTORY : 0;
  if (attributes & FILE_ATTRIBUTE_HIDDEN) characteristics |= udf::FID_HIDDEN;
  udf::LongAd icb = IcbOf(vcb, provisional, partition, uniqueId);
  status = UdfInsertFid(context, parent, fid, name, &icb, TagLocationOf(fid->Fid), characteristics);
  if (!NT_SUCCESS(status)) return status;
  n.FidAppended = true;
  // A new directory's parent entry names the parent once more.
  if (directory) {
    status = UdfAdjustLinkCount(context, parent, 1);
    if (!NT_SUCCESS(status)) return status;
    n.ParentLinked = true;
  }
  n.FidOffset = UdfIndexFcb(parent)->ScanOffset;
  InterlockedIncrement(&UdfIndexFcb(parent)->PendingChildCount);
  InterlockedIncrement(&vcb->NewFcbCount);

  // The entry in the mapped block: an Extended File Entry from UDF 2.00 on.
  ULONG requested = attributes;
  status = UdfBuildEntry(context, n.Built.Data, provisional, uniqueId, 0,
                         directory ? kNewDirectoryType : kNewFileType, &requested);
  if (!NT_SUCCESS(status)) return status;

  // The record, its entry kept locked.
  LARGE_INTEGER id;
  id.LowPart = provisional;
  id.HighPart = partition | (directory ? LONG(kProvisionalBit) : 0);
  UdfAcquireVcbMutex(context, vcb);
  {
    NtFinally releaseMutex([&](bool) { UdfReleaseVcbMutex(context, vcb); });
    BOOLEAN existed = FALSE;
    n.Fcb = UdfLookupOrCreateFcb(context, id, directory ? UDF_NTC_FCB_INDEX : UDF_NTC_FCB_DATA, &existed);
    if (existed) {
      n.Fcb = nullptr;  // a record of another file: the block was not provisional
      return STATUS_FILE_CORRUPT_ERROR;
    }
    n.Fcb->FcbState = 0;
    n.Fcb->IcbLength = vcb->SectorSize;
  }
  // The record keeps its entry (a copy of its own, which the writers change
  // and write back); the block stays mapped meanwhile, so the copy is the
  // one just built.
  PFCB fcb = n.Fcb;
  UCHAR* entry = nullptr;
  status = UdfLoadFileEntry(context, fcb, &entry);
  if (!NT_SUCCESS(status)) return status;

  status = UdfReadIcbBlock(context, &n.Icb, fcb);
  if (NT_SUCCESS(status)) status = UdfFindActiveFe(context, &n.Icb, 10);
  if (NT_SUCCESS(status)) status = UdfInitFcbFromFe(context, fcb, &n.Icb);
  if (!NT_SUCCESS(status)) return status;
  UdfAcquireFcbMutex(context, fcb);
  fcb->FileAttributes = attributes | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  UdfReleaseFcbMutex(context, fcb);

  // Nobody else knows the record yet: taking it cannot wait on anyone.
  LoSetLockParent(fcb->Header.Resource, parent->Header.Resource);
  if (!UdfAcquireFileExclusive(context, fcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  n.FcbHeld = true;

  LARGE_INTEGER fileTimes[3];
  UdfGetFileTimes(context, &n.Icb, fileTimes);
  const LARGE_INTEGER linkTimes[4] = {fileTimes[0], fileTimes[2], fileTimes[2], fileTimes[1]};
  UCHAR linkAttributes = static_cast<UCHAR>(fcb->FileAttributes);
  UdfAcquireVcbMutex(context, vcb);
  n.Link = UdfInsertLink(context, fcb, name, n.FidOffset, FALSE, ignoreCase, parent, linkTimes, &linkAttributes);
  if (n.Link) {
    // The link's references on the directory, as an open through it takes.
    parent->FcbReference++;
    parent->FcbUserReference++;
    vcb->VcbReference++;
    vcb->VcbUserReference++;
    fcb->ParentFcb = parent;
  }
  UdfReleaseVcbMutex(context, vcb);
  if (!n.Link) return STATUS_INSUFFICIENT_RESOURCES;

  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbCondition = FcbGood;
  if (!(fcb->FcbState & FCB_STATE_MCB_INITIALIZED)) {
    FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
    fcb->FcbState |= FCB_STATE_MCB_INITIALIZED;
  }
  UdfReleaseFcbMutex(context, fcb);
  UdfMarkLinkHidden(context, n.Link, fid);
  UdfReleaseIcbContext(context, &n.Icb);
  UdfUnpinView(context, &n.Built);
  n.FcbHeld = false;
  UdfReleaseFile(context, fcb);

  if (directory) {
    status = AddParentEntry(context, &n, provisional);
    if (!NT_SUCCESS(status)) return status;
  }
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED | FCB_STATE_NEW | FCB_STATE_PENDING_CHILD;
  UdfReleaseFcbMutex(context, fcb);
  UdfAcquireFcbMutex(context, parent);
  parent->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, parent);

  // The open: the new record is the file the handle names.
  ULONG openFlags = ignoreCase ? OPEN_FLAG_IGNORE_CASE : 0;
  PFCB opened = fcb;
  status = UdfCompleteOpenWithShare(context, sl, vcb, &opened, n.Link, directory ? UserDirectoryOpen : UserFileOpen,
                                    openFlags, *UdfCreateDesiredAccess(sl), nullptr);
  if (!NT_SUCCESS(status)) return status;
  n.Done = true;

  UdfSetFcbFullName(context, fcb, name);
  UdfReportChange(context, vcb, fcb, directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
                  FILE_ACTION_ADDED);
  if (deleteOnClose) {
    POPEN_CONTEXT open = nullptr;
    UdfDecodeOpen(fo, nullptr, &open);
    open->Flags |= OPEN_FLAG_DELETE_ON_CLOSE;
  }
  fo->Flags |= FO_FILE_MODIFIED;
  if (!directory) {
    sl->Parameters.Create.Options |= FILE_WRITE_THROUGH;
    fo->Flags |= FO_WRITE_THROUGH;
  }
  context->Irp->IoStatus.Information = FILE_CREATED;
  // The medium stays in the drive while the new entries wait for their
  // write-back.
  if (vcb->DriveContext && !vcb->DriveContext->MediumLocked) UdfLockMedium(vcb->DriveContext, TRUE);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfCreateNewFile(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB parent, PCUNICODE_STRING name,
                          FidContext* fid, ULONG attributes, BOOLEAN ignoreCase) {
  return CreateNew(context, sl, vcb, parent, name, fid, attributes, ignoreCase, false);
}

NTSTATUS UdfCreateNewDirectory(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB parent,
                               PCUNICODE_STRING name, FidContext* fid, ULONG attributes, BOOLEAN ignoreCase) {
  return CreateNew(context, sl, vcb, parent, name, fid, attributes, ignoreCase, true);
}
