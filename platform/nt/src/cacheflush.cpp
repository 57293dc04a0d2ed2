// Writing dirty pages: explicit flushes, the lazy writer and its end-of-file
// update, purges, and write throttling.
#include "cc_internal.h"
#include "nt/harness.h"
#include "nt/infoclass.h"

namespace {

// Moves dirty cache pages to the file system and keeps writers from outrunning it. Every writer
// claims a run of contiguous dirty pages within one view through CcpTakeDirtyRun, which clears the
// dirty bits and holds the view under the global lock. CcpWriteRun then sends one paging write and
// puts the bits back on failures that keep data. Explicit flushes walk a range through
// CcpWriteDirty. The lazy writer is a timer-armed DPC that queues ScanWorker, which spends a
// per-pass page budget over the files in rotation and then advances each file's valid data length.
// Writes that would push the dirty total past the threshold wait in the Deferred queue, which
// passes, flushes, purges and deferrals try to drain in order.
constexpr int64_t kFirstScanDelayMs = 3000;
constexpr int64_t kScanDelayMs = 1000;
// A pass writes about an eighth of the dirty pages, so that dirty data
// ages out in some eight passes.
constexpr ULONG kLazyAgeTarget = 8;

// Failures that may pass on a later attempt; a lazy write failing with one of these keeps its
// pages dirty, and any other failure loses them.
bool Retryable(NTSTATUS status) {
  return status == STATUS_VERIFY_REQUIRED || status == STATUS_FILE_LOCK_CONFLICT || status == STATUS_CANT_WAIT ||
         status == STATUS_INSUFFICIENT_RESOURCES;
}

// Rounds up to whole pages: PAGE_SIZE + 1 bytes give 2 and zero bytes give 0; the sum is widened
// to 64 bits so it cannot wrap.
ULONG PagesOf(ULONG bytes) { return static_cast<ULONG>((uint64_t(bytes) + PAGE_SIZE - 1) / PAGE_SIZE); }

bool FitsLocked(ULONG pages) {
  CcGlobals& g = CcpGlobals();
  // A write fits when its pages keep the total within the threshold, or when nothing is dirty at
  // all, so a single write larger than the threshold still goes rather than waiting on pages no
  // pass could free.
  return g.DirtyPages == 0 || g.DirtyPages + pages <= g.DirtyPageThreshold;
}

}  // namespace

