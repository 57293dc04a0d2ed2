// The user confirmation handshake, driver side: the tray program's
// registration (a routine in the tray, the thread that runs it, 32 pairs of
// answer events and a bitmap of the pairs in use), and the question a mount
// asks through it: the routine is queued to the registered thread as a user
// APC with a pair index and the volume's drive letter (the question names
// the drive), and the driver waits for one event of the pair.
//
// The tray sets the first event when the user answers Yes to "Do you still
// want to proceed?": the volume stays writable; the second (No) makes it
// read-only, as does every failure: no free pair, no memory, the call not
// queued (the registered thread has ended), or no answer in time.
#include <cstring>

#include "udf_confirmation.h"
#include "udf_media.h"

namespace {

constexpr ULONG kRegistrationTag = TAG("UdfR");
constexpr ULONG kApcTag = TAG("Ifs ");
constexpr char kOwnApplication[] = "*KSO OstrelDisc";
constexpr ULONG kApplicationIdChars = 23;

// Frees the call's object once it was delivered.
void FreeApc(PKAPC apc, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) { ExFreePoolWithTag(apc, kApcTag); }

void ReleaseReferences(PNOTIFY_REGISTRATION r) {
  for (PKEVENT& e : r->Events) {
    if (e) ObDereferenceObject(e);
    e = nullptr;
  }
  if (r->Thread) ObDereferenceObject(r->Thread);
  r->Thread = nullptr;
}

// Drops the registration (global resource held exclusively).
void DropRegistration() {
  UdfData.GlobalFlags &= ~ULONG(UDF_GLOBAL_NOTIFY_REGISTERED);
  if (UdfData.NotifyRegistration) ReleaseReferences(UdfData.NotifyRegistration);
}

// The record, once, cleared.
bool AllocateRegistration() {
  auto* r = static_cast<PNOTIFY_REGISTRATION>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NotifyRegistration), kRegistrationTag));
  if (!r) return false;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  UdfData.NotifyRegistration = r;
  return true;
}

// Whether the requester may register: a live registration belongs to the
// process that made it; only that process may replace it.
bool MayReplace(PEPROCESS requester) {
  if (!(UdfData.GlobalFlags & UDF_GLOBAL_NOTIFY_REGISTERED)) return true;
  PKTHREAD holder = UdfData.NotifyRegistration->Thread;
  return PsIsThreadTerminating(holder) || PsGetThreadProcess(holder) == requester;
}

}  // namespace

NTSTATUS UdfRegisterNotify(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // The calls go to a user thread: only a program registers, and only on the
  // control device.
  if (irp->RequestorMode != UserMode || sl->DeviceObject != UdfData.FileSystemDeviceObject) {
    UdfFinishRequest(context, irp, STATUS_ACCESS_DENIED);
    return STATUS_ACCESS_DENIED;
  }
  prompt::PromptChannelBlock block;
  if (sl->Parameters.FileSystemControl.InputBufferLength != sizeof block || !irp->AssociatedIrp.SystemBuffer) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  std::memcpy(&block, irp->AssociatedIrp.SystemBuffer, sizeof block);
  bool distinct = true;
  for (const auto& pair : block.Pairs) distinct = distinct && pair.Yes != pair.No;
  if (!block.Routine || !distinct) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  // The events are referenced before the global resource is taken: a handle
  // of a program may take its time to resolve, and nothing else may wait for
  // it meanwhile.
  PKEVENT events[2 * prompt::kAnswerPairs] = {};
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < 2 * prompt::kAnswerPairs && NT_SUCCESS(status); ++i) {
    const auto& pair = block.Pairs[i / 2];
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i % 2 ? pair.No : pair.Yes));
    PVOID event = nullptr;
    status = ObReferenceObjectByHandle(h, SYNCHRONIZE, ExEventObjectType, irp->RequestorMode, &event, nullptr);
    events[i] = static_cast<PKEVENT>(event);
  }
  auto releaseEvents = [&] {
    for (PKEVENT& e : events) {
      if (e) ObDereferenceObject(e);
      e = nullptr;
    }
  };
  if (!NT_SUCCESS(status)) {
    releaseEvents();
    UdfFinishRequest(context, irp, status);
    return status;
  }

  // Questions are asked under the global resource: a registration never
  // changes under one.
  context->Flags |= IRP_CONTEXT_FLAG_WAIT;
  UdfAcquireGlobalExclusive(context);
  {
    NtFinally release([&](bool) {
      UdfReleaseGlobal(context);
      releaseEvents();  // those the registration did not take
    });
    if (!MayReplace(PsGetCurrentProcess())) {
      status = STATUS_ACCESS_DENIED;
    } else if (!UdfData.NotifyRegistration && !AllocateRegistration()) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      DropRegistration();
      PNOTIFY_REGISTRATION r = UdfData.NotifyRegistration;
      std::memset(static_cast<void*>(r), 0, sizeof *r);
      for (ULONG i = 0; i < 2 * prompt::kAnswerPairs; ++i) {
        r->Events[i] = events[i];
        events[i] = nullptr;
      }
      RtlInitializeBitMap(&r->Slots, &r->SlotBits, prompt::kAnswerPairs);
      RtlClearAllBits(&r->Slots);
      r->Routine = block.Routine;
      r->Thread = KeGetCurrentThread();
      ObReferenceObject(r->Thread);
      UdfData.GlobalFlags |= UDF_GLOBAL_NOTIFY_REGISTERED;
    }
  }
  UdfFinishRequest(context, irp, status);
  return status;
}

