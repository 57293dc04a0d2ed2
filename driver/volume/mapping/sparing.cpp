// Sparing on the write path: a packet the drive no longer writes moves to a
// spare packet named in the sparing tables, every copy of the tables records
// the move, and the changed copies are written back.
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_fields.h"
#include "udf_mapping.h"
#include "udf_media.h"

namespace {

constexpr ULONG kBufferTag = TAG("Udfb");
constexpr ULONG kSparingHeader = sizeof(udf::SparingTable);
constexpr ULONG kEntrySize = sizeof(udf::SparingEntry);
constexpr ULONG kMaxSparingTables = 4;

ULONG Get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, sizeof v); }

// An entry's Original Location counts from the start of the sparable
// partition (as other readers take it); the sparing map keys device blocks.
struct Sparable {
  const UCHAR* Map = nullptr;
  ULONG Start = 0;  // the partition's first device block
  ULONG Tables = 0;
  ULONG PacketLength = 0;
};

// The volume's sparable map, when its tables can be used.
Sparable FindSparable(PPARTITION_TABLE t) {
  Sparable s;
  if (!t || !t->SparingCopies) return s;
  for (USHORT i = 0; i < t->EntryCount && !s.Map; ++i) {
    s.Map = t->Entries[i].SparableMap;
    s.Start = t->Entries[i].Start;
  }
  if (!s.Map) return s;
  s.Tables = s.Map[offsetof(udf::SparablePartitionMap, NumberOfSparingTables)];
  USHORT packet;
  std::memcpy(&packet, s.Map + offsetof(udf::SparablePartitionMap, PacketLength), sizeof packet);
  s.PacketLength = packet;
  if (s.Tables == 0 || s.Tables > kMaxSparingTables || s.Tables > t->SparingCopyCount || s.PacketLength == 0 ||
      t->SparingTableSize < kSparingHeader || t->SparingTableSize % 8)
    s.Map = nullptr;
  return s;
}

// Entries of a copy (a copy that could not be read was left zeroed: none).
ULONG EntryCount(PPARTITION_TABLE t, ULONG copy) {
  USHORT n;
  std::memcpy(&n, t->SparingCopies[copy] + offsetof(udf::SparingTable, ReallocationTableLength), sizeof n);
  ULONG room = (t->SparingTableSize - kSparingHeader) / kEntrySize;
  return n < room ? n : room;
}
UCHAR* Entry(PPARTITION_TABLE t, ULONG copy, ULONG i) { return t->SparingCopies[copy] + kSparingHeader + kEntrySize * i; }
bool InUse(ULONG original) { return original != UDF_SPARE_FREE && original != UDF_SPARE_DEFECTIVE; }

// Sets the Original Location of every entry mapped to `spare` in the copies
// from `first` on.
void SetOriginal(PPARTITION_TABLE t, const Sparable& s, ULONG first, ULONG spare, ULONG original) {
  for (ULONG copy = first; copy < s.Tables; ++copy)
    for (ULONG i = 0; i < EntryCount(t, copy); ++i) {
      UCHAR* e = Entry(t, copy, i);
      if (Get32(e + 4) != spare) continue;
      Put32(e, original);
      t->SparingChanged |= 1u << copy;
    }
}

class AllocationHold {
 public:
  AllocationHold(PIRP_CONTEXT context, PVCB vcb) : context_(context), vcb_(vcb->AllocationMutex ? vcb : nullptr) {
    if (vcb_) UdfAcquireAllocationMutex(context_, vcb_);
  }
  ~AllocationHold() {
    if (vcb_) UdfReleaseAllocationMutex(context_, vcb_);
  }

 private:
  PIRP_CONTEXT context_;
  PVCB vcb_;
};

}  // namespace

ULONG UdfSparingPacketLength(PVCB vcb) {
  Sparable s = FindSparable(vcb->PartitionTable);
  return s.Map ? s.PacketLength : 0;
}

BOOLEAN UdfIsSpareBlock(PVCB vcb, ULONG block) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  Sparable s = FindSparable(t);
  if (!s.Map) return FALSE;
  const ULONG packet = block - block % s.PacketLength;
  for (ULONG copy = 0; copy < s.Tables; ++copy)
    for (ULONG i = 0; i < EntryCount(t, copy); ++i)
      if (Get32(Entry(t, copy, i) + 4) == packet) return TRUE;
  return FALSE;
}