// Tells the file system how far the data on disc is valid now.
NTSTATUS CcSendValidDataForTest(PFILE_OBJECT fo, LONGLONG validData) {
  // Builds a synchronous paging SET_INFORMATION request for end-of-file with AdvanceOnly set,
  // aimed at the top of the stack over the file's target device.
  PDEVICE_OBJECT device = IoGetAttachedDevice(IoHarnessTargetDevice(fo));
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  LARGE_INTEGER endOfFile = MakeLargeInteger(validData);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->Flags = IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO;
  irp->RequestorMode = KernelMode;
  // The buffer lives in this frame, which stays alive because the call waits below for completion.
  irp->AssociatedIrp.SystemBuffer = &endOfFile;
  irp->UserIosb = &iosb;
  irp->UserEvent = &event;
  irp->FreeOnCompletion = TRUE;
  irp->Tail.Overlay.OriginalFileObject = fo;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_SET_INFORMATION;
  sl->FileObject = fo;
  sl->Parameters.SetFile.Length = sizeof(endOfFile);
  sl->Parameters.SetFile.FileInformationClass = FileEndOfFileInformation;
  sl->Parameters.SetFile.FileObject = nullptr;
  sl->Parameters.SetFile.AdvanceOnly = TRUE;
  NTSTATUS status = IoCallDriver(device, irp);
  // A pending request is waited for, and its final status is read from the status block.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

namespace {

NTSTATUS SetValidData(SharedCacheMap* map, LONGLONG validData) { return CcSendValidDataForTest(map->FileObject, validData); }

// The lowest dirty offset of the map, or MAXLONGLONG.
LONGLONG FirstDirtyLocked(SharedCacheMap* map) {
  // Views is ordered by index, so the first view with any dirty bit holds the lowest dirty page;
  // count-trailing-zeros gives that page's number within the view.
  for (auto& [index, view] : map->Views)
    if (view->Dirty)
      return static_cast<LONGLONG>(index) * kViewSize + __builtin_ctzll(view->Dirty) * static_cast<LONGLONG>(PAGE_SIZE);
  return MAXLONGLONG;
}

}  // namespace

// Finds the first run of dirty pages overlapping [from, to), scanning views upward from the one
// holding from. A run never crosses a view, stops before FileSize, and holds at least one page and
// at most maxPages (one even when maxPages is 0). Example: view 0 with dirty bits 0b1110, maxPages
// 2 and from 0 gives pages 1 to 2.
bool CcpNextDirtyRunLocked(SharedCacheMap* map, LONGLONG from, LONGLONG to, ULONG maxPages, bool skipPinned,
                           CcDirtyRun* run) {
  CcGlobals& g = CcpGlobals();
  // A page counts when it is dirty, overlaps the range at all (a page straddling from is
  // included), and is not pinned when skipPinned is set.
  auto dirtyHere = [&](CcView* view, LONGLONG base, ULONG p) {
    LONGLONG page = base + p * static_cast<LONGLONG>(PAGE_SIZE);
    return ((view->Dirty >> p) & 1) && page + static_cast<LONGLONG>(PAGE_SIZE) > from && page < to &&
           !(skipPinned && view->PinCount[p]);
  };
  for (auto it = map->Views.lower_bound(static_cast<ULONGLONG>(from / kViewSize)); it != map->Views.end(); ++it) {
    CcView* view = it->second;
    LONGLONG base = static_cast<LONGLONG>(it->first) * kViewSize;
    if (base >= to) return false;
    for (ULONG p = 0; p < kPagesPerView; ++p) {
      if (!dirtyHere(view, base, p)) continue;
      // Dirty pages at or past the end of file, left by a shrink, are cleaned and dropped from
      // both counts here instead of being written.
      if (base + p * static_cast<LONGLONG>(PAGE_SIZE) >= map->FileSize) {
        view->Dirty &= ~(uint64_t(1) << p);
        view->BcbDirty &= ~(uint64_t(1) << p);
        map->DirtyPages--;
        g.DirtyPages--;
        continue;
      }
      ULONG q = p;
      while (q + 1 < kPagesPerView && q + 1 - p < maxPages && dirtyHere(view, base, q + 1) &&
             base + (q + 1) * static_cast<LONGLONG>(PAGE_SIZE) < map->FileSize)
        q++;
      *run = CcDirtyRun{view, base, p, q};
      return true;
    }
  }
  return false;
}

namespace {

// Decides whether a failed write puts its pages back as dirty. Flushes and modified-page writes
// always do, the lazy writer only for Retryable failures, and an unpin-through write only for
// verify and lock conflicts. An unknown writer keeps them.
bool KeepsDirty(CcWriter writer, NTSTATUS status) {
  switch (writer) {
    case CcWriter::Flush:
    case CcWriter::ModWrite:
      return true;
    case CcWriter::Lazy:
      return Retryable(status);
    case CcWriter::UnpinThrough:  // the BCB was clean once the write began
      return status == STATUS_VERIFY_REQUIRED || status == STATUS_FILE_LOCK_CONFLICT;
  }
  return true;
}

// Another thread holds one of the run's pages exclusively.
bool HeldByOtherLocked(const CcDirtyRun& run) {
  // Checked only for flushes; a page with no owner, or owned by the caller, does not block.
  PKTHREAD me = KeGetCurrentThread();
  for (ULONG p = run.First; p <= run.Last; ++p)
    if (run.View->Owner[p] && run.View->Owner[p] != me) return true;
  return false;
}

}  // namespace

// Claims the next dirty run for writing. Flush and unpin-through writers wait for other threads'
// exclusive pins to go and then lock the pages; the lazy writer skips pinned pages instead. The
// dirty bits are cleared before the write starts, so a page dirtied during the write is found and
// written again later. Its BCB-dirty bits are kept in the run so that a failed write can restore
// them.
bool CcpTakeDirtyRun(SharedCacheMap* map, LONGLONG from, LONGLONG to, ULONG maxPages, CcWriter writer,
                     CcDirtyRun* run) {
  CcGlobals& g = CcpGlobals();
  bool flush = writer == CcWriter::Flush || writer == CcWriter::UnpinThrough;
  std::unique_lock<std::mutex> l(g.Mu);
  // After each wake the search starts over, since the run may have changed or been written by
  // someone else.
  for (;;) {
    if (!CcpNextDirtyRunLocked(map, from, to, maxPages, writer == CcWriter::Lazy, run)) return false;
    if (!flush || !HeldByOtherLocked(*run)) break;
    // Pinned exclusively elsewhere: wait for the pin to go, as for the BCB's resource.
    g.PageWaiters++;
    g.PageCv.wait(l);
    g.PageWaiters--;
  }
  CcView* view = run->View;
  // The lock token is kept in the run and handed back by CcpWriteRun.
  if (flush) run->Lock = CcpLockPagesLocked(l, view, run->First, run->Last, false, true);
  uint64_t bits = 0;
  for (ULONG i = run->First; i <= run->Last; ++i) bits |= uint64_t(1) << i;
  run->BcbPages = view->BcbDirty & bits;
  view->Dirty &= ~bits;
  view->BcbDirty &= ~bits;
  map->DirtyPages -= run->Pages();
  g.DirtyPages -= run->Pages();
  // The hold keeps TakeMemoryLocked from giving this view's memory away until CcpWriteRun releases
  // it.
  view->Holds++;  // clean now, but its memory is being written
  return true;
}

// Writes one claimed run and undoes the claim: the pages are unlocked and the view's hold released
// whether or not the write worked. Modified-page writes go without the synchronous paging flag;
// every other writer's writes are synchronous.
NTSTATUS CcpWriteRun(SharedCacheMap* map, const CcDirtyRun& run, CcWriter writer) {
  CcGlobals& g = CcpGlobals();
  CcView* view = run.View;
  NTSTATUS status = CcpPagingIo(map, IRP_MJ_WRITE, view->Data + run.First * PAGE_SIZE, run.Offset(),
                                run.Pages() * PAGE_SIZE, nullptr, writer != CcWriter::ModWrite);
  {
    std::lock_guard<std::mutex> l(g.Mu);
    CcpUnlockPagesLocked(view, run.First, run.Last, run.Lock);
  }
  CcpReleaseView(view);
  if (NT_SUCCESS(status)) return status;
  // On a failure that keeps data, the BCB bits come back, and only pages not dirtied again
  // meanwhile are counted again, so the counts keep matching the bits.
  if (KeepsDirty(writer, status)) {
    std::lock_guard<std::mutex> l(g.Mu);
    view->BcbDirty |= run.BcbPages;
    for (ULONG i = run.First; i <= run.Last; ++i) {
      if ((view->Dirty >> i) & 1) continue;  // dirtied again meanwhile
      view->Dirty |= uint64_t(1) << i;
      map->DirtyPages++;
      g.DirtyPages++;
    }
  } else if (writer == CcWriter::Lazy) {
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, &map->FileObject->FileName, nullptr);
  }
  return status;
}

