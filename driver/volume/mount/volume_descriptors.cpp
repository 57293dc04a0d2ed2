// The volume structures a mount reads: the last session, the anchor, the
// volume descriptor sequence, the integrity sequence and the file set.
#include <cstddef>

#include "nt/cdrom.h"
#include "udf/udf_records.h"
#include "udf_mount.h"

namespace {

// Pool tag given to every buffer NewBuffer allocates and to the explicit frees of those buffers in
// this file.
constexpr ULONG kBufferTag = TAG("Udfx");
constexpr ULONG kTocLength = 804;
constexpr ULONG kMaxVdsDescriptors = 256;
constexpr ULONG kMaxIntegrityDescriptors = 64;
constexpr ULONG kMaxFsdBlocks = 256;
constexpr ULONG kFixedPacketAnchor = 312;
constexpr ULONG kAnchorLocation = 256;
// The byte count used when copying the primary, partition and file set descriptors, and when
// checking the tags of the anchor and file set descriptor blocks.
constexpr USHORT kDescriptor = 512;

// Reads a value of type T from a byte offset by copying it out, so descriptor fields at any
// alignment can be read.
template <typename T>
T Field(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Assembles a big-endian 32-bit value; the TOC block addresses and the session address use this
// byte order.
ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

// The lengths count only the characters, not the terminating zero of the literal.
const STRING kOsta = {23, 23, const_cast<PCHAR>("OSTA Compressed Unicode")};
const STRING kDomain = {19, 19, const_cast<PCHAR>("*OSTA UDF Compliant")};
const STRING kNsr02 = {6, 6, const_cast<PCHAR>("+NSR02")};
const STRING kNsr03 = {6, 6, const_cast<PCHAR>("+NSR03")};

// Always allocates at least one sector, even for smaller requests, and zero-fills it. It returns
// null when the pool allocation fails.
UCHAR* NewBuffer(PVCB vcb, ULONG bytes) {
  ULONG size = bytes < vcb->SectorSize ? vcb->SectorSize : bytes;
  auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, kBufferTag));
  if (p) std::memset(p, 0, size);
  return p;
}

// Keeps the descriptor with the highest sequence number at offset 16. On a tie the copy already
// kept stays: kept 5, new 5 keeps the old copy, while new 6 replaces it.
void Keep(UCHAR** kept, const UCHAR* d, ULONG bytes, PVCB vcb) {
  ULONG vdsn = Field<ULONG>(d + 16);
  if (*kept && Field<ULONG>(*kept + 16) >= vdsn) return;
  // The buffer is allocated once and reused for later replacements; failure raises instead of
  // returning.
  if (!*kept && !(*kept = NewBuffer(vcb, vcb->SectorSize))) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  // Zeroing the whole sector first stops a longer earlier copy from leaving its tail behind a
  // shorter one.
  std::memset(*kept, 0, vcb->SectorSize);
  std::memcpy(*kept, d, bytes);
}

// Domain flags: hard or soft write protection (suffix byte 2).
bool DomainProtected(const UCHAR* eid) { return (eid[26] & 0x03) != 0; }

}  // namespace

void UdfFreeMountDescriptors(MountDescriptors* d) {
  // Frees each of the five kept buffers and clears its pointer.
  for (UCHAR** p : {&d->Anchor, &d->Pvd, &d->Lvd, &d->Pd, &d->Fsd}) UdfFreePoolAndClear(reinterpret_cast<PVOID*>(p));
}

