// Device and driver objects, names, file-system and shutdown registration,
// object references and I/O work items.
#include <map>

#include "io_internal.h"

// The namespace is heap-allocated once and never deleted, so no destructor runs for it at exit;
// the functions below lock its Mu before touching its maps and lists.
IoNamespace& IopNamespace() {
  static auto* ns = new IoNamespace();
  return *ns;
}

// Length counts bytes, not characters, so a Length of 10 yields 5 UTF-16 units; a null string or
// buffer gives an empty key, which IoCreateDevice treats as an unnamed device.
std::u16string IopString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

namespace {
bool IsStorageType(ULONG type) { return type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_DISK; }
constexpr ULONG kDeviceTag = TAG("Devi");
constexpr ULONG kVpbTag = TAG("Vpb ");
}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  *device = nullptr;
  IoNamespace& ns = IopNamespace();
  std::u16string key = IopString(name);
  if (!key.empty()) {
    std::lock_guard<std::mutex> g(ns.Mu);
    if (ns.Devices.count(key) || ns.Links.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  }
  // The extension starts after the object rounded up to 16 bytes: a 200-byte object gives (200 +
  // 15) & ~15 = 208, so the extension sits at offset 208 and one allocation holds both.
  SIZE_T head = (sizeof(DEVICE_OBJECT) + 15) & ~SIZE_T(15);
  auto* d = static_cast<PDEVICE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, head + extensionSize, kDeviceTag));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing the whole block leaves the extension and every field not set below at zero.
  std::memset(static_cast<void*>(d), 0, head + extensionSize);
  d->Type = IO_TYPE_DEVICE;
  d->Size = static_cast<USHORT>(head + extensionSize);
  d->DriverObject = driver;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d->Characteristics = characteristics;
  d->DeviceType = deviceType;
  d->StackSize = 1;
  d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d) + head : nullptr;
  // Disk and CD-ROM devices get their own VPB with RealDevice pointing back here;
  // IopFreeDeviceObject uses that back pointer to free only a VPB the device owns.
  if (IsStorageType(deviceType)) {
    auto* vpb = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), kVpbTag));
    if (!vpb) {
      ExFreePool(d);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(vpb, 0, sizeof(*vpb));
    vpb->Type = IO_TYPE_VPB;
    vpb->Size = sizeof(VPB);
    vpb->RealDevice = d;
    d->Vpb = vpb;
  }
  // The device is named and put at the head of its driver's list only once fully built, so a
  // failed allocation never leaves a name or list entry behind.
  std::lock_guard<std::mutex> g(ns.Mu);
  if (!key.empty()) ns.Devices[key] = d;
  if (driver) {
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
  }
  *device = d;
  return STATUS_SUCCESS;
}

// Both callers reach this only after deletion was requested and no reference remains:
// IoDeleteDevice directly, or the last ObDereferenceObject.
void IopFreeDeviceObject(PDEVICE_OBJECT d) {
  if (d->Vpb && d->Vpb->RealDevice == d) ExFreePool(d->Vpb);
  ExFreePool(d);
}

// Removes every name, file-system and shutdown registration and the driver-list entry under one
// lock, then frees at once only if unreferenced; otherwise DeletePending makes the last
// ObDereferenceObject free it.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  IoNamespace& ns = IopNamespace();
  bool freeNow;
  {
    std::lock_guard<std::mutex> g(ns.Mu);
    for (auto it = ns.Devices.begin(); it != ns.Devices.end();) {
      if (it->second == device) {
        it = ns.Devices.erase(it);
      } else {
        ++it;
      }
    }
    std::erase(ns.FileSystems, device);
    std::erase(ns.ShutdownDevices, device);
    if (PDRIVER_OBJECT driver = device->DriverObject) {
      // Walks the list through pointers to the links, so unlinking the head and unlinking a later
      // entry are the same assignment.
      for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == device) {
          *p = device->NextDevice;
          break;
        }
      }
    }
    device->DeletePending = TRUE;
    freeNow = device->ReferenceCount == 0;
  }
  if (freeNow) IopFreeDeviceObject(device);
}

// Link names and device names share one key space: a name taken by either makes the link fail with
// STATUS_OBJECT_NAME_COLLISION. The target is stored as a string and not looked up.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  std::u16string link = IopString(linkName);
  if (ns.Links.count(link) || ns.Devices.count(link)) return STATUS_OBJECT_NAME_COLLISION;
  ns.Links[link] = IopString(deviceName);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  return ns.Links.erase(IopString(linkName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Looks for a link whose target name resolves to this device and whose name is the DOS prefix plus
// a letter and a colon, e.g. the prefix followed by C: gives C:. When several match, the last one
// the loop visits is kept.
NTSTATUS IoVolumeDeviceToDosName(PVOID volumeDeviceObject, PUNICODE_STRING dosName) {
  static const std::u16string kDos = u"\\DosDevices\\";
  IoNamespace& ns = IopNamespace();
  std::u16string letter;
  {
    std::lock_guard<std::mutex> g(ns.Mu);
    for (const auto& [link, target] : ns.Links) {
      auto device = ns.Devices.find(target);
      if (device == ns.Devices.end() || device->second != volumeDeviceObject) continue;
      if (link.size() == kDos.size() + 2 && link.compare(0, kDos.size(), kDos) == 0 && link.back() == u':')
        letter = link.substr(kDos.size());
    }
  }
  if (letter.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The caller frees the name's buffer (ExFreePool).
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 3 * sizeof(WCHAR), TAG("IoDn")));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  buffer[0] = letter[0];
  buffer[1] = u':';
  buffer[2] = 0;
  dosName->Buffer = buffer;
  dosName->Length = 2 * sizeof(WCHAR);
  dosName->MaximumLength = 3 * sizeof(WCHAR);
  return STATUS_SUCCESS;
}

void IoRegisterFileSystem(PDEVICE_OBJECT device) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  ns.FileSystems.insert(ns.FileSystems.begin(), device);  // the newest is asked first
  // Each registration holds a reference on the device; unregistering drops it only if the device
  // was in the list, so a repeated unregister does not release twice.
  device->ReferenceCount++;
}

