// The mount: whether the disc carries a volume this driver takes, the volume
// device and its record, the drive probe, the volume structures, the revival
// of an older record of the same medium, and the file system control entry.
#include <cstddef>

#include "nt/cdrom.h"
#include "nt/notify.h"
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
    // A volume dismounted by request is not taken back: its files are done.
    if (o == vcb || o->VcbCondition != VcbNotMounted || !o->Vpb || o->Vpb == vcb->Vpb ||
        (o->VcbState & VCB_STATE_DISMOUNTED))
      continue;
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

namespace {

// One mount's state, shared by its steps; the final step (Finish) runs
// whatever happened before.
struct MountRun {
  PIRP_CONTEXT Context;
  PVPB Vpb;
  PDEVICE_OBJECT Target;
  ULONG ChangeCount = 0;
  DISK_GEOMETRY Geometry{};
  PVOLUME_DEVICE_OBJECT VolumeDevice = nullptr;
  PVCB Vcb = nullptr;
  bool VcbHeld = false, Kept = false, VpbGiven = false;
  PFILE_OBJECT MountNotice = nullptr;  // prepared mount notification
  PPARTITION_TABLE Table = nullptr;
  MountDescriptors D{};
  BOOLEAN ReadOnly = FALSE;
  BOOLEAN LeftOpen = FALSE;  // the integrity descriptor says a change was cut

  // The media change count and the geometry of the target device.
  NTSTATUS QueryTarget() {
    bool cdrom = Vpb->RealDevice->DeviceType == FILE_DEVICE_CD_ROM;
    ULONG_PTR got = 0;
    NTSTATUS status = UdfSendDeviceControl(Target, cdrom ? IOCTL_CDROM_CHECK_VERIFY : IOCTL_DISK_CHECK_VERIFY,
                                           &ChangeCount, sizeof ChangeCount, TRUE, &got);
    if (!NT_SUCCESS(status)) return status;
    if (got < sizeof ChangeCount) ChangeCount = 0;
    return UdfSendDeviceControl(Target, cdrom ? IOCTL_CDROM_GET_DRIVE_GEOMETRY : IOCTL_DISK_GET_DRIVE_GEOMETRY,
                                &Geometry, sizeof Geometry, TRUE, nullptr);
  }

