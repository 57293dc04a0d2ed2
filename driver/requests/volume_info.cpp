// Volume information: the label, sizes, device and attributes of a mounted
// volume. The label is the one change a caller can ask for; a volume that
// cannot be written refuses it.
#include "udf_mount.h"
#include "udf_requests.h"

namespace {

constexpr ULONG kLabelCharacters = 11;

// The volume's size as FileFsSizeInformation gives it: the blocks of the
// volume stream, the whole address space the volume's partitions cover.
LONGLONG TotalUnits(PVCB vcb) {
  PFCB stream = vcb->VolumeStreamFcb;
  return stream ? stream->Header.AllocationSize.QuadPart >> vcb->SectorShift : 0;
}

// FileFsFullSizeInformation's: the blocks the space manager accounts for
// (the stream's without one), the total its free count belongs to.
LONGLONG SpaceTotalUnits(PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  return m && m->Type != UdfSpaceNone ? LONGLONG(m->TotalBlocks) : TotalUnits(vcb);
}

// Free space counts only on a volume that can be written, less the reserve
// kept for growth. The count is read without the allocation mutex: a size
// query is a snapshot.
LONGLONG AvailableUnits(PVCB vcb) {
  PSPACE_MANAGER m = vcb->SpaceManager;
  if (!m || (vcb->VcbState & VCB_STATE_READ_ONLY)) return 0;
  const ULONGLONG free = m->FreeBlocks;
  return free > vcb->ReservedBlocks ? LONGLONG(free - vcb->ReservedBlocks) : 0;
}

NTSTATUS QueryFsVolume(PIRP_CONTEXT context, PVCB vcb, PUCHAR buffer, PULONG left) {
  if (!UdfAcquireVolumeShared(context, vcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
  auto* r = reinterpret_cast<FILE_FS_VOLUME_INFORMATION*>(buffer);
  std::memset(r, 0, FILE_FS_VOLUME_INFORMATION_FIXED);
  if (vcb->VolumeStreamFcb) r->VolumeCreationTime = vcb->VolumeStreamFcb->CreationTime;
  r->VolumeSerialNumber = vcb->Vpb->SerialNumber;
  r->SupportsObjects = FALSE;
  *left -= FILE_FS_VOLUME_INFORMATION_FIXED;
  ULONG bytes = vcb->Vpb->VolumeLabelLength;
  NTSTATUS status = STATUS_SUCCESS;
  if (bytes > *left) {
    bytes = *left;
    status = STATUS_BUFFER_OVERFLOW;
  }
  r->VolumeLabelLength = bytes;
  std::memcpy(buffer + FILE_FS_VOLUME_INFORMATION_FIXED, vcb->Vpb->VolumeLabel, bytes);
  *left -= bytes;
  return status;
}

NTSTATUS QueryFsAttribute(PVCB vcb, PUCHAR buffer, PULONG left) {
  auto* r = reinterpret_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(buffer);
  // Names keep their case on the disc, and a case-sensitive open finds a
  // name only as written.
  r->FileSystemAttributes = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  r->MaximumComponentNameLength = 255;
  *left -= FILE_FS_ATTRIBUTE_INFORMATION_FIXED;
  WCHAR name[11];
  UdfFileSystemName(vcb->UdfRevision, name);
  ULONG room = *left & ~1u;
  ULONG bytes = room > 20 ? sizeof name : room;
  std::memcpy(r->FileSystemName, name, bytes);
  r->FileSystemNameLength = bytes;
  *left -= bytes;
  return bytes < sizeof name ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// A label as FAT has them: at most 11 OEM characters, upcased, each legal in
// a FAT name but the period (the trail byte of a double-byte character
// passes), written into the File Set Descriptor. A write that fails leaves
// the old label and reports its failure.
NTSTATUS SetFsLabel(PIRP_CONTEXT context, PVCB vcb, const FILE_FS_LABEL_INFORMATION* info, ULONG inputLength) {
  if (UdfChangesRefused(vcb)) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG fixed = offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel);
  if (inputLength < fixed || info->VolumeLabelLength > inputLength - fixed || (info->VolumeLabelLength & 1))
    return STATUS_INVALID_PARAMETER;
  if (info->VolumeLabelLength > kLabelCharacters * sizeof(WCHAR)) return STATUS_INVALID_VOLUME_LABEL;
  UNICODE_STRING label{USHORT(info->VolumeLabelLength), USHORT(info->VolumeLabelLength),
                       const_cast<PWCH>(info->VolumeLabel)};
  CHAR oemBuffer[kLabelCharacters];
  OEM_STRING oem{0, sizeof oemBuffer, oemBuffer};
  WCHAR upcasedBuffer[kLabelCharacters];
  UNICODE_STRING upcased{0, sizeof upcasedBuffer, upcasedBuffer};
  if (!NT_SUCCESS(RtlUpcaseUnicodeStringToCountedOemString(&oem, &label, FALSE)) ||
      !NT_SUCCESS(RtlOemStringToCountedUnicodeString(&upcased, &oem, FALSE)))
    return STATUS_INVALID_VOLUME_LABEL;
  context->Flags |= IRP_CONTEXT_FLAG_WRITE_THROUGH;
  for (USHORT i = 0; i < oem.Length; ++i) {
    const UCHAR c = static_cast<UCHAR>(oem.Buffer[i]);
    if (FsRtlIsLeadDbcsCharacter(c)) {
      ++i;
      continue;
    }
    if (c < 0x80 && (!FsRtlIsAnsiCharacterLegalFat(c, FALSE) || c == '.')) return STATUS_INVALID_VOLUME_LABEL;
  }
  PVPB vpb = vcb->Vpb;
  WCHAR old[sizeof vpb->VolumeLabel / sizeof(WCHAR)];
  const USHORT oldLength = vpb->VolumeLabelLength;
  std::memcpy(old, vpb->VolumeLabel, oldLength);
  std::memcpy(vpb->VolumeLabel, upcased.Buffer, upcased.Length);
  vpb->VolumeLabelLength = upcased.Length;
  NTSTATUS status = UdfWriteVolumeLabel(context, vcb);
  if (!NT_SUCCESS(status)) {
    std::memcpy(vpb->VolumeLabel, old, oldLength);
    vpb->VolumeLabelLength = oldLength;
  }
  return status;
}

// The volume of any open of this driver; none for a file object it did not open.
PVCB VolumeOfOpen(PIO_STACK_LOCATION sl) {
  PFCB fcb = nullptr;
  return UdfDecodeFcb(sl->FileObject, &fcb) == UnopenedFileObject ? nullptr : fcb->Vcb;
}

}  // namespace

void UdfFileSystemName(USHORT revision, WCHAR name[11]) {
  static const char16_t kPrefix[] = u"KSO UDF";
  std::memcpy(name, kPrefix, 7 * sizeof(WCHAR));
  switch (revision) {
    case 0x0100:
    case 0x0101:
    case 0x0102:
    case 0x0150:
    case 0x0200:
    case 0x0201:
    case 0x0250:
    case 0x0260:
      name[7] = static_cast<WCHAR>(u'0' + ((revision >> 8) & 0xF));
      name[8] = u'.';
      name[9] = static_cast<WCHAR>(u'0' + ((revision >> 4) & 0xF));
      name[10] = static_cast<WCHAR>(u'0' + (revision & 0xF));
      break;
    default:
      name[7] = name[8] = name[9] = name[10] = u' ';
      break;
  }
}

NTSTATUS UdfDispatchQueryVolumeInformation(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PVCB vcb = VolumeOfOpen(sl);
  if (!vcb) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  UdfCheckVolumeState(context, vcb);
  ULONG length = sl->Parameters.QueryVolume.Length;
  ULONG left = length;
  auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  NTSTATUS status = STATUS_SUCCESS;
  switch (sl->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation:
      status = QueryFsVolume(context, vcb, buffer, &left);
      break;
    case FileFsSizeInformation: {
      auto* r = reinterpret_cast<FILE_FS_SIZE_INFORMATION*>(buffer);
      r->TotalAllocationUnits.QuadPart = TotalUnits(vcb);
      r->AvailableAllocationUnits.QuadPart = AvailableUnits(vcb);
      r->SectorsPerAllocationUnit = 1;
      r->BytesPerSector = vcb->SectorSize;
      left -= sizeof *r;
      break;
    }
    case FileFsDeviceInformation: {
      auto* r = reinterpret_cast<FILE_FS_DEVICE_INFORMATION*>(buffer);
      r->DeviceType = FILE_DEVICE_CD_ROM;
      r->Characteristics = vcb->TargetDeviceObject->Characteristics;
      left -= sizeof *r;
      break;
    }
    case FileFsAttributeInformation:
      status = QueryFsAttribute(vcb, buffer, &left);
      break;
    case FileFsFullSizeInformation: {
      auto* r = reinterpret_cast<FILE_FS_FULL_SIZE_INFORMATION*>(buffer);
      r->TotalAllocationUnits.QuadPart = SpaceTotalUnits(vcb);
      r->CallerAvailableAllocationUnits.QuadPart = r->ActualAvailableAllocationUnits.QuadPart =
          AvailableUnits(vcb);
      r->SectorsPerAllocationUnit = 1;
      r->BytesPerSector = vcb->SectorSize;
      left -= sizeof *r;
      break;
    }
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = length - left;
  UdfFinishRequest(context, irp, status);
  return status;
}

NTSTATUS UdfDispatchSetVolumeInformation(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PVCB vcb = VolumeOfOpen(sl);
  if (!vcb) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status;
  if (!UdfAcquireVolumeExclusive(context, vcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  {
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    UdfCheckVolumeState(context, vcb);
    if (sl->Parameters.SetVolume.FsInformationClass != FileFsLabelInformation) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      status = SetFsLabel(context, vcb, static_cast<const FILE_FS_LABEL_INFORMATION*>(irp->AssociatedIrp.SystemBuffer),
                          sl->Parameters.SetVolume.Length);
    }
  }
  UdfFinishRequest(context, irp, status);
  return status;
}

void UdfInstallVolumeInfoRoutines() {
  UdfSetCommonRoutine(IRP_MJ_QUERY_VOLUME_INFORMATION, UdfDispatchQueryVolumeInformation);
  UdfSetCommonRoutine(IRP_MJ_SET_VOLUME_INFORMATION, UdfDispatchSetVolumeInformation);
}