void IoUnregisterFileSystem(PDEVICE_OBJECT device) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  if (std::erase(ns.FileSystems, device)) device->ReferenceCount--;
}

// Registering twice adds the device twice; unregistering removes every copy and clears the flag.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  ns.ShutdownDevices.push_back(device);
  device->Flags |= DO_SHUTDOWN_REGISTERED;
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  std::erase(ns.ShutdownDevices, device);
  device->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

namespace {
// Every Ob function below first reads the object's start as a dispatcher header and tests its Type
// against ThreadObject.
bool IsThread(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object)->Type == ThreadObject; }

// Event objects of the object manager and their reference counts.
std::mutex g_eventObjectsMu;
std::map<PKEVENT, LONG>& EventObjects() {
  static auto* events = new std::map<PKEVENT, LONG>();
  return *events;
}
// Adds `delta` to the count when `object` is an event object; TRUE then.
bool CountEventObject(PVOID object, LONG delta) {
  // When the count reaches 0 the entry is erased under the lock and the event deleted after the
  // lock is released; an object not made by ObCreateEventObject returns false and falls through to
  // the type checks.
  bool last;
  {
    std::lock_guard<std::mutex> g(g_eventObjectsMu);
    auto it = EventObjects().find(static_cast<PKEVENT>(object));
    if (it == EventObjects().end()) return false;
    last = (it->second += delta) == 0;
    if (last) EventObjects().erase(it);
  }
  if (last) delete static_cast<PKEVENT>(object);
  return true;
}
}  // namespace

PKEVENT ObCreateEventObject(EVENT_TYPE type, BOOLEAN state) {
  auto* event = new KEVENT;
  KeInitializeEvent(event, type, state);
  std::lock_guard<std::mutex> g(g_eventObjectsMu);
  EventObjects()[event] = 1;
  return event;
}

// Threads go to the thread counters and event objects to their map; otherwise the CSHORT Type at
// the object's start selects the device's own count or a per-file-object count kept in the
// namespace. Other types are ignored.
void ObReferenceObject(PVOID object) {
  if (IsThread(object)) return KiReferenceThread(static_cast<PKTHREAD>(object));
  if (CountEventObject(object, 1)) return;
  auto type = *static_cast<CSHORT*>(object);
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  if (type == IO_TYPE_DEVICE) {
    static_cast<PDEVICE_OBJECT>(object)->ReferenceCount++;
  } else if (type == IO_TYPE_FILE) {
    ns.FileReferences[static_cast<PFILE_OBJECT>(object)]++;
  }
}

// Mirrors ObReferenceObject. A device is freed only when its count reaches 0 after IoDeleteDevice
// marked it; a file object with no recorded reference bug-checks, and the last release closes it
// through IopCloseFileObject outside the lock.
void ObDereferenceObject(PVOID object) {
  if (IsThread(object)) return KiDereferenceThread(static_cast<PKTHREAD>(object));
  if (CountEventObject(object, -1)) return;
  auto type = *static_cast<CSHORT*>(object);
  IoNamespace& ns = IopNamespace();
  if (type == IO_TYPE_DEVICE) {
    auto* d = static_cast<PDEVICE_OBJECT>(object);
    bool freeNow;
    {
      std::lock_guard<std::mutex> g(ns.Mu);
      freeNow = --d->ReferenceCount == 0 && d->DeletePending;
    }
    if (freeNow) IopFreeDeviceObject(d);
  } else if (type == IO_TYPE_FILE) {
    auto* fo = static_cast<PFILE_OBJECT>(object);
    bool last;
    {
      std::lock_guard<std::mutex> g(ns.Mu);
      auto it = ns.FileReferences.find(fo);
      if (it == ns.FileReferences.end())
        KeBugCheckEx(0x18 /* REFERENCE_BY_POINTER */, reinterpret_cast<ULONG_PTR>(fo), 0, 0, 0);
      last = --it->second == 0;
      if (last) ns.FileReferences.erase(it);
    }
    if (last) IopCloseFileObject(fo);
  }
}

// ---- Work items ------------------------------------------------------------------

struct IO_WORKITEM {
  WORK_QUEUE_ITEM Item;
  PDEVICE_OBJECT Device;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
};

namespace {
// The device is read before the routine runs, because the routine may free the item; the reference
// IoQueueWorkItem took keeps the device alive until the routine returns.
void RunIoWorkItem(PVOID parameter) {
  auto* item = static_cast<PIO_WORKITEM>(parameter);
  PDEVICE_OBJECT device = item->Device;
  item->Routine(device, item->Context);  // may free the item
  ObDereferenceObject(device);
}
}  // namespace

// The zeroed item holds the device without referencing it; a reference is taken only per queueing,
// in IoQueueWorkItem.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), TAG("IoWk")));
  if (!item) return nullptr;
  std::memset(item, 0, sizeof(*item));
  item->Device = device;
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) { ExFreePool(item); }

// Each queueing takes one device reference, which RunIoWorkItem drops after the routine; the
// work-queue entry is initialised again on every queueing, so one item can be queued more than
// once over its life.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE type, PVOID context) {
  ObReferenceObject(item->Device);
  item->Routine = routine;
  item->Context = context;
  ExInitializeWorkItem(&item->Item, RunIoWorkItem, item);
  ExQueueWorkItem(&item->Item, type);
}