  // The volume device, with the posted-request counters and overflow queue
  // ahead of the volume record, given to the parameter block.
  NTSTATUS CreateVolumeDevice() {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(UdfData.DriverObject, sizeof(VolumeDeviceObject) - sizeof(DEVICE_OBJECT),
                                     nullptr, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    VolumeDevice = reinterpret_cast<PVOLUME_DEVICE_OBJECT>(device);
    if (Target->AlignmentRequirement > device->AlignmentRequirement)
      device->AlignmentRequirement = Target->AlignmentRequirement;
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    VolumeDevice->PostedRequestCount = 0;
    VolumeDevice->OverflowQueueCount = 0;
    InitializeListHead(&VolumeDevice->OverflowQueue);
    KeInitializeSpinLock(&VolumeDevice->OverflowQueueSpinLock);
    ExSetLockClass(&VolumeDevice->OverflowQueueSpinLock, &UdfSpinLockClass);
    Vpb->DeviceObject = device;
    return STATUS_SUCCESS;
  }

  // The volume record, held exclusively from here on.
  NTSTATUS InitVolumeRecord(ULONG sectorSize) {
    Vcb = &VolumeDevice->Vcb;
    if (!UdfInitVolume(Context, Vcb, Target, Vpb, sectorSize, ChangeCount)) return STATUS_INSUFFICIENT_RESOURCES;
    // The system files made below count their own references: the volume
    // starts with the one of this mount.
    Vcb->VcbReference = Vcb->VcbResidualReference = 1;
    Vcb->VcbUserReference = Vcb->VcbResidualUserReference = 0;
    VolumeDevice->DeviceObject.StackSize = static_cast<CHAR>(Target->StackSize + 1);
    Context->Vcb = Vcb;
    UdfAcquireVolumeExclusive(Context, Vcb, FALSE);
    VcbHeld = true;
    Vpb->ReferenceCount++;
    Vpb->RealDevice->Flags &= ~ULONG(DO_VERIFY_VOLUME);
    return STATUS_SUCCESS;
  }

  // The drive and the medium: a disc that is not empty, its last session.
  NTSTATUS ProbeMedium() {
    if (!Vcb->DriveContext) return STATUS_UNRECOGNIZED_VOLUME;
    NTSTATUS status = UdfProbeDrive(Vcb, Vcb->DriveContext);
    if (!NT_SUCCESS(status)) {
      // The probe freed the context.
      ExFreePoolWithTag(Vcb->DriveContext, kContextTag);
      Vcb->DriveContext = nullptr;
    }
    if (NT_ERROR(status) || !Vcb->DriveContext || !Vcb->DriveContext->DiscInfo ||
        (Vcb->DriveContext->DiscInfo[2] & 3) == 0)
      return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_UNRECOGNIZED_VOLUME;
    Vcb->PacketSize = Vcb->DriveContext->PacketSize;
    UdfFindLastSession(Context, Vcb, &Vcb->LastSessionStart, &Vcb->LastRecordedBlock);
    return STATUS_SUCCESS;
  }

  // The anchor, the volume descriptors, the integrity sequence and the
  // partitions bound to the volume.
  NTSTATUS ReadVolumeStructures() {
    NTSTATUS status = UdfFindAnchor(Context, Vcb, &D.Anchor);
    if (!NT_SUCCESS(status)) return status;
    if (Vcb->DriveContext->DriveFlags & UDF_DRIVE_SESSION_EMPTY) {
      Vcb->AnchorCopy = ExAllocatePoolWithTag(PagedPool, kAnchorCopy, kAnchorTag);
      if (!Vcb->AnchorCopy) return STATUS_INSUFFICIENT_RESOURCES;
      std::memcpy(Vcb->AnchorCopy, D.Anchor, kAnchorCopy);
    }
    status = UdfReadVds(Context, Vcb, D.Anchor, &Table, &D, &ReadOnly);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(&Vcb->UdfRevision, D.Lvd + offsetof(udf::LogicalVolumeDescriptor, DomainIdentifier) + 24,
                sizeof(USHORT));
    status = UdfReadIntegrity(Context, Vcb, Table, &ReadOnly, &LeftOpen);
    if (!NT_SUCCESS(status)) return status;
    UdfNoteIntegrityRecorded(Vcb, FALSE);
    status = UdfBindPartitions(Context, Vcb, Table);
    if (!NT_SUCCESS(status)) return status;
    Vcb->PartitionTable = Table;
    Table = nullptr;
    return STATUS_SUCCESS;
  }

  // The volume's streams and its File Set Descriptor, which gives the label
  // and the serial number.
  NTSTATUS ReadFileSet() {
    NTSTATUS status = UdfInitVolumeStreams(Context, Vcb);
    if (!NT_SUCCESS(status)) return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_UNRECOGNIZED_VOLUME;
    status = UdfReadFsd(Context, Vcb, &D.Fsd);
    if (!NT_SUCCESS(status)) return status;
    if (D.Fsd[offsetof(udf::FileSetDescriptor, DomainIdentifier) + 26] & 0x03) ReadOnly = TRUE;
    UdfSetVpbLabel(Context, Vpb->VolumeLabel, &Vpb->VolumeLabelLength,
                   D.Fsd + offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier), 128);
    UdfSetVolumeSerial(Context, reinterpret_cast<UCHAR*>(&Vpb->SerialNumber), D.Fsd);
    return STATUS_SUCCESS;
  }

  // The same medium again: the older record, with its open handles, takes
  // this device back; the new one is retired by Finish.
  void ReviveOlderVolume(PVCB older) {
    ObDereferenceObject(older->TargetDeviceObject);
    Vpb->RealDevice->Vpb = older->Vpb;
    older->Vpb->RealDevice = Vpb->RealDevice;
    UdfAcquireVcbMutex(Context, older);
    older->TargetDeviceObject = Target;
    ObReferenceObject(Target);
    older->VcbCondition = VcbMounted;
    older->MediaChangeCount = ChangeCount;
    older->VcbState = (older->VcbState & ~ULONG(VCB_STATE_FIXED_PACKET)) | (Vcb->VcbState & VCB_STATE_FIXED_PACKET);
    UdfForgetIcbFailures(older);
    UdfReleaseVcbMutex(Context, older);
    UdfRecomputeVolumeFastIo(Context, older);  // its handles read through the cache again
    VpbGiven = true;
  }

