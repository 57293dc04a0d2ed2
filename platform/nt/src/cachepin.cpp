// Mapping and pinning ranges of a cached file: BCBs.
#include "cc_internal.h"

namespace {

// Bug checks with code 3 when the pointer is null or its node type code differs from the 0x2FD
// every CcBcb is constructed with, so a stray pointer stops here rather than being used as a BCB.
CcBcb* AsBcb(PVOID bcb) {
  auto* b = static_cast<CcBcb*>(bcb);
  if (!b || b->NodeTypeCode != 0x2FD) KeBugCheckEx(CACHE_MANAGER, 3, reinterpret_cast<ULONG_PTR>(bcb), 0, 0);
  return b;
}

// The caller holds the cache lock. Pages come from the offset within the view. With 4 KB pages and
// 256 KB views, offset 0x41000 and length 0x2000 give 0x1000 into the view, so pages 1 through 2
// change.
void PinPagesLocked(CcBcb* b, int delta) {
  ULONG first = static_cast<ULONG>(b->Offset % kViewSize) / PAGE_SIZE;
  ULONG last = static_cast<ULONG>(b->Offset % kViewSize + b->Length - 1) / PAGE_SIZE;
  for (ULONG p = first; p <= last; ++p) b->View->PinCount[p] = static_cast<UCHAR>(b->View->PinCount[p] + delta);
}

// A BCB exists for some of the range: a page of it is pinned, or dirty
// through a pin and not written yet.
bool AnyBcbLocked(CcView* view, LONGLONG offset, ULONG length) {
  // Length must be nonzero, or last is computed from an offset one byte before the range. MapOrPin
  // rejects zero before calling this.
  ULONG first = static_cast<ULONG>(offset % kViewSize) / PAGE_SIZE;
  ULONG last = static_cast<ULONG>(offset % kViewSize + length - 1) / PAGE_SIZE;
  for (ULONG p = first; p <= last; ++p)
    if (view->PinCount[p] || ((view->BcbDirty >> p) & 1)) return true;
  return false;
}

// MapOrPin keeps every BCB inside one view, so these page numbers index the view's per-page arrays
// directly.
ULONG FirstPage(const CcBcb* b) { return static_cast<ULONG>(b->Offset % kViewSize) / PAGE_SIZE; }
ULONG LastPage(const CcBcb* b) { return static_cast<ULONG>(b->Offset % kViewSize + b->Length - 1) / PAGE_SIZE; }

// Takes the BCB's resource for its pin; false (nothing held) when it may
// not wait for it.
bool LockForPin(CcBcb* b, ULONG flags) {
  // A unique_lock is needed because CcpLockPagesLocked may wait on PageCv, which drops the lock
  // while it sleeps. The result is kept in b->Lock so that Unpin releases exactly what was taken.
  std::unique_lock<std::mutex> l(CcpGlobals().Mu);
  b->Lock = CcpLockPagesLocked(l, b->View, FirstPage(b), LastPage(b), (flags & PIN_EXCLUSIVE) != 0,
                               (flags & PIN_WAIT) != 0);
  return b->Lock != CcPageLock::None;
}

BOOLEAN MapOrPin(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, bool pin, PVOID* bcb,
                 PVOID* buffer) {
  SharedCacheMap* map = CcpCachedMap(fo);
  CcpCheckRange(map, fileOffset, length);
  LONGLONG offset = fileOffset->QuadPart;
  // A range that crosses a view is refused. Offset 0x3F000 with length 0x2000 reaches 0x41000,
  // which is past the 0x40000 view end.
  if (!length || offset % kViewSize + length > kViewSize) ExRaiseStatus(STATUS_INVALID_PARAMETER);
  // The hold lasts only for this call. The Active counts taken below keep the view in use for the
  // BCB afterwards.
  CcViewHold held(map, static_cast<ULONGLONG>(offset / kViewSize));
  CcView* view = held.Get();
  // With PIN_IF_BCB, FALSE is returned and nothing is created unless some page is already pinned
  // or still dirty through a pin.
  if (pin && (flags & PIN_IF_BCB)) {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    if (!AnyBcbLocked(view, offset, length)) return FALSE;
  }
  auto* b = CcpNew<CcBcb>(kBcbTag);
  if (!b) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  bool resident;
  // The fill may raise. The BCB is freed before rethrowing so that it does not leak.
  try {
    resident = CcpMakeResident(map, view, offset, length, (flags & PIN_WAIT) != 0,
                               pin && (flags & PIN_NO_READ) ? CcFill::NoRead : CcFill::Read);
  } catch (...) {
    CcpDelete(b, kBcbTag);
    throw;
  }
  // Without PIN_WAIT, the fill answers false rather than read or wait, and the caller gets FALSE.
  if (!resident) {
    CcpDelete(b, kBcbTag);
    return FALSE;
  }
  b->Map = map;
  b->View = view;
  b->Offset = offset;
  b->Length = length;
  b->Pinned = pin;
  // The page resource is taken only once the pages are resident. A refusal without PIN_WAIT frees
  // the BCB.
  if (pin && !LockForPin(b, flags)) {
    CcpDelete(b, kBcbTag);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    view->Active++;
    map->Active++;
    if (pin) PinPagesLocked(b, 1);
  }
  *bcb = b;
  if (buffer) *buffer = view->Data + offset % kViewSize;
  return TRUE;
}

// The page resource is released on every call, which lets a repinned BCB drop it. The counts go
// only with the last reference.
void Unpin(CcBcb* b) {
  SharedCacheMap* map = b->Map;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    CcpUnlockPagesLocked(b->View, FirstPage(b), LastPage(b), b->Lock);  // a repin keeps the pin, not the resource
    b->Lock = CcPageLock::None;
    if (--b->References) return;
    if (b->Pinned) PinPagesLocked(b, -1);
    b->View->Active--;
    map->Active--;
    // The busy count is added so that CcpRelease, which drops one, can delete a map that nothing
    // else holds.
    map->Busy++;  // CcpRelease takes it back and deletes an unused map
  }
  CcpDelete(b, kBcbTag);
  CcpRelease(map);
}

}  // namespace

