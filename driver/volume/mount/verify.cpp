// A volume's life after the mount: the check that the medium is still the
// same, the verify after a change, and the dismount and teardown of volumes
// nobody uses any more.
#include <cstddef>

#include "mmc/mmc_profiles.h"
#include "nt/cdrom.h"
#include "udf/udf_records.h"
#include "udf_mount.h"

namespace {

constexpr ULONG kSpareVpbTag = TAG("Udfr");
constexpr ULONG kContextTag = TAG("Udfs");

ULONG CheckVerifyCode(PVCB vcb) {
  PDEVICE_OBJECT real = vcb->Vpb && vcb->Vpb->RealDevice ? vcb->Vpb->RealDevice : vcb->TargetDeviceObject;
  return real->DeviceType == FILE_DEVICE_CD_ROM ? IOCTL_CDROM_CHECK_VERIFY : IOCTL_DISK_CHECK_VERIFY;
}

NTSTATUS CheckVerify(PVCB vcb, PULONG count, BOOLEAN overrideVerify) {
  ULONG_PTR got = 0;
  *count = 0;
  NTSTATUS status = UdfSendDeviceControl(vcb->TargetDeviceObject, CheckVerifyCode(vcb), count, sizeof *count,
                                         overrideVerify, &got);
  if (got < sizeof *count) *count = 0;
  return status;
}

// Drops one system file record of the volume.
void DropSystemFcb(PIRP_CONTEXT context, PVCB vcb, PFCB* slot) {
  PFCB fcb = *slot;
  if (!fcb) return;
  bool freedClearsSlot = slot == &vcb->VatFcb || slot == &vcb->RootIndexFcb || slot == &vcb->VolumeStreamFcb ||
                         slot == &vcb->MetadataStreamFcb;
  UdfAcquireVcbMutex(context, vcb);
  fcb->FcbReference--;
  fcb->FcbUserReference--;
  bool last = fcb->FcbReference == 0 && fcb->FcbUserReference == 0;
  UdfReleaseVcbMutex(context, vcb);
  if (!last) return;
  if (!freedClearsSlot) {
    *slot = nullptr;
    vcb->VcbReference--;
    vcb->VcbUserReference--;
  }
  if (fcb->FcbState & FCB_STATE_IN_FCB_TABLE) {
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(context, fcb, FALSE, &removed);
  } else {
    UdfFreeFcb(context, fcb);
  }
}

// The descriptors a verify reads again, compared with the volume's.
bool SameVolume(PIRP_CONTEXT context, PVCB vcb) {
  ULONGLONG uniqueId = vcb->VolumeUniqueId;
  LARGE_INTEGER time = vcb->IntegrityTime;
  ULONG files = vcb->FileCount, directories = vcb->DirectoryCount;
  MountDescriptors d{};
  PPARTITION_TABLE table = nullptr;
  NtFinally release([&](bool) {
    UdfFreeMountDescriptors(&d);
    if (table) UdfFreePartitionTable(table);
  });
  // The re-read works on a copy of the state it may change.
  ULONG state = vcb->VcbState;
  PWSTR applicationId = vcb->ApplicationId;
  ULONG integrity[2] = {vcb->IntegrityExtent[0], vcb->IntegrityExtent[1]};
  ULONG space[2] = {vcb->SpaceSetExtent[0], vcb->SpaceSetExtent[1]};
  ULONG fileSet[4];
  std::memcpy(fileSet, vcb->FileSetLocation, sizeof fileSet);
  NtFinally restore([&](bool) {
    vcb->VcbState = state;
    vcb->IntegrityExtent[0] = integrity[0];
    vcb->IntegrityExtent[1] = integrity[1];
    vcb->SpaceSetExtent[0] = space[0];
    vcb->SpaceSetExtent[1] = space[1];
    std::memcpy(vcb->FileSetLocation, fileSet, sizeof fileSet);
    vcb->VolumeUniqueId = uniqueId;
    vcb->IntegrityTime = time;
    vcb->FileCount = files;
    vcb->DirectoryCount = directories;
    if (vcb->ApplicationId != applicationId) UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&vcb->ApplicationId));
    vcb->ApplicationId = applicationId;
  });
  BOOLEAN readOnly = FALSE;
  vcb->ApplicationId = nullptr;
  if (!NT_SUCCESS(UdfFindAnchor(context, vcb, &d.Anchor))) return false;
  if (!NT_SUCCESS(UdfReadVds(context, vcb, d.Anchor, &table, &d, &readOnly))) return false;
  if (!NT_SUCCESS(UdfReadIntegrity(context, vcb, table, &readOnly))) return false;
  // The volume's own changes since move its unique id and counts on: the
  // disc's descriptor is compared with what the volume last recorded there.
  auto recorded = [&](const IntegrityRecord& r) {
    return vcb->VolumeUniqueId == r.NextUniqueId && vcb->IntegrityTime.QuadPart == r.Time.QuadPart &&
           vcb->FileCount == r.FileCount && vcb->DirectoryCount == r.DirectoryCount;
  };
  if (!recorded(vcb->IntegrityRecorded[0]) && !recorded(vcb->IntegrityRecorded[1])) return false;
  if (!NT_SUCCESS(UdfBindPartitions(context, vcb, table)) || !UdfSamePartitionTables(table, vcb->PartitionTable))
    return false;
  if (!NT_SUCCESS(UdfReadFsd(context, vcb, &d.Fsd))) return false;
  WCHAR label[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)];
  USHORT labelLength = 0;
  UdfSetVpbLabel(context, label, &labelLength, d.Fsd + offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier), 128);
  ULONG serial = 0;
  UdfSetVolumeSerial(context, reinterpret_cast<UCHAR*>(&serial), d.Fsd);
  return labelLength == vcb->Vpb->VolumeLabelLength && std::memcmp(label, vcb->Vpb->VolumeLabel, labelLength) == 0 &&
         serial == vcb->Vpb->SerialNumber;
}

