// Request dispatch: the request context, the thread's top-level context, the
// exception frame around each common routine and the in-place retry.
#include "udf_core.h"

namespace {

// Routines indexed by major function code, filled through UdfSetCommonRoutine; an empty entry
// makes UdfCallCommonRoutine fail the request.
UDF_COMMON_ROUTINE g_common[IRP_MJ_MAXIMUM_FUNCTION + 1];
UDF_COMMON_ROUTINE g_completeMdl;
UDF_COMMON_ROUTINE g_shutdown;
UDF_VERIFY_ROUTINE g_verify;

// The statuses for which the system's popup asks the user about the medium.
bool IsPopupStatus(NTSTATUS s) { return s != STATUS_VERIFY_REQUIRED && UdfIsMediumStatus(s); }

// Takes the device to verify from `thread`, clearing it there.
PDEVICE_OBJECT TakeDeviceToVerify(PETHREAD thread) {
  if (!thread) return nullptr;
  PDEVICE_OBJECT d = IoGetDeviceToVerify(thread);
  // After clearing, a second call on the same thread returns null.
  if (d) IoSetDeviceToVerify(thread, nullptr);
  return d;
}

}  // namespace

BOOLEAN UdfIsMediumStatus(NTSTATUS s) {
  return s == STATUS_VERIFY_REQUIRED || s == STATUS_WRONG_VOLUME || s == STATUS_NO_MEDIA_IN_DEVICE ||
         s == STATUS_UNRECOGNIZED_MEDIA || s == STATUS_MEDIA_WRITE_PROTECTED || s == STATUS_DEVICE_NOT_READY ||
         s == STATUS_IO_TIMEOUT;
}

// The major code indexes g_common directly, so it must not exceed IRP_MJ_MAXIMUM_FUNCTION.
void UdfSetCommonRoutine(UCHAR major, UDF_COMMON_ROUTINE routine) { g_common[major] = routine; }
void UdfSetCompleteMdlRoutine(UDF_COMMON_ROUTINE routine) { g_completeMdl = routine; }
void UdfSetShutdownRoutine(UDF_COMMON_ROUTINE routine) { g_shutdown = routine; }
void UdfSetVerifyRoutine(UDF_VERIFY_ROUTINE routine) { g_verify = routine; }

