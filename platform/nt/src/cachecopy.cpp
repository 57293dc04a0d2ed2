// Copy and MDL transfers between callers and the cache, and read-ahead.
#include <deque>
#include <vector>

#include "cc_internal.h"

namespace {

struct ReadAhead {
  WORK_QUEUE_ITEM Item;
  SharedCacheMap* Map;
};

// A read-ahead pass keeps up to kClaimedViews views claimed ahead of the
// one it fills, and fills kPassViews views at most inside one acquisition.
constexpr size_t kClaimedViews = 8;
constexpr ULONG kPassViews = 16;

// The next view's part of the map's read-ahead range, taken off the range.
bool NextReadAheadPiece(SharedCacheMap* map, LONGLONG* offset, ULONG* length) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  LONGLONG at = map->ReadAheadNext, end = map->ReadAheadEnd;
  if (at >= end) return false;
  LONGLONG viewEnd = (at / kViewSize + 1) * static_cast<LONGLONG>(kViewSize);
  if (viewEnd < end) end = viewEnd;
  *offset = at;
  *length = static_cast<ULONG>(end - at);
  map->ReadAheadNext = end;
  return true;
}

// False, and the worker done, when nothing is left to read ahead.
bool ReadAheadLeft(SharedCacheMap* map) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  if (map->ReadAheadNext < map->ReadAheadEnd) return true;
  map->ReadAheadQueued = false;
  return false;
}

void StopReadAhead(SharedCacheMap* map) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  map->ReadAheadNext = map->ReadAheadEnd;
}

struct ClaimedView {
  CcViewHold View;
  CcPageClaim Claim;
};

// One pass inside the read-ahead callbacks. Pages are claimed ahead of the
// fill, as NT puts read-ahead in flight at once: a read that reaches them
// meanwhile waits for them rather than read them over the drive a second
// time, and the range a later read extends is claimed while the pass runs.
void ReadAheadPass(SharedCacheMap* map) {
  std::deque<ClaimedView> claimed;
  ULONG taken = 0;
  bool filling = false;
  try {
    for (;;) {
      LONGLONG offset;
      ULONG length;
      while (claimed.size() < kClaimedViews && taken < kPassViews && NextReadAheadPiece(map, &offset, &length)) {
        CcViewHold view(map, static_cast<ULONGLONG>(offset / kViewSize));
        CcPageClaim claim = CcpClaimForReadAhead(map, view.Get(), offset, length);
        claimed.push_back(ClaimedView{std::move(view), claim});
        ++taken;
      }
      if (claimed.empty()) return;
      filling = true;
      CcpFillClaimed(map, claimed.front().Claim);
      filling = false;
      claimed.pop_front();
    }
  } catch (const NtStatusException&) {
    // Read-ahead is a guess: a failure is left for the real read to meet.
    if (filling) claimed.pop_front();  // the failed fill ended its own claim
    for (const ClaimedView& c : claimed) CcpDropClaim(c.Claim);
    StopReadAhead(map);
  }
}

// Each pass acquires on its own, so that a long read-ahead never keeps an
// exclusive waiter out for long.
void ReadAheadWorker(PVOID parameter) {
  auto* ra = static_cast<ReadAhead*>(parameter);
  SharedCacheMap* map = ra->Map;
  while (ReadAheadLeft(map)) {
    if (!map->Callbacks.AcquireForReadAhead(map->LazyWriteContext, TRUE)) {
      StopReadAhead(map);
      continue;
    }
    ReadAheadPass(map);
    map->Callbacks.ReleaseFromReadAhead(map->LazyWriteContext);
  }
  CcpDelete(ra, kReadAheadTag);
  CcpRelease(map);
}

// After a read that follows the previous one (or on a sequential-only file
// object), reads ahead on a worker what the next two reads of the same
// length will want, rounded up to the granularity: the next read then finds
// its pages read while the worker goes on with the one after. Called once
// the read's own pages are resident, it runs while the caller copies them.
void ScheduleReadAhead(PFILE_OBJECT fo, SharedCacheMap* map, LONGLONG offset, ULONG length) {
  auto* priv = static_cast<PRIVATE_CACHE_MAP*>(fo->PrivateCacheMap);
  if (!priv) return;
  LONGLONG end = offset + length;
  bool sequential = offset == priv->LastReadEnd || (fo->Flags & FO_SEQUENTIAL_ONLY);
  priv->LastReadEnd = end;
  if (!sequential || !map->Callbacks.AcquireForReadAhead) return;
  LONGLONG from = end / PAGE_SIZE * PAGE_SIZE;
  ReadAhead* ra;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    const LONGLONG granule = priv->ReadAheadGranularity;
    LONGLONG to = from + (2 * LONGLONG(length) + granule - 1) / granule * granule;
    if (to > map->FileSize) to = map->FileSize;
    if (from >= to) return;
    if (map->ReadAheadQueued) {
      // The worker still reading ahead takes this range on; what it has
      // not reached yet before it the reader has read by now.
      if (map->ReadAheadNext < from) map->ReadAheadNext = from;
      if (map->ReadAheadEnd < to) map->ReadAheadEnd = to;
      return;
    }
    bool missing = false;
    for (LONGLONG p = from; p < to && !missing; p += PAGE_SIZE) {
      auto it = map->Views.find(static_cast<ULONGLONG>(p / kViewSize));
      missing = it == map->Views.end() || !((it->second->Resident >> ((p % kViewSize) / PAGE_SIZE)) & 1);
    }
    if (!missing) return;
    ra = CcpNew<ReadAhead>(kReadAheadTag);
    if (!ra) return;  // no read-ahead without pool
    ra->Map = map;
    map->ReadAheadNext = from;
    map->ReadAheadEnd = to;
    map->ReadAheadQueued = true;
    map->Busy++;
  }
  ExInitializeWorkItem(&ra->Item, ReadAheadWorker, ra);
  ExQueueWorkItem(&ra->Item, CriticalWorkQueue);
}

