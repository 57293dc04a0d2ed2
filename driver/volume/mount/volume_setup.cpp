// The volume's system files, set up at mount: the virtual allocation table of
// a write-once volume, the space bitmap file, the metadata file with its
// mirror and bitmap, the root directory and the volume stream.
#include <cstddef>

#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "udf_mount.h"

namespace {

constexpr ULONG kBufferTag = TAG("Udfx");
constexpr ULONG kVatTag = TAG("Udfv");
constexpr ULONG kVatCandidates = 32;
constexpr int kVatRounds = 4;  // fresh last recorded addresses asked for
constexpr ULONG kVatWalkRun = 32;  // blocks read at a time below the candidates
constexpr ULONG kVat150Trailer = sizeof(udf::VatTrailer);
constexpr ULONG kVatHeader = sizeof(udf::VatHeader);
const STRING kVatId = {22, 22, const_cast<PCHAR>("*UDF Virtual Alloc Tbl")};
const WCHAR kRootName[] = u"\\";

template <typename T>
T Field(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

LARGE_INTEGER FileId(ULONG block, ULONG high) {
  LARGE_INTEGER id;
  id.LowPart = block;
  id.HighPart = static_cast<LONG>(high);
  return id;
}

// Reads a whole small file (the virtual allocation table) through its
// recorded extents or from the entry that embeds it.
NTSTATUS ReadFileData(PIRP_CONTEXT context, PVCB vcb, IcbContext* icb, ULONG size, UCHAR** out) {
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size + vcb->SectorSize, kVatTag));
  if (!data) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(data, 0, size + vcb->SectorSize);
  FileEntryLayout layout;
  NTSTATUS status = UdfCheckFileEntry(icb->Entry.Data, vcb->SectorSize, &layout);
  if (NT_SUCCESS(status) && layout.DescriptorType == AdEmbedded) {
    if (layout.AdLength < size) status = STATUS_FILE_CORRUPT_ERROR;
    else std::memcpy(data, icb->Entry.Data + layout.FixedPart + layout.EaLength, size);
  } else if (NT_SUCCESS(status)) {
    LARGE_MCB mcb;
    FsRtlInitializeLargeMcb(&mcb, PagedPool);
    USHORT partition;
    ULONGLONG covered = UdfLoadAdsIntoMcb(context, icb, &mcb, &partition);
    if (covered < size) status = STATUS_FILE_CORRUPT_ERROR;
    ULONG blocks = (size + vcb->SectorSize - 1) >> vcb->SectorShift;
    for (ULONG b = 0; NT_SUCCESS(status) && b < blocks;) {
      ULONG run = 0;
      ULONG lbn = UdfMcbLookup(&mcb, b, &run);
      if (lbn == MAXULONG || run == 0) {
        status = STATUS_FILE_CORRUPT_ERROR;
        break;
      }
      if (run > blocks - b) run = blocks - b;
      status = UdfReadPhysicalBlocks(vcb, lbn, run, data + size_t(b) * vcb->SectorSize);
      b += run;
    }
    FsRtlUninitializeLargeMcb(&mcb);
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(data, kVatTag);
    return status;
  }
  *out = data;
  return STATUS_SUCCESS;
}

