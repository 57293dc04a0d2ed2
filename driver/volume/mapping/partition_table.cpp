// The partition table: built from the Logical Volume Descriptor's partition
// maps, bound to the Partition Descriptors, with the sparing tables loaded.
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_mapping.h"
#include "udf_media.h"

namespace {

constexpr ULONG kTableTag = TAG("Udfq");
constexpr ULONG kSparingTag = TAG("Udft");
constexpr ULONG kSparingMapTag = TAG("Udfu");
// A whole Partition Descriptor is copied, so its start and length can be read when the partitions
// are bound.
constexpr ULONG kPdCopy = sizeof(udf::PartitionDescriptor);
// Partition maps start right after the fixed part of the Logical Volume Descriptor.
constexpr ULONG kMapHeader = sizeof(udf::LogicalVolumeDescriptor);
constexpr ULONG kMaxSparingTables = 4;
constexpr ULONG kSparingHeader = sizeof(udf::SparingTable);
// ReallocationTableLength is a USHORT and each entry takes 8 bytes, so no table holds more than
// 0xFFFF entries after its header.
constexpr ULONG kMaxSparingTableSize = kSparingHeader + 8 * 0xFFFF;
// Sparing entries whose original location holds either of these two values are skipped when the
// map is built.
constexpr ULONG kFreeSpare = 0xFFFFFFFF;
constexpr ULONG kDefectiveSpare = 0xFFFFFFF0;

// The length and the maximum length are both the character count without a terminator, for example
// 22 for "*UDF Virtual Partition".
const STRING kVirtualId = {22, 22, const_cast<PCHAR>("*UDF Virtual Partition")};
const STRING kSparableId = {23, 23, const_cast<PCHAR>("*UDF Sparable Partition")};
const STRING kMetadataId = {23, 23, const_cast<PCHAR>("*UDF Metadata Partition")};
const STRING kSparingTableId = {18, 18, const_cast<PCHAR>("*UDF Sparing Table")};

// Reads the value through memcpy, so a field at any byte offset of a descriptor can be read
// whatever its alignment.
template <typename T>
T Field(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Frees each sparing copy counted by SparingCopyCount and then the array, and then takes apart and
// frees whichever of the three block maps were created.
void FreeSparing(PPARTITION_TABLE t) {
  if (t->SparingCopies) {
    for (ULONG i = 0; i < t->SparingCopyCount; ++i) UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&t->SparingCopies[i]));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&t->SparingCopies));
  }
  for (PLARGE_MCB* m : {&t->SparingMap, &t->MetadataMap, &t->MirrorMap}) {
    if (*m) {
      FsRtlUninitializeLargeMcb(*m);
      UdfFreePoolAndClear(reinterpret_cast<PVOID*>(m));
    }
  }
}

}  // namespace

// Returns null when the pool allocation fails. Otherwise the map is initialized and ready for
// entries in paged pool.
PLARGE_MCB UdfNewMcb() {
  auto* m = static_cast<PLARGE_MCB>(ExAllocatePoolWithTag(PagedPool, sizeof(LARGE_MCB), kSparingMapTag));
  if (m) FsRtlInitializeLargeMcb(m, PagedPool);
  return m;
}

PPARTITION_TABLE UdfAllocatePartitionTable(USHORT count) {
  // Room is kept for at least one entry, so a volume with no partition maps still gets a table
  // that can be used.
  SIZE_T bytes = offsetof(PartitionTable, Entries) + sizeof(PartitionEntry) * (count ? count : 1);
  auto* t = static_cast<PPARTITION_TABLE>(ExAllocatePoolWithTag(PagedPool, bytes, kTableTag));
  if (!t) return nullptr;
  // Zeroing sets every pointer to null and every count to zero, which the free routines and the
  // sparing loader depend on.
  std::memset(static_cast<void*>(t), 0, bytes);
  t->NodeTypeCode = UDF_NTC_PARTITION_TABLE;
  t->NodeByteSize = static_cast<CSHORT>(bytes);
  t->EntryCount = count;
  return t;
}

// A null table is accepted. The sparing state goes first, then each entry's own buffers, then the
// table.
void UdfFreePartitionTable(PPARTITION_TABLE t) {
  if (!t) return;
  FreeSparing(t);
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    PartitionEntry& e = t->Entries[i];
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&e.Descriptor));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&e.SparableMap));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&e.VatEntries));
  }
  ExFreePoolWithTag(t, kTableTag);
}

