// The virtual allocation table as the virtual-partition strategy keeps it:
// read again from the disc at mount and checked against the partition (its
// File Entry, where its bytes lie, its header or trailer, every entry), and
// grown by one entry for each new ICB. The entries live in the virtual
// partition entry, where the mapping reads them; callers hold the
// allocation mutex.
#include <cstring>

#include "udf/record_readers.h"
#include "udf_space.h"

namespace {

constexpr ULONG kVatTag = TAG("Udfy");
constexpr ULONG kHeaderBytes = sizeof(udf::VatHeader);
constexpr ULONG kTrailerBytes = sizeof(udf::VatTrailer);
constexpr ULONG kExtentLengthMask = 0x3FFFFFFF;
// The largest tables a VAT File Entry may describe (the mount's limits).
constexpr ULONGLONG kLargestModern = 0x80009C;
constexpr ULONGLONG kLargest150 = 0x800028;
const STRING kVatId = {22, 22, const_cast<PCHAR>("*UDF Virtual Alloc Tbl")};

struct RetiredEntries {
  ULONG* Entries;
  RetiredEntries* Next;
};

VirtualState& State(PVCB vcb) { return vcb->SpaceManager->Virtual; }

PartitionEntry& VirtualEntry(PVCB vcb) { return vcb->PartitionTable->Entries[State(vcb).VirtualReference]; }

}  // namespace

// Checks the VAT's File Entry against the partition and records where the table's bytes are:
// either embedded in the entry itself (EmbeddedAt, no extents) or as up to UDF_VAT_MAX_EXTENTS
// recorded extents inside the physical partition.
NTSTATUS UdfParseVatIcb(const UCHAR* entry, ULONG sectorSize, USHORT physicalReference, ULONG partitionLength,
                        BOOLEAN modern, VatLayout* out) {
  *out = VatLayout{};
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(entry, sectorSize, &layout))) return STATUS_DISK_CORRUPT_ERROR;
  // A modern VAT must carry the VAT file type, and an old one an unspecified type; in both cases
  // the link count must be zero.
  if (layout.FileType != (modern ? udf::FT_VAT20 : udf::FT_UNSPECIFIED) || layout.LinkCount != 0)
    return STATUS_DISK_CORRUPT_ERROR;
  const ULONGLONG size = layout.InformationLength;
  const ULONGLONG low = modern ? kHeaderBytes + 4 : kTrailerBytes + 4;
  // The size must be a multiple of 4 and hold the framing plus at least one entry, and it may not
  // pass the mount's limit; that limit also keeps the cast below within a ULONG.
  if (size % 4 || size < low || size > (modern ? kLargestModern : kLargest150)) return STATUS_DISK_CORRUPT_ERROR;
  out->TableLength = static_cast<ULONG>(size);
  out->Kind = udf::TagIdentifierOf(entry);
  const UCHAR* ads = entry + layout.FixedPart + layout.EaLength;
  if (layout.DescriptorType == udf::ICB_ALLOC_EMBEDDED) {
    // Embedded data must hold the whole table. EmbeddedAt is its offset from the start of the
    // entry, which the loader copies from.
    if (layout.AdLength < size) return STATUS_DISK_CORRUPT_ERROR;
    out->EmbeddedAt = layout.FixedPart + layout.EaLength;
    return STATUS_SUCCESS;
  }
  ULONG step;
  if (layout.DescriptorType == udf::ICB_ALLOC_SHORT) step = sizeof(udf::ShortAd);
  else if (layout.DescriptorType == udf::ICB_ALLOC_LONG) step = sizeof(udf::LongAd);
  else return STATUS_DISK_CORRUPT_ERROR;
  ULONGLONG covered = 0;
  // The loop stops once the extents cover the size, so descriptors past that point are never read;
  // a zero-length descriptor ends the list early.
  for (ULONG at = 0; at + step <= layout.AdLength && covered < size; at += step) {
    const ULONG length = udf::LoadAt<ULONG>(ads, at);
    const ULONG block = udf::LoadAt<ULONG>(ads, at + 4);
    if ((length & kExtentLengthMask) == 0) break;
    // Only recorded extents of the physical partition hold a table.
    if (length >> 30) return STATUS_DISK_CORRUPT_ERROR;
    // A long descriptor's partition reference, at offset 8, must name the physical partition.
    if (step == sizeof(udf::LongAd) && udf::LoadAt<USHORT>(ads, at + 8) != physicalReference)
      return STATUS_DISK_CORRUPT_ERROR;
    // The block count is rounded up, e.g. 5000 bytes in 2048-byte sectors gives 3 blocks.
    const ULONGLONG blocks = (ULONGLONG(length) + sectorSize - 1) / sectorSize;
    // Comparing against partitionLength - block avoids overflowing block + blocks.
    if (block >= partitionLength || blocks > partitionLength - block) return STATUS_DISK_CORRUPT_ERROR;
    if (out->ExtentCount == UDF_VAT_MAX_EXTENTS) return STATUS_DISK_CORRUPT_ERROR;
    // Only the last extent may end inside a block.
    if (out->ExtentCount && out->Extents[out->ExtentCount - 1].Bytes % sectorSize) return STATUS_DISK_CORRUPT_ERROR;
    out->Extents[out->ExtentCount++] = VatExtent{block, length};
    covered += length;
  }
  // Running out of descriptors before the size is covered leaves the table incomplete.
  if (covered < size) return STATUS_DISK_CORRUPT_ERROR;
  return STATUS_SUCCESS;
}

