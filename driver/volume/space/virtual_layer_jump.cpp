// The writable ranges of a DVD-R DL track recorded by layer jump. Layer 1
// runs opposite layer 0: layer-0 block a lies at the radius of layer-1
// block 2L - 1 - a (L the layer-0 capacity). A jump at layer-0 block N goes
// on at 2L - 1 - N; the layer-1 piece then runs inward to the radius where
// the layer-0 piece began, that is up to the block opposite the previous
// jump J, 2L - 1 - J, where the previous piece's layer-1 part begins
// (exclusive end). One rule for that end serves every place that needs it.
#include "udf_space.h"

namespace {

ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

}  // namespace

ULONG UdfLayerOneEnd(ULONG layer0Capacity, ULONG lastJump) { return 2 * layer0Capacity - lastJump - 1; }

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
  return STATUS_SUCCESS;
}
