// The new session of a write-once disc whose last session is empty, opened
// at the first allocation of a mount before anything else is written: the
// first 256 blocks of the last session that holds data (the volume
// recognition sequence and the volume descriptors) copied to the start of
// the new track, an anchor right after them, and the space manager brought
// up to what the drive reports. Readers then find the volume through the
// new session's anchor.
#include <cstring>

#include "mmc/mmc_profiles.h"
#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kCopyTag = TAG("UdfL");
constexpr ULONG kPieces = 16;
constexpr ULONG kPieceBlocks = 16;
constexpr ULONG kAnchorAt = kPieces * kPieceBlocks;  // the anchor follows the copy
constexpr ULONG kAnchorBytes = 32;                   // what the mount kept of the anchor
constexpr ULONG kLayerJumpTrack = 1280;              // the track the copy gets on a layer-jump disc
constexpr ULONG kEccBlock = 16;

enum class SessionCopy { WithWriteParameters, WithoutWriteParameters, LayerJump, NotTaken };

// How each profile opens a session. DVD-R DL recorded sequentially takes
// the same copy as DVD-R; a profile not named here gets no copy, and a new
// session on it is refused rather than reported made.
SessionCopy CopyFor(ULONG profile) {
  switch (profile) {
    case mmc::kProfileCdR:
    case mmc::kProfileCdRw:
    case mmc::kProfileDvdR:
    case mmc::kProfileDvdRwSequential:
    case mmc::kProfileDvdRDlSequential:
      return SessionCopy::WithWriteParameters;
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDvdPlusRDl:
    case mmc::kProfileBdRSrm:
      return SessionCopy::WithoutWriteParameters;
    case mmc::kProfileDvdRDlLayerJump:
      return SessionCopy::LayerJump;
    default:
      return SessionCopy::NotTaken;
  }
}

ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

// The drive can no longer write the medium; the caller, out of the
// allocation mutex, makes the volume read-only (UdfOpenNewSessionIfDue).
void StopWriting(PVCB vcb) {
  vcb->DriveContext->DriveFlags &= ~ULONG(UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_INCREMENTAL);
}

// Copies the structures of the session at `source` to `destination` and
// writes the anchor after them; the first failure is the result (a piece
// that cannot be written leaves the session without its descriptors, so
// readers would not find the volume there).
NTSTATUS CopyPieces(PIRP_CONTEXT context, PVCB vcb, ULONG source, ULONG destination) {
  PDRIVE_CONTEXT d = vcb->DriveContext;
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!vcb->AnchorCopy || !m->Ops.MarkAllocated) return STATUS_INVALID_DEVICE_REQUEST;
  const PartitionEntry& p = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference];
  if (destination < p.Start || destination - p.Start >= p.Length) return STATUS_DISK_FULL;
  const ULONG sector = vcb->SectorSize;
  // Read whole before anything is written: the drive reads nothing while
  // its cache holds writes.
  const size_t pieceBytes = size_t(kPieceBlocks) * sector;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, pieceBytes * kPieces + sector, kCopyTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeCopy([&](bool) { ExFreePool(copy); });
  std::memset(copy, 0, pieceBytes * kPieces + sector);
  for (ULONG i = 0; i < kPieces; ++i) {
    // A piece that cannot be read is copied as zeros.
    UCHAR* piece = copy + i * pieceBytes;
    if (!NT_SUCCESS(UdfScsiRead10(d, source + i * kPieceBlocks, piece, kPieceBlocks, FALSE))) std::memset(piece, 0, pieceBytes);
  }

  m->Ops.MarkAllocated(context, vcb, udf::LbAddr{destination - p.Start, vcb->PartitionTable->PhysicalReference},
                       kAnchorAt + 1);
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG i = 0; i < kPieces && NT_SUCCESS(result); ++i) {
    result = UdfScsiWrite10(context, d, destination + i * kPieceBlocks, copy + i * pieceBytes, kPieceBlocks);
    if (NT_SUCCESS(result)) UdfRemovePendingRun(vcb, destination + i * kPieceBlocks, kPieceBlocks);
  }
  if (NT_SUCCESS(result)) {
    UCHAR* anchor = copy + kPieces * pieceBytes;
    std::memcpy(anchor, vcb->AnchorCopy, kAnchorBytes);
    UDF_SET_FIELD(anchor, DescriptorTag, TagLocation, destination + kAnchorAt);
    UdfSetDescriptorCrc(anchor);
    UdfSetTagChecksum(anchor);
    result = UdfScsiWrite10(context, d, destination + kAnchorAt, anchor, 1);
    if (NT_SUCCESS(result)) UdfRemovePendingRun(vcb, destination + kAnchorAt, 1);
  }
  NTSTATUS sync = UdfSynchronizeCache(d);
  UdfRefreshTrackInfo(d);
  return NT_SUCCESS(result) ? sync : result;
}