// Finds the framing (a header at the front for modern tables, a trailer at the end otherwise) and
// the entry array, then checks every entry against writtenEnd.
NTSTATUS UdfParseVatTable(const UCHAR* table, ULONG length, BOOLEAN modern, ULONG writtenEnd, VatFraming* out) {
  *out = VatFraming{};
  if (length % 4) return STATUS_DISK_CORRUPT_ERROR;
  if (modern) {
    if (length < kHeaderBytes) return STATUS_DISK_CORRUPT_ERROR;
    const ULONG header = udf::LoadAt<USHORT>(table, offsetof(udf::VatHeader, LengthOfHeader));
    const ULONG implementationUse = udf::LoadAt<USHORT>(table, offsetof(udf::VatHeader, LengthOfImplementationUse));
    // The header length must lie inside the table, be 4-aligned and equal the fixed header plus
    // its implementation-use bytes.
    if (header < kHeaderBytes || header > length || header % 4 || header != kHeaderBytes + implementationUse)
      return STATUS_DISK_CORRUPT_ERROR;
    out->FramingOffset = 0;
    out->FramingLength = header;
    out->EntryOffset = header;
    // Whatever follows the header is entries, 4 bytes each.
    out->EntryCount = (length - header) / 4;
  } else {
    if (length < kTrailerBytes) return STATUS_DISK_CORRUPT_ERROR;
    const UCHAR* trailer = table + length - kTrailerBytes;
    // The trailer must carry the VAT identifier, and the 16-bit value at offset 24 must equal
    // 0x0150.
    if (!UdfMatchEntityId(trailer, &kVatId) || udf::LoadAt<USHORT>(trailer, 24) != 0x0150)
      return STATUS_DISK_CORRUPT_ERROR;
    out->FramingOffset = length - kTrailerBytes;
    out->FramingLength = kTrailerBytes;
    out->EntryOffset = 0;
    out->EntryCount = (length - kTrailerBytes) / 4;
  }
  // Every entry names a block the partition has recorded, or none.
  for (ULONG i = 0; i < out->EntryCount; ++i) {
    const ULONG block = udf::LoadAt<ULONG>(table, out->EntryOffset + 4 * i);
    if (block != UDF_NO_BLOCK && block >= writtenEnd) return STATUS_DISK_CORRUPT_ERROR;
  }
  return STATUS_SUCCESS;
}

