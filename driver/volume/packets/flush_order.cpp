// The order in which a flush puts staged blocks on a disc written in place,
// so that a cut anywhere leaves no entry naming what the disc does not hold:
// first every block nothing on the disc names yet (file data, new entries,
// new directory streams) together with the allocation state that gives them
// (the space bitmap, the integrity descriptor marked open with the next
// unique id), then a synchronisation, then the entries rewritten in place
// (staged with IRP_CONTEXT_FLAG_WRITE_IN_PLACE), which name them. Packets
// go out whole: one holding both kinds first goes out with its waiting
// blocks as the disc holds them, and again at the end. Blocks
// the rewritten entries no longer name are freed by the space manager only
// after the flush's last synchronisation (UDF_PACKET_SPACE_ROUTINES).
// BD-R in pseudo-overwrite is ordered the same way: the drive appends new
// blocks at its track's next writable address and writes an overwritten
// cluster anew in its spare area, remapped, so the blocks nothing names go
// out as appends, then the synchronisation, then the entries rewritten in
// place as overwrites (its packets are of one block: none holds both
// kinds). Its integrity descriptor is rewritten in place too, and the free
// space it records is the tracks' next writable addresses, which every
// append moves: before anything of the first change after the volume was
// marked closed, the descriptor marked open goes out alone and the drive
// is synchronised (so on any medium whose flush is not ordered and whose
// descriptor is rewritten in place): a cut then leaves a disc that says it
// was cut, never one that says closed with counts, free space and a next
// unique id behind its tree.
#include "packets_internal.h"

namespace {

UDF_STATE_FIRST_ROUTINE g_writeStateFirst;
UDF_OPEN_FIRST_ROUTINE g_openFirst;
// Rounds of the state routine in one flush: the volume marked open, then
// the state.
constexpr ULONG kStateRounds = 2;

// What a packet taken early writes: the whole packet, with the blocks that
// must wait read back from the disc (`late`, bit i = Block + i).
struct Piece {
  ULONG Block = 0;
  ULONG Count = 0;
  ULONG Late = 0;
};

// Copies the packet of `entry` into `assembly` when it holds blocks that
// need not wait (`late`: those of its mask that must), and takes those from
// the entry; the entry leaves the table when nothing of it is left. Under
// the packet-table mutex.
bool TakeFresh(PIRP_CONTEXT context, PVCB vcb, DIRTY_PACKET* entry, ULONG late, UCHAR* assembly, Piece* piece) {
  PPACKET_CACHE c = vcb->PacketCache;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  if (!(entry->Mask & ~late)) return false;
  UCHAR* slot = nullptr;
  const ULONG count = UdfGetCachedPacket(context, c, entry->Block, packetSize - entry->Block % packetSize, &slot);
  if (!count) return false;
  std::memcpy(assembly, slot, size_t(count) * 2048);
  *piece = Piece{entry->Block, count, late};
  entry->Mask = late;
  if (entry->Mask == 0 && !entry->WaitingReads) {
    DIRTY_PACKET key = *entry;
    RtlDeleteElementGenericTable(&vcb->PacketCacheMap.DirtyPackets, &key);
    UdfMarkPacketClean(context, c, piece->Block, count);
  }
  return true;
}

// The packet to the drive, its late blocks as the disc holds them; a
// failure makes the volume read-only, as the flush's runs do, and a piece
// not written is lost.
void WritePiece(PIRP_CONTEXT context, PVCB vcb, UCHAR* data, const Piece& p, NTSTATUS* failure) {
  if (NT_SUCCESS(*failure) && (vcb->VcbState & VCB_STATE_READ_ONLY)) *failure = STATUS_MEDIA_WRITE_PROTECTED;
  if (!NT_SUCCESS(*failure)) {
    UdfNoteLostWrites(context, vcb, UDF_LOST_STAGED_BLOCKS, *failure, p.Block, p.Count, nullptr, TRUE);
    return;
  }
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < p.Count && NT_SUCCESS(status); ++i)
    if (p.Late & (1u << i)) status = UdfReadPhysicalBlocks(vcb, p.Block + i, 1, data + size_t(i) * 2048);
  if (NT_SUCCESS(status)) status = UdfWritePacketRun(context, vcb, p.Block, data, p.Count);
  if (NT_SUCCESS(status)) {
    vcb->PacketCache->Space.PacketWritten(vcb, p.Block, p.Count);
    return;
  }
  *failure = status;
  UdfNoteLostWrites(context, vcb, UDF_LOST_STAGED_BLOCKS, status, p.Block, p.Count, nullptr, TRUE);
}

