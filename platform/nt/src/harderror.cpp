// Hard-error popups (recorded), devices to verify, volume verify and mount.
#include <map>
#include <memory>

#include "io_internal.h"

namespace {

struct HardErrors {
  std::mutex Mu;
  std::vector<HARD_ERROR_RECORD> Log;
};
HardErrors& Errors() {
  static auto* e = new HardErrors();
  return *e;
}

struct PopupCompletion {
  WORK_QUEUE_ITEM Item;
  PIRP Irp;
};

void CompleteAfterPopup(PVOID parameter) {
  auto* p = static_cast<PopupCompletion*>(parameter);
  PIRP irp = p->Irp;
  delete p;
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

}  // namespace

void IoSetHardErrorOrVerifyDevice(PIRP irp, PDEVICE_OBJECT device) {
  PETHREAD thread = irp && irp->Tail.Overlay.Thread ? irp->Tail.Overlay.Thread : KeGetCurrentThread();
  KiSetDeviceToVerify(thread, device);
}

PDEVICE_OBJECT IoGetDeviceToVerify(PETHREAD thread) { return KiGetDeviceToVerify(thread); }
void IoSetDeviceToVerify(PETHREAD thread, PDEVICE_OBJECT device) { KiSetDeviceToVerify(thread, device); }

void IoRaiseHardError(PIRP irp, PVPB vpb, PDEVICE_OBJECT realDevice) {
  {
    HardErrors& e = Errors();
    std::lock_guard<std::mutex> g(e.Mu);
    e.Log.push_back({irp->IoStatus.Status, vpb, realDevice, false, {}, irp->Tail.Overlay.Thread});
  }
  auto* p = new PopupCompletion{};
  p->Irp = irp;
  ExInitializeWorkItem(&p->Item, CompleteAfterPopup, p);
  ExQueueWorkItem(&p->Item, CriticalWorkQueue);
}

BOOLEAN IoRaiseInformationalHardError(NTSTATUS status, PUNICODE_STRING string, PETHREAD thread) {
  HardErrors& e = Errors();
  std::lock_guard<std::mutex> g(e.Mu);
  e.Log.push_back({status, nullptr, nullptr, true, IopString(string), thread});
  return TRUE;
}

std::vector<HARD_ERROR_RECORD> IoHardErrorLog() {
  HardErrors& e = Errors();
  std::lock_guard<std::mutex> g(e.Mu);
  return e.Log;
}

void IoClearHardErrorLog() {
  HardErrors& e = Errors();
  std::lock_guard<std::mutex> g(e.Mu);
  e.Log.clear();
}

namespace {
PIRP BuildFsControl(PDEVICE_OBJECT target, UCHAR minor, PVPB vpb, PDEVICE_OBJECT realDevice, PKEVENT event,
                    PIO_STATUS_BLOCK iosb) {
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  if (!irp) return nullptr;
  irp->Flags = IRP_MOUNT_COMPLETION | IRP_SYNCHRONOUS_PAGING_IO;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->FreeOnCompletion = TRUE;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = minor;
  sl->Parameters.MountVolume.Vpb = vpb;
  sl->Parameters.MountVolume.DeviceObject = realDevice;
  return irp;
}
}  // namespace

namespace {

// The device lock: one mount or verify of a device at a time, as the I/O
// manager holds the device's lock for them. Opens that find the medium
// unmounted at once would otherwise each mount it, two volumes sharing one
// parameter block. A synchronisation event per device (never freed: a few
// per device the process ever had).
PKEVENT DeviceLock(PDEVICE_OBJECT device) {
  static std::mutex mu;
  static auto* locks = new std::map<PDEVICE_OBJECT, std::unique_ptr<KEVENT>>();
  std::lock_guard<std::mutex> g(mu);
  std::unique_ptr<KEVENT>& lock = (*locks)[device];
  if (!lock) {
    lock = std::make_unique<KEVENT>();
    KeInitializeEvent(lock.get(), SynchronizationEvent, TRUE);
  }
  return lock.get();
}

class CDeviceLockHeld {
 public:
  explicit CDeviceLockHeld(PDEVICE_OBJECT device) : lock_(DeviceLock(device)) {
    KeWaitForSingleObject(lock_, Executive, KernelMode, FALSE, nullptr);
  }
  ~CDeviceLockHeld() { KeSetEvent(lock_, 0, FALSE); }
  CDeviceLockHeld(const CDeviceLockHeld&) = delete;
  CDeviceLockHeld& operator=(const CDeviceLockHeld&) = delete;