// One VAT candidate: TRUE with the entries stored in the virtual entry.
bool TryVatCandidate(PIRP_CONTEXT context, PVCB vcb, ULONG candidate, UCHAR* block) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  USHORT physical = MAXUSHORT;
  for (USHORT i = 0; i < t->EntryCount && physical == MAXUSHORT; ++i) {
    const PartitionEntry& e = t->Entries[i];
    if (e.Kind == PartitionPhysical && candidate >= e.Start && candidate - e.Start < e.Length) physical = i;
  }
  if (physical == MAXUSHORT) return false;
  ULONG logical = candidate - t->Entries[physical].Start;
  if (!NT_SUCCESS(UdfReadPhysicalBlocks(vcb, candidate, 1, block))) return false;
  USHORT id = Field<USHORT>(block);
  if ((id != udf::TAG_FE && id != udf::TAG_EFE) || !UdfCheckDescriptorTag(context, block, id, vcb->SectorSize, logical))
    return false;
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(block, vcb->SectorSize, &layout))) return false;
  bool modern = vcb->UdfRevision > 0x0150;
  if (layout.FileType != (modern ? udf::FT_VAT20 : udf::FT_UNSPECIFIED) || layout.LinkCount != 0) return false;
  ULONGLONG size = layout.InformationLength;
  ULONGLONG low = modern ? kVatHeader + 4 : kVat150Trailer + 4, high = modern ? 0x80009C : 0x800028;
  if (size % 4 || size < low || size > high) return false;
  vcb->VatPosition = logical;
  IcbContext icb{};
  icb.Vcb = vcb;
  icb.EntryKind = id;
  icb.Entry.Data = block;
  icb.Entry.Partition = physical;
  icb.Entry.Block = logical;
  UCHAR* data = nullptr;
  NTSTATUS status = ReadFileData(context, vcb, &icb, static_cast<ULONG>(size), &data);
  icb.Entry.Data = nullptr;
  UdfUnpinView(context, &icb.Walk);
  if (!NT_SUCCESS(status)) return false;
  ULONG header;
  if (modern) {
    header = Field<USHORT>(data + offsetof(udf::VatHeader, LengthOfHeader));
    // The header length comes from the disc: it must leave the entries inside the file.
    if (header < kVatHeader || header > size || header % 4) {
      ExFreePoolWithTag(data, kVatTag);
      return false;
    }
  } else {
    const UCHAR* trailer = data + size - kVat150Trailer;
    if (!UdfMatchEntityId(trailer, &kVatId) || Field<USHORT>(trailer + 24) != 0x0150) {
      ExFreePoolWithTag(data, kVatTag);
      return false;
    }
    header = 0;
  }
  ULONG entries = static_cast<ULONG>((size - (modern ? header : kVat150Trailer)) / 4);
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    PartitionEntry& e = t->Entries[i];
    if (e.Kind != PartitionVirtual) continue;
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&e.VatEntries));
    e.VatEntries = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, sizeof(ULONG) * (entries ? entries : 1), kVatTag));
    if (!e.VatEntries) break;
    std::memcpy(e.VatEntries, data + header, sizeof(ULONG) * entries);
    e.VatEntryCount = entries;
    break;
  }
  ExFreePoolWithTag(data, kVatTag);
  // A write-once disc records its integrity descriptor once, at the format:
  // the unique ids given since are recorded last by the table's own entry,
  // which took the last of them. New ids follow it.
  const ULONGLONG lastId = id == udf::TAG_EFE ? UDF_FIELD(block, ExtendedFileEntry, UniqueId)
                                              : UDF_FIELD(block, FileEntry, UniqueId);
  if (lastId + 1 > lastId && lastId + 1 > vcb->VolumeUniqueId) vcb->VolumeUniqueId = lastId + 1;
  return true;
}

// A block that may be a VAT entry: a File Entry or Extended File Entry tag
// naming its own place in the physical partition that holds it.
bool LooksLikeEntryAt(PVCB vcb, const UCHAR* block, ULONG physical) {
  const USHORT id = Field<USHORT>(block);
  if (id != udf::TAG_FE && id != udf::TAG_EFE) return false;
  const PPARTITION_TABLE t = vcb->PartitionTable;
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    const PartitionEntry& e = t->Entries[i];
    if (e.Kind == PartitionPhysical && physical >= e.Start && physical - e.Start < e.Length)
      return Field<ULONG>(block + offsetof(udf::DescriptorTag, TagLocation)) == physical - e.Start;
  }
  return false;
}

