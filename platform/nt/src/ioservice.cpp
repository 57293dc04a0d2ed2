// The system services of the harness: checks, buffers, fast I/O, and the
// serialisation of synchronous file objects.
#include "io_internal.h"
#include "iocheck_internal.h"
#include "nt/harness.h"
#include "nt/security.h"

namespace {

constexpr ULONG kBufferTag = TAG("IoBf");
constexpr ULONG kNameTag = TAG("IoNm");

// One request at a time on a file object opened for synchronous I/O (the
// file object's Busy flag, Waiters and Lock event).
class Serialise {
 public:
  // Only FO_SYNCHRONOUS_IO file objects are serialised; for others fo_ is null and constructor and
  // destructor do nothing. A thread counts itself in Waiters before trying Busy, so the holder's
  // destructor knows to signal Lock.
  explicit Serialise(PFILE_OBJECT fo) : fo_((fo->Flags & FO_SYNCHRONOUS_IO) ? fo : nullptr) {
    if (!fo_) return;
    __atomic_add_fetch(&fo_->Waiters, 1, __ATOMIC_SEQ_CST);
    // The exchange returns the old Busy: 0 means this thread took it, 1 means another holds it, so
    // the thread waits on Lock and tries again after each wake.
    while (__atomic_exchange_n(&fo_->Busy, 1u, __ATOMIC_SEQ_CST))
      KeWaitForSingleObject(&fo_->Lock, Executive, KernelMode, FALSE, nullptr);
    __atomic_sub_fetch(&fo_->Waiters, 1, __ATOMIC_SEQ_CST);
  }
  // Busy is cleared before Waiters is read, so a thread that counted itself in before this point
  // is woken by the event.
  ~Serialise() {
    if (!fo_) return;
    __atomic_store_n(&fo_->Busy, 0u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&fo_->Waiters, __ATOMIC_SEQ_CST)) KeSetEvent(&fo_->Lock, 0, FALSE);
  }
  bool Synchronous() const { return fo_ != nullptr; }
  Serialise(const Serialise&) = delete;
  Serialise& operator=(const Serialise&) = delete;

 private:
  PFILE_OBJECT fo_;
};

enum class Buffering { Neither, System, Direct };

// A device with both flags set is treated as buffered, since DO_BUFFERED_IO is tested first.
Buffering DataBuffering(PDEVICE_OBJECT target) {
  if (target->Flags & DO_BUFFERED_IO) return Buffering::System;
  if (target->Flags & DO_DIRECT_IO) return Buffering::Direct;
  return Buffering::Neither;
}

