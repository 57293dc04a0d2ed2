// The state of a file record: whether it may be used, its attributes from
// the disc, its byte-range lock record and corruption reports.
#include "udf_core.h"

namespace {
// Decides whether a file record may still be used, derives Windows attributes from on-disc FID and
// File Entry descriptors, reports corrupt files, makes the byte-range lock on first need, and sets
// a directory's allocation size. UdfCheckFcbState raises when it has a request context, and
// returns FALSE when it has none.
USHORT ReadU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONG ReadU32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
constexpr USHORT kFidTag = 257;
constexpr USHORT kFileEntryTag = 261;
constexpr USHORT kExtendedFileEntryTag = 266;
}  // namespace

BOOLEAN UdfCheckFcbState(PIRP_CONTEXT context, PFCB fcb) {
  PVCB vcb = fcb->Vcb;
  if (vcb->VcbCondition == VcbInvalid || vcb->VcbCondition == VcbDismountInProgress) {
    // A null context turns each failed check into a FALSE return, so callers with no request to
    // fail can still test the state.
    if (!context) return FALSE;
    UdfRaiseWithStatus(context, STATUS_FILE_INVALID);
  }
  // (A medium the drive keeps locked cannot have changed; the drive module
  // clears the verify flag for it before this check.)
  PDEVICE_OBJECT realDevice = vcb->Vpb && vcb->Vpb->RealDevice ? vcb->Vpb->RealDevice : vcb->TargetDeviceObject;
  if (realDevice && (realDevice->Flags & DO_VERIFY_VOLUME)) {
    if (!context) return FALSE;
    IoSetHardErrorOrVerifyDevice(context->Irp, realDevice);
    UdfRaiseWithStatus(context, STATUS_VERIFY_REQUIRED);
  }
  // A nonzero condition passes; a zero one forces a verify of the device before the wrong-volume
  // status is raised.
  if (fcb->FcbCondition != 0) return TRUE;
  if (!context) return FALSE;
  if (realDevice) {
    realDevice->Flags |= DO_VERIFY_VOLUME;
    IoSetHardErrorOrVerifyDevice(context->Irp, realDevice);
  }
  UdfRaiseWithStatus(context, STATUS_WRONG_VOLUME);
}

BOOLEAN UdfAttributesFromFid(const UCHAR* descriptor, PULONG attributes) {
  if (ReadU16(descriptor) != kFidTag) return FALSE;
  // Byte 18 holds the characteristics: bit 0 gives hidden and bit 1 gives directory. Bits are only
  // ORed in, so the caller must set *attributes first.
  UCHAR characteristics = descriptor[18];
  if (characteristics & 0x01) *attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (characteristics & 0x02) *attributes |= FILE_ATTRIBUTE_DIRECTORY;
  return TRUE;
}

BOOLEAN UdfAttributesFromFe(const UCHAR* entry, PULONG attributes) {
  USHORT tag = ReadU16(entry);
  if (tag != kFileEntryTag && tag != kExtendedFileEntryTag) return FALSE;
  // The ICB tag starts at byte 16 and its flags sit 18 bytes into it.
  USHORT icbFlags = ReadU16(entry + 16 + 18);
  ULONG permissions = ReadU32(entry + 44);
  *attributes |= FILE_ATTRIBUTE_READONLY;
  if (icbFlags & (1u << 5)) *attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if (icbFlags & (1u << 10)) *attributes |= FILE_ATTRIBUTE_SYSTEM;
  // Read-only is the default. Any of permission bits 0x2, 0x40 or 0x800 clears it; for example,
  // 0x40 alone leaves the file writable.
  if (permissions & (0x2 | 0x40 | 0x800)) *attributes &= ~ULONG(FILE_ATTRIBUTE_READONLY);
  return TRUE;
}

void UdfReportCorruptFile(PIRP_CONTEXT context, PFCB fcb) {
  // The root directory is never reported.
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) return;
  PETHREAD thread = context && context->Irp ? context->Irp->Tail.Overlay.Thread : nullptr;
  // A system thread gets no thread to show the error on.
  if (thread && PsIsSystemThread(thread)) thread = nullptr;
  IoRaiseInformationalHardError(STATUS_FILE_CORRUPT_ERROR, &fcb->FullName, thread);
}

BOOLEAN UdfCreateFileLock(PIRP_CONTEXT context, PFCB fcb, BOOLEAN raiseOnFailure) {
  DataFcb* data = UdfDataFcb(fcb);
  UdfAcquireFcbMutex(context, fcb);
  // The mutex stops two callers from both allocating a lock; an existing lock is reused.
  if (!data->FileLock) data->FileLock = FsRtlAllocateFileLock(nullptr, nullptr);
  BOOLEAN have = data->FileLock != nullptr;
  UdfReleaseFcbMutex(context, fcb);
  // The mutex is released before raising, so a failure does not leave it held.
  if (!have && raiseOnFailure) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  return have;
}

void UdfSetIndexAllocationSize(PIRP_CONTEXT, PFCB fcb, ULONG size) {
  // Records that are not directories are left unchanged.
  if (UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) fcb->Header.AllocationSize.QuadPart = size;
}
