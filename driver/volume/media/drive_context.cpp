// The drive context of a volume and the SCSI request path through the CD-ROM
// class device: one SRB per command, sent as IRP_MJ_SCSI and waited for, with
// the frozen queue flushed after a failure.
#include "mmc/mmc_sense.h"
#include "udf_media.h"

namespace {

constexpr ULONG kContextTag = TAG("Udfs");
constexpr ULONG kSrbTag = TAG("UdfS");
constexpr ULONG kInfoTag = TAG("UdfF");
constexpr int kSends = 3;
constexpr UCHAR kAscResetOccurred = 0x29;

// Returns pool of the given type and tag with every byte zeroed, or null when the allocation
// fails; the zeroing is what lets UdfFreeDriveContext tell set fields from unset ones after a
// partial init.
PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  PVOID p = ExAllocatePoolWithTag(type, bytes, tag);
  if (p) std::memset(p, 0, bytes);
  return p;
}

// Lives on SendOnce's stack and is handed to SendCompletion. It stays valid because SendOnce does
// not return until the completion routine has run, either before IoCallDriver returns or before
// the event wait ends.
struct SendState {
  PDRIVE_CONTEXT Context;
  IO_STATUS_BLOCK* Iosb;
  BOOLEAN FlushInCompletion;
};

void FlushFrozenQueue(PDRIVE_CONTEXT c);

// Copies the IRP's status into the waiter's block, releases the buffer's MDL, and on the read and
// write path thaws a frozen queue. It then wakes the waiter and frees the IRP. It returns
// STATUS_MORE_PROCESSING_REQUIRED so the I/O manager does not touch the freed IRP.
NTSTATUS SendCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* s = static_cast<SendState*>(context);
  *s->Iosb = irp->IoStatus;
  // The IRP is freed below, so the pages locked by SendOnce are unlocked and the MDL freed and
  // cleared first.
  if (irp->MdlAddress) {
    MmUnlockPages(irp->MdlAddress);
    IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
  }
  SCSI_REQUEST_BLOCK* srb = s->Context->CommandSrb;
  // The read and write path thaws the queue before the waiter runs again.
  if (s->FlushInCompletion && SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS &&
      (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN))
    FlushFrozenQueue(s->Context);
  KeSetEvent(&s->Context->CompletionEvent, 0, FALSE);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Keeps the I/O manager away from FlushIrp so that it can be reused for the next flush.
