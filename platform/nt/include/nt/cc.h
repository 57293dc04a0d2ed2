// Cache manager: one shared cache map per section-object-pointers record (the
// file's cached data, in views of 256 KB), one private cache map per file
// object that initialised caching, BCBs for mapped and pinned ranges, the
// lazy writer on the platform clock and write throttling; and the FsRtl
// fast-I/O copy routines built on it.
//
// What a file system sees, as on NT:
// - A page that is not resident is read with a synchronous paging READ
//   (IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO) of whole pages,
//   sent on the calling thread to the file object's file system, so the
//   thread's top-level IRP is whatever the caller left there.
// - Dirty pages are written by the lazy writer: a timer (first 3 s after the
//   cache becomes dirty, then every second while it stays dirty) queues a
//   pass on the critical work queue. A pass writes about an eighth of the
//   cache's dirty pages (all of them when there are eight or fewer; more
//   while throttled writes wait), file after file from the one after the
//   last file the previous pass reached; in each file from where its last
//   pass stopped, round to its start, in paging writes of at most 64 KB that
//   never cross a view. A file nobody has open any more is written whole.
//   For each file the pass calls AcquireForLazyWrite(context, TRUE), sends
//   the paging non-cached WRITEs, then, when data was written beyond the
//   valid data length the cache knows, an IRP_MJ_SET_INFORMATION
//   FileEndOfFileInformation with AdvanceOnly up to the first page still
//   dirty (which may lie below data already written), and calls
//   ReleaseFromLazyWrite. The cache manager never sets the top-level IRP
//   itself: the file system's callback does. So one packet of a file may
//   reach its file system in two paging writes, passes apart.
// - The modified page writer (MmWriteModifiedPagesForTest, mm.h) writes
//   dirty pages behind the lazy writer's back.
// - Read-ahead runs on a worker inside AcquireForReadAhead/ReleaseFromReadAhead.
// - A failed lazy write is reported as "lost delayed-write data" (an
//   informational hard error with STATUS_LOST_WRITEBEHIND_DATA) and dropped,
//   except for STATUS_VERIFY_REQUIRED, STATUS_FILE_LOCK_CONFLICT and
//   STATUS_CANT_WAIT, which are retried on the next scan.
// - Pool failures raise STATUS_INSUFFICIENT_RESOURCES; a range outside the
//   cached section (or a map that would cross a view) raises
//   STATUS_INVALID_PARAMETER; a failed paging read raises its status
//   normalised as FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR).
#pragma once

#include "nt/fsrtl.h"

#define VACB_MAPPING_GRANULARITY 0x40000u  // one view: 256 KB
#define VACB_OFFSET_SHIFT 18

struct CC_FILE_SIZES {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER FileSize;
  LARGE_INTEGER ValidDataLength;  // MAXLONGLONG: the file system keeps no valid data length
};
typedef CC_FILE_SIZES* PCC_FILE_SIZES;
#define MAXLONGLONG 0x7FFFFFFFFFFFFFFFLL

typedef BOOLEAN (*PACQUIRE_FOR_LAZY_WRITE)(PVOID context, BOOLEAN wait);
typedef void (*PRELEASE_FROM_LAZY_WRITE)(PVOID context);
typedef BOOLEAN (*PACQUIRE_FOR_READ_AHEAD)(PVOID context, BOOLEAN wait);
typedef void (*PRELEASE_FROM_READ_AHEAD)(PVOID context);

struct CACHE_MANAGER_CALLBACKS {
  PACQUIRE_FOR_LAZY_WRITE AcquireForLazyWrite;
  PRELEASE_FROM_LAZY_WRITE ReleaseFromLazyWrite;
  PACQUIRE_FOR_READ_AHEAD AcquireForReadAhead;
  PRELEASE_FROM_READ_AHEAD ReleaseFromReadAhead;
};
typedef CACHE_MANAGER_CALLBACKS* PCACHE_MANAGER_CALLBACKS;

// Set when the shared cache map is really gone (its dirty data written).
struct CACHE_UNINITIALIZE_EVENT {
  CACHE_UNINITIALIZE_EVENT* Next;
  KEVENT Event;
};
typedef CACHE_UNINITIALIZE_EVENT* PCACHE_UNINITIALIZE_EVENT;