// Reads the VAT again at mount from block VatPosition, parses and checks it, and keeps its File
// Entry (IcbTemplate), its framing and a growable copy of its entries. Buffers already placed in
// the state when a later step fails stay there for UdfFreeVat.
NTSTATUS UdfLoadVat(PIRP_CONTEXT context, PVCB vcb, ULONG writtenEnd) {
  VirtualState& s = State(vcb);
  PartitionEntry& v = VirtualEntry(vcb);
  const ULONG sector = vcb->SectorSize;
  if (vcb->VatPosition == UDF_NO_BLOCK || vcb->VatPosition >= s.PartitionLength) return STATUS_DISK_CORRUPT_ERROR;
  s.IcbTemplate = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, sector, kVatTag));
  if (!s.IcbTemplate) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = UdfReadPhysicalBlocks(vcb, s.PartitionStart + vcb->VatPosition, 1, s.IcbTemplate);
  if (!NT_SUCCESS(status)) return status;
  const USHORT kind = udf::TagIdentifierOf(s.IcbTemplate);
  if ((kind != udf::TAG_FE && kind != udf::TAG_EFE) ||
      !UdfCheckDescriptorTag(context, s.IcbTemplate, kind, sector, vcb->VatPosition))
    return STATUS_DISK_CORRUPT_ERROR;
  VatLayout layout;
  status = UdfParseVatIcb(s.IcbTemplate, sector, s.PhysicalReference, s.PartitionLength, s.Modern, &layout);
  if (!NT_SUCCESS(status)) return status;

  // Rounds up to whole sectors (this mask assumes a power-of-two sector), e.g. 5000 bytes at 2048
  // gives 6144; reads fill whole blocks, so the buffer must hold them.
  const ULONG rounded = (layout.TableLength + sector - 1) & ~(sector - 1);
  auto* table = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, rounded, kVatTag));
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;
  // Frees the staging buffer on every return path, success included.
  NtFinally freeTable([&](bool) { ExFreePool(table); });
  std::memset(table, 0, rounded);
  if (layout.ExtentCount == 0) {
    std::memcpy(table, s.IcbTemplate + layout.EmbeddedAt, layout.TableLength);
  } else {
    ULONG at = 0;
    for (ULONG i = 0; i < layout.ExtentCount && at < layout.TableLength; ++i) {
      ULONG blocks = (layout.Extents[i].Bytes + sector - 1) / sector;
      // The last extent's block count is clamped to what is left of the buffer.
      if (blocks > (rounded - at) / sector) blocks = (rounded - at) / sector;
      status = UdfReadPhysicalBlocks(vcb, s.PartitionStart + layout.Extents[i].Block, blocks, table + at);
      if (!NT_SUCCESS(status)) return status;
      // Parsing made every extent but the last a whole number of blocks, so `at` stays
      // block-aligned for the next read.
      at += layout.Extents[i].Bytes;
    }
  }
  VatFraming framing;
  status = UdfParseVatTable(table, layout.TableLength, s.Modern, writtenEnd, &framing);
  if (!NT_SUCCESS(status)) return status;
  // The mount read the same table: a different count means the disc is not
  // what was mounted.
  if (framing.EntryCount != v.VatEntryCount) return STATUS_DISK_CORRUPT_ERROR;

  s.Framing = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, framing.FramingLength, kVatTag));
  if (!s.Framing) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(s.Framing, table + framing.FramingOffset, framing.FramingLength);
  s.FramingLength = framing.FramingLength;
  // The entries move into an array with room to grow; the mount's array is
  // kept until teardown, for a reader that may still hold it.
  const ULONG capacity = framing.EntryCount + 512;
  auto* entries = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, sizeof(ULONG) * capacity, kVatTag));
  if (!entries) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(entries, table + framing.EntryOffset, sizeof(ULONG) * framing.EntryCount);
  auto* retired = static_cast<RetiredEntries*>(ExAllocatePoolWithTag(PagedPool, sizeof(RetiredEntries), kVatTag));
  if (!retired) {
    ExFreePool(entries);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *retired = RetiredEntries{v.VatEntries, static_cast<RetiredEntries*>(s.Retired)};
  s.Retired = retired;
  v.VatEntries = entries;
  s.EntryCapacity = capacity;
  if (s.Modern) {
    // The header's counts seed the volume's counts, and UdfVatSnapshot writes them back.
    vcb->FileCount = udf::LoadAt<ULONG>(s.Framing, offsetof(udf::VatHeader, NumberOfFiles));
    vcb->DirectoryCount = udf::LoadAt<ULONG>(s.Framing, offsetof(udf::VatHeader, NumberOfDirectories));
  } else {
    // An old-style table has no counts, so both are set to UDF_NO_BLOCK.
    vcb->FileCount = vcb->DirectoryCount = UDF_NO_BLOCK;
  }
  return STATUS_SUCCESS;
}