NTSTATUS UdfCallCommonRoutine(PIRP_CONTEXT context, PIRP irp) {
  UDF_COMMON_ROUTINE routine = nullptr;
  UCHAR major = context->MajorFunction;
  // MDL completion of a read or write goes to the MDL routine, whatever the major table holds.
  if ((major == IRP_MJ_READ || major == IRP_MJ_WRITE) && (context->MinorFunction & IRP_MN_COMPLETE)) {
    routine = g_completeMdl;
  } else if (major == IRP_MJ_SHUTDOWN) {
    // Shutdown is routed only for a context marked IN_FSP, as UdfDispatchShutdown sets it;
    // otherwise it fails as an invalid request.
    routine = (context->Flags & IRP_CONTEXT_FLAG_IN_FSP) ? g_shutdown : nullptr;
  } else if (major <= IRP_MJ_MAXIMUM_FUNCTION) {
    routine = g_common[major];
  }
  // A missing routine completes the IRP and frees the context here, so the caller must not touch
  // either afterwards.
  if (!routine) {
    UdfFinishRequest(context, irp, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return routine(context, irp);
}

NTSTATUS UdfDispatchRequest(PDEVICE_OBJECT, PIRP irp) {
  // Normal kernel APCs stay disabled for the whole dispatch, retries included.
  KeEnterCriticalRegion();
  TopLevelContext threadContext;
  PIRP_CONTEXT context = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  // The same context is run again while a pass ends with STATUS_CANT_WAIT, either from the routine
  // or passed back by UdfHandleException without completing the IRP.
  do {
    NtTryExcept(
        [&] {
          if (!context) {
            PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
            // A request with no file object or a synchronous operation gets WAIT; others get
            // FORCE_POST, so a CANT_WAIT on them is posted rather than retried.
            BOOLEAN wait = !fo || IoIsOperationSynchronous(irp);
            context = UdfCreateRequestContext(irp, wait);
            UdfEnterTopLevel(context, &threadContext);
          } else {
            // A retry in place: the status of the previous pass is no longer
            // this pass's, or the filter would take the next exception for one
            // the driver raised itself.
            context->Flags |= IRP_CONTEXT_FLAG_MORE_PROCESSING;
            // With MORE_PROCESSING set and post FALSE, cleanup only clears flags and keeps the
            // context and its top-level link.
            UdfCleanupRequestContext(context, FALSE);
            context->ExceptionStatus = STATUS_SUCCESS;
          }
          status = UdfCallCommonRoutine(context, irp);
        },
        [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
        [&](NTSTATUS code) { status = UdfHandleException(context, irp, code); });
  } while (status == STATUS_CANT_WAIT);
  KeLeaveCriticalRegion();
  return status;
}

// SHUTDOWN: its context may block, so it is never posted for want of a lock.
NTSTATUS UdfDispatchShutdown(PDEVICE_OBJECT, PIRP irp) {
  KeEnterCriticalRegion();
  TopLevelContext threadContext;
  PIRP_CONTEXT context = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept(
      [&] {
        context = UdfCreateRequestContext(irp, TRUE);
        UdfEnterTopLevel(context, &threadContext);
        context->Flags |= IRP_CONTEXT_FLAG_IN_FSP;  // runs the shutdown work itself
        // The IN_FSP flag set above is what makes UdfCallCommonRoutine pick g_shutdown instead of
        // failing the request.
        status = UdfCallCommonRoutine(context, irp);
      },
      [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
      [&](NTSTATUS code) { status = UdfHandleException(context, irp, code); });
  KeLeaveCriticalRegion();
  return status;
}

PIRP_CONTEXT UdfCreateRequestContext(PIRP irp, BOOLEAN wait) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT device = sl->DeviceObject;
  bool controlDevice = device == UdfData.FileSystemDeviceObject;
  // When a file object is present, the file system's own device accepts only create, close, file
  // system control and cleanup. Anything else raises before a context exists, so the handler
  // completes the IRP with that code.
  if (controlDevice && sl->FileObject && sl->MajorFunction != IRP_MJ_CREATE && sl->MajorFunction != IRP_MJ_CLOSE &&
      sl->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL && sl->MajorFunction != IRP_MJ_CLEANUP)
    ExRaiseStatus(STATUS_INVALID_DEVICE_REQUEST);
  auto* context = static_cast<PIRP_CONTEXT>(ExAllocateFromNPagedLookasideList(&UdfData.Lookasides.RequestContexts));
  if (!context) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  // Zeroed so every field not set below, such as ExceptionStatus, ThreadContext and IoContext,
  // starts empty.
  std::memset(static_cast<void*>(context), 0, sizeof(*context));
  context->NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
  context->NodeByteSize = sizeof(RequestContext);
  context->Irp = irp;
  if (sl->FileObject) context->RealDevice = sl->FileObject->DeviceObject;
  // Only a volume device carries a Vcb; contexts on the control device keep Vcb null.
  if (!controlDevice) context->Vcb = &reinterpret_cast<PVOLUME_DEVICE_OBJECT>(device)->Vcb;
  context->MajorFunction = sl->MajorFunction;
  context->MinorFunction = sl->MinorFunction;
  // Exactly one of WAIT or FORCE_POST is set.
  context->Flags = wait ? IRP_CONTEXT_FLAG_WAIT : IRP_CONTEXT_FLAG_FORCE_POST;
  return context;
}

void UdfEnterTopLevel(PIRP_CONTEXT context, TopLevelContext* threadContext) {
  PIRP current = IoGetTopLevelIrp();
  // With no top-level IRP on the thread, this request becomes the top-level one.
  if (!current) context->Flags |= IRP_CONTEXT_FLAG_TOP_LEVEL;
  bool install = (context->Flags & IRP_CONTEXT_FLAG_TOP_LEVEL) != 0;
  if (!install) {
    ULONG_PTR low, high;
    IoGetStackLimits(&low, &high);
    auto value = reinterpret_cast<ULONG_PTR>(current);
    // For a request that is not top level, the current value is read as this driver's
    // TopLevelContext only if it lies inside the thread's stack, is 4-byte aligned and carries
    // UDFS_SIGNATURE; otherwise a new one is installed.
    install = value >= high - sizeof(TopLevelContext) || value <= low || (value & 3) != 0 ||
              reinterpret_cast<TopLevelContext*>(value)->Udfs != UDFS_SIGNATURE;
  }
  if (install) {
    threadContext->Udfs = UDFS_SIGNATURE;
    threadContext->SavedTopLevelIrp = current;
    threadContext->TopLevelRequestContext = context;
    // The stack TopLevelContext itself becomes the thread's top-level IRP, so nested requests find
    // it and share TopLevelRequestContext.
    IoSetTopLevelIrp(reinterpret_cast<PIRP>(threadContext));
    context->Flags |= IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS;
    context->ThreadContext = threadContext;
    context->TopLevel = context;
  } else {
    // A nested request points at the outer request's context and installs nothing, so its cleanup
    // has no ThreadContext to undo.
    context->TopLevel = reinterpret_cast<TopLevelContext*>(current)->TopLevelRequestContext;
  }
}

void UdfLeaveTopLevel(PIRP_CONTEXT context) {
  TopLevelContext* t = context->ThreadContext;
  // Restores what the thread held before UdfEnterTopLevel; zeroing Udfs stops the old stack frame
  // from passing the signature test.
  IoSetTopLevelIrp(t->SavedTopLevelIrp);
  t->Udfs = 0;
  context->ThreadContext = nullptr;
}

void UdfCleanupRequestContext(PIRP_CONTEXT context, BOOLEAN post) {
  // While MORE_PROCESSING is set, the context is kept. A post drops the top-level link and clears
  // the listed flag bits; a retry clears only three flags.
  if (context->Flags & IRP_CONTEXT_FLAG_MORE_PROCESSING) {
    if (post) {
      if (context->ThreadContext) UdfLeaveTopLevel(context);
      context->Flags &= ~ULONG(0x2FE);  // bits 0x2 to 0x80 and 0x200
    } else {
      context->Flags &= ~ULONG(IRP_CONTEXT_FLAG_MORE_PROCESSING | IRP_CONTEXT_FLAG_IN_TEARDOWN |
                               IRP_CONTEXT_FLAG_DISABLE_POPUPS);
    }
    return;
  }
  if (context->ThreadContext) UdfLeaveTopLevel(context);
  // IoContext is freed only when ALLOC_IO marks it as pool memory.
  if ((context->Flags & IRP_CONTEXT_FLAG_ALLOC_IO) && context->IoContext) ExFreePool(context->IoContext);
  // A context marked ON_STACK is not returned to the lookaside list.
  if (!(context->Flags & IRP_CONTEXT_FLAG_ON_STACK))
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, context);
}

void UdfFinishRequest(PIRP_CONTEXT context, PIRP irp, NTSTATUS status) {
  if (context) UdfCleanupRequestContext(context, FALSE);
  if (irp) {
    // Failed input operations report no bytes transferred.
    if (NT_ERROR(status) && (irp->Flags & IRP_INPUT_OPERATION)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
  }
}

LONG UdfFilterException(PIRP_CONTEXT context, PEXCEPTION_POINTERS pointers) {
  PEXCEPTION_RECORD record = pointers->ExceptionRecord;
  NTSTATUS status = record->ExceptionCode;
  // For an in-page error, the status in the third parameter is used instead when it is present.
  if (status == STATUS_IN_PAGE_ERROR && record->NumberParameters >= 3)
    status = static_cast<NTSTATUS>(record->ExceptionInformation[2]);
  if (context) {
    // Only the first status of a pass is kept, including one that UdfRaiseWithStatus stored before
    // raising; a later exception still runs the handler.
    if (context->ExceptionStatus != STATUS_SUCCESS) return EXCEPTION_EXECUTE_HANDLER;
    context->ExceptionStatus = status;
  }
  // Any status outside the expected set stops the system through UdfBugCheck with the record, code
  // and address.
  if (FsRtlIsNtstatusExpected(status)) return EXCEPTION_EXECUTE_HANDLER;
  UdfBugCheck(UDF_BUG_CHECK_HERE(UDF_MODULE_EXCEPTION_FILTER), reinterpret_cast<ULONG_PTR>(record),
              static_cast<ULONG>(record->ExceptionCode), reinterpret_cast<ULONG_PTR>(record->ExceptionAddress));
}

NTSTATUS UdfHandleException(PIRP_CONTEXT context, PIRP irp, NTSTATUS code) {
  // No context means the failure came before creation, so the raw code completes the IRP.
  if (!context) {
    UdfFinishRequest(nullptr, irp, code);
    return code;
  }
  NTSTATUS status = context->ExceptionStatus;
  // A nested request completes with the recorded status, without posting or a popup.
  if (!(context->Flags & IRP_CONTEXT_FLAG_TOP_LEVEL)) {
    UdfFinishRequest(context, irp, status);
    return status;
  }
  // A CANT_WAIT on a request that may not block, or a verify needed at APC_LEVEL or above, is
  // posted; an exception from the post becomes the status.
  if ((status == STATUS_CANT_WAIT && (context->Flags & IRP_CONTEXT_FLAG_FORCE_POST)) ||
      (status == STATUS_VERIFY_REQUIRED && KeGetCurrentIrql() >= APC_LEVEL)) {
    NtTryExcept([&] { status = UdfPostRequest(context, irp); },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS raised) { status = raised; });
  }
  // PENDING means the post took the request. A remaining CANT_WAIT goes back to
  // UdfDispatchRequest, which retries in place.
  if (status == STATUS_PENDING || status == STATUS_CANT_WAIT) return status;
  context->Flags &= ~ULONG(IRP_CONTEXT_FLAG_MORE_PROCESSING);
  if (irp) irp->IoStatus.Status = status;

  if (status == STATUS_VERIFY_REQUIRED && irp) {
    // The device to verify is looked up first on the IRP's thread and then on the current thread;
    // finding neither is an internal error.
    PDEVICE_OBJECT device = TakeDeviceToVerify(irp->Tail.Overlay.Thread);
    if (!device) device = TakeDeviceToVerify(PsGetCurrentThread());
    if (!device) {
      UdfFinishRequest(context, irp, STATUS_DRIVER_INTERNAL_ERROR);
      return STATUS_DRIVER_INTERNAL_ERROR;
    }
    // The verify routine's result is returned as it is; this path does not complete the IRP.
    if (g_verify) return g_verify(context, irp, device);
    // No volume module to verify with: give the medium back to the system.
    IoSetHardErrorOrVerifyDevice(irp, device);
    UdfFinishRequest(context, irp, status);
    return status;
  }

  // For a medium status other than VERIFY_REQUIRED with popups allowed, a device to verify on the
  // IRP's thread or the current thread leads to a hard-error popup. The IRP is left pending and
  // only the context is freed.
  if (irp && IsPopupStatus(status) && !(context->Flags & IRP_CONTEXT_FLAG_DISABLE_POPUPS)) {
    PETHREAD thread = irp->Tail.Overlay.Thread;
    PDEVICE_OBJECT device = thread ? IoGetDeviceToVerify(thread) : nullptr;
    if (!device) {
      thread = PsGetCurrentThread();
      device = IoGetDeviceToVerify(thread);
    }
    if (device) {
      IoMarkIrpPending(irp);
      PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
      IoRaiseHardError(irp, fo ? fo->Vpb : nullptr, device);
      // Cleared on the thread where the device was found.
      IoSetDeviceToVerify(thread, nullptr);
      UdfCleanupRequestContext(context, FALSE);
      return STATUS_PENDING;
    }
  }
  UdfFinishRequest(context, irp, status);
  return status;
}

// Storing the status first makes UdfFilterException keep it rather than the exception code.
void UdfRaiseWithStatus(PIRP_CONTEXT context, NTSTATUS status) {
  context->ExceptionStatus = status;
  ExRaiseStatus(status);
}

void UdfRaiseNormalized(PIRP_CONTEXT context, NTSTATUS status) {
  // FsRtlNormalizeNtstatus maps statuses outside the expected set to STATUS_UNEXPECTED_IO_ERROR,
  // so the filter sees an expected code and does not bug-check.
  context->ExceptionStatus = FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR);
  ExRaiseStatus(context->ExceptionStatus);
}
