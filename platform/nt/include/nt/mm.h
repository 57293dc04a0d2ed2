// Memory manager: the image and data sections of a file as a file system
// sees them through its section-object-pointers record.
//
// The data section (DataSectionObject) exists while the file is cached or a
// user view maps it; the image section (ImageSectionObject) while a test
// gives the file one. Tests stand in for processes that map files.
#pragma once

#include "nt/fsrtl.h"

enum MMFLUSH_TYPE { MmFlushForDelete, MmFlushForWrite };

// TRUE when the file has no image section or it could be deleted (no process
// has it mapped); the section is then gone.
BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS sop, MMFLUSH_TYPE flushType);
// FALSE when an image section is in use, or a user view maps the file beyond
// `newFileSize` (NULL: 0).
BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER newFileSize);

// ---- Test control: processes that map the file --------------------------------------
// An image section for the file, mapped by a process (`inUse`) or not.
void MmCreateImageSectionForTest(PSECTION_OBJECT_POINTERS sop, BOOLEAN inUse);
void MmSetImageSectionInUseForTest(PSECTION_OBJECT_POINTERS sop, BOOLEAN inUse);
// A user view of [offset, offset+length) of the file: creates the data
// section when missing and sets FSRTL_FLAG_USER_MAPPED_FILE in the common
// FCB header at the file object's FsContext (the flag stays, as on NT).
// Returns the view for MmUnmapUserViewForTest; raises
// STATUS_INSUFFICIENT_RESOURCES when no pool is left.
PVOID MmMapUserViewForTest(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length);
void MmUnmapUserViewForTest(PVOID view);
// The modified page writer set off by memory pressure: the dirty cached
// pages of [offset, offset+length) of the file (NULL offset: all of them)
// are written on a system thread, as NT writes modified pages behind the
// lazy writer's back: in paging writes of up to 64 KB (IRP_PAGING_IO |
// IRP_NOCACHE, not IRP_SYNCHRONOUS_PAGING_IO), pinned pages and pages past
// the valid data length included, under FSRTL_MOD_WRITE_TOP_LEVEL_IRP, with
// no AdvanceOnly end-of-file update after them. Each write is bracketed by
// the driver's AcquireForModWrite/ReleaseForModWrite fast I/O slots or,
// without them, by FsRtl's choice of resource (the main resource exclusive
// for a write ending past the valid data length, else the paging resource
// shared), taken without waiting: a write whose resource is busy is not
// made, and a failed write leaves its pages dirty. Returns at once;
// NtWaitForIdle waits for the writes.
void MmWriteModifiedPagesForTest(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER offset, ULONG length);
// Drops whatever sections the tests left on the record.
void MmDeleteSectionsForTest(PSECTION_OBJECT_POINTERS sop);
