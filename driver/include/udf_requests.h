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

// ---- Close and delayed close ------------------------------------------------------
void UdfInstallCloseRoutines();
NTSTATUS UdfDispatchClose(PIRP_CONTEXT context, PIRP irp);
BOOLEAN UdfShouldDelayClose(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, TYPE_OF_OPEN type);
BOOLEAN UdfCloseFcbReference(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, ULONG userReference, BOOLEAN ignoreWait);
void UdfQueueCloseContext(PIRP_CONTEXT context, PFCB fcb, ULONG userReference, BOOLEAN delayed);
void UdfStartCloseWorker(PVCB vcb);
// Runs the volume's queued closes (and the deferred write-backs due). TRUE
// when it runs as the close work item; the dismount, purge, volume-lock and
// flush-and-purge paths call it directly with FALSE.
void UdfRunDelayedCloses(BOOLEAN runAsWorkItem, PVCB vcb);
// The next queued close of the volume: a request context (an async close) or
// a CloseContext (a delayed close), told apart by their node type; or null.
PVOID UdfNextQueuedClose(PVCB vcb);
// Deferred write-back of modified files (the write path fills them in).
void UdfDeferClose(PIRP_CONTEXT context, PFCB fcb);
void UdfQueueDeferredClose(PIRP_CONTEXT context, PFCB fcb);
// Takes a file off its deferred queue; it stays modified.
void UdfRemoveDeferredClose(PIRP_CONTEXT context, PFCB fcb);
CloseContext* UdfNextDeferredClose(PIRP_CONTEXT context, PVCB vcb);
// Drops the deferred closes of a read-only volume (nothing can be written
// there); the write-back of a writable volume comes with the write path.
void UdfDrainDeferredCloses(PVCB vcb);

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

// ---- Flush and shutdown ------------------------------------------------------------------
// `condition` is the file condition applied after a flush: 1 keeps the
// records as they are, 2 marks each flushed record bad.
void UdfInstallFlushRoutines();
NTSTATUS UdfDispatchFlushBuffers(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfFlushCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS UdfFlushVolume(PIRP_CONTEXT context, PVCB vcb, ULONG condition);
NTSTATUS UdfFlushFcbTree(PIRP_CONTEXT context, PFCB top, ULONG condition);
NTSTATUS UdfFlushFcb(PIRP_CONTEXT context, PFCB fcb, ULONG condition);
// The shutdown work of every mounted volume (the SHUTDOWN request's routine).
NTSTATUS UdfShutdownVolumes(PIRP_CONTEXT context, PIRP irp);

// ---- Create ---------------------------------------------------------------------------------
NTSTATUS UdfDispatchCreate(PIRP_CONTEXT context, PIRP irp);
void UdfInstallCreateRoutines();

// ---- Directory control -----------------------------------------------------------------
NTSTATUS UdfDispatchDirectoryControl(PIRP_CONTEXT context, PIRP irp);
// Reports a change of `fcb` to the volume's directory watches.
void UdfReportChange(PIRP_CONTEXT context, PVCB vcb, PFCB fcb, ULONG filter, ULONG action);
void UdfInstallDirectoryControlRoutines();
