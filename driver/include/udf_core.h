// The core of OstrelUDF: bug checks, the lock order, driver entry, dispatch
// and posting, the in-memory records and resource acquisition. Every other
// area of the driver builds on this one.
#pragma once

#include "udf_nodes.h"

// ---- Bug checks ---------------------------------------------------------------
// The first parameter of bug check UDFS_FILE_SYSTEM (0x9B) says where it
// was raised: the module's number in the high 16 bits, the source line of
// the check in the low 16 (UDF_BUG_CHECK_HERE at the call).
#define UDF_MODULE_CACHE_SUPPORT 0x2
#define UDF_MODULE_FILE_INFO 0xA
#define UDF_MODULE_STRUCTURES 0x13
#define UDF_MODULE_EXCEPTION_FILTER 0x14
#define UDF_MODULE_CACHE_MAP 0x17
#define UDF_BUG_CHECK_HERE(module) ((static_cast<ULONG_PTR>(module) << 16) | (__LINE__ & 0xFFFF))
[[noreturn]] inline void UdfBugCheck(ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4 = 0) {
  KeBugCheckEx(UDFS_FILE_SYSTEM, p1, p2, p3, p4);
}

// ---- Lock order ---------------------------------------------------------------------
// The driver's locks, outermost first. A file's main resource may be held with
// another file's (a directory before its child; teardown takes a parent while
// it holds a child no one else can reach). The close-queue mutex and the
// spin locks are leaves.
extern const LOCK_CLASS UdfGlobalResourceClass;
extern const LOCK_CLASS UdfVcbResourceClass;
extern const LOCK_CLASS UdfPurgeResourceClass;
extern const LOCK_CLASS UdfCreateSectionResourceClass;
extern const LOCK_CLASS UdfFcbResourceClass;
extern const LOCK_ORDER_EXCEPTION UdfTeardownOrderException;
// The allocation mutex taken under the packet-table mutex, by a new packet's
// fill only: nothing takes the packet cache's mutexes under the allocation
// mutex.
extern const LOCK_ORDER_EXCEPTION UdfPacketFillOrderException;
extern const LOCK_CLASS UdfPagingIoResourceClass;
extern const LOCK_CLASS UdfVcbMutexClass;
extern const LOCK_CLASS UdfFcbTableMutexClass;
extern const LOCK_CLASS UdfFcbMutexClass;
extern const LOCK_CLASS UdfMetadataMutexClass;
extern const LOCK_CLASS UdfAllocationMutexClass;
extern const LOCK_CLASS UdfStagingMutexClass;
extern const LOCK_CLASS UdfPacketTableMutexClass;
extern const LOCK_CLASS UdfPacketCacheMutexClass;
extern const LOCK_CLASS UdfCacheMapMutexClass;
extern const LOCK_CLASS UdfDriveMutexClass;
extern const LOCK_CLASS UdfCloseMutexClass;
extern const LOCK_CLASS UdfSpinLockClass;

// ---- Shutdown (its own dispatch slot) -----------------------------------------------------
NTSTATUS UdfDispatchShutdown(PDEVICE_OBJECT device, PIRP irp);

// ---- Dispatch, request contexts and exceptions -------------------------------------------
typedef NTSTATUS (*UDF_COMMON_ROUTINE)(PIRP_CONTEXT context, PIRP irp);
// The common routine of each major function. Each request module installs
// its own at start-up; a major function without one is completed with
// STATUS_INVALID_DEVICE_REQUEST.
void UdfSetCommonRoutine(UCHAR major, UDF_COMMON_ROUTINE routine);
// READ and WRITE with IRP_MN_COMPLETE, and the shutdown work of a posted SHUTDOWN.
void UdfSetCompleteMdlRoutine(UDF_COMMON_ROUTINE routine);
void UdfSetShutdownRoutine(UDF_COMMON_ROUTINE routine);
// The verify of a volume whose medium may have changed (the request is
// finished by it).
typedef NTSTATUS (*UDF_VERIFY_ROUTINE)(PIRP_CONTEXT context, PIRP irp, PDEVICE_OBJECT device);
void UdfSetVerifyRoutine(UDF_VERIFY_ROUTINE routine);