void UdfFindLastSession(PIRP_CONTEXT, PVCB vcb, PULONG start, PULONG last) {
  *start = *last = 0;
  PDRIVE_CONTEXT c = vcb->DriveContext;
  const UCHAR* d = c->DiscInfo;
  // The two low bits of byte 7 of the cached disc information.
  UCHAR background = d[7] & 3;
  // The TOC path runs only when no grow is pending, bits 2-3 of byte 2 are both set, and the
  // background value is 0 or 3. Otherwise the drive context supplies both values (lines below the
  // block).
  if (!(c->DriveFlags & UDF_DRIVE_GROW_PENDING) && ((d[2] >> 2) & 3) == 3 && (background == 0 || background == 3)) {
    UCHAR* toc = NewBuffer(vcb, kTocLength);
    if (!toc) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    NtFinally freeToc([&](bool) { ExFreePoolWithTag(toc, kBufferTag); });
    NTSTATUS status = UdfReadToc(c, toc, kTocLength);
    if (NT_ERROR(status)) ExRaiseStatus(status);
    // Last track number minus first. When last is below first, the unsigned result wraps, and the
    // next line rejects it.
    ULONG n = ULONG(toc[3]) - toc[2];
    if (toc[3] < toc[2] || n >= 100) return;
    // Entries are 8 bytes after a 4-byte header, and the lead-out follows the last track. With
    // first 1 and last 3, n is 2 and the lead-out sits at toc + 28.
    const UCHAR* leadOut = toc + 4 + 8 * (n + 1);
    if (leadOut[2] != 0xAA) return;
    // The lead-out starts after the last recorded block.
    ULONG leadOutStart = Be32(leadOut + 4);
    // A zero start would make last wrap below zero, so both outputs stay 0.
    if (leadOutStart == 0) return;
    *last = leadOutStart - 1;
    CDROM_TOC_SESSION_DATA session{};
    ULONG_PTR got = 0;
    status = UdfSendDeviceControl(vcb->TargetDeviceObject, IOCTL_CDROM_GET_LAST_SESSION, &session, sizeof session, TRUE, &got);
    // Only a resource shortage is raised. Any other failure returns with last set and start still
    // 0.
    if (status == STATUS_INSUFFICIENT_RESOURCES) ExRaiseStatus(status);
    if (!NT_SUCCESS(status)) return;
    // With a single complete session, start stays 0.
    if (session.FirstCompleteSession != session.LastCompleteSession) {
      *start = Be32(session.TrackData[0].Address);
      // A session start at or past the last block is inconsistent, so both are reset to 0.
      if (*last <= *start) *start = *last = 0;
    }
    return;
  }
  *start = UdfGetLastSessionStart(c);
  UdfGetLastRecordedAddress(vcb, c, last);
}

NTSTATUS UdfFindAnchor(PIRP_CONTEXT context, PVCB vcb, UCHAR** anchor) {
  // A volume of 256 blocks or fewer has no room for an anchor at 256, and LastRecordedBlock - 256
  // would wrap.
  if (vcb->LastRecordedBlock <= 256) return STATUS_UNRECOGNIZED_VOLUME;
  UCHAR* block = NewBuffer(vcb, vcb->SectorSize);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  // Tried in order, and the first block that reads and carries a valid anchor tag at its own
  // location wins.
  const ULONG candidates[] = {vcb->LastSessionStart + 256, vcb->LastSessionStart + 512, vcb->LastRecordedBlock - 256,
                              vcb->LastRecordedBlock};
  // Cleared first so the flag reflects only this search, set again only by the fixed-packet
  // fallback.
  vcb->VcbState &= ~ULONG(VCB_STATE_FIXED_PACKET);
  for (ULONG where : candidates) {
    if (NT_SUCCESS(UdfReadPhysicalBlocks(vcb, where, 1, block)) &&
        UdfCheckDescriptorTag(context, block, udf::TAG_ANCHOR, kDescriptor, where)) {
      *anchor = block;
      return STATUS_SUCCESS;
    }
  }
  // A fixed-packet disc read with its link blocks: the anchor of logical
  // block 256 sits at device block 312.
  if (NT_SUCCESS(UdfReadDeviceBlocks(vcb, kFixedPacketAnchor, block, 1)) &&
      UdfCheckDescriptorTag(context, block, udf::TAG_ANCHOR, kDescriptor, kAnchorLocation)) {
    vcb->VcbState |= VCB_STATE_FIXED_PACKET;
    *anchor = block;
    return STATUS_SUCCESS;
  }
  ExFreePoolWithTag(block, kBufferTag);
  return STATUS_UNRECOGNIZED_VOLUME;
}

