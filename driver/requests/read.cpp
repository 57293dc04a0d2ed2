// READ: cached reads through the cache manager (copy and MDL), non-cached
// and paging reads through the non-cached engine.
#include <algorithm>

#include "nt/oplock.h"
#include "udf_media.h"
#include "udf_requests.h"

namespace {


bool RequestWaits(PIRP_CONTEXT context) { return (context->Flags & IRP_CONTEXT_FLAG_WAIT) != 0; }

[[noreturn]] void RaiseReadFailure(PIRP_CONTEXT context, NTSTATUS status) {
  if (UdfIsMediumStatus(status)) UdfRaiseWithStatus(context, status);
  UdfRaiseNormalized(context, status);
}

// Zeros the caller's bytes [from, to): the part of a read past the valid
// data, or the rounding of a sector-sized transfer.
void ZeroCallerRange(PIRP_CONTEXT context, PIRP irp, ULONG from, ULONG to) {
  if (from >= to) return;
  UdfLockUserBuffer(context, to, IoWriteAccess);
  auto* user = static_cast<UCHAR*>(UdfMapUserBuffer(context, irp, to));
  std::memset(user + from, 0, to - from);
}

// The non-cached read of [offset, offset + length): the bytes before the
// valid data length come from the disc, the rest are zeros.
NTSTATUS NonCachedRead(PIRP_CONTEXT context, PIRP irp, PFCB fcb, LONGLONG offset, ULONG length, ULONG requested) {
  PVCB vcb = fcb->Vcb;
  ULONG sector = vcb->SectorSize;
  LONGLONG valid = fcb->Header.ValidDataLength.QuadPart;
  ULONG data = offset >= valid ? 0 : static_cast<ULONG>(std::min<LONGLONG>(length, valid - offset));
  // Whole sectors where the caller's buffer takes them; otherwise the exact
  // length, which needs a bounce page and so a request that may wait.
  ULONG rounded = static_cast<ULONG>(std::min<ULONGLONG>((ULONGLONG(length) + sector - 1) & ~ULONGLONG(sector - 1),
                                                         MAXULONG & ~(sector - 1)));
  bool exact = (offset & (sector - 1)) != 0 || rounded > requested;
  if (exact && !RequestWaits(context)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  ULONG end = exact ? length : rounded;
  ULONG transfer = exact ? data : std::min(end, (data + sector - 1) & ~(sector - 1));
  NTSTATUS status = STATUS_SUCCESS;
  if (transfer > 0) {
    status = UdfUncachedRead(context, fcb, static_cast<ULONGLONG>(offset), transfer);
    if (!NT_SUCCESS(status)) {
      irp->IoStatus.Information = 0;
      RaiseReadFailure(context, status);
    }
  }
  ZeroCallerRange(context, irp, data, end);
  irp->IoStatus.Information = length;
  return status;
}

NTSTATUS CachedRead(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fo, PFCB fcb, LONGLONG offset, ULONG length) {
  UdfCacheUserFile(fo, fcb);
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (context->MinorFunction & IRP_MN_MDL) {
    CcMdlRead(fo, &at, length, &irp->MdlAddress, &irp->IoStatus);
    return irp->IoStatus.Status;
  }
  PVOID buffer = UdfMapUserBuffer(context, irp, length);
  if (!CcCopyRead(fo, &at, length, RequestWaits(context), buffer, &irp->IoStatus))
    UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  if (!NT_SUCCESS(irp->IoStatus.Status)) UdfRaiseNormalized(context, irp->IoStatus.Status);
  return irp->IoStatus.Status;
}

void FlushCachedRange(PIRP_CONTEXT context, PFCB fcb, LONGLONG offset, ULONG length) {
  SECTION_OBJECT_POINTERS* section = &fcb->Nonpaged->SegmentObject;
  if (!section->DataSectionObject) return;
  if (!RequestWaits(context)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  LARGE_INTEGER from;
  from.QuadPart = offset;
  IO_STATUS_BLOCK flushed{};
  CcFlushCache(section, &from, length, &flushed);
  if (!NT_SUCCESS(flushed.Status)) RaiseReadFailure(context, flushed.Status);
}

void PrePostForOplock(PVOID context, PIRP irp) { UdfPrePostRequest(static_cast<PIRP_CONTEXT>(context), irp); }

// Byte-range locks and oplocks of a file open; FALSE when the oplock package
// took the request (its status is in *status).
bool CheckFileOpen(PIRP_CONTEXT context, PIRP irp, PFCB fcb, bool paging, NTSTATUS* status) {
  DataFcb* data = UdfDataFcb(fcb);
  *status = FsRtlCheckOplock(&data->Oplock, irp, context, UdfOplockComplete, PrePostForOplock);
  if (*status != STATUS_SUCCESS) return false;
  if (!paging && data->FileLock && !FsRtlCheckLockForReadAccess(static_cast<PFILE_LOCK>(data->FileLock), irp))
    UdfRaiseWithStatus(context, STATUS_FILE_LOCK_CONFLICT);
  return true;
}

}  // namespace

NTSTATUS UdfDispatchRead(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG requested = sl->Parameters.Read.Length;
  LONGLONG offset = sl->Parameters.Read.ByteOffset.QuadPart;
  PFILE_OBJECT fo = sl->FileObject;
  if (requested == 0) {
    irp->IoStatus.Information = 0;
    UdfFinishRequest(context, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  TYPE_OF_OPEN type = UdfDecodeOpen(fo, &fcb, &open);
  NTSTATUS status = type == UnopenedFileObject ? STATUS_INVALID_DEVICE_REQUEST
                    : type == UserDirectoryOpen ? STATUS_INVALID_PARAMETER
                                                : STATUS_SUCCESS;
  if (!NT_SUCCESS(status) || offset < 0) {
    UdfFinishRequest(context, irp, NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status);
    return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  }
  const bool paging = (irp->Flags & IRP_PAGING_IO) != 0;
  const bool nonCached = paging || (irp->Flags & IRP_NOCACHE) || type == UserVolumeOpen;

  // The metadata stream's paging reads take no resource: metadata is mapped
  // by callers holding locks of every rank, and the stream only grows and
  // lives as long as the volume.
  const bool metadataStream = (fcb->FcbState & FCB_STATE_METADATA_STREAM) != 0;
  bool held = false;
  NtFinally release([&](bool) {
    if (held) UdfReleaseFile(context, fcb);
  });
  if (!metadataStream) held = paging ? UdfAcquireFileSharedStarve(context, fcb) : UdfAcquireFileShared(context, fcb);
  UdfCheckFcbState(context, fcb);
  if (type == UserFileOpen && !CheckFileOpen(context, irp, fcb, paging, &status)) return status;
  // A read past the cache must not miss what a cached write left there:
  // the cache's dirty pages of the range go to the disc first.
  if (type == UserFileOpen && nonCached && !paging) FlushCachedRange(context, fcb, offset, requested);

  // The end of file is the file size; what lies between the valid data
  // length and it reads as zeros.
  LONGLONG size = fcb->Header.FileSize.QuadPart;
  if (offset >= size) {
    irp->IoStatus.Information = 0;
    if (held) UdfReleaseFile(context, fcb);
    held = false;
    UdfFinishRequest(context, irp, STATUS_END_OF_FILE);
    return STATUS_END_OF_FILE;
  }
  ULONG length = static_cast<ULONG>(std::min<LONGLONG>(requested, size - offset));

  if (UdfIsIndexKind(fcb->Header.NodeTypeCode) &&
      !(fcb->FcbState & (FCB_STATE_MCB_INITIALIZED | FCB_STATE_EMBEDDED_DATA | FCB_STATE_METADATA_STREAM))) {
    // An index record with nothing on the disc yet.
    irp->IoStatus.Information = length;
  } else if (nonCached) {
    status = NonCachedRead(context, irp, fcb, offset, length, requested);
  } else {
    status = CachedRead(context, irp, fo, fcb, offset, length);
  }

  if (NT_SUCCESS(status) && !paging) {
    if (fo->Flags & FO_SYNCHRONOUS_IO) fo->CurrentByteOffset.QuadPart = offset + LONGLONG(irp->IoStatus.Information);
    fo->Flags |= FO_FILE_FAST_IO_READ;
  }
  if (held) UdfReleaseFile(context, fcb);
  held = false;
  UdfFinishRequest(context, irp, status);
  return status;
}

void UdfInstallReadRoutines() {
  UdfSetCommonRoutine(IRP_MJ_READ, UdfDispatchRead);
  UdfSetCompleteMdlRoutine(UdfCompleteMdl);
}

void UdfCacheUserFile(PFILE_OBJECT fo, PFCB fcb) {
  if (fo->PrivateCacheMap) return;
  CC_FILE_SIZES sizes{fcb->Header.AllocationSize, fcb->Header.FileSize, fcb->Header.ValidDataLength};
  CcInitializeCacheMap(fo, &sizes, FALSE, &UdfData.CacheManagerCallbacks, fcb);
  CcSetReadAheadGranularity(fo, 0x10000);
}
