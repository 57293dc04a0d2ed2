// ICB reading: the tag check every descriptor passes, views of metadata
// blocks, the search for the active entry through Indirect Entries, and the
// continuation of allocation descriptors.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "udf/udf_records.h"
#include "udf_streams.h"
#include "udf_mapping.h"

// Reads ICBs and walks the allocation descriptors of their entries. UdfReadIcbBlock and
// UdfReadIcbAt map and check an ICB's first block through ReadIcbFirst, which falls back to the
// mirror on metadata partitions; UdfFindActiveFe then searches through Indirect Entries for the
// last File Entry, leaving it in the context's Entry view while Walk serves as the scratch view.
// UdfBeginAdWalk, UdfNextAd and UdfResolveAd step through an entry's descriptors, following
// continuations into Allocation Extent Descriptors, and UdfLoadAdsIntoMcb turns the recorded
// extents into a map. A small per-volume ring remembers ICB blocks that failed.
NTSTATUS UdfKnownIcbFailure(PVCB vcb, USHORT partition, ULONG block) {
  for (ULONG i = 0; i < vcb->BadIcbCount; ++i)
    if (vcb->BadIcbs[i].Block == block && vcb->BadIcbs[i].Partition == partition) return vcb->BadIcbs[i].Status;
  return STATUS_SUCCESS;
}

// Only statuses pointing at the medium are kept, and a block already stored isn't stored twice.
// BadIcbNext wraps at UDF_BAD_ICB_MEMORY, so once the ring is full each new failure overwrites the
// oldest while BadIcbCount stays at the maximum.
void UdfNoteIcbFailure(PVCB vcb, USHORT partition, ULONG block, NTSTATUS status) {
  switch (status) {
    case STATUS_FILE_CORRUPT_ERROR:
    case STATUS_DISK_CORRUPT_ERROR:
    case STATUS_CRC_ERROR:
    case STATUS_IO_DEVICE_ERROR:
    case STATUS_DEVICE_DATA_ERROR:
      break;
    default:
      return;  // the medium may answer otherwise next time
  }
  if (!NT_SUCCESS(UdfKnownIcbFailure(vcb, partition, block))) return;
  auto& slot = vcb->BadIcbs[vcb->BadIcbNext];
  slot.Block = block;
  slot.Partition = partition;
  slot.Status = status;
  vcb->BadIcbNext = (vcb->BadIcbNext + 1) % UDF_BAD_ICB_MEMORY;
  if (vcb->BadIcbCount < UDF_BAD_ICB_MEMORY) vcb->BadIcbCount++;
}

// Zeroing the count hides every stored failure; the slots themselves aren't cleared.
void UdfForgetIcbFailures(PVCB vcb) { vcb->BadIcbCount = vcb->BadIcbNext = 0; }

