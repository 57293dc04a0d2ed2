// Writing dirty pages: explicit flushes, the lazy writer and its end-of-file
// update, purges, and write throttling.
#include "cc_internal.h"
#include "nt/harness.h"
#include "nt/infoclass.h"

namespace {

constexpr int64_t kFirstScanDelayMs = 3000;
constexpr int64_t kScanDelayMs = 1000;

bool Retryable(NTSTATUS status) {
  return status == STATUS_VERIFY_REQUIRED || status == STATUS_FILE_LOCK_CONFLICT || status == STATUS_CANT_WAIT ||
         status == STATUS_INSUFFICIENT_RESOURCES;
}

ULONG PagesOf(ULONG bytes) { return static_cast<ULONG>((uint64_t(bytes) + PAGE_SIZE - 1) / PAGE_SIZE); }

bool FitsLocked(ULONG pages) {
  CcGlobals& g = CcpGlobals();
  return g.DirtyPages == 0 || g.DirtyPages + pages <= g.DirtyPageThreshold;
}

// Tells the file system how far the data on disc is valid now.
NTSTATUS SetValidData(SharedCacheMap* map, LONGLONG validData) {
  PFILE_OBJECT fo = map->FileObject;
  PDEVICE_OBJECT device = IoGetAttachedDevice(IoHarnessTargetDevice(fo));
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  LARGE_INTEGER endOfFile = MakeLargeInteger(validData);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->Flags = IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO;
  irp->RequestorMode = KernelMode;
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
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

// The lowest dirty offset of the map, or MAXLONGLONG.
LONGLONG FirstDirtyLocked(SharedCacheMap* map) {
  for (auto& [index, view] : map->Views)
    if (view->Dirty)
      return static_cast<LONGLONG>(index) * kViewSize + __builtin_ctzll(view->Dirty) * static_cast<LONGLONG>(PAGE_SIZE);
  return MAXLONGLONG;
}

void LazyWrite(SharedCacheMap* map) {
  PVOID context = map->LazyWriteContext;
  if (!map->Callbacks.AcquireForLazyWrite(context, TRUE)) return;
  ULONG_PTR written = 0;
  NTSTATUS status = CcpWriteDirty(map, 0, MAXLONGLONG, true, &written);
  LONGLONG target = 0, known = MAXLONGLONG;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    known = map->ValidDataLength;
    target = map->ValidDataGoal;
    LONGLONG dirty = FirstDirtyLocked(map);
    if (dirty < target) target = dirty;
  }
  if (NT_SUCCESS(status) && known != MAXLONGLONG && target > known && NT_SUCCESS(SetValidData(map, target))) {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    if (map->ValidDataLength != MAXLONGLONG && map->ValidDataLength < target) map->ValidDataLength = target;
  }
  map->Callbacks.ReleaseFromLazyWrite(context);
}

void ScanWorker(PVOID) {
  CcGlobals& g = CcpGlobals();
  std::vector<SharedCacheMap*> maps;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    g.ScanQueued = false;
    g.ScansRunning++;
    for (SharedCacheMap* map : g.Maps) {
      if (!map->DirtyPages) continue;
      map->Busy++;
      maps.push_back(map);
    }
  }
  for (SharedCacheMap* map : maps) {
    LazyWrite(map);
    CcpRelease(map);
  }
  CcpPostDeferredWrites();
  {
    std::lock_guard<std::mutex> l(g.Mu);
    g.ScansRunning--;
    g.ScansDone++;
    if (g.DirtyPages || !g.Deferred.empty()) CcpArmScanLocked(false);
  }
  g.ScanCv.notify_all();
}

void QueueScanLocked() {
  CcGlobals& g = CcpGlobals();
  if (g.ScanQueued) return;
  g.ScanQueued = true;
  ExInitializeWorkItem(&g.ScanItem, ScanWorker, nullptr);
  ExQueueWorkItem(&g.ScanItem, CriticalWorkQueue);
}

void ScanDpc(PKDPC, PVOID, PVOID, PVOID) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  CcpGlobals().ScanArmed = false;
  QueueScanLocked();
}

void SetEventPost(PVOID event, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); }

}  // namespace