NTSTATUS CopyStructures(PIRP_CONTEXT context, PVCB vcb, SessionCopy how) {
  PDRIVE_CONTEXT d = vcb->DriveContext;
  d->DriveFlags &= ~ULONG(UDF_DRIVE_SESSION_EMPTY);
  if (how == SessionCopy::WithWriteParameters) {
    NTSTATUS status = UdfSetWriteParameters(d);
    if (!NT_SUCCESS(status)) {
      StopWriting(vcb);
      return status;
    }
  }
  if (!d->FirstTrackInfo || !d->LastTrackInfo) return STATUS_INVALID_DEVICE_REQUEST;
  return CopyPieces(context, vcb, Be32(d->FirstTrackInfo + 8), Be32(d->LastTrackInfo + 8));
}

// A previous track that jumps at N ends there; its layer-1 piece (from the
// block opposite N) and the new last track follow it.
NTSTATUS SplitAtJump(PVCB vcb) {
  PDRIVE_CONTEXT d = vcb->DriveContext;
  VirtualState& s = vcb->SpaceManager->Virtual;
  const ULONG N = Be32(d->PreviousTrackInfo + 40);
  if (N == 0) return STATUS_SUCCESS;
  const ULONG m = s.PartitionStart, L = d->Layer0Capacity;
  for (ULONG i = 0; i < s.RangeCount; ++i) {
    VirtualRange& r = s.Ranges[i];
    if (N < r.PhysicalStart || N > r.PhysicalStart + (r.End - r.Start)) continue;
    if (s.RangeCount + 2 > UDF_VIRTUAL_RANGES || N < m || 2ull * L < ULONGLONG(N) + 1 + m)
      return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG cutEnd = r.End;
    r.End = N - m + 1;
    if (r.NextWritable > r.End) r.NextWritable = r.End;
    for (ULONG j = s.RangeCount; j > i + 1; --j) s.Ranges[j + 1] = s.Ranges[j - 1];
    const ULONG K = 2 * L - N - 1;
    UdfSetVirtualRange(s, i + 1, K - m, K - m, cutEnd);
    const ULONG T = Be32(d->LastTrackInfo + 8);
    const ULONGLONG trackEnd = ULONGLONG(T) + Be32(d->LastTrackInfo + 24);
    UdfSetVirtualRange(s, i + 2, T - m, T - m, trackEnd - m < s.PartitionLength ? ULONG(trackEnd - m) : s.PartitionLength);
    s.RangeCount += 2;
    UdfInstallTrackMode(vcb);
    return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}

// DVD-R DL recorded by layer jump: the copy goes into a track of its own
// reserved at the start of the empty one; the session goes on after it.
NTSTATUS PrepareLayerJumpSession(PIRP_CONTEXT context, PVCB vcb) {
  PDRIVE_CONTEXT d = vcb->DriveContext;
  if (!d->FirstTrackInfo || !d->LastTrackInfo) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG source = Be32(d->FirstTrackInfo + 8), destination = Be32(d->LastTrackInfo + 8);
  d->DriveFlags &= ~ULONG(UDF_DRIVE_SESSION_EMPTY);
  NTSTATUS status = UdfSetWriteParameters(d);
  // A track starts on a whole ECC block.
  const ULONG reserveAt = (destination + kLayerJumpTrack + kEccBlock - 1) / kEccBlock * kEccBlock;
  if (NT_SUCCESS(status)) status = UdfReserveTrack(d, TRUE, reserveAt);
  if (NT_SUCCESS(status)) status = UdfRefreshTrackInfo(d);
  if (NT_SUCCESS(status) && !d->PreviousTrackInfo) status = STATUS_INVALID_DEVICE_REQUEST;
  if (NT_SUCCESS(status)) status = SplitAtJump(vcb);
  if (!NT_SUCCESS(status)) {
    StopWriting(vcb);
    return status;
  }
  status = CopyPieces(context, vcb, source, destination);
  const UCHAR* track = d->PreviousTrackInfo[7] & 0x01 ? d->PreviousTrackInfo : d->LastTrackInfo;
  vcb->SpaceManager->Virtual.SyncPosition = UdfLayerJumpSyncPosition(track);
  return status;
}

}  // namespace

NTSTATUS UdfPrepareNewSession(PIRP_CONTEXT context, PVCB vcb) {
  PDRIVE_CONTEXT d = vcb->DriveContext;
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!d || !m) return STATUS_INVALID_DEVICE_REQUEST;
  UdfAcquireAllocationMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseAllocationMutex(context, vcb); });
  if (!(d->DriveFlags & UDF_DRIVE_SESSION_EMPTY)) return STATUS_SUCCESS;  // opened meanwhile
  const SessionCopy how = CopyFor(d->Profile);
  if (how == SessionCopy::NotTaken) return STATUS_NOT_SUPPORTED;
  NTSTATUS status =
      how == SessionCopy::LayerJump ? PrepareLayerJumpSession(context, vcb) : CopyStructures(context, vcb, how);
  if (!NT_SUCCESS(status)) return status;
  UdfRefreshTrackInfo(d);
  if (m->Ops.Refresh) status = m->Ops.Refresh(context, vcb);
  // Counted afresh: the drive's link blocks after the copy are gone too.
  ULONGLONG free = 0;
  if (m->Ops.CountFree && !(vcb->VcbState & VCB_STATE_READ_ONLY))
    free = ULONGLONG(m->Ops.CountFree(context, vcb, 1)) + m->Ops.CountFree(context, vcb, 0);
  m->FreeBlocks = free;
  return status;
}
