// Appending a File Identifier Descriptor to a directory's cached stream:
// the FID is built in pool, the stream grows by its size, the FID is copied
// to the old end (split over two 256 KB views where the end lies near a
// view's end) and the cursor is placed on it. Also the write-back of a FID
// the cursor joined from two views.
#include <algorithm>

#include "fid_internal.h"
#include "udf_fields.h"

using namespace fidwriter;

namespace {

// The FID in `out` (its size, zeroed): tag, version 1, characteristics,
// the ICB with its extent length 2048 and the caller's extent type and unique
// id, no implementation use, the name in CS0.
void BuildFid(PVCB vcb, PCUNICODE_STRING name, ULONG nameBytes, const udf::LongAd* icb, ULONG tagLocation,
              UCHAR characteristics, UCHAR* out) {
  UDF_SET_FIELD(out, DescriptorTag, TagIdentifier, static_cast<USHORT>(udf::TAG_FID));
  UDF_SET_FIELD(out, DescriptorTag, DescriptorVersion, static_cast<USHORT>(vcb->UdfRevision < 0x200 ? 2 : 3));
  UDF_SET_FIELD(out, DescriptorTag, TagLocation, tagLocation);
  UDF_SET_FIELD(out, FileIdentifierDescriptor, FileVersionNumber, static_cast<USHORT>(1));
  SetCharacteristics(out, characteristics);
  UDF_SET_FIELD(out, FileIdentifierDescriptor, LengthOfFileIdentifier, static_cast<UCHAR>(nameBytes));
  udf::LongAd ad{};
  ad.ExtentLength = 2048 | (icb->ExtentLength & kExtentTypeBits);
  ad.ExtentLocation = icb->ExtentLocation;
  std::memcpy(ad.ImplementationUse + 2, icb->ImplementationUse + 2, 4);
  SetIcb(out, ad);
  UdfUnicodeToCs0(name, out + kFixedPart);
  Seal(out);
}

// Grows the directory's stream by `bytes`; the old end.
NTSTATUS GrowStream(PIRP_CONTEXT context, PFCB directory, ULONG bytes, ULONGLONG* oldEnd) {
  PVCB vcb = directory->Vcb;
  UdfAcquireFcbMutex(context, directory);
  const ULONGLONG end = static_cast<ULONGLONG>(directory->Header.FileSize.QuadPart);
  const ULONGLONG size = end + bytes;
  directory->Header.FileSize.QuadPart = directory->Header.ValidDataLength.QuadPart = static_cast<LONGLONG>(size);
  directory->Header.AllocationSize.QuadPart =
      static_cast<LONGLONG>((size + vcb->SectorSize - 1) & ~ULONGLONG(vcb->SectorSize - 1));
  // A directory that outgrows its entry goes to blocks at its write-back;
  // meanwhile what lies past the entry is no embedded data to read.
  if ((directory->FcbState & FCB_STATE_EMBEDDED_DATA) && directory->IcbWord + size > vcb->SectorSize)
    directory->FcbState &= ~ULONG(FCB_STATE_EMBEDDED_DATA);
  UdfReleaseFcbMutex(context, directory);
  *oldEnd = end;
  CC_FILE_SIZES sizes{directory->Header.AllocationSize, directory->Header.FileSize, directory->Header.ValidDataLength};
  CcSetFileSizes(UdfIndexFcb(directory)->StreamFileObject, &sizes);
  return STATUS_SUCCESS;
}

void ShrinkStream(PIRP_CONTEXT context, PFCB directory, ULONGLONG end) {
  UdfAcquireFcbMutex(context, directory);
  directory->Header.FileSize.QuadPart = directory->Header.ValidDataLength.QuadPart = static_cast<LONGLONG>(end);
  UdfReleaseFcbMutex(context, directory);
  CC_FILE_SIZES sizes{directory->Header.AllocationSize, directory->Header.FileSize, directory->Header.ValidDataLength};
  CcSetFileSizes(UdfIndexFcb(directory)->StreamFileObject, &sizes);
}

NTSTATUS Append(PIRP_CONTEXT context, PFCB directory, FidContext* fid, const UCHAR* built, ULONG size,
                UCHAR characteristics) {
  // Every page the stream holds now stays while it grows: a page read again
  // from the disc would lose what was changed in the cache.
  NTSTATUS status = UdfPinDirectory(context, directory);
  if (!NT_SUCCESS(status)) return status;
  ULONGLONG at = 0;
  status = GrowStream(context, directory, size, &at);
  if (NT_SUCCESS(status)) {
    status = StoreStreamBytes(context, directory, at, built, size);
    // A FID that did not reach the stream leaves no room behind it.
    if (!NT_SUCCESS(status)) ShrinkStream(context, directory, at);
  }
  if (NT_SUCCESS(status)) status = UdfPinDirectory(context, directory);
  // The cursor on the new FID: the joined copy when it crosses two views.
  if (NT_SUCCESS(status)) status = UdfStartFidScan(context, directory, fid, static_cast<ULONG>(at));
  if (!NT_SUCCESS(status)) return status;
  UdfIndexFcb(directory)->ScanOffset = static_cast<ULONG>(at);
  if (Live(characteristics)) CountFid(context, directory, characteristics, +1);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdfInsertFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid, PCUNICODE_STRING name,
                      const udf::LongAd* icb, ULONG tagLocation, UCHAR characteristics) {
  if (!UdfIsDirectoryKind(directory->Header.NodeTypeCode)) return STATUS_FILE_CORRUPT_ERROR;
  const ULONG nameBytes = UdfCs0Length(name);
  if (nameBytes > 255) return STATUS_NAME_TOO_LONG;
  const ULONG size = (kFixedPart + nameBytes + 3) & ~3u;
  // The stream's offsets are 32-bit (links, the scan offset).
  if (static_cast<ULONGLONG>(directory->Header.FileSize.QuadPart) + size > MAXLONG) return STATUS_DISK_FULL;
  auto* built = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, kFidTag));
  if (!built) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(built, 0, size);
  BuildFid(directory->Vcb, name, nameBytes, icb, tagLocation, characteristics, built);
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept([&] { status = Append(context, directory, fid, built, size, characteristics); },
              [](PEXCEPTION_POINTERS p) {
                return FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                                  : EXCEPTION_CONTINUE_SEARCH;
              },
              [&](NTSTATUS code) { status = RaisedStatus(context, code); });
  ExFreePoolWithTag(built, kFidTag);
  return status;
}

NTSTATUS UdfWriteBackFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  if (!(fid->Flags & FID_CONTEXT_JOINED)) return STATUS_SUCCESS;
  return StoreStreamBytes(context, directory, UdfFidOffset(fid), fid->Fid, FidSize(fid->Fid));
}
