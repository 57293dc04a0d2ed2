/*
 * Undoes what DriverEntry set up and gives tests a view into the driver's state: its pool still in
 * use, whether it answers a close, which volume devices remain, lost-write records, pending
 * deferred closes and refusal text. Each query that walks shared lists takes the global resource
 * exclusively inside a critical region, using a scratch request context drawn from the
 * RequestContexts lookaside and freed back to it. UdfHostUnloadDriver deletes that lookaside, so
 * retiring volumes and every query that builds a context must run before the unload.
 */
#include "driver_lifetime.h"

#include <cstring>

#include "nt/harness.h"
#include "nt/idle.h"
#include "nt/ntstatus.h"
#include "udf_confirmation.h"
#include "udf_mount.h"

// The unload OstrelUDF never does itself (it stays loaded for the life of
// the system): what DriverEntry made, undone.
void UdfHostUnloadDriver(PDRIVER_OBJECT driver) {
  // The file system device is unregistered from mounts and shutdown notification, and loses its
  // link, before it is deleted.
  PDEVICE_OBJECT control = UdfData.FileSystemDeviceObject;
  IoUnregisterFileSystem(control);
  IoUnregisterShutdownNotification(control);
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OstrelUDF");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(control);
  UdfFreeNotifyRegistration();
  // Records of volumes that lost writes on drives nobody let go.
  while (!IsListEmpty(&UdfData.LostWriteNotes))
    ExFreePool(CONTAINING_RECORD(RemoveHeadList(&UdfData.LostWriteNotes), LostWriteNote, Links));
  // The close work item may never have been allocated, so it is freed only when present.
  if (UdfData.CloseWorkItem) IoFreeWorkItem(UdfData.CloseWorkItem);
  // The lookasides go after everything above that could still free into them.
  LookasideLists& l = UdfData.Lookasides;
  ExDeleteNPagedLookasideList(&l.RequestContexts);
  ExDeleteNPagedLookasideList(&l.NonpagedFcbs);
  ExDeleteNPagedLookasideList(&l.Resources);
  ExDeleteNPagedLookasideList(&l.DirtyPackets);
  ExDeletePagedLookasideList(&l.OpenContexts);
  ExDeletePagedLookasideList(&l.IndexFcbs);
  ExDeletePagedLookasideList(&l.DataFcbs);
  ExDeletePagedLookasideList(&l.ShortLinks);
  ExDeleteResourceLite(&UdfData.GlobalResource);
  IoFreeDriverObject(driver);
}

// Retires whatever volume is still known after the shutdown, as the last
// close of a dismounted volume would.
PIRP_CONTEXT UdfHostNewContext(PVCB vcb) {
  // Each context is zeroed, typed, marked able to wait so that the acquires taken with it block
  // rather than fail, and is its own top level.
  auto* c = static_cast<PIRP_CONTEXT>(ExAllocateFromNPagedLookasideList(&UdfData.Lookasides.RequestContexts));
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
  c->NodeByteSize = sizeof(RequestContext);
  c->Vcb = vcb;
  c->Flags = IRP_CONTEXT_FLAG_WAIT;
  c->TopLevel = c;
  return c;
}

void UdfHostRetireVolumes(PDEVICE_OBJECT target) {
  // The volume list is read under the global resource: a close posted to a
  // worker (an internal stream's) may end a volume between two passes.
  for (int i = 0; i < 4; ++i) {
    NtWaitForIdle();
    PIRP_CONTEXT c = UdfHostNewContext(nullptr);
    KeEnterCriticalRegion();
    UdfAcquireGlobalExclusive(c);
    PVCB vcb = nullptr;
    for (PLIST_ENTRY e = UdfData.VcbQueue.Flink; e != &UdfData.VcbQueue && !vcb; e = e->Flink) {
      PVCB one = CONTAINING_RECORD(e, VolumeControlBlock, VcbLinks);
      // A null target matches every volume in the queue.
      if (!target || one->TargetDeviceObject == target) vcb = one;
    }
    const bool empty = !vcb;
    if (!empty) {
      c->Vcb = vcb;
      UdfAcquireVolumeExclusive(c, vcb, FALSE);
      // When the first try returns TRUE, the volume is acquired again and tried once more in the
      // same pass.
      if (UdfTryDismount(c, vcb, TRUE)) {
        UdfAcquireVolumeExclusive(c, vcb, FALSE);
        UdfTryDismount(c, vcb, TRUE);
      }
    }
    UdfReleaseGlobal(c);
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    // The context is freed before the break, so the final empty pass frees it too.
    if (empty) break;
  }
}

