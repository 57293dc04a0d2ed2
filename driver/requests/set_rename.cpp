// SET_INFORMATION, FileRenameInformation: a new name in the same directory
// or a move to another one, replacing an existing file when asked. The
// identifier with the new name is written before anything is taken away,
// so a rename that fails leaves both the file's name and a replaced file's
// name as they were. The caller holds the volume, the directories and the
// file exclusively, and the request may wait.
#include "nt/mm.h"
#include "udf/record_readers.h"
#include "udf_requests.h"
#include "udf_streams.h"
#include "udf_writers.h"

namespace {

// The longest name a rename takes, in bytes (255 characters refused).
constexpr ULONG kLongestNameBytes = 510;

// A descendant of the directory with open handles: its full name would go
// stale under it.
bool HasOpenDescendant(PFCB directory, int depth = 0) {
  if (depth > 64) return true;
  for (PLIST_ENTRY e = directory->ChildLinkQueue.Flink; e != &directory->ChildLinkQueue; e = e->Flink) {
    PFCB child = CONTAINING_RECORD(e, LinkEntry, ParentLinks)->Child;
    if (!child) continue;
    if (child->FcbCleanup) return true;
    if (UdfIsDirectoryKind(child->Header.NodeTypeCode) && HasOpenDescendant(child, depth + 1)) return true;
  }
  return false;
}

// The file named at `offset` of the directory is open, or mapped as an image.
bool NamedFileOpen(PFCB directory, ULONG offset) {
  for (PLIST_ENTRY e = directory->ChildLinkQueue.Flink; e != &directory->ChildLinkQueue; e = e->Flink) {
    LinkEntry* link = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
    if (link->DirectoryOffset != offset || !link->Child) continue;
    PFCB child = link->Child;
    if (child->FcbCleanup) return true;
    if (child->Nonpaged && !MmFlushImageSection(&child->Nonpaged->SegmentObject, MmFlushForDelete)) return true;
  }
  return false;
}

// Names of the directory's table that name nothing any more (the replaced
// file's), gone so that they cannot shadow the new name.
void DropNameLinks(PIRP_CONTEXT context, PFCB directory, PCUNICODE_STRING name) {
  for (int i = 0; i < 4; ++i) {
    LinkEntry* link = UdfLookupName(context, directory, name, TRUE);
    if (!link) return;
    UdfRemoveLink(context, link);
  }
}

void MarkModified(PIRP_CONTEXT context, PFCB fcb) {
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, fcb);
}

udf::LongAd IcbOf(PIRP_CONTEXT context, PFCB fcb) {
  udf::LongAd icb{};
  icb.ExtentLength = fcb->Vcb->SectorSize;
  icb.ExtentLocation.LogicalBlockNumber = fcb->FileId.LowPart;
  icb.ExtentLocation.PartitionReferenceNumber = static_cast<uint16_t>(fcb->FileId.HighPart & 0xFFFF);
  const ULONG uniqueId = UdfEntryUniqueId(context, fcb);
  std::memcpy(&icb.ImplementationUse[2], &uniqueId, sizeof uniqueId);
  return icb;
}

// A moved directory's parent entry names its new parent.
NTSTATUS RepointParentEntry(PIRP_CONTEXT context, PFCB directory, PFCB newParent) {
  FidContext fid{};
  NtFinally release([&](bool) { UdfReleaseFidContext(context, &fid); });
  NTSTATUS status = UdfStartFidScan(context, directory, &fid, 0);
  if (!NT_SUCCESS(status)) return status;
  if (!fid.Fid || !(UDF_FIELD(fid.Fid, FileIdentifierDescriptor, FileCharacteristics) & udf::FID_PARENT))
    return STATUS_DISK_CORRUPT_ERROR;
  const udf::LongAd icb = IcbOf(context, newParent);
  const ULONG uniqueId = UdfEntryUniqueId(context, newParent);
  return UdfUpdateFid(context, directory, &fid, 0, 0, nullptr, nullptr, &icb.ExtentLocation, nullptr, &uniqueId);
}