NTSTATUS UdfDispatchRequest(PDEVICE_OBJECT device, PIRP irp);
PIRP_CONTEXT UdfCreateRequestContext(PIRP irp, BOOLEAN wait);
void UdfCleanupRequestContext(PIRP_CONTEXT context, BOOLEAN post);
void UdfEnterTopLevel(PIRP_CONTEXT context, TopLevelContext* threadContext);
void UdfLeaveTopLevel(PIRP_CONTEXT context);
void UdfFinishRequest(PIRP_CONTEXT context, PIRP irp, NTSTATUS status);
LONG UdfFilterException(PIRP_CONTEXT context, PEXCEPTION_POINTERS pointers);
NTSTATUS UdfHandleException(PIRP_CONTEXT context, PIRP irp, NTSTATUS code);
[[noreturn]] void UdfRaiseWithStatus(PIRP_CONTEXT context, NTSTATUS status);
[[noreturn]] void UdfRaiseNormalized(PIRP_CONTEXT context, NTSTATUS status);
// The statuses that say the medium changed, went or cannot be used: the
// exception path turns them into a verify or the medium popup, so they are
// passed on as they are.
BOOLEAN UdfIsMediumStatus(NTSTATUS status);
// Runs the common routine of the context's major function.
NTSTATUS UdfCallCommonRoutine(PIRP_CONTEXT context, PIRP irp);

// ---- Posting ----------------------------------------------------------------------------
void UdfPrePostRequest(PIRP_CONTEXT context, PIRP irp);
NTSTATUS UdfPostRequest(PIRP_CONTEXT context, PIRP irp);
void UdfQueueToWorker(PIRP_CONTEXT context, PIRP irp);
void UdfOplockComplete(PVOID context, PIRP irp);
void UdfRunPostedRequests(PVOID context);
// Locks the caller's buffer with an MDL on the request (raising
// STATUS_INVALID_USER_BUFFER when it cannot be locked).
void UdfLockUserBuffer(PIRP_CONTEXT context, ULONG length, LOCK_OPERATION operation);
// The caller's buffer: through the request's MDL when there is one.
PVOID UdfMapUserBuffer(PIRP_CONTEXT context, PIRP irp, ULONG length);

// ---- Changes by requests ------------------------------------------------------------------
// Whether requests must refuse to change the volume (open for writing,
// write, truncate, set information) and show its files read-only: always on
// a read-only volume, and on every volume while the driver does not accept
// changes (UdfData.ChangesAccepted). Driver entry turns that switch on;
// turned off, every volume is served read-only, as it was before every
// request that changes a file could carry its change to the disc.
inline BOOLEAN UdfChangesRefused(PVCB vcb) {
  return !UdfData.ChangesAccepted || !vcb || (vcb->VcbState & VCB_STATE_READ_ONLY) != 0;
}

// A volume a program dismounted (FSCTL_DISMOUNT_VOLUME) and its verify let
// go: it never comes back, and every request of its handles answers
// STATUS_VOLUME_DISMOUNTED.
inline BOOLEAN UdfDismountedByRequest(PVCB vcb) {
  return vcb->VcbCondition == VcbNotMounted && (vcb->VcbState & VCB_STATE_DISMOUNTED) != 0;
}

// ---- Writes lost ---------------------------------------------------------------------------
// Records in the volume's LostWrites that what programs were told was
// written did not reach the disc: `kinds` (UDF_LOST_*), the failure's
// status, `count` staged blocks from `block` (-1 unknown), the file's `name`
// (may be null). `readOnly`: the volume takes no more changes from here on.
// A volume that is (or turns) read-only answers every later flush with
// STATUS_LOST_WRITEBEHIND_DATA (its WriteRefusal). Takes the VcbMutex.
void UdfNoteLostWrites(PIRP_CONTEXT context, PVCB vcb, ULONG kinds, NTSTATUS status, ULONG block, ULONG count,
                       PCUNICODE_STRING name, BOOLEAN readOnly);
// The same for writes the drive had taken and lost from its cache
// (UDF_LOST_DRIVE_CACHE), with the sense that told it (key << 16 | ASC << 8 |
// ASCQ); the volume turns read-only.
void UdfNoteLostDriveCache(PIRP_CONTEXT context, PVCB vcb, NTSTATUS status, ULONG sense);
// Whether a volume on `target` lost writes since the host last took the
// records of that drive: a volume that went left its note, one that stands
// its record. Under the global resource.
BOOLEAN UdfLostWritesOnDevice(PDEVICE_OBJECT target);
// A volume that lost writes is being deleted: its record is kept in the
// global data (LostWriteNotes) for whoever lets its drive go. The caller
// holds the global resource exclusively (or no other thread runs).
void UdfKeepLostWrites(PVCB vcb);

