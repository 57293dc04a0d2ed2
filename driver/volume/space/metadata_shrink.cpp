// The metadata partition given back to the physical partition when the
// physical partition runs short: whole allocation units, free in the
// metadata bitmap, taken from the metadata file's end (and the mirror's);
// their blocks become free in the physical bitmap, and the metadata file,
// the mirror and the Metadata Bitmap File shrink by as much. Only the end:
// a unit given back from the middle would leave the metadata file a hole,
// which a mount refuses (a metadata block that maps nowhere). The entries
// and bitmaps reach the disc with the next write-back; until the disc holds
// the new entries the old metadata file there still covers the blocks, so
// they stay allocated in the physical bitmap, held in Shrunk: handed out
// before, another file's data written in them would be metadata after a cut.
#include <algorithm>
#include <cstring>
#include <utility>

#include "udf/record_readers.h"
#include "udf_packets.h"
#include "udf_space.h"

namespace {

constexpr ULONG kFreeKept = 32;  // metadata blocks left free beyond one unit
constexpr ULONG kShrunkTag = TAG("UdfK");

// Partition blocks [block, block + count) added to `*runs` (made when
// missing). FALSE when no list can be made: the blocks then stay allocated.
bool Hold(PLARGE_MCB* runs, ULONG block, ULONG count) {
  if (!*runs) {
    auto* made = static_cast<PLARGE_MCB>(ExAllocatePoolWithTag(PagedPool, sizeof(LARGE_MCB), kShrunkTag));
    if (!made) return false;
    FsRtlInitializeLargeMcb(made, PagedPool);
    *runs = made;
  }
  return FsRtlAddLargeMcbEntry(*runs, block, block, count);
}

void FreeRuns(PLARGE_MCB runs) {
  if (!runs) return;
  FsRtlUninitializeLargeMcb(runs);
  ExFreePoolWithTag(runs, kShrunkTag);
}

// Every run of `from` into `*to` (`from` is freed).
void Splice(PLARGE_MCB* to, PLARGE_MCB from) {
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; from && FsRtlGetNextLargeMcbEntry(from, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) Hold(to, ULONG(lbn), ULONG(count));
  FreeRuns(from);
}

// The unit's blocks through `map` held for the physical partition (the free
// count stays: they were counted free in the metadata partition) and taken
// out of the map. FALSE when a block maps nowhere.
bool ReleaseUnit(PVCB vcb, PLARGE_MCB map, PFCB fcb, ULONG first, ULONG unit) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  const ULONG start = m->Bitmap.PartitionStart;
  for (ULONG b = first; b < first + unit;) {
    ULONG run = 0;
    const ULONG device = UdfMcbLookup(map, b, &run);
    if (device == MAXULONG || run == 0 || device < start) return false;
    const ULONG n = std::min(run, first + unit - b);
    Hold(&m->Metadata.Shrunk, device - start, n);
    b += n;
  }
  FsRtlRemoveLargeMcbEntry(map, first, unit);
  if (fcb) {
    const LONGLONG bytes = LONGLONG(unit) << vcb->SectorShift;
    if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) FsRtlRemoveLargeMcbEntry(&fcb->ExtentMcb, first, unit);
    fcb->Header.FileSize.QuadPart -= bytes;
    fcb->Header.ValidDataLength = fcb->Header.FileSize;
    fcb->Header.AllocationSize.QuadPart -= bytes;
    fcb->FcbState |= FCB_STATE_MODIFIED;
  }
  return true;
}

// Every unit's blocks map somewhere before anything is given back.
bool Mapped(PLARGE_MCB map, ULONG first, ULONG unit) {
  for (ULONG b = first; b < first + unit;) {
    ULONG run = 0;
    if (UdfMcbLookup(map, b, &run) == MAXULONG || run == 0) return false;
    b += run;
  }
  return true;
}

// The disc holds the metadata file's and the mirror's entries as last
// staged (read from the drive, past the packet cache).
bool StagedEntriesOnDisc(PVCB vcb) {
  const MetadataBitmapState& s = vcb->SpaceManager->Metadata;
  if (!s.FileEntry) return false;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kShrunkTag));
  if (!block) return false;
  bool same = true;
  for (auto [where, entry] : {std::pair{s.FileEntryBlock, s.FileEntry}, std::pair{s.MirrorEntryBlock, s.MirrorEntry}}) {
    if (!entry || !same) continue;
    same = NT_SUCCESS(UdfReadDeviceBlocks(vcb, where, block, 1)) && std::memcmp(block, entry, vcb->SectorSize) == 0;
  }
  ExFreePoolWithTag(block, kShrunkTag);
  return same;
}

}  // namespace