NTSTATUS OnlyMoreProcessing(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Sends a queue flush without waiting for it, using the preallocated FlushSrb and FlushIrp so that
// thawing the queue needs no allocation and cannot fail for lack of memory.
void FlushFrozenQueue(PDRIVE_CONTEXT c) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  SCSI_REQUEST_BLOCK* srb = c->FlushSrb;
  std::memset(srb, 0, sizeof *srb);
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = SRB_FUNCTION_FLUSH_QUEUE;
  srb->OriginalRequest = c->FlushIrp;
  // Resets the IRP's status and stack position left over from its last use before the SRB is
  // attached again.
  IoReuseIrp(c->FlushIrp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(c->FlushIrp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = srb;
  IoSetCompletionRoutine(c->FlushIrp, OnlyMoreProcessing, nullptr, TRUE, TRUE, TRUE);
  c->FlushIrp->Flags = 0;
  IoCallDriver(c->Target, c->FlushIrp);
  KeLowerIrql(old);
}

// The context is the SRB that SendBusReset allocated; the SRB and the IRP are both freed here
// because nothing waits for the reset.
NTSTATUS FreeResetCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  ExFreePoolWithTag(context, kSrbTag);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A bus reset nobody waits for.
void SendBusReset(PDRIVE_CONTEXT c) {
  // If either allocation fails, the reset is silently skipped.
  auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(Allocate(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK), kSrbTag));
  if (!srb) return;
  // One stack location more than the target needs: the extra location is used up by
  // IoSetNextIrpStackLocation, so the completion routine set afterwards lands in the target's
  // location.
  PIRP irp = IoAllocateIrp(static_cast<CHAR>(c->Target->StackSize + 1), FALSE);
  if (!irp) {
    ExFreePoolWithTag(srb, kSrbTag);
    return;
  }
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = SRB_FUNCTION_RESET_BUS;
  srb->OriginalRequest = irp;
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = srb;
  IoSetCompletionRoutine(irp, FreeResetCompletion, srb, TRUE, TRUE, TRUE);
  IoCallDriver(c->Target, irp);
}

// One send of the command SRB.
// A drive that says its medium is not there (the tray forced open, the disc
// pulled out) has lost the lock this driver holds on it with the medium: a
// mounted volume on it is verified before its next use, as after a medium
// change, instead of being taken as the locked medium that cannot change.
void NoteMediumGone(PDRIVE_CONTEXT c) {
  // Acts only on valid autosense with a not-ready sense key and an ASC equal to the high byte of
  // kAscMediumNotPresent; every other failure leaves MediumLocked and the volume alone.
  const SCSI_REQUEST_BLOCK* srb = c->CommandSrb;
  if (!(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || UdfSenseKey(c) != mmc::kSenseNotReady ||
      UdfSenseAsc(c) != (mmc::kAscMediumNotPresent >> 8))
    return;
  c->MediumLocked = 0;
  PVCB vcb = c->Vcb;
  if (vcb && vcb->VcbCondition == VcbMounted && vcb->Vpb && vcb->Vpb->RealDevice)
    vcb->Vpb->RealDevice->Flags |= DO_VERIFY_VOLUME;
}

// Sends the SRB that BuildSrb prepared, once, and waits for it. A data buffer is locked through an
// MDL owned by the IRP. The result is the status the completion routine copied, not IoCallDriver's
// return.
NTSTATUS SendOnce(PDRIVE_CONTEXT c, PVOID buffer, ULONG length, BOOLEAN flushInCompletion) {
  SCSI_REQUEST_BLOCK* srb = c->CommandSrb;
  srb->DataBuffer = buffer;
  srb->DataTransferLength = length;
  PIRP irp = IoAllocateIrp(static_cast<CHAR>(c->Target->StackSize + 1), FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  if (buffer && length) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (!mdl) {
      IoFreeIrp(irp);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS locked = STATUS_SUCCESS;
    // Data-in means the drive writes into the buffer, hence IoWriteAccess. A probe exception is
    // caught and its code kept in locked.
    NtTryExcept([&] { MmProbeAndLockPages(mdl, KernelMode, (srb->SrbFlags & SRB_FLAGS_DATA_IN) ? IoWriteAccess : IoReadAccess); },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS code) { locked = code; });
    if (!NT_SUCCESS(locked)) {
      IoFreeMdl(mdl);
      IoFreeIrp(irp);
      // Access violation and low-resource codes pass through unchanged; any other probe failure
      // becomes STATUS_INVALID_USER_BUFFER.
      return locked == STATUS_ACCESS_VIOLATION || locked == STATUS_INSUFFICIENT_RESOURCES ? locked
                                                                                          : STATUS_INVALID_USER_BUFFER;
    }
  }
  IO_STATUS_BLOCK iosb{};
  SendState state{c, &iosb, flushInCompletion};
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  IoSetNextIrpStackLocation(irp);
  IoSetCompletionRoutine(irp, SendCompletion, &state, TRUE, TRUE, TRUE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = srb;
  srb->OriginalRequest = irp;
  // The event belongs to the context and is reused for every send, so it is cleared before the
  // call; only this IRP's completion can then end the wait.
  KeClearEvent(&c->CompletionEvent);
  c->CommandCount++;
  NTSTATUS status = IoCallDriver(c->Target, irp);
  // When the call does not pend, the completion routine has already filled iosb and set the event,
  // so no wait is needed.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&c->CompletionEvent, Executive, KernelMode, FALSE, nullptr);
  status = iosb.Status;
  if (!NT_SUCCESS(status)) {
    NoteMediumGone(c);
    UdfNoteCacheLoss(c);
  }
  // On the path that does not flush in the completion routine, the frozen queue is thawed here
  // after the waiter resumes.
  if (!flushInCompletion && SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS &&
      (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN))
    FlushFrozenQueue(c);
  return status;
}

// Rebuilds the whole SRB and clears the sense buffer for every send, so status and sense left from
// an earlier send never reach this one. cdbLength must not exceed the size of srb->Cdb.
void BuildSrb(PDRIVE_CONTEXT c, const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG timeout, UCHAR queueTag,
              UCHAR queueAction) {
  SCSI_REQUEST_BLOCK* srb = c->CommandSrb;
  std::memset(srb, 0, sizeof *srb);
  std::memset(c->Sense, 0, UDF_SENSE_LENGTH);
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb->PathId = c->ScsiAddress->PathId;
  srb->TargetId = c->ScsiAddress->TargetId;
  srb->Lun = c->ScsiAddress->Lun;
  srb->QueueTag = queueTag;
  srb->QueueAction = queueAction;
  srb->CdbLength = cdbLength;
  std::memcpy(srb->Cdb, cdb, cdbLength);
  srb->TimeOutValue = timeout;
  srb->SenseInfoBuffer = c->Sense;
  srb->SenseInfoBufferLength = UDF_SENSE_LENGTH;
  srb->SrbFlags = srbFlags;
}

// A command is sent again when the path failed it, and once when the drive
// answered that it was reset: that is news of the drive (what its cache lost
// was noted), not an answer to the command, which never ran.
bool SendAgain(PDRIVE_CONTEXT c, NTSTATUS status, bool* resent) {
  // STATUS_UNSUCCESSFUL is also the loops' starting value, which makes the first pass always send.
  // With four injected failures, sends 0, 1 and 2 all fail and the loop stops at kSends.
  if (status == STATUS_UNSUCCESSFUL) return true;
  // Only one resend is granted for a reset report; a second reset report ends the loop with that
  // failure.
  if (NT_SUCCESS(status) || *resent || !UdfSenseReportsReset(c)) return false;
  *resent = true;
  return true;
}

}  // namespace

// Wakes the waiter on the event given as context and keeps the IRP for the caller.
NTSTATUS UdfSignalEventCompletion(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UdfSendDeviceControl(PDEVICE_OBJECT target, ULONG code, PVOID output, ULONG outputLength,
                              BOOLEAN overrideVerify, PULONG_PTR information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, output, outputLength, FALSE, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Lets the class driver carry out the request even while the volume is marked for verification.
  if (overrideVerify) IoGetNextIrpStackLocation(irp)->Flags |= SL_OVERRIDE_VERIFY_VOLUME;
  NTSTATUS status = IoCallDriver(target, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  } else {
    status = iosb.Status;
  }
  // Information is handed back only when the caller asked for it, whatever the status.
  if (information) *information = iosb.Information;
  return status;
}

NTSTATUS UdfInitDriveContext(PDRIVE_CONTEXT c, PDEVICE_OBJECT target, PVCB vcb) {
  // Everything starts zeroed, so UdfFreeDriveContext can run on a context whose allocations only
  // partly succeeded.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  ExInitializeFastMutex(&c->DriveMutex);
  ExSetLockClass(&c->DriveMutex, &UdfDriveMutexClass);
  KeInitializeEvent(&c->CompletionEvent, SynchronizationEvent, FALSE);
  c->PacketSize = MAXULONG;
  c->LastRecordedAddress = MAXULONG;
  c->SpareFreeBlocks = MAXULONG;
  c->Vcb = vcb;
  // The reference is dropped in UdfFreeDriveContext.
  ObReferenceObject(target);
  c->Target = target;
  FsRtlInitializeLargeMcb(&c->MrwDefectMap, NonPagedPool);
  // Lets UdfFreeDriveContext uninitialize the map only when it has been set up, and only once.
  c->MrwMapInitialized = TRUE;
  c->ScsiAddress = static_cast<SCSI_ADDRESS*>(Allocate(NonPagedPool, sizeof(SCSI_ADDRESS), kSrbTag));
  c->CommandSrb = static_cast<SCSI_REQUEST_BLOCK*>(Allocate(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK), kSrbTag));
  c->FlushSrb = static_cast<SCSI_REQUEST_BLOCK*>(Allocate(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK), kSrbTag));
  c->Sense = static_cast<UCHAR*>(Allocate(NonPagedPool, UDF_SENSE_LENGTH, kSrbTag));
  c->FlushIrp = IoAllocateIrp(static_cast<CHAR>(target->StackSize + 1), FALSE);
  // Moves FlushIrp past its first stack location, matching how SendOnce prepares the IRPs it
  // allocates.
  if (c->FlushIrp) IoSetNextIrpStackLocation(c->FlushIrp);
  if (!c->ScsiAddress || !c->CommandSrb || !c->FlushSrb || !c->Sense || !c->FlushIrp) {
    UdfFreeDriveContext(c);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status =
      UdfSendDeviceControl(target, IOCTL_SCSI_GET_ADDRESS, c->ScsiAddress, sizeof(SCSI_ADDRESS), TRUE, nullptr);
  // Only a lack of resources fails the init; any other failure of the address query still returns
  // success, with ScsiAddress as Allocate left it.
  if (status == STATUS_INSUFFICIENT_RESOURCES) {
    UdfFreeDriveContext(c);
    return status;
  }
  return STATUS_SUCCESS;
}

void UdfFreeDriveContext(PDRIVE_CONTEXT c) {
  // Frees each buffer the context may hold; any of them may already be null after a partial init.
  for (UCHAR** p : {&c->DiscInfo, &c->FirstTrackInfo, &c->PreviousTrackInfo, &c->LastTrackInfo,
                    &c->WriteParameters, &c->Sense})
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(p));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&c->CommandSrb));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&c->FlushSrb));
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&c->ScsiAddress));
  if (c->FlushIrp) {
    IoFreeIrp(c->FlushIrp);
    c->FlushIrp = nullptr;
  }
  if (c->Target) {
    ObDereferenceObject(c->Target);
    c->Target = nullptr;
  }
  if (c->MrwMapInitialized) {
    FsRtlUninitializeLargeMcb(&c->MrwDefectMap);
    c->MrwMapInitialized = FALSE;
  }
}

