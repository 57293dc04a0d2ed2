// Cache support: the internal stream files of directories and of the
// metadata stream, views of metadata mapped through the metadata stream, the
// purge of every stream of a volume, and the completion of MDL transfers.
#include <algorithm>

#include "nt/mm.h"
#include "udf_streams.h"

namespace {

constexpr ULONG kViewCopyTag = TAG("Udfx");
constexpr ULONG kReadAheadBytes = 0x10000;  // metadata read with a block missing from the cache

bool MirrorInUse(PVCB vcb) { return (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) != 0; }

bool IsMetadataPartition(PVCB vcb, USHORT partition) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  return t && partition < t->EntryCount && t->Entries[partition].Kind == PartitionMetadata;
}

PFILE_OBJECT MetadataStreamFile(PVCB vcb) {
  PFCB stream = vcb->MetadataStreamFcb;
  return stream ? UdfIndexFcb(stream)->StreamFileObject : nullptr;
}

// Maps (with `pin` pins) `bytes` of the metadata stream from stream block
// `block`; a mapping that raises (the read under it failed) gives
// STATUS_IO_DEVICE_ERROR. Without `wait` a range not yet in the cache is not
// mapped: success with no data.
NTSTATUS MapStream(PFILE_OBJECT stream, PVCB vcb, ULONG block, ULONG bytes, BOOLEAN pin, PVOID* bcb, PVOID* data,
                   BOOLEAN wait = TRUE) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(block) << vcb->SectorShift;
  NTSTATUS status = STATUS_SUCCESS;
  *bcb = nullptr;
  *data = nullptr;
  NtTryExcept(
      [&] {
        if (pin) CcPinRead(stream, &at, bytes, wait ? PIN_WAIT : 0, bcb, data);
        else CcMapData(stream, &at, bytes, wait ? MAP_WAIT : 0, bcb, data);
      },
      [](PEXCEPTION_POINTERS p) {
        return FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                          : EXCEPTION_CONTINUE_SEARCH;
      },
      [&](NTSTATUS) {
        *bcb = nullptr;
        *data = nullptr;
        status = STATUS_IO_DEVICE_ERROR;
      });
  return status;
}

// Brings the blocks that follow a range missing from the cache in with it,
// in one read: the File Entries of a directory's files mostly lie together,
// and a listing or a walk reads them one after another. The read-ahead stays
// where the partition maps the blocks contiguously, inside the recorded area,
// and where the stream holds them in one run of one cache view: blocks after
// the range's run are placed only when that run is the stream's last (the
// usual case, the range was just placed) and none of them is placed yet. A
// failure is left to the range's own read.
void ReadAhead(PIRP_CONTEXT context, PVCB vcb, PFILE_OBJECT stream, USHORT partition, ULONG block, ULONG bytes,
               BOOLEAN mirror) {
  const ULONG count = bytes >> vcb->SectorShift, viewBlocks = VACB_MAPPING_GRANULARITY >> vcb->SectorShift;
  const ULONG wanted = std::max(count, kReadAheadBytes >> vcb->SectorShift);
  ULONG physical = MAXULONG;
  ULONG run = UdfMapLogicalBlockMirror(context, vcb, partition, block, wanted, &physical, mirror);
  if (physical == MAXULONG || physical > vcb->LastRecordedBlock) return;
  run = std::min({run, wanted, vcb->LastRecordedBlock - physical + 1});
  ULONG first = 0, placed = 0;
  if (run <= count || !UdfLookupCacheMap(&vcb->PacketCacheMap, physical, &first, &placed)) return;
  run = std::min(run, viewBlocks - first % viewBlocks);
  if (placed < run) placed += UdfContinueCacheMap(&vcb->PacketCacheMap, physical + placed, run - placed);
  run = std::min(run, placed);
  // Grows the stream over the blocks placed.
  ULONG together = 0;
  if (run <= count || !NT_SUCCESS(UdfMapToMetadataStreamEx(context, vcb, partition, block, run << vcb->SectorShift,
                                                           TRUE, &first, &together, mirror)))
    return;
  PVOID bcb = nullptr, data = nullptr;
  if (together > count && NT_SUCCESS(MapStream(stream, vcb, first, together << vcb->SectorShift, FALSE, &bcb, &data)) &&
      bcb)
    CcUnpinData(bcb);
}