bool SameTrackInfo(PDRIVE_CONTEXT c, const UCHAR* kept) {
  if (!kept) return true;
  UCHAR now[UDF_TRACK_INFO_LENGTH];
  ULONG track = ULONG(kept[32]) << 8 | kept[2];
  return NT_SUCCESS(UdfReadTrackInfo(c, 1, track, now)) && std::memcmp(now, kept, UDF_TRACK_INFO_LENGTH) == 0;
}

bool Protected(PDRIVE_CONTEXT c) {
  UCHAR data[8];
  return NT_SUCCESS(UdfReadDiscStructure(c, 0, 0xC0, data, sizeof data)) && (data[4] & 0x02);
}

}  // namespace

void UdfCheckVolumeState(PIRP_CONTEXT context, PVCB vcb) {
  if (!context || !vcb || !vcb->Vpb || !vcb->Vpb->RealDevice) return;
  PDEVICE_OBJECT real = vcb->Vpb->RealDevice;
  if (vcb->VcbCondition == VcbInvalid || vcb->VcbCondition == VcbDismountInProgress)
    UdfRaiseWithStatus(context, STATUS_FILE_INVALID);
  // Dismounted by request and let go at its verify: its handles are done,
  // and never send the drive's new volume to a verify.
  if (UdfDismountedByRequest(vcb)) UdfRaiseWithStatus(context, STATUS_VOLUME_DISMOUNTED);
  if (vcb->VcbCondition != VcbMountInProgress && (vcb->VcbState & VCB_STATE_REMOVABLE_MEDIA) &&
      !(real->Flags & DO_VERIFY_VOLUME)) {
    ULONG count = vcb->MediaChangeCount;
    NTSTATUS status = STATUS_SUCCESS;
    if (!(vcb->DriveContext && vcb->DriveContext->MediumLocked)) status = CheckVerify(vcb, &count, FALSE);
    bool mounted = vcb->VcbCondition == VcbMounted;
    if ((mounted && (status == STATUS_NO_MEDIA_IN_DEVICE || status == STATUS_DEVICE_NOT_READY)) ||
        status == STATUS_VERIFY_REQUIRED || (NT_SUCCESS(status) && count != vcb->MediaChangeCount)) {
      real->Flags |= DO_VERIFY_VOLUME;
      if (!mounted && NT_SUCCESS(status)) vcb->MediaChangeCount = count;
    } else if (!NT_SUCCESS(status)) {
      UdfRaiseNormalized(context, status);
    }
  }
  if (real->Flags & DO_VERIFY_VOLUME) {
    IoSetHardErrorOrVerifyDevice(context->Irp, real);
    UdfRaiseWithStatus(context, STATUS_VERIFY_REQUIRED);
  }
  if (vcb->VcbCondition == VcbNotMounted) {
    real->Flags |= DO_VERIFY_VOLUME;
    IoSetHardErrorOrVerifyDevice(context->Irp, real);
    UdfRaiseWithStatus(context, STATUS_WRONG_VOLUME);
  }
}

