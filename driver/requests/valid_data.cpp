// Bytes a file gains without their being written: the valid data length
// moved up over a range no write covered (a write that starts past it, the
// last handle of a file whose size was raised). NT's cache zeros what lies
// past the valid data; on the disc such a range may still hold what the file
// had there before it was cut, so it is made zeros there too: the part of
// the page holding the valid data length is zeroed through the cache and
// written, and the blocks of the whole pages after it leave the file's map
// (unrecorded extents read as zeros). They are held until the entry that no
// longer names them is on the disc, as every block a write replaces is.
#include <algorithm>
#include <cstring>

#include "udf_requests.h"

namespace {

// The blocks of [from, to) leave the map, held on the record.
void DetachBlocks(PIRP_CONTEXT context, PFCB fcb, ULONGLONG from, ULONGLONG to) {
  PVCB vcb = fcb->Vcb;
  if (!(fcb->FcbState & FCB_STATE_MCB_INITIALIZED) || (fcb->FcbState & FCB_STATE_EMBEDDED_DATA)) return;
  const ULONG shift = vcb->SectorShift;
  ULONGLONG block = from >> shift;
  const ULONGLONG end = (to + vcb->SectorSize - 1) >> shift;
  while (block < end) {
    // At most a gigabyte at a time: the range's length is counted in a ULONG.
    const ULONGLONG count = std::min<ULONGLONG>(end - block, (1u << 30) >> shift);
    LARGE_MCB cut;
    FsRtlInitializeLargeMcb(&cut, PagedPool);
    NtFinally drop([&](bool) { FsRtlUninitializeLargeMcb(&cut); });
    UdfAcquireMetadataMutex(context, vcb);
    NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    UdfDetachFileRange(context, vcb, &fcb->ExtentMcb, static_cast<ULONG>(block), static_cast<ULONG>(count << shift),
                       &cut);
    if (FsRtlNumberOfRunsInLargeMcb(&cut) != 0) UdfHoldRuns(context, fcb, &cut, fcb->ExtentPartition);
    block += count;
  }
}

// Zeros over [from, to) of one page through the cache, and on to the disc.
void ZeroInPage(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, LONGLONG from, LONGLONG to) {
  static const UCHAR zeros[PAGE_SIZE] = {};
  UdfCacheUserFile(fo, fcb);
  LARGE_INTEGER at;
  at.QuadPart = from;
  const ULONG length = static_cast<ULONG>(to - from);
  if (!CcCopyWrite(fo, &at, length, TRUE, const_cast<UCHAR*>(zeros))) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  IO_STATUS_BLOCK flushed{};
  CcFlushCache(&fcb->Nonpaged->SegmentObject, &at, length, &flushed);
  if (!NT_SUCCESS(flushed.Status)) UdfRaiseWithStatus(context, flushed.Status);
}

}  // namespace

void UdfZeroPastValidData(PIRP_CONTEXT context, PFILE_OBJECT fo, PFCB fcb, LONGLONG end) {
  const LONGLONG valid = fcb->Header.ValidDataLength.QuadPart;
  end = std::min(end, fcb->Header.FileSize.QuadPart);
  if (valid >= end) return;
  // A file with nothing recorded (no map, no data in its entry) reads as
  // zeros from the disc already.
  if (!(fcb->FcbState & (FCB_STATE_MCB_INITIALIZED | FCB_STATE_EMBEDDED_DATA))) return;
  // Data in the entry that outgrows it moves to a block of its own with
  // only the bytes the entry records; the rest of that block is zeros.
  if ((fcb->FcbState & FCB_STATE_EMBEDDED_DATA) &&
      fcb->Header.FileSize.QuadPart > LONGLONG(fcb->Vcb->SectorSize) - LONGLONG(fcb->IcbWord))
    return;
  const LONGLONG pageEnd = (valid + PAGE_SIZE - 1) & ~LONGLONG(PAGE_SIZE - 1);
  if (pageEnd < end) DetachBlocks(context, fcb, ULONGLONG(pageEnd), ULONGLONG(end));
  if (valid < pageEnd) ZeroInPage(context, fo, fcb, valid, std::min(pageEnd, end));
}
