// The request modules of OstrelUDF: one common routine per request kind,
// each installed by its module's install routine from the driver's entry,
// and the fast-I/O entry points.
#pragma once

#include "nt/infoclass.h"
#include "udf_mount.h"
#include "udf_writers.h"

// ---- Driver entry and global data (driver_entry.cpp) ---------------------------------------
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void UdfInitGlobalData(PDRIVER_OBJECT driver, PDEVICE_OBJECT* fileSystemDevice);

// ---- Read and write ------------------------------------------------------------------------
NTSTATUS UdfDispatchRead(PIRP_CONTEXT context, PIRP irp);
// A user's file object gets its cache map at its first cached read or write
// (read.cpp), with the file's sizes and the read-ahead granularity.
void UdfCacheUserFile(PFILE_OBJECT fo, PFCB fcb);
NTSTATUS UdfDispatchWrite(PIRP_CONTEXT context, PIRP irp);
// [valid data length, end) of a data file reads as zeros on the disc too,
// before the valid data length moves over it unwritten (valid_data.cpp);
// the caller holds the file exclusive and moves the length itself.
void UdfZeroPastValidData(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, LONGLONG end);
void UdfInstallReadRoutines();
void UdfInstallWriteRoutines();

// ---- Fast I/O, byte-range locks and device control ------------------------------------------
BOOLEAN UdfFastIoCheckIfPossible(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait,
                                 ULONG lockKey, BOOLEAN checkForRead, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastIoRead(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait, ULONG lockKey,
                      PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastIoWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait, ULONG lockKey,
                       PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastLock(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, PLARGE_INTEGER length, PEPROCESS process,
                    ULONG key, BOOLEAN failImmediately, BOOLEAN exclusive, PIO_STATUS_BLOCK iosb,
                    PDEVICE_OBJECT device);
BOOLEAN UdfFastUnlockSingle(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, PLARGE_INTEGER length,
                            PEPROCESS process, ULONG key, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastUnlockAll(PFILE_OBJECT fileObject, PEPROCESS process, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastUnlockAllByKey(PFILE_OBJECT fileObject, PVOID process, ULONG key, PIO_STATUS_BLOCK iosb,
                              PDEVICE_OBJECT device);
// Fills the read, write, check and lock slots of the fast-I/O table.
void UdfInstallFastIoRoutines();

NTSTATUS UdfDispatchLockControl(PIRP_CONTEXT context, PIRP irp);
void UdfInstallLockControlRoutines();

NTSTATUS UdfDispatchDeviceControl(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfTranslateDvdKeyRequest(PIRP_CONTEXT context, PIRP irp, PFCB fcb);
NTSTATUS UdfTranslateDvdStructureRequest(PIRP_CONTEXT context, PIRP irp, PFCB fcb);
// Completion of a request passed to the drive: carries the pending mark up.
NTSTATUS UdfMarkPendingCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
void UdfInstallDeviceControlRoutines();

// ---- File information ---------------------------------------------------------------
NTSTATUS UdfDispatchQueryInformation(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfDispatchSetInformation(PIRP_CONTEXT context, PIRP irp);
// What a file record answers for the basic, standard and network-open
// classes. The requests and the fast-I/O queries both fill their records
// here, so the answer does not depend on the path the I/O manager takes.
// `link` is the name the handle was opened by (may be none). The standard
// and network-open records cannot be answered while a file's allocation is
// not known yet (FALSE).
void UdfFillBasicInfo(PFCB fcb, const LinkEntry* link, FILE_BASIC_INFORMATION* out);
BOOLEAN UdfFillStandardInfo(PFCB fcb, FILE_STANDARD_INFORMATION* out);
BOOLEAN UdfFillNetworkOpenInfo(PFCB fcb, const LinkEntry* link, FILE_NETWORK_OPEN_INFORMATION* out);
// The name an open was made by (create keeps it in the open's create word).
inline LinkEntry* UdfOpenLink(POPEN_CONTEXT open) {
  return open ? static_cast<LinkEntry*>(open->CreateWord) : nullptr;
}

// The fast-I/O query slots.
BOOLEAN UdfFastQueryBasicInfo(PFILE_OBJECT fileObject, BOOLEAN wait, PFILE_BASIC_INFORMATION buffer,
                              PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastQueryStandardInfo(PFILE_OBJECT fileObject, BOOLEAN wait, PFILE_STANDARD_INFORMATION buffer,
                                 PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN UdfFastQueryNetworkInfo(PFILE_OBJECT fileObject, BOOLEAN wait, PFILE_NETWORK_OPEN_INFORMATION buffer,
                                PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
// The set classes (set_info.cpp, set_size.cpp); the caller holds the file
// exclusively. Metadata may be written on a volume that accepts changes and
// has a space bitmap or free blocks above its reserve.
BOOLEAN UdfMetadataWritable(PVCB vcb);
NTSTATUS UdfSetAllocationInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fileObject, PFCB fcb);
// Advance-only requests (the lazy writer's) only raise the File Entry's
// length, up to the file size; other requests grow the allocation before
// the size.
NTSTATUS UdfSetEndOfFileInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fileObject, PFCB fcb);
// Times and attributes (set_basic.cpp); the caller holds the parent, then
// the file, exclusively.
NTSTATUS UdfSetBasicInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fileObject, PFCB fcb, POPEN_CONTEXT open);
// A new name, in the directory or another one (set_rename.cpp); the caller
// holds the volume, the file's directory and the target, then the file,
// exclusively.
NTSTATUS UdfSetRenameInfo(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fileObject, PFCB fcb);
// Installs the query and set information requests and the fast queries.
void UdfInstallFileInfoRoutines();

// ---- Volume information ---------------------------------------------------------------
NTSTATUS UdfDispatchQueryVolumeInformation(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfDispatchSetVolumeInformation(PIRP_CONTEXT context, PIRP irp);
// The file-system name for a UDF revision: "KSO UDFd.dd", or "KSO UDF    ".
void UdfFileSystemName(USHORT revision, WCHAR name[11]);
void UdfInstallVolumeInfoRoutines();
// ---- Close -------------------------------------------------------------------------------
void UdfInstallCloseRoutines();
NTSTATUS UdfDispatchClose(PIRP_CONTEXT context, PIRP irp);

// ---- PnP --------------------------------------------------------------------------------
void UdfInstallPnpRoutines();
NTSTATUS UdfDispatchPnp(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfPnpQueryRemove(PIRP_CONTEXT context, PIRP irp, PVCB vcb);
NTSTATUS UdfPnpRemove(PIRP_CONTEXT context, PIRP irp, PVCB vcb);
NTSTATUS UdfPnpCancelRemove(PIRP_CONTEXT context, PIRP irp, PVCB vcb);
NTSTATUS UdfPnpSurpriseRemoval(PIRP_CONTEXT context, PIRP irp, PVCB vcb);

// ---- Cleanup ------------------------------------------------------------------------------
void UdfInstallCleanupRoutines();
NTSTATUS UdfDispatchCleanup(PIRP_CONTEXT context, PIRP irp);
// A deleted file's storage goes back to the space manager at its last
// cleanup: its blocks, its continuation blocks and its ICB block (an entry
// never written back has none), its place in the file table and its full
// name. With a `holder` (the directory that dropped its name) the blocks
// stay held on it until its entry is written back.
void UdfReleaseFileStorage(PIRP_CONTEXT context, PFCB fcb, PFCB holder = nullptr);

// ---- Flush and shutdown ------------------------------------------------------------------
// `condition` is the file condition applied after a flush: 1 keeps the
// records as they are, 2 marks each flushed record bad.
void UdfInstallFlushRoutines();
NTSTATUS UdfDispatchFlushBuffers(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfFlushCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS UdfFlushVolume(PIRP_CONTEXT context, PVCB vcb, ULONG condition);
NTSTATUS UdfFlushFcbTree(PIRP_CONTEXT context, PFCB top, ULONG condition);
NTSTATUS UdfFlushFcb(PIRP_CONTEXT context, PFCB fcb, ULONG condition);
// Flush, then purge a file's sections (a directory's parent held first);
// and the same for every data file below a directory, the volume's queued
// closes run as they grow. The request must be able to wait.
NTSTATUS UdfFlushAndPurgeFcb(PIRP_CONTEXT context, PFCB fcb, ULONG condition);
NTSTATUS UdfFlushAndPurgeTree(PIRP_CONTEXT context, PFCB top, ULONG condition);
// What the volume's write-back holds, written to the drive and the drive's
// cache synchronised (nothing on a read-only volume).
NTSTATUS UdfFlushToDrive(PIRP_CONTEXT context, PVCB vcb);
// The shutdown work of every mounted volume (the SHUTDOWN request's routine).
NTSTATUS UdfShutdownVolumes(PIRP_CONTEXT context, PIRP irp);

// ---- Create ---------------------------------------------------------------------------------
NTSTATUS UdfDispatchCreate(PIRP_CONTEXT context, PIRP irp);
void UdfInstallCreateRoutines();

// ---- Overwrite and supersede (overwrite.cpp) ------------------------------------------
// The truncation create asks for (UDF_OVERWRITE_ROUTINE), installed with
// the create routines.
NTSTATUS UdfOverwriteFile(PIRP_CONTEXT context, PFILE_OBJECT fileObject, PFCB fcb, ULONG attributes,
                          BOOLEAN supersede);
void UdfInstallOverwriteRoutine();

// ---- New files and directories (new_files.cpp) -----------------------------------------
// Makes the name in `parent` (held exclusively, with its links loaded) at
// the FID cursor's place and opens the new file or directory for the
// create's file object; `name` keeps the caller's case. The request's
// information is FILE_CREATED. A failure leaves the directory as it was
// (the FID appended is deleted again, by its place in the stream).
NTSTATUS UdfCreateNewFile(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB parent, PCUNICODE_STRING name,
                          FidContext* fid, ULONG attributes, BOOLEAN ignoreCase);
NTSTATUS UdfCreateNewDirectory(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB parent,
                               PCUNICODE_STRING name, FidContext* fid, ULONG attributes, BOOLEAN ignoreCase);

// ---- Directory control -----------------------------------------------------------------
NTSTATUS UdfDispatchDirectoryControl(PIRP_CONTEXT context, PIRP irp);
// Reports a change of `fcb` to the volume's directory watches.
void UdfReportChange(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, ULONG filter, ULONG action);
void UdfInstallDirectoryControlRoutines();