NTSTATUS UdfReadVds(PIRP_CONTEXT context, PVCB vcb, const UCHAR* anchor, PPARTITION_TABLE* table,
                    MountDescriptors* kept, PBOOLEAN readOnly) {
  const auto* avdp = reinterpret_cast<const udf::AnchorVolumeDescriptorPointer*>(anchor);
  udf::ExtentAd main = avdp->MainVolumeDescriptorSequenceExtent, reserve = avdp->ReserveVolumeDescriptorSequenceExtent;
  ULONG unit = vcb->SectorSize;
  // Both sequence extents must be a nonzero whole number of sectors.
  if (main.Length < unit || main.Length % unit || reserve.Length < unit || reserve.Length % unit)
    return STATUS_DISK_CORRUPT_ERROR;
  UCHAR* block = NewBuffer(vcb, unit);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeBlock([&](bool) { ExFreePoolWithTag(block, kBufferTag); });
  ULONG count = main.Length / unit;
  // Caps the walk. A 32 KiB main sequence on 2048-byte sectors gives 16 blocks.
  if (count > kMaxVdsDescriptors) count = kMaxVdsDescriptors;
  // Checks the tag using the identifier read from the block itself, over its CRC length plus the
  // 16-byte tag, clamped to one sector. A CRC length of 496 gives 512.
  auto good = [&](ULONG location) {
    USHORT id = Field<USHORT>(block);
    ULONG crcLength = Field<USHORT>(block + offsetof(udf::DescriptorTag, DescriptorCrcLength));
    ULONG size = crcLength + 16 > unit ? unit : crcLength + 16;
    return UdfCheckDescriptorTag(context, block, id, size, location);
  };
  for (ULONG i = 0; i < count; ++i) {
    ULONG location = main.Location + i;
    // A bad or unreadable main block is replaced by the block at the same index of the reserve
    // sequence.
    if (!NT_SUCCESS(UdfReadPhysicalBlocks(vcb, location, 1, block)) || !good(location)) {
      location = reserve.Location + i;
      NTSTATUS status = UdfReadPhysicalBlocks(vcb, location, 1, block);
      // Only a failed reserve read ends the walk; a reserve block that reads is still checked
      // below.
      if (NT_ERROR(status)) break;
    }
    USHORT id = Field<USHORT>(block);
    // Identifiers above TAG_LVID, or a tag that fails its check, make the whole sequence corrupt.
    if (id > udf::TAG_LVID || !good(location)) return STATUS_DISK_CORRUPT_ERROR;
    if (id == udf::TAG_TD) break;
    ULONG crcLength = Field<USHORT>(block + offsetof(udf::DescriptorTag, DescriptorCrcLength));
    if (id == udf::TAG_PVD) Keep(&kept->Pvd, block, kDescriptor, vcb);
    if (id == udf::TAG_PD) Keep(&kept->Pd, block, kDescriptor, vcb);
    if (id == udf::TAG_LVD) {
      UCHAR* before = kept->Lvd;
      Keep(&kept->Lvd, block, crcLength + 16, vcb);
      // LvdLength is updated when the buffer was just made or the kept sequence number equals this
      // block's, so it follows the copy kept.
      if (kept->Lvd != before || Field<ULONG>(kept->Lvd + 16) == Field<ULONG>(block + 16))
        kept->LvdLength = crcLength + 16;
    }
  }
  if (!kept->Pvd || !kept->Lvd) return STATUS_UNRECOGNIZED_VOLUME;

  const auto* pvd = reinterpret_cast<const udf::PrimaryVolumeDescriptor*>(kept->Pvd);
  // Only a single-volume set is accepted, with character set lists of exactly 1 and OSTA character
  // specs in both fields.
  if (pvd->VolumeSequenceNumber > 1 || pvd->MaximumVolumeSequenceNumber > 1 || pvd->CharacterSetList != 1 ||
      pvd->MaximumCharacterSetList != 1 ||
      !UdfMatchCharspec(reinterpret_cast<const UCHAR*>(&pvd->DescriptorCharacterSet), &kOsta, 0) ||
      !UdfMatchCharspec(reinterpret_cast<const UCHAR*>(&pvd->ExplanatoryCharacterSet), &kOsta, 0))
    return STATUS_UNRECOGNIZED_VOLUME;
  // The kept LVD must cover the whole fixed structure before its fields are read through the cast.
  if (kept->LvdLength < sizeof(udf::LogicalVolumeDescriptor)) return STATUS_UNRECOGNIZED_VOLUME;
  const auto* lvd = reinterpret_cast<const udf::LogicalVolumeDescriptor*>(kept->Lvd);
  const UCHAR* domain = kept->Lvd + offsetof(udf::LogicalVolumeDescriptor, DomainIdentifier);
  // The map table, rounded as computed here, must fit one sector. The logical block size must
  // equal the sector size, the domain identifier must match with a revision in 0x0100 to 0x0260,
  // and the map count must stay within UDF_MAX_PARTITION_MAPS.
  if (((ULONGLONG(lvd->MapTableLength) + 447) & ~7ull) > vcb->SectorSize ||
      !UdfMatchCharspec(reinterpret_cast<const UCHAR*>(&lvd->DescriptorCharacterSet), &kOsta, 0) ||
      lvd->LogicalBlockSize != vcb->SectorSize || !UdfMatchUdfEntityId(domain, &kDomain, 0x0100, 0x0260) ||
      lvd->NumberOfPartitionMaps > UDF_MAX_PARTITION_MAPS)
    return STATUS_UNRECOGNIZED_VOLUME;

  // Application identifier, integrity extent, domain protection.
  if (!vcb->ApplicationId) {
    // Allocated once per volume and reused by later calls, which overwrite it.
    vcb->ApplicationId = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, 24, TAG("Udfj")));
    if (!vcb->ApplicationId) return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* app = reinterpret_cast<UCHAR*>(vcb->ApplicationId);
  std::memset(app, 0, 24);
  const UCHAR* id = kept->Pvd + offsetof(udf::PrimaryVolumeDescriptor, ApplicationIdentifier) + 1;
  // Copies up to 23 bytes starting after the identifier's first byte, stopping at a zero. The
  // memset leaves byte 24 as the terminator.
  for (ULONG i = 0; i < 23 && id[i]; ++i) app[i] = id[i];
  // Saved for UdfReadIntegrity, which walks this extent.
  vcb->IntegrityExtent[0] = lvd->IntegritySequenceExtent.Length;
  vcb->IntegrityExtent[1] = lvd->IntegritySequenceExtent.Location;
  if (DomainProtected(domain)) *readOnly = TRUE;

  // The partition table is built from the LVD before the partition descriptor is checked.
  NTSTATUS status = UdfBuildPartitionTable(context, vcb, table, kept->Lvd, kept->LvdLength);
  if (!NT_SUCCESS(status)) return status;
  if (!kept->Pd) return STATUS_UNRECOGNIZED_VOLUME;
  const auto* pd = reinterpret_cast<const udf::PartitionDescriptor*>(kept->Pd);
  const UCHAR* contents = kept->Pd + offsetof(udf::PartitionDescriptor, PartitionContents);
  // The partition contents must name NSR02 or NSR03.
  if (!UdfMatchEntityId(contents, &kNsr02) && !UdfMatchEntityId(contents, &kNsr03)) return STATUS_DISK_CORRUPT_ERROR;
  const udf::PartitionHeaderDescriptor& phd = pd->PartitionContentsUse;
  // The low 30 bits are the extent length; a nonzero length means a space bitmap is recorded.
  if (phd.UnallocatedSpaceBitmap.ExtentLength & 0x3FFFFFFF) {
    vcb->SpaceSetExtent[0] = phd.UnallocatedSpaceBitmap.ExtentLength;
    vcb->SpaceSetExtent[1] = phd.UnallocatedSpaceBitmap.ExtentPosition;
    vcb->VcbState |= VCB_STATE_SPACE_BITMAP;
  }
  // A space table takes the place of a bitmap and always makes the mount read-only.
  if (phd.UnallocatedSpaceTable.ExtentLength & 0x3FFFFFFF) {
    vcb->SpaceSetExtent[0] = phd.UnallocatedSpaceTable.ExtentLength;
    vcb->SpaceSetExtent[1] = phd.UnallocatedSpaceTable.ExtentPosition;
    vcb->VcbState = (vcb->VcbState & ~ULONG(VCB_STATE_SPACE_BITMAP)) | VCB_STATE_SPACE_TABLE;
    *readOnly = TRUE;
  }
  UdfAttachPartitionDescriptor(*table, kept->Pd);
  // The comparison covers the string's terminating zero. A disc marked this way on a drive without
  // the MRW feature is mounted read-only.
  if (!(vcb->DriveContext->DriveFlags & UDF_DRIVE_MRW_FEATURE) &&
      std::memcmp(pd->ImplementationUse, "MRW DISC", 9) == 0)
    *readOnly = TRUE;
  if (pd->AccessType == 1) *readOnly = TRUE;
  // Read later by UdfReadFsd as the file set extent.
  std::memcpy(vcb->FileSetLocation, kept->Lvd + offsetof(udf::LogicalVolumeDescriptor, LogicalVolumeContentsUse),
              sizeof vcb->FileSetLocation);
  return STATUS_SUCCESS;
}