namespace {

// One file's share of a lazy-writer pass: up to `pages` dirty pages from
// where its last pass stopped, round to the start of the file, in clusters.
// Returns the pages written or tried.
ULONG LazyWriteSome(SharedCacheMap* map, ULONG pages, NTSTATUS* failure) {
  ULONG done = 0;
  LONGLONG resume;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    resume = map->LazyResume;
  }
  // Two legs: from the resume point to the end, then from the start to it.
  for (int leg = 0; leg < 2 && done < pages; ++leg) {
    // Leg 0 covers [resume, end) and leg 1 covers [0, resume); the second leg runs only while
    // budget is left.
    LONGLONG at = leg == 0 ? resume : 0, to = leg == 0 ? MAXLONGLONG : resume;
    for (;;) {
      CcDirtyRun run;
      ULONG left = pages - done;
      // Each run is capped by both the budget left and the paging cluster size, so one request
      // never exceeds a cluster.
      if (!left ||
          !CcpTakeDirtyRun(map, at, to, left < kPagingClusterPages ? left : kPagingClusterPages, CcWriter::Lazy, &run))
        break;
      {
        std::lock_guard<std::mutex> l(CcpGlobals().Mu);
        // The resume point moves past each run as soon as it is taken, before the write, so the
        // next pass starts after it whatever the write's outcome.
        map->LazyResume = run.End();
      }
      NTSTATUS status = CcpWriteRun(map, run, CcWriter::Lazy);
      // Only the first failure is reported; pages of failed runs still count toward the budget.
      if (!NT_SUCCESS(status) && NT_SUCCESS(*failure)) *failure = status;
      done += run.Pages();
      at = run.End();
    }
  }
  return done;
}