void CcpArmScanLocked(bool first) {
  CcGlobals& g = CcpGlobals();
  if (g.ScanArmed || g.ScanQueued) return;
  g.ScanArmed = true;
  KeInitializeDpc(&g.ScanDpc, ScanDpc, nullptr);
  LARGE_INTEGER due = MakeLargeInteger(-(first ? kFirstScanDelayMs : kScanDelayMs) * 10000);
  KeSetTimer(&g.ScanTimer, due, &g.ScanDpc);
}

void CcpRelease(SharedCacheMap* map) {
  bool gone = false;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    map->Busy--;
    if (CcpDeletableLocked(map)) {
      CcpUnlinkLocked(map);
      gone = true;
    }
  }
  if (gone) CcpFinishDelete(map);
}

NTSTATUS CcpWriteDirty(SharedCacheMap* map, LONGLONG start, LONGLONG end, bool lazy, ULONG_PTR* written) {
  CcGlobals& g = CcpGlobals();
  NTSTATUS first = STATUS_SUCCESS;
  std::vector<ULONGLONG> indices;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    for (auto& [index, view] : map->Views) {
      LONGLONG base = static_cast<LONGLONG>(index) * kViewSize;
      if (base < end && base + static_cast<LONGLONG>(kViewSize) > start) indices.push_back(index);
    }
  }
  for (ULONGLONG index : indices) {
    LONGLONG base = static_cast<LONGLONG>(index) * kViewSize;
    for (ULONG cursor = 0; cursor < kPagesPerView;) {
      CcView* view;
      ULONG p, q;
      {
        std::lock_guard<std::mutex> l(g.Mu);
        view = map->Views.at(index);
        for (p = cursor; p < kPagesPerView; ++p) {
          LONGLONG page = base + p * static_cast<LONGLONG>(PAGE_SIZE);
          if (!((view->Dirty >> p) & 1) || page + static_cast<LONGLONG>(PAGE_SIZE) <= start || page >= end) continue;
          if (lazy && view->PinCount[p]) continue;
          if (page >= map->FileSize) {  // nothing of the file is left there
            view->Dirty &= ~(uint64_t(1) << p);
            map->DirtyPages--;
            g.DirtyPages--;
            continue;
          }
          break;
        }
        if (p == kPagesPerView) break;
        q = p;
        while (q + 1 < kPagesPerView && ((view->Dirty >> (q + 1)) & 1) && !(lazy && view->PinCount[q + 1]) &&
               base + (q + 1) * static_cast<LONGLONG>(PAGE_SIZE) < end &&
               base + (q + 1) * static_cast<LONGLONG>(PAGE_SIZE) < map->FileSize)
          q++;
        for (ULONG i = p; i <= q; ++i) view->Dirty &= ~(uint64_t(1) << i);
        map->DirtyPages -= q - p + 1;
        g.DirtyPages -= q - p + 1;
        view->Holds++;  // clean now, but its memory is being written
      }
      ULONG bytes = (q - p + 1) * PAGE_SIZE;
      NTSTATUS status = CcpPagingIo(map, IRP_MJ_WRITE, view->Data + p * PAGE_SIZE,
                                    base + p * static_cast<LONGLONG>(PAGE_SIZE), bytes);
      CcpReleaseView(view);
      if (NT_SUCCESS(status)) {
        *written += bytes;
      } else {
        if (NT_SUCCESS(first)) first = status;
        if (!lazy || Retryable(status)) {
          std::lock_guard<std::mutex> l(g.Mu);
          for (ULONG i = p; i <= q; ++i) {
            if ((view->Dirty >> i) & 1) continue;  // dirtied again meanwhile
            view->Dirty |= uint64_t(1) << i;
            map->DirtyPages++;
            g.DirtyPages++;
          }
        } else {
          IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, &map->FileObject->FileName, nullptr);
        }
      }
      cursor = q + 1;
    }
  }
  return first;
}