// ExAcquireFastMutex is not recursive, so a thread that already holds the drive mutex must not
// acquire it again.
void UdfAcquireDriveMutex(PDRIVE_CONTEXT c) { ExAcquireFastMutex(&c->DriveMutex); }
void UdfReleaseDriveMutex(PDRIVE_CONTEXT c) { ExReleaseFastMutex(&c->DriveMutex); }

NTSTATUS UdfExecuteCdb(PDRIVE_CONTEXT c, const UCHAR* cdb, UCHAR cdbLength, PVOID buffer, ULONG length,
                       ULONG srbFlags, ULONG timeout, UCHAR queueTag, UCHAR queueAction) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  bool resent = false;
  // At most kSends sends in total, each one preceded by a fresh BuildSrb.
  for (int send = 0; send < kSends && SendAgain(c, status, &resent); ++send) {
    BuildSrb(c, cdb, cdbLength, srbFlags, timeout, queueTag, queueAction);
    status = SendOnce(c, buffer, length, FALSE);
  }
  return status;
}

NTSTATUS UdfExecuteCdbRw(PDRIVE_CONTEXT c, const UCHAR* cdb, UCHAR cdbLength, PVOID buffer, ULONG length,
                         ULONG srbFlags, ULONG timeout) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  bool resent = false;
  for (int send = 0; send < kSends && SendAgain(c, status, &resent); ++send) {
    // This path uses no queue tag or queue action, and asks for the queue to be thawed in the
    // completion routine.
    BuildSrb(c, cdb, cdbLength, srbFlags | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, timeout, 0, 0);
    status = SendOnce(c, buffer, length, TRUE);
  }
  // The bus is reset after any resend for a reset report, or when the last send's sense carries
  // the reset ASC. Example: a read whose first send reports a reset and whose second succeeds
  // makes two sends and one bus reset.
  if (resent || ((c->CommandSrb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && UdfSenseAsc(c) == kAscResetOccurred))
    SendBusReset(c);
  return status;
}
