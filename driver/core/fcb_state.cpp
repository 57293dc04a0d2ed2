// The state of a file record: whether it may be used, its attributes from
// the disc, its byte-range lock record and corruption reports.
#include "udf/record_readers.h"
#include "udf_core.h"

BOOLEAN UdfCheckFcbState(PIRP_CONTEXT context, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  if (vcb->VcbCondition == VcbInvalid || vcb->VcbCondition == VcbDismountInProgress) {
    if (!context) return FALSE;
    UdfRaiseWithStatus(context, STATUS_FILE_INVALID);
  }
  // A volume dismounted by request ends its files: they never send the
  // drive's next volume to a verify.
  if (UdfDismountedByRequest(vcb)) {
    if (!context) return FALSE;
    UdfRaiseWithStatus(context, STATUS_VOLUME_DISMOUNTED);
  }
  // (A medium the drive keeps locked cannot have changed; the drive module
  // clears the verify flag for it before this check.)
  PDEVICE_OBJECT realDevice = vcb->Vpb && vcb->Vpb->RealDevice ? vcb->Vpb->RealDevice : vcb->TargetDeviceObject;
  if (realDevice && (realDevice->Flags & DO_VERIFY_VOLUME)) {
    if (!context) return FALSE;
    IoSetHardErrorOrVerifyDevice(context->Irp, realDevice);
    UdfRaiseWithStatus(context, STATUS_VERIFY_REQUIRED);
  }
  // A file of a volume found to be another medium's must not read that
  // medium: its handles wait for their own disc to come back.
  if (vcb->VcbCondition != VcbNotMounted) return TRUE;
  if (!context) return FALSE;
  if (realDevice) {
    realDevice->Flags |= DO_VERIFY_VOLUME;
    IoSetHardErrorOrVerifyDevice(context->Irp, realDevice);
  }
  UdfRaiseWithStatus(context, STATUS_WRONG_VOLUME);
}

BOOLEAN UdfAttributesFromFid(const UCHAR* descriptor, PULONG attributes) {
  if (udf::TagIdentifierOf(descriptor) != udf::TAG_FID) return FALSE;
  UCHAR characteristics = UDF_FIELD(descriptor, FileIdentifierDescriptor, FileCharacteristics);
  if (characteristics & udf::FID_HIDDEN) *attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (characteristics & udf::FID_DIRECTORY) *attributes |= FILE_ATTRIBUTE_DIRECTORY;
  return TRUE;
}

BOOLEAN UdfAttributesFromFe(const UCHAR* entry, PULONG attributes) {
  if (!udf::IsFileEntryTag(udf::TagIdentifierOf(entry))) return FALSE;
  // The ICB tag and the permissions lie at the same places in both kinds of entry.
  USHORT icbFlags = UDF_FIELD(entry, FileEntry, Icb.Flags);
  ULONG permissions = UDF_FIELD(entry, FileEntry, Permissions);
  *attributes |= FILE_ATTRIBUTE_READONLY;
  if (icbFlags & udf::ICB_FLAG_ARCHIVE) *attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if (icbFlags & udf::ICB_FLAG_SYSTEM) *attributes |= FILE_ATTRIBUTE_SYSTEM;
  if (permissions & (udf::PERM_OTHER_WRITE | udf::PERM_GROUP_WRITE | udf::PERM_OWNER_WRITE))
    *attributes &= ~ULONG(FILE_ATTRIBUTE_READONLY);
  return TRUE;
}

void UdfReportCorruptFile(PIRP_CONTEXT context, PFCB fcb) {
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) return;
  PETHREAD thread = context && context->Irp ? context->Irp->Tail.Overlay.Thread : nullptr;
  if (thread && PsIsSystemThread(thread)) thread = nullptr;
  IoRaiseInformationalHardError(STATUS_FILE_CORRUPT_ERROR, &fcb->FullName, thread);
}

BOOLEAN UdfCreateFileLock(PIRP_CONTEXT context, PFCB fcb, BOOLEAN raiseOnFailure) {
  DataFcb* data = UdfDataFcb(fcb);
  UdfAcquireFcbMutex(context, fcb);
  if (!data->FileLock) data->FileLock = FsRtlAllocateFileLock(nullptr, nullptr);
  BOOLEAN have = data->FileLock != nullptr;
  UdfReleaseFcbMutex(context, fcb);
  if (!have && raiseOnFailure) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  return have;
}

void UdfSetIndexAllocationSize(PIRP_CONTEXT, PFCB fcb, ULONG size) {
  if (UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) fcb->Header.AllocationSize.QuadPart = size;
}

void UdfRecomputeFastIo(PIRP_CONTEXT context, PFCB fcb) {
  UdfAcquireFcbMutex(context, fcb);
  UCHAR state = FastIoIsNotPossible;
  if (fcb->Vcb->VcbCondition == VcbMounted && !(fcb->Vcb->VcbState & VCB_STATE_DISMOUNTED) &&
      fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA) {
    DataFcb* data = UdfDataFcb(fcb);
    if (FsRtlOplockIsFastIoPossible(&data->Oplock)) {
      auto* lock = static_cast<PFILE_LOCK>(data->FileLock);
      state = lock && lock->FastIoIsQuestionable ? FastIoIsQuestionable : FastIoIsPossible;
    }
  }
  fcb->Header.IsFastIoPossible = state;
  UdfReleaseFcbMutex(context, fcb);
}

void UdfRecomputeVolumeFastIo(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);  // no record goes while the table is walked
  NtFinally release([&](bool) { UdfReleaseVcbMutex(context, vcb); });
  PVOID key = nullptr;
  for (PFCB fcb = UdfEnumerateFcbTable(context, vcb, &key); fcb; fcb = UdfEnumerateFcbTable(context, vcb, &key))
    if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA) UdfRecomputeFastIo(context, fcb);
}
