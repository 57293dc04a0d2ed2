// The MDL write a kernel component (the file server) makes: the range's
// cache pages asked for as an MDL chain, filled, and handed back.
#include "io_internal.h"
#include "nt/harness.h"

namespace {

// Sends an IRP_MJ_WRITE of the MDL family in kernel mode and waits; the
// chain the request ends with is left in *chain.
NTSTATUS SendMdlWrite(PFILE_OBJECT fo, UCHAR minor, LONGLONG offset, ULONG length, PMDL* chain,
                      PIO_STATUS_BLOCK iosb) {
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->Flags = IRP_WRITE_OPERATION;
  irp->RequestorMode = KernelMode;
  irp->MdlAddress = *chain;
  irp->UserEvent = &done;
  irp->UserIosb = iosb;
  irp->FreeOnCompletion = FALSE;  // the chain is the caller's to take
  irp->Tail.Overlay.OriginalFileObject = fo;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_WRITE;
  sl->MinorFunction = minor;
  sl->FileObject = fo;
  if (fo->Flags & FO_WRITE_THROUGH) sl->Flags |= SL_WRITE_THROUGH;
  sl->Parameters.Write.Length = length;
  sl->Parameters.Write.ByteOffset.QuadPart = offset;
  NTSTATUS status = IoCallDriver(target, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb->Status;
  }
  *chain = irp->MdlAddress;
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
  return status;
}

}  // namespace

NTSTATUS IoHarnessMdlWrite(PFILE_OBJECT fo, LONGLONG offset, ULONG length, const void* data, PIO_STATUS_BLOCK iosb) {
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
  PFAST_IO_DISPATCH fast = target->DriverObject->FastIoDispatch;
  LARGE_INTEGER at = MakeLargeInteger(offset);
  PMDL chain = nullptr;
  *iosb = IO_STATUS_BLOCK{};
  bool prepared = fast && fast->PrepareMdlWrite && fo->PrivateCacheMap &&
                  fast->PrepareMdlWrite(fo, &at, length, 0, &chain, iosb, target);
  if (!prepared) {
    chain = nullptr;
    NTSTATUS status = SendMdlWrite(fo, IRP_MN_MDL, offset, length, &chain, iosb);
    if (!NT_SUCCESS(status)) return status;
  } else if (!NT_SUCCESS(iosb->Status)) {
    return iosb->Status;
  }
  ULONG copied = 0;
  for (PMDL m = chain; m && copied < length; m = m->Next) {
    ULONG n = std::min(m->ByteCount, length - copied);
    std::memcpy(MmGetSystemAddressForMdlSafe(m, NormalPagePriority), static_cast<const UCHAR*>(data) + copied, n);
    copied += n;
  }
  ULONG_PTR written = iosb->Information;
  if (fast && fast->MdlWriteComplete && fast->MdlWriteComplete(fo, &at, chain, target)) {
    *iosb = IO_STATUS_BLOCK{STATUS_SUCCESS, written};
    return STATUS_SUCCESS;
  }
  IO_STATUS_BLOCK completion{};
  NTSTATUS status = SendMdlWrite(fo, IRP_MN_COMPLETE_MDL, offset, length, &chain, &completion);
  *iosb = NT_SUCCESS(status) ? IO_STATUS_BLOCK{STATUS_SUCCESS, written} : completion;
  return status;
}