// A file object with no handle access record passes every check. Example: a write needs
// FILE_WRITE_DATA or FILE_APPEND_DATA with anyOf set, so a handle granted only append passes; a
// request needing 0 always passes.
NTSTATUS CheckAccess(PFILE_OBJECT fo, const IO_STACK_LOCATION& sl) {
  ACCESS_MASK granted;
  if (!IoHarnessHandleAccess(fo, &granted)) return STATUS_SUCCESS;  // a kernel component's file object
  bool anyOf;
  ACCESS_MASK needed = IopRequiredAccess(sl, &anyOf);
  bool ok = anyOf ? (granted & needed) != 0 : (needed & ~granted) == 0;
  return needed && !ok ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

// The probe of the caller's buffer a service makes first: it must be there
// and, in user memory, the caller's own.
NTSTATUS ProbeCaller(const void* buffer, SIZE_T length) {
  // Zero length succeeds even with a null buffer; a null buffer with a length gives
  // STATUS_ACCESS_VIOLATION, and an exception raised while touching the range becomes the returned
  // status.
  if (!length) return STATUS_SUCCESS;
  if (!buffer) return STATUS_ACCESS_VIOLATION;
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept([&] { MmAccessUserBuffer(const_cast<PVOID>(buffer), length); },
              [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS code) { status = code; });
  return status;
}

// Reads or writes the caller's buffer from the caller's thread.
NTSTATUS CopyUser(PVOID to, const void* from, SIZE_T length, bool toUser) {
  // Only the caller's side is probed and reached through MmAccessUserBuffer; the kernel side is
  // used as given. A failed probe returns before any byte is copied.
  NTSTATUS probed = ProbeCaller(toUser ? to : from, length);
  if (!NT_SUCCESS(probed)) return probed;
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept(
      [&] {
        if (toUser) {
          std::memcpy(MmAccessUserBuffer(to, length), from, length);
        } else {
          std::memcpy(to, MmAccessUserBuffer(const_cast<PVOID>(from), length), length);
        }
      },
      [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS code) { status = code; });
  return status;
}

// Describes one request before an IRP exists: Send copies Sl into the IRP's next stack location,
// and the buffer fields tell AttachBuffers what to build.
struct Call {
  IO_STACK_LOCATION Sl{};
  Buffering How = Buffering::Neither;
  PVOID Buffer = nullptr;  // the caller's data or output buffer
  ULONG Length = 0;        // its length
  PVOID Input = nullptr;   // copied into a system buffer (set information, control codes)
  ULONG InputLength = 0;
  // IoWriteAccess means the driver writes into the locked pages, as ReadWrite sets for reads;
  // writes use IoReadAccess.
  LOCK_OPERATION Operation = IoWriteAccess;  // of a direct buffer
  ULONG IrpFlags = 0;
};

// Frees the system buffer only when IRP_DEALLOCATE_BUFFER marks it as the I/O manager's own, then
// the MDL, then the IRP; Send unlocks locked pages before calling this.
void FreeBuilt(PIRP irp) {
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
    ExFreePool(irp->AssociatedIrp.SystemBuffer);
  if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
  IoFreeIrp(irp);
}

// Builds the request's buffers on the caller's thread.
NTSTATUS AttachBuffers(PIRP irp, const Call& c) {
  irp->UserBuffer = c.Buffer;
  // With system buffering one buffer serves both directions and takes the larger length: a control
  // with 16 bytes in and 64 out gets 64 bytes, the input copied to its start. Other modes allocate
  // only for input.
  ULONG systemSize = c.How == Buffering::System ? std::max(c.Length, c.InputLength) : c.InputLength;
  if (systemSize) {
    PVOID system = ExAllocatePoolWithTag(NonPagedPool, systemSize, kBufferTag);
    if (!system) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed, so any part the driver leaves unwritten reads as zero.
    std::memset(system, 0, systemSize);
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (c.Input && c.InputLength) {
      NTSTATUS s = CopyUser(system, c.Input, c.InputLength, false);
      if (!NT_SUCCESS(s)) return s;
    }
    // IRP_INPUT_OPERATION marks a system buffer whose contents go back to the caller, set only
    // when there is an output buffer the driver writes into.
    if (c.How == Buffering::System && c.Buffer && c.Length && c.Operation == IoWriteAccess)
      irp->Flags |= IRP_INPUT_OPERATION;
  }
  if (c.How == Buffering::Direct && c.Buffer && c.Length) {
    // The MDL is allocated against the IRP, so Send's cleanup finds it in MdlAddress on failure;
    // probing and locking in UserMode faults on pages the caller cannot reach with the requested
    // access.
    PMDL mdl = IoAllocateMdl(c.Buffer, c.Length, FALSE, FALSE, irp);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    NtTryExcept([&] { MmProbeAndLockPages(mdl, UserMode, c.Operation); },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS code) { status = code; });
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Checks and sends the request. Waits when the file object is synchronous or
// no request record is given.
NTSTATUS Send(PFILE_OBJECT fo, Call& c, const Serialise& serial, IO_HARNESS_REQUEST* request,
              PIO_STATUS_BLOCK iosb) {
  // Access, class and buffer checks all run before the IRP is allocated, so a refused request
  // allocates nothing; the first failure is the one returned.
  NTSTATUS status = CheckAccess(fo, c.Sl);
  if (NT_SUCCESS(status)) status = IopCheckInformationClass(c.Sl);
  if (NT_SUCCESS(status)) status = ProbeCaller(c.Buffer, c.Length);
  if (NT_SUCCESS(status)) status = ProbeCaller(c.Input, c.InputLength);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  status = AttachBuffers(irp, c);
  // A failure can leave a system buffer or an MDL attached; pages already locked are unlocked
  // before FreeBuilt releases them.
  if (!NT_SUCCESS(status)) {
    if (irp->MdlAddress && (irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED)) MmUnlockPages(irp->MdlAddress);
    FreeBuilt(irp);
    return status;
  }
  // Without a caller's record the request uses a local one, which works because the no-record path
  // always waits below before returning.
  IO_HARNESS_REQUEST local;
  IO_HARNESS_REQUEST* r = request ? request : &local;
  KeInitializeEvent(&r->Done, NotificationEvent, FALSE);
  r->Iosb = {};
  r->Irp = irp;
  irp->Flags |= c.IrpFlags;
  irp->RequestorMode = UserMode;
  irp->UserEvent = &r->Done;
  irp->UserIosb = &r->Iosb;
  irp->FreeOnCompletion = TRUE;
  irp->Tail.Overlay.OriginalFileObject = fo;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  *sl = c.Sl;
  sl->FileObject = fo;
  r->DispatchStatus = IoCallDriver(target, irp);
  // Only a non-synchronous file object with a caller's record returns straight after dispatch;
  // that record must then outlive the request, since the IRP points at its event and status block.
  if (!serial.Synchronous() && request) return r->DispatchStatus;
  // Otherwise the request is waited for here, and the caller's Serialise stays taken until then.
  status = IoHarnessWait(r);
  if (iosb) *iosb = r->Iosb;
  return status;
}

// A request the fast I/O path answered, reported as a completed one.
NTSTATUS FastDone(IO_HARNESS_REQUEST* request, const IO_STATUS_BLOCK& iosb) {
  if (request) {
    // The event starts signalled, so a later wait on the record returns at once; a null Irp shows
    // no IRP was sent.
    KeInitializeEvent(&request->Done, NotificationEvent, TRUE);
    request->Iosb = iosb;
    request->Irp = nullptr;
    request->DispatchStatus = iosb.Status;
  }
  return iosb.Status;
}

PFAST_IO_DISPATCH FastIo(PFILE_OBJECT fo) { return IoHarnessTargetDevice(fo)->DriverObject->FastIoDispatch; }

// Checks run in order: access, append-only redirection, offset resolution, alignment, probe; then
// the cached fast path, then an IRP. The Serialise lives until return, so it covers the offset
// read, the fast path and the wait in Send.
NTSTATUS ReadWrite(UCHAR major, PFILE_OBJECT fo, LONGLONG offset, ULONG length, PVOID buffer, PIO_STATUS_BLOCK iosb) {
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
  Call c;
  c.Sl.MajorFunction = major;
  NTSTATUS status = CheckAccess(fo, c.Sl);
  if (!NT_SUCCESS(status)) return status;
  ACCESS_MASK granted;
  // A handle with FILE_APPEND_DATA but without FILE_WRITE_DATA passed the access check but may not
  // choose a position, so its offset is replaced.
  if (major == IRP_MJ_WRITE && IoHarnessHandleAccess(fo, &granted) && !(granted & FILE_WRITE_DATA))
    offset = IO_HARNESS_END_OF_FILE;  // a handle that may only append writes at the end
  Serialise serial(fo);
  if (offset == IO_HARNESS_CURRENT_OFFSET) {
    // The current byte offset is kept only for synchronous file objects, so asking for it on any
    // other is an invalid parameter.
    if (!serial.Synchronous()) return STATUS_INVALID_PARAMETER;
    offset = fo->CurrentByteOffset.QuadPart;
  }
  bool toEnd = major == IRP_MJ_WRITE && offset == IO_HARNESS_END_OF_FILE;
  if (offset < 0 && !toEnd) return STATUS_INVALID_PARAMETER;
  if (fo->Flags & FO_NO_INTERMEDIATE_BUFFERING) {
    ULONG sector = target->SectorSize;
    // SectorSize is used as a power-of-two mask: with 512, a 1000-byte length gives 1000 & 511 =
    // 488 and is refused; the offset is not checked for an end-of-file write. AlignmentRequirement
    // is likewise a mask on the buffer address.
    if (sector && ((length & (sector - 1)) || (!toEnd && (offset & (sector - 1))))) return STATUS_INVALID_PARAMETER;
    if (reinterpret_cast<ULONG_PTR>(buffer) & target->AlignmentRequirement) return STATUS_INVALID_PARAMETER;
  }
  status = ProbeCaller(buffer, length);
  if (!NT_SUCCESS(status)) return status;
  LARGE_INTEGER off;
  // An end-of-file write passes a fixed marker instead of a position; every other request passes
  // the resolved offset.
  off.QuadPart = toEnd ? LARGE_INTEGER{{0xFFFFFFFFu, -1}}.QuadPart : offset;
  PFAST_IO_DISPATCH fast = FastIo(fo);
  // The fast path is tried only for synchronous file objects with a cache map, waiting allowed; it
  // writes iosb, so callers must pass one. A FALSE return falls through to an IRP.
  if (serial.Synchronous() && fast && fo->PrivateCacheMap) {
    PFAST_IO_READ_WRITE routine = major == IRP_MJ_READ ? fast->FastIoRead : fast->FastIoWrite;
    if (routine && routine(fo, &off, length, TRUE, 0, buffer, iosb, target)) return iosb->Status;
  }
  // The Read parameters are filled for writes too, Send copying the whole stack location as it
  // stands.
  c.Sl.Parameters.Read.Length = length;
  c.Sl.Parameters.Read.ByteOffset = off;
  c.How = DataBuffering(target);
  c.Buffer = buffer;
  c.Length = length;
  // A read fills the caller's pages, so they are locked for write access; a write only reads them.
  c.Operation = major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess;
  c.IrpFlags = (major == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION) |
               ((fo->Flags & FO_NO_INTERMEDIATE_BUFFERING) ? IRP_NOCACHE : 0);
  if (serial.Synchronous()) c.IrpFlags |= IRP_SYNCHRONOUS_API;
  if (major == IRP_MJ_WRITE && (fo->Flags & FO_WRITE_THROUGH)) c.Sl.Flags |= SL_WRITE_THROUGH;
  return Send(fo, c, serial, nullptr, iosb);
}

// FilePositionInformation of a synchronous file object is the I/O manager's own.
NTSTATUS Position(PFILE_OBJECT fo, PVOID buffer, bool set, PIO_STATUS_BLOCK iosb) {
  FILE_POSITION_INFORMATION position;
  NTSTATUS status;
  if (set) {
    status = CopyUser(&position, buffer, sizeof position, false);
    if (!NT_SUCCESS(status)) return status;
    ULONG sector = IoHarnessTargetDevice(fo)->SectorSize;
    // With a 512-byte sector, a position of 1000 on a no-buffering file is refused; a negative
    // position always is.
    if (position.CurrentByteOffset.QuadPart < 0 ||
        ((fo->Flags & FO_NO_INTERMEDIATE_BUFFERING) && sector && (position.CurrentByteOffset.QuadPart & (sector - 1))))
      return STATUS_INVALID_PARAMETER;
    fo->CurrentByteOffset = position.CurrentByteOffset;
  } else {
    position.CurrentByteOffset = fo->CurrentByteOffset;
    status = CopyUser(buffer, &position, sizeof position, true);
    if (!NT_SUCCESS(status)) return status;
  }
  // Set reports 0 bytes, query reports the structure's size.
  if (iosb) *iosb = IO_STATUS_BLOCK{STATUS_SUCCESS, set ? 0 : sizeof position};
  return STATUS_SUCCESS;
}

template <typename Info, typename Routine>
bool FastQuery(PFILE_OBJECT fo, Routine routine, PVOID buffer, PIO_STATUS_BLOCK iosb, NTSTATUS* status) {
  if (!routine) return false;
  Info local{};
  IO_STATUS_BLOCK fastIosb{};
  // A FALSE from the routine means it did not answer and Information goes on to an IRP; a TRUE
  // answer is copied to the caller, with Information 0 on failure.
  if (!routine(fo, TRUE, &local, &fastIosb, IoHarnessTargetDevice(fo))) return false;
  *status = fastIosb.Status;
  if (NT_SUCCESS(*status)) *status = CopyUser(buffer, &local, sizeof local, true);
  if (iosb) *iosb = IO_STATUS_BLOCK{*status, NT_SUCCESS(*status) ? sizeof local : 0};
  return true;
}

NTSTATUS Information(UCHAR major, PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG cls, PIO_STATUS_BLOCK iosb,
                     PFILE_OBJECT target = nullptr) {
  Call c;
  c.Sl.MajorFunction = major;
  // The rename target only matters for set information; for every other call it is null.
  c.Sl.Parameters.SetFile.FileObject = target;
  bool set = major == IRP_MJ_SET_INFORMATION || major == IRP_MJ_SET_VOLUME_INFORMATION;
  // Query and set take the same places in the stack location.
  c.Sl.Parameters.QueryFile.Length = length;
  c.Sl.Parameters.QueryFile.FileInformationClass = cls;
  NTSTATUS status = CheckAccess(fo, c.Sl);
  if (NT_SUCCESS(status)) status = IopCheckInformationClass(c.Sl);
  if (!NT_SUCCESS(status)) return status;
  Serialise serial(fo);
  bool fileClass = major == IRP_MJ_QUERY_INFORMATION || major == IRP_MJ_SET_INFORMATION;
  // The position class of a synchronous file object never reaches the driver; for other file
  // objects it goes out like any class.
  if (fileClass && cls == FilePositionInformation && serial.Synchronous()) return Position(fo, buffer, set, iosb);
  if (major == IRP_MJ_QUERY_INFORMATION) {
    PFAST_IO_DISPATCH fast = FastIo(fo);
    if (fast && cls == FileBasicInformation &&
        FastQuery<FILE_BASIC_INFORMATION>(fo, fast->FastIoQueryBasicInfo, buffer, iosb, &status))
      return status;
    if (fast && cls == FileStandardInformation &&
        FastQuery<FILE_STANDARD_INFORMATION>(fo, fast->FastIoQueryStandardInfo, buffer, iosb, &status))
      return status;
  }
  // Rename and link read the caller's first byte as the replace flag, which the stack location
  // carries besides the copied buffer.
  if (major == IRP_MJ_SET_INFORMATION && (cls == FileRenameInformation || cls == FileLinkInformation)) {
    BOOLEAN replace = FALSE;
    status = CopyUser(&replace, buffer, 1, false);
    if (!NT_SUCCESS(status)) return status;
    c.Sl.Parameters.SetFile.ReplaceIfExists = replace;
  }
  // Information calls always use a system buffer: set copies the caller's data in, query receives
  // into it.
  c.How = Buffering::System;
  if (set) {
    c.Input = buffer;
    c.InputLength = length;
  } else {
    c.Buffer = buffer;
    c.Length = length;
  }
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  return Send(fo, c, serial, nullptr, iosb);
}

NTSTATUS Control(UCHAR major, PFILE_OBJECT fo, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                 IO_HARNESS_REQUEST* request) {
  Call c;
  c.Sl.MajorFunction = major;
  c.Sl.MinorFunction = major == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0;
  c.Sl.Parameters.DeviceIoControl.IoControlCode = code;
  c.Sl.Parameters.DeviceIoControl.InputBufferLength = inLength;
  c.Sl.Parameters.DeviceIoControl.OutputBufferLength = outLength;
  NTSTATUS status = CheckAccess(fo, c.Sl);
  if (!NT_SUCCESS(status)) return status;
  Serialise serial(fo);
  PFAST_IO_DISPATCH fast = FastIo(fo);
  // Only device control tries fast I/O; a TRUE return is reported through FastDone as a finished
  // request, with the caller's record already signalled.
  if (major == IRP_MJ_DEVICE_CONTROL && fast && fast->FastIoDeviceControl) {
    IO_STATUS_BLOCK iosb{};
    if (fast->FastIoDeviceControl(fo, TRUE, in, inLength, out, outLength, code, &iosb, IoHarnessTargetDevice(fo)))
      return FastDone(request, iosb);
  }
  // The low two bits of the code choose the transfer method; e.g. a code ending in 2 gets an MDL
  // over the output buffer locked for write access.
  switch (code & 3) {
    case 0:  // buffered: in and out share one system buffer
      c.How = Buffering::System;
      c.Input = in;
      c.InputLength = inLength;
      c.Buffer = out;
      c.Length = outLength;
      break;
    case 1:  // in direct: the output buffer is locked for reading by the driver
    case 2:  // out direct
      c.How = Buffering::Direct;
      c.Input = in;
      c.InputLength = inLength;
      c.Buffer = out;
      c.Length = outLength;
      c.Operation = (code & 3) == 1 ? IoReadAccess : IoWriteAccess;
      break;
    default:  // neither
      // Method neither hands the driver the raw input pointer and the output as UserBuffer, with
      // no system buffer or MDL.
      c.Sl.Parameters.DeviceIoControl.Type3InputBuffer = in;
      c.Buffer = out;
      break;
  }
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  // This status block is discarded; a caller that does not wait reads the result from its record.
  IO_STATUS_BLOCK iosb{};
  return Send(fo, c, serial, request, &iosb);
}

}  // namespace

NTSTATUS IoHarnessRead(PFILE_OBJECT fo, LONGLONG offset, ULONG length, PVOID buffer, PIO_STATUS_BLOCK iosb) {
  return ReadWrite(IRP_MJ_READ, fo, offset, length, buffer, iosb);
}
NTSTATUS IoHarnessWrite(PFILE_OBJECT fo, LONGLONG offset, ULONG length, PVOID buffer, PIO_STATUS_BLOCK iosb) {
  return ReadWrite(IRP_MJ_WRITE, fo, offset, length, buffer, iosb);
}

NTSTATUS IoHarnessQueryInformation(PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG infoClass,
                                   PIO_STATUS_BLOCK iosb) {
  return Information(IRP_MJ_QUERY_INFORMATION, fo, buffer, length, infoClass, iosb);
}
NTSTATUS IoHarnessSetInformation(PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG infoClass,
                                 PIO_STATUS_BLOCK iosb) {
  return Information(IRP_MJ_SET_INFORMATION, fo, buffer, length, infoClass, iosb);
}
NTSTATUS IoHarnessSetRenameInformation(PFILE_OBJECT fo, PVOID buffer, ULONG length, PFILE_OBJECT targetDirectory,
                                       PIO_STATUS_BLOCK iosb) {
  return Information(IRP_MJ_SET_INFORMATION, fo, buffer, length, FileRenameInformation, iosb, targetDirectory);
}
NTSTATUS IoHarnessQueryVolumeInformation(PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG fsClass,
                                         PIO_STATUS_BLOCK iosb) {
  return Information(IRP_MJ_QUERY_VOLUME_INFORMATION, fo, buffer, length, fsClass, iosb);
}
NTSTATUS IoHarnessSetVolumeInformation(PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG fsClass,
                                       PIO_STATUS_BLOCK iosb) {
  return Information(IRP_MJ_SET_VOLUME_INFORMATION, fo, buffer, length, fsClass, iosb);
}

NTSTATUS IoHarnessQueryDirectory(PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG infoClass,
                                 PUNICODE_STRING fileName, BOOLEAN restartScan, BOOLEAN singleEntry,
                                 PIO_STATUS_BLOCK iosb) {
  Call c;
  c.Sl.MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
  c.Sl.MinorFunction = IRP_MN_QUERY_DIRECTORY;
  c.Sl.Flags = (restartScan ? SL_RESTART_SCAN : 0) | (singleEntry ? SL_RETURN_SINGLE_ENTRY : 0);
  c.Sl.Parameters.QueryDirectory.Length = length;
  c.Sl.Parameters.QueryDirectory.FileInformationClass = infoClass;
  // The search expression travels as the I/O manager's own copy.
  UNICODE_STRING name{};
  if (fileName && fileName->Length) {
    // Names are UTF-16, so an odd byte count cannot be a whole name.
    if (fileName->Length & 1) return STATUS_INVALID_PARAMETER;
    name.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, fileName->Length, kNameTag));
    if (!name.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    name.Length = name.MaximumLength = fileName->Length;
    NTSTATUS copied = CopyUser(name.Buffer, fileName->Buffer, fileName->Length, false);
    if (!NT_SUCCESS(copied)) {
      ExFreePoolWithTag(name.Buffer, kNameTag);
      return copied;
    }
    c.Sl.Parameters.QueryDirectory.FileName = &name;
  }
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
  c.How = DataBuffering(target);
  c.Buffer = buffer;
  c.Length = length;
  Serialise serial(fo);
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  NTSTATUS status = Send(fo, c, serial, nullptr, iosb);
  // Send was given no record, so it has waited and the driver is done with the copy before it is
  // freed.
  if (name.Buffer) ExFreePoolWithTag(name.Buffer, kNameTag);
  return status;
}

