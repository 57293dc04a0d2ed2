// The files subsystem: name handling, the open-name table, directory
// streams, cache support and the opening of file records. The request
// modules (create, directory control, read...) build on it.
#pragma once

#include "udf_icb.h"

// ---- Opening file records ---------------------------------------------------------------
// Information values of a create.
#define FILE_SUPERSEDED 0
#define FILE_OPENED 1
#define FILE_CREATED 2
#define FILE_OVERWRITTEN 3
#define FILE_EXISTS 4
#define FILE_DOES_NOT_EXIST 5

// OpenContext flags set by create.
#define OPEN_FLAG_BY_FILE_ID 0x1
#define OPEN_FLAG_RELATIVE_BY_ID 0x2
#define OPEN_FLAG_IGNORE_CASE 0x4
#define OPEN_FLAG_DELETE_ON_CLOSE 0x10

// The create's disposition and its desired access, from the stack location.
inline ULONG UdfCreateDisposition(PIO_STACK_LOCATION sl) { return sl->Parameters.Create.Options >> 24; }
inline ACCESS_MASK* UdfCreateDesiredAccess(PIO_STACK_LOCATION sl) {
  return &sl->Parameters.Create.SecurityContext->DesiredAccess;
}

// `fcb` is the caller's variable holding the record it has acquired; when the
// oplock package takes the request, the record is released through it (the
// request context's IoContext points at it meanwhile) and *oplockTook is set.
NTSTATUS UdfOpenExistingFcb(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PFCB* fcb, LinkEntry* link,
                            TYPE_OF_OPEN type, BOOLEAN ignoreCase, ULONG disposition, POPEN_CONTEXT related,
                            PBOOLEAN oplockTook);
NTSTATUS UdfOpenById(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb);
NTSTATUS UdfOpenTargetDirectory(PIRP_CONTEXT context, PFILE_OBJECT fileObject, PFCB directory,
                                ACCESS_MASK desiredAccess, USHORT shareAccess, BOOLEAN targetExists);
// Before an open that asks for the exclusive use of the volume (the caller
// holds the volume exclusively and no record): no handle may be open; the
// streams are purged and the queued closes run.
NTSTATUS UdfPrepareVolumeLock(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfCompleteOpen(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb, LinkEntry* link,
                         TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess, PBOOLEAN oplockTook);
NTSTATUS UdfCompleteOpenWithShare(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb,
                                  LinkEntry* link, TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess,
                                  PBOOLEAN oplockTook);

// ---- Cache support ------------------------------------------------------------------------
// The record's internal stream file (directories, the metadata stream): read
// only, cached with pin access; it holds one reference on the record and
// one on the volume while it exists.
NTSTATUS UdfOpenStreamFile(PIRP_CONTEXT context, PVCB vcb, PFCB fcb);
void UdfCloseStreamFile(PIRP_CONTEXT context, PFCB fcb);
// Every stream of the volume purged (STATUS_UNABLE_TO_DELETE_SECTION when one
// could not be); with `closeStreams` the internal streams are closed too.
NTSTATUS UdfPurgeAllStreams(PIRP_CONTEXT context, PVCB vcb, BOOLEAN closeStreams);
