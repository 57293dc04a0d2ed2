// The order in which a flush puts staged blocks on a disc written in place,
// so that a cut anywhere leaves no entry naming what the disc does not hold:
// first every block nothing on the disc names yet (file data, new entries,
// new directory streams) together with the allocation state that gives them
// (the space bitmap, the integrity descriptor marked open with the next
// unique id), then a synchronisation, then the entries rewritten in place
// (staged with IRP_CONTEXT_FLAG_WRITE_IN_PLACE), which name them. Blocks
// the rewritten entries no longer name are freed by the space manager only
// after the flush's last synchronisation (UDF_PACKET_SPACE_ROUTINES).
#include <mmc/mmc_profiles.h>

#include "packets_internal.h"

namespace {

UDF_STATE_FIRST_ROUTINE g_writeStateFirst;
// Rounds of the state routine in one flush: the volume marked open, then
// the state.
constexpr ULONG kStateRounds = 2;

// Media whose drive writes any run of blocks in place: a packet's blocks
// may go out in pieces. Other media written in place take whole packets.
bool WritesSingleBlocks(PVCB vcb) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!drive) return false;
  const auto profile = static_cast<uint16_t>(drive->Profile);
  return profile == mmc::kProfileDvdPlusRw || profile == mmc::kProfileDvdPlusRwDl ||
         profile == mmc::kProfileDvdRam || profile == mmc::kProfileBdRe;
}

struct Piece {
  ULONG Block;
  ULONG Count;
  ULONG At;  // first block's place in the assembly
};

// The blocks of `entry` that need not wait, copied into `assembly` (bit i =
// entry.Block + i) and taken from the entry; the entry leaves the table
// when nothing of it is left. Under the packet-table mutex.
ULONG TakeFresh(PIRP_CONTEXT context, PVCB vcb, DIRTY_PACKET* entry, bool singleBlocks, UCHAR* assembly,
                Piece* pieces) {
  PPACKET_CACHE c = vcb->PacketCache;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  ULONG fresh = entry->Mask & ~entry->LateMask;
  if (!fresh || (!singleBlocks && entry->LateMask)) return 0;
  UCHAR* slot = nullptr;
  const ULONG count = UdfGetCachedPacket(context, c, entry->Block, packetSize - entry->Block % packetSize, &slot);
  if (!count) return 0;
  if (!singleBlocks) fresh = MAXULONG;
  if (count < 32) fresh &= (1u << count) - 1;
  ULONG taken = 0;
  for (ULONG i = 0; i < count;) {
    if (!(fresh & (1u << i))) {
      ++i;
      continue;
    }
    ULONG end = i;
    while (end < count && (fresh & (1u << end))) ++end;
    std::memcpy(assembly + size_t(i) * 2048, slot + size_t(i) * 2048, size_t(end - i) * 2048);
    pieces[taken++] = Piece{entry->Block + i, end - i, i};
    i = end;
  }
  entry->Mask &= ~fresh;
  if (entry->Mask == 0 && !entry->WaitingReads) {
    const ULONG block = entry->Block;
    DIRTY_PACKET key = *entry;
    RtlDeleteElementGenericTable(&vcb->PacketCacheMap.DirtyPackets, &key);
    UdfMarkPacketClean(context, c, block, count);
  }
  return taken;
}

// One piece to the drive; a failure makes the volume read-only, as the
// flush's runs do.
void WritePiece(PIRP_CONTEXT context, PVCB vcb, UCHAR* data, const Piece& p, NTSTATUS* failure) {
  if (!NT_SUCCESS(*failure)) return;
  if (vcb->VcbState & VCB_STATE_READ_ONLY) {
    *failure = STATUS_MEDIA_WRITE_PROTECTED;
    return;
  }
  NTSTATUS status = UdfWritePacketRun(context, vcb, p.Block, data, p.Count);
  if (NT_SUCCESS(status)) {
    vcb->PacketCache->Space.PacketWritten(vcb, p.Block, p.Count);
    return;
  }
  *failure = status;
  UdfAcquireVcbMutex(context, vcb);
  vcb->VcbState |= VCB_STATE_READ_ONLY;
  UdfReleaseVcbMutex(context, vcb);
}