// Writes up to `pages` of the file's dirty pages inside the file system's
// lazy-write callbacks, then tells it how far the data
// is valid now: up to the first page still dirty. Returns the pages used.
ULONG LazyWrite(SharedCacheMap* map, ULONG pages) {
  PVOID context = map->LazyWriteContext;
  // If the file system refuses the lazy-write lock, nothing is written and the pass budget is not
  // charged.
  if (!map->Callbacks.AcquireForLazyWrite(context, TRUE)) return 0;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG done = LazyWriteSome(map, pages, &status);
  LONGLONG target = 0, known = MAXLONGLONG;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    known = map->ValidDataLength;
    target = map->ValidDataGoal;
    // Data is known to be on disc only up to the first page still dirty, so the target is the
    // lesser of the goal and that offset. Example: ValidDataLength 8192, goal 20000 and first
    // dirty page at 12288 give a target of 12288.
    LONGLONG dirty = FirstDirtyLocked(map);
    if (dirty < target) target = dirty;
  }
  // The update is sent only when the whole share was written without error, the valid length is
  // tracked (not MAXLONGLONG), and the target moves it forward.
  if (NT_SUCCESS(status) && known != MAXLONGLONG && target > known && NT_SUCCESS(SetValidData(map, target))) {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    // Raised only if still below the target, since a size change may have moved it while the lock
    // was dropped.
    if (map->ValidDataLength != MAXLONGLONG && map->ValidDataLength < target) map->ValidDataLength = target;
  }
  map->Callbacks.ReleaseFromLazyWrite(context);
  return done;
}

// The pages a pass writes: an eighth of the dirty pages of the cache
// (all of them when there are no more than eight), and, while throttled
// writes wait, enough more to let the first of them go.
ULONG PassBudgetLocked() {
  CcGlobals& g = CcpGlobals();
  // Example: 100 dirty pages give (100 + 7) / 8 = 13; 5 dirty pages give 5.
  ULONG pages = g.DirtyPages <= kLazyAgeTarget ? g.DirtyPages : (g.DirtyPages + kLazyAgeTarget - 1) / kLazyAgeTarget;
  if (!g.Deferred.empty()) {
    uint64_t wanted = uint64_t(g.DirtyPages) + PagesOf(g.Deferred.front()->Bytes);
    // When the first waiting write would overshoot the threshold by more than that share, the
    // overshoot becomes the budget. Example: threshold 100, 200 dirty pages and 10 pages wanted
    // give 110 instead of 25.
    if (wanted > g.DirtyPageThreshold && wanted - g.DirtyPageThreshold > pages)
      pages = static_cast<ULONG>(wanted - g.DirtyPageThreshold);
  }
  return pages;
}