NTSTATUS UdfBuildPartitionTable(PIRP_CONTEXT, PVCB, PPARTITION_TABLE* out, const UCHAR* lvd, ULONG lvdLength) {
  // Any earlier table is freed first, so on every failure below *out is left null.
  if (*out) {
    UdfFreePartitionTable(*out);
    *out = nullptr;
  }
  const auto* header = reinterpret_cast<const udf::LogicalVolumeDescriptor*>(lvd);
  ULONG count = header->NumberOfPartitionMaps;
  if (count > UDF_MAX_PARTITION_MAPS) return STATUS_UNRECOGNIZED_VOLUME;
  PPARTITION_TABLE t = UdfAllocatePartitionTable(static_cast<USHORT>(count));
  if (!t) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  // The map table ends where the descriptor says, and never past the bytes
  // that were read.
  ULONGLONG end = (ULONGLONG(header->MapTableLength) + 447) & ~7ull;
  if (end > lvdLength) end = lvdLength;
  ULONG at = kMapHeader;
  for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
    // Each map needs its two header bytes and then all of its length inside the end. A length
    // below 2 is refused, so at always moves forward, and the sums are done in 64 bits so they
    // cannot wrap.
    if (ULONGLONG(at) + 2 > end || lvd[at + 1] < 2 || ULONGLONG(at) + lvd[at + 1] > end) {
      status = STATUS_DISK_CORRUPT_ERROR;
      break;
    }
    const UCHAR* map = lvd + at;
    UCHAR type = map[0], length = map[1];
    PartitionEntry& e = t->Entries[i];
    if (type == 1) {
      if (length < sizeof(udf::Type1PartitionMap)) status = STATUS_DISK_CORRUPT_ERROR;
      else if (Field<USHORT>(map + offsetof(udf::Type1PartitionMap, VolumeSequenceNumber)) > 1) status = STATUS_DISK_CORRUPT_ERROR;
      else {
        e.Kind = PartitionPhysical;
        e.PartitionNumber = Field<USHORT>(map + offsetof(udf::Type1PartitionMap, PartitionNumber));
        t->KindsPresent |= UDF_KIND_TYPE1;
        // PhysicalReference ends up as the index of the last Type 1 or sparable map seen.
        t->PhysicalReference = static_cast<USHORT>(i);
      }
    } else if (type == 2) {
      if (length < sizeof(udf::SparablePartitionMap)) {
        status = STATUS_DISK_CORRUPT_ERROR;
        break;
      }
      const UCHAR* id = map + offsetof(udf::SparablePartitionMap, PartitionTypeIdentifier);
      USHORT number = Field<USHORT>(map + offsetof(udf::SparablePartitionMap, PartitionNumber));
      USHORT vsn = Field<USHORT>(map + offsetof(udf::SparablePartitionMap, VolumeSequenceNumber));
      // Type 2 maps are told apart only by the entity identifier, with revisions 0x0150 through
      // 0x0260 accepted.
      if (UdfMatchUdfEntityId(id, &kVirtualId, 0x0150, 0x0260)) {
        // A second virtual map sets the status, and the loop condition stops after this entry is
        // filled in.
        if (t->KindsPresent & UDF_KIND_VIRTUAL) status = STATUS_UNRECOGNIZED_VOLUME;
        e.Kind = PartitionVirtual;
        e.PartitionNumber = number;
        t->KindsPresent |= UDF_KIND_VIRTUAL;
      } else if (UdfMatchUdfEntityId(id, &kSparableId, 0x0150, 0x0260)) {
        if (vsn > 1) {
          status = STATUS_DISK_CORRUPT_ERROR;
          break;
        }
        e.Kind = PartitionPhysical;
        e.PartitionNumber = number;
        t->KindsPresent |= UDF_KIND_SPARABLE;
        t->PhysicalReference = static_cast<USHORT>(i);
        // The whole map is kept so the sparing tables can be loaded from it once the partition
        // start is known.
        e.SparableMap = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, sizeof(udf::SparablePartitionMap), kTableTag));
        if (!e.SparableMap) status = STATUS_INSUFFICIENT_RESOURCES;
        else std::memcpy(e.SparableMap, map, sizeof(udf::SparablePartitionMap));
      } else if (UdfMatchUdfEntityId(id, &kMetadataId, 0x0150, 0x0260)) {
        const auto* m = reinterpret_cast<const udf::MetadataPartitionMap*>(map);
        e.Kind = PartitionMetadata;
        e.PartitionNumber = number;
        e.MetadataFileLocation = Field<ULONG>(map + offsetof(udf::MetadataPartitionMap, MetadataFileLocation));
        e.MirrorFileLocation = Field<ULONG>(map + offsetof(udf::MetadataPartitionMap, MetadataMirrorFileLocation));
        e.BitmapFileLocation = Field<ULONG>(map + offsetof(udf::MetadataPartitionMap, MetadataBitmapFileLocation));
        e.AllocationUnitSize = Field<ULONG>(map + offsetof(udf::MetadataPartitionMap, AllocationUnitSize));
        e.AlignmentUnitSize = Field<USHORT>(map + offsetof(udf::MetadataPartitionMap, AlignmentUnitSize));
        e.MetadataFlags = map[offsetof(udf::MetadataPartitionMap, Flags)];
        (void)m;
        t->KindsPresent |= UDF_KIND_METADATA;
      } else {
        // An identifier outside the three known kinds, or any map type other than 1 or 2, makes
        // the volume unrecognized rather than corrupt.
        status = STATUS_UNRECOGNIZED_VOLUME;
      }
    } else {
      status = STATUS_UNRECOGNIZED_VOLUME;
    }
    at += length;
  }
  // A volume with only virtual maps is refused: at least one Type 1, sparable or metadata map has
  // to be present.
  if (NT_SUCCESS(status) && !(t->KindsPresent & (UDF_KIND_TYPE1 | UDF_KIND_SPARABLE | UDF_KIND_METADATA)))
    status = STATUS_UNRECOGNIZED_VOLUME;
  // Each virtual and metadata entry sits on the physical entry of its number.
  for (USHORT i = 0; i < count && NT_SUCCESS(status); ++i) {
    PartitionEntry& e = t->Entries[i];
    if (e.Kind != PartitionVirtual && e.Kind != PartitionMetadata) continue;
    bool found = false;
    // The first physical entry, by index, with a matching partition number is taken.
    for (USHORT j = 0; j < count && !found; ++j) {
      if (t->Entries[j].Kind == PartitionPhysical && t->Entries[j].PartitionNumber == e.PartitionNumber) {
        e.PhysicalReference = j;
        found = true;
      }
    }
    if (!found) status = STATUS_DISK_CORRUPT_ERROR;
  }
  // On any failure the partial table is freed here, and the caller's pointer is still null.
  if (!NT_SUCCESS(status)) {
    UdfFreePartitionTable(t);
    return status;
  }
  *out = t;
  return STATUS_SUCCESS;
}

