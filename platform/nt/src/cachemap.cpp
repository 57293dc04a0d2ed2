// Cache maps: creation and teardown, file sizes, views, page fills and the
// paging requests that fill them.
#include <sys/mman.h>

#include <cstdlib>

#include "cc_internal.h"
#include "nt/harness.h"

namespace {

// View memory is the system cache's address space, not pool: it is taken in
// slabs of views (backed by large pages where the system offers them, one
// fault for a slab instead of one per page) and a view's memory goes back to
// a free list when its cache map goes, for the next view; nothing is given
// back to the system. Under the address sanitizer each view is a block of
// its own, freed with its map, so that the sanitizer still guards its edges
// and its use after the map. Under the cache manager's lock.
#if defined(__SANITIZE_ADDRESS__)
PUCHAR NewViewMemoryLocked() {
  // Keeps the shared cache map of each set of section object pointers, the private map of each
  // file object, and the views that hold file data in fixed kViewSize slices keyed by offset /
  // kViewSize. Each view carries per-page bit masks (Resident, Dirty, BcbDirty, Busy) and
  // counters, all guarded by the global mutex from CcpGlobals. A hold gives a view memory, reusing
  // the least recently used idle view's memory once ViewLimit is reached. Fills claim pages by
  // setting Busy, read or zero them outside the lock, then mark them resident and wake waiters. A
  // map is deleted once nothing opens, holds, activates or dirties it: it is unlinked under the
  // lock, then its events are set and its memory freed on a worker.
  auto* data = static_cast<PUCHAR>(std::malloc(kViewSize));
  if (data) std::memset(data, 0xCD, kViewSize);  // as pool: never zero
  return data;
}
void FreeViewMemoryLocked(PUCHAR data) { std::free(data); }
#else
// 2 << 20 is 2 MiB; each slab is carved into views.
constexpr size_t kSlabBytes = size_t(2) << 20;
// Never destroyed, so the list stays usable during static teardown.
std::vector<PUCHAR>& SpareViewMemory() {
  static auto* spare = new std::vector<PUCHAR>();
  return *spare;
}

PUCHAR NewViewMemoryLocked() {
  std::vector<PUCHAR>& spare = SpareViewMemory();
  if (spare.empty()) {
    // Twice the slab is mapped so that a slab-aligned block fits inside, and the unused head and
    // tail are unmapped. Example: a mapping 1 MiB past a 2 MiB boundary loses its first 1 MiB and
    // its last 1 MiB.
    void* slab = mmap(nullptr, kSlabBytes * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slab == MAP_FAILED) return nullptr;
    // Aligned to the slab size, the rest given back.
    auto at = reinterpret_cast<uintptr_t>(slab), aligned = (at + kSlabBytes - 1) & ~uintptr_t(kSlabBytes - 1);
    if (aligned > at) munmap(slab, aligned - at);
    if (at + kSlabBytes > aligned) munmap(reinterpret_cast<void*>(aligned + kSlabBytes), at + kSlabBytes - aligned);
    // Only advice: without large pages the slab works the same.
    madvise(reinterpret_cast<void*>(aligned), kSlabBytes, MADV_HUGEPAGE);
    std::memset(reinterpret_cast<void*>(aligned), 0xCD, kSlabBytes);  // as pool: never zero
    // Pushed from the top down, so pop_back hands out the slab's lowest view first.
    for (size_t off = kSlabBytes; off >= kViewSize; off -= kViewSize)
      spare.push_back(reinterpret_cast<PUCHAR>(aligned + off - kViewSize));
  }
  PUCHAR data = spare.back();
  spare.pop_back();
  return data;
}
// Memory only returns to the spare list and is never unmapped.
void FreeViewMemoryLocked(PUCHAR data) { SpareViewMemory().push_back(data); }
#endif

uint64_t PageBits(ULONG first, ULONG last) {  // pages first..last of a view
  // Example: first 2 and last 4 give 0b11100. Last 63 takes the all-ones branch, since shifting a
  // 64-bit value by 64 is undefined.
  uint64_t hi = last + 1 >= 64 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1;
  return hi & ~((uint64_t(1) << first) - 1);
}

// Views leave the global Mapped list and their memory goes back under the lock; the view and map
// objects are freed afterwards without it.
void FreeMap(SharedCacheMap* map) {
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    CcpForgetViewsLocked(map);
    for (auto& [index, view] : map->Views)
      if (view->Data) FreeViewMemoryLocked(view->Data);
  }
  for (auto& [index, view] : map->Views) CcpDelete(view, kViewTag);
  CcpDelete(map, kSharedMapTag);
}

