// The buffers a request repinned, kept in its request context until it
// ends: four to a record, the first record inside the context and the
// others from pool.
//
// Nothing repins today: the writers change File Entries in copies of their
// own (UdfLoadFileEntry) and pin directories on their records
// (UdfPinDirectory), never on a request, so the chain stays empty. And only
// the internal streams are cached with pin access, whose paging writes the
// write path accepts without writing, so an unpin cannot fail either. The
// ends of writes and flushes still release the chain, so that a writer that
// repins finds its buffers released where its request ends.
#include "udf_streams.h"

void UdfUnpinRepinned(PIRP_CONTEXT context) {
  // These requests have handles or sections to keep: their data stays.
  const bool mayPurge = context->MajorFunction != IRP_MJ_CLEANUP && context->MajorFunction != IRP_MJ_FLUSH_BUFFERS &&
                        context->MajorFunction != IRP_MJ_SET_INFORMATION;
  IO_STATUS_BLOCK kept{};
  bool failed = false;
  PFILE_OBJECT purged = nullptr;
  for (RepinnedBcbs* record = &context->Repinned; record;) {
    for (PVOID& bcb : record->Bcb) {
      if (!bcb) continue;
      PFILE_OBJECT fo = CcGetFileObjectFromBcb(bcb);
      IO_STATUS_BLOCK iosb{};
      CcUnpinRepinnedBcb(bcb, FALSE, &iosb);
      bcb = nullptr;
      if (NT_SUCCESS(iosb.Status)) continue;
      if (!failed) kept = iosb;
      failed = true;
      if (mayPurge && fo && fo->SectionObjectPointer) {
        CcPurgeCacheSection(fo->SectionObjectPointer, nullptr, 0, FALSE);
        purged = fo;
      }
    }
    RepinnedBcbs* next = record->Next;
    if (record != &context->Repinned) ExFreePool(record);
    record = next;
  }
  context->Repinned.Next = nullptr;
  if (!failed) return;
  if (purged && purged->DeviceObject) {
    // What was purged may have been newer than the disc: the volume is
    // checked again before it is used.
    purged->DeviceObject->Flags |= DO_VERIFY_VOLUME;
    if (context->Irp) IoSetHardErrorOrVerifyDevice(context->Irp, purged->DeviceObject);
  }
  if (context->Irp) context->Irp->IoStatus = kept;
  UdfRaiseNormalized(context, kept.Status);
}