// Every physical entry with that partition number gets the copy. A later descriptor with the same
// number reuses the buffer and overwrites the earlier one. If the allocation fails, Descriptor
// stays null and UdfBindPartitions refuses the table.
void UdfAttachPartitionDescriptor(PPARTITION_TABLE t, const UCHAR* pd) {
  USHORT number = Field<USHORT>(pd + offsetof(udf::PartitionDescriptor, PartitionNumber));
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    PartitionEntry& e = t->Entries[i];
    if (e.Kind != PartitionPhysical || e.PartitionNumber != number) continue;
    if (!e.Descriptor) e.Descriptor = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kPdCopy, kTableTag));
    if (e.Descriptor) std::memcpy(e.Descriptor, pd, kPdCopy);
  }
}

// Each physical entry must have received a descriptor. Its start and length are taken from it and
// the copy is freed, then sparing tables are loaded for sparable entries. The first failure is
// returned.
NTSTATUS UdfBindPartitions(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE t) {
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    PartitionEntry& e = t->Entries[i];
    if (e.Kind != PartitionPhysical) continue;
    if (!e.Descriptor) return STATUS_DISK_CORRUPT_ERROR;
    e.Start = Field<ULONG>(e.Descriptor + offsetof(udf::PartitionDescriptor, PartitionStartingLocation));
    e.Length = Field<ULONG>(e.Descriptor + offsetof(udf::PartitionDescriptor, PartitionLength));
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&e.Descriptor));
    if (e.SparableMap) {
      NTSTATUS status = UdfLoadSparingTables(context, vcb, t, i);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfLoadSparingTables(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE t, USHORT index) {
  const UCHAR* map = t->Entries[index].SparableMap;
  ULONG tables = map[offsetof(udf::SparablePartitionMap, NumberOfSparingTables)];
  ULONG size = Field<ULONG>(map + offsetof(udf::SparablePartitionMap, SizeOfEachSparingTable));
  USHORT packet = Field<USHORT>(map + offsetof(udf::SparablePartitionMap, PacketLength));
  // A sparable map with no tables loads nothing and succeeds.
  if (tables == 0) return STATUS_SUCCESS;
  if (tables > kMaxSparingTables || size < kSparingHeader || size % 8 || size > kMaxSparingTableSize || packet == 0)
    return STATUS_DISK_CORRUPT_ERROR;
  // A table that already has sparing copies means a second sparable map with tables, which is
  // refused.
  if (t->SparingCopies) return STATUS_DISK_CORRUPT_ERROR;  // one sparable map per volume
  if (!t->SparingMap && !(t->SparingMap = UdfNewMcb())) return STATUS_INSUFFICIENT_RESOURCES;
  t->SparingCopies = static_cast<UCHAR**>(ExAllocatePoolWithTag(PagedPool, sizeof(UCHAR*) * tables, kSparingTag));
  if (!t->SparingCopies) return STATUS_INSUFFICIENT_RESOURCES;
  // The array is zeroed, and the count is set before any copy is allocated, so FreeSparing can
  // clean up after a failure partway through.
  std::memset(t->SparingCopies, 0, sizeof(UCHAR*) * tables);
  t->SparingCopyCount = tables;
  t->SparingTableSize = size;
  ULONG blockSize = vcb->SectorSize;
  // The read rounds up to whole sectors. For example, a 4104-byte table on 2048-byte sectors reads
  // 3 blocks into the scratch buffer.
  ULONG blocks = (size + blockSize - 1) / blockSize;
  auto* read = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(blocks) * blockSize, kSparingTag));
  if (!read) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeRead([&](bool) { ExFreePoolWithTag(read, kSparingTag); });
  for (ULONG copy = 0; copy < tables; ++copy) {
    t->SparingCopies[copy] = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, kSparingTag));
    if (!t->SparingCopies[copy]) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(t->SparingCopies[copy], 0, size);
    ULONG location = Field<ULONG>(map + offsetof(udf::SparablePartitionMap, LocationsOfSparingTables) + 4 * copy);
    // A copy that cannot be read, fails its tag or identifier, or claims more entries than fit
    // stays zero-filled, and the loop goes on to the next copy.
    if (!NT_SUCCESS(UdfReadDeviceBlocks(vcb, location, read, blocks))) continue;
    // The tag covers the whole table, which may span blocks.
    if (!UdfCheckDescriptorTag(context, read, udf::TAG_SPARING_TABLE, size, location)) continue;
    if (!UdfMatchUdfEntityId(read + offsetof(udf::SparingTable, SparingIdentifier), &kSparingTableId, 0x0150, 0x0260))
      continue;
    ULONG entries = Field<USHORT>(read + offsetof(udf::SparingTable, ReallocationTableLength));
    if (kSparingHeader + 8 * entries > size) continue;
    std::memcpy(t->SparingCopies[copy], read, size);
    for (ULONG i = 0; i < entries; ++i) {
      const UCHAR* entry = read + kSparingHeader + 8 * i;
      ULONG original = Field<ULONG>(entry), mapped = Field<ULONG>(entry + 4);
      if (original == kFreeSpare || original == kDefectiveSpare) continue;
      // Each entry remaps a whole packet of blocks. Removing first lets a later copy replace what
      // an earlier copy mapped for the same original location.
      FsRtlRemoveLargeMcbEntry(t->SparingMap, original, packet);
      FsRtlAddLargeMcbEntry(t->SparingMap, original, mapped, packet);
    }
  }
  // Success does not mean any copy was valid: if all were rejected, the sparing map is simply
  // empty.
  return STATUS_SUCCESS;
}