// A recording cut between its data and the table's entry that ends it
// leaves only data among the last blocks: more than the candidates reach
// when more than a few blocks were written since the last table. Every table
// recorded before lies below, whole (write-once media record in order, the
// table's blocks and the ICBs it names before its entry), so the latest one
// is the entry nearest below: walked back to the start of the partition, a
// run of blocks at a time (one by one where a run does not read).
bool FindVatBelow(PIRP_CONTEXT context, PVCB vcb, ULONG below, UCHAR* block) {
  const ULONG sector = vcb->SectorSize;
  auto* run = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(kVatWalkRun) * sector, kBufferTag));
  if (!run) return false;
  NtFinally freeRun([&](bool) { ExFreePoolWithTag(run, kBufferTag); });
  const PPARTITION_TABLE t = vcb->PartitionTable;
  ULONG floor = MAXULONG;
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    const PartitionEntry& e = t->Entries[i];
    if (e.Kind == PartitionPhysical && below > e.Start && below - e.Start <= e.Length && e.Start < floor) floor = e.Start;
  }
  if (floor == MAXULONG) return false;
  for (ULONG end = below; end > floor;) {
    const ULONG count = end - floor < kVatWalkRun ? end - floor : kVatWalkRun;
    const ULONG first = end - count;
    const bool whole = NT_SUCCESS(UdfReadPhysicalBlocks(vcb, first, count, run));
    for (ULONG i = count; i-- > 0;) {
      UCHAR* candidate = run + size_t(i) * sector;
      if (!whole && !NT_SUCCESS(UdfReadPhysicalBlocks(vcb, first + i, 1, candidate))) continue;
      if (LooksLikeEntryAt(vcb, candidate, first + i) && TryVatCandidate(context, vcb, first + i, block)) return true;
    }
    end = first;
  }
  return false;
}

NTSTATUS FindVat(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->LastRecordedBlock < 256) return STATUS_UNRECOGNIZED_VOLUME;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, vcb->SectorSize, kBufferTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeBlock([&](bool) { ExFreePoolWithTag(block, kBufferTag); });
  for (int round = 0; round < kVatRounds; ++round) {
    ULONG last = vcb->LastRecordedBlock;
    for (ULONG i = 0; i < kVatCandidates && i <= last; ++i)
      if (TryVatCandidate(context, vcb, last - i, block)) return STATUS_SUCCESS;
    ULONG again = 0;
    if (!NT_SUCCESS(UdfGetLastRecordedAddress(vcb, vcb->DriveContext, &again)) || again == last) break;
    vcb->LastRecordedBlock = again;
  }
  // None among the last blocks: the latest table below them. The walk
  // reaches the blocks 150 and 152 below the last (where a closed CD's table
  // lies, behind its run-out) in its turn: tried before it, an older table
  // there won over a later one above it.
  const ULONG last = vcb->LastRecordedBlock;
  if (last >= kVatCandidates && FindVatBelow(context, vcb, last + 1 - kVatCandidates, block)) return STATUS_SUCCESS;
  return STATUS_DISK_CORRUPT_ERROR;
}

// Reads a metadata system file's entry in the physical partition below the
// metadata partition and loads its extents.
NTSTATUS LoadMetadataFile(PIRP_CONTEXT context, PVCB vcb, const PartitionEntry& meta, ULONG location, UCHAR fileType,
                          PLARGE_MCB* map, PFCB* slot, NODE_TYPE_CODE kind, ULONG high) {
  IcbContext icb{};
  icb.Vcb = vcb;
  NTSTATUS status = UdfMapMetadataBlock(context, &icb.Entry, vcb, FALSE, meta.PhysicalReference, location, vcb->SectorSize);
  NtFinally release([&](bool) { UdfReleaseIcbContext(context, &icb); });
  if (!NT_SUCCESS(status)) return STATUS_DISK_CORRUPT_ERROR;
  USHORT id = Field<USHORT>(icb.Entry.Data);
  icb.EntryKind = id;
  FileEntryLayout layout;
  if ((id != udf::TAG_FE && id != udf::TAG_EFE) || !UdfCheckDescriptorTag(context, icb.Entry.Data, id, vcb->SectorSize, location) ||
      !NT_SUCCESS(UdfCheckFileEntry(icb.Entry.Data, vcb->SectorSize, &layout)) || layout.FileType != fileType ||
      layout.LinkCount != 0)
    return STATUS_DISK_CORRUPT_ERROR;
  if (map) {
    if (!*map && !(*map = UdfNewMcb())) return STATUS_INSUFFICIENT_RESOURCES;
    USHORT partition;
    if (UdfLoadAdsIntoMcb(context, &icb, *map, &partition) != layout.InformationLength) return STATUS_DISK_CORRUPT_ERROR;
  }
  PFCB fcb = UdfCreateSystemFcb(context, vcb, location, high, kind);
  *slot = fcb;
  fcb->Header.FileSize.QuadPart = static_cast<LONGLONG>(layout.InformationLength);
  fcb->Header.ValidDataLength = fcb->Header.FileSize;
  fcb->Header.AllocationSize.QuadPart = static_cast<LONGLONG>(layout.InformationLength + vcb->SectorSize - 1) &
                                        ~LONGLONG(vcb->SectorSize - 1);
  return UdfLoadFcbExtents(context, fcb, &icb);
}

