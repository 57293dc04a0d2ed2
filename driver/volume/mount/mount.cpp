// The mount: whether the disc carries a volume this driver takes, the volume
// device and its record, the drive probe, the volume structures, the revival
// of an older record of the same medium, and the file system control entry.
#include <cstddef>

#include "nt/cdrom.h"
#include "udf/udf_records.h"
#include "udf_confirmation.h"
#include "udf_mount.h"

namespace {

constexpr ULONG kContextTag = TAG("Udfs");
constexpr ULONG kAnchorTag = TAG("UdfL");
constexpr ULONG kAnchorCopy = 32;

bool SameInfo(const UCHAR* a, const UCHAR* b, ULONG n) {
  if (!a || !b) return a == b;
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

void UdfScanForDismountedVolumes(PIRP_CONTEXT context) {
  for (PLIST_ENTRY l = UdfData.VcbQueue.Flink; l != &UdfData.VcbQueue;) {
    PVCB vcb = CONTAINING_RECORD(l, VolumeControlBlock, VcbLinks);
    l = l->Flink;
    bool idle = vcb->VcbCondition == VcbInvalid || vcb->VcbCondition == VcbDismountInProgress ||
                (vcb->VcbCondition == VcbNotMounted && vcb->VcbReference <= vcb->VcbResidualReference);
    if (!idle) continue;
    UdfAcquireVolumeExclusive(context, vcb, TRUE);
    UdfTryDismount(context, vcb, FALSE);
  }
}

BOOLEAN UdfFindRemountVolume(PIRP_CONTEXT, PVCB vcb, PVCB* older) {
  PDRIVE_CONTEXT n = vcb->DriveContext;
  for (PLIST_ENTRY l = UdfData.VcbQueue.Flink; l != &UdfData.VcbQueue; l = l->Flink) {
    PVCB o = CONTAINING_RECORD(l, VolumeControlBlock, VcbLinks);
    if (o == vcb || o->VcbCondition != VcbNotMounted || !o->Vpb || o->Vpb == vcb->Vpb) continue;
    if (o->Vpb->RealDevice != vcb->Vpb->RealDevice) continue;
    if (o->Vpb->SerialNumber != vcb->Vpb->SerialNumber || o->Vpb->VolumeLabelLength != vcb->Vpb->VolumeLabelLength ||
        std::memcmp(o->Vpb->VolumeLabel, vcb->Vpb->VolumeLabel, vcb->Vpb->VolumeLabelLength) != 0)
      continue;
    PDRIVE_CONTEXT c = o->DriveContext;
    if (!c || !n || c->DriveFlags != n->DriveFlags || c->LastTrack != n->LastTrack ||
        !SameInfo(c->DiscInfo, n->DiscInfo, UDF_DISC_INFO_LENGTH) ||
        !SameInfo(c->FirstTrackInfo, n->FirstTrackInfo, UDF_TRACK_INFO_LENGTH) ||
        !SameInfo(c->PreviousTrackInfo, n->PreviousTrackInfo, UDF_TRACK_INFO_LENGTH) ||
        !SameInfo(c->LastTrackInfo, n->LastTrackInfo, UDF_TRACK_INFO_LENGTH))
      continue;
    *older = o;
    return TRUE;
  }
  return FALSE;
}

NTSTATUS UdfMount(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PVPB vpb = sl->Parameters.MountVolume.Vpb;
  PDEVICE_OBJECT target = sl->Parameters.MountVolume.DeviceObject;
  context->RealDevice = vpb->RealDevice;
  bool cdrom = vpb->RealDevice->DeviceType == FILE_DEVICE_CD_ROM;

  ULONG changeCount = 0;
  ULONG_PTR got = 0;
  NTSTATUS status = UdfSendDeviceControl(target, cdrom ? IOCTL_CDROM_CHECK_VERIFY : IOCTL_DISK_CHECK_VERIFY,
                                         &changeCount, sizeof changeCount, TRUE, &got);
  if (!NT_SUCCESS(status)) {
    UdfFinishRequest(context, irp, status);
    return status;
  }
  if (got < sizeof changeCount) changeCount = 0;
  DISK_GEOMETRY geometry{};
  status = UdfSendDeviceControl(target, cdrom ? IOCTL_CDROM_GET_DRIVE_GEOMETRY : IOCTL_DISK_GET_DRIVE_GEOMETRY,
                                &geometry, sizeof geometry, TRUE, nullptr);
  if (!NT_SUCCESS(status)) {
    UdfFinishRequest(context, irp, status);
    return status;
  }

  PVOLUME_DEVICE_OBJECT volumeDevice = nullptr;
  PVCB vcb = nullptr;
  bool vcbHeld = false, kept = false, vpbGiven = false;
  PPARTITION_TABLE table = nullptr;
  MountDescriptors d{};
  PFILE_OBJECT notify = nullptr;
  BOOLEAN readOnly = FALSE;

  UdfAcquireGlobalExclusive(context);
  NtFinally finish([&](bool) {
    // A volume record made here and not kept is retired below, and its
    // parameter block goes with it (its stream files still close through it).
    if (!vpbGiven && !(vcb && !kept)) vpb->DeviceObject = nullptr;
    if (table) UdfFreePartitionTable(table);
    if (vcb && !kept) {
      context->Vcb = nullptr;
      if (!vcbHeld && vcb->VcbResource) UdfAcquireVolumeExclusive(context, vcb, FALSE);
      if (UdfRetireVolume(context, vcb)) UdfReleaseVcb(context, vcb);
    } else if (!vcb && volumeDevice) {
      IoDeleteDevice(&volumeDevice->DeviceObject);
    }
    UdfReleaseGlobal(context);
    UdfFreeMountDescriptors(&d);
    (void)notify;
  });

  NtTryExcept(
      [&] {
        UdfScanForDismountedVolumes(context);
        ULONG sectorSize = geometry.BytesPerSector;
        if (sectorSize == 0 || (sectorSize & (sectorSize - 1))) {
          status = STATUS_DRIVER_INTERNAL_ERROR;
          return;
        }
        PDEVICE_OBJECT device = nullptr;
        status = IoCreateDevice(UdfData.DriverObject, sizeof(VolumeDeviceObject) - sizeof(DEVICE_OBJECT), nullptr,
                                FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &device);
        if (!NT_SUCCESS(status)) return;
        volumeDevice = reinterpret_cast<PVOLUME_DEVICE_OBJECT>(device);
        if (target->AlignmentRequirement > device->AlignmentRequirement)
          device->AlignmentRequirement = target->AlignmentRequirement;
        device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        volumeDevice->PostedRequestCount = 0;
        volumeDevice->OverflowQueueCount = 0;
        InitializeListHead(&volumeDevice->OverflowQueue);
        KeInitializeSpinLock(&volumeDevice->OverflowQueueSpinLock);
        ExSetLockClass(&volumeDevice->OverflowQueueSpinLock, &UdfSpinLockClass);
        vpb->DeviceObject = device;

        if (!UdfInitVolume(context, &volumeDevice->Vcb, target, vpb, sectorSize, changeCount)) {
          vcb = &volumeDevice->Vcb;
          status = STATUS_INSUFFICIENT_RESOURCES;
          return;
        }
        vcb = &volumeDevice->Vcb;
        // The system files made below count their own references: the volume
        // starts with the one of this mount.
        vcb->VcbReference = vcb->VcbResidualReference = 1;
        vcb->VcbUserReference = vcb->VcbResidualUserReference = 0;
        device->StackSize = static_cast<CHAR>(target->StackSize + 1);
        context->Vcb = vcb;
        UdfAcquireVolumeExclusive(context, vcb, FALSE);
        vcbHeld = true;
        vpb->ReferenceCount++;
        vpb->RealDevice->Flags &= ~ULONG(DO_VERIFY_VOLUME);

        // The drive and the medium.
        if (!vcb->DriveContext) {
          status = STATUS_UNRECOGNIZED_VOLUME;
          return;
        }
        status = UdfProbeDrive(vcb, vcb->DriveContext);
        if (!NT_SUCCESS(status)) {
          // The probe freed the context.
          ExFreePoolWithTag(vcb->DriveContext, kContextTag);
          vcb->DriveContext = nullptr;
        }
        if (NT_ERROR(status) || !vcb->DriveContext || !vcb->DriveContext->DiscInfo ||
            (vcb->DriveContext->DiscInfo[2] & 3) == 0) {
          status = status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_UNRECOGNIZED_VOLUME;
          return;
        }
        PDRIVE_CONTEXT drive = vcb->DriveContext;
        vcb->PacketSize = drive->PacketSize;
        UdfFindLastSession(context, vcb, &vcb->LastSessionStart, &vcb->LastRecordedBlock);

        status = UdfFindAnchor(context, vcb, &d.Anchor);
        if (!NT_SUCCESS(status)) return;
        if (drive->DriveFlags & UDF_DRIVE_SESSION_EMPTY) {
          vcb->AnchorCopy = ExAllocatePoolWithTag(PagedPool, kAnchorCopy, kAnchorTag);
          if (!vcb->AnchorCopy) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            return;
          }
          std::memcpy(vcb->AnchorCopy, d.Anchor, kAnchorCopy);
        }
        status = UdfReadVds(context, vcb, d.Anchor, &table, &d, &readOnly);
        if (!NT_SUCCESS(status)) return;
        std::memcpy(&vcb->UdfRevision,
                    d.Lvd + offsetof(udf::LogicalVolumeDescriptor, DomainIdentifier) + 24, sizeof(USHORT));
        status = UdfReadIntegrity(context, vcb, &readOnly);
        if (!NT_SUCCESS(status)) return;
        status = UdfBindPartitions(context, vcb, table);
        if (!NT_SUCCESS(status)) return;
        vcb->PartitionTable = table;
        table = nullptr;

        status = UdfInitVolumeStreams(context, vcb);
        if (!NT_SUCCESS(status)) {
          status = status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_UNRECOGNIZED_VOLUME;
          return;
        }
        status = UdfReadFsd(context, vcb, &d.Fsd);
        if (!NT_SUCCESS(status)) return;
        if (d.Fsd[offsetof(udf::FileSetDescriptor, DomainIdentifier) + 26] & 0x03) readOnly = TRUE;
        UdfSetVpbLabel(context, vpb->VolumeLabel, &vpb->VolumeLabelLength,
                       d.Fsd + offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier), 128);
        UdfSetVolumeSerial(context, reinterpret_cast<UCHAR*>(&vpb->SerialNumber), d.Fsd);

        PVCB older = nullptr;
        if (UdfFindRemountVolume(context, vcb, &older)) {
          // The same medium again: the older record, with its open handles,
          // takes this device back.
          ObDereferenceObject(older->TargetDeviceObject);
          vpb->RealDevice->Vpb = older->Vpb;
          older->Vpb->RealDevice = vpb->RealDevice;
          UdfAcquireVcbMutex(context, older);
          older->TargetDeviceObject = target;
          ObReferenceObject(target);
          older->VcbCondition = VcbMounted;
          older->MediaChangeCount = changeCount;
          older->VcbState = (older->VcbState & ~ULONG(VCB_STATE_FIXED_PACKET)) | (vcb->VcbState & VCB_STATE_FIXED_PACKET);
          older->VcbState &= ~ULONG(VCB_STATE_DISMOUNTED);
          UdfReleaseVcbMutex(context, older);
          UdfRecomputeVolumeFastIo(context, older);  // its handles read through the cache again
          vpbGiven = true;
          status = STATUS_SUCCESS;
          return;
        }
        // A disc another program formatted: the user decides, through the
        // tray program, whether it may be written. Whether it could be is
        // known before the set-up below, which keeps every volume read-only
        // until the driver writes.
        bool ask = UdfShouldAskUser(vcb, readOnly);
        UdfFinishMount(context, vcb, d.Fsd);
        // The drive's own reallocation of defective blocks, where it can be
        // set; the mount does not depend on it.
        BOOLEAN reportsDefects = FALSE, reallocating = FALSE;
        UdfSetAutoReallocation(context, &reportsDefects, &reallocating);
        if (ask && UdfAskUser(context, vcb)) readOnly = TRUE;
        UdfAcquireVcbMutex(context, vcb);
        if (readOnly) vcb->VcbState |= VCB_STATE_READ_ONLY;
        // What the volume's own records hold is its residue: above it, the
        // volume is in use.
        vcb->VcbResidualReference = vcb->VcbReference;
        vcb->VcbResidualUserReference = vcb->VcbUserReference;
        vcb->VcbCondition = VcbMounted;
        vpbGiven = true;
        UdfReleaseVcbMutex(context, vcb);
        UdfReleaseVcb(context, vcb);
        vcbHeld = false;
        kept = true;
        status = STATUS_SUCCESS;
      },
      [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
      [&](NTSTATUS code) {
        status = context->ExceptionStatus ? context->ExceptionStatus : code;
        if (status == STATUS_FILE_CORRUPT_ERROR) status = STATUS_DISK_CORRUPT_ERROR;
      });
  finish.RunNow();
  UdfFinishRequest(context, irp, status);
  return status;
}

NTSTATUS UdfDispatchFsControl(PIRP_CONTEXT context, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_USER_FS_REQUEST:
      return UdfUserFsControl(context, irp);
    case IRP_MN_MOUNT_VOLUME:
      return UdfMount(context, irp);
    case IRP_MN_VERIFY_VOLUME:
      return UdfVerifyMedia(context, irp);
    default:
      UdfFinishRequest(context, irp, STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void UdfInstallMountRoutines() { UdfSetCommonRoutine(IRP_MJ_FILE_SYSTEM_CONTROL, UdfDispatchFsControl); }
