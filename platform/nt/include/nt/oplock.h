// Opportunistic locks: the owner of an oplock is told (its pending request
// completes) when another open, read, write, lock or size change wants the
// file, and those requests wait until the owner acknowledges the break.
#pragma once

#include "nt/io.h"

typedef PVOID OPLOCK;
typedef PVOID* POPLOCK;
typedef void (*POPLOCK_WAIT_COMPLETE_ROUTINE)(PVOID context, PIRP irp);
typedef void (*POPLOCK_FS_PREPOST_IRP)(PVOID context, PIRP irp);

#define FSCTL_REQUEST_OPLOCK_LEVEL_1 0x00090000u
#define FSCTL_REQUEST_OPLOCK_LEVEL_2 0x00090004u
#define FSCTL_REQUEST_BATCH_OPLOCK 0x00090008u
#define FSCTL_OPLOCK_BREAK_ACKNOWLEDGE 0x0009000Cu
#define FSCTL_OPBATCH_ACK_CLOSE_PENDING 0x00090010u
#define FSCTL_OPLOCK_BREAK_NOTIFY 0x00090014u
#define FSCTL_OPLOCK_BREAK_ACK_NO_2 0x00090050u
#define FSCTL_REQUEST_FILTER_OPLOCK 0x0009005Cu

// The Information of a completed oplock request: what the oplock became.
#define FILE_OPLOCK_BROKEN_TO_LEVEL_2 0x00000007u
#define FILE_OPLOCK_BROKEN_TO_NONE 0x00000008u
#define FILE_OPBATCH_BREAK_UNDERWAY 0x00000009u

#define STATUS_OPLOCK_NOT_GRANTED NTS(0xC00000E2)
#define STATUS_INVALID_OPLOCK_PROTOCOL NTS(0xC00000E3)

void FsRtlInitializeOplock(POPLOCK oplock);
// Completes every request the oplock still holds (oplock requests as broken
// to none, waiting requests through their completion routines).
void FsRtlUninitializeOplock(POPLOCK oplock);
// The oplock FSCTLs. Level 1, batch and filter requests are granted to an
// asynchronous request when `openCount` is 1 and no oplock is held; a level 2
// request when `openCount` (for level 2: the file has byte-range locks) is 0
// and no exclusive oplock is held. A granted request stays pending (its
// completion is the break notice) and the status is STATUS_PENDING; anything
// else completes the request with its status. Out of pool: the request
// completes with STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS FsRtlOplockFsctrl(POPLOCK oplock, PIRP irp, ULONG openCount);
// Breaks what the request conflicts with. A create, read, write, lock or
// end-of-file/allocation change from another file object than the owner of an
// exclusive oplock starts its break and waits for the acknowledgement: with a
// completion routine the pre-post routine is called, the request is kept and
// STATUS_PENDING returned, and the completion routine is called with it when
// the break ends (status STATUS_SUCCESS, or STATUS_CANCELLED when it was
// cancelled meanwhile); without one the caller waits here. A create with
// FILE_COMPLETE_IF_OPLOCKED gets STATUS_OPLOCK_BREAK_IN_PROGRESS at once.
// Level 2 oplocks are broken to none by writes, locks, size changes and
// overwriting creates, without waiting. A cleanup releases the oplocks of its
// file object.
NTSTATUS FsRtlCheckOplock(POPLOCK oplock, PIRP irp, PVOID context, POPLOCK_WAIT_COMPLETE_ROUTINE completionRoutine,
                          POPLOCK_FS_PREPOST_IRP postIrpRoutine);
// FALSE while a break runs or level 2 oplocks are held.
BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK oplock);
// TRUE while a batch or filter oplock is held, breaking or not.
BOOLEAN FsRtlCurrentBatchOplock(POPLOCK oplock);
