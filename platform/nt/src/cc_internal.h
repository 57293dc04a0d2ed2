// State shared by the cache manager's modules and the memory manager's
// section records.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "io_internal.h"
#include "nt/cc.h"
#include "nt/mm.h"

constexpr ULONG kViewSize = VACB_MAPPING_GRANULARITY;
constexpr ULONG kPagesPerView = kViewSize / PAGE_SIZE;  // 64: one bit each in a mask
#define CACHE_MANAGER 0x00000034                        // bug check

constexpr ULONG kSharedMapTag = TAG("CcSc");
constexpr ULONG kPrivateMapTag = TAG("CcPc");
constexpr ULONG kViewTag = TAG("CcVw");
constexpr ULONG kBcbTag = TAG("CcBc");
constexpr ULONG kDeferredTag = TAG("CcDw");
constexpr ULONG kReadAheadTag = TAG("CcRa");
constexpr ULONG kSectionTag = TAG("MmSt");

// Pool-backed records with constructors: a failed allocation answers NULL.
template <typename T>
T* CcpNew(ULONG tag) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tag);
  return p ? new (p) T() : nullptr;
}
template <typename T>
void CcpDelete(T* p, ULONG tag) {
  if (!p) return;
  p->~T();
  ExFreePoolWithTag(p, tag);
}

// One 256 KB view of a file. Its memory is taken when it is first used; once
// more views hold memory than the limit allows, a view nothing holds, maps,
// pins or dirties gives its memory to the next one that needs it (its pages
// are read again when next wanted), as NT reuses the views of its cache.
struct CcView {
  PUCHAR Data = nullptr;  // null while the view holds no memory
  uint64_t Resident = 0;  // page bits
  uint64_t Dirty = 0;
  uint64_t Busy = 0;      // a fill is in progress
  ULONG Active = 0;       // BCBs and MDLs into the view
  ULONG Holds = 0;        // callers using Data for a moment
  ULONG Waiters = 0;      // threads waiting for a fill of the view to end
  uint64_t LastUse = 0;
  uint64_t BcbDirty = 0;  // dirty pages set dirty through a pin: a BCB stays for them until written
  UCHAR PinCount[kPagesPerView] = {};
  // Each page's share of its BCBs' resources: shared holders (pins and
  // flushes), and the thread that holds it exclusively with its count.
  UCHAR SharedLocks[kPagesPerView] = {};
  UCHAR OwnerCount[kPagesPerView] = {};
  PKTHREAD Owner[kPagesPerView] = {};
};

struct SharedCacheMap;
struct PRIVATE_CACHE_MAP {
  CSHORT NodeTypeCode = 0x2FE;
  SharedCacheMap* Shared = nullptr;
  PFILE_OBJECT FileObject = nullptr;
  ULONG ReadAheadGranularity = PAGE_SIZE;
  LONGLONG LastReadEnd = -1;
};

struct SharedCacheMap {
  CSHORT NodeTypeCode = 0x2FF;
  PSECTION_OBJECT_POINTERS Sop = nullptr;
  PFILE_OBJECT FileObject = nullptr;  // referenced; paging I/O goes through it
  LONGLONG AllocationSize = 0;
  LONGLONG FileSize = 0;
  LONGLONG ValidDataLength = 0;  // what the file system was last told
  LONGLONG ValidDataGoal = 0;    // end of the data written into the cache
  CACHE_MANAGER_CALLBACKS Callbacks{};
  PVOID LazyWriteContext = nullptr;
  BOOLEAN PinAccess = FALSE;
  std::vector<PRIVATE_CACHE_MAP*> Privates;
  ULONG Busy = 0;    // lazy writes, read-aheads and flushes in progress
  ULONG Active = 0;  // BCBs and MDLs
  ULONG DirtyPages = 0;
  // A read-ahead worker is queued or running; it reads [ReadAheadNext,
  // ReadAheadEnd) a view at a time, and a sequential read that continues
  // its range extends ReadAheadEnd rather than queue another.
  bool ReadAheadQueued = false;
  LONGLONG ReadAheadNext = 0;
  LONGLONG ReadAheadEnd = 0;
  bool Deleted = false;
  uint64_t Sequence = 0;     // creation order: the lazy writer's cursor over the maps
  LONGLONG LazyResume = 0;   // where the lazy writer's next pass in the file starts
  std::map<ULONGLONG, CcView*> Views;
  PCACHE_UNINITIALIZE_EVENT Events = nullptr;
  WORK_QUEUE_ITEM CloseItem{};