// The view's range read straight from the disc into pool: before the
// metadata stream exists (the mount's first reads) and after it is closed.
NTSTATUS ReadIntoPool(PIRP_CONTEXT context, MappedView* view, PVCB vcb, BOOLEAN mirror) {
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, view->Length, kViewCopyTag));
  if (!data) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = UdfReadLogicalBlocks(context, vcb, view->Partition, view->Block, view->Length >> vcb->SectorShift,
                                         data, mirror);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(data, kViewCopyTag);
    return status == STATUS_FILE_CORRUPT_ERROR ? status : STATUS_IO_DEVICE_ERROR;
  }
  view->Data = data;
  return STATUS_SUCCESS;
}

// A range the stream holds in pieces (its disc blocks were placed apart, or
// it crosses a cache view): the pieces are copied into one pool block.
NTSTATUS CopyPieces(PIRP_CONTEXT context, MappedView* view, PVCB vcb, PFILE_OBJECT stream, BOOLEAN mirror) {
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, view->Length, kViewCopyTag));
  if (!data) return STATUS_INSUFFICIENT_RESOURCES;
  const ULONG count = view->Length >> vcb->SectorShift, viewBlocks = VACB_MAPPING_GRANULARITY >> vcb->SectorShift;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG done = 0; done < count && NT_SUCCESS(status);) {
    ULONG block = 0, together = 0;
    status = UdfMapToMetadataStreamEx(context, vcb, view->Partition, view->Block + done,
                                      (count - done) << vcb->SectorShift, FALSE, &block, &together, mirror);
    if (!NT_SUCCESS(status)) break;
    ULONG piece = std::min(together, viewBlocks - block % viewBlocks);
    PVOID bcb = nullptr, mapped = nullptr;
    status = MapStream(stream, vcb, block, piece << vcb->SectorShift, FALSE, &bcb, &mapped);
    if (!NT_SUCCESS(status)) break;
    std::memcpy(data + (size_t(done) << vcb->SectorShift), mapped, size_t(piece) << vcb->SectorShift);
    CcUnpinData(bcb);
    done += piece;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(data, kViewCopyTag);
    return status;
  }
  view->Data = data;
  return STATUS_SUCCESS;
}

// Maps the range into the view through the metadata stream (the mirror's
// blocks with `mirror`). A range that lies whole in one cache view is mapped
// in place and keeps its BCB; any other is copied.
NTSTATUS MapRange(PIRP_CONTEXT context, MappedView* view, PVCB vcb, BOOLEAN pin, USHORT partition, ULONG block,
                  ULONG bytes, BOOLEAN mirror) {
  UdfUnpinView(context, view);
  view->Partition = partition;
  view->Block = block;
  view->Length = bytes;
  if (bytes == 0 || bytes % vcb->SectorSize) return STATUS_FILE_CORRUPT_ERROR;
  PFILE_OBJECT stream = MetadataStreamFile(vcb);
  if (!stream) return ReadIntoPool(context, view, vcb, mirror);
  ULONG first = 0, together = 0;
  NTSTATUS status = UdfMapToMetadataStreamEx(context, vcb, partition, block, bytes, FALSE, &first, &together, mirror);
  if (!NT_SUCCESS(status)) return status;
  const ULONG count = bytes >> vcb->SectorShift, viewBlocks = VACB_MAPPING_GRANULARITY >> vcb->SectorShift;
  if (together < count || first % viewBlocks + count > viewBlocks) return CopyPieces(context, view, vcb, stream, mirror);
  PVOID data = nullptr;
  status = MapStream(stream, vcb, first, bytes, pin, &view->Bcb, &data, FALSE);
  if (NT_SUCCESS(status) && !data) {
    ReadAhead(context, vcb, stream, partition, block, bytes, mirror);
    status = MapStream(stream, vcb, first, bytes, pin, &view->Bcb, &data);
  }
  view->Data = static_cast<UCHAR*>(data);
  return status;
}

PFILE_OBJECT* StreamSlot(PFCB fcb) {
  return UdfIsIndexKind(fcb->Header.NodeTypeCode) ? &UdfIndexFcb(fcb)->StreamFileObject : nullptr;
}

// Flushes the image section for write and purges the data section; FALSE
// when the data section could not be purged.
bool PurgeSections(PFCB fcb) {
  PSECTION_OBJECT_POINTERS sop = &fcb->Nonpaged->SegmentObject;
  if (sop->ImageSectionObject) MmFlushImageSection(sop, MmFlushForWrite);
  if (sop->DataSectionObject || sop->SharedCacheMap) return CcPurgeCacheSection(sop, nullptr, 0, FALSE);
  return true;
}