// Runs one lazy-writer pass. Maps are collected under the lock with Busy raised, so none is
// deleted while the lock is dropped; each is then written and released in turn. Afterwards the
// pass posts deferred writes, re-arms the timer while work remains, and wakes callers of
// CcWaitForCurrentLazyWriterActivity.
void ScanWorker(PVOID) {
  CcGlobals& g = CcpGlobals();
  std::vector<SharedCacheMap*> maps;
  ULONG budget;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    // Cleared first, so that a request arriving during this pass queues another one.
    g.ScanQueued = false;
    g.ScansRunning++;
    budget = PassBudgetLocked();
    // From the cursor round: the file after the last one a pass reached comes first next time.
    size_t first = 0;
    while (first < g.Maps.size() && g.Maps[first]->Sequence < g.LazyCursor) first++;
    for (size_t i = 0; i < g.Maps.size(); ++i) {
      SharedCacheMap* map = g.Maps[(first + i) % g.Maps.size()];
      if (!map->DirtyPages) continue;
      map->Busy++;
      maps.push_back(map);
    }
  }
  for (SharedCacheMap* map : maps) {
    bool closing, reached = budget > 0;
    ULONG dirty;
    {
      std::lock_guard<std::mutex> l(g.Mu);
      closing = map->Privates.empty();
      dirty = map->DirtyPages;
    }
    // A file nobody has open is written whole, so that its map can go.
    if (closing || reached) {
      // A closing map's full dirty count is written even beyond the budget; it still reduces the
      // budget, and the clamp keeps the budget from going below zero.
      ULONG done = LazyWrite(map, closing ? dirty : (dirty < budget ? dirty : budget));
      budget -= done < budget ? done : budget;
      std::lock_guard<std::mutex> l(g.Mu);
      // The cursor moves only past maps the budget reached, so once the budget runs out the next
      // pass starts at the first file not served.
      if (reached) g.LazyCursor = map->Sequence + 1;
    }
    CcpRelease(map);
  }
  CcpPostDeferredWrites();
  {
    std::lock_guard<std::mutex> l(g.Mu);
    g.ScansRunning--;
    g.ScansDone++;
    // The timer is re-armed only while dirty pages or waiting writes remain.
    if (g.DirtyPages || !g.Deferred.empty()) CcpArmScanLocked(false);
  }
  // Notified after the lock is released; waiters recheck ScansDone themselves.
  g.ScanCv.notify_all();
}

void QueueScanLocked() {
  CcGlobals& g = CcpGlobals();
  // At most one pass is queued at a time, and the single ScanItem is not reinitialized while its
  // pass is queued.
  if (g.ScanQueued) return;
  g.ScanQueued = true;
  ExInitializeWorkItem(&g.ScanItem, ScanWorker, nullptr);
  ExQueueWorkItem(&g.ScanItem, CriticalWorkQueue);
}

void ScanDpc(PKDPC, PVOID, PVOID, PVOID) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  // The timer has fired, so it may be armed again; the pass itself runs on a worker thread.
  CcpGlobals().ScanArmed = false;
  QueueScanLocked();
}

// Post routine for CcCanIWrite's waiters: it sets the event on the waiting thread's stack.
void SetEventPost(PVOID event, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); }

}  // namespace

void CcpArmScanLocked(bool first) {
  CcGlobals& g = CcpGlobals();
  // Does nothing while a timer is pending or a pass is queued, so repeated dirtying does not push
  // the pass back.
  if (g.ScanArmed || g.ScanQueued) return;
  g.ScanArmed = true;
  KeInitializeDpc(&g.ScanDpc, ScanDpc, nullptr);
  // A negative due time is relative, in 100-nanosecond units: 1000 ms becomes -10,000,000, and the
  // first-dirtying delay of 3000 ms becomes -30,000,000.
  LARGE_INTEGER due = MakeLargeInteger(-(first ? kFirstScanDelayMs : kScanDelayMs) * 10000);
  KeSetTimer(&g.ScanTimer, due, &g.ScanDpc);
}

void CcpRelease(SharedCacheMap* map) {
  bool gone = false;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    map->Busy--;
    // The map is unlinked under the lock so no other thread can find it, and finished outside the
    // lock, since finishing sets events and may close the file inline.
    if (CcpDeletableLocked(map)) {
      CcpUnlinkLocked(map);
      gone = true;
    }
  }
  if (gone) CcpFinishDelete(map);
}