ULONG UdfShrinkMetadataFile(PIRP_CONTEXT context, PVCB vcb, ULONG wanted) {
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return 0;
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  PPARTITION_TABLE t = vcb->PartitionTable;
  const ULONG unit = s.AllocationUnit;
  // The bitmap file shrinks by whole bytes.
  if (unit == 0 || unit % 8 || !s.Entry || !udf::IsFileEntryTag(udf::TagIdentifierOf(s.Entry)) || !t->MetadataMap)
    return 0;
  if (RtlNumberOfClearBits(&s.Bitmap) < unit + kFreeKept) return 0;
  const bool mirror = (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) && t->MirrorMap;
  const ULONGLONG count = (ULONGLONG(wanted) + unit - 1) / unit * unit;
  ULONG given = 0;
  // From the end, while the units are free; the first unit stays.
  while (given < count && s.Bitmap.SizeOfBitMap >= 2 * unit &&
         RtlNumberOfClearBits(&s.Bitmap) >= unit + kFreeKept) {
    const ULONG first = s.Bitmap.SizeOfBitMap - unit;
    if (!RtlAreBitsClear(&s.Bitmap, first, unit) || !Mapped(t->MetadataMap, first, unit) ||
        (mirror && !Mapped(t->MirrorMap, first, unit)))
      break;
    ReleaseUnit(vcb, t->MetadataMap, vcb->MetadataFileFcb, first, unit);
    if (mirror) ReleaseUnit(vcb, t->MirrorMap, vcb->MetadataMirrorFcb, first, unit);
    // The bitmap and its file lose the unit's bits.
    const ULONG bits = first;
    const ULONG bytes = (bits + 7) / 8;
    UDF_SET_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBits, bits);
    UDF_SET_FIELD(s.Descriptor, SpaceBitmapDescriptor, NumberOfBytes, bytes);
    s.DescriptorLength = sizeof(udf::SpaceBitmapDescriptor) + bytes;
    RtlInitializeBitMap(&s.Bitmap, s.Bitmap.Buffer, bits);
    if (PFCB fcb = vcb->MetadataBitmapFcb) {
      fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = s.DescriptorLength;
      fcb->Header.AllocationSize.QuadPart = (s.DescriptorLength + vcb->SectorSize - 1) & ~LONGLONG(vcb->SectorSize - 1);
      fcb->FcbState |= FCB_STATE_MODIFIED;
    }
    if (s.Hint > bits) s.Hint = bits;
    given += unit;
  }
  if (given) {
    s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL | UDF_METADATA_DIRTY_BITMAP | UDF_METADATA_DIRTY_ENTRIES;
    m->StateDirty = TRUE;
  }
  return given;
}

PLARGE_MCB UdfTakeShrunkRuns(PVCB vcb) {
  MetadataBitmapState& s = vcb->SpaceManager->Metadata;
  PLARGE_MCB runs = s.Shrunk;
  s.Shrunk = nullptr;
  return runs;
}

void UdfStageShrunkRuns(PVCB vcb, PLARGE_MCB runs, BOOLEAN written) {
  MetadataBitmapState& s = vcb->SpaceManager->Metadata;
  Splice(written ? &s.ShrunkStaged : &s.Shrunk, runs);
}

// After a synchronisation: once the disc holds the metadata file's (and the
// mirror's) entry last staged, no entry on the disc covers the staged
// blocks, and they become free. The disc is asked, not the packet cache: a
// busy volume's cache always holds other dirty packets, and waiting for it
// to hold none could keep the blocks from the physical partition for ever.
void UdfReleaseStagedShrunkRuns(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  MetadataBitmapState& s = m->Metadata;
  if (!s.ShrunkStaged || (vcb->PacketCache && !StagedEntriesOnDisc(vcb))) return;
  PLARGE_MCB runs = s.ShrunkStaged;
  s.ShrunkStaged = nullptr;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(runs, i, &vbn, &lbn, &count); ++i) {
    if (lbn == -1) continue;
    const ULONG freed = UdfSpaceBitmapMarkFree(context, vcb, ULONG(lbn), ULONG(count));
    m->FreeBlocks -= freed;  // counted free since the shrink
  }
  FreeRuns(runs);
  s.DirtyMarks |= UDF_METADATA_DIRTY_PHYSICAL;
  m->StateDirty = TRUE;
}

void UdfDropShrunkRuns(PVCB vcb) {
  MetadataBitmapState& s = vcb->SpaceManager->Metadata;
  FreeRuns(s.Shrunk);
  FreeRuns(s.ShrunkStaged);
  s.Shrunk = s.ShrunkStaged = nullptr;
}
