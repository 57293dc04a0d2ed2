// The VAT's write-back at the end of a recording: the table and its counts
// copied whole under the metadata write-back mutex and the allocation mutex
// (appends go on meanwhile and reach the next write-back), then, still
// under the metadata write-back mutex, its
// blocks when it does not fit in its entry and fifteen copies of its File
// Entry, each at a new block, the last one the last block recorded, all
// through the packet cache. The entry is built by the File Entry writer
// above, through the routine it installs (UdfSetVatEntryRoutine), as every
// other entry is. A volume that turned read-only records the last table's
// entry again at the end instead.
#include <cstring>

#include "udf/record_readers.h"
#include "udf_packets.h"
#include "udf_space.h"

namespace {

constexpr ULONG kVatTag = TAG("Udfy");
constexpr ULONG kIcbCopies = 15;

UDF_VAT_ENTRY_ROUTINE g_buildEntry = nullptr;

NTSTATUS Stage(PIRP_CONTEXT context, PVCB vcb, ULONG physical, const UCHAR* data, ULONG bytes) {
  return UdfWriteBlocks(context, const_cast<UCHAR*>(data), ULONGLONG(physical) << vcb->SectorShift, bytes);
}

// The run of `blocks` from partition block `start` as the ranges lie, piece
// by piece in recording order: fn(physical, run, done) for each until it
// fails. A run that does not map: STATUS_FILE_CORRUPT_ERROR.
template <typename Piece>
NTSTATUS ForEachPiece(PIRP_CONTEXT context, PVCB vcb, ULONG start, ULONG blocks, Piece fn) {
  ULONG physical = vcb->SpaceManager->Virtual.PartitionStart + start;
  ULONG position = UdfSpaceToRecorded(context, vcb, physical);
  for (ULONG done = 0; done < blocks;) {
    const ULONG run = UdfSpaceRunLimit(context, vcb, physical, blocks - done);
    if (run == 0 || physical == UDF_NO_BLOCK) return STATUS_FILE_CORRUPT_ERROR;
    NTSTATUS status = fn(physical, run, done);
    if (!NT_SUCCESS(status)) return status;
    done += run;
    position += run;
    physical = UdfSpaceToLogical(context, vcb, position);
  }
  return STATUS_SUCCESS;
}

// The table's own blocks: allocated as one run and written piece by piece
// as the ranges lie; one long descriptor per contiguous piece (at most
// UDF_VAT_MAX_EXTENTS, as the mount reads them). Every piece is in `taken`
// until it is staged.
NTSTATUS WriteTable(PIRP_CONTEXT context, PVCB vcb, const UCHAR* table, ULONG length, udf::LongAd* ads,
                    PULONG adCount, UdfTakenRuns* taken) {
  const VirtualState& s = vcb->SpaceManager->Virtual;
  const ULONG sector = vcb->SectorSize;
  const ULONG blocks = (length + sector - 1) / sector;
  const ULONG start = UdfAllocateRun(context, vcb, s.PhysicalReference, blocks, 0);
  if (start == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  NTSTATUS status = ForEachPiece(context, vcb, start, blocks, [&](ULONG physical, ULONG run, ULONG) {
    taken->AddDevice(s.PhysicalReference, physical, run);
    return STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(status)) return status;
  *adCount = 0;
  return ForEachPiece(context, vcb, start, blocks, [&](ULONG physical, ULONG run, ULONG done) -> NTSTATUS {
    const ULONG bytes = done + run == blocks ? length - done * sector : run * sector;
    NTSTATUS staged = Stage(context, vcb, physical, table + size_t(done) * sector, bytes);
    if (!NT_SUCCESS(staged)) return staged;
    taken->Staged(physical, run);
    const ULONG block = physical - s.PartitionStart;
    udf::LongAd* last = *adCount ? &ads[*adCount - 1] : nullptr;
    if (last && last->ExtentLocation.LogicalBlockNumber + last->ExtentLength / sector == block) {
      last->ExtentLength += bytes;
    } else {
      if (*adCount == UDF_VAT_MAX_EXTENTS) return STATUS_DISK_FULL;
      ads[(*adCount)++] = udf::LongAd{bytes, udf::LbAddr{block, s.PhysicalReference}, {}};
    }
    return STATUS_SUCCESS;
  });
}

// The table, when it does not fit in its entry, then the entry's copies.
// Blocks taken and not staged are left in `taken` for the caller to give
// back when this fails.
NTSTATUS WriteUnderMetadataMutex(PIRP_CONTEXT context, PVCB vcb, const UCHAR* table, ULONG length,
                                 ULONGLONG firstId, UCHAR* icb, UdfTakenRuns* taken) {
  const VirtualState& s = vcb->SpaceManager->Virtual;
  udf::LongAd ads[UDF_VAT_MAX_EXTENTS];
  ULONG adCount = 0;
  if (length > UdfVatEmbeddedRoom(vcb)) {
    NTSTATUS status = WriteTable(context, vcb, table, length, ads, &adCount, taken);
    if (!NT_SUCCESS(status)) return status;
  }
  for (ULONG copy = 0; copy < kIcbCopies; ++copy) {
    const ULONG block = UdfAllocateRun(context, vcb, s.PhysicalReference, 1, 0);
    if (block == UDF_NO_BLOCK) return STATUS_DISK_FULL;
    taken->AddDevice(s.PhysicalReference, s.PartitionStart + block, 1);
    NTSTATUS status =
        g_buildEntry(context, vcb, icb, block, firstId + copy, table, length, adCount ? ads : nullptr, adCount);
    if (status == STATUS_BUFFER_OVERFLOW) return STATUS_DISK_FULL;  // more pieces than the entry names
    if (!NT_SUCCESS(status)) return status;
    status = Stage(context, vcb, s.PartitionStart + block, icb, vcb->SectorSize);
    if (!NT_SUCCESS(status)) return status;
    taken->Staged(s.PartitionStart + block, 1);
    vcb->VatPosition = block;
  }
  return STATUS_SUCCESS;
}

// A volume that turned read-only (a write that failed, or no room) records
// no new table: the one in memory may name ICBs that never reached the
// disc. What it does record is the last table's File Entry again, fifteen
// times straight at the drive's next writable address, so that the last
// blocks recorded hold it and the disc mounts with that table, whatever was
// recorded after it. Returns STATUS_MEDIA_WRITE_PROTECTED when it did (the
// changes since are not recorded), STATUS_DISK_FULL without a next
// writable address, or the drive's failure.
NTSTATUS RecordLastEntryAgain(PIRP_CONTEXT context, PVCB vcb) {
  PDRIVE_CONTEXT drive = vcb->DriveContext;
  const VirtualState& s = vcb->SpaceManager->Virtual;
  if (!drive || vcb->VatPosition == UDF_NO_BLOCK) return STATUS_DISK_FULL;
  UdfSynchronizeCache(drive);
  NTSTATUS status = UdfRefreshTrackInfo(drive);
  if (!NT_SUCCESS(status)) return status;
  const ULONG next = UdfGetNextWritableAddress(vcb);
  if (next == MAXULONG || next < s.PartitionStart || next - s.PartitionStart + kIcbCopies > s.PartitionLength)
    return STATUS_DISK_FULL;
  auto* icb = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kVatTag));
  if (!icb) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeIcb([&](bool) { ExFreePool(icb); });
  // The entry as the disc holds it (the cache may hold a copy whose flush
  // failed); when the disc does not hold it, the entry read at mount.
  status = UdfReadDeviceBlocks(vcb, s.PartitionStart + vcb->VatPosition, icb, 1);
  const USHORT kind = udf::TagIdentifierOf(icb);
  if (!NT_SUCCESS(status) || (kind != udf::TAG_FE && kind != udf::TAG_EFE) ||
      !UdfCheckDescriptorTag(context, icb, kind, vcb->SectorSize, vcb->VatPosition))
    std::memcpy(icb, s.IcbTemplate, vcb->SectorSize);
  for (ULONG copy = 0; copy < kIcbCopies; ++copy) {
    const ULONG block = next - s.PartitionStart + copy;
    UDF_SET_FIELD(icb, DescriptorTag, TagLocation, block);
    UdfSetDescriptorCrc(icb);
    UdfSetTagChecksum(icb);
    status = UdfScsiWrite10(context, drive, next + copy, icb, 1);
    if (!NT_SUCCESS(status)) return status;
    vcb->VatPosition = block;
  }
  status = UdfSynchronizeCache(drive);
  return NT_SUCCESS(status) ? STATUS_MEDIA_WRITE_PROTECTED : status;
}

}  // namespace