// The new name's identifier: in place of the old one in the same directory,
// or at the end of the target. *offset gets where it lies.
NTSTATUS WriteNewName(PIRP_CONTEXT context, PFCB parent, PFCB target, PFCB fcb, PCUNICODE_STRING name,
                      ULONG* offset) {
  FidContext own{};
  FidContext added{};
  NtFinally release([&](bool) {
    UdfReleaseFidContext(context, &added);
    UdfReleaseFidContext(context, &own);
  });
  if (!UdfMapFcbFid(context, parent, fcb, &own)) return STATUS_DISK_CORRUPT_ERROR;
  NTSTATUS status = UdfStartFidScan(context, target, &added, 0);
  if (NT_SUCCESS(status)) status = UdfMoveFid(context, target, &added, nullptr, name, parent, &own);
  if (NT_SUCCESS(status)) *offset = UdfIndexFcb(target)->ScanOffset;
  return status;
}

// The replaced file's identifier, marked deleted once the new name stands.
NTSTATUS RemoveReplaced(PIRP_CONTEXT context, PFCB target, ULONG offset) {
  FidContext fid{};
  NtFinally release([&](bool) { UdfReleaseFidContext(context, &fid); });
  NTSTATUS status = UdfStartFidScan(context, target, &fid, offset);
  if (NT_SUCCESS(status)) status = UdfRemoveFid(context, target, &fid);
  return status;
}

// The replaced file's last name went: its entry and blocks are held on the
// directory whose identifier named it, given back once that directory's
// entry is on the disc. A file another name still links keeps them; one
// whose entry cannot be read leaves them allocated.
void GiveUpReplaced(PIRP_CONTEXT context, PFCB target, udf::LbAddr at) {
  PVCB vcb = target->Vcb;
  LARGE_INTEGER id;
  id.LowPart = at.LogicalBlockNumber;
  id.HighPart = at.PartitionReferenceNumber;
  if (PFCB fcb = UdfLookupFcbTable(context, vcb, id)) {
    // A record without handles: its storage goes as a deleted file's does at
    // its last cleanup, unless its write-back is running now.
    UdfAcquireFileExclusive(context, fcb, FALSE);
    bool held = true;
    NtFinally release([&](bool) {
      if (held) UdfReleaseFile(context, fcb);
    });
    if (fcb->LinkCount > 1) {
      // Another name still links it: one link fewer, written back with it.
      if (NT_SUCCESS(UdfAdjustLinkCount(context, fcb, -1))) {
        UdfAcquireFcbMutex(context, fcb);
        fcb->FcbState |= FCB_STATE_MODIFIED;
        UdfReleaseFcbMutex(context, fcb);
        UdfDeferClose(context, fcb);
      }
      return;
    }
    if (fcb->FcbState & FCB_STATE_WRITE_BACK_TAKEN) return;
    UdfCancelQueuedClose(context, fcb);
    UdfAcquireFcbMutex(context, fcb);
    fcb->FcbState = (fcb->FcbState & ~ULONG(FCB_STATE_MODIFIED)) | FCB_STATE_DELETED;
    UdfReleaseFcbMutex(context, fcb);
    if (fcb->Nonpaged->SegmentObject.DataSectionObject)
      CcPurgeCacheSection(&fcb->Nonpaged->SegmentObject, nullptr, 0, FALSE);
    UdfReleaseFileStorage(context, fcb, target);
    // Out of the file table, the record is reached through its names alone,
    // which go now: one nobody references goes with them (the teardown of
    // its last close may have stopped at a name a lookup was using, and
    // nothing else would free it).
    while (!IsListEmpty(&fcb->ParentLinkQueue))
      UdfRemoveLink(context, CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks));
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(context, fcb, FALSE, &removed);
    held = !removed;
    return;
  }
  IcbContext icb{};
  NtFinally release([&](bool) { UdfReleaseIcbContext(context, &icb); });
  NTSTATUS status = UdfReadIcbAt(context, &icb, vcb, at.PartitionReferenceNumber, at.LogicalBlockNumber, vcb->SectorSize);
  if (NT_SUCCESS(status)) status = UdfFindActiveFe(context, &icb, 10);
  FileEntryLayout layout{};
  if (NT_SUCCESS(status)) status = UdfCheckFileEntry(icb.Entry.Data, vcb->SectorSize, &layout);
  if (!NT_SUCCESS(status) || layout.FileType != udf::FT_REGULAR) return;
  if (layout.LinkCount > 1) {
    // Another name still links it: its entry counts one link fewer.
    UdfDropLinkAt(context, vcb, icb.Entry.Data, udf::LbAddr{icb.Entry.Block, icb.Entry.Partition});
    return;
  }
  const udf::LbAddr entryAt{icb.Entry.Block, icb.Entry.Partition};
  UdfHoldEntryData(context, target, icb.Entry.Data, entryAt);
  UdfHoldEntryBlocks(context, target, icb.Entry.Data, entryAt);
}