void Teardown(PIRP_CONTEXT context, PFCB fcb) {
  BOOLEAN removed = FALSE;
  UdfTeardownStructures(context, fcb, FALSE, &removed);
}

}  // namespace

NTSTATUS UdfOpenStreamFile(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  PFILE_OBJECT* slot = StreamSlot(fcb);
  UdfAcquireFcbMutex(context, fcb);
  bool present = *slot != nullptr;
  UdfReleaseFcbMutex(context, fcb);
  if (present) return STATUS_SUCCESS;

  PFILE_OBJECT stream = IoCreateStreamFileObject(nullptr, vcb->Vpb->RealDevice);
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  stream->ReadAccess = TRUE;
  stream->WriteAccess = FALSE;
  stream->DeleteAccess = FALSE;
  UdfSetFileObject(context, stream, StreamFileOpen, fcb, nullptr);
  stream->SectionObjectPointer = &fcb->Nonpaged->SegmentObject;

  UdfAcquireVcbMutex(context, vcb);
  UdfAcquireFcbMutex(context, fcb);
  fcb->FcbReference += 2;
  vcb->VcbReference += 2;
  UdfReleaseFcbMutex(context, fcb);
  UdfReleaseVcbMutex(context, vcb);

  bool kept = false;
  NtFinally settle([&](bool) {
    // One reference stays with the stream; its close gives it back.
    UdfAcquireVcbMutex(context, vcb);
    fcb->FcbReference--;
    vcb->VcbReference--;
    UdfReleaseVcbMutex(context, vcb);
    if (!kept) {
      UdfAcquireFcbMutex(context, fcb);
      if (*slot == stream) *slot = nullptr;
      UdfReleaseFcbMutex(context, fcb);
      ObDereferenceObject(stream);
    }
  });
  CC_FILE_SIZES sizes{fcb->Header.AllocationSize, fcb->Header.FileSize, fcb->Header.ValidDataLength};
  CcInitializeCacheMap(stream, &sizes, TRUE, &UdfData.CacheManagerCallbacks,
                       fcb);
  UdfAcquireFcbMutex(context, fcb);
  *slot = stream;
  UdfReleaseFcbMutex(context, fcb);
  kept = true;
  return STATUS_SUCCESS;
}

namespace {

// What a directory's or the metadata stream's internal stream holds on its
// record while it exists.
constexpr ULONG kStreamReference = 1;

void CloseStream(PIRP_CONTEXT context, PFCB fcb, bool now) {
  PFILE_OBJECT* slot = StreamSlot(fcb);
  if (!slot) return;
  // The pieces of a directory pinned while it changed go with its stream.
  UdfUnpinDirectory(context, fcb);
  UdfAcquireFcbMutex(context, fcb);
  PFILE_OBJECT stream = *slot;
  *slot = nullptr;
  UdfReleaseFcbMutex(context, fcb);
  PurgeSections(fcb);
  if (!stream) return;
  if (stream->PrivateCacheMap) CcUninitializeCacheMap(stream, nullptr, nullptr);
  // The final close runs later on a worker, never inside the caller's locks;
  // a volume being retired closes its streams at once instead, under the
  // locks the retirement holds, so that no close can reach the volume after
  // it is gone, and so does a purge that lets idle directories go (`now`).
  KIRQL old = KeGetCurrentIrql();
  bool raise = !now && old < DISPATCH_LEVEL && fcb->Vcb->VcbCondition != VcbDismountInProgress;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  ObDereferenceObject(stream);
  if (raise) KeLowerIrql(old);
}

// A directory's stream kept only for the directory's record: no handle, no
// child record, no delayed close, nothing pinned or to be written back. Its
// record (and the name's reference it holds on the volume) goes with it;
// the directory is read again when it is wanted. `held` references are the
// caller's own.
bool IdleDirectoryStream(PFCB fcb, ULONG held) {
  const ULONG busy = FCB_STATE_MODIFIED | FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN | FCB_STATE_NEW;
  return fcb->Header.NodeTypeCode == UDF_NTC_FCB_INDEX && UdfIndexFcb(fcb)->StreamFileObject &&
         UdfIndexFcb(fcb)->PinnedCount == 0 && !(fcb->FcbState & busy) && fcb->FcbCleanup == 0 &&
         fcb->FcbUserReference == 0 && fcb->FcbReference == kStreamReference + held;
}

}  // namespace

void UdfCloseStreamFile(PIRP_CONTEXT context, PFCB fcb) { CloseStream(context, fcb, false); }