// Tables match when the entry counts and kinds agree, and each entry agrees on the fields its kind
// uses: start, length and number for physical entries, the physical entry for virtual ones, and
// the number for metadata ones.
BOOLEAN UdfSamePartitionTables(PPARTITION_TABLE a, PPARTITION_TABLE b) {
  if (a->EntryCount != b->EntryCount) return FALSE;
  for (USHORT i = 0; i < a->EntryCount; ++i) {
    const PartitionEntry &x = a->Entries[i], &y = b->Entries[i];
    if (x.Kind != y.Kind) return FALSE;
    if (x.Kind == PartitionPhysical && (x.Start != y.Start || x.Length != y.Length || x.PartitionNumber != y.PartitionNumber))
      return FALSE;
    if (x.Kind == PartitionVirtual && x.PhysicalReference != y.PhysicalReference) return FALSE;
    if (x.Kind == PartitionMetadata && x.PartitionNumber != y.PartitionNumber) return FALSE;
  }
  return TRUE;
}

// Removing the range first lets a new run replace any entries already there. The return value is
// the result of the add.
BOOLEAN UdfMcbSetRun(PLARGE_MCB mcb, ULONG fileBlock, ULONG diskBlock, ULONG count) {
  FsRtlRemoveLargeMcbEntry(mcb, fileBlock, count);
  return FsRtlAddLargeMcbEntry(mcb, fileBlock, diskBlock, count);
}