void DropMcb(PLARGE_MCB* map) {
  if (*map) {
    FsRtlUninitializeLargeMcb(*map);
    UdfFreePoolAndClear(reinterpret_cast<PVOID*>(map));
  }
}

}  // namespace

PFCB UdfCreateSystemFcb(PIRP_CONTEXT context, PVCB vcb, ULONG block, ULONG high, NODE_TYPE_CODE kind) {
  BOOLEAN existed = FALSE;
  UdfAcquireVcbMutex(context, vcb);
  NtFinally release([&](bool) { UdfReleaseVcbMutex(context, vcb); });
  PFCB fcb = UdfLookupOrCreateFcb(context, FileId(block, high), kind, &existed);
  fcb->FcbState |= FCB_STATE_CONDITION_FIXED;
  fcb->FcbCondition = FcbGood;
  fcb->FcbReference++;
  fcb->FcbUserReference++;
  vcb->VcbReference++;
  vcb->VcbUserReference++;
  return fcb;
}

NTSTATUS UdfInitVolumeStreams(PIRP_CONTEXT context, PVCB vcb) {
  PPARTITION_TABLE t = vcb->PartitionTable;
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept(
      [&] {
        // The metadata stream first: every later read of metadata goes
        // through it. Its offsets are given to disc blocks on first use.
        PFCB stream = UdfCreateSystemFcb(context, vcb, 0, 0, UDF_NTC_FCB_METADATA);
        vcb->MetadataStreamFcb = stream;
        stream->FcbState |= FCB_STATE_INITIALIZED | FCB_STATE_METADATA_STREAM;
        status = UdfCreateCacheMap(&vcb->PacketCacheMap, PagedPool, MAXULONG, vcb->SectorSize);
        if (NT_SUCCESS(status)) status = UdfOpenStreamFile(context, vcb, stream);
        if (!NT_SUCCESS(status)) return;
        if (t->KindsPresent & UDF_KIND_VIRTUAL) {
          status = FindVat(context, vcb);
          if (!NT_SUCCESS(status)) return;
          vcb->VatFcb = UdfCreateSystemFcb(context, vcb, 0, 0, UDF_NTC_FCB_INDEX);
        } else if (vcb->VcbState & VCB_STATE_SPACE_BITMAP) {
          // The bitmap file: one extent in the physical partition.
          const PartitionEntry& p = t->Entries[t->PhysicalReference];
          ULONG length = vcb->SpaceSetExtent[0] & 0x3FFFFFFF;
          PFCB fcb = UdfCreateSystemFcb(context, vcb, vcb->SpaceSetExtent[1], 0x80000000u, UDF_NTC_FCB_INDEX);
          vcb->VatFcb = fcb;
          UdfAcquireFcbMutex(context, fcb);
          fcb->Header.AllocationSize.QuadPart = (length + vcb->SectorSize - 1) & ~(vcb->SectorSize - 1);
          fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = length;
          FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
          fcb->FcbState |= FCB_STATE_MCB_INITIALIZED;
          UdfMcbSetRun(&fcb->ExtentMcb, 0, p.Start + vcb->SpaceSetExtent[1], (length + vcb->SectorSize - 1) >> vcb->SectorShift);
          UdfReleaseFcbMutex(context, fcb);
        }
        if (t->KindsPresent & UDF_KIND_METADATA) {
          const PartitionEntry* meta = nullptr;
          USHORT reference = 0;
          for (USHORT i = 0; i < t->EntryCount && !meta; ++i)
            if (t->Entries[i].Kind == PartitionMetadata) meta = &t->Entries[(reference = i)];
          status = LoadMetadataFile(context, vcb, *meta, meta->MetadataFileLocation, udf::FT_METADATA, &t->MetadataMap,
                                    &vcb->MetadataFileFcb, UDF_NTC_FCB_INDEX, reference);
          if (!NT_SUCCESS(status)) return;
          vcb->VcbState &= ~ULONG(VCB_STATE_MIRROR_IN_USE);
          if (meta->MetadataFlags & 1) {
            NTSTATUS mirror = STATUS_UNSUCCESSFUL;
            NtTryExcept(
                [&] {
                  mirror = LoadMetadataFile(context, vcb, *meta, meta->MirrorFileLocation, udf::FT_METADATA_MIRROR,
                                            &t->MirrorMap, &vcb->MetadataMirrorFcb, UDF_NTC_FCB_DATA, 0);
                },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS) {});
            if (NT_SUCCESS(mirror)) vcb->VcbState |= VCB_STATE_MIRROR_IN_USE;
            else DropMcb(&t->MirrorMap);
          }
          if (meta->BitmapFileLocation != MAXULONG) {
            // A bitmap whose entry does not read leaves the files readable:
            // its file is kept (the write-back of a rebuilt bitmap writes
            // through it), and the space manager and the mount's check
            // decide whether the volume may take changes.
            const ULONG high = 0x80000000u | reference;
            NTSTATUS bitmap = STATUS_UNSUCCESSFUL;
            NtTryExcept(
                [&] {
                  bitmap = LoadMetadataFile(context, vcb, *meta, meta->BitmapFileLocation, udf::FT_METADATA_BITMAP,
                                            nullptr, &vcb->MetadataBitmapFcb, UDF_NTC_FCB_INDEX, high);
                },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS code) { bitmap = code; });
            if (bitmap == STATUS_INSUFFICIENT_RESOURCES) {
              status = bitmap;
              return;
            }
            if (!NT_SUCCESS(bitmap)) {
              vcb->MetadataBitmapUnread = TRUE;
              if (!vcb->MetadataBitmapFcb)
                vcb->MetadataBitmapFcb =
                    UdfCreateSystemFcb(context, vcb, meta->BitmapFileLocation, high, UDF_NTC_FCB_INDEX);
            }
          }
        }
      },
      [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
      [&](NTSTATUS code) { status = code == STATUS_INSUFFICIENT_RESOURCES ? code : STATUS_DISK_CORRUPT_ERROR; });
  return status;
}