NTSTATUS IoHarnessNotifyChangeDirectory(PFILE_OBJECT fo, PVOID buffer, ULONG length, ULONG filter,
                                        BOOLEAN watchTree, IO_HARNESS_REQUEST* request) {
  Call c;
  c.Sl.MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
  c.Sl.MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
  c.Sl.Flags = watchTree ? SL_WATCH_TREE : 0;
  c.Sl.Parameters.NotifyDirectory.Length = length;
  c.Sl.Parameters.NotifyDirectory.CompletionFilter = filter;
  c.How = DataBuffering(IoHarnessTargetDevice(fo));
  c.Buffer = buffer;
  c.Length = length;
  Serialise serial(fo);
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  IO_STATUS_BLOCK iosb{};
  // The filter is validated by IopCheckInformationClass inside Send; with a record and a
  // non-synchronous file object the call returns while the watch is pending.
  return Send(fo, c, serial, request, &iosb);
}

NTSTATUS IoHarnessFsControl(PFILE_OBJECT fo, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                            IO_HARNESS_REQUEST* request) {
  return Control(IRP_MJ_FILE_SYSTEM_CONTROL, fo, code, in, inLength, out, outLength, request);
}
NTSTATUS IoHarnessDeviceControl(PFILE_OBJECT fo, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                                IO_HARNESS_REQUEST* request) {
  return Control(IRP_MJ_DEVICE_CONTROL, fo, code, in, inLength, out, outLength, request);
}