// The memory of the view least recently used that nothing holds, maps, pins,
// fills or dirties; its pages are gone. NULL when every view is in use.
PUCHAR TakeMemoryLocked() {
  CcGlobals& g = CcpGlobals();
  size_t best = g.Mapped.size();
  for (size_t i = 0; i < g.Mapped.size(); ++i) {
    CcView* v = g.Mapped[i];
    // A view with any hold, activity, fill or dirty page is passed over; among the rest, the
    // oldest LastUse wins.
    if (v->Holds || v->Active || v->Busy || v->Dirty) continue;
    if (best == g.Mapped.size() || v->LastUse < g.Mapped[best]->LastUse) best = i;
  }
  if (best == g.Mapped.size()) return nullptr;
  CcView* victim = g.Mapped[best];
  // Swap-removal: order in Mapped does not matter, since LastUse alone ranks views.
  g.Mapped[best] = g.Mapped.back();
  g.Mapped.pop_back();
  PUCHAR data = victim->Data;
  // The victim stays in its map with no memory and no resident pages, so its next hold takes
  // memory and fills again.
  victim->Data = nullptr;
  victim->Resident = 0;
  return data;
}

// The file object's reference goes on a system thread, as the section's does
// on NT, so the CLOSE it may bring never runs inside the caller.
void CloseWorker(PVOID parameter) {
  auto* map = static_cast<SharedCacheMap*>(parameter);
  PFILE_OBJECT fo = map->FileObject;
  // The map is freed before the reference is dropped; this is the reference CcInitializeCacheMap
  // took for the creating file object.
  FreeMap(map);
  ObDereferenceObject(fo);
}

}  // namespace

CcGlobals& CcpGlobals() {
  // Created once on first use, thread-safe as a function-local static, and never destroyed.
  static CcGlobals* g = [] {
    auto* c = new CcGlobals();
    KeInitializeTimer(&c->ScanTimer);
    return c;
  }();
  return *g;
}

void CcpAssertIrql() {
  // A caller above APC_LEVEL causes a bug check with the current IRQL as the second parameter.
  if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0);
}

SharedCacheMap* CcpCachedMap(PFILE_OBJECT fo) {
  CcpAssertIrql();
  auto* map = fo->SectionObjectPointer ? static_cast<SharedCacheMap*>(fo->SectionObjectPointer->SharedCacheMap)
                                       : nullptr;
  // A cached operation on a file never set up for caching is a bug check, not an error status.
  if (!map) KeBugCheckEx(CACHE_MANAGER, 1, reinterpret_cast<ULONG_PTR>(fo), 0, 0);
  return map;
}

void CcpCheckRange(SharedCacheMap* map, PLARGE_INTEGER offset, ULONG length) {
  LONGLONG limit;
  {
    std::lock_guard<std::mutex> g(CcpGlobals().Mu);
    limit = map->SectionSize();
  }
  // Written as length > limit - offset so the sum cannot overflow. Example: limit 8192, offset
  // 4096 and length 4097 raise; length 4096 passes.
  if (!offset || offset->QuadPart < 0 || offset->QuadPart > limit || length > limit - offset->QuadPart)
    ExRaiseStatus(STATUS_INVALID_PARAMETER);
}

CcView* CcpGetView(SharedCacheMap* map, ULONGLONG index) {
  CcGlobals& g = CcpGlobals();
  {
    std::lock_guard<std::mutex> l(g.Mu);
    auto it = map->Views.find(index);
    if (it != map->Views.end()) return it->second;
  }
  // Allocated outside the lock; if another thread inserted the same index meanwhile, its view wins
  // and this one is freed.
  auto* view = CcpNew<CcView>(kViewTag);
  if (!view) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  std::lock_guard<std::mutex> l(g.Mu);
  auto [it, inserted] = map->Views.emplace(index, view);
  if (!inserted) CcpDelete(view, kViewTag);  // another thread made it first
  return it->second;
}