// Writes every packet that holds staged blocks that need not wait for the
// allocation state; the number of writes. Packets with nothing that waits
// go out joined, as the flush's own pass joins them; one that holds both
// kinds goes alone.
ULONG WriteFreshBlocks(PIRP_CONTEXT context, PVCB vcb, UCHAR* assembly, NTSTATUS* failure) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  const ULONG joinLimit = UdfJoinLimit(vcb);
  UdfFlushRuns runs(context, vcb, assembly, joinLimit);
  ULONG written = 0;
  bool first = true, runEmpty = true;
  ULONG recording = 0;
  while (NT_SUCCESS(*failure) && NT_SUCCESS(runs.Failure())) {
    const bool wasFirst = first;
    const ULONG before = recording;
    Piece piece;
    bool taken = false;
    ExAcquireFastMutex(map->PacketTableMutex);
    DIRTY_PACKET* e = first ? UdfFirstDirtyEntry(map) : UdfNextDirtyEntry(map, recording);
    if (!e || (!first && e->RecordingAddress <= recording)) {
      ExReleaseFastMutex(map->PacketTableMutex);
      break;
    }
    first = false;
    recording = e->RecordingAddress;
    const bool staged = (e->Flags & UDF_DIRTY_STAGED) && !(e->Flags & UDF_DIRTY_PADDING);
    if (staged && !(e->Mask & e->LateMask) && !e->WaitingReads) {
      DIRTY_PACKET entry = *e;
      RtlDeleteElementGenericTable(&map->DirtyPackets, &entry);
      const ULONG blocks = packetSize - entry.Block % packetSize;
      bool writeFirst = false;
      runs.TakePacket(entry.Block, blocks, joinLimit > packetSize, &writeFirst);
      ExReleaseFastMutex(map->PacketTableMutex);
      if (writeFirst) {
        runs.WriteAll();
        ExAcquireFastMutex(map->PacketTableMutex);
        runs.TakePacket(entry.Block, blocks, joinLimit > packetSize, &writeFirst);
        ExReleaseFastMutex(map->PacketTableMutex);
      }
      KeSetEvent(&vcb->PacketCache->FlushProgress, 0, FALSE);
      runs.WriteWaiting();
      runEmpty = false;
      continue;
    }
    if (staged && !runEmpty) {
      // The joined run goes first, in recording order, and frees the
      // assembly area; the entry is looked up again.
      ExReleaseFastMutex(map->PacketTableMutex);
      runs.WriteAll();
      runEmpty = true;
      first = wasFirst;
      recording = before;
      continue;
    }
    if (staged) taken = TakeFresh(context, vcb, e, e->Mask & e->LateMask, assembly, &piece);
    ExReleaseFastMutex(map->PacketTableMutex);
    if (!taken) continue;
    WritePiece(context, vcb, assembly, piece, failure);
    ++written;
    KeSetEvent(&vcb->PacketCache->FlushProgress, 0, FALSE);
  }
  runs.WriteAll();
  if (NT_SUCCESS(*failure) && !NT_SUCCESS(runs.Failure())) *failure = runs.Failure();
  return written + runs.Writes();
}

ULONG Unordered(const DIRTY_PACKET& e) { return e.Mask & e.LateMask & ~e.OrderedMask; }

// Calls `visit` for every entry, under the packet-table mutex.
template <typename Visit>
void EveryEntry(PVCB vcb, Visit visit) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  PVOID key = nullptr;
  ExAcquireFastMutex(map->PacketTableMutex);
  for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)); e;
       e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)))
    visit(*e);
  ExReleaseFastMutex(map->PacketTableMutex);
}

bool LateBlocksStaged(PVCB vcb) {
  bool late = false;
  EveryEntry(vcb, [&](DIRTY_PACKET& e) { late = late || Unordered(e) != 0; });
  return late;
}

// The staged entry whose packet holds `block` (null when none does), and
// whether any other block is staged. Under the packet-table mutex.
DIRTY_PACKET* StagedEntryOf(PVCB vcb, ULONG block, bool* others) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  const ULONG packetSize = UdfCachePacketSize(vcb);
  DIRTY_PACKET* found = nullptr;
  *others = false;
  PVOID key = nullptr;
  for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key)); e;
       e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(&map->DirtyPackets, &key))) {
    if (!(e->Flags & UDF_DIRTY_STAGED) || (e->Flags & UDF_DIRTY_PADDING) || !e->Mask) continue;
    const bool inPacket = block >= e->Block && block - e->Block < packetSize - e->Block % packetSize;
    const ULONG own = inPacket ? e->Mask & (1u << (block - e->Block)) : 0;
    if (own) found = e;
    if (e->Mask & ~own) *others = true;
  }
  return found;
}

