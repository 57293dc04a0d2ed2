// The I/O manager's side of opens, requests and closes, for tests and the
// user-mode bridge.
#include "nt/harness.h"

#include "io_internal.h"
#include "nt/security.h"

namespace {

constexpr ULONG kFileTag = TAG("File");
constexpr ULONG kNameTag = TAG("IoNm");
constexpr ULONG kBufferTag = TAG("IoBf");
// The low two bits of a control code give its transfer method, and 0 means buffered.
#define METHOD_BUFFERED 0

// Every major function of a loaded driver starts here until DriverEntry replaces it; it completes
// the IRP itself.
NTSTATUS IopInvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Owns the driver object, its extension and the strings that DriverName and the registry path
// point into, so one delete frees them all; the strings must not change after their buffers are
// handed out.
struct DriverBlock {
  DRIVER_OBJECT Driver;
  DRIVER_EXTENSION Extension;
  std::u16string Name;
  std::u16string RegistryPath;
};

// Lives until the worker runs; the worker deletes it before the close is sent.
struct CloseItem {
  WORK_QUEUE_ITEM Item;
  PFILE_OBJECT FileObject;
};

void SendClose(PFILE_OBJECT fo) {
  // The volume's reference goes before the close reaches the file system:
  // the close of the last file of a volume that is going away may delete the
  // volume, and its VPB with it.
  if (fo->Vpb) __atomic_sub_fetch(&fo->Vpb->ReferenceCount, 1, __ATOMIC_SEQ_CST);
  // Only a file object that got a handle, or a stream file, is sent IRP_MJ_CLOSE; a failed open is
  // just freed.
  if (fo->Flags & (FO_HANDLE_CREATED | FO_STREAM_FILE)) {
    PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // If no IRP can be allocated, the close is not sent, but the file object is still freed.
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp) {
      irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
      irp->UserEvent = &event;
      irp->UserIosb = &iosb;
      irp->FreeOnCompletion = TRUE;
      irp->Tail.Overlay.OriginalFileObject = fo;
      PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
      sl->MajorFunction = IRP_MJ_CLOSE;
      sl->FileObject = fo;
      IopSendSynchronous(target, irp, &event, &iosb);
    }
  }
  // The object is freed right after the close returns, so nothing may refer to it afterwards.
  if (fo->FileName.Buffer) ExFreePool(fo->FileName.Buffer);
  ExFreePoolWithTag(fo, kFileTag);
}

void CloseWorker(PVOID parameter) {
  auto* item = static_cast<CloseItem*>(parameter);
  PFILE_OBJECT fo = item->FileObject;
  delete item;
  SendClose(fo);
}

}  // namespace

void IopCloseFileObject(PFILE_OBJECT fo) {
  // At APC_LEVEL or above, the close goes to a delayed work item instead of waiting here for the
  // synchronous close.
  if (KeGetCurrentIrql() >= APC_LEVEL) {  // the close is sent from a system thread
    auto* item = new CloseItem{};
    item->FileObject = fo;
    ExInitializeWorkItem(&item->Item, CloseWorker, item);
    ExQueueWorkItem(&item->Item, DelayedWorkQueue);
    return;
  }
  SendClose(fo);
}

PFILE_OBJECT IoCreateStreamFileObject(PFILE_OBJECT fileObject, PDEVICE_OBJECT device) {
  // Without a device, the new stream file goes to the same device as the file object it is made
  // for.
  if (!device) device = fileObject->DeviceObject;
  PFILE_OBJECT fo = IoHarnessCreateFileObject(device, nullptr, FO_STREAM_FILE);
  // A stream file takes the device's volume block even while the volume is
  // being mounted (a file system makes its stream files in its mount), so
  // that its requests and its close reach the volume's device.
  if (fo && !fo->Vpb && device->Vpb) {
    fo->Vpb = device->Vpb;
    // The reference is dropped in SendClose, as for any file object holding a VPB.
    __atomic_add_fetch(&fo->Vpb->ReferenceCount, 1, __ATOMIC_SEQ_CST);
  }
  return fo;
}