NTSTATUS UdfReadIntegrity(PIRP_CONTEXT context, PVCB vcb, PPARTITION_TABLE table, PBOOLEAN readOnly,
                          PBOOLEAN leftOpen) {
  // The integrity sequence: the last descriptor recorded is the one in force.
  UCHAR* block = NewBuffer(vcb, vcb->SectorSize);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeBlock([&](bool) { ExFreePoolWithTag(block, kBufferTag); });
  // The extent saved by UdfReadVds.
  ULONG length = vcb->IntegrityExtent[0], location = vcb->IntegrityExtent[1];
  // MAXULONG means no integrity descriptor was accepted.
  vcb->IntegrityBlock = MAXULONG;
  bool found = false;
  ULONG integrityType = 0;
  // At most 64 descriptors are visited; the walk stops when less than a sector of the extent
  // remains.
  for (ULONG step = 0; step < kMaxIntegrityDescriptors && length >= vcb->SectorSize; ++step) {
    // An unreadable block or another tag ends the walk, and values from earlier descriptors stand.
    if (!NT_SUCCESS(UdfReadPhysicalBlocks(vcb, location, 1, block)) || Field<USHORT>(block) != udf::TAG_LVID) break;
    const auto* lvid = reinterpret_cast<const udf::LogicalVolumeIntegrityDescriptor*>(block);
    // Both counts come from the disc: the descriptor must fit in its block.
    ULONGLONG size = 80ull + 8ull * lvid->NumberOfPartitions + lvid->LengthOfImplementationUse;
    if (size > vcb->SectorSize) break;
    // The tag is checked against the location it records, so a mismatch with where it was read is
    // tested separately below.
    if (!UdfCheckDescriptorTag(context, block, udf::TAG_LVID, static_cast<ULONG>(size),
                               Field<ULONG>(block + offsetof(udf::DescriptorTag, TagLocation)))) {
      // The last one of a volume rewritten in place, cut while it was
      // rewritten: what changes in it (its type, counts, free space, next
      // unique id) is not trusted, and the mount checks the whole tree before
      // a change as for one marked open. Its fixed fields are the same
      // in every version written there.
      if (!UdfLvidRewritable(vcb) || (table && (table->KindsPresent & UDF_KIND_VIRTUAL)) ||
          Field<ULONG>(block + offsetof(udf::DescriptorTag, TagLocation)) != location)
        break;
      found = true;
      vcb->IntegrityTorn = TRUE;
      vcb->IntegrityBlock = location;
      integrityType = udf::INTEGRITY_OPEN;
      // Zero marks the next unique id as unknown for a torn descriptor.
      vcb->VolumeUniqueId = 0;
      break;
    }
    found = true;
    vcb->IntegrityBlock = location;
    integrityType = lvid->IntegrityType;
    // The implementation use follows the two 4-byte tables per partition.
    ULONG use = 80 + 8 * lvid->NumberOfPartitions;
    // The counts are read only when the implementation use reaches far enough to hold them.
    if (lvid->LengthOfImplementationUse >= offsetof(udf::LvidImplementationUse, MinimumUdfReadRevision)) {
      vcb->FileCount = Field<ULONG>(block + use + offsetof(udf::LvidImplementationUse, NumberOfFiles));
      vcb->DirectoryCount = Field<ULONG>(block + use + offsetof(udf::LvidImplementationUse, NumberOfDirectories));
    }
    vcb->VolumeUniqueId = lvid->NextUniqueId;
    UdfTimestampToNt(context, block + offsetof(udf::LogicalVolumeIntegrityDescriptor, RecordingDateAndTime),
                     &vcb->IntegrityTime);
    // A next extent of at least a sector is followed; otherwise the walk steps to the following
    // block.
    if (lvid->NextIntegrityExtent.Length >= vcb->SectorSize) {
      length = lvid->NextIntegrityExtent.Length;
      location = lvid->NextIntegrityExtent.Location;
    } else {
      length -= vcb->SectorSize;
      ++location;
    }
  }
  // A volume whose integrity is recorded open was cut during a change and
  // may be inconsistent: it is written only once its tree has been checked
  // (UdfCheckBeforeChanges). A volume with a virtual partition is the
  // exception: its descriptor, recorded once on a medium that cannot be
  // rewritten, stays open, and the last table of virtual blocks recorded
  // is what keeps the volume whole. Any other type is no state to write from.
  const bool virtualPartition = table && (table->KindsPresent & UDF_KIND_VIRTUAL);
  const bool open = integrityType == udf::INTEGRITY_OPEN;
  vcb->IntegrityLeftOpen = found && open && !virtualPartition;
  if (leftOpen) *leftOpen = vcb->IntegrityLeftOpen;
  // None found, or a type neither close nor open on a non-virtual volume, forces read-only. A
  // close type stays writable, and an open one is writable only after the check.
  if (!found || (integrityType != udf::INTEGRITY_CLOSE && !open && !virtualPartition)) *readOnly = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS UdfReadFsd(PIRP_CONTEXT context, PVCB vcb, UCHAR** fsdOut) {
  udf::LongAd ad;
  std::memcpy(&ad, vcb->FileSetLocation, sizeof ad);
  ULONG length = ad.ExtentLength & 0x3FFFFFFF;
  // The extent type bits must be zero, and the length nonzero and a whole number of sectors.
  if (length == 0 || (ad.ExtentLength >> 30) != 0 || length % vcb->SectorSize) return STATUS_DISK_CORRUPT_ERROR;
  UCHAR* block = NewBuffer(vcb, vcb->SectorSize);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  NtFinally freeBlock([&](bool) { ExFreePoolWithTag(block, kBufferTag); });
  USHORT partition = ad.ExtentLocation.PartitionReferenceNumber;
  ULONG logical = ad.ExtentLocation.LogicalBlockNumber;
  ULONG left = length / vcb->SectorSize;
  // The cap of 256 visited blocks also ends chains of next extents that loop.
  for (ULONG visited = 0; left > 0 && visited < kMaxFsdBlocks; ++visited) {
    NTSTATUS status = UdfReadLogicalBlocks(context, vcb, partition, logical, 1, block, FALSE);
    USHORT id = NT_SUCCESS(status) ? Field<USHORT>(block) : 0;
    // The mirror is tried only when it is in use and the first read failed or found neither a file
    // set nor a terminating descriptor.
    if ((!NT_SUCCESS(status) || (id != udf::TAG_FSD && id != udf::TAG_TD)) && (vcb->VcbState & VCB_STATE_MIRROR_IN_USE)) {
      status = UdfReadLogicalBlocks(context, vcb, partition, logical, 1, block, TRUE);
      id = NT_SUCCESS(status) ? Field<USHORT>(block) : 0;
    }
    if (status == STATUS_FILE_CORRUPT_ERROR) return STATUS_DISK_CORRUPT_ERROR;
    if (!NT_SUCCESS(status)) return status;
    // The read succeeded but the tag identifier is 0, which ends the walk without error.
    if (id == 0) break;
    if (id != udf::TAG_FSD && id != udf::TAG_TD) return STATUS_DISK_CORRUPT_ERROR;
    if (!UdfCheckDescriptorTag(context, block, id, kDescriptor, logical)) return STATUS_DISK_CORRUPT_ERROR;
    if (id == udf::TAG_TD) break;
    const auto* fsd = reinterpret_cast<const udf::FileSetDescriptor*>(block);
    // Keeps the descriptor with the highest FileSetNumber; on a tie the first one found stays.
    if (!*fsdOut || reinterpret_cast<const udf::FileSetDescriptor*>(*fsdOut)->FileSetNumber < fsd->FileSetNumber) {
      if (!*fsdOut && !(*fsdOut = NewBuffer(vcb, kDescriptor))) return STATUS_INSUFFICIENT_RESOURCES;
      std::memcpy(*fsdOut, block, kDescriptor);
    }
    ULONG next = fsd->NextExtent.ExtentLength & 0x3FFFFFFF;
    // With no next extent the walk moves to the next block of the current extent.
    if (next == 0) {
      ++logical;
      --left;
      continue;
    }
    // A next extent with nonzero type bits ends the walk.
    if (fsd->NextExtent.ExtentLength >> 30) break;
    if (next % vcb->SectorSize) return STATUS_DISK_CORRUPT_ERROR;
    partition = fsd->NextExtent.ExtentLocation.PartitionReferenceNumber;
    logical = fsd->NextExtent.ExtentLocation.LogicalBlockNumber;
    left = next / vcb->SectorSize;
  }
  // Success needs at least one file set descriptor kept across all blocks.
  return *fsdOut ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_VOLUME;
}

void UdfSetVpbLabel(PIRP_CONTEXT, PWCHAR label, PUSHORT labelLength, const UCHAR* dstring, ULONG fieldSize) {
  *labelLength = 0;
  // The field's last byte holds the count of used bytes, including the compression byte at index
  // 0.
  ULONG used = dstring[fieldSize - 1];
  // An empty or oversized count leaves the label empty, with length 0.
  if (used < 1 || used > fieldSize - 1) return;
  UCHAR compression = dstring[0];
  if (compression != 8 && compression != 16) return;
  ULONG chars = 0;
  // The label's capacity in WCHARs.
  const ULONG limit = MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR);
  if (compression == 8) {
    // One byte per character. For bytes [8,'A','B',...] with a count of 3, the label is "AB" and
    // its length is 4.
    for (ULONG i = 1; i < used && chars < limit; ++i) label[chars++] = dstring[i];
  } else {
    // Sixteen-bit characters need an even number of bytes after the compression byte.
    if ((used - 1) % 2) return;
    // Big-endian pairs. A count of 5 reads pairs at indexes 1 and 3, giving 2 characters.
    for (ULONG i = 1; i + 1 < used + 1 && chars < limit; i += 2) label[chars++] = static_cast<WCHAR>(dstring[i] << 8 | dstring[i + 1]);
  }
  *labelLength = static_cast<USHORT>(chars * sizeof(WCHAR));
}