// ---- Records ----------------------------------------------------------------------------
PFCB UdfLookupOrCreateFcb(PIRP_CONTEXT context, LARGE_INTEGER fileId, NODE_TYPE_CODE kind, PBOOLEAN existed);
PFCB_NONPAGED UdfCreateFcbNonpaged(PIRP_CONTEXT context);
void UdfDeleteFcbNonpaged(PIRP_CONTEXT context, PFCB_NONPAGED nonpaged);
void UdfFreeFcb(PIRP_CONTEXT context, PFCB fcb);
// Forgets the record's held and fresh runs: held blocks stay allocated (a
// record whose entry never reached the disc may still be named by the old
// one); the fresh runs only mark blocks of its map, which are not freed here.
void UdfDropHeldRuns(PFCB fcb);
void UdfTeardownStructures(PIRP_CONTEXT context, PFCB fcb, BOOLEAN recursive, PBOOLEAN removed);
POPEN_CONTEXT UdfCreateOpenContext(PIRP_CONTEXT context, PFCB fcb, ULONG flags, PVOID createWord);
void UdfDeleteOpenContext(PIRP_CONTEXT context, POPEN_CONTEXT open);
// The link a handle was opened by (its create word), while it still names
// the handle's file: its directory's file mutex is then held, under the
// volume mutex, for the link's cached values; UdfReleaseOpenName lets both
// go. Null when the handle has no name or a rename or delete took it away.
LinkEntry* UdfAcquireOpenName(PIRP_CONTEXT context, POPEN_CONTEXT open, PFCB fcb);
void UdfReleaseOpenName(PIRP_CONTEXT context, LinkEntry* link);
void UdfSetFileObject(PIRP_CONTEXT context, PFILE_OBJECT fileObject, TYPE_OF_OPEN type, PFCB fcb, POPEN_CONTEXT open);
TYPE_OF_OPEN UdfDecodeOpen(PFILE_OBJECT fileObject, PFCB* fcb, POPEN_CONTEXT* open);
TYPE_OF_OPEN UdfDecodeFcb(PFILE_OBJECT fileObject, PFCB* fcb);
void UdfMarkFcbCondition(PIRP_CONTEXT context, PFCB fcb, ULONG condition, BOOLEAN recursive);
PFCB UdfFirstChildFcb(PIRP_CONTEXT context, PFCB fcb);
PFCB UdfNextSiblingFcb(PIRP_CONTEXT context, PFCB fcb);
// The directory of the file's first link, or null.
PFCB UdfParentFcb(PFCB fcb);
PFCB UdfNextFcbPreOrder(PIRP_CONTEXT context, PFCB current, PFCB top);
PFCB UdfNextFcbPostOrder(PIRP_CONTEXT context, PFCB previous, PFCB top);
BOOLEAN UdfCheckAccessRights(PIRP_CONTEXT context, ULONG attributes, ACCESS_MASK desiredAccess);
void UdfFreePoolAndClear(PVOID* pointer);
BOOLEAN UdfCheckFcbState(PIRP_CONTEXT context, PFCB fcb);
BOOLEAN UdfAttributesFromFid(const UCHAR* descriptor, PULONG attributes);
BOOLEAN UdfAttributesFromFe(const UCHAR* entry, PULONG attributes);
void UdfReportCorruptFile(PIRP_CONTEXT context, PFCB fcb);
BOOLEAN UdfCreateFileLock(PIRP_CONTEXT context, PFCB fcb, BOOLEAN raiseOnFailure);
void UdfSetIndexAllocationSize(PIRP_CONTEXT context, PFCB fcb, ULONG size);
// Recomputes the fast-I/O state of a file record under its mutex: not possible
// unless the volume is mounted and the oplock allows it; questionable while
// its byte-range locks say so; else possible.
void UdfRecomputeFastIo(PIRP_CONTEXT context, PFCB fcb);
// The same for every file record of the volume, once its condition changed:
// while it is not mounted, no cached read may bypass the request path, which
// verifies the volume and fails the old volume's handles.
void UdfRecomputeVolumeFastIo(PIRP_CONTEXT context, PVCB vcb);
// A link naming `child` in `parent` (the open-name table fills in names).
LinkEntry* UdfCreateLinkRecord(PIRP_CONTEXT context, PFCB parent, PFCB child, PCUNICODE_STRING name);
void UdfFreeLinkRecord(LinkEntry* link);

// FcbTable, under FcbTableMutex.
void UdfInitializeFcbTable(PVCB vcb);
void UdfInsertFcbTable(PIRP_CONTEXT context, PFCB fcb);
void UdfUninitializeFcbTable(PVCB vcb);
void UdfRemoveFcbTable(PIRP_CONTEXT context, PFCB fcb);
PFCB UdfLookupFcbTable(PIRP_CONTEXT context, PVCB vcb, LARGE_INTEGER fileId);
PFCB UdfEnumerateFcbTable(PIRP_CONTEXT context, PVCB vcb, PVOID* restartKey);