// The view an MDL of `map` lies in: among the views holding memory (an MDL
// keeps its view's), not among every view the map ever had (thousands for
// a large file, searched for each MDL handed back). Under the lock.
CcView* ViewOfMdl(SharedCacheMap* map, PMDL mdl) {
  auto* va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
  for (CcView* view : CcpGlobals().Mapped)
    if (va >= view->Data && va < view->Data + kViewSize) return view;
  KeBugCheckEx(CACHE_MANAGER, 2, reinterpret_cast<ULONG_PTR>(mdl), reinterpret_cast<ULONG_PTR>(map), 0);
}

void FreeMdls(SharedCacheMap* map, PMDL chain, LONGLONG dirtyFrom) {
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    map->Busy++;  // CcpRelease takes it back and deletes a map nothing holds any more
  }
  while (chain) {
    PMDL next = chain->Next;
    {
      std::lock_guard<std::mutex> l(CcpGlobals().Mu);
      CcView* view = ViewOfMdl(map, chain);
      if (dirtyFrom >= 0) {
        CcpMarkDirtyLocked(map, dirtyFrom, chain->ByteCount);
        dirtyFrom += chain->ByteCount;
      }
      view->Active--;
      map->Active--;
    }
    IoFreeMdl(chain);
    chain = next;
  }
  CcpRelease(map);
}

void EndReservations(const std::vector<CcViewHold>& views, const std::vector<uint64_t>& reserved, bool filled) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  for (size_t i = 0; i < reserved.size(); ++i) CcpEndReservationLocked(views[i].Get(), reserved[i], filled);
}

// Holds on the views of [offset, offset + length), each made resident; empty
// when one could not be without waiting. With `reserved` (a Write fill), the
// pages the write covers whole are left in transition for the caller's copy
// instead, one mask a view; a failure gives them up.
std::vector<CcViewHold> HoldResident(SharedCacheMap* map, LONGLONG offset, ULONG length, bool wait, CcFill fill,
                                     LONGLONG writeStart = 0, LONGLONG writeEnd = 0,
                                     std::vector<uint64_t>* reserved = nullptr) {
  std::vector<CcViewHold> views;
  CcpForEachView(offset, length,
                 [&](LONGLONG o, ULONG) { views.emplace_back(map, static_cast<ULONGLONG>(o / kViewSize)); });
  std::vector<uint64_t> none;
  std::vector<uint64_t>& mine = reserved ? *reserved : none;
  mine.assign(reserved ? views.size() : 0, 0);
  if (wait) CcpAwaitFills(views, offset, length);
  bool resident = true;
  size_t next = 0;
  try {
    CcpForEachView(offset, length, [&](LONGLONG o, ULONG n) {
      if (!resident) return;
      const size_t i = next++;
      resident = CcpMakeResident(map, views[i].Get(), o, n, wait, fill, writeStart, writeEnd,
                                 reserved ? &mine[i] : nullptr);
    });
  } catch (...) {
    EndReservations(views, mine, false);
    throw;
  }
  if (!resident) {
    EndReservations(views, mine, false);
    views.clear();
  }
  return views;
}

// MDLs over the cache's pages of the range, one per view (held by the
// caller); each keeps its view active until the completion.
PMDL BuildMdls(SharedCacheMap* map, const std::vector<CcViewHold>& views, LONGLONG offset, ULONG length,
               bool write) {
  PMDL head = nullptr;
  PMDL* tail = &head;
  size_t next = 0;
  try {
    CcpForEachView(offset, length, [&](LONGLONG o, ULONG n) {
      CcView* view = views[next++].Get();
      PMDL mdl = IoAllocateMdl(view->Data + o % kViewSize, n, FALSE, FALSE, nullptr);
      if (!mdl) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
      MmBuildMdlForNonPagedPool(mdl);
      if (write) mdl->MdlFlags |= MDL_WRITE_OPERATION;
      {
        std::lock_guard<std::mutex> l(CcpGlobals().Mu);
        view->Active++;
        map->Active++;
      }
      *tail = mdl;
      tail = &mdl->Next;
    });
  } catch (...) {
    FreeMdls(map, head, -1);
    throw;
  }
  return head;
}