#define CcIsFileCached(fo) \
  ((fo)->SectionObjectPointer != nullptr && (fo)->SectionObjectPointer->SharedCacheMap != nullptr)

// ---- Cache maps -----------------------------------------------------------------
// The first initialisation for a section-object-pointers record creates the
// shared map, which takes a reference on this file object and sends its
// paging I/O through it; the file object therefore gets its CLOSE only after
// the shared map is gone. A file object already cached is left as it is.
void CcInitializeCacheMap(PFILE_OBJECT fileObject, PCC_FILE_SIZES sizes, BOOLEAN pinAccess,
                          PCACHE_MANAGER_CALLBACKS callbacks, PVOID lazyWriteContext);
// Drops the file object's private map. With `truncateSize` the cached data
// beyond it is discarded first. The shared map goes when no private map, BCB,
// MDL or dirty page is left: at once (TRUE is returned, the event set) or
// after the lazy writer wrote the dirty pages (the event is set then).
BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT fileObject, PLARGE_INTEGER truncateSize,
                               PCACHE_UNINITIALIZE_EVENT event);
// A smaller file size purges the cached pages past it (the tail of the page
// holding the new end is zeroed).
void CcSetFileSizes(PFILE_OBJECT fileObject, PCC_FILE_SIZES sizes);
void CcSetReadAheadGranularity(PFILE_OBJECT fileObject, ULONG granularity);

// ---- Copy and MDL interfaces -------------------------------------------------------
// Wait=FALSE answers FALSE (and copies nothing) when a page would have to be
// read. The buffer is reached as the caller's thread reaches it (a user
// buffer only from its own process).
BOOLEAN CcCopyRead(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, PVOID buffer,
                   PIO_STATUS_BLOCK iosb);
// Pages wholly overwritten or at or beyond the valid data goal are not read.
// On a FO_WRITE_THROUGH file object the range is flushed before the return
// and a failed flush is raised.
BOOLEAN CcCopyWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, PVOID buffer);
// MDLs (one per view the range touches) over the cache's own pages; they stay
// valid (and keep the range from being purged) until the completion.
void CcMdlRead(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, PMDL* mdlChain,
               PIO_STATUS_BLOCK iosb);
void CcMdlReadComplete(PFILE_OBJECT fileObject, PMDL mdlChain);
void CcPrepareMdlWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, PMDL* mdlChain,
                       PIO_STATUS_BLOCK iosb);
void CcMdlWriteComplete(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PMDL mdlChain);

// ---- Mapping and pinning ----------------------------------------------------------------
#define MAP_WAIT 1
#define PIN_WAIT 1
#define PIN_EXCLUSIVE 2
#define PIN_NO_READ 4
#define PIN_IF_BCB 8
// The range must lie inside one view. Without MAP_WAIT/PIN_WAIT the answer is
// FALSE when a page is not resident or, for a pin, when the pin would wait.
// A pin holds its pages' BCB resource until CcUnpinData: shared (other
// shared pins go on; the exclusive owner may pin again), or with
// PIN_EXCLUSIVE exclusively (every other pin waits). A map takes none.
// PIN_IF_BCB pins only where a BCB exists: a page of the range is pinned, or
// was dirtied through a pin and not written since (else FALSE). A pinned
// range is not written by the lazy writer until it is unpinned (an explicit
// flush writes it, once no other thread holds it exclusively).
BOOLEAN CcMapData(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, PVOID* bcb,
                  PVOID* buffer);
BOOLEAN CcPinRead(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, PVOID* bcb,
                  PVOID* buffer);