namespace {

// A copy the load refused stays zeros: at least one must have been read.
bool SparingTablesLoaded(PPARTITION_TABLE t) {
  for (ULONG i = 0; t->SparingCopies && i < t->SparingCopyCount; ++i)
    if (t->SparingCopies[i] && udf::LoadAt<USHORT>(t->SparingCopies[i], 0) == udf::TAG_SPARING_TABLE) return true;
  return false;
}

}  // namespace

void UdfFinishMount(PIRP_CONTEXT context, PVCB vcb, const UCHAR* fsd) {
  const auto* f = reinterpret_cast<const udf::FileSetDescriptor*>(fsd);
  // The root's file identifier is the one a directory entry naming it gives,
  // so that every road to the root finds one record.
  PFCB root = UdfCreateSystemFcb(context, vcb, f->RootDirectoryIcb.ExtentLocation.LogicalBlockNumber,
                                 f->RootDirectoryIcb.ExtentLocation.PartitionReferenceNumber, UDF_NTC_FCB_ROOT);
  vcb->RootIndexFcb = root;
  IcbContext icb{};
  NtFinally release([&](bool) { UdfReleaseIcbContext(context, &icb); });
  NTSTATUS status = UdfReadIcbBlock(context, &icb, root);
  if (NT_SUCCESS(status)) status = UdfFindActiveFe(context, &icb, 10);
  if (NT_SUCCESS(status)) status = UdfInitFcbFromFe(context, root, &icb);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  root->FullName.Buffer = const_cast<PWCH>(kRootName);
  root->FullName.Length = root->FullName.MaximumLength = sizeof(WCHAR);
  root->FinalNameLength = 0;

  PFCB stream = UdfCreateSystemFcb(context, vcb, 0, 0, UDF_NTC_FCB_DATA);
  vcb->VolumeStreamFcb = stream;
  // The volume was created when its root was: the root's entry holds the
  // volume's creation time (a query of the root reports none of its own).
  stream->CreationTime = root->CreationTime;
  ULONG blocks = 0;
  PPARTITION_TABLE t = vcb->PartitionTable;
  for (USHORT i = 0; i < t->EntryCount; ++i)
    if (t->Entries[i].Kind == PartitionPhysical && t->Entries[i].Start + t->Entries[i].Length > blocks)
      blocks = t->Entries[i].Start + t->Entries[i].Length;
  UdfAcquireFcbMutex(context, stream);
  FsRtlInitializeLargeMcb(&stream->ExtentMcb, PagedPool);
  stream->FcbState |= FCB_STATE_MCB_INITIALIZED | FCB_STATE_INITIALIZED;
  if (blocks) UdfMcbSetRun(&stream->ExtentMcb, 0, 0, blocks);
  stream->Header.AllocationSize.QuadPart = stream->Header.FileSize.QuadPart = stream->Header.ValidDataLength.QuadPart =
      LONGLONG(blocks) << vcb->SectorShift;
  UdfReleaseFcbMutex(context, stream);

  // The packet cache, through which every block the volume writes goes.
  UdfAcquireVcbMutex(context, vcb);
  status = UdfCreatePacketCache(vcb, &vcb->PacketCache);
  if (NT_SUCCESS(status)) vcb->VcbState |= VCB_STATE_PACKET_CACHE_MADE;
  UdfReleaseVcbMutex(context, vcb);
  if (NT_ERROR(status)) UdfRaiseWithStatus(context, status);

  // The space manager: a strategy this driver cannot run, or a space bitmap
  // that disagrees with its partition, leaves the volume read-only and
  // nothing is ever written from it; so does an integrity descriptor the
  // write-back could not rewrite truthfully.
  vcb->WriteRefusal = UdfCreateSpaceManager(context, vcb);
  if (NT_SUCCESS(vcb->WriteRefusal) && vcb->SpaceManager && vcb->SpaceManager->Type != UdfSpaceNone) {
    UdfSetPacketSpaceRoutines(vcb->PacketCache, UdfPacketSpaceRoutines());
    vcb->WriteRefusal = UdfCheckIntegrityForWrite(context, vcb);
    // A packet that fails is moved to a spare: not without the sparing tables.
    if (NT_SUCCESS(vcb->WriteRefusal) && (t->KindsPresent & UDF_KIND_SPARABLE) && !SparingTablesLoaded(t))
      vcb->WriteRefusal = STATUS_DISK_CORRUPT_ERROR;
  } else if (NT_SUCCESS(vcb->WriteRefusal)) {
    vcb->WriteRefusal = STATUS_NOT_SUPPORTED;  // nothing tells the volume's free space
  }

  UdfAcquireVcbMutex(context, vcb);
  PDRIVE_CONTEXT c = vcb->DriveContext;
  bool driveWrites = (c->DriveFlags & UDF_DRIVE_CAN_WRITE) && (c->DriveFlags & (UDF_DRIVE_FIXED_PACKETS | UDF_DRIVE_INCREMENTAL));
  if (!driveWrites) vcb->WriteRefusal = STATUS_SUCCESS;  // not this volume's doing
  // The drive lost writes of a volume on it that programs were told were
  // written, and the host has not yet been told (it lets the drive go): a
  // volume mounted on it again (a verify that found the disc changed by the
  // volume's own writes) stays read-only, every flush failing as before.
  else if (NT_SUCCESS(vcb->WriteRefusal) && UdfLostWritesOnDevice(vcb->TargetDeviceObject))
    vcb->WriteRefusal = STATUS_LOST_WRITEBEHIND_DATA;
  if (!driveWrites || !NT_SUCCESS(vcb->WriteRefusal)) vcb->VcbState |= VCB_STATE_READ_ONLY;
  UdfReleaseVcbMutex(context, vcb);
}
