// The writable ranges of a DVD-R DL track recorded by layer jump. Layer 1
// runs opposite layer 0: layer-0 block a lies at the radius of layer-1
// block 2L - 1 - a (L the layer-0 capacity). A jump at layer-0 block N goes
// on at 2L - 1 - N; the layer-1 piece then runs inward to the radius where
// the layer-0 piece began, that is up to the block opposite the previous
// jump J, 2L - 1 - J, where the previous piece's layer-1 part begins
// (exclusive end). One rule for that end serves every place that needs it.
#include "udf_space.h"

namespace {

constexpr ULONG kReserveStep = 4096;        // a reserved track's layer-0 size grows by this
constexpr ULONG kLayerZeroForTwo = 8193;    // layer 0 left for a reservation and one more

ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

}  // namespace

ULONG UdfLayerOneEnd(ULONG layer0Capacity, ULONG lastJump) { return 2 * layer0Capacity - lastJump - 1; }

// The block whose writing calls TrackSync: where the track being recorded
// jumps, or its last block when it does not jump.
ULONG UdfLayerJumpSyncPosition(const UCHAR* track) {
  const ULONG N = Be32(track + 40);
  if (N) return N;
  const ULONGLONG end = ULONGLONG(Be32(track + 8)) + Be32(track + 24);
  return end && end - 1 < UDF_NO_BLOCK ? ULONG(end - 1) : UDF_NO_BLOCK;
}

