// SHUTDOWN: each mounted volume is brought to rest once: its files' cached
// data goes into the write-back, what the write-back holds is written
// (waited for, but not for ever: a write-back that does not end must not
// keep the system from shutting down), a background format still running on
// the disc is stopped, and the device below is told to write its cache.
#include "udf_media.h"
#include "udf_requests.h"

namespace {

constexpr ULONG kEventTag = TAG("Udfv");
// How long shutdown waits for a volume's write-back.
constexpr LONGLONG kWriteBackWait = 60LL * 10000000;  // 100 ns units

// Runs one step of a volume's shutdown; a failure is dropped and the next
// step runs.
template <typename Step>
void ShutdownStep(PIRP_CONTEXT context, Step&& step) {
  NtTryExcept(step, [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
              [&](NTSTATUS) { context->ExceptionStatus = STATUS_SUCCESS; });
}

// The files' cached data and sizes go into the packet cache, and their
// entries onto the close queues, before the write-back is waited for: data
// the file system's cache still holds has not locked the medium yet.
void FlushFiles(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return;
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
  UdfFlushVolume(context, vcb, FcbGood);
}

// While the drive holds the medium locked the volume has unwritten data (or
// closes to write back): the close worker is started for its files, the
// packet flush asked for now, and the end of the write-back, which unlocks
// the medium and signals the volume's shutdown event, waited for.
void WaitForWriteBack(PIRP_CONTEXT context, PVCB vcb) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!drive || !drive->MediumLocked || (vcb->VcbState & VCB_STATE_READ_ONLY)) return;
  auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kEventTag));
  if (!event) return;
  KeInitializeEvent(event, NotificationEvent, FALSE);
  UdfLockCloseQueues();
  bool start = false;
  if (vcb->DeferredCloseCount != 0) {
    // Every deferred file is due now, also while a worker already runs.
    vcb->DeferredCloseThreshold = 0;
    start = !UdfData.CloseWorkerActive;
    if (start) UdfData.CloseWorkerActive = TRUE;
  }
  UdfUnlockCloseQueues();
  UdfAcquireVcbMutex(context, vcb);
  vcb->VcbState |= VCB_STATE_FLUSH_NOW;
  vcb->ShutdownWaitEvent = event;
  // The write-back that ends from now on finds the event; one that ended
  // since the look above unlocked the medium before it looked for it.
  const bool locked = drive->MediumLocked != 0;
  UdfReleaseVcbMutex(context, vcb);
  if (start) UdfStartCloseWorker(vcb);
  bool ended = !locked;
  if (locked) {
    if (UdfDirtyPacketCount(vcb) != 0 || vcb->DeferredCloseCount == 0) UdfQueueFlush(context, vcb);
    LARGE_INTEGER wait;
    wait.QuadPart = -kWriteBackWait;
    ended = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS;
  }
  // A write-back that did not end may still signal the event: it then lives
  // as long as the volume.
  UdfAcquireVcbMutex(context, vcb);
  if (ended) vcb->ShutdownWaitEvent = nullptr;
  vcb->VcbState &= ~ULONG(VCB_STATE_FLUSH_NOW);
  UdfReleaseVcbMutex(context, vcb);
  if (ended) ExFreePoolWithTag(event, kEventTag);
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
      ShutdownStep(context, [&] { FlushFiles(context, vcb); });
      ShutdownStep(context, [&] { WaitForWriteBack(context, vcb); });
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