// Returns MAXULONG, with *following set to 0, both for a block outside the map and for a hole in
// it. A run longer than a ULONG is clamped.
ULONG UdfMcbLookup(PLARGE_MCB mcb, ULONG fileBlock, PULONG following) {
  LONGLONG lbn = -1, run = 0;
  if (!FsRtlLookupLargeMcbEntry(mcb, fileBlock, &lbn, &run, nullptr, nullptr, nullptr) || lbn == -1) {
    if (following) *following = 0;
    return MAXULONG;
  }
  if (following) *following = run > MAXULONG ? MAXULONG : static_cast<ULONG>(run);
  return static_cast<ULONG>(lbn);
}

// Picks the mirror or the main metadata map. It returns 0 when that map is absent or the block is
// unmapped, and otherwise the mapped run cut to count.
ULONG UdfLookupMetadataRun(PVCB vcb, ULONG block, ULONG count, BOOLEAN mirror, PULONG physical) {
  *physical = MAXULONG;
  PLARGE_MCB map = mirror ? vcb->PartitionTable->MirrorMap : vcb->PartitionTable->MetadataMap;
  if (!map) return 0;
  ULONG run = 0;
  ULONG lbn = UdfMcbLookup(map, block, &run);
  if (lbn == MAXULONG) return 0;
  *physical = lbn;
  return run < count ? run : count;
}

ULONG UdfMapLogicalBlockMirror(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG count,
                               PULONG physical, BOOLEAN mirror) {
  *physical = MAXULONG;
  PPARTITION_TABLE t = vcb->PartitionTable;
  // A chain of virtual entries could point at itself: one hop is all a
  // volume needs.
  for (int hop = 0; hop < 2; ++hop) {
    if (!t || reference >= t->EntryCount) return 0;
    const PartitionEntry& e = t->Entries[reference];
    switch (e.Kind) {
      case PartitionPhysical: {
        // Placeholder addresses at or above UDF_UNRECORDED_PLACEHOLDER pass through unchanged with
        // the whole count, so callers can treat them as unrecorded.
        if (logical >= UDF_UNRECORDED_PLACEHOLDER) {
          *physical = logical;
          return count;
        }
        // For example, Start 272 and logical 10 give physical 282, provided 10 + count does not
        // pass Length.
        if (ULONGLONG(logical) + count > e.Length) return 0;
        *physical = e.Start + logical;
        return count;
      }
      case PartitionVirtual: {
        if (logical >= UDF_UNRECORDED_PLACEHOLDER) {
          *physical = logical;
          return count;
        }
        // A block the VAT does not cover still returns the count with *physical left at MAXULONG.
        // UdfReadLogicalBlocks reads such blocks as zeros.
        if (!e.VatEntries || logical >= e.VatEntryCount || e.VatEntries[logical] == MAXULONG) return count;
        logical = e.VatEntries[logical];
        count = 1;  // the table maps one block at a time
        reference = e.PhysicalReference;
        continue;
      }
      case PartitionMetadata: {
        if (logical >= UDF_UNRECORDED_PLACEHOLDER) {
          *physical = logical;
          return count;
        }
        return UdfLookupMetadataRun(vcb, logical, count, mirror, physical);
      }
      default:
        return 0;
    }
  }
  (void)context;
  // Reached only when the second pass lands on another virtual entry.
  return 0;
}