NTSTATUS UdfBuildLayerJumpRanges(PVCB vcb, const UCHAR* track) {
  VirtualState& s = vcb->SpaceManager->Virtual;
  PDRIVE_CONTEXT d = vcb->DriveContext;
  const ULONG L = d->Layer0Capacity, m = s.PartitionStart, len = s.PartitionLength;
  if (L == 0 || L == UDF_NO_BLOCK || !(track[7] & 0x01)) {
    UdfSetVirtualRange(s, 0, 0, len, len);
    s.RangeCount = 1;
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  const ULONG p = Be32(track + 12), N = Be32(track + 40), J = Be32(track + 44);
  const ULONGLONG trackEnd = ULONGLONG(Be32(track + 8)) + Be32(track + 24);
  const ULONG end = trackEnd - m < len ? ULONG(trackEnd - m) : len;
  auto rel = [&](ULONGLONG block) { return block > m ? ULONG(block - m < len ? block - m : len) : 0; };
  // What is recorded is no longer one stretch from the start.
  d->LastRecordedAddress = UDF_NO_BLOCK;
  s.SyncPosition = UDF_NO_BLOCK;
  if (p < m) return STATUS_MEDIA_WRITE_PROTECTED;
  if (p < L && N != 0 && N + 1 < L) {
    // On layer 0 before the jump at N: up to N, then its layer-1 piece.
    const ULONG layerOne = J ? rel(UdfLayerOneEnd(L, J)) : end;
    UdfSetVirtualRange(s, 0, 0, p - m, rel(ULONGLONG(N) + 1));
    UdfSetVirtualRange(s, 1, rel(2ull * L - N - 1), rel(2ull * L - N - 1), layerOne);
    s.RangeCount = 2;
    s.SyncPosition = N;
  } else if (p >= L && J != 0) {
    // On layer 1 after the jump at J: layer 0 is used up to J.
    UdfSetVirtualRange(s, 0, 0, rel(ULONGLONG(J) + 1), rel(ULONGLONG(J) + 1));
    UdfSetVirtualRange(s, 1, rel(2ull * L - J - 1), p - m, end);
    s.RangeCount = 2;
    s.SyncPosition = N ? N : UDF_NO_BLOCK;
  } else {
    // The jump is at the end of layer 0: the track runs on without a gap.
    UdfSetVirtualRange(s, 0, 0, p - m, end);
    s.RangeCount = 1;
  }
  // A reserved track being recorded: the empty track after it follows, and
  // the reserved one's last block is where the next reservation is made.
  const UCHAR* last = d->LastTrackInfo;
  if (track == d->PreviousTrackInfo && last && s.RangeCount < UDF_VIRTUAL_RANGES) {
    const ULONGLONG lastStart = Be32(last + 8), lastEnd = lastStart + Be32(last + 24);
    if (lastStart >= trackEnd && lastStart >= m) {
      UdfSetVirtualRange(s, s.RangeCount, rel(lastStart), rel(lastStart), rel(lastEnd));
      s.RangeCount++;
      if (s.SyncPosition == UDF_NO_BLOCK) s.SyncPosition = UdfLayerJumpSyncPosition(track);
    }
  }
  return STATUS_SUCCESS;
}

// Writing has reached the sync position. When the reserved track being
// recorded is full and layer 0 has room for two more steps beyond the empty
// track's start, the next track is reserved there: at that start plus
// whole steps, not below where allocation stands in the empty track (the
// blocks handed out stay in one track), with a step of layer 0 left after
// it. The ranges are split where the drive now starts the empty track; they
// keep every block handed out. The drive's cache is synchronised only
// before a reservation, when the track written is full: at a jump inside a
// track it would move the next writable address by its link blocks under
// the blocks the flush has still to write.
ULONG UdfLayerJumpTrackSync(PIRP_CONTEXT, PVCB vcb) {
  VirtualState& s = vcb->SpaceManager->Virtual;
  PDRIVE_CONTEXT d = vcb->DriveContext;
  if (!d || (vcb->VcbState & VCB_STATE_READ_ONLY)) return 0;
  if (!NT_SUCCESS(UdfRefreshTrackInfo(d)) || !d->LastTrackInfo) return 0;
  const ULONG L = d->Layer0Capacity, m = s.PartitionStart;
  const UCHAR* previous = d->LastTrack > 1 ? d->PreviousTrackInfo : nullptr;
  const UCHAR* last = d->LastTrackInfo;
  const ULONG lastStart = Be32(last + 8);
  ULONG reserved = 0;
  const bool full = previous && Be32(previous + 16) == 0;
  if (full && L != UDF_NO_BLOCK && L > lastStart && L - lastStart >= kLayerZeroForTwo) {
    ULONG i = 0;
    while (i < s.RangeCount && s.Ranges[i].PhysicalStart != lastStart) ++i;
    VirtualRange* r = i < s.RangeCount ? &s.Ranges[i] : nullptr;
    if (r && s.RangeCount < UDF_VIRTUAL_RANGES) {
      const ULONG allocated = r->PhysicalStart + (r->NextWritable - r->Start);
      ULONGLONG e = ULONGLONG(lastStart) + kReserveStep;
      while (e < allocated) e += kReserveStep;
      const ULONG rangeEnd = r->PhysicalStart + (r->End - r->Start);
      if (e + kReserveStep <= L && e < rangeEnd) {
        UdfSynchronizeCache(d);
        if (NT_SUCCESS(UdfReserveTrack(d, TRUE, ULONG(e))) && NT_SUCCESS(UdfRefreshTrackInfo(d))) {
          const ULONG oldEnd = r->End;
          r->End = ULONG(e) - m;
          for (ULONG j = s.RangeCount; j > i + 1; --j) s.Ranges[j] = s.Ranges[j - 1];
          UdfSetVirtualRange(s, i + 1, ULONG(e) - m, ULONG(e) - m, oldEnd);
          s.RangeCount++;
          reserved = ULONG(e);
        }
      }
    }
  }
  // The next sync position: the reserved track being recorded, else the
  // empty one.
  previous = d->LastTrack > 1 ? d->PreviousTrackInfo : nullptr;
  const UCHAR* track = previous && (previous[7] & 0x01) ? previous : d->LastTrackInfo;
  s.SyncPosition = UdfLayerJumpSyncPosition(track);
  UdfInstallTrackMode(vcb);
  return reserved;
}