namespace {

// Both limits turn a chain on the medium that loops into a corrupt status instead of endless
// reading.
constexpr ULONG kMaxContinuations = 4096;  // allocation extent descriptors of one file
constexpr ULONG kMaxSearchBlocks = 1024;   // blocks one search may visit

// Reads through memcpy so fields at any alignment inside a mapped block can be read.
template <typename T>
T Field(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The six descriptor kinds that may open an ICB; anything else in the first block fails
// ReadIcbFirst.
bool IcbIdentifier(USHORT id) {
  return id == udf::TAG_IE || id == udf::TAG_TE || id == udf::TAG_FE || id == udf::TAG_USE || id == udf::TAG_PIE ||
         id == udf::TAG_EFE;
}

bool MirrorInUse(PVCB vcb) { return (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) != 0; }

NTSTATUS ReadView(PIRP_CONTEXT context, MappedView* view, PVCB vcb, USHORT partition, ULONG block, ULONG bytes,
                  BOOLEAN mirror) {
  return UdfMapMetadataRange(context, view, vcb, FALSE, partition, block, bytes, mirror);
}

bool IsMetadataPartition(PVCB vcb, USHORT partition) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  return t && partition < t->EntryCount && t->Entries[partition].Kind == PartitionMetadata;
}

// Reads one ICB block and checks its first descriptor; the mirror stands in
// for a damaged main copy.
NTSTATUS ReadIcbFirst(PIRP_CONTEXT context, IcbContext* icb, USHORT partition, ULONG block, ULONG bytes,
                      bool checkLocation, NTSTATUS corrupt) {
  PVCB vcb = icb->Vcb;
  // Tries the main copy, then the mirror only when the volume uses one and the partition is a
  // metadata partition; a mapping error other than a device I/O or corrupt status is returned at
  // once.
  for (BOOLEAN mirror : {FALSE, TRUE}) {
    if (mirror && !(MirrorInUse(vcb) && IsMetadataPartition(vcb, partition))) break;
    NTSTATUS status = ReadView(context, &icb->Walk, vcb, partition, block, bytes, mirror);
    if (!NT_SUCCESS(status) && status != STATUS_IO_DEVICE_ERROR && status != STATUS_FILE_CORRUPT_ERROR) return status;
    if (NT_SUCCESS(status)) {
      const UCHAR* d = icb->Walk.Data;
      USHORT id = Field<USHORT>(d);
      // Without checkLocation the tag is compared with the location it records itself, so only the
      // rest of the tag check applies.
      ULONG location = checkLocation ? block : Field<ULONG>(d + offsetof(udf::DescriptorTag, TagLocation));
      if (IcbIdentifier(id) && UdfCheckDescriptorTag(context, d, id, vcb->SectorSize, location)) {
        icb->EntryKind = id;
        // FirstChecked is set only for the main copy; the search and UdfFindActiveFe reuse its
        // check only for a block at this same partition and block.
        icb->FirstChecked = !mirror;
        icb->FirstPartition = partition;
        icb->FirstBlock = block;
        return STATUS_SUCCESS;
      }
    }
    UdfUnpinView(context, &icb->Walk);
  }
  // Both copies failing returns the caller's status: the corrupt status from UdfReadIcbBlock, a
  // CRC error from UdfReadIcbAt.
  return corrupt;
}

// Short descriptors are 8 bytes, long 16, and every other kind is taken as 20.
ULONG AdSize(ULONG kind) { return kind == AdShort ? 8 : kind == AdLong ? 16 : 20; }

}  // namespace

void UdfReleaseIcbContext(PIRP_CONTEXT context, IcbContext* icb) {
  UdfUnpinView(context, &icb->Entry);
  UdfUnpinView(context, &icb->Walk);
  // Zeroing after unpinning leaves no stale view pointers for the context's next use.
  std::memset(static_cast<void*>(icb), 0, sizeof *icb);
}

NTSTATUS UdfReadIcbBlock(PIRP_CONTEXT context, IcbContext* icb, PFCB fcb) {
  std::memset(static_cast<void*>(icb), 0, sizeof *icb);
  icb->Vcb = fcb->Vcb;
  USHORT partition = static_cast<USHORT>(fcb->FileId.HighPart & 0xFFFF);
  ULONG block = fcb->FileId.LowPart;
  // A record whose ICB length was found before has the whole ICB mapped without a tag check;
  // EntryKind comes from the raw first two bytes.
  if (fcb->IcbLength) {
    NTSTATUS status = ReadView(context, &icb->Walk, icb->Vcb, partition, block, fcb->IcbLength, FALSE);
    if (NT_SUCCESS(status)) icb->EntryKind = Field<USHORT>(icb->Walk.Data);
    return status;
  }
  NTSTATUS status = ReadIcbFirst(context, icb, partition, block, icb->Vcb->SectorSize, true, STATUS_FILE_CORRUPT_ERROR);
  if (!NT_SUCCESS(status)) return status;
  // The entry count is read at the File Entry layout's offset, whatever kind the first descriptor
  // is; 0 becomes 1 and counts above UDF_MAX_ICB_BLOCKS are capped, e.g. 3 entries at 2048 bytes
  // give an IcbLength of 6144. Only the first block is mapped on this call.
  ULONG entries = Field<USHORT>(icb->Walk.Data + offsetof(udf::FileEntry, Icb) + offsetof(udf::IcbTag, MaximumNumberOfEntries));
  if (entries == 0) entries = 1;
  if (entries > UDF_MAX_ICB_BLOCKS) entries = UDF_MAX_ICB_BLOCKS;
  fcb->IcbLength = entries * icb->Vcb->SectorSize;
  return STATUS_SUCCESS;
}

