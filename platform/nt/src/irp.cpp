// IRPs: allocation, calling drivers, completion and the built requests.
#include "io_internal.h"

namespace {
// kBufferTag is the tag the tests fail on purpose to simulate a pool shortage for system buffers.
constexpr ULONG kIrpTag = TAG("Irp ");
constexpr ULONG kBufferTag = TAG("IoBf");
// Transfer methods held in the low two bits of a control code; values 1 and 2 fall to the final
// branch of IoBuildDeviceIoControlRequest.
#define METHOD_BUFFERED 0
#define METHOD_NEITHER 3
}  // namespace

// One zeroed pool block holds the IRP followed by stackSize stack locations; the BOOLEAN argument
// is unused. With stackSize 3, CurrentLocation starts at 4 and the current pointer sits one past
// the last location. The first IoCallDriver then steps both to location 3, the last slot.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
  SIZE_T bytes = sizeof(IRP) + static_cast<SIZE_T>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIrpTag));
  if (!irp) return nullptr;
  std::memset(static_cast<void*>(irp), 0, bytes);
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  // The issuing thread is recorded here; copy-back later attaches to that thread's process.
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}

// The IRP must come from IoAllocateIrp, since it is freed under kIrpTag.
void IoFreeIrp(PIRP irp) { ExFreePoolWithTag(irp, kIrpTag); }

// Zeroes the whole IRP but keeps its size, stack count and thread, then rebuilds the initial stack
// position just as IoAllocateIrp does. It stores the given status.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
  CHAR stackSize = irp->StackCount;
  PETHREAD thread = irp->Tail.Overlay.Thread;
  SIZE_T bytes = irp->Size;
  std::memset(static_cast<void*>(irp), 0, bytes);
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  irp->Tail.Overlay.Thread = thread;
  irp->IoStatus.Status = status;
}

// Steps to the next location before dispatching, so the driver sees the location its caller
// filled. With stackSize 1, the first call reaches location 1; a second call without a skip
// reaches 0 and bugchecks.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  IoSetNextIrpStackLocation(irp);
  if (irp->CurrentLocation <= 0)
    KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // The device is recorded before dispatch, so completion can hand each routine the device of the
  // location above it.
  sl->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[sl->MajorFunction];
  return dispatch(device, irp);
}

namespace {
// The issuer's copy of buffered output, made in the issuer's process (the
// APC of the real I/O manager): the completing thread may be a worker of
// another process.
void IopCopyBackInCallersContext(PIRP irp) {
  // With no recorded issuer, the copy is made in the current process.
  PETHREAD issuer = irp->Tail.Overlay.Thread;
  KAPC_STATE state;
  KeStackAttachProcess(issuer ? PsGetThreadProcess(issuer) : PsGetCurrentProcess(), &state);
  // A fault on the user address becomes the IRP's status, through the handler below, instead of
  // propagating; the status block written later then carries it.
  NtTryExcept(
      [&] {
        std::memcpy(MmAccessUserBuffer(irp->UserBuffer, irp->IoStatus.Information), irp->AssociatedIrp.SystemBuffer,
                    irp->IoStatus.Information);
      },
      [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
      [&](NTSTATUS code) { irp->IoStatus.Status = code; });
  // Detaches on every path, because the try/except handling does not let a fault skip this line.
  KeUnstackDetachProcess(&state);
}
}  // namespace

void IoCompleteRequest(PIRP irp, CHAR priorityBoost) {
  // A second completion, a completion still marked pending, or a cancel routine still set stops
  // the system.
  if (irp->Completed || irp->IoStatus.Status == STATUS_PENDING)
    KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(irp), irp->IoStatus.Status, 0, 0);
  if (irp->CancelRoutine) KeBugCheckEx(0x48 /* CANCEL_STATE_IN_COMPLETED_IRP */, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
  irp->PriorityBoost = priorityBoost;
  // Walks from the current location up to StackCount. Each location's routine and control are
  // cleared before the skip, so resuming a walk never calls a routine twice. A routine receives
  // the device of the location above it, or null at the top.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
    PVOID context = sl->Context;
    UCHAR control = sl->Control;
    sl->CompletionRoutine = nullptr;
    sl->Control = 0;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS st = irp->IoStatus.Status;
    bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                              (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    bool hasUpper = irp->CurrentLocation <= irp->StackCount;
    if (invoke) {
      PDEVICE_OBJECT device = hasUpper ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
      // STATUS_MORE_PROCESSING_REQUIRED stops the walk with Completed still false, so a later
      // IoCompleteRequest resumes from the location reached.
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && hasUpper) {
      IoMarkIrpPending(irp);
    }
  }
  // The issuer's part: status block, buffered copy-back, event.
  irp->Completed = TRUE;
  // Copies back only buffered input operations with a user buffer, a system buffer and a non-zero
  // Information. Warnings still copy, because only NT_ERROR statuses skip it.
  if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && irp->UserBuffer &&
      !NT_ERROR(irp->IoStatus.Status) && irp->AssociatedIrp.SystemBuffer && irp->IoStatus.Information)
    IopCopyBackInCallersContext(irp);
  // Filled after the copy-back, so a fault during the copy shows in the caller's status block.
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // The event is read before the IRP may be freed below.
  PKEVENT event = irp->UserEvent;
  // Only IRPs marked FreeOnCompletion are released here, together with their pool buffer and every
  // MDL; all others stay with whoever allocated them.
  if (irp->FreeOnCompletion) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
      ExFreePool(irp->AssociatedIrp.SystemBuffer);
    for (PMDL mdl = irp->MdlAddress; mdl;) {
      PMDL next = mdl->Next;
      if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      mdl = next;
    }
    IoFreeIrp(irp);
  }
  // Signalled last, after any free, so a waiter woken here finds its status block already filled.
  if (event) KeSetEvent(event, priorityBoost, FALSE);
}