// Writes every staged block that need not wait for the allocation state;
// the number of pieces written.
ULONG WriteFreshBlocks(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly, NTSTATUS* failure) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  const bool singleBlocks = WritesSingleBlocks(vcb);
  ULONG written = 0;
  bool first = true;
  ULONG recording = 0;
  while (NT_SUCCESS(*failure)) {
    Piece pieces[UDF_MAX_PACKET_BLOCKS];
    ULONG n = 0;
    ExAcquireFastMutex(map->PacketTableMutex);
    DIRTY_PACKET* e = first ? UdfFirstDirtyEntry(map) : UdfNextDirtyEntry(map, recording);
    if (!e || (!first && e->RecordingAddress <= recording)) {
      ExReleaseFastMutex(map->PacketTableMutex);
      break;
    }
    first = false;
    recording = e->RecordingAddress;
    if ((e->Flags & UDF_DIRTY_STAGED) && !(e->Flags & UDF_DIRTY_PADDING))
      n = TakeFresh(context, vcb, e, singleBlocks, assembly, pieces);
    ExReleaseFastMutex(map->PacketTableMutex);
    for (ULONG i = 0; i < n; ++i) WritePiece(context, vcb, assembly + size_t(pieces[i].At) * 2048, pieces[i], failure);
    written += n;
    if (n) KeSetEvent(&vcb->PacketCache->FlushProgress, 0, FALSE);
  }
  return written;
}

bool LateBlocksStaged(PVCB vcb) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  bool late = false;
  PVOID key = nullptr;
  ExAcquireFastMutex(map->PacketTableMutex);
  for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key));
       e && !late; e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)))
    late = (e->Mask & e->LateMask) != 0;
  ExReleaseFastMutex(map->PacketTableMutex);
  return late;
}

}  // namespace

void UdfSetStateFirstRoutine(UDF_STATE_FIRST_ROUTINE routine) { g_writeStateFirst = routine; }

bool UdfFlushIsOrdered(PVCB vcb) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  return drive && (drive->DriveFlags & UDF_DRIVE_FIXED_PACKETS) && !vcb->GapRoutine;
}

NTSTATUS UdfWriteBeforeEntries(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly) {
  NTSTATUS failure = STATUS_SUCCESS;
  ULONG written = WriteFreshBlocks(context, vcb, assembly, &failure);
  // The state is staged by the flusher itself (the staging does not wait
  // for it): what the entries about to be written name is allocated on the
  // disc before them. A failure leaves them for the next flush. What went
  // out already is synchronised first: it may hold the descriptor marked
  // open, which must be on the disc before the bitmaps change.
  if (written && NT_SUCCESS(failure) && LateBlocksStaged(vcb) && vcb->DriveContext) {
    UdfSynchronizeCache(vcb->DriveContext);
    written = 0;
  }
  for (ULONG round = 0; NT_SUCCESS(failure) && round < kStateRounds && g_writeStateFirst && LateBlocksStaged(vcb);
       ++round) {
    const NTSTATUS state = g_writeStateFirst(context, vcb);
    if (!NT_SUCCESS(state)) return state;
    written += WriteFreshBlocks(context, vcb, assembly, &failure);
    if (state != STATUS_MORE_PROCESSING_REQUIRED) break;
    // What it staged must be on the disc before it stages the rest.
    if (written && NT_SUCCESS(failure) && vcb->DriveContext) UdfSynchronizeCache(vcb->DriveContext);
    written = 0;
  }
  if (written && NT_SUCCESS(failure) && vcb->DriveContext) UdfSynchronizeCache(vcb->DriveContext);
  return failure;
}