NTSTATUS UdfReadIcbAt(PIRP_CONTEXT context, IcbContext* icb, PVCB vcb, USHORT partition, ULONG block, ULONG length) {
  std::memset(static_cast<void*>(icb), 0, sizeof *icb);
  icb->Vcb = vcb;
  // The length an identifier claims is read only as far as the ICB's first
  // entry says it holds entries: a plain File Entry is one block, whatever a
  // damaged identifier claims.
  NTSTATUS status = ReadIcbFirst(context, icb, partition, block, vcb->SectorSize, false, STATUS_CRC_ERROR);
  if (!NT_SUCCESS(status)) return status;
  ULONG entries = Field<USHORT>(icb->Walk.Data + offsetof(udf::FileEntry, Icb) + offsetof(udf::IcbTag, MaximumNumberOfEntries));
  // The smallest of the caller's length, the entry count's blocks and the cap; e.g. length 8192
  // and 2 entries at 2048 bytes give 4096. A count of 0 gives 0, so the block already read stands.
  ULONG bytes = std::min({length, entries * vcb->SectorSize, ULONG(UDF_MAX_ICB_BLOCKS) * vcb->SectorSize});
  if (bytes <= vcb->SectorSize) return STATUS_SUCCESS;
  UdfUnpinView(context, &icb->Walk);
  // The wider range is mapped and its first block checked again.
  return ReadIcbFirst(context, icb, partition, block, bytes, false, STATUS_CRC_ERROR);
}