// Paging I/O is synchronous only with IRP_SYNCHRONOUS_PAGING_IO. Otherwise it is synchronous if
// the API flag is set or the current file object has FO_SYNCHRONOUS_IO; with no file object it is
// not.
BOOLEAN IoIsOperationSynchronous(PIRP irp) {
  if (irp->Flags & IRP_PAGING_IO) return (irp->Flags & IRP_SYNCHRONOUS_PAGING_IO) != 0;
  if (irp->Flags & IRP_SYNCHRONOUS_API) return TRUE;
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return fo && (fo->Flags & FO_SYNCHRONOUS_IO) != 0;
}

PIRP IoGetTopLevelIrp() { return static_cast<PIRP>(KiGetTopLevelIrp()); }
void IoSetTopLevelIrp(PIRP irp) { KiSetTopLevelIrp(irp); }
PETHREAD IoGetRequestorThread(PIRP irp) { return irp->Tail.Overlay.Thread; }

// Fills the next stack location; only reads and writes get a length, an offset and a buffer.
// Without direct I/O, the buffer serves as both user and system buffer and IRP_BUFFERED_IO is not
// set, so completion makes no copy. The caller must free the IRP, because FreeOnCompletion stays
// false.
PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = static_cast<UCHAR>(major);
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    sl->Parameters.Read.Length = length;
    if (offset) sl->Parameters.Read.ByteOffset = *offset;
    if (device->Flags & DO_DIRECT_IO) {
      PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
      if (!mdl) {
        IoFreeIrp(irp);
        return nullptr;
      }
      // A read lets the device write into the buffer, hence IoWriteAccess; a write needs only
      // IoReadAccess.
      MmProbeAndLockPages(mdl, KernelMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
    } else {
      irp->UserBuffer = buffer;
      irp->AssociatedIrp.SystemBuffer = buffer;
    }
  }
  irp->UserIosb = iosb;
  irp->RequestorMode = KernelMode;
  return irp;
}

// Adds the event and FreeOnCompletion, so IoCompleteRequest frees the IRP and the caller must not
// touch it after completion.
PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = IoBuildAsynchronousFsdRequest(major, device, buffer, length, offset, iosb);
  if (!irp) return nullptr;
  irp->UserEvent = event;
  irp->FreeOnCompletion = TRUE;
  return irp;
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out,
                                   ULONG outLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = code;
  sl->Parameters.DeviceIoControl.InputBufferLength = inLength;
  sl->Parameters.DeviceIoControl.OutputBufferLength = outLength;
  // Method from the low two bits. With buffered I/O, one pool block of the larger length is used:
  // input 16 and output 64 gives 64 bytes, with the input copied into the first 16.
  ULONG method = code & 3;
  if (method == METHOD_BUFFERED) {
    ULONG size = inLength > outLength ? inLength : outLength;
    if (size) {
      PVOID sys = ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag);
      if (!sys) {
        IoFreeIrp(irp);
        return nullptr;
      }
      if (in && inLength) std::memcpy(sys, in, inLength);
      irp->AssociatedIrp.SystemBuffer = sys;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      // IRP_INPUT_OPERATION is set only when there is output, which makes completion copy
      // Information bytes back to out; with both lengths 0, no system buffer exists.
      if (out && outLength) irp->Flags |= IRP_INPUT_OPERATION;
    }
    irp->UserBuffer = out;
  } else if (method == METHOD_NEITHER) {
    sl->Parameters.DeviceIoControl.Type3InputBuffer = in;
    irp->UserBuffer = out;
  } else {
    // Methods 1 and 2 pass the input pointer as the system buffer as is, and describe the output
    // through a locked MDL.
    irp->AssociatedIrp.SystemBuffer = in;
    if (out && outLength) {
      PMDL mdl = IoAllocateMdl(out, outLength, FALSE, FALSE, irp);
      if (!mdl) {
        IoFreeIrp(irp);
        return nullptr;
      }
      MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    }
  }
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->FreeOnCompletion = TRUE;
  irp->RequestorMode = KernelMode;
  return irp;
}

// The event and status block must be the IRP's UserEvent and UserIosb. After STATUS_PENDING,
// completion fills the status block before setting the event, so the status is read from there;
// otherwise the dispatch result stands.
NTSTATUS IopSendSynchronous(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    status = iosb->Status;
  }
  return status;
}
