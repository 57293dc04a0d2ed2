// The request modules of OstrelUDF: one per request kind. Each installs its
// common routines with UdfSetCommonRoutine from its own install routine,
// called by the driver's entry.
#pragma once

#include "udf_core.h"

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