NTSTATUS IoHarnessLock(PFILE_OBJECT fo, LONGLONG offset, LONGLONG length, ULONG key, BOOLEAN failImmediately,
                       BOOLEAN exclusive, IO_HARNESS_REQUEST* request) {
  Call c;
  c.Sl.MajorFunction = IRP_MJ_LOCK_CONTROL;
  c.Sl.MinorFunction = IRP_MN_LOCK;
  NTSTATUS status = CheckAccess(fo, c.Sl);
  if (!NT_SUCCESS(status)) return status;
  Serialise serial(fo);
  LARGE_INTEGER off = MakeLargeInteger(offset), len = MakeLargeInteger(length);
  PFAST_IO_DISPATCH fast = FastIo(fo);
  if (fast && fast->FastIoLock) {
    IO_STATUS_BLOCK iosb{};
    if (fast->FastIoLock(fo, &off, &len, PsGetCurrentProcess(), key, failImmediately, exclusive, &iosb,
                         IoHarnessTargetDevice(fo)))
      return FastDone(request, iosb);
  }
  IO_HARNESS_REQUEST local;
  IO_HARNESS_REQUEST* r = request ? request : &local;
  // The stack location holds a pointer to the length, so it is kept in the request record, which
  // lasts as long as the request; with no record Send waits, so the local record suffices.
  r->LockLength = len;
  c.Sl.Flags = (failImmediately ? SL_FAIL_IMMEDIATELY : 0) | (exclusive ? SL_EXCLUSIVE_LOCK : 0);
  c.Sl.Parameters.LockControl.Length = &r->LockLength;
  c.Sl.Parameters.LockControl.Key = key;
  c.Sl.Parameters.LockControl.ByteOffset = off;
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  IO_STATUS_BLOCK iosb{};
  return Send(fo, c, serial, request, &iosb);
}

