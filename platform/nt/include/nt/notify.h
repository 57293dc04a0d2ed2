// Directory change notification: requests that wait for a change under a
// directory, the changes file systems report, and volume events.
#pragma once

#include <vector>

#include "nt/io.h"

typedef PVOID PNOTIFY_SYNC;
void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* sync);
void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* sync);

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_EA 0x00000080u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u
#define FILE_NOTIFY_CHANGE_STREAM_NAME 0x00000200u
#define FILE_NOTIFY_CHANGE_STREAM_SIZE 0x00000400u
#define FILE_NOTIFY_CHANGE_STREAM_WRITE 0x00000800u
#define FILE_NOTIFY_VALID_MASK 0x00000FFFu

#define FILE_ACTION_ADDED 0x00000001u
#define FILE_ACTION_REMOVED 0x00000002u
#define FILE_ACTION_MODIFIED 0x00000003u
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004u
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005u

struct FILE_NOTIFY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG Action;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};
typedef FILE_NOTIFY_INFORMATION* PFILE_NOTIFY_INFORMATION;

typedef BOOLEAN (*PCHECK_FOR_TRAVERSE_ACCESS)(PVOID notifyContext, PVOID targetContext, PVOID subjectContext);

// Names are counted UTF-16 strings handed over as STRING (the file system's
// UNICODE_STRING cast), full paths from the volume root ("\" is the root).
//
// With a request: the watch of `fsContext` (one per handle) is made on its
// first request; changes seen since the handle's last request complete the
// request at once; otherwise it waits (STATUS_PENDING, cancellable). A watch
// whose directory was deleted completes requests with STATUS_DELETE_PENDING,
// one cleaned up with STATUS_NOTIFY_CLEANUP. Changes that do not fit the
// request's buffer give STATUS_NOTIFY_ENUM_DIR with no data.
// Without a request (`notifyIrp` NULL): the directory of the watch of
// `fsContext` is being deleted; its waiting requests complete with
// STATUS_DELETE_PENDING.
void FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC notifySync, PLIST_ENTRY notifyList, PVOID fsContext,
                                    PSTRING fullDirectoryName, BOOLEAN watchTree, BOOLEAN ignoreBuffer,
                                    ULONG completionFilter, PIRP notifyIrp,
                                    PCHECK_FOR_TRAVERSE_ACCESS traverseCallback, PVOID subjectContext);
// A change to `fullTargetName`, whose last component starts at byte offset
// `targetNameOffset`: every watch of its parent (or of an ancestor, watching
// the tree) whose filter shares a bit with `filterMatch` gets it.
void FsRtlNotifyFullReportChange(PNOTIFY_SYNC notifySync, PLIST_ENTRY notifyList, PSTRING fullTargetName,
                                 USHORT targetNameOffset, PSTRING streamName, PSTRING normalizedParentName,
                                 ULONG filterMatch, ULONG action, PVOID targetContext);
// The handle of `fsContext` is cleaned up: its requests complete with
// STATUS_NOTIFY_CLEANUP and its watch goes.
void FsRtlNotifyCleanup(PNOTIFY_SYNC notifySync, PLIST_ENTRY notifyList, PVOID fsContext);

// ---- Volume events ---------------------------------------------------------------
#define FSRTL_VOLUME_DISMOUNT 1
#define FSRTL_VOLUME_DISMOUNT_FAILED 2
#define FSRTL_VOLUME_LOCK 3
#define FSRTL_VOLUME_LOCK_FAILED 4
#define FSRTL_VOLUME_UNLOCK 5
#define FSRTL_VOLUME_MOUNT 6

// Sent to whoever watches the volume's device; here recorded for tests.
NTSTATUS FsRtlNotifyVolumeEvent(PFILE_OBJECT fileObject, ULONG eventCode);
struct FSRTL_VOLUME_EVENT_RECORD {
  PDEVICE_OBJECT RealDevice;  // the storage device of the volume
  ULONG EventCode;
};
std::vector<FSRTL_VOLUME_EVENT_RECORD> FsRtlVolumeEventLog();
void FsRtlClearVolumeEventLog();
