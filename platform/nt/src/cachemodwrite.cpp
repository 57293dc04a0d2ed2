// The modified page writer, as memory pressure sets it off: dirty pages of
// the cache written behind the lazy writer's back.
#include "cc_internal.h"
#include "nt/harness.h"

namespace {

constexpr ULONG kModWriteTag = TAG("MmMw");

struct ModWrite {
  WORK_QUEUE_ITEM Item;
  SharedCacheMap* Map;
  LONGLONG Start, End;
};

// The file's resources for a write ending at `end`, taken without waiting,
// as FsRtl takes them for the modified page writer when the driver has no
// AcquireForModWrite: nothing without a main resource; the main resource
// exclusive for a write that extends the valid data (or when the header
// asks for it), shared when there is no paging resource (or the header asks
// for it); otherwise the paging resource shared. STATUS_CANT_WAIT when busy.
NTSTATUS DefaultAcquire(PFILE_OBJECT fo, LONGLONG end, PERESOURCE* resource) {
  *resource = nullptr;
  auto* header = static_cast<PFSRTL_COMMON_FCB_HEADER>(fo->FsContext);
  if (!header || !header->Resource) return STATUS_SUCCESS;
  bool exclusive = (header->Flags & FSRTL_FLAG_ACQUIRE_MAIN_RSRC_EX) || end > header->ValidDataLength.QuadPart;
  PERESOURCE take = exclusive || (header->Flags & FSRTL_FLAG_ACQUIRE_MAIN_RSRC_SH) || !header->PagingIoResource
                        ? header->Resource
                        : header->PagingIoResource;
  if (!(exclusive ? ExAcquireResourceExclusiveLite(take, FALSE) : ExAcquireResourceSharedLite(take, FALSE)))
    return STATUS_CANT_WAIT;
  *resource = take;
  return STATUS_SUCCESS;
}

NTSTATUS AcquireForModWrite(PFILE_OBJECT fo, LONGLONG end, PERESOURCE* resource) {
  PDEVICE_OBJECT device = IoHarnessTargetDevice(fo);
  PFAST_IO_DISPATCH fast = device->DriverObject->FastIoDispatch;
  if (!fast || !fast->AcquireForModWrite) return DefaultAcquire(fo, end, resource);
  LARGE_INTEGER ending = MakeLargeInteger(end);
  *resource = nullptr;
  return fast->AcquireForModWrite(fo, &ending, resource, device);
}

void ReleaseFromModWrite(PFILE_OBJECT fo, PERESOURCE resource) {
  PDEVICE_OBJECT device = IoHarnessTargetDevice(fo);
  PFAST_IO_DISPATCH fast = device->DriverObject->FastIoDispatch;
  if (fast && fast->ReleaseForModWrite) {
    fast->ReleaseForModWrite(fo, resource, device);
  } else if (resource) {
    ExReleaseResourceLite(resource);
  }
}

void ModWriteWorker(PVOID parameter) {
  auto* w = static_cast<ModWrite*>(parameter);
  SharedCacheMap* map = w->Map;
  PFILE_OBJECT fo = map->FileObject;
  PIRP topLevel = IoGetTopLevelIrp();
  for (LONGLONG at = w->Start;;) {
    CcDirtyRun run;
    {
      std::lock_guard<std::mutex> l(CcpGlobals().Mu);
      if (!CcpNextDirtyRunLocked(map, at, w->End, kPagingClusterPages, false, &run)) break;
    }
    at = run.End();
    KeEnterCriticalRegion();
    PERESOURCE resource;
    // The run is taken once the file's resource is held; the file system may
    // have written or purged some of it meanwhile.
    if (NT_SUCCESS(AcquireForModWrite(fo, run.End(), &resource))) {
      if (CcpTakeDirtyRun(map, run.Offset(), run.End(), kPagingClusterPages, CcWriter::ModWrite, &run)) {
        IoSetTopLevelIrp(FSRTL_MOD_WRITE_TOP_LEVEL_IRP);
        CcpWriteRun(map, run, CcWriter::ModWrite);
        IoSetTopLevelIrp(topLevel);
      }
      ReleaseFromModWrite(fo, resource);
    }
    KeLeaveCriticalRegion();
  }
  CcpDelete(w, kModWriteTag);
  CcpRelease(map);
}

}  // namespace

void MmWriteModifiedPagesForTest(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER fileOffset, ULONG length) {
  auto* w = CcpNew<ModWrite>(kModWriteTag);
  if (!w) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  {
    std::lock_guard<std::mutex> l(CcpGlobals().Mu);
    auto* map = static_cast<SharedCacheMap*>(sop->SharedCacheMap);
    if (!map || !map->DirtyPages) {
      CcpDelete(w, kModWriteTag);
      return;
    }
    map->Busy++;
    w->Map = map;
  }
  w->Start = fileOffset ? fileOffset->QuadPart : 0;
  w->End = fileOffset ? w->Start + length : MAXLONGLONG;
  ExInitializeWorkItem(&w->Item, ModWriteWorker, w);
  ExQueueWorkItem(&w->Item, CriticalWorkQueue);
}