NTSTATUS IoLoadDriver(PDRIVER_INITIALIZE entry, const char16_t* name, PDRIVER_OBJECT* driver) {
  auto* block = new DriverBlock();
  block->Name = u"\\FileSystem\\";
  block->Name += name;
  block->RegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
  block->RegistryPath += name;
  PDRIVER_OBJECT d = &block->Driver;
  d->Type = IO_TYPE_DRIVER;
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverExtension = &block->Extension;
  block->Extension.DriverObject = d;
  d->DriverName.Buffer = block->Name.data();
  // Counted lengths are in bytes with no terminator: the name Fat gives \FileSystem\Fat, 15
  // characters, so Length is 30.
  d->DriverName.Length = d->DriverName.MaximumLength = static_cast<USHORT>(block->Name.size() * 2);
  d->DriverInit = entry;
  for (auto& f : d->MajorFunction) f = IopInvalidDeviceRequest;
  UNICODE_STRING path{static_cast<USHORT>(block->RegistryPath.size() * 2),
                      static_cast<USHORT>(block->RegistryPath.size() * 2), block->RegistryPath.data()};
  PKTHREAD me = KeGetCurrentThread();
  // DriverEntry runs as a system thread of the initial system process; the thread's own values are
  // put back afterwards, whether it succeeded or not.
  bool wasSystem = me->System;
  PEPROCESS process = me->Process;
  me->System = true;
  me->Process = PsInitialSystemProcess;
  NTSTATUS status = entry(d, &path);
  me->System = wasSystem;
  me->Process = process;
  // A failed DriverEntry leaves no driver object: the block is freed and *driver is null.
  if (!NT_SUCCESS(status)) {
    delete block;
    *driver = nullptr;
    return status;
  }
  // Devices made in DriverEntry are ready when it returns; later ones are
  // the driver's to clear.
  for (PDEVICE_OBJECT device = d->DeviceObject; device; device = device->NextDevice)
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  *driver = d;
  return status;
}

void IoFreeDriverObject(PDRIVER_OBJECT driver) {
  if (!driver) return;
  // Freeing a driver that still has device objects stops the system with a verifier bug check.
  if (driver->DeviceObject)
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x100D, reinterpret_cast<ULONG_PTR>(driver), 0, 0);
  delete CONTAINING_RECORD(driver, DriverBlock, Driver);
}

PDEVICE_OBJECT IoLookupDevice(const char16_t* name) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  std::u16string key = name;
  // Device names are looked up before links at each step; a name that is neither, a chain longer
  // than 8 links, or a loop gives null.
  for (int hops = 0; hops < 8; ++hops) {
    auto d = ns.Devices.find(key);
    if (d != ns.Devices.end()) return d->second;
    auto l = ns.Links.find(key);
    if (l == ns.Links.end()) return nullptr;
    key = l->second;
  }
  return nullptr;
}

BOOLEAN IoSymbolicLinkExists(const char16_t* name) {
  IoNamespace& ns = IopNamespace();
  std::lock_guard<std::mutex> g(ns.Mu);
  // Only the exact link name is checked, without following it.
  return ns.Links.count(name) != 0;
}

NTSTATUS IoMountVolume(PDEVICE_OBJECT realDevice) { return IopMountVolume(realDevice, FALSE); }

void IoShutdownSystem() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    IoNamespace& ns = IopNamespace();
    std::lock_guard<std::mutex> g(ns.Mu);
    // The list is copied so the namespace mutex is not held while devices handle their shutdown
    // requests; a device whose IRP cannot be built is skipped.
    devices = ns.ShutdownDevices;
  }
  for (PDEVICE_OBJECT d : devices) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, d, nullptr, 0, nullptr, &event, &iosb);
    if (irp) IopSendSynchronous(d, irp, &event, &iosb);
  }
}

PFILE_OBJECT IoHarnessCreateFileObject(PDEVICE_OBJECT device, const char16_t* name, ULONG flags) {
  auto* fo = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
  if (!fo) return nullptr;
  std::memset(static_cast<void*>(fo), 0, sizeof(*fo));
  fo->Type = IO_TYPE_FILE;
  fo->Size = sizeof(FILE_OBJECT);
  fo->DeviceObject = device;
  // Only a mounted volume's block is taken and referenced here; IoCreateStreamFileObject also
  // takes an unmounted one.
  fo->Vpb = device->Vpb && (device->Vpb->Flags & VPB_MOUNTED) ? device->Vpb : nullptr;
  if (fo->Vpb) __atomic_add_fetch(&fo->Vpb->ReferenceCount, 1, __ATOMIC_SEQ_CST);
  fo->Flags = flags;
  fo->OwnerProcess = PsGetCurrentProcess();
  KeInitializeEvent(&fo->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&fo->Event, NotificationEvent, FALSE);
  if (name) {
    std::u16string n = name;
    // The name storage has two bytes beyond Length; they are allocated but left unwritten.
    USHORT bytes = static_cast<USHORT>(n.size() * 2);
    fo->FileName.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, kNameTag));
    std::memcpy(fo->FileName.Buffer, n.data(), bytes);
    fo->FileName.Length = bytes;
    fo->FileName.MaximumLength = static_cast<USHORT>(bytes + 2);
  }
  // The file object is returned with a reference the caller must drop, as OpenOnce does on
  // failure.
  ObReferenceObject(fo);
  return fo;
}