CcView* CcpHoldView(SharedCacheMap* map, ULONGLONG index) {
  CcView* view = CcpGetView(map, index);
  CcGlobals& g = CcpGlobals();
  std::unique_lock<std::mutex> l(g.Mu);
  // The hold is taken before memory is sought, so TakeMemoryLocked cannot pick this same view.
  view->Holds++;
  view->LastUse = ++g.UseClock;
  if (view->Data) return view;
  // Memory another view can spare once the limit is reached, new memory
  // otherwise (or when every view is in use). Pages are not cleared: a fill
  // writes every page it makes resident.
  PUCHAR data = g.Mapped.size() >= g.ViewLimit ? TakeMemoryLocked() : nullptr;
  if (!data) data = NewViewMemoryLocked();
  // The hold is undone and the lock dropped before raising.
  if (!data) {
    view->Holds--;
    l.unlock();
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  }
  view->Data = data;
  g.Mapped.push_back(view);
  return view;
}

void CcpReleaseView(CcView* view) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  view->Holds--;
}

void CcpForgetViewsLocked(SharedCacheMap* map) {
  std::vector<CcView*>& mapped = CcpGlobals().Mapped;
  for (auto& [index, view] : map->Views)
    if (view->Data) std::erase(mapped, view);
}

bool CcpDeletableLocked(SharedCacheMap* map) {
  // Deleted keeps a map from being unlinked twice; any open private map, Busy or Active user, or
  // dirty page keeps the map alive.
  return !map->Deleted && map->Privates.empty() && map->Busy == 0 && map->Active == 0 && map->DirtyPages == 0;
}

void CcpUnlinkLocked(SharedCacheMap* map) {
  CcGlobals& g = CcpGlobals();
  map->Deleted = true;
  std::erase(g.Maps, map);
  // Clearing the pointer makes the next CcInitializeCacheMap on these pointers build a new map;
  // MmpDetachCache pairs with the MmpAttachCache made at creation.
  map->Sop->SharedCacheMap = nullptr;
  MmpDetachCache(map->Sop);
}

void CcpFinishDelete(SharedCacheMap* map, bool byCreator) {
  for (PCACHE_UNINITIALIZE_EVENT e = map->Events; e;) {
    PCACHE_UNINITIALIZE_EVENT next = e->Next;  // the waiter may free it once set
    KeSetEvent(&e->Event, 0, FALSE);
    e = next;
  }
  map->Events = nullptr;
  // byCreator closes inline, for a caller uninitializing its own file at PASSIVE_LEVEL; every
  // other caller defers the close to a delayed worker.
  if (byCreator) {
    CloseWorker(map);
    return;
  }
  ExInitializeWorkItem(&map->CloseItem, CloseWorker, map);
  ExQueueWorkItem(&map->CloseItem, DelayedWorkQueue);
}

void CcpMarkDirtyLocked(SharedCacheMap* map, LONGLONG offset, ULONG length) {
  CcGlobals& g = CcpGlobals();
  CcpForEachView(offset, length, [&](LONGLONG o, ULONG n) {
    // Each piece handed to the callback lies in one view, whose entry must already exist, since
    // at() throws otherwise.
    CcView* view = map->Views.at(static_cast<ULONGLONG>(o / kViewSize));
    ULONG first = static_cast<ULONG>(o % kViewSize) / PAGE_SIZE;
    ULONG last = static_cast<ULONG>(o % kViewSize + n - 1) / PAGE_SIZE;
    uint64_t bits = PageBits(first, last);
    // Only pages not dirty before are counted: Dirty 0b0110 marked with 0b1110 adds 1.
    ULONG fresh = static_cast<ULONG>(__builtin_popcountll(bits & ~view->Dirty));
    view->Dirty |= bits;
    view->Resident |= bits;
    map->DirtyPages += fresh;
    g.DirtyPages += fresh;
  });
  LONGLONG end = offset + length;
  if (end > map->FileSize) end = map->FileSize;
  // The valid-data goal grows to the written end, clamped to the file size; it never shrinks here.
  if (end > map->ValidDataGoal) map->ValidDataGoal = end;
  // Armed with the first-dirtying delay; a timer already pending is left as it is.
  CcpArmScanLocked(true);
}