NTSTATUS WriteBeforeEntries(PIRP_CONTEXT context, PVCB vcb) {
  UCHAR* assembly = UdfGetPacketCacheAssembly(vcb->PacketCache);
  if (!assembly) return STATUS_INSUFFICIENT_RESOURCES;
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
    BOOLEAN again = FALSE;
    const NTSTATUS state = g_writeStateFirst(context, vcb, &again);
    if (!NT_SUCCESS(state)) return state;
    written += WriteFreshBlocks(context, vcb, assembly, &failure);
    if (!again) break;
    // What it staged must be on the disc before it stages the rest.
    if (written && NT_SUCCESS(failure) && vcb->DriveContext) UdfSynchronizeCache(vcb->DriveContext);
    written = 0;
  }
  if (written && NT_SUCCESS(failure) && vcb->DriveContext) UdfSynchronizeCache(vcb->DriveContext);
  return failure;
}


}  // namespace

void UdfSetStateFirstRoutine(UDF_STATE_FIRST_ROUTINE routine) { g_writeStateFirst = routine; }

void UdfSetOpenFirstRoutine(UDF_OPEN_FIRST_ROUTINE routine) { g_openFirst = routine; }

bool UdfFlushIsOrdered(PVCB vcb) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!drive) return false;
  if (drive->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE) return true;
  return (drive->DriveFlags & UDF_DRIVE_FIXED_PACKETS) && !vcb->GapRoutine;
}

NTSTATUS UdfWriteBeforeEntries(PIRP_CONTEXT context, PVCB vcb) {
  // The entries this ordering is for: those staged in place before it
  // begins. Their blocks were allocated before they were staged, so the
  // state it writes (at or after this point) gives them all.
  EveryEntry(vcb, [](DIRTY_PACKET& e) { e.OrderingMask = Unordered(e); });
  // With no entry rewritten in place nothing on the disc will name what is
  // staged before it is there: the flush's own pass writes it all, packets
  // joined.
  if (!LateBlocksStaged(vcb)) return STATUS_SUCCESS;
  const NTSTATUS status = WriteBeforeEntries(context, vcb);
  // What it took is cleared for the flush's own pass once everything before
  // it is on the disc; anything staged in place since waits.
  if (NT_SUCCESS(status))
    EveryEntry(vcb, [](DIRTY_PACKET& e) {
      e.OrderedMask |= e.OrderingMask & e.Mask & e.LateMask;
      e.OrderingMask = 0;
    });
  return status;
}

bool UdfLateUnordered(PVCB vcb, const DIRTY_PACKET& entry) {
  return (entry.Flags & UDF_DIRTY_STAGED) && Unordered(entry) != 0 && UdfFlushIsOrdered(vcb);
}


NTSTATUS UdfWriteOpenFirst(PIRP_CONTEXT context, PVCB vcb) {
  // Fixed-packet media open it in their ordering, before the bitmaps that
  // change what a closed one records (the state routine's first round).
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (UdfFlushIsOrdered(vcb) && !(drive->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE)) return STATUS_SUCCESS;
  // A read-only volume writes nothing: the flush's own pass drops what is staged.
  if (!g_openFirst || vcb->IntegrityOpenOnDisc || vcb->IntegrityBlock == MAXULONG || !vcb->DriveContext ||
      (vcb->VcbState & VCB_STATE_READ_ONLY))
    return STATUS_SUCCESS;
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  // The descriptor alone (the one marked closed at the end of a write-back)
  // goes out as it is.
  bool change = false;
  ExAcquireFastMutex(map->PacketTableMutex);
  StagedEntryOf(vcb, vcb->IntegrityBlock, &change);
  ExReleaseFastMutex(map->PacketTableMutex);
  if (!change) return STATUS_SUCCESS;
  BOOLEAN first = FALSE;
  NTSTATUS status = g_openFirst(context, vcb, &first);
  if (!NT_SUCCESS(status) || !first) return status;
  UCHAR* assembly = UdfGetPacketCacheAssembly(vcb->PacketCache);
  if (!assembly) return STATUS_INSUFFICIENT_RESOURCES;
  // Its packet whole as staged: nothing in it waits on this medium.
  Piece piece;
  bool taken = false, others = false;
  ExAcquireFastMutex(map->PacketTableMutex);
  if (DIRTY_PACKET* e = StagedEntryOf(vcb, vcb->IntegrityBlock, &others))
    taken = TakeFresh(context, vcb, e, 0, assembly, &piece);
  ExReleaseFastMutex(map->PacketTableMutex);
  // Not staged, it went out with an earlier flush, which ended with a
  // synchronisation.
  if (taken) {
    NTSTATUS failure = STATUS_SUCCESS;
    WritePiece(context, vcb, assembly, piece, &failure);
    KeSetEvent(&vcb->PacketCache->FlushProgress, 0, FALSE);
    if (!NT_SUCCESS(failure)) return failure;
    // Only a synchronisation that worked puts it on the disc before the rest.
    status = UdfSynchronizeCache(vcb->DriveContext);
    if (!NT_SUCCESS(status)) return status;
  }
  vcb->IntegrityOpenOnDisc = TRUE;
  return STATUS_SUCCESS;
}