ULONG UdfMapLogicalBlock(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG count, PULONG physical) {
  return UdfMapLogicalBlockMirror(context, vcb, reference, logical, count, physical, FALSE);
}

// Returns the block unchanged when there is no sparing map or the block is not spared. Otherwise
// it cuts *run, which may be null, to the spared run that is left.
ULONG UdfApplySparing(PVCB vcb, ULONG block, PULONG run) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  if (!t || !t->SparingMap) return block;
  LONGLONG lbn = -1, count = 0;
  if (!FsRtlLookupLargeMcbEntry(t->SparingMap, block, &lbn, &count, nullptr, nullptr, nullptr) || lbn == -1) return block;
  if (run && ULONGLONG(count) < *run) *run = static_cast<ULONG>(count);
  return static_cast<ULONG>(lbn);
}

ULONG UdfFixedPacketBlock(PVCB vcb, ULONG block) {
  if (!(vcb->VcbState & VCB_STATE_FIXED_PACKET)) return block;
  // After every 32 blocks, 7 more are skipped: block 70 becomes 70 + 2 × 7 = 84.
  return block + (block / 32) * 7;
}

namespace {

// The device block of a block of the volume's address space, with *run cut
// to the blocks that follow it on the device: sparing, then the fixed-packet
// translation, applied once, on the way to the device.
ULONG DeviceRun(PVCB vcb, ULONG physical, PULONG run) {
  ULONG block = UdfApplySparing(vcb, physical, run);
  if (vcb->VcbState & VCB_STATE_FIXED_PACKET) {
    // The run is cut at the end of the current 32-block packet so it never crosses the 7 skipped
    // blocks. Block 70 leaves 32 − 6 = 26 blocks.
    ULONG inPacket = 32 - block % 32;
    if (*run > inPacket) *run = inPacket;
    block = UdfFixedPacketBlock(vcb, block);
  }
  return block;
}

}  // namespace

NTSTATUS UdfReadPhysicalBlocks(PVCB vcb, ULONG physical, ULONG count, PVOID buffer) {
  auto* out = static_cast<UCHAR*>(buffer);
  // Reads in the pieces that DeviceRun allows, so a request that crosses a spared range or a
  // packet edge becomes several device reads.
  for (ULONG done = 0; done < count;) {
    ULONG run = count - done;
    ULONG block = DeviceRun(vcb, physical + done, &run);
    NTSTATUS status = UdfReadDeviceBlocks(vcb, block, out + size_t(done) * vcb->SectorSize, run);
    if (!NT_SUCCESS(status)) return status;
    done += run;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfWritePhysicalBlocks(PIRP_CONTEXT context, PVCB vcb, ULONG physical, ULONG count, PVOID buffer) {
  // Writes go straight to the drive, so a volume with no drive context refuses them.
  if (!vcb->DriveContext) return STATUS_INVALID_DEVICE_REQUEST;
  auto* in = static_cast<UCHAR*>(buffer);
  for (ULONG done = 0; done < count;) {
    ULONG run = count - done;
    ULONG block = DeviceRun(vcb, physical + done, &run);
    NTSTATUS status = UdfScsiWrite10(context, vcb->DriveContext, block, in + size_t(done) * vcb->SectorSize, run);
    if (!NT_SUCCESS(status)) return status;
    done += run;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfReadLogicalBlocks(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG count,
                              PVOID buffer, BOOLEAN mirror) {
  auto* out = static_cast<UCHAR*>(buffer);
  for (ULONG done = 0; done < count;) {
    ULONG physical = MAXULONG;
    ULONG run = UdfMapLogicalBlockMirror(context, vcb, reference, logical + done, count - done, &physical, mirror);
    // A mapping of zero blocks means the address is outside its partition or has no mapping, and
    // the read fails as corrupt.
    if (run == 0) return STATUS_FILE_CORRUPT_ERROR;
    if (run > count - done) run = count - done;
    // Unrecorded blocks are filled with zeros without a device read.
    if (physical == MAXULONG || physical >= UDF_UNRECORDED_PLACEHOLDER) {
      std::memset(out + size_t(done) * vcb->SectorSize, 0, size_t(run) * vcb->SectorSize);
    } else {
      NTSTATUS status = UdfReadPhysicalBlocks(vcb, physical, run, out + size_t(done) * vcb->SectorSize);
      if (!NT_SUCCESS(status)) return status;
    }
    done += run;
  }
  return STATUS_SUCCESS;
}