NTSTATUS UdfVerifyMedia(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PVCB vcb = &reinterpret_cast<PVOLUME_DEVICE_OBJECT>(sl->DeviceObject)->Vcb;
  PDEVICE_OBJECT real = vcb->Vpb->RealDevice;
  PDRIVE_CONTEXT c = vcb->DriveContext;
  UdfAcquireGlobalExclusive(context);
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  bool vcbExists = true;
  ULONG count = vcb->MediaChangeCount;
  NTSTATUS status = STATUS_SUCCESS;
  bool emptySession = false;
  PFILE_OBJECT mountNotice = nullptr;
  NtTryExcept(
      [&] {
        // A volume dismounted by request never comes back, though the disc
        // may look the same: the program that took the drive may have
        // written it as it pleased, and the volume's open files end there.
        // The next open mounts the disc afresh.
        if (vcb->VcbState & VCB_STATE_DISMOUNTED) {
          status = STATUS_WRONG_VOLUME;
          return;
        }
        // Only an unmarked device is taken as unchanged: a medium this driver
        // locked may have been unlocked and swapped by another program since.
        if (!(real->Flags & DO_VERIFY_VOLUME)) {
          real->Flags &= ~ULONG(DO_VERIFY_VOLUME);
          return;
        }
        status = CheckVerify(vcb, &count, TRUE);
        if (!NT_SUCCESS(status)) {
          if (sl->Flags & SL_ALLOW_RAW_MOUNT) status = STATUS_WRONG_VOLUME;
          return;
        }
        status = STATUS_WRONG_VOLUME;
        if (!c) return;
        // The drive's view of the disc must be the one kept at mount; the
        // checks read into buffers of their own, never into the live context.
        UCHAR info[UDF_DISC_INFO_LENGTH];
        if (!NT_SUCCESS(UdfReadDiscInfo(c, info)) || std::memcmp(info, c->DiscInfo, sizeof info) != 0 ||
            (ULONG(info[11]) << 8 | info[6]) != c->LastTrack)
          return;
        if (!SameTrackInfo(c, c->FirstTrackInfo) || !SameTrackInfo(c, c->PreviousTrackInfo) ||
            !SameTrackInfo(c, c->LastTrackInfo))
          return;
        UCHAR config[8];
        if (!NT_SUCCESS(UdfGetConfiguration(c, 0, 0, config, sizeof config)) ||
            ULONG(config[6] << 8 | config[7]) != c->Profile)
          return;
        switch (c->Profile) {
          case mmc::kProfileDvdPlusRw:
          case mmc::kProfileDvdPlusRwDl:
            if (Protected(c) != !(c->DriveFlags & UDF_DRIVE_WRITE_FLAGS) && Protected(c) != ((vcb->VcbState & VCB_STATE_READ_ONLY) != 0))
              return;
            break;
          case mmc::kProfileDvdRam:
          case mmc::kProfileDvdRwRestrictedOverwrite:
          case mmc::kProfileDvdRwSequential:
            if (Protected(c) != ((c->DriveFlags & UDF_DRIVE_WRITE_PROTECTED) != 0)) return;
            break;
          default:
            break;
        }
        switch (c->Profile) {
          case mmc::kProfileCdR:
          case mmc::kProfileCdRw:
          case mmc::kProfileDvdR:
          case mmc::kProfileDvdRwRestrictedOverwrite:
          case mmc::kProfileDvdRwSequential:
          case mmc::kProfileDvdRDlSequential:
          case mmc::kProfileDvdRDlLayerJump:
          case mmc::kProfileDvdPlusR:
          case mmc::kProfileDvdPlusRDl:
          case mmc::kProfileBdRSrm:
            emptySession = ((info[2] >> 2) & 3) == 0;
            break;
          default:
            break;
        }
        if (count == 0 || count != vcb->MediaChangeCount) {
          if (!SameVolume(context, vcb)) return;
        }
        status = STATUS_SUCCESS;
      },
      [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
      [&](NTSTATUS code) { status = STATUS_WRONG_VOLUME; (void)code; });
  if (status == STATUS_SUCCESS) {
    vcb->VcbCondition = VcbMounted;
    real->Flags &= ~ULONG(DO_VERIFY_VOLUME);
    if (c && emptySession) c->DriveFlags |= UDF_DRIVE_SESSION_EMPTY;
    if (c && (c->Profile == 0x13 || c->Profile == 0x14)) c->DriveFlags |= UDF_DRIVE_GROW_PENDING;
    // The medium may have been taken out or written meanwhile: what failed
    // to read is tried again.
    UdfAcquireVcbMutex(context, vcb);
    UdfForgetIcbFailures(vcb);
    UdfReleaseVcbMutex(context, vcb);
  }
  vcb->MediaChangeCount = count;
  bool released = false;
  if (status == STATUS_WRONG_VOLUME) {
    vcb->VcbCondition = VcbNotMounted;
    UdfRecomputeVolumeFastIo(context, vcb);
    if (vcb->VcbCleanup == 0) {
      vcbExists = UdfTryDismount(context, vcb, FALSE);
      released = true;
    }
  }
  if (vcbExists && !released) UdfReleaseVcb(context, vcb);
  UdfReleaseGlobal(context);
  UdfSendMountNotification(mountNotice);
  UdfFinishRequest(context, irp, status);
  return status;
}

BOOLEAN UdfRetireVolume(PIRP_CONTEXT context, PVCB vcb) {
  // Data acknowledged to its writers reaches the disc first, while the
  // medium is known to be this volume's.
  UdfFinalWriteBack(context, vcb);
  vcb->VcbCondition = VcbDismountInProgress;
  // The internal streams hold their records: they go first, so that the
  // records can go with their last close.
  UdfPurgeAllStreams(context, vcb, TRUE);
  for (PFCB* slot : {&vcb->RootIndexFcb, &vcb->VatFcb, &vcb->MetadataFileFcb, &vcb->MetadataMirrorFcb,
                     &vcb->MetadataBitmapFcb, &vcb->VolumeStreamFcb, &vcb->MetadataStreamFcb})
    DropSystemFcb(context, vcb, slot);
  auto* spare = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), kSpareVpbTag));
  if (spare) std::memset(spare, 0, sizeof *spare);
  // Nothing is written to the volume from here on: no timer or worker is
  // left to use the space manager and the cache when they go.
  UdfStopWriteBack(vcb);
  UdfAcquireVcbMutex(context, vcb);
  UdfDestroySpaceManager(context, vcb);
  if (vcb->VcbState & VCB_STATE_PACKET_CACHE_MADE) {
    UdfFreePacketCache(vcb, vcb->PacketCache);
    vcb->PacketCache = nullptr;
    vcb->VcbState &= ~ULONG(VCB_STATE_PACKET_CACHE_MADE);
  }
  UdfReleaseVcbMutex(context, vcb);
  PVPB vpb = vcb->Vpb;
  PDEVICE_OBJECT real = vpb ? vpb->RealDevice : nullptr;
  bool gone = vcb->VcbReference <= 1 && vcb->VcbUserReference == 0 && (!vpb || vpb->ReferenceCount <= 1);
  bool exists = true;
  if (vpb && real && real->Vpb == vpb) {
    if (!gone) {
      // A fresh block for the device, so that a new mount gets its own; the
      // old one stays with this volume until its last reference.
      if (spare) {
        spare->Type = IO_TYPE_VPB;
        spare->Size = sizeof(VPB);
        spare->RealDevice = real;
        spare->Flags = vpb->Flags & VPB_REMOVE_PENDING;
        real->Vpb = spare;
        spare = nullptr;
      }
    } else {
      if (vpb->ReferenceCount) vpb->ReferenceCount--;
      vpb->DeviceObject = nullptr;
      vpb->Flags &= ~USHORT(VPB_MOUNTED);
      vcb->Vpb = nullptr;
      UdfReleaseVcb(context, vcb);
      UdfDestroyVolume(context, vcb);
      exists = false;
    }
  } else if (gone) {
    if (vpb && vpb->ReferenceCount) vpb->ReferenceCount--;
    UdfReleaseVcb(context, vcb);
    UdfDestroyVolume(context, vcb);
    exists = false;
  } else if (vpb) {
    // The block keeps naming this volume's device: the file objects still
    // open on the volume send their closes through it, and the device lives
    // as long as the volume does.
    vpb->Flags &= ~USHORT(VPB_MOUNTED);
  }
  if (spare) ExFreePoolWithTag(spare, kSpareVpbTag);
  return exists;
}

BOOLEAN UdfTryDismount(PIRP_CONTEXT context, PVCB vcb, BOOLEAN force) {
  // The closes still queued for the volume hold references: they go first.
  UdfRunDelayedCloses(FALSE, vcb);
  if (vcb->VcbCondition != VcbDismountInProgress) {
    if (vcb->VcbUserReference <= vcb->VcbResidualUserReference || force) {
      BOOLEAN exists = UdfRetireVolume(context, vcb);
      if (exists) UdfReleaseVcb(context, vcb);
      return exists;
    }
    UdfReleaseVcb(context, vcb);
    return TRUE;
  }
  if (vcb->VcbReference <= 1 && (!vcb->Vpb || vcb->Vpb->ReferenceCount <= 1)) {
    UdfReleaseVcb(context, vcb);
    UdfDestroyVolume(context, vcb);
    return FALSE;
  }
  UdfReleaseVcb(context, vcb);
  return TRUE;
}