// Appends a block to the entry array and returns the new entry's index (the count before the
// increment), or UDF_NO_BLOCK when the table is at its limit or memory runs out.
ULONG UdfAppendVatEntry(PVCB vcb, ULONG block) {
  VirtualState& s = State(vcb);
  PartitionEntry& v = VirtualEntry(vcb);
  if (v.VatEntryCount == s.EntryCapacity) {
    // The table may not outgrow what a VAT File Entry may describe.
    const ULONGLONG largest = ((s.Modern ? kLargestModern : kLargest150) - s.FramingLength) / 4;
    if (s.EntryCapacity >= largest) return UDF_NO_BLOCK;
    // Capacity doubles, capped at the limit, e.g. 1000 becomes 2000 unless the limit is lower.
    ULONG capacity = s.EntryCapacity * 2 > largest ? ULONG(largest) : s.EntryCapacity * 2;
    auto* entries = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, sizeof(ULONG) * capacity, kVatTag));
    auto* retired = static_cast<RetiredEntries*>(ExAllocatePoolWithTag(PagedPool, sizeof(RetiredEntries), kVatTag));
    if (!entries || !retired) {
      if (entries) ExFreePool(entries);
      if (retired) ExFreePool(retired);
      return UDF_NO_BLOCK;
    }
    // The old array stays readable through the retired list, because a reader may still hold the
    // old pointer.
    std::memcpy(entries, v.VatEntries, sizeof(ULONG) * v.VatEntryCount);
    *retired = RetiredEntries{v.VatEntries, static_cast<RetiredEntries*>(s.Retired)};
    s.Retired = retired;
    v.VatEntries = entries;
    s.EntryCapacity = capacity;
  }
  v.VatEntries[v.VatEntryCount] = block;
  // UdfWriteVat compares this counter to tell whether appends happened during its write-back.
  s.TableChanges++;
  return v.VatEntryCount++;
}

// Lays out the table as the disc holds it: header then entries for modern tables, entries then
// trailer otherwise. The caller's buffer must hold UdfVatLength bytes, which is also what this
// returns.
ULONG UdfVatSnapshot(PVCB vcb, UCHAR* out) {
  VirtualState& s = State(vcb);
  PartitionEntry& v = VirtualEntry(vcb);
  const ULONG entryBytes = v.VatEntryCount * 4;
  if (s.Modern) {
    std::memcpy(out, s.Framing, s.FramingLength);
    // The counts in the header are replaced with the volume's current counts.
    udf::StoreAt<ULONG>(out, offsetof(udf::VatHeader, NumberOfFiles), vcb->FileCount);
    udf::StoreAt<ULONG>(out, offsetof(udf::VatHeader, NumberOfDirectories), vcb->DirectoryCount);
    std::memcpy(out + s.FramingLength, v.VatEntries, entryBytes);
  } else {
    std::memcpy(out, v.VatEntries, entryBytes);
    std::memcpy(out + entryBytes, s.Framing, s.FramingLength);
  }
  return entryBytes + s.FramingLength;
}

ULONG UdfVatLength(PVCB vcb) { return VirtualEntry(vcb).VatEntryCount * 4 + State(vcb).FramingLength; }

// Frees every array on the retired list, including the mount's, together with the framing and the
// template, and clears their pointers.
void UdfFreeVat(PVCB vcb) {
  VirtualState& s = State(vcb);
  for (auto* r = static_cast<RetiredEntries*>(s.Retired); r;) {
    RetiredEntries* next = r->Next;
    if (r->Entries) ExFreePool(r->Entries);
    ExFreePool(r);
    r = next;
  }
  s.Retired = nullptr;
  if (s.Framing) ExFreePool(s.Framing);
  if (s.IcbTemplate) ExFreePool(s.IcbTemplate);
  s.Framing = nullptr;
  s.IcbTemplate = nullptr;
}