  LONGLONG SectionSize() const { return AllocationSize > FileSize ? AllocationSize : FileSize; }
};

// How a holder holds the resource of a range of pages.
enum class CcPageLock { None, Shared, Owner };

struct CcBcb {
  CSHORT NodeTypeCode = 0x2FD;
  SharedCacheMap* Map = nullptr;
  CcView* View = nullptr;
  LONGLONG Offset = 0;
  ULONG Length = 0;
  ULONG References = 1;  // the pin or map, plus repins
  bool Pinned = false;
  CcPageLock Lock = CcPageLock::None;  // what the pin holds of its pages' resource until unpinned
};

// Views that keep their memory before reuse starts: 16 MB. Fresh memory is
// dear (every first touch of a page faults), so a long read through the
// cache reuses these rather than taking more.
constexpr size_t kDefaultViewLimit = 64;

struct CcDeferredWrite {
  PFILE_OBJECT FileObject;
  PCC_POST_DEFERRED_WRITE Post;
  PVOID Context1;
  PVOID Context2;
  ULONG Bytes;
};

struct CcGlobals {
  std::mutex Mu;  // leaf: never held across a call out or a wait
  std::condition_variable PageCv;  // view fills ending, page resources released
  ULONG PageWaiters = 0;
  std::condition_variable ScanCv;  // lazy-writer passes ending
  std::vector<SharedCacheMap*> Maps;
  ULONG DirtyPages = 0;
  ULONG DirtyPageThreshold = 8192;
  std::vector<CcDeferredWrite*> Deferred;  // head first
  KTIMER ScanTimer;
  KDPC ScanDpc;
  WORK_QUEUE_ITEM ScanItem;
  bool ScanArmed = false;
  bool ScanQueued = false;
  uint64_t MapsMade = 0;
  uint64_t LazyCursor = 0;  // the lazy writer's next pass starts at the map of this sequence or the next
  uint64_t ScansDone = 0;
  uint64_t ScansRunning = 0;
  std::vector<CcView*> Mapped;  // views holding memory
  size_t ViewLimit = kDefaultViewLimit;
  uint64_t UseClock = 0;
};
CcGlobals& CcpGlobals();

// ---- cachemap.cpp -------------------------------------------------------------
SharedCacheMap* CcpCachedMap(PFILE_OBJECT fileObject);  // bug check when not cached
// Raises STATUS_INVALID_PARAMETER unless [offset, offset+length) lies in the section.
void CcpCheckRange(SharedCacheMap* map, PLARGE_INTEGER offset, ULONG length);
CcView* CcpGetView(SharedCacheMap* map, ULONGLONG index);  // the record; raises on pool failure
// The view with its memory, held until CcpReleaseView; raises on pool failure.
CcView* CcpHoldView(SharedCacheMap* map, ULONGLONG index);
void CcpReleaseView(CcView* view);
// Forgets the map's views as holders of memory (the lock held).
void CcpForgetViewsLocked(SharedCacheMap* map);

// A hold on a view for as long as the object lives.
class CcViewHold {
 public:
  CcViewHold(SharedCacheMap* map, ULONGLONG index) : view_(CcpHoldView(map, index)) {}
  CcViewHold(CcViewHold&& other) noexcept : view_(other.view_) { other.view_ = nullptr; }
  CcViewHold(const CcViewHold&) = delete;
  CcViewHold& operator=(const CcViewHold&) = delete;
  ~CcViewHold() {
    if (view_) CcpReleaseView(view_);
  }
  CcView* Get() const { return view_; }
  CcView* operator->() const { return view_; }