 private:
  PKEVENT lock_;
};

NTSTATUS MountLocked(PDEVICE_OBJECT realDevice) {
  // Another open mounted the medium while this one waited for the device.
  if (realDevice->Vpb && (realDevice->Vpb->Flags & VPB_MOUNTED)) return STATUS_SUCCESS;
  std::vector<PDEVICE_OBJECT> fileSystems;
  {
    IoNamespace& ns = IopNamespace();
    std::lock_guard<std::mutex> g(ns.Mu);
    fileSystems = ns.FileSystems;
  }
  ULONG wanted = realDevice->DeviceType == FILE_DEVICE_CD_ROM ? FILE_DEVICE_CD_ROM_FILE_SYSTEM
                                                               : FILE_DEVICE_DISK_FILE_SYSTEM;
  // A block still referenced stays with the volume that holds it (a volume
  // found to be another after a verify, with handles open): the new mount
  // gets a fresh one.
  if (realDevice->Vpb && realDevice->Vpb->ReferenceCount != 0 && !(realDevice->Vpb->Flags & VPB_MOUNTED)) {
    auto* vpb = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), TAG("Vpb ")));
    if (!vpb) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(vpb, 0, sizeof *vpb);
    vpb->Type = IO_TYPE_VPB;
    vpb->Size = sizeof(VPB);
    vpb->RealDevice = realDevice;
    realDevice->Vpb = vpb;
  }
  NTSTATUS status = static_cast<NTSTATUS>(0xC000014FUL);  // STATUS_UNRECOGNIZED_VOLUME
  for (PDEVICE_OBJECT fs : fileSystems) {
    if (fs->DeviceType != wanted) continue;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = BuildFsControl(fs, IRP_MN_MOUNT_VOLUME, realDevice->Vpb, realDevice, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    status = IopSendSynchronous(fs, irp, &event, &iosb);
    if (NT_SUCCESS(status)) {
      realDevice->Vpb->Flags |= VPB_MOUNTED;
      realDevice->Flags &= ~DO_VERIFY_VOLUME;
      return status;
    }
  }
  return status;
}

}  // namespace

NTSTATUS IopMountVolume(PDEVICE_OBJECT realDevice, BOOLEAN) {
  CDeviceLockHeld held(realDevice);
  return MountLocked(realDevice);
}

NTSTATUS IoVerifyVolume(PDEVICE_OBJECT device, BOOLEAN allowRawMount) {
  CDeviceLockHeld held(device);
  PVPB vpb = device->Vpb;
  if (!vpb || !(vpb->Flags & VPB_MOUNTED) || !vpb->DeviceObject) return MountLocked(device);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = BuildFsControl(vpb->DeviceObject, IRP_MN_VERIFY_VOLUME, vpb, device, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  if (allowRawMount) IoGetNextIrpStackLocation(irp)->Flags |= SL_ALLOW_RAW_MOUNT;
  NTSTATUS status = IopSendSynchronous(vpb->DeviceObject, irp, &event, &iosb);
  if (status == STATUS_WRONG_VOLUME) {
    // The file system let go of the old volume; offer the medium afresh.
    device->Vpb->Flags &= ~VPB_MOUNTED;
    MountLocked(device);
  }
  return status;
}