ULONG UdfRemapToSpare(PIRP_CONTEXT context, ULONG block, PULONG remaining) {
  PVCB vcb = context->Vcb;
  PPARTITION_TABLE t = vcb->PartitionTable;
  Sparable s = FindSparable(t);
  if (!s.Map) return MAXULONG;
  if (!t->SparingMap && !(t->SparingMap = UdfNewMcb())) return MAXULONG;
  // The tables change only under the allocation mutex (the flush that
  // writes them back holds it too).
  AllocationHold hold(context, vcb);
  const ULONG packet = block - block % s.PacketLength;
  // The spare: the first free entry of the first copy that has one.
  ULONG freeCopy = MAXULONG, spare = MAXULONG;
  for (ULONG copy = 0; copy < s.Tables && freeCopy == MAXULONG; ++copy)
    for (ULONG i = 0; i < EntryCount(t, copy); ++i)
      if (Get32(Entry(t, copy, i)) == UDF_SPARE_FREE) {
        freeCopy = copy;
        spare = Get32(Entry(t, copy, i) + 4);
        break;
      }
  if (spare == MAXULONG) return MAXULONG;
  // A packet moved before keeps one entry: the write that failed went to its
  // spare (or to the spare itself, named by the caller), and that spare is
  // given up as defective.
  ULONG original = packet, failedSpare = MAXULONG;
  for (ULONG copy = 0; copy < s.Tables && failedSpare == MAXULONG; ++copy)
    for (ULONG i = 0; i < EntryCount(t, copy); ++i) {
      const UCHAR* e = Entry(t, copy, i);
      ULONG o = Get32(e), m = Get32(e + 4);
      if (!InUse(o)) continue;
      o += s.Start;
      if (o != packet && m != packet) continue;
      original = o;
      failedSpare = m;
      break;
    }
  if (failedSpare != MAXULONG) {
    SetOriginal(t, s, 0, failedSpare, UDF_SPARE_DEFECTIVE);
    FsRtlRemoveLargeMcbEntry(t->SparingMap, original, s.PacketLength);
  }
  SetOriginal(t, s, freeCopy, spare, original - s.Start);
  FsRtlRemoveLargeMcbEntry(t->SparingMap, original, s.PacketLength);
  FsRtlAddLargeMcbEntry(t->SparingMap, original, spare, s.PacketLength);
  ULONG covered = packet + s.PacketLength - block;
  *remaining -= covered < *remaining ? covered : *remaining;
  vcb->VcbState |= VCB_STATE_SPARING_CHANGED;
  return spare;
}

NTSTATUS UdfWriteSparingTables(PIRP_CONTEXT context, PVCB vcb) {
  if (!(vcb->VcbState & VCB_STATE_SPARING_CHANGED)) return STATUS_SUCCESS;
  PPARTITION_TABLE t = vcb->PartitionTable;
  Sparable s = FindSparable(t);
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  if (!s.Map || !drive) return STATUS_INVALID_DEVICE_REQUEST;
  AllocationHold hold(context, vcb);
  const ULONG sector = vcb->SectorSize;
  const ULONG packet = vcb->PacketSize && vcb->PacketSize != MAXULONG ? vcb->PacketSize : 1;
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG copy = 0; copy < s.Tables; ++copy) {
    if (!(t->SparingChanged & (1u << copy))) continue;
    UCHAR* table = t->SparingCopies[copy];
    UdfSetDescriptorCrc(table);
    UdfSetTagChecksum(table);
    ULONG location = Get32(s.Map + offsetof(udf::SparablePartitionMap, LocationsOfSparingTables) + 4 * copy);
    // The whole table goes back, in the whole packets that hold it.
    ULONG first = location - location % packet;
    ULONG used = location - first + (t->SparingTableSize + sector - 1) / sector;
    ULONG blocks = (used + packet - 1) / packet * packet;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(blocks) * sector, kBufferTag));
    NTSTATUS status = buffer ? UdfReadDeviceBlocks(vcb, first, buffer, blocks) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
      std::memcpy(buffer + size_t(location - first) * sector, table, t->SparingTableSize);
      status = UdfScsiWrite10(context, drive, first, buffer, blocks);
    }
    if (NT_SUCCESS(status)) status = UdfSynchronizeCache(drive);
    if (buffer) ExFreePoolWithTag(buffer, kBufferTag);
    // A copy that did not reach the disc stays changed for the next time.
    if (NT_SUCCESS(status)) t->SparingChanged &= ~(1u << copy);
    else if (NT_SUCCESS(result)) result = status;
  }
  if (!t->SparingChanged) vcb->VcbState &= ~ULONG(VCB_STATE_SPARING_CHANGED);
  return result;
}