void FlushWriteThrough(PFILE_OBJECT fo, LONGLONG offset, ULONG length) {
  if (!(fo->Flags & FO_WRITE_THROUGH)) return;
  LARGE_INTEGER at = MakeLargeInteger(offset);
  IO_STATUS_BLOCK iosb;
  CcFlushCache(fo->SectionObjectPointer, &at, length, &iosb);
  if (!NT_SUCCESS(iosb.Status)) ExRaiseStatus(FsRtlNormalizeNtstatus(iosb.Status, STATUS_UNEXPECTED_IO_ERROR));
}

}  // namespace

BOOLEAN CcCopyRead(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, PVOID buffer,
                   PIO_STATUS_BLOCK iosb) {
  SharedCacheMap* map = CcpCachedMap(fo);
  CcpCheckRange(map, fileOffset, length);
  LONGLONG offset = fileOffset->QuadPart;
  if (length) {
    auto* out = static_cast<PUCHAR>(MmAccessUserBuffer(buffer, length));
    std::vector<CcViewHold> views = HoldResident(map, offset, length, wait, CcFill::Read);
    if (views.empty()) return FALSE;
    if (wait) ScheduleReadAhead(fo, map, offset, length);
    size_t next = 0;
    CcpForEachView(offset, length, [&](LONGLONG o, ULONG n) {
      std::memcpy(out + (o - offset), views[next++]->Data + o % kViewSize, n);
    });
  }
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = length;
  return TRUE;
}

BOOLEAN CcCopyWrite(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, PVOID buffer) {
  SharedCacheMap* map = CcpCachedMap(fo);
  CcpCheckRange(map, fileOffset, length);
  if (!length) return TRUE;
  LONGLONG offset = fileOffset->QuadPart;
  auto* in = static_cast<const UCHAR*>(MmAccessUserBuffer(buffer, length));
  {
    // Held until the pages are dirty, so that no other view takes their
    // memory first. Pages the copy overwrites whole are filled by the copy
    // alone, neither read nor zeroed, as NT copies into a page it has only
    // just made for it.
    std::vector<uint64_t> reserved;
    std::vector<CcViewHold> views =
        HoldResident(map, offset, length, wait, CcFill::Write, offset, offset + length, &reserved);
    if (views.empty()) return FALSE;
    size_t next = 0;
    CcpForEachView(offset, length, [&](LONGLONG o, ULONG n) {
      std::memcpy(views[next++]->Data + o % kViewSize, in + (o - offset), n);
    });
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    for (size_t i = 0; i < views.size(); ++i) CcpEndReservationLocked(views[i].Get(), reserved[i], true);
    CcpMarkDirtyLocked(map, offset, length);
  }
  FlushWriteThrough(fo, offset, length);
  return TRUE;
}

void CcMdlRead(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, PMDL* mdlChain, PIO_STATUS_BLOCK iosb) {
  SharedCacheMap* map = CcpCachedMap(fo);
  CcpCheckRange(map, fileOffset, length);
  LONGLONG offset = fileOffset->QuadPart;
  std::vector<CcViewHold> views = HoldResident(map, offset, length, true, CcFill::Read);
  // As a copy read: what the next reads of a sequential reader want is read
  // ahead while the caller reads these pages.
  ScheduleReadAhead(fo, map, offset, length);
  *mdlChain = length ? BuildMdls(map, views, offset, length, false) : nullptr;
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = length;
}

void CcMdlReadComplete(PFILE_OBJECT fo, PMDL mdlChain) { FreeMdls(CcpCachedMap(fo), mdlChain, -1); }

void CcPrepareMdlWrite(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, PMDL* mdlChain,
                       PIO_STATUS_BLOCK iosb) {
  SharedCacheMap* map = CcpCachedMap(fo);
  CcpCheckRange(map, fileOffset, length);
  LONGLONG offset = fileOffset->QuadPart;
  std::vector<CcViewHold> views = HoldResident(map, offset, length, true, CcFill::Write, offset, offset + length);
  *mdlChain = length ? BuildMdls(map, views, offset, length, true) : nullptr;
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = length;
}

void CcMdlWriteComplete(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, PMDL mdlChain) {
  ULONG length = 0;
  for (PMDL m = mdlChain; m; m = m->Next) length += m->ByteCount;
  FreeMdls(CcpCachedMap(fo), mdlChain, fileOffset->QuadPart);
  FlushWriteThrough(fo, fileOffset->QuadPart, length);
}