 private:
  CcView* view_;
};
bool CcpDeletableLocked(SharedCacheMap* map);
// Takes the map out of its record; the caller (outside the lock) finishes
// with CcpFinishDelete.
void CcpUnlinkLocked(SharedCacheMap* map);
// `byCreator`: the file object that made the map is uninitialising it at
// PASSIVE_LEVEL and holds a reference of its own, so the map lets go of the
// file object at once and its CLOSE comes with the caller's own dereference
// (as a purged file's section goes at once on NT); otherwise a system thread
// lets go of it later.
void CcpFinishDelete(SharedCacheMap* map, bool byCreator = false);
// Discards pages of [start, end) (the partial first page is zeroed from start).
void CcpPurgeRangeLocked(SharedCacheMap* map, LONGLONG start, LONGLONG end);
void CcpMarkDirtyLocked(SharedCacheMap* map, LONGLONG offset, ULONG length);
// Sends a synchronous paging READ or WRITE of whole pages through the map's
// file object; returns the I/O status (and in *information the bytes moved).
NTSTATUS CcpPagingIo(SharedCacheMap* map, UCHAR major, PUCHAR va, LONGLONG offset, ULONG length,
                     ULONG_PTR* information = nullptr, bool synchronousPaging = true);

enum class CcFill { Read, Write, NoRead };
// Makes one view's part of [offset, offset+length) resident; the caller
// holds the view. Read fills read pages below the file size; Write fills
// read only pages the write [writeStart, writeEnd) does not cover whole and
// that start below the valid data goal; NoRead zeroes. Without `wait`
// answers false when it would have to read or wait.
// With `reserved`, a Write fill neither reads nor zeroes the pages the write
// covers whole: they stay in transition for the writer, who copies its data
// into them, and are added to *reserved (also when the fill then raises);
// the writer ends the reservation with CcpEndReservationLocked. A page
// faulted in for a copy that overwrites it whole is never cleared first,
// and nobody sees it before the copy.
bool CcpMakeResident(SharedCacheMap* map, CcView* view, LONGLONG offset, ULONG length, bool wait, CcFill fill,
                     LONGLONG writeStart = 0, LONGLONG writeEnd = 0, uint64_t* reserved = nullptr);
// Ends a reservation (the lock held): the pages become resident when
// `filled`, and are gone otherwise (the next use fills them again).
void CcpEndReservationLocked(CcView* view, uint64_t pages, bool filled);
// Pages of one view marked as being filled by one caller, who fills them
// (CcpFillClaimed) or gives them up (CcpDropClaim); a reader wanting them
// meanwhile waits, as a fault on a page whose read is in flight does.
struct CcPageClaim {
  CcView* View;
  LONGLONG Base;       // the view's file offset
  uint64_t Pages;      // claimed
  uint64_t ReadPages;  // of those, the ones read from the file; the rest are zeroed
};
// Claims the view's part of the range that is neither resident nor being
// filled, to read from the file below its size (read-ahead: nothing waits).
CcPageClaim CcpClaimForReadAhead(SharedCacheMap* map, CcView* view, LONGLONG offset, ULONG length);
// Fills the claimed pages and ends the claim; raises the read's failure
// (the pages then stay absent).
void CcpFillClaimed(SharedCacheMap* map, const CcPageClaim& claim);
void CcpDropClaim(const CcPageClaim& claim);
// Waits until no page of [offset, offset+length) is being filled; `views`
// hold the range's views in order. Fills go in file order, so waiting for
// the last view still in transition mostly costs one wake-up for the range.
void CcpAwaitFills(const std::vector<CcViewHold>& views, LONGLONG offset, ULONG length);
// Calls `piece(offset, length)` for each view's part of the range.
template <typename Piece>
void CcpForEachView(LONGLONG offset, ULONG length, Piece&& piece) {
  LONGLONG end = offset + length;
  while (offset < end) {
    LONGLONG viewEnd = (offset / kViewSize + 1) * static_cast<LONGLONG>(kViewSize);
    ULONG n = static_cast<ULONG>((end < viewEnd ? end : viewEnd) - offset);
    piece(offset, n);
    offset += n;
  }
}
void CcpAssertIrql();