void UdfSetVatEntryRoutine(UDF_VAT_ENTRY_ROUTINE routine) { g_buildEntry = routine; }

ULONG UdfVatEmbeddedRoom(PVCB vcb) {
  const ULONG fixed = vcb->UdfRevision >= 0x200 ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry);
  return vcb->SectorSize > fixed ? vcb->SectorSize - fixed : 0;
}

NTSTATUS UdfWriteVat(PIRP_CONTEXT context, PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m->Virtual.IcbTemplate) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG sector = vcb->SectorSize;
  if (vcb->VcbState & VCB_STATE_READ_ONLY) {
    UdfAcquireAllocationMutex(context, vcb);
    const bool dirty = m->StateDirty;
    UdfReleaseAllocationMutex(context, vcb);
    if (!dirty) return STATUS_SUCCESS;
    NTSTATUS status;
    UdfAcquireMetadataMutex(context, vcb);
    {
      NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
      status = RecordLastEntryAgain(context, vcb);
    }
    // Written once: the changes it could not record are not tried again.
    UdfAcquireAllocationMutex(context, vcb);
    m->StateDirty = FALSE;
    UdfReleaseAllocationMutex(context, vcb);
    return status;
  }

  if (!g_buildEntry) return STATUS_INVALID_DEVICE_REQUEST;
  UdfAcquireAllocationMutex(context, vcb);
  const bool dirty = m->StateDirty;
  UdfReleaseAllocationMutex(context, vcb);
  if (!dirty) return STATUS_SUCCESS;  // nothing changed: nothing to record

  // The copies' unique ids, taken before the metadata mutex (the volume
  // mutex ranks above it).
  UdfAcquireVcbMutex(context, vcb);
  const ULONGLONG firstId = vcb->VolumeUniqueId;
  vcb->VolumeUniqueId += kIcbCopies;
  UdfReleaseVcbMutex(context, vcb);

  NTSTATUS status;
  UdfTakenRuns taken;
  ULONG changes = 0, files = 0, directories = 0;
  UCHAR* table = nullptr;
  NtFinally freeTable([&](bool) {
    if (table) ExFreePool(table);
  });
  UdfAcquireMetadataMutex(context, vcb);
  {
    NtFinally release([&](bool) { UdfReleaseMetadataMutex(context, vcb); });
    // The table as it stands, taken whole while nothing can append to it,
    // and under the metadata mutex: an entry's write-back moves its table
    // entry and counts the names its directory's new stream adds or drops
    // (UdfJoinUnwrittenCounts) under it, in two steps the table recorded
    // must not fall between (its counts would not be the tree it maps).
    UdfAcquireAllocationMutex(context, vcb);
    if (!m->StateDirty) {
      UdfReleaseAllocationMutex(context, vcb);
      return STATUS_SUCCESS;  // another write-back recorded it meanwhile
    }
    const ULONG length = UdfVatLength(vcb);
    // What the table recorded holds: its entries (counted by their changes)
    // and, in its header, the file and folder counts as they are now.
    changes = m->Virtual.TableChanges;
    files = vcb->FileCount;
    directories = vcb->DirectoryCount;
    table = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(length) + 2 * sector, kVatTag));
    if (table) {
      std::memset(table, 0, size_t(length) + 2 * sector);
      UdfVatSnapshot(vcb, table);
    }
    UdfReleaseAllocationMutex(context, vcb);
    if (!table) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* icb = table + ((length + sector - 1) / sector) * sector;
    status = WriteUnderMetadataMutex(context, vcb, table, length, firstId, icb, &taken);
  }
  // What a failed write-back took and never staged is no block still to be
  // written: left pending, the next flush of a write-once disc would wait
  // for it before it closes the recording. (What it staged is written by
  // that flush; the next write-back writes the table again, whole.)
  if (!NT_SUCCESS(status)) taken.GiveBack(context, vcb);
  // Clean only when the table recorded is the table now, its counts too (a
  // name added or removed meanwhile changes them outside the metadata
  // mutex); a failure leaves it dirty, to be written again, whole, by the
  // next write-back.
  UdfAcquireAllocationMutex(context, vcb);
  m->StateDirty = !NT_SUCCESS(status) || m->Virtual.TableChanges != changes || vcb->FileCount != files ||
                  vcb->DirectoryCount != directories;
  UdfReleaseAllocationMutex(context, vcb);
  return status;
}