// The open-name table: the file's old names go, the new one names it in
// the target, whose references move with it.
NTSTATUS Relink(PIRP_CONTEXT context, PFCB fcb, PFCB target, PCUNICODE_STRING name, ULONG offset) {
  while (!IsListEmpty(&fcb->ParentLinkQueue))
    UdfRemoveLink(context, CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks));
  DropNameLinks(context, target, name);
  PVCB vcb = fcb->Vcb;
  const LARGE_INTEGER times[4] = {fcb->CreationTime, fcb->LastWriteTime, fcb->ChangeTime, fcb->LastAccessTime};
  UCHAR attributes = static_cast<UCHAR>(fcb->FileAttributes);
  UdfAcquireVcbMutex(context, vcb);
  LinkEntry* link = UdfInsertLink(context, fcb, name, offset, FALSE, TRUE, target, times, &attributes);
  if (link) {
    target->FcbReference++;
    target->FcbUserReference++;
    vcb->VcbReference++;
    vcb->VcbUserReference++;
  }
  fcb->ParentFcb = link ? target : nullptr;
  UdfReleaseVcbMutex(context, vcb);
  if (!link) return STATUS_INSUFFICIENT_RESOURCES;
  UdfSetFcbFullName(context, fcb, name);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfSetRenameInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  auto* r = static_cast<FILE_RENAME_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
  PVCB vcb = fcb->Vcb;
  if (!UdfMetadataWritable(vcb)) return STATUS_MEDIA_WRITE_PROTECTED;
  PFCB parent = fcb->ParentFcb;
  if (!parent) return STATUS_INVALID_PARAMETER;
  const bool directory = UdfIsDirectoryKind(fcb->Header.NodeTypeCode);
  if (directory && HasOpenDescendant(fcb)) return STATUS_ACCESS_DENIED;

  PFCB target = parent;
  UNICODE_STRING name{};
  if (PFILE_OBJECT targetObject = sl->Parameters.SetFile.FileObject) {
    if (UdfDecodeFcb(targetObject, &target) != UserDirectoryOpen || target->Vcb != vcb) return STATUS_INVALID_PARAMETER;
    name = targetObject->FileName;
    if (name.Length >= kLongestNameBytes) return STATUS_NAME_TOO_LONG;
  } else {
    if (r->FileNameLength >= kLongestNameBytes) return STATUS_OBJECT_NAME_INVALID;
    name = UNICODE_STRING{static_cast<USHORT>(r->FileNameLength), static_cast<USHORT>(r->FileNameLength), r->FileName};
  }
  // The names create refuses, and those the disc cannot hold.
  UdfCheckComponentName(context, &name);
  if (UdfCs0Length(&name) > 255) return STATUS_NAME_TOO_LONG;

  WCHAR currentBuffer[UDF_MAX_COMPONENT_CHARS];
  UNICODE_STRING current{0, sizeof currentBuffer, currentBuffer};
  UdfGetFinalComponent(context, fcb, &current);
  const bool sameDirectory = target == parent;
  if (sameDirectory && RtlEqualUnicodeString(&name, &current, FALSE)) return STATUS_SUCCESS;
  const bool caseOnly = sameDirectory && RtlEqualUnicodeString(&name, &current, TRUE);

  // Every name of the target counts, also those no walk has loaded yet.
  UdfLoadDirectoryLinks(context, target);
  bool replace = false;
  ULONG replacedOffset = 0;
  udf::LbAddr replacedAt{};
  if (!caseOnly) {
    FidContext found{};
    NtFinally release([&](bool) { UdfReleaseFidContext(context, &found); });
    if (UdfFindFidByName(context, target, &name, TRUE, FALSE, &found) ||
        (UdfIsGenerated8dot3Name(&name) && UdfFindFidByName(context, target, &name, TRUE, TRUE, &found))) {
      if (!sl->Parameters.SetFile.ReplaceIfExists) return STATUS_OBJECT_NAME_COLLISION;
      if (UDF_FIELD(found.Fid, FileIdentifierDescriptor, FileCharacteristics) & udf::FID_DIRECTORY)
        return STATUS_ACCESS_DENIED;
      replacedOffset = static_cast<ULONG>(UdfFidOffset(&found));
      replacedAt = UDF_FIELD(found.Fid, FileIdentifierDescriptor, Icb).ExtentLocation;
      if (NamedFileOpen(target, replacedOffset)) return STATUS_ACCESS_DENIED;
      replace = true;
    }
  }

  const ULONG nameFilter = directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
  UdfReportChange(context, vcb, fcb, nameFilter,
                  (!sameDirectory || replace) ? FILE_ACTION_REMOVED : FILE_ACTION_RENAMED_OLD_NAME);

  ULONG offset = 0;
  NTSTATUS status = WriteNewName(context, parent, target, fcb, &name, &offset);
  if (!NT_SUCCESS(status)) return status;
  // From here the directories changed: a failure leaves the record to the
  // condition rules.
  bool done = false;
  NtFinally markBad([&](bool) {
    if (!done) UdfMarkFcbCondition(context, fcb, FcbBad, FALSE);
  });
  if (replace) {
    // The insert may have moved the replaced identifier's offset no further:
    // identifiers only ever go at the end.
    status = RemoveReplaced(context, target, replacedOffset);
    if (!NT_SUCCESS(status)) return status;
    GiveUpReplaced(context, target, replacedAt);
  }
  if (directory && !sameDirectory) {
    status = RepointParentEntry(context, fcb, target);
    if (NT_SUCCESS(status)) status = UdfAdjustLinkCount(context, parent, -1);
    if (NT_SUCCESS(status)) status = UdfAdjustLinkCount(context, target, 1);
    if (!NT_SUCCESS(status)) return status;
    MarkModified(context, fcb);
  }
  for (PFCB d : {parent, target}) {
    status = UdfPinDirectory(context, d);
    if (!NT_SUCCESS(status)) return status;
    MarkModified(context, d);
  }
  fo->Flags |= FO_FILE_MODIFIED;
  UdfMoveDeferredChild(context, fcb, parent, target);
  status = Relink(context, fcb, target, &name, offset);
  if (!NT_SUCCESS(status)) return status;
  done = true;
  UdfDeferClose(context, parent);
  if (!sameDirectory) UdfDeferClose(context, target);
  if (directory && !sameDirectory) UdfDeferClose(context, fcb);
  if (!directory) {
    POPEN_CONTEXT open = nullptr;
    UdfDecodeOpen(fo, nullptr, &open);
    if (open) open->Flags |= OPEN_FLAG_WRITE_TIME_SET;
  }
  if (replace)
    UdfReportChange(context, vcb, fcb, 0xFC, FILE_ACTION_MODIFIED);
  else
    UdfReportChange(context, vcb, fcb, nameFilter, sameDirectory ? FILE_ACTION_RENAMED_NEW_NAME : FILE_ACTION_ADDED);
  return STATUS_SUCCESS;
}