// The layout checks of a File Entry or an Extended File Entry held in a
// sector buffer: the descriptor kind, the lengths and the file type.
struct FileEntryLayout {
  ULONG FixedPart;      // 176 or 216
  ULONG EaLength;
  ULONG AdLength;
  ULONG DescriptorType;  // ICB flags, low three bits
  UCHAR FileType;
  ULONGLONG InformationLength;
  USHORT LinkCount;
};
NTSTATUS UdfCheckFileEntry(const UCHAR* entry, ULONG sectorSize, FileEntryLayout* layout);
// Lets go of the File Entry a file record holds loaded (UdfLoadFileEntry,
// volume/streams/): the record's own copy in pool, or a pinned view.
void UdfReleaseFileEntry(PIRP_CONTEXT context, PFCB fcb);

// ---- Resources and lock order --------------------------------------------------------------
enum UDF_RESOURCE_TYPE { AcquireExclusive = 0, AcquireShared = 1, AcquireSharedStarveExclusive = 2 };
PERESOURCE UdfAllocateResource(PCLOCK_CLASS cls);
void UdfFreeResource(PERESOURCE resource);
BOOLEAN UdfAcquireResourceByType(PIRP_CONTEXT context, PERESOURCE resource, BOOLEAN ignoreWait,
                                 UDF_RESOURCE_TYPE type);
BOOLEAN UdfAcquireFileShared(PIRP_CONTEXT context, PFCB fcb);
BOOLEAN UdfAcquireFileSharedEx(PIRP_CONTEXT context, PFCB fcb, BOOLEAN ignoreWait);
BOOLEAN UdfAcquireFileSharedStarve(PIRP_CONTEXT context, PFCB fcb);
void UdfReleaseFileIfHeld(PIRP_CONTEXT context, PFCB fcb);
void UdfReleaseFile(PIRP_CONTEXT context, PFCB fcb);
BOOLEAN UdfAcquireVolumePurge(PIRP_CONTEXT context, PVCB vcb);
void UdfReleaseVolumePurge(PIRP_CONTEXT context, PVCB vcb);
BOOLEAN UdfAcquireVolumeExclusive(PIRP_CONTEXT context, PVCB vcb, BOOLEAN ignoreWait);
BOOLEAN UdfAcquireVolumeShared(PIRP_CONTEXT context, PVCB vcb, BOOLEAN ignoreWait);
void UdfReleaseVcb(PIRP_CONTEXT context, PVCB vcb);
BOOLEAN UdfAcquireFileExclusive(PIRP_CONTEXT context, PFCB fcb, BOOLEAN ignoreWait);
BOOLEAN UdfAcquireFileForWrite(PIRP_CONTEXT context, PFCB fcb);
BOOLEAN UdfTryAcquireFileSharedForWrite(PIRP_CONTEXT context, PFCB fcb);
void UdfAcquireGlobalExclusive(PIRP_CONTEXT context);
void UdfReleaseGlobal(PIRP_CONTEXT context);
void UdfAcquireVcbMutex(PIRP_CONTEXT context, PVCB vcb);
void UdfReleaseVcbMutex(PIRP_CONTEXT context, PVCB vcb);
void UdfAcquireFcbMutex(PIRP_CONTEXT context, PFCB fcb);
void UdfReleaseFcbMutex(PIRP_CONTEXT context, PFCB fcb);
void UdfAcquireMetadataMutex(PIRP_CONTEXT context, PVCB vcb);
void UdfReleaseMetadataMutex(PIRP_CONTEXT context, PVCB vcb);
void UdfAcquireAllocationMutex(PIRP_CONTEXT context, PVCB vcb);
void UdfReleaseAllocationMutex(PIRP_CONTEXT context, PVCB vcb);
void UdfLockCloseQueues();
void UdfUnlockCloseQueues();
void UdfRejectClosedFile(PIRP_CONTEXT context);
BOOLEAN UdfAcquireForLazyWrite(PVOID fcb, BOOLEAN wait);
void UdfReleaseFromLazyWrite(PVOID fcb);
BOOLEAN UdfAcquireForReadAhead(PVOID fcb, BOOLEAN wait);
void UdfReleaseFromReadAhead(PVOID fcb);
void UdfAcquireForCreateSection(PFILE_OBJECT fileObject);
void UdfReleaseForCreateSection(PFILE_OBJECT fileObject);