void CcpPostDeferredWrites() {
  CcGlobals& g = CcpGlobals();
  for (;;) {
    CcDeferredWrite* w;
    {
      std::lock_guard<std::mutex> l(g.Mu);
      if (g.Deferred.empty() || !FitsLocked(PagesOf(g.Deferred.front()->Bytes))) return;
      w = g.Deferred.front();
      g.Deferred.erase(g.Deferred.begin());
    }
    PCC_POST_DEFERRED_WRITE post = w->Post;
    PVOID c1 = w->Context1, c2 = w->Context2;
    CcpDelete(w, kDeferredTag);
    post(c1, c2);
  }
}

void CcFlushCache(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length, PIO_STATUS_BLOCK iosb) {
  CcpAssertIrql();
  IO_STATUS_BLOCK local;
  if (!iosb) iosb = &local;
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = 0;
  if (fileOffset && fileOffset->QuadPart < 0) {
    iosb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  LONGLONG start = fileOffset ? fileOffset->QuadPart : 0;
  LONGLONG end = fileOffset ? start + length : MAXLONGLONG;
  SharedCacheMap* map;
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    map = static_cast<SharedCacheMap*>(sop->SharedCacheMap);
    if (!map) return;
    map->Busy++;
  }
  ULONG_PTR written = 0;
  iosb->Status = CcpWriteDirty(map, start, end, false, &written);
  iosb->Information = written;
  CcpRelease(map);
  CcpPostDeferredWrites();
}

BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length,
                            BOOLEAN uninitializeCacheMaps) {
  CcpAssertIrql();
  LONGLONG start = fileOffset ? fileOffset->QuadPart : 0;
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
      for (PRIVATE_CACHE_MAP* priv : map->Privates) priv->FileObject->PrivateCacheMap = nullptr;
      dropped.swap(map->Privates);
    }
    if (MmpUserMapped(sop, start, end)) purged = false;
    if (map && purged) {
      for (auto& [index, view] : map->Views) {
        LONGLONG base = static_cast<LONGLONG>(index) * kViewSize;
        if (view->Active && base < end && base + static_cast<LONGLONG>(kViewSize) > start) purged = false;
      }
      if (purged) CcpPurgeRangeLocked(map, start, end);
    }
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
  for (SharedCacheMap* map : CcpGlobals().Maps)
    if (map->DirtyPages && map->FileObject->Vpb == vpb) return TRUE;
  return FALSE;
}

NTSTATUS CcWaitForCurrentLazyWriterActivity() {
  KiAssertCanWait(nullptr);
  CcGlobals& g = CcpGlobals();
  std::unique_lock<std::mutex> l(g.Mu);
  if (g.ScanArmed && KeCancelTimer(&g.ScanTimer)) g.ScanArmed = false;
  // A pass already running may have taken its list of files before the
  // call: wait for the one queued behind it too.
  uint64_t target = g.ScansDone + g.ScansRunning + 1;
  QueueScanLocked();
  g.ScanCv.wait(l, [&] { return g.ScansDone >= target; });
  return STATUS_SUCCESS;
}

BOOLEAN CcCanIWrite(PFILE_OBJECT fo, ULONG bytesToWrite, BOOLEAN wait, UCHAR retrying) {
  CcpAssertIrql();
  if (fo->Flags & FO_WRITE_THROUGH) return TRUE;
  CcGlobals& g = CcpGlobals();
  KEVENT event;
  {
    std::lock_guard<std::mutex> l(g.Mu);
    if ((retrying || g.Deferred.empty()) && FitsLocked(PagesOf(bytesToWrite))) return TRUE;
    if (!wait) return FALSE;
    auto* w = CcpNew<CcDeferredWrite>(kDeferredTag);
    if (!w) return TRUE;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    *w = CcDeferredWrite{fo, SetEventPost, &event, nullptr, bytesToWrite};
    g.Deferred.insert(retrying ? g.Deferred.begin() : g.Deferred.end(), w);
    CcpArmScanLocked(false);
  }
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
    g.Deferred.insert(retrying ? g.Deferred.begin() : g.Deferred.end(), w);
    CcpArmScanLocked(false);
  }
  CcpPostDeferredWrites();
}

ULONG CcSetDirtyPageThresholdForTest(ULONG pages) {
  std::lock_guard<std::mutex> l(CcpGlobals().Mu);
  ULONG old = CcpGlobals().DirtyPageThreshold;
  CcpGlobals().DirtyPageThreshold = pages;
  return old;
}