NTSTATUS CcpWriteDirty(SharedCacheMap* map, LONGLONG start, LONGLONG end, CcWriter writer, ULONG_PTR* written) {
  NTSTATUS first = STATUS_SUCCESS;
  for (LONGLONG at = start;;) {
    CcDirtyRun run;
    // Runs are capped at one view. A failed run does not stop the walk, and only successful runs
    // add their bytes to written; the first failure is returned.
    if (!CcpTakeDirtyRun(map, at, end, kPagesPerView, writer, &run)) break;
    NTSTATUS status = CcpWriteRun(map, run, writer);
    if (NT_SUCCESS(status)) {
      *written += run.Pages() * PAGE_SIZE;
    } else if (NT_SUCCESS(first)) {
      first = status;
    }
    at = run.End();
  }
  return first;
}

void CcpPostDeferredWrites() {
  CcGlobals& g = CcpGlobals();
  for (;;) {
    CcDeferredWrite* w;
    {
      std::lock_guard<std::mutex> l(g.Mu);
      // Drained strictly in order: the first write that does not fit stops the drain, even if
      // later, smaller ones would fit.
      if (g.Deferred.empty() || !FitsLocked(PagesOf(g.Deferred.front()->Bytes))) return;
      w = g.Deferred.front();
      g.Deferred.erase(g.Deferred.begin());
    }
    PCC_POST_DEFERRED_WRITE post = w->Post;
    PVOID c1 = w->Context1, c2 = w->Context2;
    // The entry is freed before its post routine runs, with its contexts copied out first; the
    // routine runs outside the lock.
    CcpDelete(w, kDeferredTag);
    post(c1, c2);
  }
}

void CcFlushCache(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length, PIO_STATUS_BLOCK iosb) {
  CcpAssertIrql();
  IO_STATUS_BLOCK local;
  // A caller without a status block still gets the flush, with results going to a local.
  if (!iosb) iosb = &local;
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = 0;
  if (fileOffset && fileOffset->QuadPart < 0) {
    iosb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  LONGLONG start = fileOffset ? fileOffset->QuadPart : 0;
  // No offset flushes the whole file; an offset with length 0 gives an empty range and writes
  // nothing.
  LONGLONG end = fileOffset ? start + length : MAXLONGLONG;
  SharedCacheMap* map;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    map = static_cast<SharedCacheMap*>(sop->SharedCacheMap);
    // A file with no cache map flushes nothing and reports success with 0 bytes.
    if (!map) return;
    // Busy keeps the map from being deleted while the lock is dropped during the writes.
    map->Busy++;
  }
  ULONG_PTR written = 0;
  iosb->Status = CcpWriteDirty(map, start, end, CcWriter::Flush, &written);
  iosb->Information = written;
  CcpRelease(map);
  // Flushed pages lower the dirty count, so waiting writes may now fit.
  CcpPostDeferredWrites();
}

BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length,
                            BOOLEAN uninitializeCacheMaps) {
  CcpAssertIrql();
  LONGLONG start = fileOffset ? fileOffset->QuadPart : 0;
  // An offset with length 0 purges from the offset to the end; no offset purges the whole file.
  LONGLONG end = fileOffset && length ? start + length : MAXLONGLONG;
  if (start < 0) return FALSE;
  CcGlobals& g = CcpGlobals();
  std::vector<PRIVATE_CACHE_MAP*> dropped;
  SharedCacheMap* gone = nullptr;
  bool purged = true;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    auto* map = static_cast<SharedCacheMap*>(sop->SharedCacheMap);
    if (map && uninitializeCacheMaps) {
      // Every file object loses its private map at once; the private maps themselves are freed
      // after the lock is dropped.
      for (PRIVATE_CACHE_MAP* priv : map->Privates) priv->FileObject->PrivateCacheMap = nullptr;
      dropped.swap(map->Privates);
    }
    // Nothing is purged while user mappings cover the range or any overlapping view is active, and
    // the call then returns FALSE; dropping the private maps above still happens.
    if (MmpUserMapped(sop, start, end)) purged = false;
    if (map && purged) {
      for (auto& [index, view] : map->Views) {
        LONGLONG base = static_cast<LONGLONG>(index) * kViewSize;
        if (view->Active && base < end && base + static_cast<LONGLONG>(kViewSize) > start) purged = false;
      }
      if (purged) CcpPurgeRangeLocked(map, start, end);
    }
    // A purge can remove the last dirty pages or private maps, so the map may be deleted here.
    if (map && CcpDeletableLocked(map)) {
      CcpUnlinkLocked(map);
      gone = map;
    }
  }
  for (PRIVATE_CACHE_MAP* priv : dropped) CcpDelete(priv, kPrivateMapTag);
  if (gone) CcpFinishDelete(gone);
  CcpPostDeferredWrites();
  return purged ? TRUE : FALSE;
}

