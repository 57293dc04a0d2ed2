// A new File Entry got its block: the FID that names it in its parent, and
// for a directory the parent entry of each of its open child directories,
// are pointed at that block.
#include "fid_internal.h"

using namespace fidwriter;

namespace {

// The record's main resource held exclusively for the scope (already held
// by the caller, it is left as it is).
class Exclusive {
 public:
  Exclusive(PIRP_CONTEXT context, PFCB fcb) : context_(context), fcb_(fcb) {
    if (!ExIsResourceAcquiredExclusiveLite(fcb->Header.Resource)) taken_ = UdfAcquireFileExclusive(context, fcb, FALSE);
  }
  ~Exclusive() {
    if (taken_) UdfReleaseFile(context_, fcb_);
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  PIRP_CONTEXT context_;
  PFCB fcb_;
  bool taken_ = false;
};

// Points the FID the cursor holds at `location`, the cursor released after.
// The directory is written back again: the name reaches the disc only with
// it, and a new directory went there before its new child directories,
// naming their provisional blocks (their parent entries wanted its own).
NTSTATUS PointAt(PIRP_CONTEXT context, PFCB directory, FidContext* fid, NTSTATUS loaded,
                 const udf::LbAddr* location) {
  NTSTATUS status = loaded;
  if (NT_SUCCESS(status)) status = UdfUpdateFid(context, directory, fid, 0, 0, nullptr, nullptr, location);
  UdfReleaseFidContext(context, fid);
  if (!NT_SUCCESS(status)) return status;
  UdfAcquireFcbMutex(context, directory);
  directory->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context, directory);
  UdfQueueDeferredClose(context, directory);
  return status;
}

}  // namespace

NTSTATUS UdfRelinkFe(PIRP_CONTEXT context, PFCB fcb, const udf::LbAddr* location) {
  NTSTATUS status = STATUS_SUCCESS;
  if (!IsListEmpty(&fcb->ParentLinkQueue)) {
    LinkEntry* link = CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks);
    Exclusive parent(context, link->Parent);
    FidContext fid{};
    status = PointAt(context, link->Parent, &fid, UdfMapLinkFid(context, &fid, link, FALSE), location);
  }
  if (!NT_SUCCESS(status) || !UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) return status;

  // The parent entry (the first FID) of every child directory whose stream
  // is in memory.
  Exclusive directory(context, fcb);
  for (PLIST_ENTRY e = fcb->ChildLinkQueue.Flink; e != &fcb->ChildLinkQueue && NT_SUCCESS(status); e = e->Flink) {
    PFCB child = CONTAINING_RECORD(e, LinkEntry, ParentLinks)->Child;
    if (!child || !UdfIsDirectoryKind(child->Header.NodeTypeCode) || !UdfIndexFcb(child)->StreamFileObject) continue;
    FidContext fid{};
    NTSTATUS loaded = UdfStartFidScan(context, child, &fid, 0);
    if (NT_SUCCESS(loaded) && !(Characteristics(fid.Fid) & udf::FID_PARENT)) loaded = STATUS_FILE_CORRUPT_ERROR;
    status = PointAt(context, child, &fid, loaded, location);
  }
  return status;
}