PDEVICE_OBJECT IoHarnessTargetDevice(PFILE_OBJECT fo) {
  // Requests for a file on a mounted volume go to the file system's volume device, and otherwise
  // to the device the file was opened on.
  if (fo->Vpb && fo->Vpb->DeviceObject) return fo->Vpb->DeviceObject;
  return fo->DeviceObject;
}

NTSTATUS IoHarnessSend(PDEVICE_OBJECT device, PFILE_OBJECT fo, const IO_STACK_LOCATION& location, PVOID userBuffer,
                       ULONG irpFlags, IO_HARNESS_REQUEST* request) {
  PDEVICE_OBJECT target = fo ? IoHarnessTargetDevice(fo) : device;
  // The request block receives the completion event and status, so it must outlive the IRP.
  KeInitializeEvent(&request->Done, NotificationEvent, FALSE);
  request->Iosb = {};
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->UserBuffer = userBuffer;
  irp->Flags = irpFlags;
  irp->RequestorMode = UserMode;
  irp->UserEvent = &request->Done;
  irp->UserIosb = &request->Iosb;
  irp->FreeOnCompletion = TRUE;
  irp->Tail.Overlay.OriginalFileObject = fo;
  if (location.MajorFunction == IRP_MJ_CREATE) irp->Overlay.AllocationSize = request->AllocationSize;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  *sl = location;
  sl->FileObject = fo;
  sl->CompletionRoutine = nullptr;
  sl->Context = nullptr;
  sl->Control = 0;
  // Buffered control codes get a system buffer as the I/O manager makes one.
  if ((sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && sl->MinorFunction == IRP_MN_USER_FS_REQUEST) ||
      sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    // The system buffer serves both directions and is sized to the larger: input 16 and output 64
    // give 64 zeroed bytes with the first 16 copied in.
    ULONG size = in > out ? in : out;
    if ((code & 3) == METHOD_BUFFERED && size) {
      PVOID sys = ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag);
      if (!sys) {
        IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      std::memset(sys, 0, size);
      if (in && sl->Parameters.DeviceIoControl.Type3InputBuffer)
        std::memcpy(sys, MmAccessUserBuffer(sl->Parameters.DeviceIoControl.Type3InputBuffer, in), in);
      irp->AssociatedIrp.SystemBuffer = sys;
      // IRP_DEALLOCATE_BUFFER makes completion free the system buffer, and IRP_INPUT_OPERATION
      // makes it copy the output back to UserBuffer.
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (out && userBuffer) irp->Flags |= IRP_INPUT_OPERATION;
    }
  }
  request->Irp = irp;
  // Returns the dispatch status, which may be STATUS_PENDING; IoHarnessWait gives the final one.
  request->DispatchStatus = IoCallDriver(target, irp);
  return request->DispatchStatus;
}

NTSTATUS IoHarnessWait(IO_HARNESS_REQUEST* request, uint64_t timeoutMs) {
  LARGE_INTEGER t;
  // Kernel waits take negative values as relative times in 100-nanosecond units, so 5 ms becomes
  // -50000.
  t.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
  NTSTATUS s = KeWaitForSingleObject(&request->Done, Executive, KernelMode, FALSE,
                                     timeoutMs == ostrel::Clock::kForever ? nullptr : &t);
  // A completed request reports the IRP's final status rather than the wait's.
  return s == STATUS_TIMEOUT ? STATUS_TIMEOUT : request->Iosb.Status;
}

NTSTATUS IoHarnessCall(PDEVICE_OBJECT device, PFILE_OBJECT fo, const IO_STACK_LOCATION& location, PVOID userBuffer,
                       ULONG irpFlags, PIO_STATUS_BLOCK iosb) {
  IO_HARNESS_REQUEST request{};
  NTSTATUS s = IoHarnessSend(device, fo, location, userBuffer, irpFlags, &request);
  // Only a failure before any IRP was sent returns at once; if a driver itself returned this
  // status, its IRP is still waited for.
  if (s == STATUS_INSUFFICIENT_RESOURCES && !request.Irp) return s;
  s = IoHarnessWait(&request);
  if (iosb) *iosb = request.Iosb;
  return s;
}

