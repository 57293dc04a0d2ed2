// Deleting a File Identifier Descriptor where it lies: marked deleted, its
// ICB zeroed and its name's compression identifier turned into the deleted
// form (8 to 254, 16 to 255); and the removal of a FID together with the
// open file record it names.
#include "fid_internal.h"

using namespace fidwriter;

namespace {

constexpr UCHAR kDeleted8 = 254;
constexpr UCHAR kDeleted16 = 255;

// The file record opened through the FID at `offset` of the directory, emptied.
void EmptyOpenRecord(PIRP_CONTEXT context, PFCB directory, ULONG offset) {
  PFCB child = nullptr;
  LinkEntry* named = nullptr;
  for (PLIST_ENTRY e = directory->ChildLinkQueue.Flink; e != &directory->ChildLinkQueue; e = e->Flink) {
    LinkEntry* link = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
    if (link->DirectoryOffset == offset && link->Child) {
      child = link->Child;
      named = link;
      break;
    }
  }
  if (!child) return;
  // A file another name still links keeps its contents: only this name goes.
  if (child->Header.NodeTypeCode == UDF_NTC_FCB_DATA && child->LinkCount > 1) {
    UdfDropName(context, child, named);
    return;
  }
  PERESOURCE paging = child->Header.PagingIoResource;
  if (paging) ExAcquireResourceExclusiveLite(paging, TRUE);
  NtFinally release([&](bool) {
    if (paging) ExReleaseResourceLite(paging);
  });
  while (!IsListEmpty(&child->ParentLinkQueue))
    UdfRemoveLink(context, CONTAINING_RECORD(child->ParentLinkQueue.Flink, LinkEntry, ChildLinks));
  UdfAcquireFcbMutex(context, child);
  child->Header.FileSize.QuadPart = child->Header.ValidDataLength.QuadPart = 0;
  child->FcbState = (child->FcbState & ~ULONG(FCB_STATE_MODIFIED)) | FCB_STATE_DELETED;
  UdfReleaseFcbMutex(context, child);
  // Never written back now, nor waited for by its directory.
  UdfCancelQueuedClose(context, child);
  UdfUnpinDirectory(context, child);
}

}  // namespace

NTSTATUS UdfDeleteFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  NTSTATUS status = CheckCursor(context, fid);
  if (NT_SUCCESS(status)) status = EnsurePinned(context, directory);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* d = fid->Fid;
  const UCHAR before = Characteristics(d);
  SetCharacteristics(d, before | udf::FID_DELETED);
  SetIcb(d, udf::LongAd{});
  if (NameLength(d) > 0) {
    UCHAR* id = Identifier(d);
    if (id[0] == 8) id[0] = kDeleted8;
    else if (id[0] == 16) id[0] = kDeleted16;
  }
  Seal(d);
  status = UdfWriteBackFid(context, directory, fid);
  if (!NT_SUCCESS(status)) return status;
  // A FID deleted before is not counted twice.
  if (Live(before)) CountFid(context, directory, before, -1);
  return STATUS_SUCCESS;
}

NTSTATUS UdfRemoveFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  NTSTATUS status = CheckCursor(context, fid);
  if (!NT_SUCCESS(status)) return status;
  EmptyOpenRecord(context, directory, static_cast<ULONG>(UdfFidOffset(fid)));
  return UdfDeleteFid(context, directory, fid);
}
