// The writable ranges of the virtual-partition strategy, from the drive's
// track information: one range on ordinary media (the track being
// recorded), the pieces between layer jumps on a DVD-R DL recorded by layer
// jump (virtual_layer_jump.cpp). Refresh pulls them up to what the drive
// reports after writes; the track-mode passes walk them in recording order.
#include "udf_space.h"

namespace {

constexpr int kDiscInfoTries = 4;

VirtualState& State(PVCB vcb) { return vcb->SpaceManager->Virtual; }

ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

bool NwaValid(const UCHAR* track) { return track[7] & 0x01; }

ULONG RunLimit(PIRP_CONTEXT, PVCB vcb, ULONG physical, ULONG count) {
  const VirtualState& s = State(vcb);
  for (ULONG i = 0; i < s.RangeCount; ++i) {
    const VirtualRange& r = s.Ranges[i];
    const ULONG end = r.PhysicalStart + (r.End - r.Start);
    if (physical >= r.PhysicalStart && physical < end) return end - physical < count ? end - physical : count;
  }
  return count;
}

ULONG ToRecorded(PIRP_CONTEXT, PVCB vcb, ULONG physical) {
  const VirtualState& s = State(vcb);
  ULONG position = 0;
  for (ULONG i = 0; i < s.RangeCount; ++i) {
    const VirtualRange& r = s.Ranges[i];
    const ULONG length = r.End - r.Start;
    if (physical >= r.PhysicalStart && physical - r.PhysicalStart < length) return position + (physical - r.PhysicalStart);
    position += length;
  }
  return UDF_NO_BLOCK;
}

ULONG ToLogical(PIRP_CONTEXT, PVCB vcb, ULONG position) {
  const VirtualState& s = State(vcb);
  for (ULONG i = 0; i < s.RangeCount; ++i) {
    const VirtualRange& r = s.Ranges[i];
    const ULONG length = r.End - r.Start;
    if (position < length) return r.PhysicalStart + position;
    position -= length;
  }
  return UDF_NO_BLOCK;
}

}  // namespace

void UdfSetVirtualRange(VirtualState& s, ULONG index, ULONG start, ULONG next, ULONG end) {
  // Every range lies inside the partition and moves forward only.
  if (end > s.PartitionLength) end = s.PartitionLength;
  if (start > end) start = end;
  if (next < start) next = start;
  if (next > end) next = end;
  s.Ranges[index] = VirtualRange{start, s.PartitionStart + start, next, end};
}

NTSTATUS UdfBuildVirtualRanges(PIRP_CONTEXT, PVCB vcb) {
  VirtualState& s = State(vcb);
  PDRIVE_CONTEXT d = vcb->DriveContext;
  const UCHAR* track =
      d->PreviousTrackInfo && NwaValid(d->PreviousTrackInfo) ? d->PreviousTrackInfo : d->LastTrackInfo;
  if (!track) return STATUS_MEDIA_WRITE_PROTECTED;
  if (track[5] > 63) return UdfBuildLayerJumpRanges(vcb, track);  // layer jump recording status
  const ULONG m = s.PartitionStart;
  const ULONG nwa = UdfGetNextWritableAddress(vcb);
  d->LastRecordedAddress = UdfGetLastTrackEnd(vcb);
  if (nwa == UDF_NO_BLOCK || nwa < m) {
    // Nothing more can be recorded: the volume is read.
    UdfSetVirtualRange(s, 0, 0, s.PartitionLength, s.PartitionLength);
    s.RangeCount = 1;
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  if (d->LastRecordedAddress == UDF_NO_BLOCK) d->LastRecordedAddress = nwa - 1;
  const ULONGLONG end = ULONGLONG(Be32(track + 8)) + Be32(track + 24);
  UdfSetVirtualRange(s, 0, 0, nwa - m, end > m ? ULONG(end - m < MAXULONG ? end - m : MAXULONG) : 0);
  s.RangeCount = 1;
  return STATUS_SUCCESS;
}

NTSTATUS UdfRefreshVirtualRanges(PIRP_CONTEXT, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  VirtualState& s = m->Virtual;
  PDRIVE_CONTEXT d = vcb->DriveContext;
  if (vcb->VcbState & VCB_STATE_READ_ONLY) {
    m->FreeBlocks = 0;
    return STATUS_SUCCESS;
  }
  UCHAR disc[UDF_DISC_INFO_LENGTH];
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int attempt = 0; attempt < kDiscInfoTries; ++attempt) {
    if (attempt) UdfPauseHalfSecond();
    status = UdfReadDiscInfo(d, disc);
    if (NT_SUCCESS(status)) break;
  }
  if (!NT_SUCCESS(status)) return status;
  const ULONG first = ULONG(disc[10]) << 8 | disc[5];
  const ULONG last = ULONG(disc[11]) << 8 | disc[6];
  for (ULONG number = first; number <= last && number >= first; ++number) {
    UCHAR track[UDF_TRACK_INFO_LENGTH];
    status = UdfReadTrackInfo(d, 1, number, track);
    if (!NT_SUCCESS(status)) return status;
    if (!NwaValid(track)) continue;
    const ULONGLONG start = Be32(track + 8), end = start + Be32(track + 24);
    const ULONG nwa = Be32(track + 12);
    // The range in the track that holds the drive's next writable address;
    // those before it in the track were passed (a layer jump leaves its
    // layer-0 piece behind). Without one, the range that lies in the track
    // (a track may begin before the partition) is pulled up to it. A range
    // still being filled in an earlier track (one range may run through a
    // reserved track into the empty one after it) is not this track's to
    // move: the empty track's address would skip the reserved one's room.
    auto inTrack = [&](const VirtualRange& r) {
      return start < r.PhysicalStart + (r.End - r.Start) && end > r.PhysicalStart;
    };
    VirtualRange* holder = nullptr;
    for (ULONG i = 0; i < s.RangeCount && !holder; ++i) {
      VirtualRange& r = s.Ranges[i];
      if (inTrack(r) && nwa >= r.PhysicalStart && nwa <= r.PhysicalStart + (r.End - r.Start)) holder = &r;
    }
    for (ULONG i = 0; i < s.RangeCount; ++i) {
      VirtualRange& r = s.Ranges[i];
      const ULONG rangeEnd = r.PhysicalStart + (r.End - r.Start);
      if (!inTrack(r)) continue;
      const ULONG next = r.PhysicalStart + (r.NextWritable - r.Start);
      if (next < start) continue;
      ULONG target = next;
      if (holder == &r || !holder) target = nwa < rangeEnd ? nwa : rangeEnd;
      else if (r.PhysicalStart < holder->PhysicalStart) target = rangeEnd;
      if (target > next) {
        const ULONG advance = target - next;
        m->FreeBlocks = m->FreeBlocks > advance ? m->FreeBlocks - advance : 0;
        r.NextWritable += advance;
      }
      if (!holder) break;
    }
  }
  return STATUS_SUCCESS;
}

void UdfInstallTrackMode(PVCB vcb) {
  SpaceOperations& ops = vcb->SpaceManager->Ops;
  if (vcb->DriveContext && (vcb->DriveContext->DriveFlags & UDF_DRIVE_LAYER_JUMP)) ops.TrackSync = UdfLayerJumpTrackSync;
  if (State(vcb).RangeCount < 2) return;
  ops.RunLimit = RunLimit;
  ops.ToRecorded = ToRecorded;
  ops.ToLogical = ToLogical;
}