BOOLEAN CcMapData(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, PVOID* bcb, PVOID* buffer) {
  return MapOrPin(fo, fileOffset, length, flags, false, bcb, buffer);
}

BOOLEAN CcPinRead(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, PVOID* bcb, PVOID* buffer) {
  return MapOrPin(fo, fileOffset, length, flags, true, bcb, buffer);
}

BOOLEAN CcPinMappedData(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, ULONG flags, PVOID* bcb) {
  CcBcb* b = AsBcb(*bcb);
  if (b->Map != CcpCachedMap(fo) || fileOffset->QuadPart < b->Offset ||
      fileOffset->QuadPart + length > b->Offset + b->Length)
    ExRaiseStatus(STATUS_INVALID_PARAMETER);
  // A BCB that is already pinned returns TRUE without taking its resource a second time.
  if (!b->Pinned && !LockForPin(b, flags)) return FALSE;
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  if (!b->Pinned) {
    b->Pinned = true;
    PinPagesLocked(b, 1);
  }
  return TRUE;
}

// The second argument is ignored. BcbDirty keeps the pages visible to PIN_IF_BCB until they are
// written.
void CcSetDirtyPinnedData(PVOID bcb, PLARGE_INTEGER) {
  CcBcb* b = AsBcb(bcb);
  if (!b->Pinned) KeBugCheckEx(CACHE_MANAGER, 4, reinterpret_cast<ULONG_PTR>(bcb), 0, 0);
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  CcpMarkDirtyLocked(b->Map, b->Offset, b->Length);
  for (ULONG p = FirstPage(b); p <= LastPage(b); ++p) b->View->BcbDirty |= uint64_t(1) << p;
}

void CcUnpinData(PVOID bcb) { Unpin(AsBcb(bcb)); }

// An extra reference keeps the pin through the following Unpin. Only the page resource is released
// then.
void CcRepinBcb(PVOID bcb) {
  CcBcb* b = AsBcb(bcb);
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  b->References++;
}

// The status block reports success with zero bytes unless a write-through write changes it.
void CcUnpinRepinnedBcb(PVOID bcb, BOOLEAN writeThrough, PIO_STATUS_BLOCK iosb) {
  CcBcb* b = AsBcb(bcb);
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = 0;
  if (writeThrough) {
    // Written with the BCB's resource exclusive: after every other pin of it has gone.
    CcPageLock held;
    {
      std::unique_lock<std::mutex> l(CcpGlobals().Mu);
      held = CcpLockPagesLocked(l, b->View, FirstPage(b), LastPage(b), true, true);
    }
    ULONG_PTR written = 0;
    iosb->Status = CcpWriteDirty(b->Map, b->Offset, b->Offset + b->Length, CcWriter::UnpinThrough, &written);
    iosb->Information = written;
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    CcpUnlockPagesLocked(b->View, FirstPage(b), LastPage(b), held);
  }
  Unpin(b);
}

// If this thread owns every page, or the request is exclusive and all pages are free, ownership is
// taken or nested. A shared request succeeds when no other thread owns a page. Otherwise the call
// waits and rechecks after each wake-up.
CcPageLock CcpLockPagesLocked(std::unique_lock<std::mutex>& l, CcView* view, ULONG first, ULONG last, bool exclusive,
                              bool wait) {
  CcGlobals& g = CcpGlobals();
  PKTHREAD me = KeGetCurrentThread();
  for (;;) {
    bool mine = true, free = true;  // every page owned by this thread; no page held by anyone
    bool othersOwn = false;
    for (ULONG p = first; p <= last; ++p) {
      if (view->Owner[p] != me) mine = false;
      if (view->Owner[p] && view->Owner[p] != me) othersOwn = true;
      if (view->Owner[p] || view->SharedLocks[p]) free = false;
    }
    if (mine || (exclusive && free)) {
      for (ULONG p = first; p <= last; ++p) {
        view->Owner[p] = me;
        view->OwnerCount[p]++;
      }
      return CcPageLock::Owner;
    }
    if (!exclusive && !othersOwn) {
      for (ULONG p = first; p <= last; ++p) view->SharedLocks[p]++;
      return CcPageLock::Shared;
    }
    if (!wait) return CcPageLock::None;
    g.PageWaiters++;
    g.PageCv.wait(l);
    g.PageWaiters--;
  }
}

// An owner is cleared only when its nested count reaches zero. notify_all wakes every waiter, and
// each rechecks its own pages.
void CcpUnlockPagesLocked(CcView* view, ULONG first, ULONG last, CcPageLock lock) {
  if (lock == CcPageLock::None) return;
  for (ULONG p = first; p <= last; ++p) {
    if (lock == CcPageLock::Shared) {
      view->SharedLocks[p]--;
    } else if (!--view->OwnerCount[p]) {
      view->Owner[p] = nullptr;
    }
  }
  CcpGlobals().PageCv.notify_all();
}

// A bad BCB bug checks inside AsBcb.
PFILE_OBJECT CcGetFileObjectFromBcb(PVOID bcb) { return AsBcb(bcb)->Map->FileObject; }