std::vector<POOL_TAG_USAGE> UdfHostPoolInUse() {
  auto report = ExPoolLeakReport("Udf");
  // Allocations tagged Udfz are left out of the report.
  std::erase_if(report, [](const POOL_TAG_USAGE& u) { return u.Tag == TAG("Udfz"); });
  return report;
}

bool UdfHostDriverCloses() {
  // A close is sent to a file object on the control device. Any status other than
  // STATUS_INVALID_DEVICE_REQUEST counts as the driver handling it.
  PFILE_OBJECT fo = IoHarnessCreateFileObject(UdfData.FileSystemDeviceObject, nullptr, 0);
  if (!fo) return false;
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_CLOSE;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = IoHarnessCall(nullptr, fo, sl, nullptr, IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API, &iosb);
  ObDereferenceObject(fo);
  return status != STATUS_INVALID_DEVICE_REQUEST;
}

bool UdfHostVolumesKept(PDRIVER_OBJECT driver) { return UdfHostVolumeKept(driver, nullptr); }

bool UdfHostVolumeKept(PDRIVER_OBJECT driver, PDEVICE_OBJECT target) {
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
    // Every device of the driver other than the control device is read as a volume device.
    if (d == UdfData.FileSystemDeviceObject) continue;
    if (!target || reinterpret_cast<PVOLUME_DEVICE_OBJECT>(d)->Vcb.TargetDeviceObject == target) return true;
  }
  return false;
}

std::vector<LostWriteRecord> UdfHostLostWrites(PDRIVER_OBJECT driver, PDEVICE_OBJECT target) {
  std::vector<LostWriteRecord> lost;
  PIRP_CONTEXT c = UdfHostNewContext(nullptr);
  KeEnterCriticalRegion();
  UdfAcquireGlobalExclusive(c);
  // Volumes that went already left their records behind; those that stand
  // keep theirs.
  for (PLIST_ENTRY e = UdfData.LostWriteNotes.Flink; e != &UdfData.LostWriteNotes;) {
    auto* note = CONTAINING_RECORD(e, LostWriteNote, Links);
    e = e->Flink;
    if (note->Device != target) continue;
    lost.push_back(note->Record);
    RemoveEntryList(&note->Links);
    ExFreePool(note);
  }
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
    if (d == UdfData.FileSystemDeviceObject) continue;
    const VolumeControlBlock& vcb = reinterpret_cast<PVOLUME_DEVICE_OBJECT>(d)->Vcb;
    // A record counts only when its Kinds is nonzero.
    if (vcb.TargetDeviceObject == target && vcb.LostWrites.Kinds) lost.push_back(vcb.LostWrites);
  }
  UdfReleaseGlobal(c);
  KeLeaveCriticalRegion();
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
  return lost;
}

ULONG UdfHostWriteBacksLeft() { return __atomic_load_n(&UdfData.DeferredCloseCount, __ATOMIC_RELAXED); }

std::string UdfHostRefusal(PDRIVER_OBJECT driver, PDEVICE_OBJECT target) {
  std::string text;
  PIRP_CONTEXT c = UdfHostNewContext(nullptr);
  KeEnterCriticalRegion();
  UdfAcquireGlobalExclusive(c);
  // The copy stops at the first mounted volume on the target that has text, at a zero or at
  // UDF_REFUSAL_TEXT_CHARS, with each character narrowed to char.
  for (PDEVICE_OBJECT d = driver->DeviceObject; d && text.empty(); d = d->NextDevice) {
    if (d == UdfData.FileSystemDeviceObject) continue;
    const VolumeControlBlock& vcb = reinterpret_cast<PVOLUME_DEVICE_OBJECT>(d)->Vcb;
    if (vcb.TargetDeviceObject != target || vcb.VcbCondition != VcbMounted) continue;
    for (ULONG i = 0; i < UDF_REFUSAL_TEXT_CHARS && vcb.RefusalText[i]; ++i) text += char(vcb.RefusalText[i]);
  }
  UdfReleaseGlobal(c);
  KeLeaveCriticalRegion();
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
  return text;
}
