// The system services over the harness: what NtReadFile, NtQueryInformationFile
// and their kin do before and around the request a file system sees.
//
// Before any request is built: the handle's granted access for the operation
// (STATUS_ACCESS_DENIED), the information class (STATUS_INVALID_INFO_CLASS)
// and its buffer minimum (STATUS_INFO_LENGTH_MISMATCH), and the parameters
// (STATUS_INVALID_PARAMETER). Query and set information travel in a system
// buffer; directory, read and write buffers go as the target device asks
// (DO_BUFFERED_IO a system buffer, DO_DIRECT_IO a locked MDL, else the
// caller's address). Output in a system buffer is copied back in the
// caller's context when the request completes. Fast I/O is tried first where
// the driver offers it.
//
// A file object opened for synchronous I/O carries one request at a time; a
// missing offset (IO_HARNESS_CURRENT_OFFSET) is its CurrentByteOffset, which
// the file system keeps; the call waits for the request and returns its
// final status. For other file objects a call with a `request` returns the
// dispatch status and request->Done tells the end; without one it waits.
#pragma once

#include "nt/harness.h"
#include "nt/infoclass.h"

#define IO_HARNESS_CURRENT_OFFSET (-2LL)  // FILE_USE_FILE_POINTER_POSITION
#define IO_HARNESS_END_OF_FILE (-1LL)      // FILE_WRITE_TO_END_OF_FILE (LowPart 0xFFFFFFFF, HighPart -1)

NTSTATUS IoHarnessQueryInformation(PFILE_OBJECT fileObject, PVOID buffer, ULONG length, ULONG infoClass,
                                   PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessSetInformation(PFILE_OBJECT fileObject, PVOID buffer, ULONG length, ULONG infoClass,
                                 PIO_STATUS_BLOCK iosb);
// FileRenameInformation as NtSetInformationFile sends it for a new name
// with a path: `targetDirectory` is the target-directory open it made (whose
// name is the new last component), or null for a name in the same directory.
NTSTATUS IoHarnessSetRenameInformation(PFILE_OBJECT fileObject, PVOID buffer, ULONG length,
                                       PFILE_OBJECT targetDirectory, PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessQueryVolumeInformation(PFILE_OBJECT fileObject, PVOID buffer, ULONG length, ULONG fsClass,
                                         PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessSetVolumeInformation(PFILE_OBJECT fileObject, PVOID buffer, ULONG length, ULONG fsClass,
                                       PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessQueryDirectory(PFILE_OBJECT fileObject, PVOID buffer, ULONG length, ULONG infoClass,
                                 PUNICODE_STRING fileName, BOOLEAN restartScan, BOOLEAN singleEntry,
                                 PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessNotifyChangeDirectory(PFILE_OBJECT fileObject, PVOID buffer, ULONG length, ULONG filter,
                                        BOOLEAN watchTree, IO_HARNESS_REQUEST* request);
NTSTATUS IoHarnessFsControl(PFILE_OBJECT fileObject, ULONG code, PVOID in, ULONG inLength, PVOID out,
                            ULONG outLength, IO_HARNESS_REQUEST* request);
NTSTATUS IoHarnessDeviceControl(PFILE_OBJECT fileObject, ULONG code, PVOID in, ULONG inLength, PVOID out,
                                ULONG outLength, IO_HARNESS_REQUEST* request);
NTSTATUS IoHarnessLock(PFILE_OBJECT fileObject, LONGLONG offset, LONGLONG length, ULONG key,
                       BOOLEAN failImmediately, BOOLEAN exclusive, IO_HARNESS_REQUEST* request);
NTSTATUS IoHarnessUnlock(PFILE_OBJECT fileObject, LONGLONG offset, LONGLONG length, ULONG key,
                         PIO_STATUS_BLOCK iosb);
NTSTATUS IoHarnessFlush(PFILE_OBJECT fileObject, PIO_STATUS_BLOCK iosb);