namespace {
// What NtCreateFile refuses before any file system sees the open.
NTSTATUS CheckCreateParameters(ACCESS_MASK access, ULONG disposition, ULONG options) {
  // Dispositions run from FILE_SUPERSEDE to FILE_OVERWRITE_IF; larger values are refused.
  if (disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE)) return STATUS_INVALID_PARAMETER;
  // A directory can only be created or opened: FILE_DIRECTORY_FILE with FILE_OVERWRITE, for one,
  // is refused.
  if ((options & FILE_DIRECTORY_FILE) && disposition != FILE_CREATE && disposition != FILE_OPEN &&
      disposition != FILE_OPEN_IF)
    return STATUS_INVALID_PARAMETER;
  // Synchronous I/O takes exactly one of the two modes and needs SYNCHRONIZE access.
  if ((options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 
          (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
      ((options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) && !(access & SYNCHRONIZE)))
    return STATUS_INVALID_PARAMETER;
  if ((options & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// The access state of a create: what is asked, and what backup and restore
// privileges grant before the file system is asked.
ACCESS_STATE MakeAccessState(ACCESS_MASK access, ULONG options) {
  ACCESS_STATE state{};
  state.OriginalDesiredAccess = state.RemainingDesiredAccess = access;
  state.SubjectSecurityContext.Process = PsGetCurrentProcess();
  if (options & FILE_OPEN_FOR_BACKUP_INTENT) {
    ACCESS_MASK granted = 0;
    // Backup privilege grants the read-side rights that were asked for, and restore grants the
    // write-side ones; both are checked for a user-mode caller, and whatever they grant drops out
    // of the remaining access.
    if (SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_BACKUP_PRIVILEGE), UserMode))
      granted |= access & (FILE_GENERIC_READ | FILE_TRAVERSE | ACCESS_SYSTEM_SECURITY);
    if (SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_RESTORE_PRIVILEGE), UserMode))
      granted |= access & (FILE_GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY);
    state.PreviouslyGrantedAccess = granted;
    state.RemainingDesiredAccess &= ~granted;
  }
  return state;
}

// An open of the name, as one parse reaches the device's file system.
NTSTATUS OpenOnce(PDEVICE_OBJECT device, const char16_t* name, ACCESS_MASK access, ULONG disposition,
                  ULONG createOptions, USHORT shareAccess, ULONG fileObjectFlags, PFILE_OBJECT* fileObject,
                  PIO_STATUS_BLOCK iosb, UCHAR stackFlags) {
  *fileObject = nullptr;
  NTSTATUS status;
  // An unmounted volume is mounted before the file object is made, so the new object takes the
  // volume's block.
  if (device->Vpb && !(device->Vpb->Flags & VPB_MOUNTED)) {
    NTSTATUS mounted = IopMountVolume(device, FALSE);
    if (!NT_SUCCESS(mounted)) return mounted;
  }
  if (createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) fileObjectFlags |= FO_SYNCHRONOUS_IO;
  if (createOptions & FILE_SYNCHRONOUS_IO_ALERT) fileObjectFlags |= FO_ALERTABLE_IO;
  if (createOptions & FILE_WRITE_THROUGH) fileObjectFlags |= FO_WRITE_THROUGH;
  PFILE_OBJECT fo = IoHarnessCreateFileObject(device, name, fileObjectFlags);
  if (!fo) return STATUS_INSUFFICIENT_RESOURCES;
  // This is checked on the device the request would reach, which is the file system's volume
  // device once mounted.
  if (IoHarnessTargetDevice(fo)->Flags & DO_DEVICE_INITIALIZING) {  // not ready for opens yet
    ObDereferenceObject(fo);
    return STATUS_NO_SUCH_DEVICE;
  }
  ACCESS_STATE state = MakeAccessState(access, createOptions);
  IO_SECURITY_CONTEXT security{nullptr, &state, access, createOptions};
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_CREATE;
  sl.Parameters.Create.SecurityContext = &security;
  // Create options carry the disposition in their top byte and the option flags in the low 24
  // bits.
  sl.Parameters.Create.Options = (disposition << 24) | (createOptions & 0x00FFFFFF);
  sl.Parameters.Create.ShareAccess = shareAccess;
  // A caller that did not ask for a case-insensitive open names the file
  // exactly; the file system may honour that.
  if (fileObjectFlags & FO_OPENED_CASE_SENSITIVE) sl.Flags |= SL_CASE_SENSITIVE;
  sl.Flags |= stackFlags;
  status = IoHarnessCall(nullptr, fo, sl, nullptr, IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API, iosb);
  // A reparse is not an open either: the object is dropped, and Open decides whether to parse
  // again.
  if (!NT_SUCCESS(status) || status == STATUS_REPARSE) {
    ObDereferenceObject(fo);  // never opened: no close is sent
    return status;
  }
  // From here the file object counts as opened, so its close will be sent to the file system.
  fo->Flags |= FO_HANDLE_CREATED;
  // The handle grants what was granted before the file system was asked and
  // what remained when it accepted the open.
  ACCESS_MASK granted = state.PreviouslyGrantedAccess | state.RemainingDesiredAccess;
  // MAXIMUM_ALLOWED still in the mask becomes FILE_ALL_ACCESS on the handle.
  if (granted & MAXIMUM_ALLOWED) granted = (granted & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
  ObHarnessInsertHandle(fo, IoFileObjectType, granted);
  *fileObject = fo;
  return status;
}

// How often a create is parsed again before the open fails.
constexpr int kMaximumReparses = 32;

// An open as NtCreateFile makes it, with `stackFlags` in its create request.
NTSTATUS Open(PDEVICE_OBJECT device, const char16_t* name, ACCESS_MASK desiredAccess, ULONG disposition,
              ULONG createOptions, USHORT shareAccess, ULONG fileObjectFlags, PFILE_OBJECT* fileObject,
              PIO_STATUS_BLOCK iosb, UCHAR stackFlags) {
  IO_STATUS_BLOCK local{};
  // Callers may pass no status block, but the loop still needs Information to see IO_REMOUNT.
  if (!iosb) iosb = &local;
  *fileObject = nullptr;
  // Generic rights are mapped before the checks, so SYNCHRONIZE and DELETE are looked for in the
  // mapped mask.
  ACCESS_MASK access = IoMapGenericFileAccess(desiredAccess);
  NTSTATUS status = CheckCreateParameters(access, disposition, createOptions);
  if (!NT_SUCCESS(status)) return status;
  // A file system that verified the medium and found another volume (or
  // none) answers STATUS_REPARSE with IO_REMOUNT: the name is parsed again,
  // and the device's volume, mounted afresh when it is not, gets the open.
  for (int parse = 0; parse < kMaximumReparses; ++parse) {
    status = OpenOnce(device, name, access, disposition, createOptions, shareAccess, fileObjectFlags, fileObject, iosb,
                      stackFlags);
    // Any other result, including a reparse for another reason, goes back to the caller unchanged.
    if (status != STATUS_REPARSE || iosb->Information != IO_REMOUNT) return status;
  }
  // After 32 remount reparses, the open fails as if the name did not exist.
  return STATUS_OBJECT_NAME_NOT_FOUND;
}
}  // namespace

NTSTATUS IoHarnessOpen(PDEVICE_OBJECT device, const char16_t* name, ACCESS_MASK desiredAccess, ULONG disposition,
                       ULONG createOptions, USHORT shareAccess, ULONG fileObjectFlags, PFILE_OBJECT* fileObject,
                       PIO_STATUS_BLOCK iosb) {
  return Open(device, name, desiredAccess, disposition, createOptions, shareAccess, fileObjectFlags, fileObject, iosb,
              0);
}

NTSTATUS IoHarnessOpenTargetDirectory(PDEVICE_OBJECT device, const char16_t* name, ACCESS_MASK desiredAccess,
                                      USHORT shareAccess, ULONG fileObjectFlags, PFILE_OBJECT* fileObject,
                                      PIO_STATUS_BLOCK iosb) {
  // The open is always FILE_OPEN and synchronous non-alertable, so the access asked for must carry
  // SYNCHRONIZE after mapping, or CheckCreateParameters refuses it.
  return Open(device, name, desiredAccess, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, shareAccess, fileObjectFlags,
              fileObject, iosb, SL_OPEN_TARGET_DIRECTORY);
}

NTSTATUS IoHarnessCloseHandle(PFILE_OBJECT fo) {
  // The handle is closed first, then IRP_MJ_CLEANUP is sent on the file object, and only then is
  // the open's reference dropped.
  if (HANDLE handle = IoHarnessFileHandle(fo)) ObHarnessCloseHandle(handle);
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_CLEANUP;
  NTSTATUS s = IoHarnessCall(nullptr, fo, sl, nullptr, IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API, nullptr);
  ObDereferenceObject(fo);
  return s;
}