namespace {

// Searches the area in the walk view; `budget` bounds the blocks visited by
// the whole search, so that a chain of Indirect Entries leading back to an
// area already walked cannot run forever.
NTSTATUS SearchArea(PIRP_CONTEXT context, IcbContext* icb, ULONG allowance, BOOLEAN pin, ULONG* budget) {
  PVCB vcb = icb->Vcb;
  ULONG blockSize = vcb->SectorSize;
  // allowance bounds the nesting depth: each level takes one, and an Indirect Entry that isn't the
  // area's last block needs some left.
  if (allowance) --allowance;
  ULONG index = 0;
  while (icb->Walk.Data && index < icb->Walk.Length / blockSize) {
    // Each block visited costs one unit of the budget shared by nested and followed areas alike.
    if ((*budget)-- == 0) return STATUS_FILE_CORRUPT_ERROR;
    const UCHAR* d = icb->Walk.Data + size_t(index) * blockSize;
    USHORT id = Field<USHORT>(d);
    if (id == udf::TAG_IE) {
      // The Indirect Entry's descriptor follows the descriptor tag and ICB tag; a nonzero extent
      // type in its top two bits means no recorded target, and the block is skipped.
      const UCHAR* ad = d + sizeof(udf::DescriptorTag) + sizeof(udf::IcbTag);
      ULONG length = Field<ULONG>(ad);
      if (length >> 30) {
        ++index;
        continue;
      }
      length &= 0x3FFFFFFF;
      ULONG block = Field<ULONG>(ad + 4);
      USHORT partition = Field<USHORT>(ad + 8);
      // Rounds the target up to whole blocks, at least one and at most UDF_MAX_ICB_BLOCKS; e.g.
      // 3000 bytes at 2048 give 4096.
      ULONG bytes = (length + blockSize - 1) / blockSize * blockSize;
      if (bytes == 0) bytes = blockSize;
      if (bytes > UDF_MAX_ICB_BLOCKS * blockSize) bytes = UDF_MAX_ICB_BLOCKS * blockSize;
      bool last = index + 1 == icb->Walk.Length / blockSize;
      // Keeps the current view so it can be restored after a nested search borrows Walk.
      MappedView here = icb->Walk;
      // An Indirect Entry in the area's last block continues in its target: the view is replaced
      // and the scan restarts there without nesting.
      if (last) {
        NTSTATUS status = ReadView(context, &icb->Walk, vcb, partition, block, bytes, FALSE);
        if (!NT_SUCCESS(status)) return status;
        index = 0;
        continue;
      }
      if (allowance == 0) return STATUS_FILE_CORRUPT_ERROR;
      // Search the target nested, then come back to this area.
      icb->Walk = MappedView{};
      NTSTATUS status = ReadView(context, &icb->Walk, vcb, partition, block, bytes, FALSE);
      if (NT_SUCCESS(status)) SearchArea(context, icb, allowance, pin, budget);
      UdfUnpinView(context, &icb->Walk);
      icb->Walk = here;
      ++index;
      continue;
    }
    // A Terminal Entry ends the search with success; any descriptor not handled below makes the
    // area corrupt.
    if (id == udf::TAG_TE) return STATUS_SUCCESS;
    // Each File Entry found replaces the one before, so the last reached in the chain is left in
    // Entry.
    if (id == udf::TAG_FE || id == udf::TAG_EFE) {
      icb->EntryKind = id;
      ULONG block = icb->Walk.Block + index;
      // The usual ICB is its File Entry alone, read and checked in full by
      // the first read (at its own place: else the mirror may stand in
      // below): that view is the entry's, not mapped a second time.
      if (index == 0 && icb->Walk.Length == blockSize && icb->FirstChecked &&
          icb->Walk.Partition == icb->FirstPartition && block == icb->FirstBlock &&
          Field<ULONG>(d + offsetof(udf::DescriptorTag, TagLocation)) == block) {
        UdfUnpinView(context, &icb->Entry);
        // Moving the view leaves Walk empty, which ends the loop.
        icb->Entry = std::exchange(icb->Walk, MappedView{});
        continue;
      }
      NTSTATUS status = ReadView(context, &icb->Entry, vcb, icb->Walk.Partition, block, blockSize, FALSE);
      if (!NT_SUCCESS(status)) return status;
      // A main copy failing its tag check on a mirrored metadata partition is read again from the
      // mirror.
      if (MirrorInUse(vcb) && IsMetadataPartition(vcb, icb->Walk.Partition) &&
          !UdfCheckDescriptorTag(context, icb->Entry.Data, id, blockSize, block)) {
        status = ReadView(context, &icb->Entry, vcb, icb->Walk.Partition, block, blockSize, TRUE);
        if (!NT_SUCCESS(status)) return status;
      }
      ++index;
      continue;
    }
    return STATUS_FILE_CORRUPT_ERROR;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfSearchIcb(PIRP_CONTEXT context, IcbContext* icb, ULONG allowance, BOOLEAN pin) {
  // Each search starts with a fresh budget of kMaxSearchBlocks.
  ULONG budget = kMaxSearchBlocks;
  return SearchArea(context, icb, allowance, pin, &budget);
}

NTSTATUS UdfFindActiveFe(PIRP_CONTEXT context, IcbContext* icb, ULONG allowance) {
  // The search's status isn't used: what counts is whether a File Entry ended up in Entry, so one
  // found before a damaged block still serves.
  UdfSearchIcb(context, icb, allowance, FALSE);
  UdfUnpinView(context, &icb->Walk);
  if (!icb->Entry.Data) return STATUS_FILE_CORRUPT_ERROR;
  // The entry found must itself be whole and at its own place; the block
  // the first read checked needs only its place checked again.
  const UCHAR* d = icb->Entry.Data;
  bool whole = icb->FirstChecked && icb->Entry.Partition == icb->FirstPartition && icb->Entry.Block == icb->FirstBlock
                   ? Field<ULONG>(d + offsetof(udf::DescriptorTag, TagLocation)) == icb->Entry.Block &&
                         Field<USHORT>(d) == icb->EntryKind
                   : UdfCheckDescriptorTag(context, d, icb->EntryKind, icb->Vcb->SectorSize, icb->Entry.Block);
  if (!whole) {
    UdfUnpinView(context, &icb->Entry);
    return STATUS_FILE_CORRUPT_ERROR;
  }
  return STATUS_SUCCESS;
}

// ---- Allocation descriptors ---------------------------------------------------------

void UdfDecodeAd(const AllocationWalk* walk, PULONG length, PULONG type, PULONG block, PUSHORT partition) {
  // Length is the low 30 bits and the extent type the top two; e.g. 0xC0000800 is type 3 with 2048
  // bytes. Short descriptors carry no partition and take the walk's current one.
  ULONG raw = Field<ULONG>(walk->Current);
  *length = raw & 0x3FFFFFFF;
  *type = raw >> 30;
  *block = Field<ULONG>(walk->Current + 4);
  *partition = walk->Kind == AdLong ? Field<USHORT>(walk->Current + 8) : walk->Partition;
}

NTSTATUS UdfResolveAd(PIRP_CONTEXT context, AllocationWalk* walk) {
  PVCB vcb = walk->Icb->Vcb;
  ULONG size = AdSize(walk->Kind);
  for (;;) {
    // Fewer bytes left than one descriptor ends the walk with STATUS_END_OF_FILE; a zero length is
    // the terminator and gives STATUS_NONEXISTENT_SECTOR.
    if (walk->Left < size) return STATUS_END_OF_FILE;
    ULONG length, type, block;
    USHORT partition;
    UdfDecodeAd(walk, &length, &type, &block, &partition);
    if (length == 0) return STATUS_NONEXISTENT_SECTOR;
    // Types 0 to 2 go back to the caller; only type 3, a continuation, is followed here.
    if (type != 3) return STATUS_SUCCESS;
    // A continuation longer than one block, or beyond kMaxContinuations for this walk, is refused.
    if (length > vcb->SectorSize || ++walk->Continuations > kMaxContinuations) return STATUS_FILE_CORRUPT_ERROR;
    NTSTATUS status = ReadView(context, &walk->Icb->Walk, vcb, partition, block, vcb->SectorSize, FALSE);
    if (!NT_SUCCESS(status)) return status;
    const UCHAR* aed = walk->Icb->Walk.Data;
    if (!UdfCheckDescriptorTag(context, aed, udf::TAG_AED, vcb->SectorSize, block)) return STATUS_FILE_CORRUPT_ERROR;
    // The descriptor byte count at offset 20 must fit after the 24-byte header and hold whole
    // descriptors; the walk resumes at offset 24 of the new block, which replaces the Walk view,
    // and loops in case that first descriptor is itself a continuation.
    ULONG bytes = Field<ULONG>(aed + 20);
    if (bytes == 0 || bytes > vcb->SectorSize - 24 || bytes % size) return STATUS_FILE_CORRUPT_ERROR;
    walk->Current = walk->Icb->Walk.Data + 24;
    walk->Left = bytes;
    // Short descriptors in the new block take the continuation's partition.
    walk->Partition = partition;
  }
}

NTSTATUS UdfBeginAdWalk(PIRP_CONTEXT context, AllocationWalk* walk, IcbContext* icb) {
  std::memset(static_cast<void*>(walk), 0, sizeof *walk);
  walk->Icb = icb;
  FileEntryLayout layout;
  NTSTATUS status = UdfCheckFileEntry(icb->Entry.Data, icb->Vcb->SectorSize, &layout);
  if (!NT_SUCCESS(status)) return status;
  walk->Kind = layout.DescriptorType;
  // Embedded data has no descriptors: Current stays null and Left 0.
  if (walk->Kind == AdEmbedded) return STATUS_SUCCESS;
  ULONG start = layout.FixedPart + layout.EaLength;
  // Refuses extended descriptors, kinds beyond embedded, a start off a 4-byte boundary, and an
  // area that is empty or not whole descriptors.
  if (walk->Kind == AdExtended || walk->Kind > AdEmbedded || start % 4 || layout.AdLength == 0 ||
      layout.AdLength % AdSize(walk->Kind))
    return STATUS_FILE_CORRUPT_ERROR;
  walk->Current = icb->Entry.Data + start;
  walk->Left = layout.AdLength;
  walk->Partition = icb->Entry.Partition;
  status = UdfResolveAd(context, walk);
  // Any failure other than the terminator, read errors included, is reported as a corrupt file.
  return NT_SUCCESS(status) || status == STATUS_NONEXISTENT_SECTOR ? status : STATUS_FILE_CORRUPT_ERROR;
}

NTSTATUS UdfNextAd(PIRP_CONTEXT context, AllocationWalk* walk) {
  ULONG size = AdSize(walk->Kind);
  // Expects the last resolve to have succeeded; steps past that descriptor before resolving the
  // next.
  walk->Current += size;
  walk->Left -= size;
  return UdfResolveAd(context, walk);
}

ULONGLONG UdfLoadAdsIntoMcb(PIRP_CONTEXT context, IcbContext* icb, PLARGE_MCB mcb, PUSHORT partitionOut) {
  PVCB vcb = icb->Vcb;
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(icb->Entry.Data, vcb->SectorSize, &layout))) return 0;
  if (layout.DescriptorType == AdEmbedded || layout.InformationLength == 0) return 0;
  FsRtlResetLargeMcb(mcb, TRUE);
  AllocationWalk walk;
  NTSTATUS status = UdfBeginAdWalk(context, &walk, icb);
  if (!NT_SUCCESS(status) && status != STATUS_NONEXISTENT_SECTOR) return 0;
  ULONG unused1, unused2, unused3;
  // partitionOut takes the first descriptor's partition, decoded even when it is the terminator.
  UdfDecodeAd(&walk, &unused1, &unused2, &unused3, partitionOut);
  ULONGLONG total = 0;
  while (NT_SUCCESS(status)) {
    ULONG length, type, block;
    USHORT partition;
    UdfDecodeAd(&walk, &length, &type, &block, &partition);
    // Only type 0, recorded and allocated, is mapped; other types still add their length to total,
    // leaving a gap in the map.
    if (type == 0) {
      // Rounds the length up to blocks: 5000 bytes at 2048 give 3.
      ULONG blocks = (length + vcb->SectorSize - 1) >> vcb->SectorShift;
      for (ULONG done = 0; done < blocks;) {
        ULONG physical = MAXULONG;
        ULONG run = UdfMapLogicalBlock(context, vcb, partition, block + done, blocks - done, &physical);
        // A run of 0 means the block can't be mapped, and the whole load fails with 0.
        if (run == 0) {
          UdfUnpinView(context, &icb->Walk);
          return 0;
        }
        if (run > blocks - done) run = blocks - done;
        // The file block counts from total in whole blocks, which lines up while every earlier
        // extent is a whole number of blocks. Runs with no physical block, and file blocks beyond
        // the map's 32-bit index, are left out.
        ULONGLONG fileBlock = (total >> vcb->SectorShift) + done;
        if (physical != MAXULONG && fileBlock < 0xFFFFFFFFull) UdfMcbSetRun(mcb, static_cast<ULONG>(fileBlock), physical, run);
        done += run;
      }
    }
    total += length;
    status = UdfNextAd(context, &walk);
  }
  UdfUnpinView(context, &icb->Walk);
  // Only the terminator or running out of descriptors ends a walk well; e.g. extents of 4096 and
  // 1000 bytes with InformationLength 5000 return 5000.
  if (status != STATUS_END_OF_FILE && status != STATUS_NONEXISTENT_SECTOR) return 0;
  return total < layout.InformationLength ? total : layout.InformationLength;
}