BOOLEAN UdfQueueUserApc(PVOID argument1, PVOID argument2) {
  PNOTIFY_REGISTRATION r = UdfData.NotifyRegistration;
  auto* apc = static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KAPC), kApcTag));
  if (!apc) return FALSE;
  KeInitializeApc(apc, r->Thread, OriginalApcEnvironment, FreeApc, nullptr,
                  reinterpret_cast<PKNORMAL_ROUTINE>(static_cast<ULONG_PTR>(r->Routine)), UserMode, nullptr);
  if (KeInsertQueueApc(apc, argument1, argument2, 0)) return TRUE;
  ExFreePoolWithTag(apc, kApcTag);
  return FALSE;
}

namespace {

// The drive letter of the volume's device (0 when it has none), so that the
// question names the drive it is about.
ULONG_PTR DriveLetterOf(PVCB vcb) {
  UNICODE_STRING dos{};
  if (!vcb || !vcb->Vpb || !NT_SUCCESS(IoVolumeDeviceToDosName(vcb->Vpb->RealDevice, &dos))) return 0;
  ULONG_PTR letter = dos.Length >= sizeof(WCHAR) ? dos.Buffer[0] : 0;
  ExFreePool(dos.Buffer);
  return letter;
}

// Frees the pairs of questions that gave up once their late answer came
// (global resource held).
void FreeAnsweredPairs(PNOTIFY_REGISTRATION r) {
  for (ULONG slot = 0; slot < prompt::kAnswerPairs; ++slot) {
    if (!(r->Abandoned & (1u << slot))) continue;
    PKEVENT yes = r->Events[2 * slot], no = r->Events[2 * slot + 1];
    if (!KeReadStateEvent(yes) && !KeReadStateEvent(no)) continue;
    KeClearEvent(yes);
    KeClearEvent(no);
    r->Abandoned &= ~(1u << slot);
    RtlClearBits(&r->Slots, slot, 1);
  }
}

}  // namespace

BOOLEAN UdfAskUser(PIRP_CONTEXT, PVCB vcb) {
  PNOTIFY_REGISTRATION r = UdfData.NotifyRegistration;
  const ULONG_PTR drive = DriveLetterOf(vcb);
  FreeAnsweredPairs(r);
  ULONG slot = RtlFindClearBitsAndSet(&r->Slots, 1, 0);
  if (slot == 0xFFFFFFFF) return TRUE;
  PKEVENT pair[2] = {r->Events[2 * slot], r->Events[2 * slot + 1]};
  BOOLEAN readOnly = TRUE;
  bool abandoned = false;
  NtFinally done([&](bool) {
    if (abandoned)
      r->Abandoned |= 1u << slot;
    else
      RtlClearBits(&r->Slots, slot, 1);
  });
  // A stray answer on this pair (none is expected) must not answer this
  // question.
  KeClearEvent(pair[0]);
  KeClearEvent(pair[1]);
  if (UdfQueueUserApc(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(slot)), reinterpret_cast<PVOID>(drive))) {
    LARGE_INTEGER limit;
    limit.QuadPart = -LONGLONG(UDF_PROMPT_ANSWER_SECONDS) * 10000000;
    NTSTATUS wait = KeWaitForMultipleObjects(2, reinterpret_cast<PVOID*>(pair), WaitAny, Executive, KernelMode, FALSE,
                                             &limit, nullptr);
    readOnly = wait == STATUS_WAIT_0 ? FALSE : TRUE;
    abandoned = wait == STATUS_TIMEOUT;
  }
  return readOnly;
}

BOOLEAN UdfShouldAskUser(PVCB vcb, BOOLEAN readOnly) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  bool driveWrites = drive && (drive->DriveFlags & UDF_DRIVE_CAN_WRITE) &&
                     (drive->DriveFlags & (UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_INCREMENTAL));
  if (!(UdfData.GlobalFlags & UDF_GLOBAL_NOTIFY_REGISTERED) || readOnly || !driveWrites ||
      (vcb->VcbState & VCB_STATE_READ_ONLY))
    return FALSE;
  const auto* id = reinterpret_cast<const UCHAR*>(vcb->ApplicationId);
  if (!id) return TRUE;
  ULONG length = 0;
  while (length < kApplicationIdChars && id[length]) ++length;
  if (length != sizeof kOwnApplication - 1) return TRUE;
  for (ULONG i = 0; i < length; ++i) {
    UCHAR a = id[i], b = static_cast<UCHAR>(kOwnApplication[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<UCHAR>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<UCHAR>(b - 'a' + 'A');
    if (a != b) return TRUE;
  }
  return FALSE;
}

void UdfFreeNotifyRegistration() {
  DropRegistration();
  if (UdfData.NotifyRegistration) ExFreePoolWithTag(UdfData.NotifyRegistration, kRegistrationTag);
  UdfData.NotifyRegistration = nullptr;
}
