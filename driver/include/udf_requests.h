// The request modules of OstrelUDF: one common routine per request kind,
// each installed by its module's install routine from the driver's entry,
// and the fast-I/O entry points.
#pragma once

#include "udf_files.h"

// ---- Read and write ------------------------------------------------------------------------
NTSTATUS UdfDispatchRead(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfDispatchWrite(PIRP_CONTEXT context, PIRP irp);
void UdfInstallReadWriteRoutines();

// ---- Fast I/O, byte-range locks and device control ------------------------------------------
// Recomputes the file's IsFastIoPossible under its mutex: not possible unless
// the volume is mounted and the oplock allows it; questionable while the file
// lock says so.
void UdfRecomputeFastIo(PIRP_CONTEXT context, PFCB fcb);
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

// ---- Create ---------------------------------------------------------------------------------
NTSTATUS UdfDispatchCreate(PIRP_CONTEXT context, PIRP irp);
void UdfInstallCreateRoutines();

// ---- Directory control -----------------------------------------------------------------
NTSTATUS UdfDispatchDirectoryControl(PIRP_CONTEXT context, PIRP irp);
// Reports a change of `fcb` to the volume's directory watches.
void UdfReportChange(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, ULONG filter, ULONG action);
void UdfInstallDirectoryControlRoutines();