  // The new volume is kept: set up, asked about where the user decides,
  // mounted.
  void KeepNewVolume() {
    // A disc another program formatted: the user decides, through the tray
    // program, whether it may be written. Whether it could be is known
    // before the set-up below, which keeps every volume read-only until the
    // driver writes.
    bool ask = UdfShouldAskUser(Vcb, ReadOnly);
    UdfFinishMount(Context, Vcb, D.Fsd);
    // Whether what the volume holds is marked in use, and on a volume a
    // cut left open its whole tree, before it may take changes.
    if (!ReadOnly && !UdfCheckBeforeChanges(Context, Vcb, D.Fsd, LeftOpen)) ask = false;
    // The root's stream is opened here when the mount made none, so that
    // it counts among the volume's own references below.
    NTSTATUS opened = UdfOpenStreamFile(Context, Vcb, Vcb->RootIndexFcb);
    if (!NT_SUCCESS(opened)) UdfRaiseWithStatus(Context, opened);
    // The drive's own reallocation of defective blocks, where it can be
    // set; the mount does not depend on it.
    BOOLEAN reportsDefects = FALSE, reallocating = FALSE;
    UdfSetAutoReallocation(Context, &reportsDefects, &reallocating);
    if (ask && UdfAskUser(Context, Vcb)) ReadOnly = TRUE;
    UdfAcquireVcbMutex(Context, Vcb);
    if (ReadOnly) Vcb->VcbState |= VCB_STATE_READ_ONLY;
    // What the volume's own records hold is its residue: above it, the
    // volume is in use.
    Vcb->VcbResidualReference = Vcb->VcbReference;
    Vcb->VcbResidualUserReference = Vcb->VcbUserReference;
    Vcb->VcbCondition = VcbMounted;
    VpbGiven = true;
    UdfReleaseVcbMutex(Context, Vcb);
    MountNotice = UdfPrepareMountNotification(Context, Vcb);
    UdfReleaseVcb(Context, Vcb);
    VcbHeld = false;
    Kept = true;
  }

  // Every step after the global resource is taken; the status of the mount.
  NTSTATUS Run() {
    UdfScanForDismountedVolumes(Context);
    ULONG sectorSize = Geometry.BytesPerSector;
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1))) return STATUS_DRIVER_INTERNAL_ERROR;
    NTSTATUS status = CreateVolumeDevice();
    if (NT_SUCCESS(status)) status = InitVolumeRecord(sectorSize);
    if (NT_SUCCESS(status)) status = ProbeMedium();
    if (NT_SUCCESS(status)) status = ReadVolumeStructures();
    if (NT_SUCCESS(status)) status = ReadFileSet();
    if (!NT_SUCCESS(status)) return status;
    PVCB older = nullptr;
    if (UdfFindRemountVolume(Context, Vcb, &older))
      ReviveOlderVolume(older);
    else
      KeepNewVolume();
    return STATUS_SUCCESS;
  }

  // The final step, also when an exception unwinds through the mount.
  void Finish() {
    // A volume record made here and not kept is retired below, and its
    // parameter block goes with it (its stream files still close through it).
    if (!VpbGiven && !(Vcb && !Kept)) Vpb->DeviceObject = nullptr;
    if (Table) UdfFreePartitionTable(Table);
    if (Vcb && !Kept) {
      Context->Vcb = nullptr;
      if (!VcbHeld && Vcb->VcbResource) UdfAcquireVolumeExclusive(Context, Vcb, FALSE);
      if (UdfRetireVolume(Context, Vcb)) UdfReleaseVcb(Context, Vcb);
    } else if (!Vcb && VolumeDevice) {
      IoDeleteDevice(&VolumeDevice->DeviceObject);
    }
    UdfReleaseGlobal(Context);
    UdfFreeMountDescriptors(&D);
    UdfSendMountNotification(MountNotice);
    MountNotice = nullptr;
  }
};

}  // namespace

PFILE_OBJECT UdfPrepareMountNotification(PIRP_CONTEXT context, PVCB vcb) {
  PFCB root = vcb->RootIndexFcb;
  if (!root) return nullptr;
  UdfAcquireFcbMutex(context, root);
  PFILE_OBJECT stream = UdfIndexFcb(root)->StreamFileObject;
  if (stream) ObReferenceObject(stream);
  UdfReleaseFcbMutex(context, root);
  return stream;
}

void UdfSendMountNotification(PFILE_OBJECT prepared) {
  if (!prepared) return;
  FsRtlNotifyVolumeEvent(prepared, FSRTL_VOLUME_MOUNT);
  ObDereferenceObject(prepared);
}

NTSTATUS UdfMount(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  MountRun m{context, sl->Parameters.MountVolume.Vpb, sl->Parameters.MountVolume.DeviceObject};
  context->RealDevice = m.Vpb->RealDevice;
  NTSTATUS status = m.QueryTarget();
  if (!NT_SUCCESS(status)) {
    UdfFinishRequest(context, irp, status);
    return status;
  }
  UdfAcquireGlobalExclusive(context);
  NtFinally finish([&](bool) { m.Finish(); });
  NtTryExcept([&] { status = m.Run(); },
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

void UdfInstallMountRoutines() {
  UdfSetCommonRoutine(IRP_MJ_FILE_SYSTEM_CONTROL, UdfDispatchFsControl);
  UdfInstallWriteBackRoutines();
}
