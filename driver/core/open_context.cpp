// Handle records, the file object's context fields and access checks.
#include "udf_core.h"

// Takes a record from the lookaside list, raising STATUS_INSUFFICIENT_RESOURCES if none is left,
// and zeroes it before filling it. A non-null createWord is taken as a LinkEntry, and its
// Reference is raised under the volume mutex, so each open context holds one reference until
// UdfDeleteOpenContext.
POPEN_CONTEXT UdfCreateOpenContext(PIRP_CONTEXT context, PFCB fcb, ULONG flags, PVOID createWord) {
  auto* open = static_cast<POPEN_CONTEXT>(ExAllocateFromPagedLookasideList(&UdfData.Lookasides.OpenContexts));
  if (!open) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  std::memset(static_cast<void*>(open), 0, sizeof(*open));
  open->NodeTypeCode = UDF_NTC_OPEN_CONTEXT;
  open->NodeByteSize = sizeof(OpenContext);
  open->Flags = flags;
  open->Fcb = fcb;
  open->CreateWord = createWord;
  // The handle keeps the record of the name it was opened by for its life:
  // a rename or delete that takes the name away leaves it to the handle.
  if (auto* link = static_cast<LinkEntry*>(createWord)) {
    UdfAcquireVcbMutex(context, fcb->Vcb);
    link->Reference++;
    UdfReleaseVcbMutex(context, fcb->Vcb);
  }
  return open;
}

void UdfDeleteOpenContext(PIRP_CONTEXT context, POPEN_CONTEXT open) {
  if (auto* link = static_cast<LinkEntry*>(open->CreateWord)) {
    PVCB vcb = open->Fcb->Vcb;
    UdfAcquireVcbMutex(context, vcb);
    // The link is freed only when this drops the last reference and the link was already marked
    // removed; a link still in place stays for its directory. The free runs after the mutex is let
    // go.
    const bool last = --link->Reference == 0 && (link->Flags & LINK_FLAG_REMOVED);
    UdfReleaseVcbMutex(context, vcb);
    if (last) UdfFreeLinkRecord(link);
  }
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&open->SearchExpression.Buffer));
  ExFreeToPagedLookasideList(&UdfData.Lookasides.OpenContexts, open);
}

void UdfSetFileObject(PIRP_CONTEXT, PFILE_OBJECT fileObject, TYPE_OF_OPEN type, PFCB fcb, POPEN_CONTEXT open) {
  if (type == UnopenedFileObject) {
    fileObject->FsContext = nullptr;
    fileObject->FsContext2 = nullptr;
    return;
  }
  fileObject->FsContext = fcb;
  // The open type rides in the low three bits of the open pointer, so open must be 8-byte aligned
  // and the type below 8; for example, an open record at 0x1000 with type 3 is stored as 0x1003,
  // and UdfDecodeOpen masks the bits apart again.
  fileObject->FsContext2 = reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(open) | static_cast<ULONG_PTR>(type));
  fileObject->Vpb = fcb->Vcb->Vpb;
  if (type == StreamFileOpen || type == UserVolumeOpen) {
    fileObject->SectionObjectPointer = &fcb->Nonpaged->SegmentObject;
  }
}

TYPE_OF_OPEN UdfDecodeOpen(PFILE_OBJECT fileObject, PFCB* fcb, POPEN_CONTEXT* open) {
  auto value = reinterpret_cast<ULONG_PTR>(fileObject->FsContext2);
  auto type = static_cast<TYPE_OF_OPEN>(value & 7);
  if (fcb) *fcb = type == UnopenedFileObject ? nullptr : static_cast<PFCB>(fileObject->FsContext);
  if (open) *open = reinterpret_cast<POPEN_CONTEXT>(value & ~ULONG_PTR(7));
  return type;
}

// Returns null with nothing held when there is no link, or when the link no longer names this file
// or has no parent. Otherwise it returns with the volume mutex and the parent's mutex both held,
// and the caller must end with UdfReleaseOpenName, which releases them in reverse order.
LinkEntry* UdfAcquireOpenName(PIRP_CONTEXT context, POPEN_CONTEXT open, PFCB fcb) {
  auto* link = open ? static_cast<LinkEntry*>(open->CreateWord) : nullptr;
  if (!link) return nullptr;
  UdfAcquireVcbMutex(context, fcb->Vcb);
  // A link that still names the file references its directory.
  if (link->Child != fcb || !link->Parent) {
    UdfReleaseVcbMutex(context, fcb->Vcb);
    return nullptr;
  }
  UdfAcquireFcbMutex(context, link->Parent);
  return link;
}

void UdfReleaseOpenName(PIRP_CONTEXT context, LinkEntry* link) {
  PVCB vcb = link->Parent->Vcb;
  UdfReleaseFcbMutex(context, link->Parent);
  UdfReleaseVcbMutex(context, vcb);
}

TYPE_OF_OPEN UdfDecodeFcb(PFILE_OBJECT fileObject, PFCB* fcb) { return UdfDecodeOpen(fileObject, fcb, nullptr); }

BOOLEAN UdfCheckAccessRights(PIRP_CONTEXT context, ULONG attributes, ACCESS_MASK desiredAccess) {
  bool readOnlyVolume = context && context->Vcb && UdfChangesRefused(context->Vcb);
  bool directory = (attributes & 0x10) != 0;
  ACCESS_MASK deny;
  // A volume that refuses changes widens the set of denied rights; a request asking for any denied
  // bit fails.
  if (readOnlyVolume) {
    deny = directory ? 0xFEE0FE46 : 0xFEECFE46;
  } else {
    deny = directory ? 0xFEE0FE00 : 0xFEE0FE40;
  }
  if (attributes & 0x01) deny |= 0xFEE0FE46;  // read-only attribute
  return (desiredAccess & deny) == 0;
}

// Clearing the pointer even when it was already null makes a repeated call do nothing more.
void UdfFreePoolAndClear(PVOID* pointer) {
  if (*pointer) ExFreePool(*pointer);
  *pointer = nullptr;
}