// Drops the range's whole pages from every view: dirty ones leave both counts, and losing Resident
// makes the next access fill them again. A range starting mid-page zeroes that page from the start
// offset on but keeps it; a range ending mid-page leaves its last partial page untouched. Example:
// start at base + 100 zeroes bytes 100 to PAGE_SIZE of page 0 and drops the pages after it.
void CcpPurgeRangeLocked(SharedCacheMap* map, LONGLONG start, LONGLONG end) {
  CcGlobals& g = CcpGlobals();
  for (auto& [index, view] : map->Views) {
    LONGLONG base = static_cast<LONGLONG>(index) * kViewSize;
    LONGLONG from = start > base ? start : base;
    LONGLONG to = end < base + kViewSize ? end : base + kViewSize;
    if (from >= to) continue;
    // fullFrom rounds from up to a page boundary, and fullTo rounds to down to one.
    LONGLONG fullFrom = (from + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    LONGLONG fullTo = to / PAGE_SIZE * PAGE_SIZE;
    if (from < fullFrom && view->Data) {  // the page keeps its head; its tail inside the range reads as zeros
      LONGLONG zeroEnd = to < fullFrom ? to : fullFrom;
      std::memset(view->Data + (from - base), 0, static_cast<size_t>(zeroEnd - from));
    }
    if (fullFrom >= fullTo) continue;
    uint64_t bits = PageBits(static_cast<ULONG>((fullFrom - base) / PAGE_SIZE),
                             static_cast<ULONG>((fullTo - base) / PAGE_SIZE - 1));
    ULONG dropped = static_cast<ULONG>(__builtin_popcountll(bits & view->Dirty));
    map->DirtyPages -= dropped;
    g.DirtyPages -= dropped;
    view->Dirty &= ~bits;
    view->BcbDirty &= ~bits;
    view->Resident &= ~bits;
  }
}

// Sends one non-cached paging read or write over a range of view memory, described by an MDL, and
// waits for it. synchronousPaging adds the synchronous paging flag, and reads also carry the
// input-operation flag. information, when given, receives the byte count from the status block.
NTSTATUS CcpPagingIo(SharedCacheMap* map, UCHAR major, PUCHAR va, LONGLONG offset, ULONG length,
                     ULONG_PTR* information, bool synchronousPaging) {
  PFILE_OBJECT fo = map->FileObject;
  PDEVICE_OBJECT device = IoGetAttachedDevice(IoHarnessTargetDevice(fo));
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  if (!IoAllocateMdl(va, length, FALSE, FALSE, irp)) {
    // The IRP is freed here because it was never sent.
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MmBuildMdlForNonPagedPool(irp->MdlAddress);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->Flags = IRP_PAGING_IO | IRP_NOCACHE | (synchronousPaging ? IRP_SYNCHRONOUS_PAGING_IO : 0) |
               (major == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
  irp->RequestorMode = KernelMode;
  irp->UserBuffer = va;
  irp->UserIosb = &iosb;
  irp->UserEvent = &event;
  irp->FreeOnCompletion = TRUE;
  irp->Tail.Overlay.OriginalFileObject = fo;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = major;
  sl->FileObject = fo;
  sl->Parameters.Read.Length = length;
  sl->Parameters.Read.ByteOffset.QuadPart = offset;
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (information) *information = iosb.Information;
  return status;
}

namespace {

// The view's pages of [offset, offset + length): its base and page numbers.
struct PageSpan {
  // Base is the file offset of the view holding offset, and First and Last are page numbers within
  // it, so the range must lie in one view. Example: offset kViewSize + PAGE_SIZE with length
  // PAGE_SIZE + 1 gives First 1 and Last 2.
  LONGLONG Base;
  ULONG First, Last;
  PageSpan(LONGLONG offset, ULONG length) {
    Base = offset / kViewSize * static_cast<LONGLONG>(kViewSize);
    First = static_cast<ULONG>(offset - Base) / PAGE_SIZE;
    Last = static_cast<ULONG>(offset - Base + length - 1) / PAGE_SIZE;
  }
};

// The pages of the span that [start, end) covers whole.
uint64_t WholePages(const PageSpan& span, LONGLONG start, LONGLONG end) {
  uint64_t whole = 0;
  for (ULONG p = span.First; p <= span.Last; ++p) {
    LONGLONG page = span.Base + p * static_cast<LONGLONG>(PAGE_SIZE);
    // Example: [100, 3 * PAGE_SIZE) covers pages 1 and 2 whole but not page 0.
    if (start <= page && page + PAGE_SIZE <= end) whole |= uint64_t(1) << p;
  }
  return whole;
}

// Of the pages `mine`, those a fill reads from the file (the lock held).
uint64_t ReadBitsLocked(SharedCacheMap* map, const PageSpan& span, uint64_t mine, CcFill fill, LONGLONG writeStart,
                        LONGLONG writeEnd) {
  // A write overwrites the pages it covers whole, so those are never read.
  if (fill == CcFill::Write) mine &= ~WholePages(span, writeStart, writeEnd);
  uint64_t readBits = 0;
  for (ULONG p = span.First; p <= span.Last; ++p) {
    if (!(mine & (uint64_t(1) << p))) continue;
    LONGLONG page = span.Base + p * static_cast<LONGLONG>(PAGE_SIZE);
    // NoRead reads nothing, and pages at or past the end of file are zero-filled instead of read.
    bool read = fill != CcFill::NoRead && page < map->FileSize;
    // A write also reads nothing at or past the valid-data goal; those pages are zeroed.
    if (fill == CcFill::Write) read = read && page < map->ValidDataGoal;
    if (read) readBits |= uint64_t(1) << p;
  }
  return readBits;
}

// Sleeps until a fill of `view` ends (the lock held by `l`).
void WaitForFillLocked(std::unique_lock<std::mutex>& l, CcView* view) {
  CcGlobals& g = CcpGlobals();
  // Waiters lets a finishing fill skip the broadcast when nobody sleeps. The condition variable is
  // shared by all views and pins, so callers recheck their own condition after waking.
  view->Waiters++;
  g.PageWaiters++;
  g.PageCv.wait(l);
  g.PageWaiters--;
  view->Waiters--;
}

}  // namespace

// Waits until no page of the range is being filled; views holds one entry per view piece, in
// order. It sleeps on the last busy view found and rescans the whole range on each wake.
void CcpAwaitFills(const std::vector<CcViewHold>& views, LONGLONG offset, ULONG length) {
  std::unique_lock<std::mutex> l(CcpGlobals().Mu);
  for (;;) {
    CcView* last = nullptr;
    size_t next = 0;
    CcpForEachView(offset, length, [&](LONGLONG o, ULONG n) {
      CcView* view = views[next++].Get();
      PageSpan span(o, n);
      if (view->Busy & PageBits(span.First, span.Last)) last = view;
    });
    if (!last) return;
    WaitForFillLocked(l, last);
  }
}

void CcpFillClaimed(SharedCacheMap* map, const CcPageClaim& claim) {
  CcGlobals& g = CcpGlobals();
  CcView* view = claim.View;
  NTSTATUS status = STATUS_SUCCESS;
  // Consecutive claimed pages that are all read or all zeroed form one step, and only read steps
  // send a request. Example: Pages 0b1111 with ReadPages 0b0011 reads pages 0 and 1 in one request
  // and zeroes pages 2 and 3.
  for (ULONG p = 0; p < kPagesPerView && NT_SUCCESS(status);) {
    uint64_t bit = uint64_t(1) << p;
    if (!(claim.Pages & bit)) {
      p++;
      continue;
    }
    bool read = (claim.ReadPages & bit) != 0;
    ULONG q = p;
    while (q + 1 < kPagesPerView && (claim.Pages & (uint64_t(1) << (q + 1))) && ((claim.ReadPages >> (q + 1)) & 1) == read)
      q++;
    PUCHAR va = view->Data + p * PAGE_SIZE;
    ULONG bytes = (q - p + 1) * PAGE_SIZE;
    ULONG_PTR filled = 0;
    if (read) {
      LONGLONG at = claim.Base + p * static_cast<LONGLONG>(PAGE_SIZE);
      status = CcpPagingIo(map, IRP_MJ_READ, va, at, bytes, &filled);
      // What the file system did not deliver (past its end of data) reads
      // as zeros, as the rest of a page faulted in past the end of file does.
      if (status == STATUS_END_OF_FILE) {
        status = STATUS_SUCCESS;
        filled = 0;
      }
    }
    // Zero steps leave filled at 0, so their pages are cleared entirely; a short read clears only
    // what was not delivered.
    if (filled < bytes) std::memset(va + filled, 0, bytes - filled);
    p = q + 1;
  }
  std::unique_lock<std::mutex> l(g.Mu);
  // After a failure the loop stops early, yet every claimed page leaves Busy; pages become
  // Resident only on success, so the next access tries again.
  view->Busy &= ~claim.Pages;
  if (NT_SUCCESS(status)) view->Resident |= claim.Pages;
  if (view->Waiters) g.PageCv.notify_all();
  l.unlock();
  // Raised after the lock is released, with the status normalized and STATUS_UNEXPECTED_IO_ERROR
  // as the fallback.
  if (!NT_SUCCESS(status)) ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
}

// Gives up a claim without filling it and wakes anyone waiting on its pages.
void CcpDropClaim(const CcPageClaim& claim) {
  CcGlobals& g = CcpGlobals();
  std::lock_guard<std::mutex> l(g.Mu);
  claim.View->Busy &= ~claim.Pages;
  if (claim.View->Waiters) g.PageCv.notify_all();
}

CcPageClaim CcpClaimForReadAhead(SharedCacheMap* map, CcView* view, LONGLONG offset, ULONG length) {
  PageSpan span(offset, length);
  CcPageClaim claim{view, span.Base, 0, 0};
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  // Read-ahead never waits: pages already resident or being filled by another thread are left out,
  // so the claim may be empty.
  claim.Pages = PageBits(span.First, span.Last) & ~view->Resident & ~view->Busy;
  claim.ReadPages = ReadBitsLocked(map, span, claim.Pages, CcFill::Read, 0, 0);
  view->Busy |= claim.Pages;
  return claim;
}

bool CcpMakeResident(SharedCacheMap* map, CcView* view, LONGLONG offset, ULONG length, bool wait, CcFill fill,
                     LONGLONG writeStart, LONGLONG writeEnd, uint64_t* reserved) {
  CcGlobals& g = CcpGlobals();
  PageSpan span(offset, length);
  CcPageClaim claim{view, span.Base, 0, 0};
  {
    std::unique_lock<std::mutex> l(g.Mu);
    for (;;) {
      // Recomputed after every wake, since another fill may have made some pages resident
      // meanwhile.
      claim.Pages = PageBits(span.First, span.Last) & ~view->Resident;
      if (!claim.Pages) return true;
      claim.ReadPages = ReadBitsLocked(map, span, claim.Pages, fill, writeStart, writeEnd);
      // Without wait, only zero-fills of idle pages proceed; any read or busy page returns false
      // with nothing claimed.
      if (!wait && (claim.ReadPages || (claim.Pages & view->Busy))) return false;
      if (!(claim.Pages & view->Busy)) break;
      WaitForFillLocked(l, view);
    }
    view->Busy |= claim.Pages;
    // With reserved, pages the write covers whole stay Busy but are not filled; they are added to
    // *reserved for the caller to end with CcpEndReservationLocked. Without reserved, those pages
    // are zero-filled, because ReadBitsLocked left them out of the reads.
    if (reserved && fill == CcFill::Write) {
      const uint64_t whole = WholePages(span, writeStart, writeEnd) & claim.Pages;
      claim.Pages &= ~whole;
      *reserved |= whole;
    }
  }
  if (claim.Pages) CcpFillClaimed(map, claim);
  return true;
}

// Ends a reservation: filled marks the pages resident, otherwise they stay absent and are filled
// on their next use.
void CcpEndReservationLocked(CcView* view, uint64_t pages, bool filled) {
  if (!pages) return;
  view->Busy &= ~pages;
  if (filled) view->Resident |= pages;
  if (view->Waiters) CcpGlobals().PageCv.notify_all();
}

void CcInitializeCacheMap(PFILE_OBJECT fo, PCC_FILE_SIZES sizes, BOOLEAN pinAccess, PCACHE_MANAGER_CALLBACKS callbacks,
                          PVOID context) {
  CcpAssertIrql();
  PSECTION_OBJECT_POINTERS sop = fo->SectionObjectPointer;
  if (!sop || !sizes || !callbacks) ExRaiseStatus(STATUS_INVALID_PARAMETER);
  // A file object already set up for caching is left unchanged.
  if (fo->PrivateCacheMap) return;
  auto* priv = CcpNew<PRIVATE_CACHE_MAP>(kPrivateMapTag);
  if (!priv) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  // Both structures are allocated before taking the lock; the shared one is needed, and its
  // allocation failure matters, only when no map exists yet.
  auto* fresh = CcpNew<SharedCacheMap>(kSharedMapTag);
  CcGlobals& g = CcpGlobals();
  bool created = false;
  {
    std::unique_lock<std::mutex> l(g.Mu);
    auto* map = static_cast<SharedCacheMap*>(sop->SharedCacheMap);
    if (!map && (!fresh || !MmpAttachCache(sop))) {
      l.unlock();
      CcpDelete(fresh, kSharedMapTag);
      CcpDelete(priv, kPrivateMapTag);
      ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    if (!map) {
      map = fresh;
      created = true;
      map->Sop = sop;
      map->FileObject = fo;
      map->AllocationSize = sizes->AllocationSize.QuadPart;
      map->FileSize = sizes->FileSize.QuadPart;
      map->ValidDataLength = map->ValidDataGoal = sizes->ValidDataLength.QuadPart;
      // The goal starts at the valid length, clamped to the file size.
      if (map->ValidDataGoal > map->FileSize) map->ValidDataGoal = map->FileSize;
      map->Callbacks = *callbacks;
      map->LazyWriteContext = context;
      map->PinAccess = pinAccess;
      // Sequence rises with each map and maps are appended, which keeps g.Maps sorted for the lazy
      // writer's cursor.
      map->Sequence = ++g.MapsMade;
      sop->SharedCacheMap = map;
      g.Maps.push_back(map);
    } else {
      // A later opener can only grow the sizes known to an existing map.
      if (sizes->AllocationSize.QuadPart > map->AllocationSize) map->AllocationSize = sizes->AllocationSize.QuadPart;
      if (sizes->FileSize.QuadPart > map->FileSize) map->FileSize = sizes->FileSize.QuadPart;
    }
    priv->Shared = map;
    priv->FileObject = fo;
    map->Privates.push_back(priv);
    fo->PrivateCacheMap = priv;
  }
  if (created) {
    // Only the creating file object gets a reference, which CloseWorker drops.
    ObReferenceObject(fo);
  } else {
    CcpDelete(fresh, kSharedMapTag);
  }
}

BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT fo, PLARGE_INTEGER truncateSize, PCACHE_UNINITIALIZE_EVENT event) {
  CcpAssertIrql();
  CcGlobals& g = CcpGlobals();
  PRIVATE_CACHE_MAP* priv = nullptr;
  SharedCacheMap* gone = nullptr;
  bool setNow = false;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    PSECTION_OBJECT_POINTERS sop = fo->SectionObjectPointer;
    auto* map = sop ? static_cast<SharedCacheMap*>(sop->SharedCacheMap) : nullptr;
    priv = static_cast<PRIVATE_CACHE_MAP*>(fo->PrivateCacheMap);
    if (priv) {
      std::erase(priv->Shared->Privates, priv);
      fo->PrivateCacheMap = nullptr;
    }
    // Truncation purges everything past the new size before shrinking; a negative size becomes 0,
    // and both valid lengths are clamped.
    if (map && truncateSize && truncateSize->QuadPart < map->FileSize) {
      CcpPurgeRangeLocked(map, truncateSize->QuadPart, MAXLONGLONG);
      map->FileSize = truncateSize->QuadPart < 0 ? 0 : truncateSize->QuadPart;
      if (map->ValidDataGoal > map->FileSize) map->ValidDataGoal = map->FileSize;
      if (map->ValidDataLength > map->FileSize) map->ValidDataLength = map->FileSize;
    }
    if (!map) {
      // With no shared map, the caller's event is set at once.
      setNow = true;
    } else {
      if (event) {
        // Chained on the map, to be set by CcpFinishDelete when the map goes.
        event->Next = map->Events;
        map->Events = event;
      }
      if (CcpDeletableLocked(map)) {
        CcpUnlinkLocked(map);
        gone = map;
      } else if (map->Privates.empty() && map->DirtyPages) {
        CcpArmScanLocked(false);
      }
    }
  }
  CcpDelete(priv, kPrivateMapTag);
  if (setNow && event) KeSetEvent(&event->Event, 0, FALSE);
  // The close runs inline only when the caller's file object is the map's own and the IRQL is
  // PASSIVE_LEVEL. The call returns TRUE only when it unlinked the map itself.
  if (gone) CcpFinishDelete(gone, gone->FileObject == fo && KeGetCurrentIrql() == PASSIVE_LEVEL);
  // A truncation may have freed dirty pages, letting queued writes go.
  if (truncateSize) CcpPostDeferredWrites();
  return gone ? TRUE : FALSE;
}

void CcSetFileSizes(PFILE_OBJECT fo, PCC_FILE_SIZES sizes) {
  CcpAssertIrql();
  PSECTION_OBJECT_POINTERS sop = fo->SectionObjectPointer;
  if (!sop || !sizes) return;
  CcGlobals& g = CcpGlobals();
  bool shrank = false;
  SharedCacheMap* gone = nullptr;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    auto* map = static_cast<SharedCacheMap*>(sop->SharedCacheMap);
    if (!map) return;
    LONGLONG size = sizes->FileSize.QuadPart;
    // A smaller size purges the pages past it first.
    if (size < map->FileSize) {
      CcpPurgeRangeLocked(map, size, MAXLONGLONG);
      shrank = true;
    }
    map->FileSize = size;
    map->AllocationSize = sizes->AllocationSize.QuadPart;
    LONGLONG valid = sizes->ValidDataLength.QuadPart;
    map->ValidDataLength = valid;
    // A ValidDataLength of MAXLONGLONG is stored as given but never raises the goal; the goal is
    // then clamped to the size.
    if (valid != MAXLONGLONG && valid > map->ValidDataGoal) map->ValidDataGoal = valid;
    if (map->ValidDataGoal > size) map->ValidDataGoal = size;
    if (map->ValidDataLength != MAXLONGLONG && map->ValidDataLength > size) map->ValidDataLength = size;
    if (CcpDeletableLocked(map)) {  // only dirty pages past the new end kept it
      CcpUnlinkLocked(map);
      gone = map;
    }
  }
  if (gone) CcpFinishDelete(gone);
  if (shrank) CcpPostDeferredWrites();
}

void CcSetReadAheadGranularity(PFILE_OBJECT fo, ULONG granularity) {
  auto* priv = static_cast<PRIVATE_CACHE_MAP*>(fo->PrivateCacheMap);
  if (!priv) return;
  // The granularity must be a power of two of at least PAGE_SIZE: 8192 passes and 12288 raises.
  if (granularity < PAGE_SIZE || (granularity & (granularity - 1))) ExRaiseStatus(STATUS_INVALID_PARAMETER);
  priv->ReadAheadGranularity = granularity;
}

// Returns the old limit so a test can restore it.
ULONG CcSetViewLimitForTest(ULONG views) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  auto old = static_cast<ULONG>(CcpGlobals().ViewLimit);
  CcpGlobals().ViewLimit = views;
  return old;
}

ULONG CcPageWaitersForTest() {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  // A snapshot of the threads sleeping on fills or pins.
  return CcpGlobals().PageWaiters;
}