void UdfUnpinView(PIRP_CONTEXT, MappedView* view) {
  if (view->Bcb) CcUnpinData(view->Bcb);
  else if (view->Data) ExFreePoolWithTag(view->Data, kViewCopyTag);
  view->Data = nullptr;
  view->Bcb = nullptr;
}

NTSTATUS UdfMapMetadataRange(PIRP_CONTEXT context, MappedView* view, PVCB vcb, BOOLEAN pin, USHORT partition,
                             ULONG block, ULONG bytes, BOOLEAN mirror) {
  return MapRange(context, view, vcb, pin, partition, block, bytes, mirror);
}

NTSTATUS UdfMapMetadataBlock(PIRP_CONTEXT context, MappedView* view, PVCB vcb, BOOLEAN pin, USHORT partition,
                             ULONG block, ULONG bytes) {
  NTSTATUS status = MapRange(context, view, vcb, pin, partition, block, bytes, FALSE);
  // Only a read that failed turns to the mirror; a range the partition
  // cannot map is as wrong there.
  if (status == STATUS_IO_DEVICE_ERROR && MirrorInUse(vcb) && IsMetadataPartition(vcb, partition))
    status = MapRange(context, view, vcb, pin, partition, block, bytes, TRUE);
  return status;
}

NTSTATUS UdfCompleteMdl(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (context->MajorFunction == IRP_MJ_READ) {
    CcMdlReadComplete(sl->FileObject, irp->MdlAddress);
  } else if (context->MajorFunction == IRP_MJ_WRITE) {
    CcMdlWriteComplete(sl->FileObject, &sl->Parameters.Write.ByteOffset, irp->MdlAddress);
    irp->IoStatus.Status = STATUS_SUCCESS;
  } else {
    UdfBugCheck(UDF_BUG_CHECK_HERE(UDF_MODULE_CACHE_SUPPORT), context->MajorFunction, 0, 0);
  }
  irp->MdlAddress = nullptr;
  UdfFinishRequest(context, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS UdfPurgeAllStreams(PIRP_CONTEXT context, PVCB vcb, BOOLEAN closeStreams) {
  // Closes still queued hold records the purge would otherwise keep.
  UdfRunDelayedCloses(FALSE, vcb);
  UdfAcquireVolumePurge(context, vcb);
  NtFinally release([&](bool) { UdfReleaseVolumePurge(context, vcb); });
  NTSTATUS result = STATUS_SUCCESS;
  // On a mounted volume a directory kept only by its stream lets it go, and
  // its record goes (its directory may then be idle too: the walk is taken
  // again while it closed one).
  const bool idleGo = !closeStreams && vcb->VcbCondition == VcbMounted;
  for (bool again = true; again;) {
    again = false;
    result = STATUS_SUCCESS;
    PVOID key = nullptr;
    PFCB previous = nullptr;
    for (;;) {
      UdfAcquireVcbMutex(context, vcb);
      PFCB fcb = UdfEnumerateFcbTable(context, vcb, &key);
      if (fcb) fcb->FcbReference++;
      if (previous) previous->FcbReference--;
      UdfReleaseVcbMutex(context, vcb);
      if (previous) Teardown(context, previous);
      if (!fcb) break;
      previous = fcb;
      if (!PurgeSections(fcb)) {
        if (NT_SUCCESS(result)) result = STATUS_UNABLE_TO_DELETE_SECTION;
      } else if (idleGo && IdleDirectoryStream(fcb, 1)) {
        CloseStream(context, fcb, true);
        again = true;
      }
      if (closeStreams && fcb->Header.NodeTypeCode != UDF_NTC_FCB_DATA) UdfCloseStreamFile(context, fcb);
    }
  }
  if (!closeStreams) return result;
  for (PFCB* slot : {&vcb->MetadataFileFcb, &vcb->MetadataMirrorFcb, &vcb->MetadataBitmapFcb, &vcb->RootIndexFcb,
                     &vcb->MetadataStreamFcb, &vcb->VatFcb, &vcb->VolumeStreamFcb}) {
    PFCB fcb = *slot;
    if (!fcb) continue;
    InterlockedIncrement(&fcb->FcbReference);
    if (!PurgeSections(fcb) && NT_SUCCESS(result)) result = STATUS_UNABLE_TO_DELETE_SECTION;
    if (slot != &vcb->VolumeStreamFcb) UdfCloseStreamFile(context, fcb);
    InterlockedDecrement(&fcb->FcbReference);
    Teardown(context, fcb);
  }
  return result;
}