BOOLEAN CcIsThereDirtyData(PVPB vpb) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  // Walks every map and matches on the VPB of the map's file object.
  for (SharedCacheMap* map : CcpGlobals().Maps)
    if (map->DirtyPages && map->FileObject->Vpb == vpb) return TRUE;
  return FALSE;
}

NTSTATUS CcWaitForCurrentLazyWriterActivity() {
  KiAssertCanWait(nullptr);
  CcGlobals& g = CcpGlobals();
  std::unique_lock<std::mutex> l(g.Mu);
  // A pending timer is cancelled so the pass starts now instead of after its delay; if the timer
  // already fired, its DPC queues the pass instead.
  if (g.ScanArmed && KeCancelTimer(&g.ScanTimer)) g.ScanArmed = false;
  // A pass already running may have taken its list of files before the
  // call: wait for the one queued behind it too.
  uint64_t target = g.ScansDone + g.ScansRunning + 1;
  // QueueScanLocked does nothing when a pass is already queued, and that queued pass is then the
  // one counted. Example: 4 passes done and 1 running give a target of 6, covering the running
  // pass and the one behind it.
  QueueScanLocked();
  g.ScanCv.wait(l, [&] { return g.ScansDone >= target; });
  return STATUS_SUCCESS;
}

BOOLEAN CcCanIWrite(PFILE_OBJECT fo, ULONG bytesToWrite, BOOLEAN wait, UCHAR retrying) {
  CcpAssertIrql();
  // Write-through writes are never throttled.
  if (fo->Flags & FO_WRITE_THROUGH) return TRUE;
  CcGlobals& g = CcpGlobals();
  KEVENT event;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    // A first attempt waits behind any queued writer even when it would fit, so queued writes are
    // not overtaken; a retry only needs to fit.
    if ((retrying || g.Deferred.empty()) && FitsLocked(PagesOf(bytesToWrite))) return TRUE;
    if (!wait) return FALSE;
    auto* w = CcpNew<CcDeferredWrite>(kDeferredTag);
    // With no memory for a queue entry, the write is let through rather than failed.
    if (!w) return TRUE;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    *w = CcDeferredWrite{fo, SetEventPost, &event, nullptr, bytesToWrite};
    // The event lives on this stack and is set by SetEventPost when the drain reaches this entry;
    // a retry goes to the front of the queue.
    g.Deferred.insert(retrying ? g.Deferred.begin() : g.Deferred.end(), w);
    CcpArmScanLocked(false);
  }
  // Waits without the lock; once woken, the write is let through.
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return TRUE;
}

void CcDeferWrite(PFILE_OBJECT fo, PCC_POST_DEFERRED_WRITE post, PVOID context1, PVOID context2, ULONG bytesToWrite,
                  BOOLEAN retrying) {
  auto* w = CcpNew<CcDeferredWrite>(kDeferredTag);
  if (!w) {  // nowhere to keep it: let the write go now
    post(context1, context2);
    return;
  }
  *w = CcDeferredWrite{fo, post, context1, context2, bytesToWrite};
  {
    CcGlobals& g = CcpGlobals();
    std::lock_guard<std::mutex> l(g.Mu);
    // Retries go to the front, as in CcCanIWrite.
    g.Deferred.insert(retrying ? g.Deferred.begin() : g.Deferred.end(), w);
    CcpArmScanLocked(false);
  }
  // Drained at once, so a write that already fits is posted from inside this call.
  CcpPostDeferredWrites();
}

// Returns the old threshold so a test can restore it.
ULONG CcSetDirtyPageThresholdForTest(ULONG pages) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  ULONG old = CcpGlobals().DirtyPageThreshold;
  CcpGlobals().DirtyPageThreshold = pages;
  return old;
}
