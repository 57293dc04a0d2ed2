// DEVICE_CONTROL: the disk type answered for volume handles, the file
// offsets of DVD copy-protection requests on file handles turned into disc
// offsets, and every other control on a volume handle passed to the drive.
#include "nt/cdrom.h"
#include "udf_mapping.h"
#include "udf_mount.h"
#include "udf_requests.h"

namespace {

constexpr ULONG kMassStorageNoOp = 0x2D4400;
constexpr ULONG kDvdKeyHeaderLength = 24;
constexpr ULONG kDvdTitleOffsetAt = 16;
constexpr ULONG kDvdStructureLength = 24;

NTSTATUS Finish(PIRP_CONTEXT context, PIRP irp, NTSTATUS status) {
  UdfFinishRequest(context, irp, status);
  return status;
}

// Sends the request to the drive below the volume; the drive completes it.
NTSTATUS PassToDrive(PIRP_CONTEXT context, PIRP irp) {
  PVCB vcb = context->Vcb;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UdfMarkPendingCompletion, nullptr, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(vcb->TargetDeviceObject, irp);
  UdfFinishRequest(context, nullptr, status);
  return status;
}

// What the handle was granted must cover the access the control's code asks
// for: a volume handle opened without data access reaches no drive command
// that needs it, whoever built the request.
bool HandleMayPass(PIRP irp, PFILE_OBJECT fileObject, ULONG code) {
  if (irp->RequestorMode == KernelMode) return true;
  ULONG access = (code >> 14) & 3;
  if ((access & FILE_READ_ACCESS) && !fileObject->ReadAccess) return false;
  if ((access & 2) && !fileObject->WriteAccess) return false;
  return true;
}

// The disc byte offset of a file byte offset: the block it lies in, as the
// drive addresses it. FALSE when that part of the file is not on the disc.
bool DiscOffsetOf(PFCB fcb, ULONGLONG offset, LARGE_INTEGER* disc) {
  PVCB vcb = fcb->Vcb;
  if (!(fcb->FcbState & FCB_STATE_MCB_INITIALIZED) || (fcb->FcbState & FCB_STATE_EMBEDDED_DATA)) return false;
  ULONGLONG fileBlock = offset >> vcb->SectorShift;
  if (fileBlock > MAXULONG) return false;
  ULONG block = UdfMcbLookup(&fcb->ExtentMcb, static_cast<ULONG>(fileBlock), nullptr);
  if (block == MAXULONG || block >= UDF_UNRECORDED_PLACEHOLDER) return false;
  block = UdfFixedPacketBlock(vcb, UdfApplySparing(vcb, block, nullptr));
  disc->QuadPart = static_cast<LONGLONG>(ULONGLONG(block) << vcb->SectorShift);
  return true;
}

NTSTATUS FileControl(PIRP_CONTEXT context, PIRP irp, PFCB fcb, ULONG code) {
  switch (code) {
    case kMassStorageNoOp:
      return Finish(context, irp, STATUS_SUCCESS);
    case IOCTL_DVD_READ_KEY:
    case IOCTL_DVD_SEND_KEY:
      return UdfTranslateDvdKeyRequest(context, irp, fcb);
    case IOCTL_DVD_READ_STRUCTURE:
      return UdfTranslateDvdStructureRequest(context, irp, fcb);
    default:
      return Finish(context, irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS VolumeControl(PIRP_CONTEXT context, PIRP irp, PFILE_OBJECT fileObject, ULONG code) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (code == IOCTL_CDROM_DISK_TYPE) {
    UdfCheckVolumeState(context, context->Vcb);
    if (sl->Parameters.DeviceIoControl.OutputBufferLength < sizeof(CDROM_DISK_DATA))
      return Finish(context, irp, STATUS_BUFFER_TOO_SMALL);
    CDROM_DISK_DATA data{CDROM_DISK_DATA_TRACK};
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &data, sizeof data);
    irp->IoStatus.Information = sizeof data;
    return Finish(context, irp, STATUS_SUCCESS);
  }
  if (!HandleMayPass(irp, fileObject, code)) return Finish(context, irp, STATUS_ACCESS_DENIED);
  return PassToDrive(context, irp);
}

}  // namespace

NTSTATUS UdfMarkPendingCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

NTSTATUS UdfTranslateDvdKeyRequest(PIRP_CONTEXT context, PIRP irp, PFCB fcb) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  auto* key = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (!key || sl->Parameters.DeviceIoControl.InputBufferLength < kDvdKeyHeaderLength)
    return Finish(context, irp, STATUS_INVALID_PARAMETER);
  LARGE_INTEGER title;
  std::memcpy(&title, key + kDvdTitleOffsetAt, sizeof title);
  // The caller's offset is unsigned: a "negative" one lies past any file.
  LARGE_INTEGER disc;
  if (ULONGLONG(title.QuadPart) > ULONGLONG(fcb->Header.FileSize.QuadPart) ||
      !DiscOffsetOf(fcb, ULONGLONG(title.QuadPart), &disc))
    return Finish(context, irp, STATUS_INVALID_PARAMETER);
  std::memcpy(key + kDvdTitleOffsetAt, &disc, sizeof disc);
  return PassToDrive(context, irp);
}

NTSTATUS UdfTranslateDvdStructureRequest(PIRP_CONTEXT context, PIRP irp, PFCB fcb) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  auto* request = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (!request || sl->Parameters.DeviceIoControl.InputBufferLength != kDvdStructureLength)
    return Finish(context, irp, STATUS_INVALID_PARAMETER);
  LARGE_INTEGER offset, disc;
  std::memcpy(&offset, request, sizeof offset);
  if (!DiscOffsetOf(fcb, ULONGLONG(offset.QuadPart), &disc)) return Finish(context, irp, STATUS_INVALID_PARAMETER);
  std::memcpy(request, &disc, sizeof disc);
  return PassToDrive(context, irp);
}

NTSTATUS UdfDispatchDeviceControl(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  PFCB fcb = nullptr;
  switch (UdfDecodeFcb(sl->FileObject, &fcb)) {
    case UserFileOpen:
      return FileControl(context, irp, fcb, code);
    case UserVolumeOpen:
      return VolumeControl(context, irp, sl->FileObject, code);
    default:
      return Finish(context, irp, STATUS_INVALID_PARAMETER);
  }
}

void UdfInstallDeviceControlRoutines() { UdfSetCommonRoutine(IRP_MJ_DEVICE_CONTROL, UdfDispatchDeviceControl); }
