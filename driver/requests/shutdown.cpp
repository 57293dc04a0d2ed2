// SHUTDOWN: each mounted volume is brought to rest once: a background format
// still running on the disc is stopped, and the device below is told to
// write its cache. The write-back waits of a written volume come with the
// write path.
#include "udf_media.h"
#include "udf_requests.h"

namespace {

// Runs one step of a volume's shutdown; a failure is dropped and the next
// step runs.
template <typename Step>
void ShutdownStep(PIRP_CONTEXT context, Step&& step) {
  NtTryExcept(step, [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
              [&](NTSTATUS) { context->ExceptionStatus = STATUS_SUCCESS; });
}

void StopBackgroundFormat(PDRIVE_CONTEXT drive) {
  if (!drive || !drive->DiscInfo) return;
  UCHAR info[UDF_DISC_INFO_LENGTH];
  if (!NT_SUCCESS(UdfReadDiscInfo(drive, info)) || (info[7] & 3) != 2) return;
  UdfLockMedium(drive, TRUE);
  UdfStopBackgroundFormat(drive);
  UdfLockMedium(drive, FALSE);
}

void SendShutdown(PVCB vcb, PKEVENT event) {
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, vcb->TargetDeviceObject, nullptr, 0, nullptr, event, &iosb);
  if (!irp) return;
  if (NT_SUCCESS(IoCallDriver(vcb->TargetDeviceObject, irp)))
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(event);
}

}  // namespace

NTSTATUS UdfShutdownVolumes(PIRP_CONTEXT context, PIRP irp) {
  context->Flags |= IRP_CONTEXT_FLAG_DISABLE_POPUPS | IRP_CONTEXT_FLAG_WRITE_THROUGH;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  UdfData.ShutdownStarted = TRUE;
  UdfAcquireGlobalExclusive(context);
  {
    NtFinally release([&](bool) { UdfReleaseGlobal(context); });
    for (PLIST_ENTRY e = UdfData.VcbQueue.Flink; e != &UdfData.VcbQueue; e = e->Flink) {
      PVCB vcb = CONTAINING_RECORD(e, VolumeControlBlock, VcbLinks);
      if (vcb->VcbCondition != VcbMounted || (vcb->VcbState & VCB_STATE_SHUTDOWN)) continue;
      ShutdownStep(context, [&] { StopBackgroundFormat(vcb->DriveContext); });
      ShutdownStep(context, [&] {
        if (vcb->VcbCondition == VcbMounted) SendShutdown(vcb, &event);
      });
      vcb->VcbState |= VCB_STATE_SHUTDOWN;
    }
  }
  UdfFinishRequest(context, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}
