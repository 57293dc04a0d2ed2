// Security and objects: file access rights, the access state of a create,
// privileges per process, share access, handles and the VPB spin lock.
#pragma once

#include "nt/io.h"

// ---- Access rights ---------------------------------------------------------------
// Spelt as the Win32 substitute spells the ones it shares, so that either
// header may come first.
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#endif
#endif
#define ACCESS_SYSTEM_SECURITY 0x01000000u
#define MAXIMUM_ALLOWED 0x02000000u
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif
#define FILE_ALL_ACCESS 0x001F01FFu
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u

#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001u
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002u
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE 0x00000004u
#endif

// The generic rights of a desired access turned into file rights.
ACCESS_MASK IoMapGenericFileAccess(ACCESS_MASK desired);

// ---- Privileges ----------------------------------------------------------------------
struct LUID {
  ULONG LowPart;
  LONG HighPart;
};
inline LUID RtlConvertLongToLuid(LONG v) { return LUID{static_cast<ULONG>(v), 0}; }
#define SE_TCB_PRIVILEGE 7
#define SE_SECURITY_PRIVILEGE 8
#define SE_BACKUP_PRIVILEGE 17
#define SE_RESTORE_PRIVILEGE 18
#define SE_MANAGE_VOLUME_PRIVILEGE 28

// KernelMode always holds it; in UserMode the current thread's process must.
// The system process holds every privilege; a test process none until given.
BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode);
void PsSetProcessPrivilegeForTest(PEPROCESS process, ULONG privilege, BOOLEAN held);

// ---- Access state -----------------------------------------------------------------------
struct SECURITY_SUBJECT_CONTEXT {
  PEPROCESS Process;  // whose token the create runs under
};
typedef SECURITY_SUBJECT_CONTEXT* PSECURITY_SUBJECT_CONTEXT;

// Each create carries one: the access still to be granted, the access already
// granted (by a privilege, or moved there by the file system) and the access
// first asked for. The handle gets the previously granted access plus what
// remained when the create succeeds.
struct _ACCESS_STATE {
  ULONG Flags;
  ACCESS_MASK RemainingDesiredAccess;
  ACCESS_MASK PreviouslyGrantedAccess;
  ACCESS_MASK OriginalDesiredAccess;
  SECURITY_SUBJECT_CONTEXT SubjectSecurityContext;
};
typedef _ACCESS_STATE ACCESS_STATE;
typedef _ACCESS_STATE* PACCESS_STATE;

// ---- Share access -------------------------------------------------------------------------
struct SHARE_ACCESS {
  ULONG OpenCount;
  ULONG Readers;
  ULONG Writers;
  ULONG Deleters;
  ULONG SharedRead;
  ULONG SharedWrite;
  ULONG SharedDelete;
};
typedef SHARE_ACCESS* PSHARE_ACCESS;

// Records the file object's read, write and delete access and sharing, and
// answers STATUS_SHARING_VIOLATION when they conflict with the opens already
// counted; with `update` a granted open is counted.
NTSTATUS IoCheckShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT fileObject,
                            PSHARE_ACCESS shareAccess, BOOLEAN update);
// Makes the file object the only open counted (whatever was counted before).
void IoSetShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT fileObject,
                      PSHARE_ACCESS shareAccess);
// Counts the file object's open (recorded by a check without update).
void IoUpdateShareAccess(PFILE_OBJECT fileObject, PSHARE_ACCESS shareAccess);
void IoRemoveShareAccess(PFILE_OBJECT fileObject, PSHARE_ACCESS shareAccess);

// ---- Handles --------------------------------------------------------------------------------
struct OBJECT_TYPE;
typedef const OBJECT_TYPE* POBJECT_TYPE;
extern POBJECT_TYPE IoFileObjectType;
extern POBJECT_TYPE ExEventObjectType;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
typedef OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

// A handle of the current process: STATUS_INVALID_HANDLE for an unknown one or
// another process's, STATUS_OBJECT_TYPE_MISMATCH for another type, and in
// UserMode STATUS_ACCESS_DENIED when the handle lacks a desired right. On
// success the object carries a reference the caller drops.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, POBJECT_HANDLE_INFORMATION info);
// Harness side of the handle table: a handle in the current process for an
// object (the table takes a reference on file objects), its closing, and the
// handle IoHarnessOpen made for a file object (NULL when it has none).
HANDLE ObHarnessInsertHandle(PVOID object, POBJECT_TYPE type, ACCESS_MASK grantedAccess);
NTSTATUS ObHarnessCloseHandle(HANDLE handle);

// Harness: the handles of a process whose program runs in another Linux
// process live there; ObReferenceObjectByHandle in that process asks the
// resolver first (it answers with a referenced object and the access the
// handle grants, or STATUS_INVALID_HANDLE for a value it does not know).
typedef NTSTATUS (*PHANDLE_RESOLVER)(PVOID context, HANDLE handle, POBJECT_TYPE* type, PVOID* object,
                                     ACCESS_MASK* grantedAccess);
void PsSetProcessHandleResolver(PEPROCESS process, PHANDLE_RESOLVER resolver, PVOID context);

// An event object of the object manager: it lives while references remain
// (ObReferenceObject/ObDereferenceObject); the creator holds the first.
PKEVENT ObCreateEventObject(EVENT_TYPE type, BOOLEAN state);
HANDLE IoHarnessFileHandle(PFILE_OBJECT fileObject);
// The access the handle of a file object grants; FALSE when the file object
// has no handle (a kernel component's own file object).
BOOLEAN IoHarnessHandleAccess(PFILE_OBJECT fileObject, ACCESS_MASK* grantedAccess);

// ---- VPB spin lock ------------------------------------------------------------------------------
// Guards the VPB fields the I/O manager and the file systems share
// (DeviceObject, Flags, ReferenceCount) and a device's VPB pointer.
void IoAcquireVpbSpinLock(PKIRQL irql);
void IoReleaseVpbSpinLock(KIRQL irql);

// ---- Create parameters -----------------------------------------------------------------------------
// Dispositions (the high byte of Create.Options) and create options.
#define FILE_SUPERSEDE 0x00000000u
#define FILE_OPEN 0x00000001u
#define FILE_CREATE 0x00000002u
#define FILE_OPEN_IF 0x00000003u
#define FILE_OVERWRITE 0x00000004u
#define FILE_OVERWRITE_IF 0x00000005u
#define FILE_DIRECTORY_FILE 0x00000001u
#define FILE_WRITE_THROUGH 0x00000002u
#define FILE_SEQUENTIAL_ONLY 0x00000004u
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008u
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020u
#define FILE_NON_DIRECTORY_FILE 0x00000040u
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100u
#define FILE_NO_EA_KNOWLEDGE 0x00000200u
#define FILE_DELETE_ON_CLOSE 0x00001000u
#define FILE_OPEN_BY_FILE_ID 0x00002000u
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000u