NTSTATUS IoHarnessUnlock(PFILE_OBJECT fo, LONGLONG offset, LONGLONG length, ULONG key, PIO_STATUS_BLOCK iosb) {
  Call c;
  c.Sl.MajorFunction = IRP_MJ_LOCK_CONTROL;
  c.Sl.MinorFunction = IRP_MN_UNLOCK_SINGLE;
  NTSTATUS status = CheckAccess(fo, c.Sl);
  if (!NT_SUCCESS(status)) return status;
  Serialise serial(fo);
  LARGE_INTEGER off = MakeLargeInteger(offset), len = MakeLargeInteger(length);
  PFAST_IO_DISPATCH fast = FastIo(fo);
  if (fast && fast->FastIoUnlockSingle) {
    IO_STATUS_BLOCK local{};
    if (fast->FastIoUnlockSingle(fo, &off, &len, PsGetCurrentProcess(), key, &local, IoHarnessTargetDevice(fo))) {
      if (iosb) *iosb = local;
      return local.Status;
    }
  }
  // len can live on the stack because Send, given no record, waits before returning.
  c.Sl.Parameters.LockControl.Length = &len;
  c.Sl.Parameters.LockControl.Key = key;
  c.Sl.Parameters.LockControl.ByteOffset = off;
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  return Send(fo, c, serial, nullptr, iosb);
}

// Flush has no check of its own before Serialise; Send's check needs write or append access.
NTSTATUS IoHarnessFlush(PFILE_OBJECT fo, PIO_STATUS_BLOCK iosb) {
  Call c;
  c.Sl.MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Serialise serial(fo);
  c.IrpFlags = serial.Synchronous() ? IRP_SYNCHRONOUS_API : 0;
  return Send(fo, c, serial, nullptr, iosb);
}