// ---- cacheflush.cpp -----------------------------------------------------------
// Who writes dirty pages, which decides what a failed write leaves:
// - Flush (CcFlushCache, write-through copies): the pages stay dirty;
// - Lazy (the lazy writer, which skips pinned pages): they stay dirty after
//   a failure worth retrying, else "lost delayed-write data" and dropped;
// - UnpinThrough (CcUnpinRepinnedBcb): they stay dirty after
//   STATUS_VERIFY_REQUIRED or STATUS_FILE_LOCK_CONFLICT only, else dropped
//   and the failure returned.
// - ModWrite (the modified page writer): they stay dirty; its paging writes
//   are not IRP_SYNCHRONOUS_PAGING_IO.
enum class CcWriter { Flush, Lazy, UnpinThrough, ModWrite };
// A run of dirty pages inside one view.
struct CcDirtyRun {
  CcView* View;
  LONGLONG Base;  // the view's file offset
  ULONG First, Last;
  uint64_t BcbPages = 0;                 // of those, pages dirtied through a pin
  CcPageLock Lock = CcPageLock::None;   // what a flush holds of them
  LONGLONG Offset() const { return Base + First * static_cast<LONGLONG>(PAGE_SIZE); }
  ULONG Pages() const { return Last - First + 1; }
  LONGLONG End() const { return Offset() + Pages() * static_cast<LONGLONG>(PAGE_SIZE); }
};
// The first run of dirty pages meeting [from, to), of at most `maxPages`,
// pinned pages skipped with `skipPinned`. Dirty pages wholly past the end
// of file are dropped on the way (nothing of the file is left there).
bool CcpNextDirtyRunLocked(SharedCacheMap* map, LONGLONG from, LONGLONG to, ULONG maxPages, bool skipPinned,
                           CcDirtyRun* run);
// The next run as CcpNextDirtyRunLocked finds it, taken for writing: its
// pages leave the dirty set and its view is held. A flush first waits until
// no other thread holds a page of the run exclusively, and holds them shared
// until the write ends.
bool CcpTakeDirtyRun(SharedCacheMap* map, LONGLONG from, LONGLONG to, ULONG maxPages, CcWriter writer,
                     CcDirtyRun* run);
// Writes a run taken; a failure leaves its pages as the writer's rule says.
NTSTATUS CcpWriteRun(SharedCacheMap* map, const CcDirtyRun& run, CcWriter writer);
// The resource of pages first..last of a view, taken as a BCB's is: shared
// (or recursively by its exclusive owner), or exclusively. Without `wait`
// false when it would have to wait. The cache's lock is held by `l`.
CcPageLock CcpLockPagesLocked(std::unique_lock<std::mutex>& l, CcView* view, ULONG first, ULONG last,
                              bool exclusive, bool wait);
void CcpUnlockPagesLocked(CcView* view, ULONG first, ULONG last, CcPageLock lock);
// Paging writes of the lazy writer and the modified page writer are of at
// most 64 KB (16 pages): the largest transfer the memory manager puts in
// one paging write of a section's pages.
constexpr ULONG kPagingClusterPages = 16;
// Writes the dirty pages of [start, end). Adds the bytes written to *written
// and returns the first failure.
NTSTATUS CcpWriteDirty(SharedCacheMap* map, LONGLONG start, LONGLONG end, CcWriter writer, ULONG_PTR* written);
void CcpArmScanLocked(bool first);
void CcpPostDeferredWrites();
// Drops a busy count and deletes the map when nothing holds it any more.
void CcpRelease(SharedCacheMap* map);

// ---- mmsection.cpp --------------------------------------------------------------
// The data section the cache uses; false when no pool is left.
bool MmpAttachCache(PSECTION_OBJECT_POINTERS sop);
void MmpDetachCache(PSECTION_OBJECT_POINTERS sop);
// A user view maps some of [start, end).
bool MmpUserMapped(PSECTION_OBJECT_POINTERS sop, LONGLONG start, LONGLONG end);
