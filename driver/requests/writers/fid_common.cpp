// What the File Identifier Descriptor writers share (fid_internal.h).
#include <algorithm>

#include "fid_internal.h"
#include "udf_fields.h"

namespace fidwriter {

namespace {
constexpr ULONG kView = VACB_MAPPING_GRANULARITY;
}  // namespace

NTSTATUS CheckCursor(PIRP_CONTEXT context, const FidContext* fid) {
  const UCHAR* d = fid->Fid;
  if (!d || udf::TagIdentifierOf(d) != udf::TAG_FID) return STATUS_FILE_CORRUPT_ERROR;
  // The size the cursor loaded must be the size the FID claims now.
  const ULONG loaded = fid->NextPosition + fid->Split - fid->Position;
  const ULONG size = FidSize(d);
  if (size != loaded || !UdfCheckDescriptorTag(context, d, udf::TAG_FID, size, udf::TagLocationOf(d)))
    return STATUS_FILE_CORRUPT_ERROR;
  return STATUS_SUCCESS;
}

void Seal(UCHAR* fid) {
  UDF_SET_FIELD(fid, DescriptorTag, DescriptorCrcLength, static_cast<USHORT>(FidSize(fid) - sizeof(udf::DescriptorTag)));
  UdfSetDescriptorCrc(fid);
  UdfSetTagChecksum(fid);
}

NTSTATUS EnsurePinned(PIRP_CONTEXT context, PFCB directory) {
  IndexFcb* dir = UdfIndexFcb(directory);
  const ULONGLONG size = static_cast<ULONGLONG>(directory->Header.FileSize.QuadPart);
  const ULONG wanted = static_cast<ULONG>(size / kView + 1);
  bool covered = dir->PinnedCount == wanted && dir->StreamFileObject;
  for (ULONG i = 0; covered && ULONGLONG(i) * kView < size; ++i) covered = dir->PinnedBcbs[i] != nullptr;
  return covered ? STATUS_SUCCESS : UdfPinDirectory(context, directory);
}

NTSTATUS StoreStreamBytes(PIRP_CONTEXT context, PFCB directory, ULONGLONG offset, const UCHAR* data, ULONG length) {
  if (offset + length > static_cast<ULONGLONG>(directory->Header.FileSize.QuadPart)) return STATUS_FILE_CORRUPT_ERROR;
  NTSTATUS status = UdfOpenStreamFile(context, directory->Vcb, directory);
  while (NT_SUCCESS(status) && length > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(length, kView - (offset & (kView - 1))));
    PVOID bcb = nullptr, buffer = nullptr;
    NtTryExcept(
        [&] {
          LARGE_INTEGER at;
          at.QuadPart = static_cast<LONGLONG>(offset);
          CcMapData(UdfIndexFcb(directory)->StreamFileObject, &at, piece, MAP_WAIT, &bcb, &buffer);
        },
        [](PEXCEPTION_POINTERS p) {
          return FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                            : EXCEPTION_CONTINUE_SEARCH;
        },
        [&](NTSTATUS code) {
          bcb = nullptr;
          status = RaisedStatus(context, code);
        });
    if (!NT_SUCCESS(status)) break;
    std::memcpy(buffer, data, piece);
    CcUnpinData(bcb);
    offset += piece;
    data += piece;
    length -= piece;
  }
  return status;
}

void CountFid(PIRP_CONTEXT context, PFCB directory, UCHAR characteristics, LONG delta) {
  if (characteristics & udf::FID_PARENT) return;
  PVCB vcb = directory->Vcb;
  const bool isDirectory = (characteristics & udf::FID_DIRECTORY) != 0;
  ULONG* count = isDirectory ? &vcb->DirectoryCount : &vcb->FileCount;
  // The counts and the space manager's state are read together by the
  // write-back of the integrity descriptor and of the virtual allocation table.
  bool locked = vcb->SpaceManager != nullptr;
  if (locked) UdfAcquireAllocationMutex(context, vcb);
  // The table maps the directory's entry on the disc, which holds no such
  // change yet: the change waits on the directory.
  if (locked && vcb->SpaceManager->Type == UdfSpaceVirtual) {
    (isDirectory ? directory->UnwrittenDirectories : directory->UnwrittenFiles) += delta > 0 ? 1 : -1;
    UdfReleaseAllocationMutex(context, vcb);
    return;
  }
  // A count the volume does not keep (all ones) stays so; none goes below 0.
  if (*count != MAXULONG && (delta > 0 || *count > 0)) *count = delta > 0 ? *count + 1 : *count - 1;
  if (locked) {
    vcb->SpaceManager->StateDirty = TRUE;
    UdfReleaseAllocationMutex(context, vcb);
  }
}

}  // namespace fidwriter

void UdfJoinUnwrittenCounts(PIRP_CONTEXT context, PFCB from, PFCB to) {
  PVCB vcb = from->Vcb;
  if (!vcb->SpaceManager) return;
  UdfAcquireAllocationMutex(context, vcb);
  const LONG files = from->UnwrittenFiles, directories = from->UnwrittenDirectories;
  from->UnwrittenFiles = from->UnwrittenDirectories = 0;
  if (to) {
    to->UnwrittenFiles += files;
    to->UnwrittenDirectories += directories;
  } else if (files || directories) {
    // A count the volume does not keep (all ones) stays so; none goes below 0.
    for (auto [count, delta] : {std::pair<ULONG*, LONG>{&vcb->FileCount, files}, {&vcb->DirectoryCount, directories}})
      if (*count != MAXULONG) *count = delta < 0 && ULONG(-delta) > *count ? 0 : *count + ULONG(delta);
    vcb->SpaceManager->StateDirty = TRUE;
  }
  UdfReleaseAllocationMutex(context, vcb);
}

namespace fidwriter {

NTSTATUS LeaveBehind(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  UCHAR* d = fid->Fid;
  const UCHAR characteristics = Characteristics(d);
  udf::LongAd icb = Icb(d);
  icb.ExtentLength = 0;
  icb.ExtentLocation.LogicalBlockNumber = 0;
  SetIcb(d, icb);
  SetCharacteristics(d, characteristics | udf::FID_DELETED);
  Seal(d);
  NTSTATUS status = UdfWriteBackFid(context, directory, fid);
  if (NT_SUCCESS(status) && Live(characteristics)) CountFid(context, directory, characteristics, -1);
  return status;
}

NTSTATUS RaisedStatus(PIRP_CONTEXT context, NTSTATUS code) {
  // The exception ends here: the request goes on with the status returned.
  context->ExceptionStatus = STATUS_SUCCESS;
  return UdfIsMediumStatus(code) ? code : STATUS_IO_DEVICE_ERROR;
}

}  // namespace fidwriter
