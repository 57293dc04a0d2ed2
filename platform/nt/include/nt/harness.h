// Test harness: loads a driver and sends it requests the way the I/O manager
// does (fast I/O first where the driver offers it), including asynchronous
// requests whose completion arrives on another thread.
#pragma once

#include "nt/io.h"
#include "ostrel/clock.h"

// Builds a driver object (every major function rejected by default) and calls
// the driver's entry on the calling thread as a system thread.
NTSTATUS IoLoadDriver(PDRIVER_INITIALIZE entry, const char16_t* name, PDRIVER_OBJECT* driver);
// Frees a driver object whose devices are all deleted (test teardown).
void IoFreeDriverObject(PDRIVER_OBJECT driver);
// A named device, following symbolic links; NULL when unknown.
PDEVICE_OBJECT IoLookupDevice(const char16_t* name);
BOOLEAN IoSymbolicLinkExists(const char16_t* name);
// Offers the medium of a storage device to the registered file systems.
NTSTATUS IoMountVolume(PDEVICE_OBJECT realDevice);
// Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification.
void IoShutdownSystem();

// A file object for an open through `device` (a storage device with a mounted
// volume, or a device opened directly). One reference; the last
// ObDereferenceObject sends IRP_MJ_CLOSE.
PFILE_OBJECT IoHarnessCreateFileObject(PDEVICE_OBJECT device, const char16_t* name, ULONG flags);
// The device a file object's requests go to: the volume device of its VPB,
// or the device itself.
PDEVICE_OBJECT IoHarnessTargetDevice(PFILE_OBJECT fileObject);

// One request in flight.
struct IO_HARNESS_REQUEST {
  KEVENT Done;
  IO_STATUS_BLOCK Iosb;
  NTSTATUS DispatchStatus;
  PIRP Irp;
  LARGE_INTEGER LockLength;  // a lock request's length lives as long as the request
  LARGE_INTEGER AllocationSize{};  // set by the caller: a create's allocation size
};
// Builds an IRP with the given stack location (major, minor, flags and
// parameters), user buffer and IRP flags, for the file object (or straight to
// `device` when the file object is NULL), and calls the driver. The IRP's
// thread is the calling thread; requestor mode is UserMode. Returns the
// dispatch routine's status; request->Done is set at completion.
NTSTATUS IoHarnessSend(PDEVICE_OBJECT device, PFILE_OBJECT fileObject, const IO_STACK_LOCATION& location,
                       PVOID userBuffer, ULONG irpFlags, IO_HARNESS_REQUEST* request);
// The same, waiting for completion; returns the final status.
NTSTATUS IoHarnessCall(PDEVICE_OBJECT device, PFILE_OBJECT fileObject, const IO_STACK_LOCATION& location,
                       PVOID userBuffer, ULONG irpFlags, PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessWait(IO_HARNESS_REQUEST* request, uint64_t timeoutMs = ostrel::Clock::kForever);

// Opens `name` on `device` as NtCreateFile does: a storage device whose
// medium is not mounted is offered to the file systems first; the create goes
// to the mounted volume (or to `device` itself when it has no volume). On
// success the file object has a handle (FO_HANDLE_CREATED); on failure it is
// freed without a close. FO_OPENED_CASE_SENSITIVE in `fileObjectFlags` is an
// open without OBJ_CASE_INSENSITIVE: the create carries SL_CASE_SENSITIVE.
NTSTATUS IoHarnessOpen(PDEVICE_OBJECT device, const char16_t* name, ACCESS_MASK desiredAccess, ULONG disposition,
                       ULONG createOptions, USHORT shareAccess, ULONG fileObjectFlags, PFILE_OBJECT* fileObject,
                       PIO_STATUS_BLOCK iosb);

// The open of a rename's (or link's) target that NtSetInformationFile makes
// for a new name with a path: the create carries SL_OPEN_TARGET_DIRECTORY,
// so the file system opens the folder that would hold `name` and leaves its
// last component as the file object's name; iosb->Information says whether
// a file of that name exists (FILE_EXISTS) or not (FILE_DOES_NOT_EXIST).
NTSTATUS IoHarnessOpenTargetDirectory(PDEVICE_OBJECT device, const char16_t* name, ACCESS_MASK desiredAccess,
                                      USHORT shareAccess, ULONG fileObjectFlags, PFILE_OBJECT* fileObject,
                                      PIO_STATUS_BLOCK iosb);

// Read and write as NtReadFile/NtWriteFile do: fast I/O first, then an IRP.
// A write through a FO_WRITE_THROUGH file object carries SL_WRITE_THROUGH.
NTSTATUS IoHarnessRead(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, PVOID buffer, PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessWrite(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, PVOID buffer,
                        PIO_STATUS_BLOCK iosb);
// A cached write as a kernel component (the file server) sends it, into the
// cache's own pages: the MDL chain for the range is asked for (the fast I/O
// PrepareMdlWrite slot where the driver offers it and the file is cached,
// else an IRP_MJ_WRITE with IRP_MN_MDL, SL_WRITE_THROUGH on a write-through
// file object), `data` is copied into it, and the chain is handed back
// (the MdlWriteComplete slot, else IRP_MN_COMPLETE_MDL). Kernel mode; the
// status of the first step that failed.
NTSTATUS IoHarnessMdlWrite(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, const void* data,
                           PIO_STATUS_BLOCK iosb);
// Cleanup (handle closed) then the handle's reference dropped.
NTSTATUS IoHarnessCloseHandle(PFILE_OBJECT fileObject);
#include "nt/harness_services.h"