// Pins a range mapped by CcMapData; *bcb is the BCB to unpin afterwards.
BOOLEAN CcPinMappedData(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, PVOID* bcb);
// Only for a pinned BCB (a mapped one is a bug check, as on NT).
void CcSetDirtyPinnedData(PVOID bcb, PLARGE_INTEGER lsn);
void CcUnpinData(PVOID bcb);
// A repinned BCB stays (its resource released by CcUnpinData) until
// CcUnpinRepinnedBcb, which with write-through takes the resource
// exclusively, writes its dirty pages and returns the write's status: after
// STATUS_VERIFY_REQUIRED or STATUS_FILE_LOCK_CONFLICT the pages stay dirty,
// after any other failure their data is lost.
void CcRepinBcb(PVOID bcb);
void CcUnpinRepinnedBcb(PVOID bcb, BOOLEAN writeThrough, PIO_STATUS_BLOCK iosb);
PFILE_OBJECT CcGetFileObjectFromBcb(PVOID bcb);

// ---- Flush, purge and the lazy writer ---------------------------------------------------
// NULL offset: the whole file; the status of the first failed write (the
// pages stay dirty), Information the bytes written. Pages another thread
// holds pinned exclusively are waited for, and held shared while written.
void CcFlushCache(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length, PIO_STATUS_BLOCK iosb);
// Discards the cached pages of the range (NULL offset or length 0: to the
// end). FALSE, nothing purged, while a BCB or MDL maps into the range or a
// user view maps the file. `uninitializeCacheMaps` first drops every private map.
BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length,
                            BOOLEAN uninitializeCacheMaps);
BOOLEAN CcIsThereDirtyData(PVPB vpb);
// Runs a lazy-writer pass now and returns when it is done.
NTSTATUS CcWaitForCurrentLazyWriterActivity();

// ---- Write throttling -----------------------------------------------------------------------
// A write may proceed when the dirty pages of the whole cache plus its own
// stay within the threshold and no deferred write waits (unless `retrying`).
// Write-through file objects are never throttled. With `wait` the call
// blocks until the write may proceed.
BOOLEAN CcCanIWrite(PFILE_OBJECT fileObject, ULONG bytesToWrite, BOOLEAN wait, UCHAR retrying);
typedef void (*PCC_POST_DEFERRED_WRITE)(PVOID context1, PVOID context2);
// Queues the write; `post` runs (on the lazy writer's thread, or at once on
// the caller's when the write may already proceed) once dirty pages drop.
void CcDeferWrite(PFILE_OBJECT fileObject, PCC_POST_DEFERRED_WRITE post, PVOID context1, PVOID context2,
                  ULONG bytesToWrite, BOOLEAN retrying);
// Test set-up: the dirty-page threshold of the whole cache (default 8192
// pages); returns the previous value.
ULONG CcSetDirtyPageThresholdForTest(ULONG pages);
// How many 256 KB views keep their memory before views nothing uses give
// theirs to new ones; returns the previous limit.
ULONG CcSetViewLimitForTest(ULONG views);
// For tests: how many threads wait for pages another thread is filling or
// holds pinned exclusively.
ULONG CcPageWaitersForTest();
// The FileEndOfFileInformation with AdvanceOnly that the lazy writer sends
// the file system after its writes of a file (a synchronous paging request
// of the kernel); the lazy writer sends it inside the file system's
// lazy-write callbacks, which a test brackets it with itself.
NTSTATUS CcSendValidDataForTest(PFILE_OBJECT fileObject, LONGLONG validData);

// ---- FsRtl fast-I/O helpers over the cache -------------------------------------------------
// The fast-I/O read and write slots of a file system whose FsContext starts
// with an FSRTL_COMMON_FCB_HEADER: FALSE sends the caller to the IRP path.
// They take the header's Resource (shared; exclusive for a write that moves
// the end of file or the valid data), run with FSRTL_FAST_IO_TOP_LEVEL_IRP as
// the top-level IRP, honour IsFastIoPossible (asking the driver's
// FastIoCheckIfPossible when questionable), keep CurrentByteOffset of
// synchronous file objects and set FO_FILE_FAST_IO_READ, FO_FILE_MODIFIED
// and FO_FILE_SIZE_CHANGED. A fast write on a FO_WRITE_THROUGH file object,
// or one that starts beyond the valid data length or ends beyond the
// allocation, is left to the IRP path.
BOOLEAN FsRtlCopyRead(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, ULONG lockKey,
                      PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
BOOLEAN FsRtlCopyWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait,
                       ULONG lockKey, PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device);
